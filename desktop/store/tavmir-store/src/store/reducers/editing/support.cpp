// What the editing arms share (support.hpp).

#include "store/reducers/editing/support.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir_store::store::project::editing {

using tavmir_interval_utils::saturating_add;
using tavmir_interval_utils::saturating_sub;
using tavmir_interval_utils::seconds_to_ticks;

// The returned ClipRef holds references to the strings inside `segment`, not copies, so it is good
// only while that segment lives and its kind is not replaced. Any kind other than a video or audio
// clip gives nullopt, which lets callers use this as their test for "plays a clip".
std::optional<ClipRef> clip_ref(const SceneTimelineSegment& segment) {
  if (const auto* video = std::get_if<SceneTimelineSegmentKind::VideoClip>(&segment.kind.value)) {
    return ClipRef{video->scene_id, video->take_id, video->clip_id, video->clip_start};
  }
  if (const auto* audio = std::get_if<SceneTimelineSegmentKind::AudioClip>(&segment.kind.value)) {
    return ClipRef{audio->scene_id, audio->take_id, audio->clip_id, audio->clip_start};
  }
  return std::nullopt;
}

bool is_overlay(const SceneTimelineSegment& segment) {
  return std::holds_alternative<SceneTimelineSegmentKind::Layout>(segment.kind.value) ||
         std::holds_alternative<SceneTimelineSegmentKind::ScreenZoom>(segment.kind.value);
}

double ticks_to_seconds(Ticks ticks) { return tavmir_interval_utils::ticks_to_seconds(ticks); }

// The clock value is turned into a double without rounding to whole seconds, so 1500 ms after the
// epoch gives 1.5.
double now_seconds(const Ctx& ctx) {
  const auto since = ctx.now().time_since_epoch();
  if (since.count() < 0) throw tavmir::Error("System time is before the Unix epoch");
  return std::chrono::duration<double>(since).count();
}

// The returned function keeps a reference to `ctx`, so it must not be called after the context is
// gone.
tavmir_timeline_ops::NewId id_source(const Ctx& ctx) {
  return [&ctx] { return ctx.new_id(); };
}

// Built once and shared by later callers. The group function returns a pointer into the stored
// segment, with null for a state without a segment or a segment without a group, so the pointer
// lasts only as long as the segment does.
const tavmir_timeline_ops::SegmentFacts& store_facts() {
  static const tavmir_timeline_ops::SegmentFacts facts{
      [](const tavmir_timeline_ops::SegmentState& s) -> const std::string* {
        return s.segment != nullptr && s.segment->group ? &*s.segment->group : nullptr;
      },
      [](const tavmir_timeline_ops::SegmentState& s) { return s.segment != nullptr && is_overlay(*s.segment); },
  };
  return facts;
}

// The result refers to the id inside the command itself, so it lives as long as the command does.
// A command with no scope at all fails the same way as one with another kind of scope.
const std::string& scene_scope_id(const Ctx& ctx, const char* message) {
  const auto& scope = ctx.command().scope;
  const auto* scene = scope ? std::get_if<Scope::Scene>(&scope->value) : nullptr;
  if (scene == nullptr) throw tavmir::Error(message);
  return scene->value.scene_id;
}

// With a clip length of 10 s, media of 12 s and an offset of 5 s, the media leaves 7 s and the
// result is 7. With an offset of 15 s the media part is held at 0 instead of going negative. If
// the media or its duration is unknown, the clip's own length is returned as it stands.
std::optional<double> playable_seconds(const Project& project, const Clip& clip) {
  std::optional<double> playable = clip.duration;
  // The media is read from the clip's offset on: what lies before it is not the clip's.
  if (const Media* media = get_media(project, clip.media); media != nullptr && media->duration) {
    const double left = std::max(0.0, *media->duration - clip.start_offset);
    playable = playable ? std::min(*playable, left) : left;
  }
  return playable;
}

// Times go from seconds to ticks here, and push_segment_changes turns them back. Each state points
// at the scene's own segment, so the map must not outlive the scene or be used after its segments
// change.
SegmentStateMap collect_op_segments(const Project& project, const resolved::ResolvedTimeline& timeline,
                                    const Scene& scene) {
  SegmentStateMap segments;
  for (const auto& [id, segment] : scene.timeline.segments) {
    tavmir_timeline_ops::SegmentState state;
    if (const auto ref = clip_ref(segment)) {
      // The clip start is set even when the clip can't be found in the project; only the source
      // duration then stays unset. Layouts and zooms get neither.
      state.clip_start = seconds_to_ticks(ref->clip_start);
      if (const Clip* clip = get_clip(project, ref->scene_id, ref->take_id, ref->clip_id)) {
        if (const auto playable = playable_seconds(project, *clip)) state.source_duration = seconds_to_ticks(*playable);
      }
    }
    state.id = id;
    state.segment = &segment;
    state.start = seconds_to_ticks(segment.start);
    state.duration = seconds_to_ticks(segment.duration);
    // A segment that the resolved timeline has no track for keeps the state's default track.
    if (const auto track = timeline.segment_tracks.find(std::string_view(id)); track != timeline.segment_tracks.end()) {
      state.track = track->second;
    }
    segments.emplace(id, std::move(state));
  }
  return segments;
}

PatchBuilder<SceneTimelinePatch> timeline_builder(const Ctx& ctx, const Scene& scene) {
  return PatchBuilder<SceneTimelinePatch>(scene.timeline,
                                          SceneTimelineScope{.project_id = ctx.path().project_id, .scene_id = scene.id});
}

void push_if_changed(const Ctx& ctx, PatchBuilder<SceneTimelinePatch>& builder) {
  const SceneTimelinePatch& patch = builder.patch();
  if (!patch.segments && patch.segments_minsert.empty() && patch.segments_mremove.empty()) return;
  ctx.push(builder);
}

void set_clip_start(SceneTimelineSegment& segment, double clip_start) {
  if (auto* video = std::get_if<SceneTimelineSegmentKind::VideoClip>(&segment.kind.value)) video->clip_start = clip_start;
  if (auto* audio = std::get_if<SceneTimelineSegmentKind::AudioClip>(&segment.kind.value)) audio->clip_start = clip_start;
}

// There are two levels of "none": a null pointer means this kind of segment has no pair field,
// while a pointer to an empty optional means a clip that is not paired. The pointer leads into
// `segment`, so writing through it changes the segment.
std::optional<std::string>* collapse_group_of(SceneTimelineSegment& segment) {
  if (auto* video = std::get_if<SceneTimelineSegmentKind::VideoClip>(&segment.kind.value)) return &video->collapse_group_id;
  if (auto* audio = std::get_if<SceneTimelineSegmentKind::AudioClip>(&segment.kind.value)) return &audio->collapse_group_id;
  return nullptr;
}

// All changes go into one builder and are pushed once at the end, so an operation that touches
// many segments of the scene gives one patch.
void push_segment_changes(const Ctx& ctx, const Scene& scene, const std::vector<SegmentChange>& changes) {
  auto builder = timeline_builder(ctx, scene);
  // Old id to new id, for this call only. Two inserted pieces from group "a" share one new group
  // id, and a piece from group "b" gets another, so the new pieces stay together but apart from
  // the segments they were copied from. Groups and pairs have separate tables, so an equal string
  // in both doesn't tie them to the same new id.
  std::map<std::string, std::string> fresh_groups;
  std::map<std::string, std::string> fresh_pairs;
  auto fresh = [&ctx](std::map<std::string, std::string>& table, std::optional<std::string>& id) {
    // A piece without a group or pair stays without one.
    if (!id) return;
    auto found = table.find(*id);
    if (found == table.end()) found = table.emplace(*id, ctx.new_id()).first;
    id = found->second;
  };
  for (const SegmentChange& change : changes) {
    const tavmir_timeline_ops::SegmentState& state = change.state();
    if (std::holds_alternative<SegmentChange::Remove>(change.value)) {
      builder.remove_segment(state.id);
      continue;
    }
    const bool insert = std::holds_alternative<SegmentChange::Insert>(change.value);
    // At the threshold of 10 ticks, a piece of 9 is dropped and one of 10 is kept. A dropped
    // insert needs no removal, as only an update has an entry to take out.
    if (state.duration < kDropThreshold || state.segment == nullptr) {
      if (!insert) builder.remove_segment(state.id);
      continue;
    }
    // Starts from a copy of the segment the state points to, so fields that the operations don't
    // carry, such as its kind and ids of scene, take and clip, are kept. The state then overrides
    // id, start, duration and, when it has one, clip start.
    SceneTimelineSegment segment = *state.segment;
    segment.id = state.id;
    segment.start = ticks_to_seconds(state.start);
    segment.duration = ticks_to_seconds(state.duration);
    if (state.clip_start) set_clip_start(segment, ticks_to_seconds(*state.clip_start));
    // Updated segments keep their creation time, group and pair; only inserted ones get new
    // values.
    if (insert) {
      segment.created_at = now_seconds(ctx);
      fresh(fresh_groups, segment.group);
      if (auto* pair = collapse_group_of(segment)) fresh(fresh_pairs, *pair);
    }
    builder.insert_segment(state.id, std::move(segment));
  }
  push_if_changed(ctx, builder);
}

// The selected entries come first, in their given order, with found overlays appended. Spans and
// overlays are compared in the timeline's absolute time, so an overlay can be found through a clip
// of another scene.
std::vector<TimelineSelection> expand_selection_with_overlays(const resolved::ResolvedTimeline& timeline,
                                                              const std::vector<TimelineSelection>& selection) {
  std::vector<TimelineSelection> result = selection;
  std::set<std::string_view, std::less<>> named;
  for (const TimelineSelection& entry : selection) named.insert(entry.segment_id);
  if (named.empty()) return result;

  struct Span {
    Ticks start;
    Ticks end;
  };
  std::vector<Span> chosen;
  bool video = false;
  bool screen = false;
  // Runs over video and audio layers alike and gathers spans into one list, but only video clips
  // set the flags. A selection of audio clips alone therefore brings in no overlays.
  auto collect = [&](const auto& layers_by_key) {
    for (const auto& [key, layers] : layers_by_key) {
      for (const resolved::Layer& layer : layers) {
        for (const resolved::AbsoluteSegment& item : layer) {
          if (!named.contains(item.segment->id)) continue;
          chosen.push_back({item.absolute_start_time, item.absolute_end_time});
          if (const auto* clip = std::get_if<SceneTimelineSegmentKind::VideoClip>(&item.segment->kind.value)) {
            video = true;
            if (clip->content_kind == VideoContentKind::Screen) screen = true;
          }
        }
      }
    }
  };
  collect(timeline.video_layers);
  collect(timeline.audio_layers);

  // Views into the input and the project, which stay put while `result` grows.
  std::set<std::pair<std::string_view, std::string_view>> present;
  for (const TimelineSelection& entry : selection) present.emplace(entry.scene_id, entry.segment_id);
  auto overlaps = [&chosen](Ticks start, Ticks end) {
    // Ends are exclusive: a clip over 0 to 100 overlaps a layout that starts at 99 but not one
    // that starts at 100.
    return std::any_of(chosen.begin(), chosen.end(), [&](const Span& s) { return s.start < end && start < s.end; });
  };
  // The scene that holds the segment itself (a layout may reach past its scene's end).
  auto owner = [&timeline](const SceneTimelineSegment* segment) -> const Scene* {
    for (const resolved::ResolvedScene& scene : timeline.scenes) {
      const auto found = scene.scene->timeline.segments.find(segment->id);
      // Compares the address as well as the id, so a segment with the same id in another scene is
      // not taken for the owner. This relies on the resolved timeline pointing at the scenes' own
      // segments.
      if (found != scene.scene->timeline.segments.end() && &found->second == segment) return scene.scene;
    }
    return nullptr;
  };
  auto add = [&](const SceneTimelineSegment* segment, Ticks start, Ticks end) {
    if (segment == nullptr || named.contains(segment->id) || !overlaps(start, end)) return;
    const Scene* scene = owner(segment);
    // Entries added earlier are in `present` too, so a segment that comes up twice among the
    // overlays is added once.
    if (scene == nullptr || present.contains({scene->id, segment->id})) return;
    result.push_back({scene->id, segment->id});
    present.emplace(scene->id, segment->id);
  };
  if (video) {
    for (const resolved::ResolvedLayoutSegment& layout : timeline.layouts) {
      add(layout.model, layout.absolute_start_time, layout.absolute_end_time);
    }
    if (screen) {
      for (const resolved::AbsoluteSegment& zoom : timeline.screen_zooms) {
        add(zoom.segment, zoom.absolute_start_time, zoom.absolute_end_time);
      }
    }
  }
  return result;
}

// For a group of a and b, selecting only a sets both flags and gives true; selecting both leaves
// the second flag false. Entries of other scenes are left out first, and segments without a group
// don't count.
bool has_partially_selected_group(const Scene& scene, const std::vector<TimelineSelection>& selection) {
  std::set<std::string_view, std::less<>> named;
  for (const TimelineSelection& entry : selection) {
    if (entry.scene_id == scene.id) named.insert(entry.segment_id);
  }
  if (named.empty()) return false;
  std::map<std::string_view, std::pair<bool, bool>> groups;  // group: (some named, some not)
  for (const auto& [id, segment] : scene.timeline.segments) {
    if (!segment.group) continue;
    auto& [some_named, some_not] = groups[*segment.group];
    (named.contains(id) ? some_named : some_not) = true;
  }
  return std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.first && g.second.second; });
}

// Keeps order and duplicates but drops the scene ids.
std::vector<std::string> segment_ids(const std::vector<TimelineSelection>& selection) {
  std::vector<std::string> ids;
  ids.reserve(selection.size());
  for (const TimelineSelection& entry : selection) ids.push_back(entry.segment_id);
  return ids;
}

// A range with equal start and end passes as an empty one.
std::pair<Ticks, Ticks> ordered_range(const resolved::ResolvedTimeline& timeline, const TimelineRange& range) {
  const auto [start, end] = timeline.absolute_range(range);
  if (end < start) {
    throw tavmir::Error::format("Timeline range ends before it starts: {} to {}",
                                tavmir_interval_utils::format_ticks_detailed(start),
                                tavmir_interval_utils::format_ticks_detailed(end));
  }
  return {start, end};
}

std::string position_text(const TimelinePosition& position) { return tavmir_serde::debug_string(position); }

bool holds_live_take(const Ctx& ctx) {
  for (const auto& [id, scene] : ctx.state().scenes) {
    if (holds_live_take(ctx, scene)) return true;
  }
  return false;
}

bool holds_live_take(const Ctx& ctx, const Scene& scene) {
  for (const auto& [id, take] : scene.takes) {
    // The qualified name picks the test that takes a Take, not this namespace's is_live_take,
    // which takes an id.
    if (tavmir_store::is_live_take(ctx.root(), ctx.state(), take)) return true;
  }
  return false;
}

// An id that no scene holds gives false, the same as a finished take.
bool is_live_take(const Ctx& ctx, const std::string& take_id) {
  for (const auto& [id, scene] : ctx.state().scenes) {
    const auto take = scene.takes.find(take_id);
    if (take != scene.takes.end() && tavmir_store::is_live_take(ctx.root(), ctx.state(), take->second)) return true;
  }
  return false;
}

// Goes by the scene a clip comes from, not the one it lies in. The scene `scene_id` is itself
// searched too, so a caller that wants to leave its timeline alone must list it in `except`.
void remove_segments_playing_scene(const Ctx& ctx, const std::string& scene_id,
                                   const std::vector<std::string>& except) {
  for (const auto& [id, scene] : ctx.state().scenes) {
    if (std::find(except.begin(), except.end(), id) != except.end()) continue;
    std::vector<std::string> gone;
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      const auto ref = clip_ref(segment);
      if (ref && ref->scene_id == scene_id) gone.push_back(segment_id);
    }
    // Skipping here keeps scenes with nothing to remove from getting an empty patch.
    if (gone.empty()) continue;
    auto builder = timeline_builder(ctx, scene);
    for (std::string& segment_id : gone) builder.remove_segment(std::move(segment_id));
    ctx.push(builder);
  }
}

}  // namespace tavmir_store::store::project::editing

#include "tavmir_store/store/project/timeline/resolve.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "tavmir_base/error.hpp"
#include "tavmir_interval_utils/mask.hpp"
#include "tavmir_interval_utils/overlap_change_regions.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/media_times.hpp"
#include "tavmir_store_core/sequence_keys.hpp"
#include "tavmir_serde/debug.hpp"

namespace tavmir_store::store::project::timeline::resolve {

namespace {

using tavmir_interval_utils::saturating_add;
using tavmir_interval_utils::saturating_sub;
using tavmir_interval_utils::seconds_to_ticks;

constexpr std::string_view kTarget = "tavmir_store::store::project::timeline::resolve";

// A scene without clips lasts this long.
constexpr double kEmptySceneSeconds = 3.0;
// Layouts this short or shorter are merged into the layout before them.
constexpr double kShortLayoutSeconds = 0.2;

bool is_clip(const SceneTimelineSegment& segment) {
  return std::holds_alternative<SceneTimelineSegmentKind::VideoClip>(segment.kind.value) ||
         std::holds_alternative<SceneTimelineSegmentKind::AudioClip>(segment.kind.value);
}

// A segment whose start or duration no timeline can have (a negative, endless or absurd
// length, whatever sent it) lies at its start, held within the bounds, without a length, and
// lengthens no scene.
bool has_possible_span(const SceneTimelineSegment& segment) {
  return is_possible_timeline_start(segment.start) && is_possible_media_time(segment.duration);
}

// The segment's start and end in ticks, given its scene's start.
std::pair<Ticks, Ticks> segment_span(Ticks scene_start, const SceneTimelineSegment& segment) {
  const double at = std::isnan(segment.start) ? 0.0 : std::clamp(segment.start, -kMaxMediaSeconds, kMaxMediaSeconds);
  const Ticks start = saturating_add(scene_start, seconds_to_ticks(at));
  if (!has_possible_span(segment)) return {start, start};
  return {start, saturating_add(start, seconds_to_ticks(segment.duration))};
}

// The scene's length in seconds: the latest clip end, never below 0.
double scene_length(const Scene& scene) {
  bool has_clip = false;
  double length = 0.0;
  for (const auto& [id, segment] : scene.timeline.segments) {
    if (!is_clip(segment)) continue;
    has_clip = true;
    if (!has_possible_span(segment)) continue;
    const double end = segment.start + segment.duration;
    if (end > length) length = end;
  }
  return has_clip ? length : kEmptySceneSeconds;
}

// Stacks the scenes' clips of one kind (VideoClip or AudioClip) into layers keyed by their
// content kind.
template <typename Clip, typename Key>
void place_clips(const std::vector<ResolvedScene>& scenes, std::map<Key, std::vector<Layer>>& layers) {
  // The latest end in each layer.
  std::map<Key, std::vector<Ticks>> latest_ends;
  for (const ResolvedScene& resolved : scenes) {
    std::vector<std::pair<const SceneTimelineSegment*, const Clip*>> clips;
    for (const auto& [id, segment] : resolved.scene->timeline.segments) {
      if (const auto* clip = std::get_if<Clip>(&segment.kind.value)) clips.emplace_back(&segment, clip);
    }
    std::stable_sort(clips.begin(), clips.end(), [](const auto& a, const auto& b) {
      if (a.first->order != b.first->order) return a.first->order < b.first->order;
      return std::strong_order(a.first->start, b.first->start) < 0;
    });
    for (const auto& [segment, clip] : clips) {
      const std::pair<Ticks, Ticks> span = segment_span(resolved.start, *segment);
      const Ticks start = span.first;
      const Ticks end = span.second;
      std::vector<Layer>& key_layers = layers[clip->content_kind];
      std::vector<Ticks>& key_ends = latest_ends[clip->content_kind];
      bool placed = false;
      for (std::size_t j = 0; j < kMaxLayers && !placed; ++j) {
        if (j == key_layers.size()) {
          key_layers.emplace_back();
          key_ends.push_back(std::numeric_limits<Ticks>::min());
        }
        Layer& layer = key_layers[j];
        // Clips mostly come in time order: one that starts after every clip of the layer has
        // ended fits without a look at them, and a clash is most often with the latest.
        const bool overlaps =
            key_ends[j] > start && std::any_of(layer.rbegin(), layer.rend(), [&](const AbsoluteSegment& other) {
              return other.absolute_start_time < end && other.absolute_end_time > start;
            });
        if (!overlaps) {
          layer.push_back({segment, resolved.scene, start, end});
          key_ends[j] = std::max(key_ends[j], end);
          placed = true;
        }
      }
      if (!placed) {
        tavmir_log::warn(kTarget,
                  "Segment {} of scene {} overlaps a segment in each of the {} layers of its kind and is "
                  "left out of the timeline: {} to {}",
                  segment->id, resolved.scene->id, kMaxLayers, tavmir_interval_utils::format_ticks_detailed(start),
                  tavmir_interval_utils::format_ticks_detailed(end));
      }
    }
  }
}

std::optional<LayoutKind> derived_kind(const tavmir_interval_utils::ChangeRegion<LayerInterval>& region) {
  std::optional<std::uint32_t> camera;
  std::optional<std::uint32_t> screen;
  for (const LayerInterval* interval : region.intervals) {
    if (interval->content_kind == VideoContentKind::Camera) camera = interval->layer_index;
    if (interval->content_kind == VideoContentKind::Screen) screen = interval->layer_index;
  }
  auto source = [](VideoContentKind kind, std::uint32_t index) {
    return LayoutSource{kind, static_cast<std::int32_t>(index)};
  };
  if (camera && screen) {
    return LayoutKind{LayoutKind::ScreenWithCameraCorner{source(VideoContentKind::Screen, *screen),
                                                         source(VideoContentKind::Camera, *camera)}};
  }
  if (camera) return LayoutKind{LayoutKind::CameraFullscreen{source(VideoContentKind::Camera, *camera)}};
  if (screen) return LayoutKind{LayoutKind::ScreenFullscreen{source(VideoContentKind::Screen, *screen)}};
  return std::nullopt;
}

// One layout per stretch where the set of visible video layers stays the same, covering the
// first to the last clip boundary.
std::vector<AbsoluteLayoutSegment> derived_layouts(
    const std::map<std::optional<VideoContentKind>, std::vector<Layer>>& video_layers) {
  std::vector<std::vector<LayerInterval>> lists;
  for (const auto& [key, layers] : video_layers) {
    for (std::size_t index = 0; index < layers.size(); ++index) {
      std::vector<LayerInterval>& list = lists.emplace_back();
      for (const AbsoluteSegment& segment : layers[index]) {
        list.push_back({key, static_cast<std::uint32_t>(index), segment.absolute_start_time, segment.absolute_end_time});
      }
    }
  }
  const auto regions = tavmir_interval_utils::overlap_change_regions(lists);
  std::vector<AbsoluteLayoutSegment> layouts;
  layouts.reserve(regions.size());
  for (const auto& region : regions) {
    layouts.push_back({nullptr, derived_kind(region), region.start, region.end});
  }
  return layouts;
}

std::vector<AbsoluteLayoutSegment> explicit_layouts(const std::vector<ResolvedScene>& scenes) {
  std::vector<AbsoluteLayoutSegment> layouts;
  for (const ResolvedScene& resolved : scenes) {
    for (const auto& [id, segment] : resolved.scene->timeline.segments) {
      const auto* layout = std::get_if<SceneTimelineSegmentKind::Layout>(&segment.kind.value);
      if (layout == nullptr) continue;
      const auto [start, end] = segment_span(resolved.start, segment);
      layouts.push_back({&segment, layout->layout_kind, start, end});
    }
  }
  std::stable_sort(layouts.begin(), layouts.end(), [](const auto& a, const auto& b) {
    return a.absolute_start_time < b.absolute_start_time;
  });
  return layouts;
}

// Layouts of 0.2 s or less stretch the layout kept before them instead of standing alone.
std::vector<AbsoluteLayoutSegment> merge_short_layouts(std::vector<AbsoluteLayoutSegment> combined) {
  std::vector<AbsoluteLayoutSegment> kept;
  kept.reserve(combined.size());
  for (AbsoluteLayoutSegment& layout : combined) {
    const double length = tavmir_interval_utils::ticks_to_seconds(
        saturating_sub(layout.absolute_end_time, layout.absolute_start_time));
    if (length > kShortLayoutSeconds || kept.empty()) {
      kept.push_back(std::move(layout));
    } else {
      kept.back().absolute_end_time = layout.absolute_end_time;
    }
  }
  return kept;
}

// The scene whose span holds t (start <= t < end). The spans follow each other in order
// without gaps, so it is the last scene that starts at or before t, when t is before its end.
const ResolvedScene* scene_holding(const std::vector<ResolvedScene>& scenes, Ticks t) {
  const auto after = std::upper_bound(scenes.begin(), scenes.end(), t,
                                      [](Ticks time, const ResolvedScene& scene) { return time < scene.start; });
  if (after == scenes.begin()) return nullptr;
  const ResolvedScene& scene = *std::prev(after);
  return t < scene.end ? &scene : nullptr;
}

// Scene spans, in scene order, and the duration.
void lay_out_scenes(const Project& project, ResolvedTimeline& timeline) {
  // Each boundary converts the running sum of seconds, so rounding never accumulates and
  // every scene ends where the next one starts.
  double seconds = 0.0;
  for (const Scene* scene : tavmir_store_core::sequence::ordered_scenes(project.scenes)) {
    const Ticks start = seconds_to_ticks(seconds);
    seconds += scene_length(*scene);
    timeline.scenes.push_back({scene, start, seconds_to_ticks(seconds)});
  }
  timeline.duration = timeline.scenes.empty() ? 0 : timeline.scenes.back().end;
}

void collect_screen_zooms(ResolvedTimeline& timeline) {
  for (const ResolvedScene& resolved : timeline.scenes) {
    for (const auto& [id, segment] : resolved.scene->timeline.segments) {
      if (!std::holds_alternative<SceneTimelineSegmentKind::ScreenZoom>(segment.kind.value)) continue;
      const auto [start, end] = segment_span(resolved.start, segment);
      timeline.screen_zooms.push_back({&segment, resolved.scene, start, end});
    }
  }
}

const ResolvedScene* scene_by_id(const std::vector<ResolvedScene>& scenes, std::string_view id) {
  for (const ResolvedScene& scene : scenes) {
    if (scene.scene->id == id) return &scene;
  }
  return nullptr;
}

bool holds(const ResolvedScene& scene, Ticks t, SceneBoundary boundary) {
  switch (boundary) {
    case SceneBoundary::StartInclusive:
      return scene.start <= t && t < scene.end;
    case SceneBoundary::EndInclusive:
      return scene.start < t && t <= scene.end;
    case SceneBoundary::BothInclusive:
      return scene.start <= t && t <= scene.end;
    case SceneBoundary::Exclusive:
      return scene.start < t && t < scene.end;
  }
  return false;
}

}  // namespace

AbsoluteLayoutSegment AbsoluteLayoutSegment::with_range(const AbsoluteLayoutSegment& segment, Ticks start, Ticks end) {
  return {segment.model, segment.kind, start, end};
}

std::string debug_string(const AbsoluteLayoutSegment& segment) {
  std::string out = "AbsoluteLayoutSegment { model: ";
  if (segment.model != nullptr) {
    out += "Some(";
    tavmir_serde::debug_append(out, *segment.model);
    out += ")";
  } else {
    out += "None";
  }
  out += ", kind: ";
  tavmir_serde::debug_append(out, segment.kind);
  out += ", absolute_start_time: ";
  out += tavmir_interval_utils::format_ticks_detailed(segment.absolute_start_time);
  out += ", absolute_end_time: ";
  out += tavmir_interval_utils::format_ticks_detailed(segment.absolute_end_time);
  out += " }";
  return out;
}

ResolvedTimeline resolve(const Project& project) {
  ResolvedTimeline timeline;
  lay_out_scenes(project, timeline);

  place_clips<SceneTimelineSegmentKind::VideoClip>(timeline.scenes, timeline.video_layers);
  place_clips<SceneTimelineSegmentKind::AudioClip>(timeline.scenes, timeline.audio_layers);

  // Layouts placed by the user win over the derived ones wherever they lie.
  const auto combined =
      tavmir_interval_utils::overlap_segments(derived_layouts(timeline.video_layers), explicit_layouts(timeline.scenes));
  auto kept = merge_short_layouts(combined);
  timeline.layouts.reserve(kept.size());
  for (AbsoluteLayoutSegment& layout : kept) {
    const ResolvedScene* scene = scene_holding(timeline.scenes, layout.absolute_start_time);
    if (scene == nullptr) {
      tavmir_log::warn(kTarget, "Layout segment not associated with any scene: {}", debug_string(layout));
      continue;
    }
    timeline.layouts.push_back({std::move(layout.kind), scene->scene, layout.model, layout.absolute_start_time,
                                layout.absolute_end_time});
  }

  collect_screen_zooms(timeline);

  // Tracks: video layers from 1, then audio layers, then the layouts, then the screen zooms.
  std::uint32_t track = 0;
  auto number_layers = [&](const auto& layers_by_key) {
    for (const auto& [key, layers] : layers_by_key) {
      for (const Layer& layer : layers) {
        ++track;
        for (const AbsoluteSegment& segment : layer) timeline.segment_tracks.insert_or_assign(segment.segment->id, track);
      }
    }
  };
  number_layers(timeline.video_layers);
  number_layers(timeline.audio_layers);
  for (const ResolvedLayoutSegment& layout : timeline.layouts) {
    if (layout.model != nullptr) timeline.segment_tracks.insert_or_assign(layout.model->id, track + 1);
  }
  for (const AbsoluteSegment& zoom : timeline.screen_zooms) {
    timeline.segment_tracks.insert_or_assign(zoom.segment->id, track + 2);
  }
  return timeline;
}

ResolvedTimeline resolve_spans(const Project& project) {
  ResolvedTimeline timeline;
  lay_out_scenes(project, timeline);
  collect_screen_zooms(timeline);
  return timeline;
}

Ticks ResolvedTimeline::absolute_time(const TimelinePosition& position) const {
  if (const auto* absolute = std::get_if<TimelinePosition::Absolute>(&position.value)) {
    return std::min(seconds_to_ticks(absolute->project_time), duration);
  }
  const auto& relative = std::get<TimelinePosition::Relative>(position.value);
  const ResolvedScene* scene = scene_by_id(scenes, relative.scene_id);
  if (scene == nullptr) throw tavmir::Error("Scene not found " + relative.scene_id);
  return std::min(saturating_add(scene->start, seconds_to_ticks(relative.scene_time)), duration);
}

std::pair<Ticks, Ticks> ResolvedTimeline::absolute_range(const TimelineRange& range) const {
  const Ticks start = absolute_time(range.start);
  return {start, absolute_time(range.end)};
}

std::pair<const ResolvedScene*, Ticks> ResolvedTimeline::scene_at(const TimelinePosition& position,
                                                                  SceneBoundary boundary) const {
  if (const auto* absolute = std::get_if<TimelinePosition::Absolute>(&position.value)) {
    const Ticks t = seconds_to_ticks(absolute->project_time);
    for (const ResolvedScene& scene : scenes) {
      if (holds(scene, t, boundary)) return {&scene, saturating_sub(t, scene.start)};
    }
    return {nullptr, t};
  }
  const auto& relative = std::get<TimelinePosition::Relative>(position.value);
  return {scene_by_id(scenes, relative.scene_id), seconds_to_ticks(relative.scene_time)};
}

std::vector<const ResolvedScene*> ResolvedTimeline::scenes_touching(
    const TimelineRange& range, const std::vector<TimelineSelection>& selections) const {
  std::set<std::string_view, std::less<>> selected;
  for (const TimelineSelection& selection : selections) selected.insert(selection.scene_id);
  const auto [start, end] = absolute_range(range);
  std::vector<const ResolvedScene*> touching;
  for (const ResolvedScene& scene : scenes) {
    if ((scene.start < end && scene.end > start) || selected.contains(scene.scene->id)) touching.push_back(&scene);
  }
  return touching;
}

std::vector<ResolvedTrack> ResolvedTimeline::layers() const {
  std::vector<ResolvedTrack> tracks;
  for (const auto& [key, layers] : video_layers) {
    for (const Layer& layer : layers) tracks.push_back({ResolvedTrack::Video{&layer}});
  }
  for (const auto& [key, layers] : audio_layers) {
    for (const Layer& layer : layers) tracks.push_back({ResolvedTrack::Audio{&layer}});
  }
  return tracks;
}

std::vector<TrackItem> ResolvedTrack::items() const {
  std::vector<TrackItem> items;
  std::visit(
      [&items](const auto& track) {
        using Track = std::decay_t<decltype(track)>;
        if constexpr (std::is_same_v<Track, ResolvedTrack::Video>) {
          for (const AbsoluteSegment& s : *track.layer) items.push_back({TrackItem::Video{&s}});
        } else if constexpr (std::is_same_v<Track, ResolvedTrack::Audio>) {
          for (const AbsoluteSegment& s : *track.layer) items.push_back({TrackItem::Audio{&s}});
        } else if constexpr (std::is_same_v<Track, ResolvedTrack::Layout>) {
          for (const ResolvedLayoutSegment& s : *track.layouts) items.push_back({TrackItem::Layout{&s}});
        } else {
          for (const AbsoluteSegment& s : *track.screen_zooms) items.push_back({TrackItem::ScreenZoom{&s}});
        }
      },
      value);
  return items;
}

std::string AudioSourceLabel::to_string() const {
  return fmt::format("{}:{}", kind ? "Microphone" : "Unknown", layer_index);
}

std::string VideoSourceLabel::to_string() const {
  const char* name = "Unknown";
  if (source.content_kind == VideoContentKind::Camera) name = "Camera";
  if (source.content_kind == VideoContentKind::Screen) name = "Screen";
  return fmt::format("{}:{}", name, source.layer_index);
}

}  // namespace tavmir_store::store::project::timeline::resolve

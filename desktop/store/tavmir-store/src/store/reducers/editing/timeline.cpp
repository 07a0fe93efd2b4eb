// Timeline edits: cut a range, delete, split, move, trim and untrim the selected segments.
// Each scene is worked on in its own ticks (project ticks less the scene's start).

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/reducers/editing/support.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_store::store::project::editing {

using tavmir_interval_utils::saturating_add;
using tavmir_interval_utils::saturating_sub;
using tavmir_interval_utils::seconds_to_ticks;

// Cuts [a, b) out of the scenes that the range or the items touch; `guard_groups` turns
// collapsing off in a scene where a group is only partly selected.
void cut_scenes(Ctx& ctx, const resolved::ResolvedTimeline& timeline, const TimelineRange& range,
                const std::vector<TimelineSelection>& items, bool collapse, bool guard_groups) {
  const auto scenes = timeline.scenes_touching(range, items);
  const auto [a, b] = ordered_range(timeline, range);
  const std::vector<std::string> ids = segment_ids(items);
  for (const resolved::ResolvedScene* scene : scenes) {
    // The map is rebuilt for each scene because an operation sees one scene at a time, with its
    // segments placed in that scene's own ticks.
    const SegmentStateMap segments = collect_op_segments(ctx.state(), timeline, *scene->scene);
    // Decided scene by scene: a group that is partly selected in one scene stops the collapse
    // there, while another scene in the same command may still close its gap.
    const bool scene_collapse = collapse && !(guard_groups && has_partially_selected_group(*scene->scene, items));
    // The range is moved into the scene's ticks: with a = 500, b = 900 and a scene starting at
    // 300, the cut is [200, 600). A range that begins before the scene gives a negative start,
    // which is passed on unclipped.
    const auto changes = tavmir_timeline_ops::cut_range(ids, segments, saturating_sub(a, scene->start),
                                                        saturating_sub(b, scene->start), scene_collapse,
                                                        store_facts(), id_source(ctx));
    push_segment_changes(ctx, *scene->scene, changes);
  }
}

// The command's own range and selection win over the ones stored in the project, and each falls
// back separately, so a command may bring a range and still use the stored selection.
void cut_timeline_range(Ctx& ctx, const CommandKind::ProjectTimelineCutRange& command) {
  const Project& project = ctx.state();
  const std::optional<TimelineRange>& range = command.range ? command.range : project.timeline_range;
  if (!range) {
    // With no range in the command or the project there is nothing to cut, so no patch is pushed.
    ctx.skip_children();
    return;
  }
  // A selection that is present but empty still counts as given and hides the project's selection;
  // only an absent one falls back.
  const std::vector<TimelineSelection>& selection = command.selection ? *command.selection : project.timeline_selection;
  const auto timeline = resolved::resolve(project);
  const auto items = expand_selection_with_overlays(timeline, selection);
  // The gap is closed unless the command says otherwise. The group guard is off here, so a partly
  // selected group does not prevent the collapse as it does for a trim.
  cut_scenes(ctx, timeline, *range, items, command.collapse.value_or(true), false);
  auto patch = ctx.builder();
  // The stored range is cleared after the cut, even when the command brought its own range.
  patch.set_timeline_range(std::nullopt);
  ctx.push(patch);
}

// Serves both the left and the right trim. Unlike a range cut it never falls back to the project's
// range or selection, it guards partly selected groups, and it leaves the stored range alone.
void trim_segments(Ctx& ctx, const TimelineRange& range, const std::vector<TimelineSelection>& selection,
          std::optional<bool> collapse) {
  const auto timeline = resolved::resolve(ctx.state());
  const auto items = expand_selection_with_overlays(timeline, selection);
  cut_scenes(ctx, timeline, range, items, collapse.value_or(true), true);
}

// A delete has no range of its own. For each scene it takes the span from the earliest start to
// the latest end of the selected segments there and cuts that span for the selected ids. Segments
// at 100 to 200 and 400 to 600 give the cut [100, 600).
void delete_segments(Ctx& ctx, const CommandKind::ProjectTimelineDelete& command) {
  const auto timeline = resolved::resolve(ctx.state());
  const std::vector<std::string> ids = segment_ids(command.selection);
  for (const resolved::ResolvedScene& scene : timeline.scenes) {
    const SegmentStateMap segments = collect_op_segments(ctx.state(), timeline, *scene.scene);
    std::optional<Ticks> lo;
    std::optional<Ticks> hi;
    for (const TimelineSelection& entry : command.selection) {
      if (entry.scene_id != scene.scene->id) continue;
      const auto found = segments.find(entry.segment_id);
      if (found == segments.end()) continue;
      const Ticks start = found->second.start;
      const Ticks end = saturating_add(start, found->second.duration);
      lo = lo ? std::min(*lo, start) : start;
      hi = hi ? std::max(*hi, end) : end;
    }
    // lo and hi are set together, so testing lo covers both. Scenes without a selected segment
    // stop here, and so do those whose selected segments have no length. An empty selection
    // therefore never reaches the cut.
    if (!lo || *hi <= *lo) continue;
    bool clip_selected = false;
    for (const TimelineSelection& entry : command.selection) {
      const auto found = segments.find(entry.segment_id);
      if (found == segments.end()) {
        tavmir_log::warn(kTarget, "Segment not found: {}", entry.segment_id);
        continue;
      }
      // One selected segment that is not an overlay is enough to allow the collapse, so the search
      // ends at the first.
      if (!is_overlay(*found->second.segment)) {
        clip_selected = true;
        break;
      }
    }
    // Closing the gap of only layouts and zooms, or of part of a group, would pull the
    // rest of the timeline under them.
    const bool collapse = command.prefers_collapsing.value_or(true) && clip_selected &&
                          !has_partially_selected_group(*scene.scene, command.selection);
    // lo and hi come from the collected segments and are already in scene ticks, so the scene's
    // start is not subtracted as it is in cut_scenes.
    const auto changes =
        tavmir_timeline_ops::cut_range(ids, segments, *lo, *hi, collapse, store_facts(), id_source(ctx));
    push_segment_changes(ctx, *scene.scene, changes);
  }
}

void split_segments(Ctx& ctx, const CommandKind::ProjectTimelineSplit& command) {
  const Project& project = ctx.state();
  const std::vector<TimelineSelection>& selection = command.selection ? *command.selection : project.timeline_selection;
  // A split cuts segments at an instant of one scene: it reads no layer and no track.
  const auto timeline = resolved::resolve_spans(project);
  auto [scene, time] = timeline.scene_at(command.position, resolved::SceneBoundary::Exclusive);
  // A relative position names its scene; it must still lie strictly inside it.
  if (scene != nullptr && !(0 < time && time < saturating_sub(scene->end, scene->start))) scene = nullptr;
  // A split that misses every scene is logged and dropped, whereas a move to such a position
  // throws.
  if (scene == nullptr) {
    tavmir_log::error(kTarget, "No scene found in position: {}", position_text(command.position));
    ctx.skip_children();
    return;
  }
  // Only what the selection names in this scene is split, as a delete takes it; a
  // selection of nothing here splits nothing (an empty one would split every segment).
  std::vector<std::string> ids;
  for (const TimelineSelection& entry : selection) {
    if (entry.scene_id == scene->scene->id) ids.push_back(entry.segment_id);
  }
  // A wholly empty selection passes this test with empty ids and so splits every segment of the
  // scene. Only a selection whose entries all name other scenes ends here.
  if (!selection.empty() && ids.empty()) return;
  const SegmentStateMap segments = collect_op_segments(project, timeline, *scene->scene);
  push_segment_changes(ctx, *scene->scene, tavmir_timeline_ops::split(ids, segments, time, id_source(ctx)));
}

// Moves the selection as one block, so that its earliest segment starts at the given position and
// the distances between segments are kept. Every check that can throw here comes before the first
// push, so a refused move leaves no half of itself behind.
void move_segments(Ctx& ctx, const CommandKind::ProjectTimelineMove& command) {
  const Project& project = ctx.state();
  const auto timeline = resolved::resolve(project);
  const Ticks t = timeline.absolute_time(command.earliest_position);
  if (command.selection.empty()) throw tavmir::Error("No selection provided for move operation");
  const auto items = expand_selection_with_overlays(timeline, command.selection);
  // The first selected entry decides the source scene. Reading front() relies on the empty
  // selection having been refused above.
  const std::string& source_id = command.selection.front().scene_id;
  const auto source = std::find_if(timeline.scenes.begin(), timeline.scenes.end(),
                                   [&](const resolved::ResolvedScene& s) { return s.scene->id == source_id; });
  if (source == timeline.scenes.end()) throw tavmir::Error("Scene not found: " + source_id);
  const auto& source_segments = source->scene->timeline.segments;

  const SceneTimelineSegment* earliest = nullptr;
  Ticks earliest_start = 0;
  for (const TimelineSelection& item : items) {
    if (item.scene_id != source_id) continue;
    const auto found = source_segments.find(item.segment_id);
    if (found == source_segments.end()) continue;
    // Segment starts are stored in seconds from their scene's start; they are brought to project
    // ticks here to be comparable with t.
    const Ticks start = saturating_add(seconds_to_ticks(found->second.start), source->start);
    if (earliest == nullptr || start < earliest_start) {
      earliest = &found->second;
      earliest_start = start;
    }
  }
  if (earliest == nullptr) throw tavmir::Error("No segments found in scene: " + source_id);

  const auto [target, into] = timeline.scene_at(command.earliest_position, resolved::SceneBoundary::StartInclusive);
  // A relative position before its scene's start lies in no scene: the block would start
  // before it.
  if (target == nullptr || into < 0) {
    throw tavmir::Error("No scene found in position: " + position_text(command.earliest_position));
  }

  // Copies the moved segments out of the source scene and passes each start, in seconds, through
  // `place`. Nothing else in a segment changes, its id included. Items the source scene does not
  // hold are logged and left out.
  auto copies = [&](auto&& place) {
    std::vector<SceneTimelineSegment> moved;
    for (const TimelineSelection& item : items) {
      const auto found = source_segments.find(item.segment_id);
      if (found == source_segments.end()) {
        tavmir_log::warn(kTarget, "Segment not found: {}", item.segment_id);
        continue;
      }
      SceneTimelineSegment copy = found->second;
      copy.start = place(copy.start);
      moved.push_back(std::move(copy));
    }
    return moved;
  };
  if (target->scene == source->scene) {
    // The shift is the same in project time and scene time. If the scene starts at 10 s, the
    // earliest segment 2 s into it and the position is 15 s, the offset is 15 - 12 = 3 s, and
    // segments at 2 s and 6 s go to 5 s and 9 s.
    const double offset = ticks_to_seconds(saturating_sub(t, earliest_start));
    auto patch = timeline_builder(ctx, *source->scene);
    for (SceneTimelineSegment& segment : copies([offset](double start) { return start + offset; })) {
      // The id is copied out first because the segment itself is moved in the same call, and the
      // order in which arguments are initialised is not fixed.
      std::string id = segment.id;
      patch.insert_segment(std::move(id), std::move(segment));
    }
    ctx.push(patch);
    return;
  }
  // Between two scenes the move takes two patches: the removal from the source, then the insertion
  // into the target under the same ids.
  auto removal = timeline_builder(ctx, *source->scene);
  for (const TimelineSelection& item : items) removal.remove_segment(item.segment_id);
  ctx.push(removal);
  const double earliest_seconds = earliest->start;
  const double into_target = ticks_to_seconds(saturating_sub(t, target->start));
  auto insertion = timeline_builder(ctx, *target->scene);
  // Starts are rebased from the block's first segment to the position inside the target. With the
  // earliest at 5 s and the position 2 s into the target, segments at 5 s and 8 s land at 2 s and
  // 5 s.
  for (SceneTimelineSegment& segment :
       copies([&](double start) { return start - earliest_seconds + into_target; })) {
    std::string id = segment.id;
    insertion.insert_segment(std::move(id), std::move(segment));
  }
  ctx.push(insertion);
}

// Extends segments over the range within a single scene. How that scene is found depends on the
// side: by the range's end for a left untrim, by the first selected item for a right one, or by
// the range's start when a right untrim has no items.
void untrim_segments(Ctx& ctx, const TimelineRange& range, const std::vector<TimelineSelection>& selection,
            std::optional<bool> shift, bool left) {
  const auto timeline = resolved::resolve(ctx.state());
  const auto items = expand_selection_with_overlays(timeline, selection);
  const resolved::ResolvedScene* scene = nullptr;
  if (left) {
    scene = timeline.scene_at(range.end, resolved::SceneBoundary::StartInclusive).first;
    if (scene == nullptr) tavmir_log::error(kTarget, "No scene found in position: {}", position_text(range.end));
  } else if (items.empty()) {
    scene = timeline.scene_at(range.start, resolved::SceneBoundary::EndInclusive).first;
    if (scene == nullptr) tavmir_log::error(kTarget, "No scene found in position: {}", position_text(range.start));
  } else {
    for (const resolved::ResolvedScene& s : timeline.scenes) {
      if (s.scene->id == items.front().scene_id) scene = &s;
    }
    if (scene == nullptr) tavmir_log::error(kTarget, "No scene found in selection: {}", items.front().scene_id);
  }
  // All three lookups log their own failure and meet here, so no patch is pushed without a scene.
  if (scene == nullptr) {
    ctx.skip_children();
    return;
  }
  const auto [a, b] = ordered_range(timeline, range);
  const SegmentStateMap segments = collect_op_segments(ctx.state(), timeline, *scene->scene);
  // The extension is given no id source, unlike a cut or a split. Shifting is on unless the
  // command turns it off.
  const auto changes =
      tavmir_timeline_ops::extend_range(segment_ids(items), segments, saturating_sub(a, scene->start),
                                        saturating_sub(b, scene->start), left, shift.value_or(true), store_facts());
  push_segment_changes(ctx, *scene->scene, changes);
}

// Returns true once the command is one of the timeline edits, even if its handler found nothing to
// change; false tells the caller that the command belongs elsewhere.
bool reduce_timeline(Ctx& ctx) {
  if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineCutRange>()) {
    cut_timeline_range(ctx, *c);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineClipRightTrim>()) {
    trim_segments(ctx, c->range, c->selection, c->collapse);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineClipLeftTrim>()) {
    trim_segments(ctx, c->range, c->selection, c->collapse);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineDelete>()) {
    delete_segments(ctx, *c);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineSplit>()) {
    split_segments(ctx, *c);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineMove>()) {
    move_segments(ctx, *c);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineClipRightUntrim>()) {
    // The last argument is the side, and it is what separates the two untrims; the two trims need
    // no such flag, since both simply cut their range.
    untrim_segments(ctx, c->range, c->selection, c->shift, false);
  } else if (const auto* c = ctx.command_as<CommandKind::ProjectTimelineClipLeftUntrim>()) {
    untrim_segments(ctx, c->range, c->selection, c->shift, true);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavmir_store::store::project::editing

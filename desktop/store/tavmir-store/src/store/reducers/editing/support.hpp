#pragma once

// What the editing arms share: the operations' view of a scene, the patch that a list of
// segment changes becomes, the widening of selections, and small readers of the command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/reducers/context.hpp"
#include "tavmir_interval_utils/ticks.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"
#include "tavmir_timeline_ops/operations.hpp"

namespace tavmir_store::store::project::editing {

namespace resolved = timeline::resolve;

using Ctx = ReduceContext<Project>;
using tavmir_interval_utils::Ticks;
using tavmir_timeline_ops::SegmentChange;
using tavmir_timeline_ops::SegmentStateMap;

inline constexpr std::string_view kTarget = "tavmir_store::store::project";
// A segment that an edit leaves shorter than this (0.001 s) is dropped.
inline constexpr Ticks kDropThreshold = 10;

// The arms, one group per file; each answers whether the command was one of its own.
bool reduce_scenes(Ctx& ctx);
bool reduce_takes(Ctx& ctx);
bool reduce_timeline(Ctx& ctx);
bool reduce_layouts(Ctx& ctx);
bool reduce_transcript(Ctx& ctx);

// The scene, take and clip that a clip segment plays; null for layouts and zooms.
struct ClipRef {
  const std::string& scene_id;
  const std::string& take_id;
  const std::string& clip_id;
  double clip_start;
};
std::optional<ClipRef> clip_ref(const SceneTimelineSegment& segment);
bool is_overlay(const SceneTimelineSegment& segment);

double ticks_to_seconds(Ticks ticks);
// The clock as Unix seconds; fails for a time before the epoch.
double now_seconds(const Ctx& ctx);
tavmir_timeline_ops::NewId id_source(const Ctx& ctx);
const tavmir_timeline_ops::SegmentFacts& store_facts();

// The scene id of a command scoped exactly to a scene; fails with `message` otherwise.
const std::string& scene_scope_id(const Ctx& ctx, const char* message);

// How long a clip can play: its own length when set, and never more than its media holds
// from the clip's offset on; none when neither is known.
std::optional<double> playable_seconds(const Project& project, const Clip& clip);

// The operations' view of one scene's segments.
SegmentStateMap collect_op_segments(const Project& project, const resolved::ResolvedTimeline& timeline,
                                    const Scene& scene);

PatchBuilder<SceneTimelinePatch> timeline_builder(const Ctx& ctx, const Scene& scene);
// Pushes the timeline patch when it inserts or removes something. An edit records only what
// it changes: a patch per untouched scene would be sent, kept for undo and saved for every
// scene of the project.
void push_if_changed(const Ctx& ctx, PatchBuilder<SceneTimelinePatch>& builder);

// One timeline patch for the scene from the changes of one operation, none when they come to
// nothing: pieces shorter than the threshold are dropped (an update that short removes its
// segment), new pieces get the current time and fresh group and pair ids, one per old id.
void push_segment_changes(const Ctx& ctx, const Scene& scene, const std::vector<SegmentChange>& changes);

// The selection plus the layouts (for video clips) and screen zooms (for screen clips) that
// lie over the selected clips.
std::vector<TimelineSelection> expand_selection_with_overlays(const resolved::ResolvedTimeline& timeline,
                                                              const std::vector<TimelineSelection>& selection);

// Whether some group of this scene has a selected and an unselected member.
bool has_partially_selected_group(const Scene& scene, const std::vector<TimelineSelection>& selection);

std::vector<std::string> segment_ids(const std::vector<TimelineSelection>& selection);

// The range as project ticks; fails for one that ends before it starts.
std::pair<Ticks, Ticks> ordered_range(const resolved::ResolvedTimeline& timeline, const TimelineRange& range);

std::string position_text(const TimelinePosition& position);

// Whether a take of this project, or of `scene`, is live (tavmir_store::is_live_take):
// recording, or its files still being finished (whatever the recorder's target says).
bool holds_live_take(const Ctx& ctx);
bool holds_live_take(const Ctx& ctx, const Scene& scene);
// Whether the project's take `take_id` is live.
bool is_live_take(const Ctx& ctx, const std::string& take_id);

// Removes, from every scene not in `except`, the clip segments that play a take of
// `scene_id`; one patch per scene that holds any.
void remove_segments_playing_scene(const Ctx& ctx, const std::string& scene_id,
                                   const std::vector<std::string>& except);

}  // namespace tavmir_store::store::project::editing

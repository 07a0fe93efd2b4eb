#pragma once

// The editing operations on one scene's segments: split at a time, cut a range out, extend
// edges over a range. Times are ticks relative to the scene's start. Each returns the changes
// to make, in order; none changes its input and none fails.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_timeline_ops/segment_changes.hpp"
#include "tavmir_timeline_ops/segment_state.hpp"

namespace tavmir_timeline_ops {

// What the operations read of a segment's store record beyond its times. The store model is
// not known here, so the caller answers for it.
struct SegmentFacts {
  // The segment group the record belongs to; null when none.
  std::function<const std::string*(const SegmentState&)> group;
  // Whether the record is a layout or a screen zoom rather than a clip.
  std::function<bool(const SegmentState&)> is_overlay;
};

// A fresh id for a segment that an operation creates.
using NewId = std::function<std::string()>;

// A copy with a fresh id.
SegmentState with_new_id(const SegmentState& segment, const NewId& new_id);

// Every segment that strictly contains `time` (and that `selection` names, unless it is
// empty) is cut in two there: an update of the first part, then the second part under a new
// id with its clip start moved on by the part before.
std::vector<SegmentChange> split(const std::vector<std::string>& selection, const SegmentStateMap& segments,
                                 Ticks time, const NewId& new_id);

// Removes [start, end) from the selected segments (every segment with an empty selection;
// nothing when the selection names none of them). A start below 0 counts as 0; an inverted
// range changes nothing. With `collapse`, each track the cut works on closes up: a segment
// at or after the range's start moves left by what the cut removed on its track before it,
// the track's empty stretches in the range included, so that a kept segment inside the range
// keeps its place after what stays before it; the members of their groups move along (never
// one the cut removed, nor one that the move would put before the range's start).
std::vector<SegmentChange> cut_range(const std::vector<std::string>& selection, const SegmentStateMap& segments,
                                     Ticks start, Ticks end, bool collapse, const SegmentFacts& facts,
                                     const NewId& new_id);

// Moves the left (`left`) or right edge of the selected segments that hold the edge point
// outward by end - start, as far as the media of every one of them allows (one common
// amount, never below 0); a left edge that moves without `shift` stops at the scene's start.
// With `shift`, the later segments of their tracks and their group members move by the same
// amount. Only updates.
std::vector<SegmentChange> extend_range(const std::vector<std::string>& selection, const SegmentStateMap& segments,
                                        Ticks start, Ticks end, bool left, bool shift, const SegmentFacts& facts);

}  // namespace tavmir_timeline_ops

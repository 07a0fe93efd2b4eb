#pragma once

// What an operation does to a scene's segments, as a list of changes, and the map that the
// changes give. The caller's map is only read: the result is a new map.

#include <variant>
#include <vector>

#include "tavmir_timeline_ops/segment_state.hpp"

namespace tavmir_timeline_ops {

// The records that cutting a range produces.
struct SegmentOperation {
  // A segment the operation creates (the second part of a split segment, under a new id).
  struct Insert {
    SegmentState state;
  };
  // A segment the operation changes: its state before, then after.
  struct Update {
    SegmentState before;
    SegmentState after;
  };
  // A segment the operation deletes.
  struct Remove {
    SegmentState state;
  };
  using Variant = std::variant<Insert, Update, Remove>;
  Variant value;
};

// One change of a segment-state map.
struct SegmentChange {
  // Stored under its id, replacing any entry with that id.
  struct Insert {
    SegmentState state;
  };
  // The same as Insert.
  struct Update {
    SegmentState state;
  };
  // The entry with the state's id is removed, if there is one.
  struct Remove {
    SegmentState state;
  };
  using Variant = std::variant<Insert, Update, Remove>;
  Variant value;

  const SegmentState& state() const {
    return std::visit([](const auto& change) -> const SegmentState& { return change.state; }, value);
  }
};

// One change per operation, in order; an update keeps only its state after.
std::vector<SegmentChange> segment_changes(const std::vector<SegmentOperation>& operations);

// A copy of `segments` with the changes applied in order: the last change that names an id
// decides that id's entry.
SegmentStateMap apply_segment_changes(const SegmentStateMap& segments, const std::vector<SegmentChange>& changes);

}  // namespace tavmir_timeline_ops

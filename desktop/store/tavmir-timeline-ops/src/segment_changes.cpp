/*
 * Turns operations into map changes and replays changes on a copy of a map. Both steps keep the
 * list's order, which counts when an id occurs more than once: a removal followed by an update of
 * the same id leaves the entry in place.
 */
#include "tavmir_timeline_ops/segment_changes.hpp"

#include <type_traits>

namespace tavmir_timeline_ops {

std::vector<SegmentChange> segment_changes(const std::vector<SegmentOperation>& operations) {
  std::vector<SegmentChange> changes;
  changes.reserve(operations.size());
  for (const SegmentOperation& operation : operations) {
    changes.push_back(std::visit(
        [](const auto& op) -> SegmentChange {
          using Op = std::decay_t<decltype(op)>;
          // The branches must be chosen at compile time: Update has no `state` member and the
          // other two have no `after`, so a plain `if` would not compile.
          if constexpr (std::is_same_v<Op, SegmentOperation::Insert>) {
            return {SegmentChange::Insert{op.state}};
          } else if constexpr (std::is_same_v<Op, SegmentOperation::Update>) {
            return {SegmentChange::Update{op.after}};
          } else {
            return {SegmentChange::Remove{op.state}};
          }
        },
        operation.value));
  }
  return changes;
}

SegmentStateMap apply_segment_changes(const SegmentStateMap& segments, const std::vector<SegmentChange>& changes) {
  SegmentStateMap result = segments;
  for (const SegmentChange& change : changes) {
    const SegmentState& state = change.state();
    if (std::holds_alternative<SegmentChange::Remove>(change.value)) {
      if (auto found = result.find(state.id); found != result.end()) result.erase(found);
    } else {
      result.insert_or_assign(state.id, state);
    }
  }
  return result;
}

}  // namespace tavmir_timeline_ops

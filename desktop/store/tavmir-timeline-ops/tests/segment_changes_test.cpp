#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavmir_timeline_ops/segment_changes.hpp"

namespace segment_changes_test {

using namespace tavmir_timeline_ops;

SegmentState state(std::string id, Ticks start, Ticks duration, std::optional<Ticks> clip_start = std::nullopt) {
  SegmentState s;
  s.id = std::move(id);
  s.start = start;
  s.duration = duration;
  s.clip_start = clip_start;
  s.source_duration = 900000;
  s.track = 2;
  return s;
}

SegmentStateMap map_of(std::vector<SegmentState> states) {
  SegmentStateMap map;
  for (auto& s : states) map.emplace(s.id, std::move(s));
  return map;
}

SegmentChange insert(SegmentState s) { return {SegmentChange::Insert{std::move(s)}}; }
SegmentChange update(SegmentState s) { return {SegmentChange::Update{std::move(s)}}; }
SegmentChange remove(SegmentState s) { return {SegmentChange::Remove{std::move(s)}}; }

TEST(SegmentChanges, OneChangePerOperationKeepingTheStateAfter) {
  EXPECT_TRUE(segment_changes({}).empty());
  const SegmentState before = state("a", 0, 100, 0);
  const SegmentState after = state("a", 0, 40, 0);
  const SegmentState created = state("new", 40, 60, 40);
  const SegmentState gone = state("b", 100, 10);
  const auto changes = segment_changes({{SegmentOperation::Update{before, after}},
                                        {SegmentOperation::Insert{created}},
                                        {SegmentOperation::Remove{gone}}});
  ASSERT_EQ(changes.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<SegmentChange::Update>(changes[0].value));
  EXPECT_EQ(changes[0].state(), after);
  ASSERT_TRUE(std::holds_alternative<SegmentChange::Insert>(changes[1].value));
  EXPECT_EQ(changes[1].state(), created);
  ASSERT_TRUE(std::holds_alternative<SegmentChange::Remove>(changes[2].value));
  EXPECT_EQ(changes[2].state(), gone);
}

TEST(ApplySegmentChanges, AppliesInOrderToACopy) {
  const SegmentState a = state("a", 0, 100, 0);
  const SegmentState b = state("b", 100, 50, 20);
  const SegmentStateMap given = map_of({a, b});
  const SegmentStateMap untouched = given;

  struct Case {
    const char* name;
    std::vector<SegmentChange> changes;
    SegmentStateMap expected;
  };
  const SegmentState a2 = state("a", 10, 90, 10);
  const SegmentState c = state("c", 200, 5);
  const Case cases[] = {
      {"no changes", {}, given},
      {"remove of a missing id", {remove(state("zzz", 0, 0))}, given},
      {"remove reads only the id", {remove(state("a", 555, 1))}, map_of({b})},
      {"insert of a held id replaces", {insert(a2)}, map_of({a2, b})},
      {"update of a missing id adds", {update(c)}, map_of({a, b, c})},
      {"remove then insert", {remove(a), insert(a2)}, map_of({a2, b})},
      {"update then remove", {update(a2), remove(a2)}, map_of({b})},
      // A split: the first part under the old id, the second under a new one.
      {"split", {update(state("a", 0, 40, 0)), insert(state("a-2", 40, 60, 40))},
       map_of({state("a", 0, 40, 0), state("a-2", 40, 60, 40), b})},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(apply_segment_changes(given, test.changes), test.expected) << test.name;
    EXPECT_EQ(given, untouched) << test.name;
  }
}

TEST(ApplySegmentChanges, CutOperationsEndToEnd) {
  const SegmentStateMap given = map_of({state("a", 0, 100, 0), state("b", 100, 50, 0), state("c", 150, 30, 0)});
  // Cut [80, 160): a loses its end, b goes, c loses its start.
  const std::vector<SegmentOperation> operations{
      {SegmentOperation::Update{given.at("a"), state("a", 0, 80, 0)}},
      {SegmentOperation::Remove{given.at("b")}},
      {SegmentOperation::Update{given.at("c"), state("c", 160, 20, 10)}},
  };
  const SegmentStateMap result = apply_segment_changes(given, segment_changes(operations));
  EXPECT_EQ(result, map_of({state("a", 0, 80, 0), state("c", 160, 20, 10)}));
  EXPECT_EQ(given.size(), 3u);
}

}  // namespace segment_changes_test

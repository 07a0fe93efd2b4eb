#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavmir_interval_utils/mask.hpp"

namespace mask_test {

using namespace tavmir_interval_utils;

// A segment with a payload, to see that pieces keep it.
struct Piece {
  std::string name;
  Ticks start;
  Ticks end;
  friend bool operator==(const Piece&, const Piece&) = default;
};

std::ostream& operator<<(std::ostream& out, const Piece& p) {
  return out << p.name << "[" << p.start << ", " << p.end << ")";
}

TEST(Mask, MergesOverlappingAndTouchingSegments) {
  EXPECT_TRUE(mask(std::vector<Piece>{}).empty());
  EXPECT_EQ(mask(std::vector<Piece>{{"a", 10, 20}, {"b", 0, 10}}), (std::vector<TickRange>{{0, 20}}));
  EXPECT_EQ(mask(std::vector<Piece>{{"a", 0, 10}, {"b", 5, 8}}), (std::vector<TickRange>{{0, 10}}));
  EXPECT_EQ(mask(std::vector<Piece>{{"a", 11, 20}, {"b", 0, 10}}), (std::vector<TickRange>{{0, 10}, {11, 20}}));
  EXPECT_EQ(mask(std::vector<Piece>{{"a", 5, 5}}), (std::vector<TickRange>{{5, 5}}));
  EXPECT_EQ(mask(std::vector<Piece>{{"a", 5, 5}, {"b", 5, 9}}), (std::vector<TickRange>{{5, 9}}));
}

TEST(SubtractMask, KeepsTheUncoveredPiecesWithTheirPayload) {
  const Piece s{"s", 0, 100};
  EXPECT_EQ(subtract_mask(s, {}), (std::vector<Piece>{s}));
  EXPECT_EQ(subtract_mask(s, {{50, 60}, {10, 20}}),
            (std::vector<Piece>{{"s", 0, 10}, {"s", 20, 50}, {"s", 60, 100}}));
  EXPECT_TRUE(subtract_mask(s, {{0, 100}}).empty());
  EXPECT_EQ(subtract_mask(s, {{100, 200}, {-10, 0}}), (std::vector<Piece>{s}));
  // Overlapping ranges cut like their union.
  EXPECT_EQ(subtract_mask(s, {{10, 30}, {20, 40}}), subtract_mask(s, {{10, 40}}));
  EXPECT_TRUE(subtract_mask(Piece{"e", 5, 5}, {{50, 60}}).empty());
  EXPECT_EQ(subtract_mask(Piece{"e", 5, 5}, {}), (std::vector<Piece>{{"e", 5, 5}}));
}

TEST(OverlapSegments, OverlayWinsWhereItLies) {
  const std::vector<Piece> base{{"base", 0, 100}};
  const std::vector<Piece> overlay{{"top", 20, 40}};
  EXPECT_EQ(overlap_segments(base, overlay),
            (std::vector<Piece>{{"base", 0, 20}, {"top", 20, 40}, {"base", 40, 100}}));
  // One list empty: the other as given, unsorted.
  const std::vector<Piece> unsorted{{"b", 50, 60}, {"a", 0, 10}};
  EXPECT_EQ(overlap_segments(std::vector<Piece>{}, unsorted), unsorted);
  EXPECT_EQ(overlap_segments(unsorted, std::vector<Piece>{}), unsorted);
  // At one start the overlay segment comes first; an empty overlay segment splits the base.
  EXPECT_EQ(overlap_segments(std::vector<Piece>{{"base", 0, 10}, {"later", 30, 50}},
                             std::vector<Piece>{{"top", 30, 30}, {"mid", 5, 5}}),
            (std::vector<Piece>{{"base", 0, 5}, {"mid", 5, 5}, {"base", 5, 10}, {"top", 30, 30},
                                {"later", 30, 50}}));
}

// A segment that runs backwards (from a damaged file) cuts like it does for subtract_mask.
TEST(OverlapSegments, ABackwardOverlaySegmentLeavesTheBaseAsSubtractMaskDoes) {
  const std::vector<Piece> base{{"base", 45, 100}};
  const std::vector<Piece> overlay{{"a", 0, 50}, {"back", 60, 40}};
  EXPECT_EQ(overlap_segments(base, overlay),
            (std::vector<Piece>{{"a", 0, 50}, {"base", 50, 100}, {"back", 60, 40}}));
  EXPECT_EQ(subtract_mask(base[0], mask(overlay)), (std::vector<Piece>{{"base", 50, 100}}));
}

}  // namespace mask_test

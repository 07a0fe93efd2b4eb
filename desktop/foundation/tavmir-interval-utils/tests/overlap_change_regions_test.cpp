#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tavmir_interval_utils/overlap_change_regions.hpp"

namespace overlap_change_regions_test {

using namespace tavmir_interval_utils;

struct Interval {
  Ticks start;
  Ticks end;
};

using Lists = std::vector<std::vector<Interval>>;

struct Expected {
  Ticks start;
  Ticks end;
  std::vector<const Interval*> intervals;
};

void expect_regions(const std::vector<ChangeRegion<Interval>>& actual, const std::vector<Expected>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].start, expected[i].start) << "region " << i;
    EXPECT_EQ(actual[i].end, expected[i].end) << "region " << i;
    EXPECT_EQ(actual[i].intervals, expected[i].intervals) << "region " << i;
  }
}

TEST(OverlapChangeRegions, NothingToCut) {
  EXPECT_TRUE(overlap_change_regions(Lists{}).empty());
  EXPECT_TRUE(overlap_change_regions(Lists{{}, {}}).empty());
  // One distinct point makes no region.
  EXPECT_TRUE(overlap_change_regions(Lists{{{30, 30}}}).empty());
}

TEST(OverlapChangeRegions, RegionsListTheCoveringIntervalsInListOrder) {
  {
    const Lists lists{{{10, 50}}};
    expect_regions(overlap_change_regions(lists), {{10, 50, {&lists[0][0]}}});
  }
  {
    // A layer above another: the lower list's interval comes first in every region.
    const Lists lists{{{0, 100}}, {{40, 60}}};
    const Interval* a = &lists[0][0];
    const Interval* b = &lists[1][0];
    expect_regions(overlap_change_regions(lists), {{0, 40, {a}}, {40, 60, {a, b}}, {60, 100, {a}}});
  }
  {
    // A gap is a region of its own, with no interval.
    const Lists lists{{{0, 10}, {20, 30}}};
    expect_regions(overlap_change_regions(lists),
                   {{0, 10, {&lists[0][0]}}, {10, 20, {}}, {20, 30, {&lists[0][1]}}});
  }
  {
    // Touching intervals are never reported for each other's region.
    const Lists lists{{{0, 10}, {10, 20}}};
    expect_regions(overlap_change_regions(lists), {{0, 10, {&lists[0][0]}}, {10, 20, {&lists[0][1]}}});
  }
  {
    // Two intervals of one list that cover the same stretch: the earlier one counts.
    const Lists lists{{{0, 20}, {5, 15}}};
    const Interval* first = &lists[0][0];
    expect_regions(overlap_change_regions(lists), {{0, 5, {first}}, {5, 15, {first}}, {15, 20, {first}}});
  }
  {
    const Lists lists{{{-30, -10}}, {{-20, 5}}};
    const Interval* a = &lists[0][0];
    const Interval* b = &lists[1][0];
    expect_regions(overlap_change_regions(lists), {{-30, -20, {a}}, {-20, -10, {a, b}}, {-10, 5, {b}}});
  }
}

// Random layers: the regions tile the whole stretch, and each lists exactly the layers
// whose intervals cover it.
TEST(OverlapChangeRegions, RegionsTileTheSpanOfAllIntervals) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    Lists lists(std::uniform_int_distribution<int>(1, 4)(random));
    Ticks low = std::numeric_limits<Ticks>::max();
    Ticks high = std::numeric_limits<Ticks>::min();
    for (auto& list : lists) {
      Ticks t = std::uniform_int_distribution<Ticks>(-50, 50)(random);
      const int count = std::uniform_int_distribution<int>(0, 4)(random);
      for (int i = 0; i < count; ++i) {
        t += std::uniform_int_distribution<Ticks>(0, 20)(random);
        const Ticks end = t + std::uniform_int_distribution<Ticks>(0, 30)(random);
        list.push_back({t, end});
        low = std::min(low, t);
        high = std::max(high, end);
        t = end;
      }
    }
    const auto regions = overlap_change_regions(lists);
    if (low >= high) {
      EXPECT_TRUE(regions.empty());
      continue;
    }
    ASSERT_FALSE(regions.empty());
    EXPECT_EQ(regions.front().start, low);
    EXPECT_EQ(regions.back().end, high);
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const auto& region = regions[i];
      EXPECT_LT(region.start, region.end);
      if (i > 0) {
        EXPECT_EQ(regions[i - 1].end, region.start);
      }
      std::vector<const Interval*> covering;
      for (const auto& list : lists) {
        for (const Interval& interval : list) {
          if (interval.start <= region.start && interval.end >= region.end) {
            covering.push_back(&interval);
            break;
          }
        }
      }
      EXPECT_EQ(region.intervals, covering);
    }
  }
}

}  // namespace overlap_change_regions_test

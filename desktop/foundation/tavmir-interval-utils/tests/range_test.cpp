#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tavmir_interval_utils/mask.hpp"
#include "tavmir_interval_utils/range_overlap.hpp"
#include "tavmir_interval_utils/ticks.hpp"

namespace range_test {

using namespace tavmir_interval_utils;

TEST(DurationToTicks, SumsSecondsAndNanoseconds) {
  EXPECT_EQ(duration_to_ticks(2, 500000), 20005);
  EXPECT_EQ(duration_to_ticks(0, 0), 0);
  EXPECT_EQ(duration_to_ticks(1, 999999999), 20000);
  EXPECT_EQ(duration_to_ticks(0, 50000), 1);  // half a tick rounds up
  EXPECT_EQ(duration_to_ticks(UINT64_MAX, 999999999), std::numeric_limits<Ticks>::max());
}

TEST(MaskGapsInRange, UncoveredPartsOfTheRange) {
  struct Case {
    const char* name;
    std::vector<TickRange> covered;
    Ticks start, end;
    std::vector<TickRange> gaps;
  };
  const Case cases[] = {
      {"two holes", {{10, 20}, {30, 40}}, 0, 50, {{0, 10}, {20, 30}, {40, 50}}},
      {"inside", {{10, 20}, {30, 40}}, 15, 35, {{20, 30}}},
      {"cover at start", {{0, 5}}, 3, 10, {{5, 10}}},
      {"empty mask, inverted range", {}, 9, 3, {{9, 3}}},
      {"empty mask, empty range", {}, 4, 4, {{4, 4}}},
      {"whole range covered", {{0, 100}}, 10, 20, {}},
      {"entry ending at start ignored", {{0, 10}}, 10, 20, {{10, 20}}},
      {"entry starting at end stops", {{20, 30}}, 10, 20, {{10, 20}}},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_gaps_in_range(c.covered, c.start, c.end), c.gaps) << c.name;
}

TEST(CheckOverlapRange, ClassifiesTheCoveredPart) {
  using O = RangeOverlap;
  struct Case {
    Ticks r0, r1;
    std::optional<RangeOverlap> expected;
  };
  // The segment [100, 200).
  const Case cases[] = {
      {0, 100, std::nullopt},
      {200, 300, std::nullopt},
      {50, 250, O{O::Whole{}}},
      {100, 200, O{O::Whole{}}},
      {120, 150, O{O::Middle{20, 50}}},
      {50, 150, O{O::Start{50}}},
      {100, 150, O{O::Start{50}}},
      {150, 250, O{O::End{50}}},
      {150, 200, O{O::End{50}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_overlap_range(100, 200, c.r0, c.r1), c.expected) << c.r0 << ".." << c.r1;
  }
  // Extreme bounds saturate rather than wrap.
  constexpr Ticks kMin = std::numeric_limits<Ticks>::min();
  constexpr Ticks kMax = std::numeric_limits<Ticks>::max();
  EXPECT_EQ(check_overlap_range(kMin, kMax, 5, 6), (O{O::Middle{kMax, kMax - 6}}));
}

}  // namespace range_test

/*
 * Runs grow_segments over a table of inputs with a margin of 500 ticks and compares whole results,
 * so the order and number of ranges count too.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tavmir_interval_utils/grow_segments.hpp"

namespace grow_segments_test {

using tavmir_interval_utils::grow_segments;
using tavmir_interval_utils::TickRange;
using Ranges = std::vector<TickRange>;

TEST(GrowSegments, WidensAndMerges) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    Ranges in;
    Ranges out;
  };
  // Gaps of up to 1000 ticks close: ends 20000 and 20800 become 20500 and 20300 and overlap, while
  // 20000 and 21000 meet at 20500. In the last case kMax - 10 + 500 would overflow and is held at
  // kMax.
  std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one", {{10000, 20000}}, {{9500, 20500}}},
      {"a start near 0 stops at 0", {{300, 900}}, {{0, 1400}}},
      {"a start exactly at the margin", {{500, 900}}, {{0, 1400}}},
      {"a gap under 0.1 s joins", {{10000, 20000}, {20800, 30000}}, {{9500, 30500}}},
      {"a gap of exactly 0.1 s touches and joins", {{10000, 20000}, {21000, 30000}}, {{9500, 30500}}},
      {"a gap over 0.1 s stays", {{10000, 20000}, {30000, 40000}}, {{9500, 20500}, {29500, 40500}}},
      {"unsorted, contained", {{30000, 40000}, {10000, 50000}, {12000, 13000}}, {{9500, 50500}}},
      {"a far end saturates", {{0, kMax - 10}}, {{0, kMax}}},
  };
  for (const Case& c : cases) EXPECT_EQ(grow_segments(c.in, 500), c.out) << c.what;
}

}  // namespace grow_segments_test

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tavmir_interval_utils/ticks.hpp"

namespace ticks_test {

using namespace tavmir_interval_utils;

constexpr Ticks kMax = std::numeric_limits<Ticks>::max();
constexpr Ticks kMin = std::numeric_limits<Ticks>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SecondsToTicks, RoundsTheProductHalfAwayFromZeroAndSaturates) {
  struct Case {
    double seconds;
    Ticks ticks;
  };
  const Case cases[] = {
      {1.5, 15000},
      {1.23456, 12346},
      {-1.23456, -12346},
      {0.00005, 1},
      {-0.00005, -1},
      {0.00125, 13},
      {-0.00025, -3},
      // The product is rounded, not the decimal text: 0.00015 * 10000 is 1.4999999999999998.
      {0.00015, 1},
      {0.39996, 4000},
      {0.0, 0},
      {-0.0, 0},
      {std::nan(""), 0},
      {1e300, kMax},
      {-1e300, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      // The largest double below 2^63 ticks converts exactly; 2^63 itself saturates.
      {9223372036854774784.0 / 10000.0, 9223372036854774784},
      {9223372036854775808.0 / 10000.0, kMax},
      {-9223372036854775808.0 / 10000.0, kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(seconds_to_ticks(c.seconds), c.ticks) << c.seconds;
}

TEST(SaturatingArithmetic, HoldsAtTheBounds) {
  EXPECT_EQ(saturating_add(5, 7), 12);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 3, 10), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(kMax, kMin), -1);
  EXPECT_EQ(saturating_sub(5, 7), -2);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(0, kMin), kMax);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
}

TEST(TickText, PlainAndDetailedForms) {
  EXPECT_EQ(format_ticks(15000), "1.5s");
  EXPECT_EQ(format_ticks(20000), "2s");
  EXPECT_EQ(format_ticks(1), "0.0001s");
  EXPECT_EQ(format_ticks(-5000), "-0.5s");
  EXPECT_EQ(format_ticks(0), "0s");
  EXPECT_EQ(format_ticks_detailed(15000), "15000 (1.5s)");
  EXPECT_EQ(format_ticks_detailed(-3), "-3 (-0.0003s)");
  // No exponent even at the far ends of the range.
  EXPECT_EQ(format_ticks(kMax), "922337203685477.6s");
  EXPECT_EQ(format_ticks_detailed(kMin), "-9223372036854775808 (-922337203685477.6s)");
}

}  // namespace ticks_test

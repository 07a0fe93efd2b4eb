#pragma once

// Timeline time: a signed 64-bit count of ticks of 1/10000 second. Records of the state tree
// keep seconds as doubles; everything that compares or lays out times works in ticks.
//
// Times read from project files may be huge or infinite, so conversion saturates at the
// bounds of the range and so does every sum of ticks that the timeline code forms: a far
// end stays far instead of wrapping round to a time before the start.

#include <cstdint>
#include <limits>
#include <string>

namespace tavmir_interval_utils {

using Ticks = std::int64_t;

inline constexpr Ticks kTicksPerSecond = 10000;

// A half-open range [start, end) of ticks.
struct TickRange {
  Ticks start = 0;
  Ticks end = 0;
  friend bool operator==(const TickRange&, const TickRange&) = default;
};

// Seconds times 10000, rounded half away from zero; not-a-number gives 0, anything beyond
// the 64-bit range (infinities included) its nearest bound.
Ticks seconds_to_ticks(double seconds) noexcept;

// A duration of whole seconds and nanoseconds (below 10^9) as ticks: their sum in seconds,
// formed in double precision, converted as above.
Ticks duration_to_ticks(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept;

// a + b and a - b, held at the bounds of the range instead of overflowing.
constexpr Ticks saturating_add(Ticks a, Ticks b) noexcept {
  Ticks sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<Ticks>::max() : std::numeric_limits<Ticks>::min();
  }
  return sum;
}

constexpr Ticks saturating_sub(Ticks a, Ticks b) noexcept {
  Ticks difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<Ticks>::max() : std::numeric_limits<Ticks>::min();
  }
  return difference;
}

// Ticks as seconds: ticks / 10000 as a double.
constexpr double ticks_to_seconds(Ticks ticks) noexcept {
  return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
}

// "1.5s": the seconds in plain decimal notation with the fewest digits that read back as the
// same double (no exponent, no decimal point for whole numbers), then "s".
std::string format_ticks(Ticks ticks);

// "15000 (1.5s)": the tick count, then the plain form in parentheses.
std::string format_ticks_detailed(Ticks ticks);

}  // namespace tavmir_interval_utils

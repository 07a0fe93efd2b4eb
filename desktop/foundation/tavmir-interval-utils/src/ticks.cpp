#include "tavmir_interval_utils/ticks.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace tavmir_interval_utils {

Ticks seconds_to_ticks(double seconds) noexcept {
  const double product = seconds * static_cast<double>(kTicksPerSecond);
  if (std::isnan(product)) return 0;
  // 2^63 is the first double above the range; -2^63 is the last one inside it.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (product >= kTwoPow63) return std::numeric_limits<Ticks>::max();
  if (product < -kTwoPow63) return std::numeric_limits<Ticks>::min();
  // std::round takes halves away from zero; every double in range is exact after it.
  return static_cast<Ticks>(std::round(product));
}

Ticks duration_to_ticks(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept {
  return seconds_to_ticks(static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1000000000.0);
}

namespace {

void append_seconds(std::string& out, Ticks ticks) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, ticks_to_seconds(ticks), std::chars_format::fixed);
  // Every tick value fits: at most 15 integral digits and 4 decimals.
  out.append(buffer, result.ec == std::errc{} ? result.ptr : buffer);
}

}  // namespace

std::string format_ticks(Ticks ticks) {
  std::string out;
  append_seconds(out, ticks);
  out += 's';
  return out;
}

std::string format_ticks_detailed(Ticks ticks) {
  std::string out = std::to_string(ticks);
  out += " (";
  append_seconds(out, ticks);
  out += "s)";
  return out;
}

}  // namespace tavmir_interval_utils

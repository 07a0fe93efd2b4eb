#pragma once

// Float-to-integer conversions of the renderer: truncation toward zero, saturating at the
// target's bounds, not-a-number giving 0.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tavmir_render::numeric {

template <typename To, typename From>
To saturate(From value) {
  static_assert(std::is_integral_v<To> && std::is_floating_point_v<From>);
  if (std::isnan(value)) return 0;
  // Compared in long double: every bound of a 64-bit integer is exact there.
  const long double v = value;
  if (v <= static_cast<long double>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (v >= static_cast<long double>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// Rounded to the nearest integer, halves away from zero, then saturated.
template <typename To, typename From>
To round_saturate(From value) {
  return saturate<To>(std::round(value));
}

}  // namespace tavmir_render::numeric

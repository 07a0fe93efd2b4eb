#pragma once

// Session ids are decimal integers: an optional sign and ASCII digits, nothing else.

#include <cstdint>
#include <string_view>
#include <variant>

namespace tavmir_log::detail {

struct ParseIntError {
  const char* text;
};

inline std::variant<std::int64_t, ParseIntError> parse_i64(std::string_view s) {
  if (s.empty()) return ParseIntError{"cannot parse integer from empty string"};
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return ParseIntError{"invalid digit found in string"};
  }
  // Accumulate towards the sign so that the lowest value fits.
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return ParseIntError{"invalid digit found in string"};
    int digit = c - '0';
    if (negative) {
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) {
        return ParseIntError{"number too small to fit in target type"};
      }
    } else {
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) {
        return ParseIntError{"number too large to fit in target type"};
      }
    }
  }
  return value;
}

}  // namespace tavmir_log::detail

#pragma once

// Calendar arithmetic on the proleptic Gregorian calendar, for any 64-bit count of days.

#include <cstdint>

namespace tavmir_log::detail {

// The range of years that dates are shown for.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 to a date.
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

// The year of a day count is within the shown range. Days far beyond it are rejected first,
// so the arithmetic above never overflows.
constexpr bool day_in_range(std::int64_t days) {
  constexpr std::int64_t kSlack = 400LL * 146097;
  if (days > kMaxYear * 366 + kSlack || days < kMinYear * 366 - kSlack) return false;
  std::int64_t year = civil_from_days(days).year;
  return year >= kMinYear && year <= kMaxYear;
}

}  // namespace tavmir_log::detail

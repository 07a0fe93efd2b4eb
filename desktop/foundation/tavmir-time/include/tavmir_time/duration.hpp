#pragma once

// A non-negative span of time as whole seconds and nanoseconds: the argument of the media
// time stamp's shifts. Wider than std::chrono::nanoseconds, whose 64 bits end some 292 years
// out, so that every stamp's limits can be reached and refused.

#include <chrono>
#include <cstdint>

namespace tavmir_time {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1'000'000'000

  constexpr Duration() = default;
  // Whole seconds in `nanoseconds` are carried into `seconds`. Throws tavmir::Error when
  // the seconds overflow.
  Duration(std::uint64_t seconds, std::uint64_t nanoseconds);

  // A span of std::chrono (whole nanoseconds, truncated); a negative one throws tavmir::Error.
  template <class Rep, class Period>
  static Duration from(std::chrono::duration<Rep, Period> d) {
    return from_chrono_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

  bool operator==(const Duration&) const = default;

 private:
  static Duration from_chrono_nanos(std::int64_t nanos);
};

}  // namespace tavmir_time

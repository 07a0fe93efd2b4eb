// The stamp's clock is CLOCK_MONOTONIC: one clock for every process of the machine, and the
// clock of V4L2 and PulseAudio time stamps, so stamps from any process or device compare.

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "tavmir_base/error.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir_time {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t to_i64(__int128 v) {
  if (v < kI64Min || v > kI64Max) throw tavmir::Error::from(tavmir::OutOfRangeConversion());
  return static_cast<std::int64_t>(v);
}

// The duration in units of `timescale`, truncated.
std::int64_t units_of(Duration d, std::int32_t timescale) {
  const unsigned __int128 total_ns = static_cast<unsigned __int128>(d.seconds) * kNanosPerSecond + d.nanoseconds;
  // Wrapped like the sign-extended product it stands for: with a negative timescale any
  // non-zero duration lands far above the limit below and is refused.
  const unsigned __int128 product = total_ns * static_cast<unsigned __int128>(static_cast<__int128>(timescale));
  // product / 10^9 must fit an i64: the upper 64 bits of the product stay below 5 * 10^8.
  if ((product >> 64) > 499'999'999) throw tavmir::Error::from(tavmir::OutOfRangeConversion());
  return static_cast<std::int64_t>(product / kNanosPerSecond);
}

}  // namespace

Duration::Duration(std::uint64_t s, std::uint64_t ns) {
  const std::uint64_t carry = ns / kNanosPerSecond;
  if (s > std::numeric_limits<std::uint64_t>::max() - carry) throw tavmir::Error("overflow in Duration::new");
  seconds = s + carry;
  nanoseconds = static_cast<std::uint32_t>(ns % kNanosPerSecond);
}

Duration Duration::from_chrono_nanos(std::int64_t nanos) {
  if (nanos < 0) throw tavmir::Error("A duration cannot be negative");
  return Duration(0, static_cast<std::uint64_t>(nanos));
}

Time Time::now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    throw tavmir::Error::from(std::system_error(errno, std::system_category(), "clock_gettime(CLOCK_MONOTONIC)"));
  }
  return from_nanos(static_cast<__int128>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec);
}

Time Time::from_nanos(__int128 nanos) { return Time{to_i64(nanos), 1'000'000'000}; }

// Sums and differences that leave the i64 range (stamps some 292 years from the clock's
// origin) fail like the conversions rather than wrap.
Time Time::checked_add_duration(Duration duration) const {
  return Time{to_i64(static_cast<__int128>(value) + units_of(duration, timescale)), timescale};
}

Time Time::checked_sub_duration(Duration duration) const {
  return Time{to_i64(static_cast<__int128>(value) - units_of(duration, timescale)), timescale};
}

Time Time::checked_sub(const Time& other) const {
  if (timescale != other.timescale) throw tavmir::Error("Timescales do not match");
  return Time{to_i64(static_cast<__int128>(value) - other.value), timescale};
}

}  // namespace tavmir_time

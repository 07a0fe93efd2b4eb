// Media time stamps: the clock, the checked shifts and differences at their limits, and the
// JSON and debug forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_time/time.hpp"

namespace time_test {

using tavmir_time::Duration;
using tavmir_time::Time;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::string kOutOfRange = "out of range integral type conversion attempted";

// The message of what `f` throws, or an empty string when it returns normally; comparing with an
// expected message therefore also fails when nothing was thrown.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Time, NowIsMonotonicNanoseconds) {
  const Time a = Time::now();
  const Time b = Time::now();
  EXPECT_EQ(a.timescale, 1'000'000'000);
  EXPECT_EQ(b.timescale, 1'000'000'000);
  // Not strictly greater: two readings may fall on the same nanosecond.
  EXPECT_GE(b.value, a.value);
  EXPECT_GT(a.value, 0);
}

TEST(Time, FromNanosFitsSigned64Bits) {
  // Made in 128 bits because 2^63 is one more than the largest int64; the four checks below sit on
  // both sides of each limit.
  const __int128 two63 = static_cast<__int128>(1) << 63;
  EXPECT_EQ(Time::from_nanos(two63 - 1), (Time{kMax, 1'000'000'000}));
  EXPECT_EQ(Time::from_nanos(-two63), (Time{kMin, 1'000'000'000}));
  EXPECT_EQ(failure([&] { Time::from_nanos(two63); }), kOutOfRange);
  EXPECT_EQ(failure([&] { Time::from_nanos(-two63 - 1); }), kOutOfRange);
}

TEST(Time, ShiftsByDurations) {
  struct Case {
    Time from;
    Duration by;
    bool add;
    std::optional<std::int64_t> value;  // none: fails as out of range
  };
  // A shift is the duration in nanoseconds times the timescale, divided by 10^9 and truncated. For
  // the first row 1'500'000'000 * 1000 / 10^9 = 1500, and 10 + 1500 = 1510; at 44100 the result
  // 44099.99 is cut to 44099. With timescale -1000 a non-zero duration wraps to a huge unsigned
  // product and is refused, while zero stays zero. At nanoseconds, 2^63 - 1 units still convert;
  // one more brings the product's upper 64 bits to 500'000'000, past the limit of 499'999'999.
  const Case cases[] = {
      {{10, 1000}, {1, 500'000'000}, true, 1510},
      {{10, 1000}, {0, 999'999}, true, 10},  // under one unit moves nothing
      {{0, 48000}, {1, 0}, true, 48000},
      {{0, 44100}, {0, 999'999'999}, true, 44099},
      {{0, 1000}, {2, 0}, false, -2000},
      {{7, -1000}, {0, 0}, true, 7},  // a zero duration even with a negative timescale
      {{7, -1000}, {0, 1'000'000}, true, std::nullopt},
      {{0, 0}, {100, 0}, true, 0},
      // The last duration that converts at nanoseconds, and one nanosecond more.
      {{0, 1'000'000'000}, {9'223'372'036, 854'775'807}, true, kMax},
      {{0, 1'000'000'000}, {9'223'372'036, 854'775'808}, true, std::nullopt},
      {{0, 1'000'000'000}, {9'223'372'036, 854'775'807}, false, -kMax},
      // Sums and differences that leave 64 bits.
      {{kMax, 1000}, {0, 1'000'000}, true, std::nullopt},
      {{kMin, 1000}, {0, 1'000'000}, false, std::nullopt},
      {{kMax - 1, 1000}, {0, 1'000'000}, true, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.value) + "/" + std::to_string(c.from.timescale) + (c.add ? " + " : " - ") +
                 std::to_string(c.by.seconds) + "s " + std::to_string(c.by.nanoseconds) + "ns");
    // Deferred in a lambda so that failure can run the call inside its own try block.
    auto shift = [&] { return c.add ? c.from.checked_add_duration(c.by) : c.from.checked_sub_duration(c.by); };
    if (c.value) {
      EXPECT_EQ(shift(), (Time{*c.value, c.from.timescale}));
    } else {
      EXPECT_EQ(failure(shift), kOutOfRange);
    }
  }
}

TEST(Time, DifferencesNeedOneTimescale) {
  EXPECT_EQ((Time{5, 1000}).checked_sub(Time{7, 1000}), (Time{-2, 1000}));
  // The same instant in two timescales is still refused: nothing is converted.
  EXPECT_EQ(failure([] { (Time{1, 1000}).checked_sub(Time{1'000'000, 1'000'000'000}); }), "Timescales do not match");
  // The difference is formed in 128 bits and then checked, so kMin - 1 is refused rather than
  // wrapped.
  EXPECT_EQ(failure([] { (Time{kMin, 1}).checked_sub(Time{1, 1}); }), kOutOfRange);
}

TEST(Time, DurationsCarryWholeSeconds) {
  // 2'500'000'000 ns carry 2 seconds and leave 500'000'000 ns, so 1 s becomes 3 s.
  EXPECT_EQ(Duration(1, 2'500'000'000), (Duration(3, 500'000'000)));
  EXPECT_EQ(Duration::from(std::chrono::milliseconds(1500)), (Duration(1, 500'000'000)));
  // The seconds are already at their maximum, and the nanoseconds carry one more.
  EXPECT_FALSE(failure([] { Duration(std::numeric_limits<std::uint64_t>::max(), 1'000'000'000); }).empty());
  EXPECT_EQ(failure([] { Duration::from(std::chrono::seconds(-1)); }), "A duration cannot be negative");
}

TEST(Time, JsonForms) {
  struct Case {
    Time time;
    std::string text;  // as a JSON value writes it: keys sorted
  };
  const Case cases[] = {
      {{-3, 90000}, R"({"timescale":90000,"value":-3})"},
      {{-1, 1000}, R"({"timescale":1000,"value":-1})"},
      {{kMax, 1000}, R"({"timescale":1000,"value":9223372036854775807})"},  // exact, not through a double
      {{5, 0}, R"({"timescale":0,"value":5})"},                            // no division
      {{5, -7}, R"({"timescale":-7,"value":5})"},
  };
  for (const auto& c : cases) {
    // Each row goes out through a JSON value, then comes back both from text and from a parsed
    // value, since these are separate readers.
    EXPECT_EQ(tavmir_serde::value_to_text(tavmir_serde::to_json_value(c.time).get()), c.text);
    EXPECT_EQ(tavmir_serde::json_reader::from_str<Time>(c.text), c.time);
    EXPECT_EQ(tavmir_serde::from_value<Time>(nlohmann::json::parse(c.text)), c.time);
  }
  // Written directly, the keys keep the order value, timescale instead of being sorted.
  EXPECT_EQ(tavmir_serde::to_text(Time{-3, 90000}), R"({"value":-3,"timescale":90000})");
  // An array is read by position, value first; in an object the order is free and an unknown key
  // such as "x" is skipped with its value.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Time>("[-3, 90000]"), (Time{-3, 90000}));
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Time>(R"({"timescale":1,"x":[],"value":2})"), (Time{2, 1}));

  EXPECT_EQ(failure([] { tavmir_serde::json_reader::from_str<Time>("[1]"); }),
            "invalid length 1, expected struct Time with 2 elements at line 1 column 3");
  EXPECT_EQ(failure([] { tavmir_serde::json_reader::from_str<Time>(R"({"value":1})"); }),
            "missing field `timescale` at line 1 column 11");
  // Refused as soon as the second key is read: column 18 is its closing quote, before its value.
  EXPECT_EQ(failure([] { tavmir_serde::json_reader::from_str<Time>(R"({"value":1,"value":2,"timescale":1})"); }),
            "duplicate field `value` at line 1 column 18");
  // 2147483648 is one above the largest int32. Errors from a parsed value name no line or column,
  // as there is no text to point into.
  EXPECT_EQ(
      failure([] { tavmir_serde::from_value<Time>(nlohmann::json::parse(R"({"value":1,"timescale":2147483648})")); }),
      "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(failure([] { tavmir_serde::from_value<Time>(nlohmann::json::parse("7")); }),
            "invalid type: integer `7`, expected struct Time");
}

TEST(Time, DebugForm) { EXPECT_EQ(tavmir_serde::debug_string(Time{5, 1000}), "Time { value: 5, timescale: 1000 }"); }

}  // namespace time_test

// Leaves and containers on the three inputs: accepted values, the exact messages of the
// refused ones, found texts of both flavours and the reservation caps.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "read_paths.hpp"
#include "tavmir_serde/path.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace leaf_test {

using namespace tavmir_serde;
using namespace tavmir_serde_tests;
namespace m = tavmir_serde_tests::model;

// One input, the message on the tree paths, and the column the text path adds (-1: the
// text path fails as the tree paths do but its message differs; see `text`).
struct LeafCase {
  std::string input;
  std::string message;  // "" when the read succeeds
  // Not looked at when `message` is empty or `text` is set.
  int column = 0;
  std::string text = {};  // the text path's own message, when it differs
};

// One message serves both trees, so a case where they disagree can't be a row here and has to be
// checked by hand, as the pair test does for a third element.
template <class T>
void check(const std::vector<LeafCase>& cases) {
  for (const auto& c : cases) {
    auto content = via_content<T>(c.input);
    auto value = via_value<T>(c.input);
    auto text = via_text<T>(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(content.ok()) << c.input << ": " << error_of(content);
      EXPECT_TRUE(value.ok()) << c.input << ": " << error_of(value);
      EXPECT_TRUE(text.ok()) << c.input << ": " << error_of(text);
      // Nothing is left to compare for a row that must succeed; going on would demand an empty
      // error text plus a position.
      continue;
    }
    EXPECT_EQ(error_of(content), c.message) << "buffered tree: " << c.input;
    EXPECT_EQ(error_of(value), c.message) << "value tree: " << c.input;
    const std::string expected_text =
        !c.text.empty() ? c.text : c.message + " at line 1 column " + std::to_string(c.column);
    EXPECT_EQ(error_of(text), expected_text) << "text: " << c.input;
  }
}

// The column is the last character consumed: 10 for the ten digits of 4294967296, and 0 for `[1]`
// and `{}`, which are refused before their bracket is taken. `-0` counts as the float -0.0, so it
// is a type error rather than a value error.
TEST(Leaves, UnsignedIntegers) {
  check<std::uint32_t>({
      {"5", ""},
      {"4294967295", ""},
      {"-1", "invalid value: integer `-1`, expected u32", 2},
      {"-0", "invalid type: floating point `-0.0`, expected u32", 2},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", 10},
      {"1.0", "invalid type: floating point `1.0`, expected u32", 3},
      {"\"5\"", "invalid type: string \"5\", expected u32", 3},
      {"null", "invalid type: null, expected u32", 4},
      {"true", "invalid type: boolean `true`, expected u32", 4},
      {"[1]", "invalid type: sequence, expected u32", 0},
      {"{}", "invalid type: map, expected u32", 0},
  });
  check<std::uint8_t>({
      {"255", ""},
      {"256", "invalid value: integer `256`, expected u8", 3},
      {"-1", "invalid value: integer `-1`, expected u8", 2},
      {"1.0", "invalid type: floating point `1.0`, expected u8", 3},
  });
  // 18446744073709551616 is one more than 64 bits hold, so it arrives as a float and the message
  // names a floating point number instead of an integer out of range.
  check<std::uint64_t>({
      {"18446744073709551615", ""},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64", 20},
      {"-1", "invalid value: integer `-1`, expected u64", 2},
  });
  // usize_t has a name of its own in messages, distinct from u64.
  check<usize_t>({{"-1", "invalid value: integer `-1`, expected usize", 2}});
}

TEST(Leaves, SignedIntegers) {
  check<std::int32_t>({
      {"-2147483648", ""},
      {"2147483647", ""},
      {"2147483648", "invalid value: integer `2147483648`, expected i32", 10},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32", 11},
      {"5.0", "invalid type: floating point `5.0`, expected i32", 3},
  });
  // 9223372036854775808 is one past the largest i64 but still fits 64 unsigned bits, so it is
  // reported as an integer with its exact digits.
  check<std::int64_t>({
      {"-5", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", 19},
      {"1.5", "invalid type: floating point `1.5`, expected i64", 3},
  });
  EXPECT_EQ(via_content<std::int32_t>("-5").value(), -5);
  // The magnitude of this number doesn't fit a positive i64, so the sign has to be taken into
  // account before the range is judged.
  EXPECT_EQ(via_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
}

TEST(Leaves, FloatsTakeAnyNumber) {
  check<double>({
      {"7", ""},
      {"-7", ""},
      {"1.5", ""},
      {"\"7\"", "invalid type: string \"7\", expected f64", 3},
      {"null", "invalid type: null, expected f64", 4},
  });
  EXPECT_EQ(via_value<double>("7").value(), 7.0);
  EXPECT_EQ(via_text<double>("-7").value(), -7.0);
  // The nearest double is 2^64, for the literal on the right too, so rounding is expected and no
  // error is raised.
  EXPECT_EQ(via_content<double>("18446744073709551615").value(), 18446744073709551615.0);
  EXPECT_EQ(via_text<float>("0.1").value(), 0.1f);
  check<float>({{"true", "invalid type: boolean `true`, expected f32", 4}});
}

// Going through double would show digits the float never had: 29.97f widened is 29.969999..., yet
// it must be written as "29.97". NaN and infinity become null because JSON has no number for them.
TEST(Leaves, FloatsOf32BitsKeepTheirOwnShortestDigits) {
  const std::pair<float, const char*> written[] = {
      {16.0f / 9.0f, "1.7777778"}, {1.0f, "1.0"}, {4.0f / 3.0f, "1.3333334"}, {0.75f, "0.75"},
      {29.97f, "29.97"},           {0.1f, "0.1"}, {-2.5f, "-2.5"},          {1e20f, "1e20"},
      {1e-7f, "1e-7"},             {NAN, "null"}, {INFINITY, "null"},
  };
  for (const auto& [value, text] : written) EXPECT_EQ(to_text(value), text) << text;
  // Any number narrows to the nearest float; past the float's range it is infinite.
  const float max = std::numeric_limits<float>::max();
  // Overflow isn't an error: a number beyond the float range reads as infinity with its sign kept,
  // on each path.
  EXPECT_EQ(via_text<float>("1e39").value(), INFINITY);
  EXPECT_EQ(via_content<float>("-1e39").value(), -INFINITY);
  EXPECT_EQ(via_value<float>("1e39").value(), INFINITY);
  EXPECT_EQ(via_text<float>("3.4028235e38").value(), max);
  EXPECT_EQ(via_text<float>("3.4028235677e38").value(), max);  // within half a step of the largest
  EXPECT_EQ(via_text<float>("3.4028236e38").value(), INFINITY);
  // This is the exact midpoint, 2^128 - 2^103, between the largest float and 2^128. Ties go to the
  // even neighbour, and the largest float has an odd significand, so the result is infinity. The
  // value two lines up lies just below the midpoint and still rounds down.
  EXPECT_EQ(via_text<float>("340282356779733661637539395458142568448").value(), INFINITY);  // the tie
  EXPECT_EQ(via_text<float>("1").value(), 1.0f);
}

// -0.0 == 0.0 holds, so comparing values would miss a lost sign; signbit sees it.
TEST(Leaves, MinusZeroKeepsItsSign) {
  EXPECT_TRUE(std::signbit(via_text<double>("-0").value()));
  EXPECT_TRUE(std::signbit(via_content<double>("-0").value()));
  EXPECT_TRUE(std::signbit(via_value<double>("-0").value()));
}

// Values built in code hold non-negative numbers as signed too (nlohmann does for an int).
TEST(Leaves, NonNegativeSignedNodesFitUnsignedFields) {
  // The literal 5 is an int, so this node is signed, whereas parsing the text `5` gives an
  // unsigned one. Both have to fit an unsigned field.
  EXPECT_EQ(from_value<std::uint32_t>(nlohmann::json(5)), 5u);
  EXPECT_EQ(from_value<std::uint64_t>(nlohmann::json(std::int64_t{0})), 0u);
  nlohmann::json written;
  to_value(std::int32_t{7}, written);
  EXPECT_EQ(from_value<std::uint8_t>(std::move(written)), 7u);
  EXPECT_EQ(from_content<std::uint16_t>(Content::i64(9)), 9u);
  // Signed nodes still go through the range check: -3 and 300 are refused with the same wording as
  // parsed input.
  EXPECT_EQ(capture<std::uint32_t>([] { return from_value<std::uint32_t>(nlohmann::json(-3)); }).error(),
            "invalid value: integer `-3`, expected u32");
  EXPECT_EQ(capture<std::uint8_t>([] { return from_value<std::uint8_t>(nlohmann::json(300)); }).error(),
            "invalid value: integer `300`, expected u8");
}

TEST(Leaves, BooleansStringsAndPaths) {
  check<bool>({
      {"true", ""},
      {"1", "invalid type: integer `1`, expected a boolean", 1},
      {"\"true\"", "invalid type: string \"true\", expected a boolean", 6},
  });
  check<std::string>({
      {"\"a\"", ""},
      {"5", "invalid type: integer `5`, expected a string", 1},
      {"null", "invalid type: null, expected a string", 4},
      {"[]", "invalid type: sequence, expected a string", 0},
  });
  check<std::filesystem::path>({
      {"\"/tmp/x\"", ""},
      {"5", "invalid type: integer `5`, expected path string", 1},
  });
  EXPECT_EQ(via_text<std::filesystem::path>("\"/tmp/x\"").value(), std::filesystem::path("/tmp/x"));
}

TEST(Leaves, FoundTextsDescribeWhatCame) {
  struct Case {
    std::string input;
    std::string found;
  };
  const Case cases[] = {
      {"2.0", "floating point `2.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e300", "floating point `1e300`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"123456.789", "floating point `123456.789`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"-1.5e-7", "floating point `-1.5e-7`"},
      {"-0.0", "floating point `-0.0`"},
      {"-5", "integer `-5`"},
      {"\"a\\\"b\\\\c\\nd\\u0001\"", "string \"a\\\"b\\\\c\\nd\\u{1}\""},
      {"false", "boolean `false`"},
  };
  for (const auto& c : cases) {
    // A vector refuses each of these scalars, which makes its message a simple way to see the
    // found text.
    EXPECT_EQ(error_of(via_content<std::vector<int>>(c.input)), "invalid type: " + c.found + ", expected a sequence")
        << c.input;
  }
}

// This flavour never uses an exponent: 1e21 is written out with its 21 zeros and 1.5e-7 as
// 0.00000015. Null becomes "unit value" on all three paths.
TEST(Leaves, TheTaskPayloadFlavourSaysUnitValueAndPlainDecimals) {
  ReadOptions erased{.flavor = Flavor::erased};
  EXPECT_EQ(error_of(via_content<std::string>("null", erased)), "invalid type: unit value, expected a string");
  EXPECT_EQ(error_of(via_value<std::string>("null", erased)), "invalid type: unit value, expected a string");
  EXPECT_EQ(error_of(via_text<std::string>("null", erased)),
            "invalid type: unit value, expected a string at line 1 column 4");
  EXPECT_EQ(error_of(via_content<std::int32_t>("2.0", erased)), "invalid type: floating point `2.0`, expected i32");
  EXPECT_EQ(error_of(via_content<std::int32_t>("1e21", erased)),
            "invalid type: floating point `1000000000000000000000.0`, expected i32");
  EXPECT_EQ(error_of(via_content<std::int32_t>("1.5e-7", erased)),
            "invalid type: floating point `0.00000015`, expected i32");
  // JSON text can't spell these values, so the formatters are called directly.
  EXPECT_EQ(f64_plain(std::nan("")), "NaN");
  EXPECT_EQ(f64_plain(-INFINITY), "-inf");
  EXPECT_EQ(f64_shortest(INFINITY), "inf");
}

// The shortest form by the definition: the shortest digits that std::to_chars gives, laid
// out in plain notation from 10^min_plain to 10^max_plain and with an exponent beyond.
template <typename F>
std::string shortest_by_definition(F v, int max_plain, int min_plain) {
  // signbit rather than `v < 0`, so that -0.0 keeps its minus. Zero needs no branch: its digits
  // are "0" and kk is 1, which gives "0.0".
  std::string out = std::signbit(v) ? "-" : "";
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(buf), end, 'e');
  std::string digits;
  for (const char* p = buf; p != e; ++p) {
    if (*p != '.') digits += *p;
  }
  const int n = static_cast<int>(digits.size());
  // For 123456.789 the buffer holds "1.23456789e+05": nine digits, exponent 5, so kk is 6. stoi
  // accepts the plus sign and the leading zero.
  const int kk = std::stoi(std::string(e + 1, end)) + 1;  // 10^(kk-1) <= |v| < 10^kk
  if (kk >= n && kk <= max_plain) {
    // Whole numbers: 1e15 has the digit "1" and kk 16, so fifteen zeros and ".0" follow.
    out += digits + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
  } else if (kk > 0 && kk <= max_plain) {
    // The point falls inside the digits: with kk 6, "123456789" becomes "123456.789".
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_plain && kk <= 0) {
    // Small numbers: 1e-5 has kk -4, so four zeros go between "0." and the "1". 1e-6 has kk -5,
    // which for doubles is no longer above min_plain, and takes the last branch.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else {
    // A single digit gets no point: "1e16", but "1.5e-7".
    out += digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(kk - 1);
  }
  return out;
}

// Doubles and floats of every exponent, decimals of few digits, whole numbers, the edges of
// the plain range, either sign: the written text is the shortest form by its definition.
TEST(Leaves, ShortestFloatsAreTheShortestDigitsLaidOut) {
  std::vector<double> values = {5e-324, 1e-5, std::nextafter(1e-5, 0.0), 0.1, 0.5, 2.5, 10.0, 30.375, 1700000000.125,
                                1e15, 9007199254740992.0, 9007199254740994.0, 9999999999999998.0, 1e16, 1e23,
                                std::numeric_limits<double>::max(), 0.30000000000000004, 1.0 / 3};
  // A fixed seed makes the sequence the same on each run, so a failure can be repeated. It must
  // not be zero, since these shifts and xors would then give zero forever.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 50000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double bits;
    // Taking the random bits as a double spreads the values over the whole range of exponents; the
    // NaNs and infinities this also gives are dropped.
    std::memcpy(&bits, &x, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
    // The shift leaves 53 bits, so the quotient is exact and below 1; ldexp then scales it by
    // 2^-30 up to 2^49, near the plain range.
    values.push_back(std::ldexp(static_cast<double>(x >> 11) / 9007199254740992.0, static_cast<int>(x % 80) - 30));
    values.push_back(static_cast<double>(x % 100000000) / std::pow(10.0, static_cast<double>(x % 9)));
    // Multiples of ten exercise the zeros added after the shortest digits.
    values.push_back(static_cast<double>(x % 100000) * 10.0);
  }
  for (double v : values) {
    for (double signed_v : {v, -v}) {
      // ASSERT stops at the first mismatch instead of repeating it for thousands of values, and
      // hexfloat prints the exact one that failed.
      ASSERT_EQ(f64_shortest(signed_v), shortest_by_definition(signed_v, 16, -5)) << std::hexfloat << signed_v;
      const float f = static_cast<float>(signed_v);
      if (!std::isfinite(f)) continue;
      std::string text;
      append_f32_shortest(text, f);
      // Floats have other limits than doubles: 13 and -6 in place of 16 and -5, so 1e-6 stays
      // plain here and 1e-7 takes an exponent.
      ASSERT_EQ(text, shortest_by_definition(f, 13, -6)) << std::hexfloat << f;
    }
  }
  EXPECT_EQ(f64_shortest(0.0), "0.0");
  EXPECT_EQ(f64_shortest(-0.0), "-0.0");
  EXPECT_EQ(f64_shortest(std::nextafter(1e-5, 0.0)), "9.999999999999999e-6");
  EXPECT_EQ(f64_shortest(1e16), "1e16");
}

// Anything but null is handed to the inner type, so a wrong value is reported as "expected f64"
// with no mention of it being optional.
TEST(Containers, OptionalValues) {
  EXPECT_EQ(via_text<std::optional<double>>("null").value(), std::nullopt);
  EXPECT_EQ(via_content<std::optional<double>>("0.5").value(), 0.5);
  EXPECT_EQ(via_value<std::optional<double>>("1").value(), 1.0);
  check<std::optional<double>>({{"\"7\"", "invalid type: string \"7\", expected f64", 3}});
}

// Null isn't taken for an empty list. A bad element stops the read with its own message and
// position: the `1` in the last row stands at column 7.
TEST(Containers, Lists) {
  check<std::vector<std::string>>({
      {"[]", ""},
      {"[\"a\", \"b\"]", ""},
      {"null", "invalid type: null, expected a sequence", 4},
      {"{}", "invalid type: map, expected a sequence", 0},
      {"[\"a\", 1, \"c\"]", "invalid type: integer `1`, expected a string", 7},
  });
  EXPECT_EQ(via_text<std::vector<std::string>>("[\"a\",\"b\"]").value(), (std::vector<std::string>{"a", "b"}));
}

// A repeated key of a map replaces the earlier value, here 2 over 1, on each path.
TEST(Containers, MapsKeepTheLastOfARepeatedKey) {
  using Map = std::map<std::string, std::uint32_t>;
  const Map expected{{"a", 2}, {"b", 1}};
  EXPECT_EQ(via_content<Map>(R"({"a": 1, "b": 1, "a": 2})").value(), expected);
  EXPECT_EQ(via_value<Map>(R"({"a": 1, "b": 1, "a": 2})").value(), expected);
  EXPECT_EQ(via_text<Map>(R"({"a": 1, "b": 1, "a": 2})").value(), expected);
  check<Map>({
      {"{}", ""},
      {"[]", "invalid type: sequence, expected a map", 0},
      {"null", "invalid type: null, expected a map", 4},
      {R"({"a": -1})", "invalid value: integer `-1`, expected u32", 8},
  });
}

TEST(Containers, PairsTakeExactlyTwoElements) {
  using Pair = std::pair<std::uint32_t, std::string>;
  check<Pair>({
      {"[1, \"a\"]", ""},
      {"[]", "invalid length 0, expected a tuple of size 2", 2},
      {"[3]", "invalid length 1, expected a tuple of size 2", 3},
      {"\"x\"", "invalid type: string \"x\", expected a tuple of size 2", 3},
      {"{\"0\": 1}", "invalid type: map, expected a tuple of size 2", 0},
      {"[-1, \"a\"]", "invalid value: integer `-1`, expected u32", 3},
      {"[1.0, \"a\"]", "invalid type: floating point `1.0`, expected u32", 4},
  });
  // Each path words a third element differently, so these can't be a `check` row. In text the
  // error points at the extra `2`, column 10.
  EXPECT_EQ(error_of(via_content<Pair>("[1, \"a\", 2]")), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(error_of(via_value<Pair>("[1, \"a\", 2]")), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of(via_text<Pair>("[1, \"a\", 2]")), "trailing characters at line 1 column 10");
}

TEST(Containers, ReservationIsCappedAtOneMebibyte) {
  // The buffered tree announces its exact count: a short list reserves exactly that.
  auto ten = via_content<std::vector<std::string>>(R"(["a","b","c","d","e","f","g","h","i","j"])");
  EXPECT_EQ(ten.value().capacity(), 10u);
  // JSON text announces nothing: the list grows from nothing.
  EXPECT_GT(via_text<std::vector<std::string>>(R"(["a","b","c"])").value().capacity(), 3u);

  // A longer list reserves the cap first and then grows past it.
  const std::size_t cap = reserve_cap<m::ClipScope>();
  EXPECT_EQ(cap, 1048576u / sizeof(m::ClipScope));
  Content::Array items;
  // `<=` makes cap + 1 elements, one more than the reservation holds, so the list has to grow
  // exactly once.
  for (std::size_t i = 0; i <= cap; ++i) {
    items.push_back(
        Content::array({Content::string("p"), Content::string("s"), Content::string("t"), Content::string("c")}));
  }
  auto list = from_content<std::vector<m::ClipScope>>(Content::array(std::move(items)));
  EXPECT_EQ(list.size(), cap + 1);
  // Growth doubles the reserved cap. Had the announced count been reserved in full, the capacity
  // would be cap + 1. The number relies on a standard library whose vectors grow by two.
  EXPECT_EQ(list.capacity(), 2 * cap);
}

}  // namespace leaf_test

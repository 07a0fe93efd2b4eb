/*
 * Turns numbers into text and describes the value an error has met, such as "integer `5`". A float
 * is first reduced to its shortest digits and a power of ten, and then laid out either with an
 * exponent outside a plain range or always in plain notation. The descriptions pick between the
 * two layouts by flavor.
 */
#include "tavmir_serde/found.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/content.hpp"

namespace tavmir_serde {

namespace {

// The shortest round-trip digits of a finite, non-negative v and the exponent k with
// v = digits * 10^k.
struct Decimal {
  char digits[24];
  int n = 0;
  int k = 0;
};

// The digits come from fmt's Dragonbox: the same shortest, nearest digits as std::to_chars
// gives, in a fraction of its time.
template <typename F>
Decimal shortest_decimal(F v) {
  Decimal d;
  // Zero has to be answered here: the loop below strips trailing zeros and would never end on a
  // significand of 0.
  if (v == 0) {
    d.digits[0] = '0';
    d.n = 1;
    return d;
  }
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  std::uint64_t significand = dec.significand;
  int exponent = dec.exponent;
  // Moves trailing zeros into the exponent, so 1600 becomes the digits 16 with k = 2 however the
  // significand came out.
  while (significand % 10 == 0) {
    significand /= 10;
    ++exponent;
  }
  d.n = static_cast<int>(std::to_chars(d.digits, d.digits + sizeof d.digits, significand).ptr - d.digits);
  d.k = exponent;
  return d;
}

// The text of a number that is not finite; none for a finite one.
std::string_view nonfinite(double v) noexcept {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return {};
}

// Digits and exponent in plain notation where 10^(kk-1) <= v < 10^kk lies in the plain
// range, with an exponent otherwise. `to` has room for kShortestChars.
std::size_t write_layout(char* to, const Decimal& d, int max_plain, int min_plain) noexcept {
  const int n = d.n;
  const int k = d.k;
  const int kk = n + k;  // 10^(kk-1) <= v < 10^kk
  char* p = to;
  auto copy = [&p](const char* from, int count) {
    std::memcpy(p, from, static_cast<std::size_t>(count));
    p += count;
  };
  auto zeros = [&p](int count) {
    std::memset(p, '0', static_cast<std::size_t>(count));
    p += count;
  };
  // Whole numbers: 1600 has n = 2, k = 2, kk = 4 and gives "1600.0".
  if (0 <= k && kk <= max_plain) {
    copy(d.digits, n);
    zeros(k);
    copy(".0", 2);
  } else if (0 < kk && kk <= max_plain) {
    // k is negative here, so kk < n and the point falls inside the digits: 1.5 has the digits 15,
    // kk = 1.
    copy(d.digits, kk);
    *p++ = '.';
    copy(d.digits + kk, n - kk);
  } else if (min_plain < kk && kk <= 0) {
    copy("0.", 2);
    // For 0.001, k = -3 and kk = -2, so two zeros follow the point before the digit.
    zeros(-kk);
    copy(d.digits, n);
  } else {
    *p++ = d.digits[0];
    if (n > 1) {
      *p++ = '.';
      copy(d.digits + 1, n - 1);
    }
    *p++ = 'e';
    // One digit stands before the point, so the exponent is kk - 1: the digits 15 with k = 299
    // have kk = 301 and give "1.5e300".
    p = std::to_chars(p, to + kShortestChars, kk - 1).ptr;
  }
  return static_cast<std::size_t>(p - to);
}

template <typename F>
std::size_t write_shortest(char* to, F v, int max_plain, int min_plain) noexcept {
  if (auto text = nonfinite(v); !text.empty()) {
    std::memcpy(to, text.data(), text.size());
    return text.size();
  }
  std::size_t sign = 0;
  // signbit also sees negative zero, which comes out as "-0.0"; a test for v < 0 would miss it.
  if (std::signbit(v)) {
    *to = '-';
    sign = 1;
    v = -v;
  }
  return sign + write_layout(to + sign, shortest_decimal(v), max_plain, min_plain);
}

}  // namespace

// Plain from 1e-5 up to, but not including, 1e16: 1e15 has kk = 16 and stays plain, 1e16 has kk =
// 17 and gives "1e16". At the low end 1e-6 has kk = -5 and gets an exponent.
std::size_t write_f64_shortest(char* to, double v) noexcept { return write_shortest(to, v, 16, -5); }

std::size_t write_f32_shortest(char* to, float v) noexcept { return write_shortest(to, v, 13, -6); }

void append_f64_shortest(std::string& out, double v) {
  char buf[kShortestChars];
  out.append(buf, write_f64_shortest(buf, v));
}

void append_f32_shortest(std::string& out, float v) {
  char buf[kShortestChars];
  out.append(buf, write_f32_shortest(buf, v));
}

std::string f64_shortest(double v) {
  std::string s;
  append_f64_shortest(s, v);
  return s;
}

// Never uses an exponent, so the text grows with the size of the number: 1e20 is a 1 with twenty
// zeros and ".0", and 1e-7 is "0.0000001". That is why it builds a string and not a fixed buffer.
std::string f64_plain(double v) {
  std::string out(nonfinite(v));
  if (!out.empty()) return out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  Decimal d = shortest_decimal(v);
  const int n = d.n;
  const int k = d.k;
  const int kk = n + k;
  if (k >= 0) {
    out.append(d.digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0) {
    out.append(d.digits, kk);
    out += '.';
    out.append(d.digits + kk, n - kk);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, n);
  }
  return out;
}

namespace found {

std::string null(Flavor flavor) { return flavor == Flavor::erased ? "unit value" : "null"; }

std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string integer(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string floating(double v, Flavor flavor) {
  std::string out = "floating point `";
  if (flavor == Flavor::erased) {
    out += f64_plain(v);
  } else {
    append_f64_shortest(out, v);
  }
  out += '`';
  return out;
}

std::string string(std::string_view s) {
  // Quotes only the part that quoted_part keeps of a long string, and puts the note about the cut
  // outside the quotes.
  return "string " + tavmir::utf8::debug_quoted(tavmir::utf8::quoted_part(s)) + tavmir::utf8::cut_note(s);
}

std::string of(const Content& c, Flavor flavor) {
  switch (c.kind()) {
    case Content::Kind::null:
      return null(flavor);
    case Content::Kind::boolean:
      return boolean(c.as_bool());
    case Content::Kind::u64:
      return integer(c.as_u64());
    case Content::Kind::i64:
      return integer(c.as_i64());
    case Content::Kind::f64:
      return floating(c.as_f64(), flavor);
    case Content::Kind::string:
      return string(c.as_string());
    case Content::Kind::array:
      return std::string(sequence);
    case Content::Kind::object:
      return std::string(map);
  }
  return {};
}

}  // namespace found
}  // namespace tavmir_serde

#include "tavmir_serde/found.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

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

template <typename F>
Decimal shortest_decimal(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  while (p != r.ptr && *p != 'e') {
    if (*p != '.') d.digits[d.n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p != r.ptr) {
    ++p;  // 'e'
    bool neg = *p == '-';
    ++p;  // sign
    std::from_chars(p, r.ptr, exp);
    if (neg) exp = -exp;
  }
  d.k = exp - (d.n - 1);
  return d;
}

bool append_nonfinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

namespace {

// Digits and exponent in plain notation where 10^(kk-1) <= v < 10^kk lies in the plain
// range, with an exponent otherwise.
void append_layout(std::string& out, const Decimal& d, int max_plain, int min_plain) {
  const int n = d.n;
  const int k = d.k;
  const int kk = n + k;  // 10^(kk-1) <= v < 10^kk
  if (0 <= k && kk <= max_plain) {
    out.append(d.digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out.append(d.digits, kk);
    out += '.';
    out.append(d.digits + kk, n - kk);
  } else if (min_plain < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d.digits, n);
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits + 1, n - 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_f64_shortest(std::string& out, double v) {
  if (append_nonfinite(out, v)) return;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  append_layout(out, shortest_decimal(v), 16, -5);
}

void append_f32_shortest(std::string& out, float v) {
  if (append_nonfinite(out, v)) return;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  append_layout(out, shortest_decimal(v), 13, -6);
}

std::string f64_shortest(double v) {
  std::string s;
  append_f64_shortest(s, v);
  return s;
}

std::string f64_plain(double v) {
  std::string out;
  if (append_nonfinite(out, v)) return out;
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

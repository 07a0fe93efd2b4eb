#pragma once

// UTF-8 checks for text that comes from the operating system (arguments, environment,
// file names), which may hold any bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavmir::utf8 {

namespace detail {
// Length of the well-formed sequence at s[i], or 0 when it is not one.
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Length of the longest prefix of an ill-formed sequence at s[i] that is replaced by one
// U+FFFD (maximal subpart, as the Unicode standard recommends).
inline std::size_t invalid_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need && i + len < s.size(); ++k) {
    unsigned char d = b(i + len);
    if (k == 0 ? (d < lo || d > hi) : ((d & 0xC0) != 0x80)) break;
    ++len;
  }
  return len;
}
}  // namespace detail

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogates
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Each ill-formed sequence becomes U+FFFD.
inline std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = detail::sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += detail::invalid_length(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// One character of a text at byte i: its code point (U+FFFD for an ill-formed sequence, which
// counts as one character) and the bytes it takes.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
Decoded decode(std::string_view s, std::size_t i);

// A character of the Unicode White_Space property, the white space of names, scripts and
// transcribed words.
bool is_white_space(char32_t c);

// Without white space at both ends, at the start, at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The text between double quotes, as diagnostics show names: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view s);

// Diagnostics show at most this many bytes of a text that came from outside: a page or a
// file can hold megabytes where a name is expected, and log lines go out with reports.
inline constexpr std::size_t kQuoteLimit = 1024;
// The longest prefix of at most `limit` bytes that does not end inside a character.
std::string_view quoted_part(std::string_view s, std::size_t limit = kQuoteLimit);
// What follows a cut text: "... (N bytes)"; empty when `s` was not cut.
std::string cut_note(std::string_view s, std::size_t limit = kQuoteLimit);
// `s` as a diagnostic shows it: whole, or its first bytes and the note.
std::string cut(std::string_view s, std::size_t limit = kQuoteLimit);

}  // namespace tavmir::utf8

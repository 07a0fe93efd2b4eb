/*
 * Walks UTF-8 text one character at a time to trim white space, quote text for debugging and cut
 * it to a byte limit. A sequence length of 0 from detail::sequence_length marks invalid input,
 * which decode turns into a replacement character and debug_quoted into hex escapes. The trimming
 * functions and quoted_part return views into the caller's string, so that string must outlive
 * them.
 */
#include "tavmir_base/utf8.hpp"

#include <fmt/format.h>

namespace tavmir::utf8 {

Decoded decode(std::string_view s, std::size_t i) {
  const std::size_t n = detail::sequence_length(s, i);
  // U+FFFD is not white space, so invalid bytes at either end of a string survive trimming.
  if (n == 0) return {U'\uFFFD', detail::invalid_length(s, i)};
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return {byte(0), 1};
    case 2:
      // The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
      return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    case 3:
      return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    default:
      return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
  }
}

bool is_white_space(char32_t c) {
  // The property is stable: these 25 characters since Unicode 6.3.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded c = decode(s, i);
    if (!is_white_space(c.code_point)) return s.substr(i);
    i += c.length;
  }
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  // Scans forward and remembers the offset just past the last character that is not white space;
  // all-blank input leaves 0, an empty view.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded c = decode(s, i);
    i += c.length;
    if (!is_white_space(c.code_point)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = detail::sequence_length(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      // Steps a single byte, so each invalid byte gets its own escape.
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i++]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view quoted_part(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // The size check above keeps s[end] in range. With a limit of 2, "aé" (three bytes) backs up to
  // 1 and yields "a".
  std::size_t end = limit;
  // Back to the start of the character the limit falls into (at most three bytes).
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++k) --end;
  return s.substr(0, end);
}

std::string cut_note(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return {};
  return fmt::format("... ({} bytes)", s.size());
}

// The note comes on top of the limit: "hello" cut at 3 becomes "hel... (5 bytes)", where 5 is the
// full size.
std::string cut(std::string_view s, std::size_t limit) {
  std::string out(quoted_part(s, limit));
  out += cut_note(s, limit);
  return out;
}

}  // namespace tavmir::utf8

#include "tavmir_rich_text/text/unicode.hpp"

#include <unicode/uchar.h>

#include "tavmir_base/utf8.hpp"

namespace tavmir_rich_text::text {

namespace {

// The character at text[i] and its length in bytes.
Character character_at(std::string_view text, std::size_t i) {
  const std::size_t n = tavmir::utf8::detail::sequence_length(text, i);
  if (n == 0) return {U'\uFFFD', i, tavmir::utf8::detail::invalid_length(text, i)};
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  char32_t c = 0;
  switch (n) {
    case 1:
      c = byte(0);
      break;
    case 2:
      c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      break;
  }
  return {c, i, n};
}

}  // namespace

std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    out.push_back(character_at(text, i));
    i += out.back().length;
  }
  return out;
}

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // ASCII runs are the common case; the rest goes through the checked decoder.
    i += b < 0x80 ? 1 : character_at(text, i).length;
  }
  return n;
}

std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : character_at(text, i).length;
  }
  return i;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (!is_white_space(c.code_point)) {
      if (!seen) begin = c.offset;
      seen = true;
      end = c.offset + c.length;
    }
    i += c.length;
  }
  return seen ? text.substr(begin, end - begin) : text.substr(text.size());
}

std::string_view trim_start(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (!is_white_space(c.code_point)) return text.substr(i);
    i += c.length;
  }
  return text.substr(text.size());
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (!is_white_space(c.code_point)) end = c.offset + c.length;
    i += c.length;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (is_white_space(c.code_point)) {
      if (in_word) words.push_back(text.substr(word_start, c.offset - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = c.offset;
      in_word = true;
    }
    i += c.length;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace tavmir_rich_text::text

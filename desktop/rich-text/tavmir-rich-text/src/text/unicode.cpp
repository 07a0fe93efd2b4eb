/*
 * Walks UTF-8 text one code point at a time, for callers that count in characters while strings
 * are indexed in bytes. The walks start at byte 0 and step by the decoded length, so reaching a
 * character takes time in proportion to its index. Word splitting and the number test rest on
 * Unicode properties, not on ASCII alone.
 */
#include "tavmir_rich_text/text/unicode.hpp"

#include <unicode/uchar.h>

#include "tavmir_base/utf8.hpp"

namespace tavmir_rich_text::text {

namespace {

// The character at text[i] and its length in bytes.
Character character_at(std::string_view text, std::size_t i) {
  const tavmir::utf8::Decoded c = tavmir::utf8::decode(text, i);
  return {c.code_point, i, c.length};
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

// An index past the last character stops at the end of the text. In "aé", index 1 gives byte 1 and
// index 2 gives byte 3.
std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < index && i < text.size(); ++n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : character_at(text, i).length;
  }
  return i;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Letter numbers and other numbers count too, such as Ⅳ and ½.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The views point into text, which must outlive them. " ab c" yields "ab" and "c"; blank text
// yields nothing.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Character c = character_at(text, i);
    if (tavmir::utf8::is_white_space(c.code_point)) {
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

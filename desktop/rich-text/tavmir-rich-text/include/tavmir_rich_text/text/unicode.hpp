#pragma once

// The Unicode rules of scripts and names: characters, numeric characters and words. White
// space and trimming are tavmir::utf8's (tavmir_base/utf8.hpp). Text is UTF-8; an ill-formed
// byte sequence counts as one character that is neither white space nor numeric.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavmir_rich_text::text {

// One character of a UTF-8 text: its code point (U+FFFD for an ill-formed sequence) and
// the bytes it occupies.
struct Character {
  char32_t code_point;
  std::size_t offset;
  std::size_t length;
};

std::vector<Character> characters(std::string_view text);

// The number of characters, and the byte offset at which character `index` starts (the
// size of the text when `index` is at or past the end).
std::size_t character_count(std::string_view text);
std::size_t byte_offset(std::string_view text, std::size_t index);

// An ASCII digit, or above U+007F a character of the general categories Nd, Nl or No.
bool is_numeric(char32_t c);

// The words between runs of white space; none for empty or blank text.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace tavmir_rich_text::text

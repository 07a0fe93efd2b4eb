#pragma once

// The reader error: what every JSON reader of the program throws for malformed input.
// It holds one code (a message text or a syntax code of the text reader) and a position in
// the input text; line 0 means "no position" (errors of the tree readers never have one).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace tavmir_serde {

enum class SyntaxCode : std::uint8_t {
  message,  // a message text, not a syntax error
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  expected_double_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  expected_numeric_key,
  float_key_must_be_finite,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

// The fixed text of a syntax code ("" for SyntaxCode::message).
std::string_view syntax_text(SyntaxCode code) noexcept;

class DecodeError : public std::exception {
 public:
  // A message text. A text that ends in " at line L column C" gives up that suffix, which
  // becomes the position, so that a carried-over error does not show its position twice.
  explicit DecodeError(std::string message);
  DecodeError(SyntaxCode code, std::uint64_t line, std::uint64_t column);

  SyntaxCode code() const noexcept { return code_; }
  // The code's text without the position.
  std::string_view message() const noexcept { return std::string_view(text_).substr(0, message_size_); }
  std::uint64_t line() const noexcept { return line_; }
  std::uint64_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }
  // Attaches a position when the error has none.
  void fix_position(std::uint64_t line, std::uint64_t column);

  // The message, then " at line L column C" when there is a position.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  void render();

  std::string text_;
  std::size_t message_size_ = 0;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
  SyntaxCode code_ = SyntaxCode::message;
};

// The error constructors. Each builds one message in its fixed form; the found and expected
// halves are texts that the caller has already made (see found.hpp for found texts).
namespace decode_errors {

DecodeError custom(std::string message);
// "missing field `name`"
DecodeError missing_field(std::string_view name);
// "duplicate field `name`"
DecodeError duplicate_field(std::string_view name);
// "invalid length N, expected <expected>"
DecodeError invalid_length(std::size_t length, std::string_view expected);
// "invalid type: <found>, expected <expected>"
DecodeError invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
DecodeError invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `name`, expected <names>" or "..., there are no variants"
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "unknown field `name`, expected <names>" or "..., there are no fields"
DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "recursion limit exceeded" without a position (the tree readers' depth limit).
DecodeError recursion_limit();

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// "N elements in sequence" ("1 element in sequence")
std::string elements_in_sequence(std::size_t n);
// "N elements in map" ("1 element in map")
std::string elements_in_map(std::size_t n);
// "<prefix> with N elements" ("... with 1 element")
std::string with_elements(std::string_view prefix, std::size_t n);

}  // namespace decode_errors

// The end checks of array-form and object-form readers over the buffered tree: when items
// remain, the invalid-length error with the count taken plus the count left.
namespace content_seq {
void end(std::size_t taken, std::size_t remaining);
}
namespace content_map {
void end(std::size_t taken, std::size_t remaining);
}

}  // namespace tavmir_serde

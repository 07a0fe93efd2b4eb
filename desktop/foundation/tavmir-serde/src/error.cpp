/*
 * Builds the errors that decoding reports: a fixed text per syntax code, or a message put together
 * by the helpers in decode_errors. DecodeError keeps the message and its position in one string,
 * with message_size_ marking where the message ends, so the position can be rendered again later.
 * A line of 0 means that no position is known yet; fix_position can then supply it once. The two
 * end functions turn leftover elements of a sequence or map into a length error.
 */
#include "tavmir_serde/error.hpp"

#include <charconv>

#include "tavmir_base/utf8.hpp"

namespace tavmir_serde {

std::string_view syntax_text(SyntaxCode code) noexcept {
  switch (code) {
    case SyntaxCode::message:
      // An error with this code brings its own text, so there is none to look up.
      return "";
    case SyntaxCode::eof_while_parsing_list:
      return "EOF while parsing a list";
    case SyntaxCode::eof_while_parsing_object:
      return "EOF while parsing an object";
    case SyntaxCode::eof_while_parsing_string:
      return "EOF while parsing a string";
    case SyntaxCode::eof_while_parsing_value:
      return "EOF while parsing a value";
    case SyntaxCode::expected_colon:
      return "expected `:`";
    case SyntaxCode::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case SyntaxCode::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case SyntaxCode::expected_ident:
      return "expected ident";
    case SyntaxCode::expected_value:
      return "expected value";
    case SyntaxCode::expected_double_quote:
      return "expected `\"`";
    case SyntaxCode::invalid_escape:
      return "invalid escape";
    case SyntaxCode::invalid_number:
      return "invalid number";
    case SyntaxCode::number_out_of_range:
      return "number out of range";
    case SyntaxCode::invalid_unicode_code_point:
      return "invalid unicode code point";
    case SyntaxCode::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::key_must_be_a_string:
      return "key must be a string";
    case SyntaxCode::expected_numeric_key:
      return "invalid value: expected key to be a number in quotes";
    case SyntaxCode::float_key_must_be_finite:
      return "float key must be finite (got NaN or +/-inf)";
    case SyntaxCode::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case SyntaxCode::trailing_comma:
      return "trailing comma";
    case SyntaxCode::trailing_characters:
      return "trailing characters";
    case SyntaxCode::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case SyntaxCode::recursion_limit_exceeded:
      return "recursion limit exceeded";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

namespace {

// Splits a trailing " at line L column C" off `text`, when it is there.
bool split_position(std::string& text, std::uint64_t& line, std::uint64_t& column) {
  static constexpr std::string_view kAt = " at line ";
  static constexpr std::string_view kColumn = " column ";
  std::string_view s(text);
  std::size_t end = s.size();
  std::size_t p = end;
  while (p > 0 && s[p - 1] >= '0' && s[p - 1] <= '9') --p;
  if (p == end || p < kColumn.size() || s.substr(p - kColumn.size(), kColumn.size()) != kColumn) return false;
  std::size_t col_start = p;
  std::size_t q = p - kColumn.size();
  std::size_t line_end = q;
  while (q > 0 && s[q - 1] >= '0' && s[q - 1] <= '9') --q;
  if (q == line_end || q < kAt.size() || s.substr(q - kAt.size(), kAt.size()) != kAt) return false;
  std::uint64_t l = 0;
  std::uint64_t c = 0;
  auto r1 = std::from_chars(s.data() + q, s.data() + line_end, l);
  auto r2 = std::from_chars(s.data() + col_start, s.data() + end, c);
  if (r1.ec != std::errc() || r2.ec != std::errc() || l == 0) return false;
  line = l;
  column = c;
  // The cut comes last, since `s` is a view into this same string.
  text.resize(q - kAt.size());
  return true;
}

}  // namespace

DecodeError::DecodeError(std::string message) : text_(std::move(message)) {
  // A message that already ends in a position, such as the text of an earlier error, is split
  // first. Rendering then puts the position back once, and fix_position leaves it alone.
  split_position(text_, line_, column_);
  message_size_ = text_.size();
  render();
}

DecodeError::DecodeError(SyntaxCode code, std::uint64_t line, std::uint64_t column)
    : text_(syntax_text(code)), line_(line), column_(column), code_(code) {
  message_size_ = text_.size();
  render();
}

void DecodeError::fix_position(std::uint64_t line, std::uint64_t column) {
  // The first position known wins; later calls on the same error change nothing.
  if (line_ != 0) return;
  line_ = line;
  column_ = column;
  render();
}

void DecodeError::render() {
  // Cutting back to the bare message first makes the call repeatable, so a second render does not
  // append a second position.
  text_.resize(message_size_);
  if (line_ != 0) {
    text_ += " at line ";
    text_ += std::to_string(line_);
    text_ += " column ";
    text_ += std::to_string(column_);
  }
}

namespace decode_errors {

DecodeError custom(std::string message) { return DecodeError(std::move(message)); }

DecodeError missing_field(std::string_view name) {
  std::string m = "missing field `";
  m += name;
  m += '`';
  return DecodeError(std::move(m));
}

DecodeError duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m += name;
  m += '`';
  return DecodeError(std::move(m));
}

// For a length of 1 and "a tuple of size 2" the text is "invalid length 1, expected a tuple of
// size 2".
DecodeError invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(length);
  m += ", expected ";
  m += expected;
  return DecodeError(std::move(m));
}

DecodeError invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return DecodeError(std::move(m));
}

DecodeError invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return DecodeError(std::move(m));
}

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for three. An empty list
// would give a bare "one of ", so the callers here handle that case before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  // The name comes from the input and may be long, so only its quoted part goes into the message,
  // and cut_note follows after the closing backtick. The expected names are written in full.
  m += tavmir::utf8::quoted_part(name);
  m += '`';
  m += tavmir::utf8::cut_note(name);
  if (expected.empty()) {
    m += ", there are no variants";
  } else {
    m += ", expected ";
    m += one_of(expected);
  }
  return DecodeError(std::move(m));
}

DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown field `";
  m += tavmir::utf8::quoted_part(name);
  m += '`';
  m += tavmir::utf8::cut_note(name);
  if (expected.empty()) {
    m += ", there are no fields";
  } else {
    m += ", expected ";
    m += one_of(expected);
  }
  return DecodeError(std::move(m));
}

// Carries no position of its own; a caller that knows where the input stands can add it with
// fix_position.
DecodeError recursion_limit() { return DecodeError(SyntaxCode::recursion_limit_exceeded, 0, 0); }

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string elements_in_map(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in map" : " elements in map");
}

std::string with_elements(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += " with ";
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

}  // namespace decode_errors

namespace content_seq {
// `taken` is what the reader used and `remaining` what it left over. end(2, 1) throws "invalid
// length 3, expected 2 elements in sequence"; with nothing left it does nothing.
void end(std::size_t taken, std::size_t remaining) {
  if (remaining != 0) {
    throw decode_errors::invalid_length(taken + remaining, decode_errors::elements_in_sequence(taken));
  }
}
}  // namespace content_seq

namespace content_map {
// The same count for maps: end(1, 2) throws "invalid length 3, expected 1 element in map".
void end(std::size_t taken, std::size_t remaining) {
  if (remaining != 0) {
    throw decode_errors::invalid_length(taken + remaining, decode_errors::elements_in_map(taken));
  }
}
}  // namespace content_map

}  // namespace tavmir_serde

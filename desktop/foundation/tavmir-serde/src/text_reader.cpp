/*
 * Reads JSON from a byte range by recursive descent, with one cursor, p_, that all methods share
 * and move forward. A caller peeks at the next byte and picks the method for that kind of value,
 * so the scalar parsers rely on their first byte having been seen. Containers follow a fixed
 * order: enter, a loop over next_element or next_key, leave, then end_seq or end_map. The same
 * walk serves three results: a Content tree, an nlohmann tree, or nothing but a check. Errors are
 * thrown as DecodeError.
 */
#include "tavmir_serde/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "tavmir_base/utf8.hpp"

namespace tavmir_serde {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
constexpr bool kStringStop[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
};

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, so that hex4 can tell it from the digit 0.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; parse_escape rules out the rest. For
// example, 0xE9 takes the two-byte branch and gives C3 A9, and 0x20AC takes the three-byte one and
// gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

DecodeError TextReader::error_at(std::size_t off, SyntaxCode code) const {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return DecodeError(code, line, off - line_start);
}

// Fills in a position only where the error has none, so the innermost, most exact one survives.
// The temporary error merely carries the line and column; its code is dropped.
void TextReader::fix_position(DecodeError& e) const {
  if (e.has_position()) return;
  DecodeError at = error_at(offset(), SyntaxCode::message);
  e.fix_position(at.line(), at.column());
}

// ---------------------------------------------------------------------------------------
// Strings

void TextReader::parse_string_raw(std::string& out, std::string_view* borrowed) {
  ++p_;  // the opening quote
  // Start of the plain bytes not yet copied to out. With the text a\nb, the escape first flushes
  // "a", then adds a newline, and the closing quote flushes "b".
  const unsigned char* run = p_;
  bool escaped = false;
  for (;;) {
    while (p_ != end_ && !kStringStop[*p_]) ++p_;
    if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_string);
    const unsigned char c = *p_;
    if (c == '"') {
      // Without escapes, a caller that accepts a view gets one straight into the input, and out is
      // left untouched.
      if (!escaped && borrowed != nullptr) {
        *borrowed = std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        if (!tavmir::utf8::is_valid(*borrowed)) throw error(SyntaxCode::invalid_unicode_code_point);
        return;
      }
      // No escape has cleared out yet, so whatever the caller's buffer held before must go now.
      if (!escaped) out.clear();
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      ++p_;
      // The check runs on the finished string, since the loop above stops only at quotes,
      // backslashes and control characters and lets any other byte through.
      if (!tavmir::utf8::is_valid(out)) throw error(SyntaxCode::invalid_unicode_code_point);
      if (borrowed != nullptr) *borrowed = out;
      return;
    }
    if (c == '\\') {
      // Only the first escape clears the buffer; later ones must keep what has been gathered so
      // far.
      if (!escaped) {
        out.clear();
        escaped = true;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      ++p_;
      parse_escape(out);
      run = p_;
      continue;
    }
    ++p_;  // a raw control character
    throw error(SyntaxCode::control_character_while_parsing_string);
  }
}

void TextReader::parse_string(std::string& out) { parse_string_raw(out, nullptr); }

// The result points into the input or, if the key had escapes, into scratch. It must therefore not
// be used after scratch is changed or destroyed, or after the input is gone.
std::string_view TextReader::parse_key(std::string& scratch) {
  std::string_view key;
  parse_string_raw(scratch, &key);
  return key;
}

// Reads exactly four digits, most significant first: 00e9 gives 0xE9. The cursor passes each digit
// before it is checked, so an error position includes the bad byte.
unsigned TextReader::hex4() {
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_string);
    int d = hex_value(*p_);
    ++p_;
    if (d < 0) throw error(SyntaxCode::unexpected_end_of_hex_escape);
    n = (n << 4) | static_cast<unsigned>(d);
  }
  return n;
}

// Starts just after the backslash and appends the decoded character to out, leaving the cursor
// behind the whole escape, which for a surrogate pair means both halves.
void TextReader::parse_escape(std::string& out) {
  if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_string);
  const unsigned char c = *p_++;
  switch (c) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      throw error(SyntaxCode::invalid_escape);
  }
  std::uint32_t n1 = hex4();
  // A trailing surrogate can't come first. A valid pair is consumed whole below, so one met here
  // has no leading half.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(SyntaxCode::invalid_unicode_code_point);
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_string);
    if (*p_ != '\\') throw error(SyntaxCode::lone_leading_surrogate_in_hex_escape);
    // Makes sure that a second byte exists before p_[1] is read.
    if (p_ + 1 == end_) throw error(SyntaxCode::eof_while_parsing_string);
    if (p_[1] != 'u') throw error(SyntaxCode::lone_leading_surrogate_in_hex_escape);
    p_ += 2;
    std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(SyntaxCode::lone_leading_surrogate_in_hex_escape);
    // Each half supplies ten bits. For D83D DE00 that is 0x3D shifted left by ten, or 0xF400,
    // joined with 0x200 to 0xF600; adding 0x10000 gives 0x1F600.
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return;
  }
  append_utf8(out, n1);
}

// ---------------------------------------------------------------------------------------
// Numbers and literals

TextReader::Number TextReader::parse_number() {
  // The first byte must be a minus sign or a digit already seen by the caller, as it is read
  // without an end check. The start is kept because a float is converted from the original text,
  // not from the digits gathered below.
  const unsigned char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_value);
  std::uint64_t significand = 0;
  bool overflow = false;
  const unsigned char first = *p_;
  if (first == '0') {
    ++p_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (p_ != end_ && is_digit(*p_)) throw peek_error(SyntaxCode::invalid_number);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    ++p_;
    while (p_ != end_ && is_digit(*p_)) {
      const unsigned digit = *p_ - '0';
      // Tests before multiplying. With 1844674407370955161 gathered, a final 5 still fits and
      // gives the largest 64-bit value, while a final 6 sets the flag. The flag stays set, and the
      // wrapped significand is then no longer used.
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    ++p_;
    throw error(SyntaxCode::invalid_number);
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) throw peek_error(SyntaxCode::eof_while_parsing_value);
    if (!is_digit(*p_)) throw peek_error(SyntaxCode::invalid_number);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_value);
    if (!is_digit(*p_)) {
      ++p_;
      throw error(SyntaxCode::invalid_number);
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  Number n;
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::u64;
      n.u = significand;
      return n;
    }
    // Minus zero has no integer form: it is a float, as its sign must survive.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::i64;
      // Negates in unsigned arithmetic, so that a magnitude of 2^63 becomes the smallest int64
      // without signed overflow.
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  // Reached by numbers with a fraction or exponent, by minus zero, and by integers outside the
  // 64-bit ranges, which lose precision here but are not rejected.
  n.kind = Number::Kind::f64;
  const char* s = reinterpret_cast<const char*>(start);
  const char* e = reinterpret_cast<const char*>(p_);
  auto r = std::from_chars(s, e, n.f);
  // This result covers both too large and too small and leaves n.f unset, so strtod_l decides:
  // 1e400 gives infinity and fails, 1e-400 gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds towards zero. The "C" locale keeps the
    // decimal point whatever the process's locale says.
    static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    // The input range has no terminating null, which strtod_l needs.
    std::string copy(s, e);
    double d = ::strtod_l(copy.c_str(), nullptr, c_locale);
    if (std::isinf(d)) throw error(SyntaxCode::number_out_of_range);
    n.f = d;
  } else if (r.ec != std::errc() || std::isinf(n.f)) {
    throw error(SyntaxCode::number_out_of_range);
  }
  return n;
}

// Matches the rest of a literal after its first letter. Input that ends early, such as "nul", is
// an end-of-input error; a wrong letter gives expected_ident. What follows the literal is left to
// the next read.
void TextReader::expect_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) throw error(SyntaxCode::eof_while_parsing_value);
    if (*p_++ != static_cast<unsigned char>(*rest)) throw error(SyntaxCode::expected_ident);
  }
}

// The caller must have seen t or f: anything other than t is taken as the start of "false".
bool TextReader::parse_bool() {
  if (*p_ == 't') {
    ++p_;
    expect_ident("rue");
    return true;
  }
  ++p_;
  expect_ident("alse");
  return false;
}

void TextReader::parse_null() {
  ++p_;
  expect_ident("ull");
}

// Always throws. The switches below depend on this, as their case -1 has no break and would
// otherwise run into the case for null.
void TextReader::eof_value() const { throw peek_error(SyntaxCode::eof_while_parsing_value); }

// ---------------------------------------------------------------------------------------
// Containers

void TextReader::enter() {
  // The level that brings the counter to zero is refused, and its count is given back before the
  // throw. Starting from 3, two nested containers open and the third fails.
  if (--depth_left_ == 0) {
    ++depth_left_;
    throw peek_error(SyntaxCode::recursion_limit_exceeded);
  }
  ++p_;
}

// True means that an element should be read next; the closing bracket is left for end_seq. A comma
// before the first element is not caught here: for "[,1]" this returns true, and the value parser
// then fails on the comma.
bool TextReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek();
    if (c == ']') throw peek_error(SyntaxCode::trailing_comma);
    if (c == -1) throw peek_error(SyntaxCode::eof_while_parsing_value);
    return true;
  }
  if (c == -1) throw peek_error(SyntaxCode::eof_while_parsing_list);
  if (first) {
    first = false;
    return true;
  }
  throw peek_error(SyntaxCode::expected_list_comma_or_end);
}

// Returns true only with a quote as the next byte, which is why the string parsers can step over
// it unchecked. The closing brace stays unread for end_map.
bool TextReader::next_key(bool& first) {
  int c = peek();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c == -1) {
    throw peek_error(SyntaxCode::eof_while_parsing_object);
  } else if (first) {
    first = false;
  } else {
    throw peek_error(SyntaxCode::expected_object_comma_or_end);
  }
  if (c == '"') return true;
  if (c == '}') throw peek_error(SyntaxCode::trailing_comma);
  if (c == -1) throw peek_error(SyntaxCode::eof_while_parsing_value);
  throw peek_error(SyntaxCode::expected_double_quote);
}

void TextReader::parse_colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c == -1) throw peek_error(SyntaxCode::eof_while_parsing_object);
  throw peek_error(SyntaxCode::expected_colon);
}

// After a full next_element loop the bracket is already next. The other branches serve a caller
// that stops sooner: a remaining ",]" is reported as a trailing comma, and ", 3]" as trailing
// characters.
void TextReader::end_seq() {
  int c = peek();
  if (c == ']') {
    ++p_;
    return;
  }
  if (c == ',') {
    ++p_;
    if (peek() == ']') throw peek_error(SyntaxCode::trailing_comma);
    throw peek_error(SyntaxCode::trailing_characters);
  }
  if (c == -1) throw peek_error(SyntaxCode::eof_while_parsing_list);
  throw peek_error(SyntaxCode::expected_list_comma_or_end);
}

void TextReader::end_map() {
  int c = peek();
  if (c == '}') {
    ++p_;
    return;
  }
  if (c == ',') throw peek_error(SyntaxCode::trailing_comma);
  if (c == -1) throw peek_error(SyntaxCode::eof_while_parsing_object);
  throw peek_error(SyntaxCode::trailing_characters);
}

// Call this after the outermost value; otherwise text behind it goes unnoticed.
void TextReader::end() {
  if (peek() != -1) throw peek_error(SyntaxCode::trailing_characters);
}

// ---------------------------------------------------------------------------------------
// Whole values

Content TextReader::parse_content() {
  int c = peek();
  switch (c) {
    case -1:
      eof_value();
    case 'n':
      parse_null();
      return Content();
    case 't':
    case 'f':
      return Content::boolean(parse_bool());
    case '"': {
      std::string s;
      parse_string(s);
      return Content::string(std::move(s));
    }
    case '[': {
      enter();
      Content::Array items;
      bool first = true;
      while (next_element(first)) items.push_back(parse_content());
      leave();
      end_seq();
      return Content::array(std::move(items));
    }
    case '{': {
      enter();
      Content::Object entries;
      bool first = true;
      while (next_key(first)) {
        Content::Entry e;
        parse_string(e.key);
        parse_colon();
        e.value = parse_content();
        // Entries keep their input order, and a repeated key is stored again, unlike in
        // parse_json.
        entries.push_back(std::move(e));
      }
      leave();
      end_map();
      return Content::object(std::move(entries));
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number n = parse_number();
        switch (n.kind) {
          case Number::Kind::u64:
            return Content::u64(n.u);
          case Number::Kind::i64:
            return Content::i64(n.i);
          case Number::Kind::f64:
            break;
        }
        return Content::f64(n.f);
      }
      throw peek_error(SyntaxCode::expected_value);
  }
}

// Overwrites out in place. If a nested value fails, out may be left holding the part read so far.
void TextReader::parse_json(nlohmann::json& out) {
  int c = peek();
  switch (c) {
    case -1:
      eof_value();
    case 'n':
      parse_null();
      out = nullptr;
      return;
    case 't':
    case 'f':
      out = parse_bool();
      return;
    case '"': {
      std::string s;
      parse_string(s);
      out = std::move(s);
      return;
    }
    case '[': {
      enter();
      out = nlohmann::json::array();
      auto& items = *out.get_ptr<nlohmann::json::array_t*>();
      bool first = true;
      while (next_element(first)) {
        items.emplace_back();
        // The element is built inside the array, which avoids a move. The reference stays valid
        // because the nested call doesn't grow this array.
        parse_json(items.back());
      }
      leave();
      end_seq();
      return;
    }
    case '{': {
      enter();
      out = nlohmann::json::object();
      auto& entries = *out.get_ptr<nlohmann::json::object_t*>();
      bool first = true;
      std::string key;
      while (next_key(first)) {
        parse_string(key);
        parse_colon();
        nlohmann::json v;
        parse_json(v);
        entries.insert_or_assign(key, std::move(v));  // the last of a repeated key wins
      }
      leave();
      end_map();
      return;
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        Number n = parse_number();
        switch (n.kind) {
          case Number::Kind::u64:
            out = n.u;
            break;
          case Number::Kind::i64:
            out = n.i;
            break;
          case Number::Kind::f64:
            out = n.f;
            break;
        }
        return;
      }
      throw peek_error(SyntaxCode::expected_value);
  }
}

// Applies the same syntax, UTF-8, depth and number range checks as the tree builders, so text that
// passes here can be kept raw and parsed later.
void TextReader::skip_value() {
  int c = peek();
  switch (c) {
    case -1:
      eof_value();
    case 'n':
      parse_null();
      return;
    case 't':
    case 'f':
      parse_bool();
      return;
    case '"': {
      std::string scratch;
      // Uses parse_key rather than parse_string because a string without escapes is then checked
      // in place, with no copy.
      parse_key(scratch);
      return;
    }
    case '[': {
      enter();
      bool first = true;
      while (next_element(first)) skip_value();
      leave();
      end_seq();
      return;
    }
    case '{': {
      enter();
      bool first = true;
      std::string scratch;
      while (next_key(first)) {
        parse_key(scratch);
        parse_colon();
        skip_value();
      }
      leave();
      end_map();
      return;
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        parse_number();
        return;
      }
      throw peek_error(SyntaxCode::expected_value);
  }
}

// Always throws. Scalars are consumed so that the message can show the value found, and the
// position lies behind them; for an array or object only the kind is named and the cursor stays at
// its opening bracket. A malformed scalar raises its own syntax error instead.
void TextReader::invalid_type(std::string_view expected, Flavor flavor) {
  std::string found_text;
  switch (peek()) {
    case 'n':
      parse_null();
      found_text = found::null(flavor);
      break;
    case 't':
    case 'f':
      found_text = found::boolean(parse_bool());
      break;
    case '"': {
      std::string s;
      parse_string(s);
      found_text = found::string(s);
      break;
    }
    case '[':
      found_text = found::sequence;
      break;
    case '{':
      found_text = found::map;
      break;
    default: {
      int c = peek();
      if (c == '-' || (c >= 0 && is_digit(static_cast<unsigned char>(c)))) {
        Number n = parse_number();
        switch (n.kind) {
          case Number::Kind::u64:
            found_text = found::integer(n.u);
            break;
          case Number::Kind::i64:
            found_text = found::integer(n.i);
            break;
          case Number::Kind::f64:
            found_text = found::floating(n.f, flavor);
            break;
        }
        break;
      }
      if (c == -1) eof_value();
      throw peek_error(SyntaxCode::expected_value);
    }
  }
  DecodeError e = decode_errors::invalid_type(found_text, expected);
  fix_position(e);
  throw e;
}

// Always throws, with the cursor's present position unless the error already has one.
void TextReader::invalid_value(std::string_view found_text, std::string_view expected) {
  DecodeError e = decode_errors::invalid_value(found_text, expected);
  fix_position(e);
  throw e;
}

}  // namespace tavmir_serde

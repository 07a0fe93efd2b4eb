#pragma once

// The JSON text reader: a pull reader over one byte range that the typed readers drive token
// by token, and that also builds whole values (the buffered tree, a JSON value) or skips
// them. Its errors carry the position of the byte where the problem was seen:
// the line is 1 plus the line feeds before that offset, the column the bytes since the
// last line feed. An error found while looking at the next, unconsumed byte stands just
// past that byte; any other error at the bytes consumed so far.
//
// Whitespace is exactly space, tab, line feed and carriage return. Strings must be valid
// UTF-8 ("invalid unicode code point" otherwise). Every '[' and '{' takes one level of a
// budget of 128 and fails at 0, so at most 127 levels are open at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tavmir_serde/content.hpp"
#include "tavmir_serde/error.hpp"
#include "tavmir_serde/found.hpp"

namespace tavmir_serde {

class TextReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit TextReader(std::string_view input) noexcept
      : p_(reinterpret_cast<const unsigned char*>(input.data())), begin_(p_), end_(p_ + input.size()) {}

  // Skips whitespace; the next byte, not consumed, or -1 at the end of the input.
  int peek() noexcept {
    while (p_ != end_) {
      unsigned char c = *p_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
      } else {
        return c;
      }
    }
    return -1;
  }
  void eat() noexcept { ++p_; }
  // Consumes `c` when it is the next byte after whitespace.
  void eat_if(char c) noexcept {
    if (peek() == static_cast<unsigned char>(c)) ++p_;
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  // Where the reader stands, to read the same bytes again from there (a value found in a first
  // pass that only checks the text, read in a second).
  struct Mark {
    const unsigned char* at;
    int depth_left;
  };
  Mark mark() const noexcept { return Mark{p_, depth_left_}; }
  void rewind(Mark m) noexcept {
    p_ = m.at;
    depth_left_ = m.depth_left;
  }

  // Errors at the bytes consumed so far, or just past the next byte.
  DecodeError error(SyntaxCode code) const { return error_at(offset(), code); }
  DecodeError peek_error(SyntaxCode code) const {
    return error_at(p_ == end_ ? offset() : offset() + 1, code);
  }
  DecodeError error_at(std::size_t offset, SyntaxCode code) const;
  // Attaches the current position to an error that has none.
  void fix_position(DecodeError& e) const;

  // Scalars. Each is called with the first byte peeked (not consumed).
  void parse_string(std::string& out);  // at '"'
  // A key string at '"': a view of the input when it has no escapes, else of `scratch`.
  std::string_view parse_key(std::string& scratch);
  struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 } kind;
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
    };
  };
  Number parse_number();  // at '-' or a digit
  bool parse_bool();      // at 't' or 'f'
  void parse_null();      // at 'n'

  // Containers. enter() is called with the opening bracket peeked and consumes it.
  void enter();
  void leave() noexcept { ++depth_left_; }
  // Array elements: true when an element follows (peeked), false at ']' (not consumed).
  bool next_element(bool& first);
  // Object keys: true when a key follows (its '"' peeked), false at '}' (not consumed).
  bool next_key(bool& first);
  void parse_colon();
  void end_seq();  // consumes ']' or fails ("trailing characters" when elements remain)
  void end_map();  // consumes '}' or fails

  // Whole values.
  Content parse_content();
  void parse_json(nlohmann::json& out);
  void skip_value();  // reads and drops one value, as strictly as any other read

  // The invalid-type error for the value at hand: reads a string, number or literal to
  // describe it (a bracket is not consumed) and throws with the current position.
  [[noreturn]] void invalid_type(std::string_view expected, Flavor flavor);
  [[noreturn]] void invalid_value(std::string_view found, std::string_view expected);
  // Fails unless only whitespace is left.
  void end();

 private:
  template <class Sink>
  void parse_value_into(Sink& sink);
  void parse_string_raw(std::string& out, std::string_view* borrowed);
  void parse_escape(std::string& out);
  unsigned hex4();
  void expect_ident(const char* rest);
  [[noreturn]] void eof_value() const;

  const unsigned char* p_;
  const unsigned char* begin_;
  const unsigned char* end_;
  int depth_left_ = kDepthBudget;
};

}  // namespace tavmir_serde

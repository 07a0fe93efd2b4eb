#pragma once

// The JSON text writer: appends tokens to a string, compact ("{\"a\":1}") or in the
// indented form with two spaces per level. Strings are escaped as JSON requires (quote,
// backslash, control characters); every other byte is written unchanged. A float that is
// not finite is written as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir_serde {

class TextWriter {
 public:
  enum class Style : std::uint8_t { compact, indented };

  explicit TextWriter(Style style = Style::compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  // The shortest text that reads back as the same float; not finite: null.
  void f32(float v);
  void string(std::string_view s);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }
  std::string& buffer() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  Style style_;
  bool need_comma_ = false;  // a value was written in the open container
  bool after_key_ = false;
  std::vector<bool> has_items_;  // indented form: per open container, whether it has items
};

// Appends s as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);

}  // namespace tavmir_serde

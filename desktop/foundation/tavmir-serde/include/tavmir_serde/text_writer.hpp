#pragma once

// The JSON text writer: appends tokens to a string, compact ("{\"a\":1}") or in the
// indented form with two spaces per level. Strings are escaped as JSON requires (quote,
// backslash, control characters); every other byte is written unchanged. A float that is
// not finite is written as null.
//
// The style `value_order` writes the text of the JSON value that the same writes would make
// (what value_to_text prints of to_value): compact, every object's keys in byte order with
// the last of a repeated key kept, a float (f32) as its double.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavmir_serde {

class TextWriter {
 public:
  enum class Style : std::uint8_t { compact, indented, value_order };

  explicit TextWriter(Style style = Style::compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  // The shortest text that reads back as the same float; not finite: null.
  void f32(float v);
  void string(std::string_view s);
  // A whole value's compact text, appended as it is (the compact style's own layout).
  void raw(std::string_view json);

  void begin_object();
  // An object whose keys the caller writes in byte order, each once (an ordered map, a
  // record's fields in their sorted order): the value_order style has nothing to reorder.
  void begin_sorted_object();
  void key(std::string_view k);
  // The same with k's JSON text (quotes included) made beforehand.
  void key(std::string_view k, std::string_view k_text);
  void end_object();
  void begin_array();
  void end_array();

  Style style() const noexcept { return style_; }
  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }
  std::string& buffer() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent();
  void end_member();
  void order_members();

  std::string out_;
  Style style_;
  bool need_comma_ = false;  // a value was written in the open container
  bool after_key_ = false;
  std::vector<bool> has_items_;  // indented form: per open container, whether it has items

  // value_order: the members of the open objects, innermost last, and where each object's
  // members begin in that list.
  struct Member {
    std::string key;
    std::size_t begin = 0;  // offset of the key's quote
    std::size_t end = 0;    // offset after the value
  };
  std::vector<Member> members_;
  std::vector<std::size_t> objects_;
  std::vector<std::size_t> order_;  // scratch
  std::string scratch_;
};

// Appends s as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view s);

}  // namespace tavmir_serde

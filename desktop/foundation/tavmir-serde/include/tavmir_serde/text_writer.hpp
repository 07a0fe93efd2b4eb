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
#include <cstring>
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
  void string(std::string_view s) {
    before_value();
    put_string(s);
    need_comma_ = true;
  }
  // A whole value's compact text, appended as it is (the compact style's own layout).
  void raw(std::string_view json);

  void begin_object();
  // An object whose keys the caller writes in byte order, each once (an ordered map, a
  // record's fields in their sorted order): the value_order style has nothing to reorder.
  void begin_sorted_object();
  void key(std::string_view k) {
    if (style_ != Style::compact && !sorted_keys()) {
      ordered_key(k);
      return;
    }
    if (need_comma_) put(',');
    put_string(k);
    put(':');
    need_comma_ = false;
    after_key_ = true;
  }
  // The same with k's JSON text (quotes included) made beforehand.
  void key(std::string_view k, std::string_view k_text) {
    if (style_ != Style::compact && !sorted_keys()) {
      ordered_key(k);
      return;
    }
    char* d = room(k_text.size() + 2);
    if (need_comma_) *d++ = ',';
    copy_short(d, k_text);
    d[k_text.size()] = ':';
    len_ = static_cast<std::size_t>(d + k_text.size() + 1 - out_.data());
    need_comma_ = false;
    after_key_ = true;
  }
  void end_object();
  void begin_array();
  void end_array();

  // Room for `bytes` of text in all, made at once.
  void reserve(std::size_t bytes);

  Style style() const noexcept { return style_; }
  const std::string& text() const noexcept {
    out_.resize(len_);
    return out_;
  }
  std::string take() noexcept {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  // The text is out_[0, len_); what lies beyond is room made ahead, so that a token is
  // copied in without a check of its own.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void put_string(std::string_view s);
  // Copies s to d; a key of 8 to 16 bytes in two overlapping word moves, without a call.
  static void copy_short(char* d, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n <= 16) {
      std::uint64_t a, b;
      if (n >= 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
      } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
      }
      return;
    }
    std::memcpy(d, p, n);
  }

  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (style_ == Style::indented) {
      indented_item();
      return;
    }
    if (need_comma_) put(',');
  }
  void indented_item();
  // The compact layout of a key: always in the compact style, and in value_order inside an
  // object whose keys come sorted.
  bool sorted_keys() const noexcept { return style_ == Style::value_order && objects_.back() == kSortedObject; }
  void ordered_key(std::string_view k);
  void newline_indent();
  void end_member();
  void order_members();

  static constexpr std::size_t kSortedObject = static_cast<std::size_t>(-1);

  mutable std::string out_;
  std::size_t len_ = 0;
  Style style_;
  bool need_comma_ = false;  // a value was written in the open container
  bool after_key_ = false;
  std::vector<bool> has_items_;  // indented form: per open container, whether it has items

  // value_order: the members of the open objects, innermost last, and where each object's
  // members begin in that list (kSortedObject for an object whose keys come sorted).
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

namespace detail {
// Copies the longest start of s that a JSON string holds as it is (printable ASCII but '"'
// and '\\') to `to`, which has room for all of s; returns its length.
std::size_t copy_plain_ascii(char* to, std::string_view s) noexcept;
}  // namespace detail

}  // namespace tavmir_serde

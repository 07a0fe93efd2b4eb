#include "tavmir_serde/text_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/found.hpp"

namespace tavmir_serde {

namespace {

// In `objects_`: an object whose keys come in order already.
constexpr std::size_t kSortedObject = static_cast<std::size_t>(-1);

// 0: written as is; 'u': \u00XX; else the letter after the backslash.
constexpr char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',  // 0x00
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  // 0x10
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 0x20
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 0x30
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // 0x40
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,  0,   0,    // 0x50
};

}  // namespace

namespace {

// Whether every byte is printable ASCII other than '"' and '\\', eight bytes at a time.
bool plain_ascii(std::string_view s) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // A high bit left in any term marks a byte >= 0x80, < 0x20, '"' or '\\' (exact in sum).
    const std::uint64_t hits = w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash);
    if ((hits & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto u = static_cast<unsigned char>(*p);
    if (u >= 0x80 || kEscape[u] != 0) return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Most strings are printable ASCII: one scan, one copy.
  if (plain_ascii(s)) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  // Bytes that are not UTF-8 (file names, device names) would make the whole document
  // unreadable: each ill-formed sequence is written as U+FFFD instead.
  if (!tavmir::utf8::is_valid(s)) {
    append_json_string(out, tavmir::utf8::to_lossy(s));
    return;
  }
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out += '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      out += "u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += e;
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void TextWriter::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (style_ != Style::indented) {
    if (need_comma_) out_ += ',';
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  newline_indent();
}

void TextWriter::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void TextWriter::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void TextWriter::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void TextWriter::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  append_f64_shortest(out_, v);
  need_comma_ = true;
}

void TextWriter::f32(float v) {
  if (style_ == Style::value_order) {
    f64(static_cast<double>(v));
    return;
  }
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  append_f32_shortest(out_, v);
  need_comma_ = true;
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  need_comma_ = true;
}

void TextWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  need_comma_ = true;
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  if (style_ == Style::indented) has_items_.push_back(false);
  if (style_ == Style::value_order) objects_.push_back(members_.size());
}

void TextWriter::begin_sorted_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  if (style_ == Style::indented) has_items_.push_back(false);
  if (style_ == Style::value_order) objects_.push_back(kSortedObject);
}

void TextWriter::end_member() {
  if (objects_.back() != kSortedObject && members_.size() > objects_.back()) members_.back().end = out_.size();
}

void TextWriter::key(std::string_view k) {
  if (style_ == Style::value_order && objects_.back() != kSortedObject) {
    end_member();
    if (need_comma_) out_ += ',';
    members_.push_back(Member{std::string(k), out_.size(), 0});
    append_json_string(out_, k);
    out_ += ':';
  } else if (style_ != Style::indented) {
    if (need_comma_) out_ += ',';
    append_json_string(out_, k);
    out_ += ':';
  } else {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline_indent();
    append_json_string(out_, k);
    out_ += ": ";
  }
  need_comma_ = false;
  after_key_ = true;
}

void TextWriter::key(std::string_view k, std::string_view k_text) {
  if (style_ == Style::indented || (style_ == Style::value_order && objects_.back() != kSortedObject)) {
    key(k);
    return;
  }
  const std::size_t at = out_.size();
  const std::size_t comma = need_comma_ ? 1 : 0;
  out_.resize(at + comma + k_text.size() + 1);
  char* d = out_.data() + at;
  if (comma != 0) *d++ = ',';
  std::memcpy(d, k_text.data(), k_text.size());
  d[k_text.size()] = ':';
  need_comma_ = false;
  after_key_ = true;
}

// Puts the members of the innermost object in key order, in place; a repeated key keeps its
// last value. Most objects are records whose keys come in declaration order.
void TextWriter::order_members() {
  const std::size_t first = objects_.back();
  objects_.pop_back();
  if (first == kSortedObject) return;
  if (members_.size() > first) members_.back().end = out_.size();
  const std::size_t count = members_.size() - first;
  auto by_key = [&](std::size_t a, std::size_t b) { return members_[a].key < members_[b].key; };
  bool ordered = true;
  for (std::size_t i = first + 1; i < members_.size() && ordered; ++i) {
    ordered = members_[i - 1].key < members_[i].key;
  }
  if (!ordered) {
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_[i] = first + i;
    std::stable_sort(order_.begin(), order_.end(), by_key);
    const std::size_t begin = members_[first].begin;
    scratch_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      // Of equal keys only the last written stays, as in a JSON value.
      if (i + 1 < count && members_[order_[i]].key == members_[order_[i + 1]].key) continue;
      const Member& m = members_[order_[i]];
      if (!scratch_.empty()) scratch_ += ',';
      scratch_.append(out_, m.begin, m.end - m.begin);
    }
    out_.replace(begin, out_.size() - begin, scratch_);
  }
  members_.resize(first);
}

void TextWriter::end_object() {
  if (style_ == Style::value_order) order_members();
  if (style_ == Style::indented) {
    bool items = has_items_.back();
    has_items_.pop_back();
    if (items) newline_indent();
  }
  out_ += '}';
  need_comma_ = true;
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  if (style_ == Style::indented) has_items_.push_back(false);
}

void TextWriter::end_array() {
  if (style_ == Style::indented) {
    bool items = has_items_.back();
    has_items_.pop_back();
    if (items) newline_indent();
  }
  out_ += ']';
  need_comma_ = true;
}

}  // namespace tavmir_serde

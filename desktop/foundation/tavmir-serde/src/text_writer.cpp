#include "tavmir_serde/text_writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/found.hpp"

namespace tavmir_serde {

namespace {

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

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// A high bit in each byte of w that is >= 0x80, < 0x20, '"' or '\\', and perhaps in bytes
// above such a byte (a borrow); none when there is none.
constexpr std::uint64_t special_bytes(std::uint64_t w) noexcept {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
}

bool plain_byte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && kEscape[u] == 0;
}

}  // namespace

namespace detail {

// Sixteen bytes at a time while none needs care (eight without SSE2), the last block read
// over the end of the one before; a block with one such byte is finished from where it is.
std::size_t copy_plain_ascii(char* to, std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // A bit for each byte below 0x20 or above 0x7f (both below 0x20 as signed), '"' or '\\'.
    auto special = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i hits =
          _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      return std::pair{v, static_cast<unsigned>(_mm_movemask_epi8(hits))};
    };
    for (;; i += 16) {
      const std::size_t at = i + 16 <= n ? i : n - 16;
      const auto [v, hits] = special(p + at);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), v);
      const unsigned left = hits >> (i - at);  // the bytes from i on
      if (left != 0) return i + static_cast<std::size_t>(__builtin_ctz(left));
      if (at + 16 == n) return n;
    }
  }
#endif
  if (std::endian::native == std::endian::little && n >= 8) {
    for (;; i += 8) {
      const std::size_t at = i + 8 <= n ? i : n - 8;
      std::uint64_t w;
      std::memcpy(&w, p + at, 8);
      std::memcpy(to + at, &w, 8);
      // The lowest flagged byte is exact (a borrow only reaches the bytes above a hit).
      const std::uint64_t left = special_bytes(w) >> (8 * (i - at));
      if (left != 0) return i + static_cast<std::size_t>(__builtin_ctzll(left)) / 8;
      if (at + 8 == n) return n;
    }
  }
  for (; i < n && plain_byte(p[i]); ++i) to[i] = p[i];
  return i;
}

}  // namespace detail

void append_json_string(std::string& out, std::string_view s) {
  // Most strings are printable ASCII: one pass copies them.
  const std::size_t at = out.size();
  out.resize(at + s.size() + 2);
  out[at] = '"';
  const std::size_t plain = detail::copy_plain_ascii(out.data() + at + 1, s);
  if (plain == s.size()) {
    out[at + 1 + plain] = '"';
    return;
  }
  out.resize(at + 1 + plain);
  s.remove_prefix(plain);
  // Bytes that are not UTF-8 (file names, device names) would make the whole document
  // unreadable: each ill-formed sequence is written as U+FFFD instead.
  std::string lossy;
  if (!tavmir::utf8::is_valid(s)) {
    lossy = tavmir::utf8::to_lossy(s);
    s = lossy;
  }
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

// ---------------------------------------------------------------------------------------
// The buffer

void TextWriter::grow(std::size_t n) {
  // Made ready a slice at a time, so that the zeros a string's resize writes are still in
  // the cache when the text overwrites them.
  constexpr std::size_t kSlice = 64 * 1024;
  const std::size_t need = len_ + n;
  if (need > out_.capacity()) out_.reserve(std::max(need, out_.capacity() * 2));
  out_.resize(std::max(need, std::min(out_.capacity(), len_ + kSlice)));
}

void TextWriter::reserve(std::size_t bytes) {
  if (bytes > out_.capacity()) out_.reserve(bytes);
}

void TextWriter::put_string(std::string_view s) {
  char* d = room(s.size() + 2);
  *d = '"';
  const std::size_t plain = detail::copy_plain_ascii(d + 1, s);
  if (plain == s.size()) {
    d[plain + 1] = '"';
    len_ += plain + 2;
    return;
  }
  std::string escaped;
  append_json_string(escaped, s);
  put(escaped);
}

// ---------------------------------------------------------------------------------------
// Tokens

void TextWriter::newline_indent() {
  const std::size_t spaces = has_items_.size() * 2;
  char* d = room(spaces + 1);
  *d = '\n';
  std::memset(d + 1, ' ', spaces);
  len_ += spaces + 1;
}

void TextWriter::indented_item() {
  if (has_items_.empty()) return;
  if (has_items_.back()) put(',');
  has_items_.back() = true;
  newline_indent();
}

void TextWriter::null() {
  before_value();
  put("null");
  need_comma_ = true;
}

void TextWriter::boolean(bool b) {
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
  need_comma_ = true;
}

void TextWriter::u64(std::uint64_t v) {
  before_value();
  char* d = room(24);
  len_ = static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - out_.data());
  need_comma_ = true;
}

void TextWriter::i64(std::int64_t v) {
  before_value();
  char* d = room(24);
  len_ = static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - out_.data());
  need_comma_ = true;
}

void TextWriter::f64(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  len_ += write_f64_shortest(room(kShortestChars), v);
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
  len_ += write_f32_shortest(room(kShortestChars), v);
  need_comma_ = true;
}

void TextWriter::raw(std::string_view json) {
  before_value();
  put(json);
  need_comma_ = true;
}

void TextWriter::begin_object() {
  before_value();
  put('{');
  need_comma_ = false;
  if (style_ == Style::indented) has_items_.push_back(false);
  if (style_ == Style::value_order) objects_.push_back(members_.size());
}

void TextWriter::begin_sorted_object() {
  before_value();
  put('{');
  need_comma_ = false;
  if (style_ == Style::indented) has_items_.push_back(false);
  if (style_ == Style::value_order) objects_.push_back(kSortedObject);
}

void TextWriter::end_member() {
  if (objects_.back() != kSortedObject && members_.size() > objects_.back()) members_.back().end = len_;
}

void TextWriter::ordered_key(std::string_view k) {
  if (style_ == Style::value_order) {
    end_member();
    if (need_comma_) put(',');
    members_.push_back(Member{std::string(k), len_, 0});
    put_string(k);
    put(':');
  } else {
    if (has_items_.back()) put(',');
    has_items_.back() = true;
    newline_indent();
    put_string(k);
    put(": ");
  }
  need_comma_ = false;
  after_key_ = true;
}

// Puts the members of the innermost object in key order, in place; a repeated key keeps its
// last value. Most objects are records whose keys come in declaration order.
void TextWriter::order_members() {
  const std::size_t first = objects_.back();
  objects_.pop_back();
  if (first == kSortedObject) return;
  if (members_.size() > first) members_.back().end = len_;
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
    // Never longer than the members it replaces (a repeated key only drops out).
    std::memcpy(out_.data() + begin, scratch_.data(), scratch_.size());
    len_ = begin + scratch_.size();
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
  put('}');
  need_comma_ = true;
}

void TextWriter::begin_array() {
  before_value();
  put('[');
  need_comma_ = false;
  if (style_ == Style::indented) has_items_.push_back(false);
}

void TextWriter::end_array() {
  if (style_ == Style::indented) {
    bool items = has_items_.back();
    has_items_.pop_back();
    if (items) newline_indent();
  }
  put(']');
  need_comma_ = true;
}

}  // namespace tavmir_serde

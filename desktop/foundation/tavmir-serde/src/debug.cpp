/*
 * Appends the debug form of strings, numbers and JSON values to a caller's string, and keeps a
 * per-thread pointer to the current layout. The append functions add to the end of `out` and leave
 * what it holds alone, so a larger form is built by calling them in turn.
 */
#include "tavmir_serde/debug.hpp"

#include <charconv>
#include <cmath>

#include "tavmir_base/utf8.hpp"
#include "tavmir_serde/json.hpp"

namespace tavmir_serde {

namespace debug {

// Returns a reference to the pointer itself, so callers can set it as well as read it. It starts
// as null in each thread.
Layout*& current_layout() noexcept {
  thread_local Layout* layout = nullptr;
  return layout;
}

void new_line(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

void append_string(std::string& out, std::string_view whole) {
  static constexpr char hex[] = "0123456789abcdef";
  // Debug forms end up in log lines: a long text shows its beginning and its length.
  const std::string_view s = tavmir::utf8::quoted_part(whole);
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out.append("\\u{");
          if (u >= 0x10) out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  out += tavmir::utf8::cut_note(whole);
}

void append_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, and
  // that fits in 32 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(text);
  // A whole number still reads as a float: 16.0, not 16.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace debug

void Debug<JsonValue>::fmt(std::string& out, const JsonValue& v) { out.append(tavmir::utf8::cut(value_to_text(v.get()))); }

}  // namespace tavmir_serde

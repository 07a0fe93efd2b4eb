#include "tavmir_log/log_line.hpp"

#include <charconv>

#include "tavmir_base/utf8.hpp"

namespace tavmir_log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the bytes that need more than a plain copy.
inline bool special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

template <typename Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!special(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = tavmir::utf8::detail::sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += tavmir::utf8::detail::invalid_length(s, i);
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_header_line(std::string& out, std::string_view name, std::uint32_t pid) {
  out += "{\"name\":";
  append_json_string(out, name);
  out += ",\"pid\":";
  append_int(out, pid);
  out += "}\n";
}

void append_record_line(std::string& out, std::int64_t time, std::uint64_t level, std::string_view args) {
  out += "{\"time\":";
  append_int(out, time);
  out += ",\"level\":";
  append_int(out, level);
  out += ",\"args\":";
  append_json_string(out, args);
  out += "}\n";
}

}  // namespace tavmir_log

/*
 * Builds the JSON lines of a log file by appending to a string that the caller owns, so one buffer
 * can serve many lines. Numbers go through append_int and text through the shared escaper.
 */
#include "tavmir_log/log_line.hpp"

#include <charconv>

#include "tavmir_serde/text_writer.hpp"

namespace tavmir_log {
namespace {

template <typename Int>
void append_int(std::string& out, Int value) {
  // The longest 64-bit value in decimal, -9223372036854775808, takes 20 characters, so the
  // conversion always fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

// One escaper for every JSON string of the program: the serialization core's.
void append_json_string(std::string& out, std::string_view s) { tavmir_serde::append_json_string(out, s); }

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

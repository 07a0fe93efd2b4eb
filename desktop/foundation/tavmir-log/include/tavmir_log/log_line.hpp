#pragma once

// The JSON-lines format of a log file: a header line naming the writing process, then one
// line per record. Writing is done here by hand (it is the hot path of every log call);
// reading goes through the serialization core.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmir_log {

// The first line of a log file.
struct LogHeader {
  std::string name;
  std::uint32_t pid = 0;
};

// Every further line.
struct LogRecord {
  std::int64_t time = 0;    // Unix milliseconds
  unsigned long long level = 0;  // 1 error to 5 trace; any size is read
  std::string args;         // the message
};

// Appends `s` as a JSON string: \" \\ \b \f \n \r \t, other characters below U+0020 as
// \u00xx, everything else as its UTF-8 bytes. Bytes that are not UTF-8 become U+FFFD so
// that every line stays readable.
void append_json_string(std::string& out, std::string_view s);

// {"name":...,"pid":...} and a line feed.
void append_header_line(std::string& out, std::string_view name, std::uint32_t pid);
// {"time":...,"level":...,"args":...} and a line feed.
void append_record_line(std::string& out, std::int64_t time, std::uint64_t level, std::string_view args);

namespace json_reader {

// One line without its line feed, as an object with the record's keys (others are skipped)
// or an array of its fields in order; blanks, tabs, carriage returns and line feeds may
// follow. Throw the reader's error (tavmir_serde::DecodeError) on anything else.
LogHeader from_slice_log_header(std::string_view line);
LogRecord from_slice_log_record(std::string_view line);

}  // namespace json_reader

}  // namespace tavmir_log

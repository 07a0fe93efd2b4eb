// The readers of the header and record lines, and what the writer writes read back.

#include <gtest/gtest.h>

#include "tavmir_log/log_line.hpp"

namespace tl = tavmir_log;

namespace log_line_test {

// Gives the message of the exception that `read` throws, or "<read>" if it returns normally, so a
// line that is wrongly accepted shows up as a mismatch.
template <typename F>
std::string error_of(F&& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<read>";
}

TEST(LogLineReader, Headers) {
  // Unknown fields are skipped even when nested, the order of fields is free, and whitespace after
  // the object is accepted.
  auto h = tl::json_reader::from_slice_log_header("{\"pid\":42,\"extra\":[1,{\"a\":null}],\"name\":\"main\"} \t\r\n");
  EXPECT_EQ(h.name, "main");
  EXPECT_EQ(h.pid, 42u);
  // The array form takes the fields by position, name before pid; the pid is the largest 32-bit
  // value.
  h = tl::json_reader::from_slice_log_header("[\"local_capture\",4294967295]");
  EXPECT_EQ(h.name, "local_capture");
  EXPECT_EQ(h.pid, 4294967295u);

  // Columns count from 1 and point at the last character read: in the pid case 18 characters come
  // before the number and its ten digits end at 28. The form feed case fails because JSON does not
  // count that character as whitespace.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"m\"}", "missing field `pid` at line 1 column 12"},
      {"{\"name\":\"m\",\"pid\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"{\"name\":\"m\",\"pid\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"{\"name\":\"m\",\"pid\":1} x", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\x0c{}", "expected value at line 1 column 1"},
      {"{\"name\":\"m\",\"name\":\"n\",\"pid\":1}", "duplicate field `name` at line 1 column 18"},
  };
  for (const auto& [line, want] : failures) {
    EXPECT_EQ(error_of([&] { tl::json_reader::from_slice_log_header(line); }), want) << line;
  }
}

TEST(LogLineReader, Records) {
  auto r = tl::json_reader::from_slice_log_record("{\"time\":-5,\"level\":9,\"args\":\"a\\nb \\\"c\\\" \\u00e9\"}");
  EXPECT_EQ(r.time, -5);
  EXPECT_EQ(r.level, 9u);
  EXPECT_EQ(r.args, "a\nb \"c\" \xc3\xa9");
  r = tl::json_reader::from_slice_log_record("[1,0,\"x\"]");
  EXPECT_EQ(r.time, 1);
  EXPECT_EQ(r.level, 0u);
  // Both numbers are the largest of their types, unsigned and signed 64-bit; one more in `time` is
  // refused below.
  r = tl::json_reader::from_slice_log_record("{\"level\":18446744073709551615,\"args\":\"\",\"time\":9223372036854775807}");
  EXPECT_EQ(r.level, 18446744073709551615ull);

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"{\"time\":1.5,\"level\":3,\"args\":\"x\"}", "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
      {"{\"time\":9223372036854775808,\"level\":3,\"args\":\"x\"}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {"{\"time\":1,\"level\":-1,\"args\":\"x\"}", "invalid value: integer `-1`, expected usize at line 1 column 20"},
      {"[1,3]", "invalid length 2, expected struct LogRecord with 3 elements at line 1 column 5"},
      {"[1,3,\"x\",4]", "trailing characters at line 1 column 10"},
      {"{\"time\":1,\"level\":3}", "missing field `args` at line 1 column 20"},
  };
  for (const auto& [line, want] : failures) {
    EXPECT_EQ(error_of([&] { tl::json_reader::from_slice_log_record(line); }), want) << line;
  }
}

TEST(LogLineReader, WhatTheWriterWritesReadsBack) {
  // Mixes characters that need an escape with ones that may stand as they are, among them two-byte
  // and four-byte UTF-8.
  const std::string base = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f / caf\xc3\xa9 \xf0\x9f\x8e\xa5 ";
  const std::string message = base + "\xff";
  std::string line;
  tl::append_record_line(line, -1234, 4, message);
  ASSERT_EQ(line.back(), '\n');
  // The line is passed with its line feed, which the reader takes as trailing whitespace.
  auto r = tl::json_reader::from_slice_log_record(line);
  EXPECT_EQ(r.time, -1234);
  EXPECT_EQ(r.level, 4u);
  // The lone byte 0xff is not UTF-8, so it comes back as the three bytes of U+FFFD; everything
  // before it is unchanged.
  EXPECT_EQ(r.args, base + "\xef\xbf\xbd");
  line.clear();
  tl::append_header_line(line, "n\"a\tme", 7);
  auto h = tl::json_reader::from_slice_log_header(line);
  EXPECT_EQ(h.name, "n\"a\tme");
  EXPECT_EQ(h.pid, 7u);
}

}  // namespace log_line_test

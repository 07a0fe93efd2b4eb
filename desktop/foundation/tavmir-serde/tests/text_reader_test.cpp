// The JSON text reader: syntax errors with their positions, numbers, strings, the depth
// limit on every path that reads text, and the trees it builds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "read_paths.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace text_reader_test {

using namespace tavmir_serde;
using namespace tavmir_serde_tests;
namespace m = tavmir_serde_tests::model;

// Runs the JSON text parser on malformed, borderline and deeply nested input and compares exact
// messages and positions. Two small helpers turn a parse into the buffered tree or the value tree
// into its error text, so that one table can demand the same answer from both. Further tests check
// how numbers, escapes and repeated keys end up in the trees. The depth tests then count nesting
// through trees, skipped values, envelopes and typed records, and finally through trees that were
// built in code and have no text positions.
std::string content_error(std::string_view text) {
  try {
    json_reader::parse_content(text);
    return "<no error>";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

// Counterpart of content_error for the value tree. The parsed tree is dropped; a text that parses
// gives "<no error>", so success can be compared like a message.
std::string value_error(std::string_view text) {
  try {
    json_reader::parse_value(text);
    return "<no error>";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

// Gives levels opening brackets, the inner text and as many closing ones: nested_arrays(2, "1") is
// [[1]].
std::string nested_arrays(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(TextReader, SyntaxErrorsCarryTheirPositions) {
  // Columns count bytes from 1, and a line feed starts a new line. An unexpected end reports the
  // last byte read, hence column 0 for empty input. Bad UTF-8 in a string is reported at the
  // closing quote, so the four bytes of "a\xFF" with its quotes give column 4, while a bad escape
  // is reported where it stands. A byte order mark is not skipped.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\f1", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "expected `\"` at line 1 column 2"},
      {"{,}", "expected `\"` at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xFF", "expected value at line 1 column 1"},
      {"1\xFF", "trailing characters at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"true x", "trailing characters at line 1 column 6"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": [1,\n    x]}", "expected value at line 3 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_error(c.text), c.error) << "buffered tree: " << c.text;
    EXPECT_EQ(value_error(c.text), c.error) << "value tree: " << c.text;
  }
}

// Form feed is missing from the list on purpose of the grammar: the table above refuses it with
// "expected value".
TEST(TextReader, WhitespaceIsSpaceTabLineFeedAndCarriageReturn) {
  EXPECT_EQ(json_reader::parse_content(" \t\r\n[ 1 ,\t2 ]\r\n"),
            Content::array({Content::u64(1), Content::u64(2)}));
  EXPECT_EQ(via_text<bool>("true\r\n").value(), true);
  EXPECT_EQ(via_text<bool>("  false  ").value(), false);
  EXPECT_EQ(error_of(via_text<bool>("true true")), "trailing characters at line 1 column 6");
}

TEST(TextReader, NumbersKeepTheirKinds) {
  // Integers that fit keep an integer kind, unsigned from zero up and signed below. The inputs sit
  // on both sides of each limit: 18446744073709551615 is the largest u64, and the next number
  // becomes a double instead of an error.
  Content c = json_reader::parse_content(
      "[0, -0, -1, 1.5, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
      "-9223372036854775809, 1e2, 2.5E-3, 1e-400]");
  const auto& a = c.as_array();
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0], Content::u64(0));
  ASSERT_EQ(a[1].kind(), Content::Kind::f64);  // minus zero has no integer form
  // The sign has to be asked for, because -0.0 == 0.0 holds and a comparison would not see its
  // loss.
  EXPECT_TRUE(std::signbit(a[1].as_f64()));
  EXPECT_EQ(a[2], Content::i64(-1));
  EXPECT_EQ(a[3], Content::f64(1.5));
  EXPECT_EQ(a[4], Content::u64(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(a[5], Content::f64(18446744073709551616.0));
  EXPECT_EQ(a[6], Content::i64(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(a[7], Content::f64(-9223372036854775809.0));
  EXPECT_EQ(a[8], Content::f64(100.0));
  EXPECT_EQ(a[9], Content::f64(0.0025));
  // Too small a number quietly becomes zero, whereas too large a one, such as 1e400, is an error.
  EXPECT_EQ(a[10], Content::f64(0.0));

  // Correct rounding of a long mantissa.
  EXPECT_EQ(json_reader::parse_content("0.1000000000000000055511151231257827"), Content::f64(0.1));
}

TEST(TextReader, StringsDecodeEscapesAndKeepUtf8) {
  // The literal is raw, so the parser itself gets the escapes; only the last string holds its
  // characters directly.
  Content c = json_reader::parse_content(
      R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é€😀"])");
  const auto& a = c.as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
  // The two escapes are one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written as
  // four UTF-8 bytes.
  EXPECT_EQ(a[2].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a[3].as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(TextReader, TreesKeepOrSettleRepeatedKeys) {
  Content c = json_reader::parse_content(R"({"b": 1, "a": 2, "b": 3})");
  // The buffered tree keeps repeated keys in document order, which lets a record report a
  // duplicate field.
  ASSERT_EQ(c.as_object().size(), 3u);
  EXPECT_EQ(c.as_object()[0].key, "b");
  EXPECT_EQ(c.as_object()[2].value, Content::u64(3));

  JsonValue v = json_reader::parse_value(R"({"b": 1, "a": 2, "b": 3})");
  // The value tree holds one entry for a key, the last one, and prints its keys sorted.
  EXPECT_EQ(value_to_text(v.get()), R"({"a":2,"b":3})");
}

TEST(TextReader, DepthLimitOnEveryPath) {
  // 127 open levels are read; the 128th fails at its opening bracket.
  EXPECT_EQ(content_error(nested_arrays(127)), "<no error>");
  EXPECT_EQ(content_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(value_error(nested_arrays(127)), "<no error>");
  EXPECT_EQ(value_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Each level is the five bytes {"a":, so the 128th brace stands at 127 * 5 + 1 = 636.
  EXPECT_EQ(content_error(objects), "recursion limit exceeded at line 1 column 636");
  // Cuts the first five bytes and the last brace, which takes off one level and leaves a balanced
  // text of 127.
  EXPECT_EQ(content_error(objects.substr(5, objects.size() - 6)), "<no error>");

  // A skipped value counts too: the record is one level, the 127th array inside the 128th.
  const std::string prefix = R"({"value": 1, "timescale": 2, "x": )";
  EXPECT_EQ(error_of(via_text<m::Time>(prefix + nested_arrays(127) + "}")),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  // One array fewer makes 1 + 126 = 127 levels, the most that is read.
  EXPECT_TRUE(via_text<m::Time>(prefix + nested_arrays(126) + "}").ok());

  // The envelope's object is one level: 126 arrays inside it are read, 127 are not.
  EXPECT_TRUE(via_text<m::IpcMainMessage>(R"({"Args": )" + nested_arrays(126) + "}").ok());
  // The prefix {"Args": with its space is 9 bytes, so the 127th bracket stands at 9 + 127 = 136.
  EXPECT_EQ(error_of(via_text<m::IpcMainMessage>(R"({"Args": )" + nested_arrays(127) + "}")),
            "recursion limit exceeded at line 1 column 136");

  // Typed records and lists nest the same way: each node is an object and a list.
  const std::string open = R"({"name":"a","children":[)";
  // Builds a chain of n nodes. A node costs two levels, so 63 nodes are 126 levels and read, while
  // the list of the 64th opens level 128 and fails at the last byte of its opening text.
  auto nodes = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    for (int i = 0; i < n; ++i) s += "]}";
    return s;
  };
  EXPECT_TRUE(via_text<m::Node>(nodes(63)).ok());
  EXPECT_EQ(error_of(via_text<m::Node>(nodes(64))),
            "recursion limit exceeded at line 1 column " + std::to_string(open.size() * 64));
}

// The limit holds without any text as well; the messages then carry no position.
TEST(TextReader, DepthLimitOnTreesBuiltByCode) {
  Content deep;
  for (int i = 0; i < 200; ++i) deep = Content::array({std::move(deep)});
  // Reads from a copy, because deep is used again below.
  EXPECT_EQ(error_of(capture<JsonValue>([&] { return from_content<JsonValue>(Content(deep)); })),
            "recursion limit exceeded");
  // The typed walk goes only three lists deep and takes what is left as Content, so the arrays
  // below are not counted and the read succeeds. The lambda returns by value, so the result does
  // not refer into the temporary lists.
  EXPECT_EQ(error_of(capture<std::vector<Content>>([&] {
              return from_content<std::vector<std::vector<std::vector<Content>>>>(Content(deep)).front().front();
            })),
            "<no error>");

  // A record tree nested deeper than the budget fails instead of exhausting the stack.
  Content node = Content::object({{"name", Content::string("leaf")}, {"children", Content::array()}});
  // Each round moves the chain into the children of a new node, which adds an object and a list.
  for (int i = 0; i < 200; ++i) {
    node = Content::object({{"name", Content::string("n")}, {"children", Content::array({std::move(node)})}});
  }
  EXPECT_EQ(error_of(capture<m::Node>([&] { return from_content<m::Node>(std::move(node)); })),
            "recursion limit exceeded");
}

TEST(TextReader, ErrorTextsParseTheirPositionBack) {
  // A message that ends in a position is split into text, line and column, and what() puts the
  // parts together again.
  DecodeError e = decode_errors::custom("trailing comma at line 3 column 5");
  EXPECT_EQ(e.message(), "trailing comma");
  EXPECT_EQ(e.line(), 3u);
  EXPECT_EQ(e.column(), 5u);
  EXPECT_STREQ(e.what(), "trailing comma at line 3 column 5");
  // A position that is already known stays: the later 9, 9 is ignored.
  e.fix_position(9, 9);
  EXPECT_STREQ(e.what(), "trailing comma at line 3 column 5");

  // "x" is not a number, so nothing is split off and the text stays whole.
  DecodeError plain = decode_errors::custom("at line x column 5");
  EXPECT_FALSE(plain.has_position());
  EXPECT_STREQ(plain.what(), "at line x column 5");
}

}  // namespace text_reader_test

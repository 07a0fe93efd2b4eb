// A value kept as its text: read on each input path, written in each style.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "read_paths.hpp"
#include "tavmir_serde/raw_json.hpp"

namespace raw_json_test {

using tavmir_serde::RawJson;
using tavmir_serde_tests::error_of;
using tavmir_serde_tests::via_content;
using tavmir_serde_tests::via_text;
using tavmir_serde_tests::via_value;

// Checks a value that is held as its JSON text. One input goes through direct text reading, the
// value tree and the buffered tree; the first gives back the source bytes, while the trees print
// what they parsed. Refusals are then matched by part of their message, and the writers are
// compared for the same raw values, which keep their text in compact output and are re-parsed for
// the sorted and indented forms.
TEST(RawJson, TheTextPathKeepsTheBytesTheTreePathsNormalise) {
  using Map = std::map<std::string, RawJson>;
  const std::string input = R"({"x": {"b":1, "a":[true,1.50,"\u00e9"]}, "y":null})";
  auto text = via_text<Map>(input);
  ASSERT_TRUE(text.ok()) << error_of(text);
  EXPECT_EQ(text.value().at("x").text(), R"({"b":1, "a":[true,1.50,"\u00e9"]})");
  EXPECT_EQ(text.value().at("y").text(), "null");
  EXPECT_EQ(text.value().at("y"), RawJson());
  // The trees have no bytes to keep: their compact text (a value's keys in byte order).
  EXPECT_EQ(via_value<Map>(input).value().at("x").text(), R"({"a":[true,1.5,"é"],"b":1})");
  // The buffered tree keeps document order, so "b" stays first, but 1.50 is by now a number and
  // prints as 1.5.
  EXPECT_EQ(via_content<Map>(input).value().at("x").text(), R"({"b":1,"a":[true,1.5,"é"]})");
}

TEST(RawJson, RefusesWhatAnyOtherReadRefuses) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"[1,]", "trailing comma"},
      {R"({"a":1} 2)", "trailing characters"},
      {R"("\ud800")", "lone leading surrogate"},
      {"\"\xff\"", "unicode"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string error = "<no error>";
    try {
      RawJson::parse(c.text);
    } catch (const tavmir_serde::DecodeError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
  // Whitespace around the value is dropped, whitespace inside it is kept.
  EXPECT_EQ(RawJson::parse(" \n[ 1 ]\t").text(), "[ 1 ]");
}

TEST(RawJson, WritesItsBytesCompactAndThroughATreeOtherwise) {
  const std::vector<RawJson> values = {RawJson::parse(R"({"b":1,"a":[2]})"), RawJson(), RawJson::of(std::string("é"))};
  EXPECT_EQ(tavmir_serde::to_text(values), R"([{"b":1,"a":[2]},null,"é"])");
  EXPECT_EQ(tavmir_serde::to_value_text(values), R"([{"a":[2],"b":1},null,"é"])");
  EXPECT_EQ(tavmir_serde::value_to_text(tavmir_serde::to_json_value(values).get()), R"([{"a":[2],"b":1},null,"é"])");
  EXPECT_EQ(tavmir_serde::to_pretty_text(RawJson::parse("[1]")), "[\n  1\n]");
  using Lists = std::map<std::string, std::vector<int>>;
  EXPECT_EQ(RawJson::parse(R"({"a":[2]})").read<Lists>().at("a"), std::vector<int>{2});
  EXPECT_EQ(values[2].read<std::string>(), "é");
}

}  // namespace raw_json_test

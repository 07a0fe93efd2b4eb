// The XML element writer's bytes and escaping, and the document's unique ids.

#include <regex>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "fcp7/types.hpp"
#include "fcp7/xml_writer.hpp"
#include "tavmir_base/error.hpp"

namespace xml_writer_test {

using namespace tavmir_export_timeline::fcp7;

TEST(XmlWriter, IndentsElementsOfElementsAndKeepsTextOnItsLine) {
  StringSink sink;
  XmlWriter writer(sink);
  writer.declaration();
  writer.doctype("xmeml");
  writer.start("xmeml", {{"version", "5"}, {"note", "a&b<c>'d\"e"}});
  writer.start("sequence");
  write_text_element(writer, "name", "");
  write_u32_element(writer, "zero", 0);
  write_u32_element(writer, "max", 4294967295u);
  write_bool_element(writer, "yes", true);
  write_bool_element(writer, "no", false);
  writer.start("empty");
  writer.end("empty");
  writer.end("sequence");
  writer.end("xmeml");
  EXPECT_EQ(sink.text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE xmeml>\n"
            "<xmeml version=\"5\" note=\"a&amp;b&lt;c&gt;&apos;d&quot;e\">\n"
            "  <sequence>\n"
            "    <name></name>\n"
            "    <zero>0</zero>\n"
            "    <max>4294967295</max>\n"
            "    <yes>TRUE</yes>\n"
            "    <no>FALSE</no>\n"
            "    <empty>\n"
            "    </empty>\n"
            "  </sequence>\n"
            "</xmeml>");
}

TEST(XmlWriter, EscapesMarkupAndReplacesWhatXmlForbids) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
      {"&<>'\"", "&amp;&lt;&gt;&apos;&quot;"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {std::string("a\0b\x01\x0B\x1F", 6), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD", "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const Case& c : cases) {
    StringSink sink;
    XmlWriter writer(sink);
    write_text_element(writer, "t", c.text);
    EXPECT_EQ(sink.text, "<t>" + c.written + "</t>");
    std::string attribute;
    append_escaped(attribute, c.text);
    EXPECT_EQ(attribute, c.written);
  }
}

TEST(UniqueIds, TheBaseFirstThenSuffixes) {
  std::unordered_set<std::string> used;
  EXPECT_EQ(generate_unique_id(used, "clip.mp4"), "clip.mp4");
  const std::string second = generate_unique_id(used, "clip.mp4");
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(clip\.mp4_(0|[1-9][0-9]{0,4}))"))) << second;
  // A base that is someone's suffixed id is taken.
  const std::string third = generate_unique_id(used, second);
  EXPECT_TRUE(third.starts_with(second + "_")) << third;
  EXPECT_EQ(used, (std::unordered_set<std::string>{"clip.mp4", second, third}));

  // The same seed gives the same suffixes.
  auto draws = [](std::uint64_t seed) {
    seed_unique_ids(seed);
    std::unordered_set<std::string> ids{"a"};
    return generate_unique_id(ids, "a") + " " + generate_unique_id(ids, "a");
  };
  EXPECT_EQ(draws(7), draws(7));
  EXPECT_NE(draws(7), draws(8));
}

TEST(UniqueIds, AThousandTakenDrawsFail) {
  std::unordered_set<std::string> used{"x"};
  for (int n = 0; n < 90000; ++n) used.insert("x_" + std::to_string(n));
  seed_unique_ids(1);
  const std::string fresh = generate_unique_id(used, "x");
  EXPECT_GE(std::stoi(fresh.substr(2)), 90000);
  for (int n = 90000; n < 100000; ++n) used.insert("x_" + std::to_string(n));
  const std::size_t size = used.size();
  try {
    generate_unique_id(used, "x");
    FAIL() << "no error";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Failed to generate a unique ID for x");
  }
  EXPECT_EQ(used.size(), size);
}

}  // namespace xml_writer_test

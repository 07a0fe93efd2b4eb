// Writers: compact text in declaration order, the JSON value form with sorted keys, floats,
// non-finite numbers, escapes, patch records, the indented form, and round trips through
// every reader.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "read_paths.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace writer_test {

using namespace tavmir_serde;
using namespace tavmir_serde_tests;
namespace m = tavmir_serde_tests::model;

// Writes values in each output form and compares the exact text, then reads it back. Direct text
// follows the declaration order; printed_value builds the JSON value first and prints that, which
// sorts the keys, and it is the yardstick for the value-order writer that sorts without building a
// tree. The tests go from single records, enums, floats and strings to full_value, whose fields
// sit at the limits of their types and which must survive every reader. Patch records are the
// exception to writing all keys, as unchanged ones are left out.
template <class T>
std::string printed_value(const T& v) {
  nlohmann::json j;
  to_value(v, j);
  return value_to_text(j);
}

TEST(Writers, TextFollowsDeclarationOrderAndValuesSortTheirKeys) {
  const m::ScreenRegion region{10, 20, 300, 200};
  EXPECT_EQ(to_text(region), R"({"x":10,"y":20,"width":300,"height":200})");
  EXPECT_EQ(printed_value(region), R"({"height":200,"width":300,"x":10,"y":20})");

  const m::SourceKind window(m::SourceKind::Screen{true});
  EXPECT_EQ(to_text(window), R"({"kind":"Screen","is_window":true})");
  // The tag gets no special place in the value: "is_window" sorts before "kind".
  EXPECT_EQ(printed_value(window), R"({"is_window":true,"kind":"Screen"})");

  const m::MediaStatus error(m::MediaStatus::Error{"m"});
  EXPECT_EQ(to_text(error), R"({"kind":"Error","error":"m"})");
  EXPECT_EQ(printed_value(error), R"({"error":"m","kind":"Error"})");

  EXPECT_EQ(to_text(m::TimelineTool::Cut), R"({"kind":"Cut"})");
  EXPECT_EQ(to_text(m::RecorderStatus(m::RecorderStatus::Ready{})), R"({"kind":"Ready"})");
  // The members of the clip stand beside the tag in the same object, not under a key of their own.
  EXPECT_EQ(to_text(m::Scope(m::Scope::Clip{{"p", "s", "t", "c"}})),
            R"({"kind":"Clip","project_id":"p","scene_id":"s","take_id":"t","clip_id":"c"})");
  EXPECT_EQ(printed_value(m::PatchKind(m::PatchKind::Project{"x"})), R"({"__patch_kind":"Project","title":"x"})");
}

TEST(Writers, NoneIsNullAndEveryKeyIsWritten) {
  // The optional fields are left unset on purpose, so they must appear as null. The whole number 2
  // in created_at is written as 2.0 because the field is a float.
  m::Notification n;
  n.id = "n1";
  n.created_at = 2;
  n.title = "t";
  n.kind = m::NotificationKind::Info;
  EXPECT_EQ(to_text(n),
            R"({"id":"n1","created_at":2.0,"title":"t","description":null,"kind":{"kind":"Info"},"progress":null,)"
            R"("foreground":null,"closeable":null,"closed":false,"actions":[]})");
  EXPECT_EQ(printed_value(n),
            R"({"actions":[],"closeable":null,"closed":false,"created_at":2.0,"description":null,"foreground":null,)"
            R"("id":"n1","kind":{"kind":"Info"},"progress":null,"title":"t"})");
}

TEST(Writers, FloatsAreShortestAndNonFiniteIsNull) {
  // Whole floats keep a ".0" so that they read back as floats, and from 1e16 on the exponent form
  // takes over: 1e15 is still written out in full.
  const std::pair<double, const char*> cases[] = {
      {30.0, "30.0"}, {0.5, "0.5"}, {0.1, "0.1"}, {1e300, "1e300"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"}, {-0.0, "-0.0"}, {123.456, "123.456"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(to_text(v), text);
    // The digits must lead back to the same double. For -0.0 only the text comparison above checks
    // the sign, since it equals 0.0.
    EXPECT_EQ(json_reader::from_str<double>(to_text(v)), v);
  }
  EXPECT_EQ(to_text(std::nan("")), "null");
  EXPECT_EQ(to_text(-INFINITY), "null");
  // JSON has no infinity, so the number becomes null while its key stays.
  const m::MediaStatus recovering(m::MediaStatus::Recovering{INFINITY});
  EXPECT_EQ(to_text(recovering), R"({"kind":"Recovering","progress":null})");
  EXPECT_EQ(printed_value(recovering), R"({"kind":"Recovering","progress":null})");
  // A float by its own shortest digits, not those of the double it widens to.
  EXPECT_EQ(to_text(0.1f), "0.1");
}

TEST(Writers, StringsEscapeQuotesBackslashesAndControls) {
  // Only quotes, backslashes and control bytes below 0x20 are escaped; 0x7f and UTF-8 pass
  // unchanged. The expected text joins a raw literal with a plain one, because a raw literal
  // cannot spell bytes as \x7f.
  EXPECT_EQ(to_text(std::string("a\"b\\c\nd\te\x01\x7f\xC3\xA9")), R"("a\"b\\c\nd\te\u0001)"
                                                                    "\x7f\xC3\xA9\"");
  EXPECT_EQ(to_text(std::string("\b\f\r\x1f")), R"("\b\f\r\u001f")");
}

// Strings are scanned by blocks of 16 and 8 bytes, the last block overlapping the one
// before: a byte to escape is found wherever it stands, in strings of every length around
// the block sizes.
TEST(Writers, EveryByteToEscapeIsFoundAtEveryPlaceOfALongString) {
  // The zero byte needs the counted constructor, as a string built from "\0" would be empty. The
  // last four entries must not be escaped, which catches a scan that stops at too many bytes.
  for (const std::string& special : {std::string(1, '\0'), std::string("\x1f"), std::string("\""),
                                    std::string("\\"), std::string("\n"), std::string("\xC3\xA9"),
                                    std::string("\x7f"), std::string(" "), std::string("~")}) {
    // A length of 40 covers two blocks of 16 and one of 8, with the shorter remainders on the way.
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string s(length, 'a');
        s.insert(at, special);
        // The library's own dump is the reference. The first mismatch ends the test, so hundreds
        // of like failures are not printed.
        ASSERT_EQ(to_text(s), nlohmann::json(s).dump()) << length << " " << at;
      }
    }
  }
}

// File and device names may be any bytes; the document must stay readable.
TEST(Writers, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The byte 0xE9 would open a three-byte UTF-8 sequence, but "o" cannot continue it, so that one
  // byte is replaced by U+FFFD, the bytes EF BF BD.
  const std::string latin1 = "Vid\xe9os";
  EXPECT_EQ(to_text(latin1), "\"Vid\xEF\xBF\xBDos\"");
  EXPECT_EQ(via_text<std::string>(to_text(std::filesystem::path("/home/u/" + latin1))).value(),
            "/home/u/Vid\xEF\xBF\xBDos");
  // Keys go through the same replacement as values, in both writers.
  std::map<std::string, std::string> keyed{{latin1, latin1}};
  EXPECT_EQ(printed_value(keyed), "{\"Vid\xEF\xBF\xBDos\":\"Vid\xEF\xBF\xBDos\"}");
  EXPECT_EQ(to_text(keyed), "{\"Vid\xEF\xBF\xBDos\":\"Vid\xEF\xBF\xBDos\"}");
}

TEST(Writers, PatchRecordsLeaveUnchangedKeysOut) {
  m::NotificationPatch p;
  EXPECT_EQ(to_text(p), "{}");
  p.description.emplace();                 // set to none
  p.progress.emplace(0.5);                 // set to a value
  p.actions_lremove = {2, 0};              // a non-empty suffixed key
  // The insert and append lists are empty and leave no key, just like the fields that were not
  // touched.
  EXPECT_EQ(to_text(p), R"({"description":null,"progress":0.5,"actions_lremove":[2,0]})");
  EXPECT_EQ(printed_value(p), R"({"actions_lremove":[2,0],"description":null,"progress":0.5})");
  EXPECT_EQ(via_text<m::NotificationPatch>(to_text(p)).value(), p);
}

TEST(Writers, ExternallyTaggedForms) {
  EXPECT_EQ(to_text(m::TaskPriority::High), R"("High")");
  EXPECT_EQ(to_text(m::Quality::VeryHigh), R"("very_high")");
  // A case with a payload becomes an object with the case name as its only key, while a case
  // without one is a bare string. Two unnamed fields, as in StartRecording, are written as an
  // array, and named ones, as in Camera, as an object.
  EXPECT_EQ(to_text(m::AudioSampleChannelLayout(m::AudioSampleChannelLayout::Custom{6})), R"({"Custom":6})");
  EXPECT_EQ(to_text(m::LocalCaptureMainMessage(m::LocalCaptureMainMessage::StartRecording{{"a"}, {"/tmp", 30}})),
            R"({"StartRecording":[["a"],{"output_dir":"/tmp","fps":30}]})");
  EXPECT_EQ(to_text(m::LocalCaptureSourceConfiguration(m::LocalCaptureSourceConfiguration::Camera{{1280, 720}, 30})),
            R"({"Camera":{"resolution":[1280,720],"framerate":30.0}})");
  EXPECT_EQ(printed_value(m::LocalCaptureMainMessage(m::LocalCaptureMainMessage::StopRecording{})),
            R"("StopRecording")");
}

TEST(Writers, IndentedFormUsesTwoSpaces) {
  // The library reads a list of pairs that start with a string as an object, here with one key.
  // The path holds one backslash in memory and two in JSON.
  nlohmann::json doc = {{"Path", "C:\\x"}};
  EXPECT_EQ(value_to_pretty_text(doc), "{\n  \"Path\": \"C:\\\\x\"\n}");
  nlohmann::json nested = nlohmann::json::parse(R"({"a": [1, {"b": []}, {}], "c": {"d": null}})");
  // Empty lists and objects stay on one line as [] and {}.
  EXPECT_EQ(value_to_pretty_text(nested),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    {}\n  ],\n  \"c\": {\n    \"d\": null\n  }\n}");
  // Indenting does not sort: "value" stays before "timescale", as declared.
  EXPECT_EQ(to_pretty_text(m::Time{1, 2}), "{\n  \"value\": 1,\n  \"timescale\": 2\n}");
}

// Fills the record with values that are easy to lose: the ends of the integer ranges, fractions
// without an exact binary form, text that needs escapes, and empty strings and lists inside
// others.
m::Everything full_value() {
  m::Everything e;
  e.flag = true;
  e.small = 255;
  e.count = 4294967295u;
  e.big = 18446744073709551615ull;
  e.size = 7;
  // Written as a difference because 2147483648 does not fit an int before the minus is applied;
  // the 64-bit minimum below is built the same way.
  e.delta = -2147483647 - 1;
  e.wide = -9223372036854775807ll - 1;
  e.ratio = 0.1f;
  e.value = 1.0 / 3.0;
  e.display_name = "n\"a\\m\ne";
  e.path = "/tmp/x y";
  e.data = json_reader::parse_value(R"({"z": [1, -2, 2.5, "s", null, true], "a": {}})");
  // A set zero, which must not come back as none.
  e.maybe = 0;
  e.list = {"a", "", "\xF0\x9F\x98\x80"};
  e.map = {{"b", 2}, {"a", 1}};
  e.pair = {3, "three"};
  *e.boxed = m::Time{1001, 30000};
  e.nested = {{1, 2}, {}, {-3}};
  e.template_ = "t";
  e.quality = m::Quality::High;
  e.extra = {0, 255};
  return e;
}

TEST(Writers, EveryFormReadsBackToTheSameValue) {
  const m::Everything e = full_value();
  const std::string text = to_text(e);
  EXPECT_EQ(via_text<m::Everything>(text).value(), e);
  EXPECT_EQ(via_content<m::Everything>(text).value(), e);
  EXPECT_EQ(via_value<m::Everything>(text).value(), e);

  nlohmann::json value;
  to_value(e, value);
  // Reads from a copy, since value is printed twice more below.
  EXPECT_EQ(from_value<m::Everything>(nlohmann::json(value)), e);
  EXPECT_EQ(via_text<m::Everything>(value_to_text(value)).value(), e);
  EXPECT_EQ(via_text<m::Everything>(value_to_pretty_text(value)).value(), e);
  EXPECT_EQ(via_text<m::Everything>(to_pretty_text(e)).value(), e);

  // A free-form field is written with its keys sorted.
  EXPECT_NE(text.find(R"("data":{"a":{},"z":[1,-2,2.5,"s",null,true]})"), std::string::npos) << text;

  // A record that contains itself through its list of children, held by a box at the root; an
  // empty box is written as null.
  m::Tree tree;
  tree.root = tavmir_serde::Box<m::Node>(m::Node{"r", {m::Node{"a", {}}, m::Node{"b", {m::Node{"c", {}}}}}});
  EXPECT_EQ(via_content<m::Tree>(to_text(tree)).value(), tree);
  EXPECT_EQ(to_text(m::Tree{}), R"({"root":null})");
}

// The value-order text is the printed JSON value, written without the value: keys sorted at
// every depth, floats as their doubles, a repeated key's last value.
TEST(Writers, ValueOrderTextIsThePrintedValue) {
  const m::Everything e = full_value();
  // The two routes must agree byte for byte, the widened float included: ratio is 0.1f and prints
  // here with the digits of its double.
  EXPECT_EQ(to_value_text(e), printed_value(e));
  const m::Notification n{};
  EXPECT_EQ(to_value_text(n), printed_value(n));
  EXPECT_EQ(to_value_text(m::Scope(m::Scope::Clip{{"p", "s", "t", "c"}})),
            printed_value(m::Scope(m::Scope::Clip{{"p", "s", "t", "c"}})));
  // The same float prints as 0.1 in compact text; this form has to match a JSON value, which
  // stores doubles.
  EXPECT_EQ(to_value_text(0.1f), "0.10000000149011612");
  EXPECT_EQ(to_value_text(m::PatchKind(m::PatchKind::Project{"x"})), R"({"__patch_kind":"Project","title":"x"})");

  // Drives the writer by hand, with keys out of order, repeated and empty. A key call must come
  // before the value it names, and sorting happens for each object by itself: "b" is written first
  // and ends up last.
  TextWriter w(TextWriter::Style::value_order);
  w.begin_array();
  w.begin_object();
  w.key("b");
  w.begin_object();
  w.key("z");
  w.u64(1);
  w.key("\x01");
  w.null();
  w.end_object();
  w.key("a");
  w.string("first");
  w.key("a");
  w.string("last");
  // The empty key sorts before all others, and its value is a list that must move along with it.
  w.key("");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.end_object();
  // Back in the outer array, where elements keep the order in which they were written.
  w.boolean(true);
  w.end_array();
  EXPECT_EQ(w.text(), R"([{"":[{}],"a":"last","b":{"\u0001":null,"z":1}},true])");
}

TEST(Writers, WrittenEnumsReadBackOnEveryPath) {
  const m::Scope scopes[] = {m::Scope(m::Scope::Root{}), m::Scope(m::Scope::Project{"p"}),
                             m::Scope(m::Scope::Clip{{"p", "s", "t", "c"}})};
  for (const auto& s : scopes) {
    const std::string text = to_text(s);
    EXPECT_EQ(via_text<m::Scope>(text).value(), s) << text;
    EXPECT_EQ(via_content<m::Scope>(text).value(), s) << text;
    EXPECT_EQ(via_value<m::Scope>(text).value(), s) << text;
    // Sorted text puts "clip_id" before "kind", so the reader has to cope with fields that come
    // before the tag.
    EXPECT_EQ(via_value<m::Scope>(printed_value(s)).value(), s) << text;
  }
  // One message with a payload and one without, so both the object and the bare string form are
  // read back; the second holds an optional field set to none.
  const m::LocalCaptureMainMessage messages[] = {
      m::LocalCaptureMainMessage(m::LocalCaptureMainMessage::StartRecording{{"a", "b"}, {"/x", std::nullopt}}),
      m::LocalCaptureMainMessage(m::LocalCaptureMainMessage::PauseRecording{})};
  for (const auto& msg : messages) {
    const std::string text = to_text(msg);
    EXPECT_EQ(via_text<m::LocalCaptureMainMessage>(text).value(), msg) << text;
    EXPECT_EQ(via_content<m::LocalCaptureMainMessage>(text).value(), msg) << text;
    EXPECT_EQ(via_value<m::LocalCaptureMainMessage>(text).value(), msg) << text;
  }
}

}  // namespace writer_test

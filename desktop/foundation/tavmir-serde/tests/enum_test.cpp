// Internally and externally tagged enums on the three inputs.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "read_paths.hpp"
#include "tavmir_serde_tests/sample.hpp"

namespace enum_test {

using namespace tavmir_serde;
using namespace tavmir_serde_tests;
namespace m = tavmir_serde_tests::model;

// Each path has its own expected message because the three can disagree: a repeated key, for
// instance, can fail on the buffered tree and in text yet be gone from the value tree. An empty
// slot means that path must read the input, whatever the others do.
struct Case {
  std::string input;
  std::string content;  // "" when it reads
  std::string value;
  std::string text;
};

// The checks are EXPECT, so a failing row still lets the later rows run; the path name and input
// in the failure text tell which one broke.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto expect = [&](const auto& outcome, const std::string& message, const char* path) {
      // An empty message asks just for success. The value read isn't compared here, so tests that
      // care about it call the via_ functions themselves.
      if (message.empty()) {
        EXPECT_TRUE(outcome.ok()) << path << ": " << c.input << ": " << error_of(outcome);
      } else {
        EXPECT_EQ(error_of(outcome), message) << path << ": " << c.input;
      }
    };
    expect(via_content<T>(c.input), c.content, "buffered tree");
    expect(via_value<T>(c.input), c.value, "value tree");
    expect(via_text<T>(c.input), c.text, "text");
  }
}

// The same message on the tree paths, and on the text path with a position.
Case same(std::string input, std::string message, int column) {
  std::string text = message.empty() ? "" : message + " at line 1 column " + std::to_string(column);
  return {std::move(input), message, message, std::move(text)};
}

// The third input puts the tag between keys that are ignored, one of them holding a nested array,
// so whole values have to be stepped over. In array form the tag is the first element.
TEST(InternallyTagged, TheTagMayStandAnywhere) {
  for (const char* input : {R"({"kind":"Warning"})", R"(["Warning"])", R"({"x":1,"kind":"Warning","y":[2]})"}) {
    EXPECT_EQ(via_content<m::NotificationKind>(input).value(), m::NotificationKind::Warning) << input;
    EXPECT_EQ(via_value<m::NotificationKind>(input).value(), m::NotificationKind::Warning) << input;
    EXPECT_EQ(via_text<m::NotificationKind>(input).value(), m::NotificationKind::Warning) << input;
  }
  // `time` comes before the tag here, so its value can't be placed until the variant is known.
  auto status = via_text<m::RecorderStatus>(R"({"time": 1.5, "kind": "Recording"})").value();
  EXPECT_EQ(status, m::RecorderStatus(m::RecorderStatus::Recording{1.5}));
  // After the tag, an array gives the fields in order; the integer 2 is accepted for the floating
  // point field as 2.0.
  EXPECT_EQ(via_content<m::RecorderStatus>(R"(["Recording", 2])").value(),
            m::RecorderStatus(m::RecorderStatus::Recording{2.0}));
  EXPECT_EQ(via_value<m::SourceKind>(R"({"is_window": true, "kind": "Screen"})").value(),
            m::SourceKind(m::SourceKind::Screen{true}));
}

// An index counts variants from 0, in the order the error texts list them: Info, Success, Failure,
// Warning, so 3 is Warning. The value tree and the text refuse the same number as a wrong type.
TEST(InternallyTagged, PositionalTagsOnlyOnTheBufferedTree) {
  EXPECT_EQ(via_content<m::NotificationKind>(R"({"kind":3})").value(), m::NotificationKind::Warning);
  EXPECT_EQ(via_content<m::NotificationKind>("[3]").value(), m::NotificationKind::Warning);
  EXPECT_EQ(via_content<m::TimelineTool>(R"({"kind":0})").value(), m::TimelineTool::Selection);
  check<m::TimelineTool>({
      {R"({"kind":0})", "", "invalid type: integer `0`, expected variant identifier",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
  });
  // The switch refuses them on the buffered tree too.
  EXPECT_EQ(error_of(via_content<m::TimelineTool>(R"({"kind":0})", {.index_tags = false})),
            "invalid type: integer `0`, expected variant identifier");
}

// With four variants the last index is 3, so 4 is a range error where indexes are allowed and a
// type error elsewhere. In the last two rows the value tree holds just the later `Info` and
// succeeds. The last row also fixes the order of checks: the unknown first tag is reported before
// the second key is looked at.
TEST(InternallyTagged, TagErrors) {
  const std::string list = "one of `Info`, `Success`, `Failure`, `Warning`";
  check<m::NotificationKind>({
      {R"({"kind":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4",
       "invalid type: integer `4`, expected variant identifier",
       "invalid type: integer `4`, expected variant identifier at line 1 column 9"},
      same(R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier", 10),
      same(R"({"kind":2.5})", "invalid type: floating point `2.5`, expected variant identifier", 11),
      same(R"({"kind":null})", "invalid type: null, expected variant identifier", 12),
      same(R"({"kind":"info"})", "unknown variant `info`, expected " + list, 14),
      same(R"({"Kind":"Info"})", "missing field `kind`", 15),
      same("{}", "missing field `kind`", 2),
      same("[]", "missing field `kind`", 2),
      same("\"Info\"", "invalid type: string \"Info\", expected internally tagged enum NotificationKind", 6),
      same("true", "invalid type: boolean `true`, expected internally tagged enum NotificationKind", 4),
      {R"({"kind":"Info","kind":"Info"})", "duplicate field `kind`", "", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":"info","kind":"Info"})", "unknown variant `info`, expected " + list, "",
       "unknown variant `info`, expected " + list + " at line 1 column 14"},
  });
  // The erased flavour words a null as "unit value" where the rows above say "null".
  EXPECT_EQ(error_of(via_content<m::NotificationKind>(R"({"kind":null})", {.flavor = Flavor::erased})),
            "invalid type: unit value, expected variant identifier");
  // The list of expected names changes with its length: two are joined by "or", three or more
  // follow "one of", and a single one stands alone, as the next test shows.
  check<m::TimelineTool>({same(R"({"kind":"cut"})", "unknown variant `cut`, expected `Selection` or `Cut`", 13)});
}

TEST(InternallyTagged, EnumsOfOneVariant) {
  check<m::SupportedSourceConfiguration>({
      same(R"({"kind":"Camera","width":1920,"height":1080,"framerate":30})", "", 0),
      same(R"({"kind":"camera"})", "unknown variant `camera`, expected `Camera`", 16),
      {R"({"kind":1})", "invalid value: integer `1`, expected variant index 0 <= i < 1",
       "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
  });
}

// Extra keys of an object are ignored, but extra elements of an array are refused. The tag isn't
// counted: `["Playing",1]` has length 1 where 0 is expected.
TEST(InternallyTagged, UnitVariants) {
  check<m::PlaybackStatus>({
      same(R"({"kind":"Playing","x":1})", "", 0),
      same(R"(["Playing"])", "", 0),
      same(R"(["Playing",1])", "invalid length 1, expected 0 elements in sequence", 13),
      same(R"("Playing")", "invalid type: string \"Playing\", expected internally tagged enum PlaybackStatus", 9),
  });
}

// Text columns show when an error is raised. The second `time` is reported at column 38, the
// closing brace, once the object has been read through; a second `kind` is reported at column 35,
// the end of that key. Array lengths leave out the tag, so `["Recording", 1, 2]` has length 2.
TEST(InternallyTagged, StructVariants) {
  check<m::RecorderStatus>({
      same(R"(["Recording"])", "invalid length 0, expected struct variant RecorderStatus::Recording with 1 element", 13),
      same(R"(["Recording", 1, 2])", "invalid length 2, expected 1 element in sequence", 19),
      same(R"({"kind":"Recording"})", "missing field `time`", 20),
      same(R"({"kind":"Recording","time":"x"})", "invalid type: string \"x\", expected f64", 31),
      // The value tree keeps one value per key, so only the others see the repeated key.
      {R"({"kind":"Recording","time":1,"time":2})", "duplicate field `time`", "",
       "duplicate field `time` at line 1 column 38"},
      // A tag first is read before the fields: a second one after them is still a duplicate.
      {R"({"kind":"Recording","time":1,"kind":"Recording"})", "duplicate field `kind`", "",
       "duplicate field `kind` at line 1 column 35"},
      {R"({"kind":"Paused","kind":"Recording","time":1})", "duplicate field `kind`", "",
       "duplicate field `kind` at line 1 column 23"},
  });
  // Duplicate keys of the body reach the body reader from the value tree only once.
  check<m::PatchKind>({
      same(R"({"__patch_kind":"Project","title":"x"})", "", 0),
      same(R"({"kind":"Project"})", "missing field `__patch_kind`", 18),
  });
}

// The record's fields sit beside the tag in an object, or follow it in an array, with no nesting
// for the record itself. Errors about the body name the inner ClipScope rather than the enum.
TEST(InternallyTagged, NewtypeVariantsOverRecords) {
  const m::Scope expected(m::Scope::Clip{{"p", "s", "t", "c"}});
  for (const char* input : {R"({"kind":"Clip","project_id":"p","scene_id":"s","take_id":"t","clip_id":"c"})",
                            R"(["Clip","p","s","t","c"])"}) {
    EXPECT_EQ(via_content<m::Scope>(input).value(), expected) << input;
    EXPECT_EQ(via_value<m::Scope>(input).value(), expected) << input;
    EXPECT_EQ(via_text<m::Scope>(input).value(), expected) << input;
  }
  check<m::Scope>({
      same(R"({"kind":"Clip","project_id":"p"})", "missing field `scene_id`", 32),
      same(R"(["Clip","p"])", "invalid length 1, expected struct ClipScope with 4 elements", 12),
      same(R"({"kind":"Root"})", "", 0),
  });
}

// The tag key is `type` here, and a tagged array can stand inside a list: `["bullet-list", ["a"]]`
// is a tag followed by the variant's one field. The C++ spelling `BulletList` is refused.
TEST(InternallyTagged, KebabCaseTagsAndNesting) {
  auto doc = via_text<m::Document>(
                 R"({"content": [{"type": "paragraph", "text": "x"}, {"type": "code-block"}, ["bullet-list", ["a"]]]})")
                 .value();
  // ASSERT rather than EXPECT, since the lines below index into the list and mustn't run on a
  // shorter one.
  ASSERT_EQ(doc.content.size(), 3u);
  EXPECT_EQ(doc.content[0], m::Block(m::Block::Paragraph{"x"}));
  EXPECT_EQ(doc.content[1], m::Block(m::Block::CodeBlock{}));
  EXPECT_EQ(doc.content[2], m::Block(m::Block::BulletList{{"a"}}));
  check<m::Block>({
      same(R"({"type":"BulletList"})",
           "unknown variant `BulletList`, expected one of `paragraph`, `bullet-list`, `code-block`", 20),
  });
}

TEST(ExternallyTagged, UnitOnlyEnums) {
  EXPECT_EQ(via_value<m::TaskPriority>(R"("High")").value(), m::TaskPriority::High);
  EXPECT_EQ(via_value<m::TaskPriority>(R"({"High": null})").value(), m::TaskPriority::High);
  EXPECT_EQ(via_text<m::TaskPriority>(R"({"High": null})").value(), m::TaskPriority::High);
  EXPECT_EQ(via_content<m::TaskPriority>(R"("Background")").value(), m::TaskPriority::Background);
  const std::string list = "one of `Critical`, `High`, `Normal`, `Low`, `Background`";
  // The map form needs exactly one key, and a unit variant needs null under it. In text, a second
  // key is noticed right after the first value, so the error carries column 13, the end of `null`.
  // The name is checked before the payload: `{"Unknown": 5}` complains about the name, not about
  // the 5.
  check<m::TaskPriority>({
      same(R"({"High": 1})", "invalid type: integer `1`, expected unit", 10),
      {"{}", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 2"},
      {R"({"High": null, "Low": null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key", "expected value at line 1 column 13"},
      {"2", "invalid type: integer `2`, expected string or map", "invalid type: integer `2`, expected string or map",
       "expected value at line 1 column 1"},
      {"[\"High\"]", "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map",
       "expected value at line 1 column 1"},
      same(R"("high")", "unknown variant `high`, expected " + list, 6),
      same(R"({"Unknown": 5})", "unknown variant `Unknown`, expected " + list, 10),
  });
  check<m::Quality>({
      same(R"("very_high")", "", 0),
      same(R"("hi")", "", 0),
      same(R"("High")", "unknown variant `High`, expected one of `low`, `very_high`, `hi`", 6),
  });
  // `hi` is the written name of Quality::High; the row above shows that `High` itself is refused.
  EXPECT_EQ(via_text<m::Quality>(R"("hi")").value(), m::Quality::High);
  // With no variants to choose from no name can match, and the message says so instead of ending
  // in an empty list.
  check<m::SourceDetectMainMessage>({
      same(R"("X")", "unknown variant `X`, there are no variants", 3),
      same(R"({"X": {}})", "unknown variant `X`, there are no variants", 4),
  });
}

// A bare string can't carry a payload, so "Custom" alone is refused, while the unit variant Mono
// accepts null. For u32, 4294967296 is one past the maximum and gives a value error, but 2.0 gives
// a type error although it is whole.
TEST(ExternallyTagged, NewtypeVariants) {
  EXPECT_EQ(via_value<m::AudioSampleChannelLayout>(R"({"Custom": 6})").value(),
            m::AudioSampleChannelLayout(m::AudioSampleChannelLayout::Custom{6}));
  check<m::AudioSampleChannelLayout>({
      same(R"("Custom")", "invalid type: unit variant, expected newtype variant", 8),
      same(R"({"Custom": -1})", "invalid value: integer `-1`, expected u32", 13),
      same(R"({"Custom": 4294967296})", "invalid value: integer `4294967296`, expected u32", 21),
      same(R"({"Custom": 2.0})", "invalid type: floating point `2.0`, expected u32", 14),
      same(R"({"Mono": null})", "", 0),
  });
  // The payload is kept as free JSON. It comes back with `a` before `b` because nlohmann::json
  // sorts object keys, so the input order is lost.
  auto args = via_text<m::IpcMainMessage>(R"({"Args": {"b": 1, "a": [true]}})").value();
  EXPECT_EQ(value_to_text(std::get<m::IpcMainMessage::Args>(args.value).value.get()), R"({"a":[true],"b":1})");
}

TEST(ExternallyTagged, StructVariants) {
  auto camera = via_value<m::LocalCaptureSourceConfiguration>(
                    R"({"Camera": {"resolution": [1280, 720], "framerate": 30}})")
                    .value();
  const auto& c = std::get<m::LocalCaptureSourceConfiguration::Camera>(camera.value);
  EXPECT_EQ(c.resolution, (std::pair<std::int32_t, std::int32_t>{1280, 720}));
  EXPECT_EQ(c.framerate, 30.0f);
  // `region` may be missing or null, but an array given for it must have four elements, each
  // within i32: 2147483648 is one too many. The unknown key `x` is ignored. A body of the wrong
  // kind is worded alike on both trees, while the text path adds the enum and variant name.
  check<m::LocalCaptureSourceConfiguration>({
      same(R"({"Camera": {"resolution": [1280, 720], "framerate": 29.97, "x": 1}})", "", 0),
      same(R"({"Camera": {"resolution": [1280], "framerate": 30}})", "invalid length 1, expected a tuple of size 2", 32),
      same(R"({"Camera": {"framerate": 30}})", "missing field `resolution`", 28),
      same(R"({"Screen": {}})", "", 0),
      same(R"({"Screen": {"region": null}})", "", 0),
      same(R"({"Screen": {"region": [0, 0, 1920]}})",
           "invalid length 3, expected struct ScreenRegion with 4 elements", 34),
      same(R"({"Screen": {"region": [0, 0, 2147483648, 1]}})", "invalid value: integer `2147483648`, expected i32", 39),
      same(R"("Screen")", "invalid type: unit variant, expected struct variant", 8),
      // Only the value tree refuses a struct body in array form.
      {R"({"Screen": [null]})", "", "invalid type: sequence, expected struct variant", ""},
      {R"({"Screen": 5})", "invalid type: integer `5`, expected struct variant",
       "invalid type: integer `5`, expected struct variant",
       "invalid type: integer `5`, expected struct variant LocalCaptureSourceConfiguration::Screen at line 1 column 12"},
      {R"({"Camera": {}})", "missing field `resolution`", "missing field `resolution`",
       "missing field `resolution` at line 1 column 13"},
  });
}

// The payload is one array holding both elements. An empty one is reported as null by the value
// tree and as length 0 by the others. A third element gives a different message on each path; in
// text the error sits at column 65, the extra `3` itself. A map is refused before its brace is
// consumed, hence column 19 for a brace at column 20.
TEST(ExternallyTagged, TupleVariants) {
  const std::string start = "tuple variant LocalCaptureMainMessage::StartRecording";
  const std::string options = R"({"output_dir": "/tmp", "fps": null})";
  auto msg = via_value<m::LocalCaptureMainMessage>(R"({"StartRecording": [["a", "b"], )" + options + "]}").value();
  const auto& s = std::get<m::LocalCaptureMainMessage::StartRecording>(msg.value);
  EXPECT_EQ(s._0, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s._1.output_dir, std::filesystem::path("/tmp"));
  check<m::LocalCaptureMainMessage>({
      same(R"({"StartRecording": [["a"], )" + options + "]}", "", 0),
      {R"({"StartRecording": []})", "invalid length 0, expected " + start + " with 2 elements",
       "invalid type: null, expected " + start,
       "invalid length 0, expected " + start + " with 2 elements at line 1 column 21"},
      same(R"({"StartRecording": [["a"]]})", "invalid length 1, expected " + start + " with 2 elements", 26),
      {R"({"StartRecording": [["a"], )" + options + ", 3]}", "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected fewer elements in array", "trailing characters at line 1 column 65"},
      same(R"("StartRecording")", "invalid type: unit variant, expected tuple variant", 16),
      {R"({"StartRecording": {}})", "invalid type: map, expected tuple variant", "invalid type: map, expected tuple variant",
       "invalid type: map, expected " + start + " at line 1 column 19"},
      same(R"("StopRecording")", "", 0),
      same(R"({"StopRecording": {}})", "invalid type: map, expected unit", 18),
  });
}

}  // namespace enum_test

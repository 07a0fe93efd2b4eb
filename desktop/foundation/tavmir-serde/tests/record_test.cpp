// Records on the three inputs: object and array forms, unknown, repeated and missing keys,
// short and long arrays, optional and defaulted fields, and patch records.

#include <gtest/gtest.h>

#include <string>

#include "read_paths.hpp"
#include "tavmir_serde/define.hpp"
#include "tavmir_serde_tests/sample.hpp"

// A record whose fresh value starts some fields elsewhere than their type's default, as a
// schema's @initial does.
namespace initial_values {
// Reads records through the buffered tree, the value tree and the text, and holds the results and
// error messages against each other. Most tables go through check, which runs one input on the
// three paths and expects either success or an exact message; the text path adds a line and
// column. The remaining tests compare decoded values, above all the difference between a key that
// is absent, one that is null and one that has a value. Panel serves the last test, where a fresh
// record's own starting values must not show up in a read.
struct Panel {
  // Neither none nor false, so a starting value that leaks into a read result is noticed.
  std::optional<bool> active = true;
  std::optional<std::string> name = "youtube";
  int width = 1920;
  // Differs from the empty string that an absent "note" must give.
  std::string note = "n";
  bool operator==(const Panel&) const = default;
};
// The members stand in the order that the array form uses: [false, "x", 7, "m"] fills active,
// name, width and note.
BOOST_DESCRIBE_STRUCT(Panel, (), (active, name, width, note))
}  // namespace initial_values
TAVMIR_SERDE_DECLARE(initial_values::Panel);
// Only note is marked as defaulted. The fields active and name may be absent because they are
// optional, and width has neither excuse, so the inputs below all give it.
TAVMIR_SERDE_DEFINE_RECORD(initial_values::Panel, .name = "Panel", .fields = {{.member = "note", .default_value = true}});

namespace record_test {

using namespace tavmir_serde;
using namespace tavmir_serde_tests;
namespace m = tavmir_serde_tests::model;

// One input with its expected outcome on three paths. The columns are separate because the paths
// differ in more than the position: a repeated key, for example, is an error on two of them and
// reads on the value tree.
struct Case {
  std::string input;
  std::string content;  // message on the buffered tree ("" when it reads)
  std::string value;    // message on the value tree
  std::string text;     // message on the text path, with its position
};

// T cannot be deduced from the cases, so callers name the record type, as in check<m::Time>.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto expect = [&](const auto& outcome, const std::string& message, const char* path) {
      // An empty message asks only that the read succeeds; the decoded value is not looked at
      // here, so tests that care about it compare it themselves.
      if (message.empty()) {
        EXPECT_TRUE(outcome.ok()) << path << ": " << c.input << ": " << error_of(outcome);
      } else {
        EXPECT_EQ(error_of(outcome), message) << path << ": " << c.input;
      }
    };
    // The checks do not stop the test, so one run reports the failures of all three paths and of
    // the later cases too.
    expect(via_content<T>(c.input), c.content, "buffered tree");
    expect(via_value<T>(c.input), c.value, "value tree");
    expect(via_text<T>(c.input), c.text, "text");
  }
}

TEST(Records, ObjectAndArrayForms) {
  for (const char* input : {R"({"value": 1001, "timescale": 30000})", R"({"timescale": 30000, "value": 1001})",
                            "[1001, 30000]", R"({"value": 1001, "x": {"y": [1, {"z": null}]}, "timescale": 30000})",
                            R"({"v\u0061lue": 1001, "timescale": 30000})"}) {
    const m::Time expected{1001, 30000};
    EXPECT_EQ(via_content<m::Time>(input).value(), expected) << input;
    EXPECT_EQ(via_value<m::Time>(input).value(), expected) << input;
    EXPECT_EQ(via_text<m::Time>(input).value(), expected) << input;
  }
}

// On the text path a missing field is noticed at the closing brace: {"value": 1} is 12 bytes long
// and fails at column 12. A wrong number is reported at its last digit, so 1.5 standing in columns
// 11 to 13 gives column 13. A repeated key is reported at the closing quote of its second
// appearance.
TEST(Records, MessagesOfEachPath) {
  // Key matching is case-sensitive: "Value" is skipped as an unknown key, and "value" then counts
  // as missing. The two inputs with 1.5 and "600" hold the same faults in opposite key order. The
  // value tree names the timescale fault for both, because "timescale" sorts before "value".
  check<m::Time>({
      {"{}", "missing field `value`", "missing field `value`", "missing field `value` at line 1 column 2"},
      {R"({"value": 1})", "missing field `timescale`", "missing field `timescale`",
       "missing field `timescale` at line 1 column 12"},
      {R"({"Value": 1, "timescale": 2})", "missing field `value`", "missing field `value`",
       "missing field `value` at line 1 column 28"},
      // The first fault in the order the reader meets the keys: document order, except on the
      // value tree, whose keys come sorted.
      {R"({"timescale": "600", "value": 1.5})", "invalid type: string \"600\", expected i32",
       "invalid type: string \"600\", expected i32", "invalid type: string \"600\", expected i32 at line 1 column 19"},
      {R"({"value": 1.5, "timescale": "600"})", "invalid type: floating point `1.5`, expected i64",
       "invalid type: string \"600\", expected i32", "invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
      {R"({"value": 9223372036854775808, "timescale": 1})",
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"value": 1, "value": 2, "timescale": 3})", "duplicate field `value`", "",
       "duplicate field `value` at line 1 column 20"},
      {"[7]", "invalid length 1, expected struct Time with 2 elements",
       "invalid length 1, expected struct Time with 2 elements",
       "invalid length 1, expected struct Time with 2 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Time with 2 elements",
       "invalid length 0, expected struct Time with 2 elements",
       "invalid length 0, expected struct Time with 2 elements at line 1 column 2"},
      {"[1, 2, 3]", "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 8"},
      {"\"x\"", "invalid type: string \"x\", expected struct Time", "invalid type: string \"x\", expected struct Time",
       "invalid type: string \"x\", expected struct Time at line 1 column 3"},
      {"null", "invalid type: null, expected struct Time", "invalid type: null, expected struct Time",
       "invalid type: null, expected struct Time at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Time", "invalid type: boolean `true`, expected struct Time",
       "invalid type: boolean `true`, expected struct Time at line 1 column 4"},
      {"2.0", "invalid type: floating point `2.0`, expected struct Time",
       "invalid type: floating point `2.0`, expected struct Time",
       "invalid type: floating point `2.0`, expected struct Time at line 1 column 3"},
  });
  // On the value tree the last of a repeated key is read.
  EXPECT_EQ(via_value<m::Time>(R"({"value": 1, "value": 2, "timescale": 3})").value(), (m::Time{2, 3}));
}

// The trees know the whole length and report it. The text path stops after the last field and
// finds something other than the closing bracket, so it reports the first byte of the extra
// element: with six times true, the sixth starts at 2 + 5 * 6 = column 32.
TEST(Records, OverLongArrays) {
  check<m::Permissions>({
      {"[true, true, true, true, true]", "", "", ""},
      {"[true, true, true, true, true, true]", "invalid length 6, expected 5 elements in sequence",
       "invalid length 6, expected fewer elements in array", "trailing characters at line 1 column 32"},
  });
  // With a single field the messages use the singular "1 element". An empty array is refused
  // although the field is optional, because an array has no key whose absence could mean none.
  check<m::Windows>({
      {"[]", "invalid length 0, expected struct Windows with 1 element",
       "invalid length 0, expected struct Windows with 1 element",
       "invalid length 0, expected struct Windows with 1 element at line 1 column 2"},
      {"[null, null]", "invalid length 2, expected 1 element in sequence", "invalid length 2, expected fewer elements in array",
       "trailing characters at line 1 column 8"},
  });
}

TEST(Records, OptionalFields) {
  // Absent or null gives none; in the array form the element must still be there.
  EXPECT_EQ(via_content<m::Windows>("{}").value().teleprompter_window, std::nullopt);
  EXPECT_EQ(via_value<m::Windows>(R"({"teleprompter_window": null})").value().teleprompter_window, std::nullopt);
  // Null fills the position that the array form demands, and gives none just as the absent key
  // does above.
  EXPECT_EQ(via_text<m::Windows>("[null]").value().teleprompter_window, std::nullopt);
  EXPECT_EQ(via_text<m::Windows>(R"({"teleprompter_window": {"id": -1, "visible": true}})").value().teleprompter_window,
            (m::WindowState{-1, true}));
  // In object form these keys may be left out, as the {} entry in KeyedMapsInPatches shows. In
  // array form the length must still match, so [true] fails where [true, null] reads.
  check<m::Diagnostics>({
      {"[true, null]", "", "", ""},
      {"[true]", "invalid length 1, expected struct Diagnostics with 2 elements",
       "invalid length 1, expected struct Diagnostics with 2 elements",
       "invalid length 1, expected struct Diagnostics with 2 elements at line 1 column 6"},
  });
}

TEST(Records, DefaultedFieldsMayBeAbsent) {
  // Left without its closing brace so that the lines below can end it as it is or add an "extra"
  // key first.
  const std::string base = R"({"flag": true, "small": 1, "count": 2, "big": 3, "size": 4, "delta": -5, "wide": -6,
    "ratio": 0.5, "value": 1.5, "displayName": "n", "path": "/p", "data": {"b": [1], "a": null}, "maybe": null,
    "list": [], "map": {}, "pair": [1, "x"], "boxed": [1, 2], "nested": [[1], []], "template": "t",
    "quality": "hi")";
  auto read = via_text<m::Everything>(base + "}");
  ASSERT_TRUE(read.ok()) << read.error();
  // The key "extra" is not in base, and its default is the empty list.
  EXPECT_TRUE(read.value().extra.empty());
  EXPECT_EQ(read.value().display_name, "n");
  EXPECT_EQ(via_content<m::Everything>(base + R"(, "extra": [1, 2]})").value().extra, (std::vector<std::uint8_t>{1, 2}));
  // The default covers absence only. A null is a value of the wrong type for a list and is
  // refused.
  EXPECT_EQ(error_of(via_value<m::Everything>(base + R"(, "extra": null})")), "invalid type: null, expected a sequence");
  // Keys are matched by their wire names only.
  std::string snake = base;
  // The 11 is the length of "displayName". The renamed key matches the C++ member but not the wire
  // name, so it is passed over as unknown and the real key is reported as missing.
  snake.replace(snake.find("displayName"), 11, "display_name");
  EXPECT_EQ(error_of(via_value<m::Everything>(snake + "}")), "missing field `displayName`");
}

// Unknown keys are skipped as in other records, and an empty array is the exact length for zero
// fields. One element is already too many; the text path words this as a missing bracket at column
// 2, where the element starts.
TEST(Records, RecordsWithoutFields) {
  check<m::Empty>({
      {"{}", "", "", ""},
      {R"({"a": [1, {"b": 2}]})", "", "", ""},
      {"[]", "", "", ""},
      {"[1]", "invalid length 1, expected 0 elements in sequence", "invalid length 1, expected fewer elements in array",
       "expected `,` or `]` at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct Empty", "invalid type: string \"x\", expected struct Empty",
       "invalid type: string \"x\", expected struct Empty at line 1 column 3"},
  });
}

// Patch records tell "leave as it is" from "set to none". A field that can be none therefore has
// two optional layers: the outer says whether the key was there, the inner holds the value or
// none. Fields that cannot be none have one layer.
TEST(Records, PatchRecordsRequireNothing) {
  // The empty array is accepted here, unlike for Windows above, because a patch may stop after any
  // number of elements.
  for (const char* input : {"{}", "[]"}) {
    EXPECT_EQ(via_content<m::NotificationPatch>(input).value(), m::NotificationPatch{}) << input;
    EXPECT_EQ(via_text<m::NotificationPatch>(input).value(), m::NotificationPatch{}) << input;
  }
  // A short array leaves the remaining keys unchanged; the fourth position is "description".
  auto p = via_value<m::NotificationPatch>(R"(["abc", null, null, null])").value();
  EXPECT_EQ(p.id, "abc");
  EXPECT_EQ(p.created_at, std::nullopt);
  // Null at the third position changes nothing, as title has a single layer, while the same null
  // one place further on sets description to none.
  EXPECT_EQ(p.title, std::nullopt);
  // Must stop the test on failure, since the next line dereferences the outer layer.
  ASSERT_TRUE(p.description.has_value());
  EXPECT_EQ(*p.description, std::nullopt);

  // Tri-state keys: absent, null, a value.
  EXPECT_FALSE(via_content<m::NotificationPatch>(R"({})").value().description.has_value());
  // The inner empty optional is spelled out because a plain std::nullopt would empty the outer
  // layer and so mean "unchanged".
  EXPECT_EQ(via_content<m::NotificationPatch>(R"({"description": null})").value().description,
            std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(via_text<m::NotificationPatch>(R"({"description": "abc"})").value().description,
            std::optional<std::optional<std::string>>("abc"));
  // Keys of fields that cannot be none: null changes nothing.
  EXPECT_EQ(via_content<m::NotificationPatch>(R"({"title": null})").value().title, std::nullopt);
  EXPECT_EQ(via_content<m::NotificationPatch>(R"({"actions": null})").value().actions, std::nullopt);
  // An empty list is a real value, to be told apart from the none that null gives one line above.
  EXPECT_EQ(via_content<m::NotificationPatch>(R"({"actions": []})").value().actions,
            std::optional<std::vector<m::NotificationAction>>(std::vector<m::NotificationAction>{}));

  // The suffixed keys carry list edits beside the plain fields. An insert is a pair of position
  // and element, so [0, {"label": "A"}] puts A at index 0; an append is just the element. The
  // unknown key is skipped here too.
  auto inserted = via_content<m::NotificationPatch>(R"({"progress": 0.5, "actions_linsert": [[0, {"label": "A"}]],
      "actions_lappend": [{"label": "B"}], "closed": true, "unknown": [1, 2]})")
                      .value();
  ASSERT_EQ(inserted.actions_linsert.size(), 1u);
  EXPECT_EQ(inserted.actions_linsert[0].first, 0u);
  EXPECT_EQ(inserted.actions_linsert[0].second.label, "A");
  EXPECT_EQ(inserted.actions_lappend[0].label, "B");
  // The number goes into the inner layer, and the outer one is set with it.
  EXPECT_EQ(inserted.progress, std::optional<std::optional<double>>(0.5));
  EXPECT_EQ(inserted.closed, true);

  // Shared by the insert cases. Its 14 bytes count in the columns: in [[1, {"label": "A"}, 5]] the
  // object fills columns 26 to 39, which puts the extra 5 at column 42.
  const std::string a = R"({"label": "A"})";
  // The suffixed lists have no "unchanged" null, so null is a type error while an empty list
  // reads. Insert positions are u32: 4294967295 passes and 4294967296 is refused at its tenth
  // digit, column 32. A pair needs exactly two elements even though the patch around it may be
  // short. In the last case nine nulls read, and the tenth, ending at 9 * 6 + 5 = column 59, meets
  // a list field.
  check<m::NotificationPatch>({
      {R"({"actions_lremove": null})", "invalid type: null, expected a sequence", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"actions_lremove": []})", "", "", ""},
      {R"({"actions_linsert": [[-1, )" + a + "]]}", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"actions_linsert": [[4294967295, )" + a + "]]}", "", "", ""},
      {R"({"actions_linsert": [[4294967296, )" + a + "]]}", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"actions_linsert": [[1.0, )" + a + "]]}", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 25"},
      {R"({"actions_linsert": [0, )" + a + "]}", "invalid type: integer `0`, expected a tuple of size 2",
       "invalid type: integer `0`, expected a tuple of size 2",
       "invalid type: integer `0`, expected a tuple of size 2 at line 1 column 22"},
      {R"({"actions_linsert": [[]]})", "invalid length 0, expected a tuple of size 2",
       "invalid length 0, expected a tuple of size 2", "invalid length 0, expected a tuple of size 2 at line 1 column 23"},
      {R"({"actions_linsert": [[3]]})", "invalid length 1, expected a tuple of size 2",
       "invalid length 1, expected a tuple of size 2", "invalid length 1, expected a tuple of size 2 at line 1 column 24"},
      {R"({"actions_linsert": [[1, )" + a + ", 5]]}", "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected fewer elements in array", "trailing characters at line 1 column 42"},
      {R"({"actions_linsert": [{"0": 1}]})", "invalid type: map, expected a tuple of size 2",
       "invalid type: map, expected a tuple of size 2", "invalid type: map, expected a tuple of size 2 at line 1 column 21"},
      {R"({"closed": true, "closed": false})", "duplicate field `closed`", "",
       "duplicate field `closed` at line 1 column 25"},
      {"\"x\"", "invalid type: string \"x\", expected struct NotificationPatch",
       "invalid type: string \"x\", expected struct NotificationPatch",
       "invalid type: string \"x\", expected struct NotificationPatch at line 1 column 3"},
      {"[null, null, null, null, null, null, null, null, null, [], [], [], null, null]",
       "invalid length 14, expected 13 elements in sequence", "invalid length 14, expected fewer elements in array",
       "trailing characters at line 1 column 74"},
      {"[null, null, null, null, null, null, null, null, null, null, null, null, null]",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 59"},
  });

  // A patch array may be short but not long: [] reads for the patch, though the plain Windows
  // record refuses it.
  check<m::WindowsPatch>({
      {"[]", "", "", ""},
      {"[null, null]", "invalid length 2, expected 1 element in sequence", "invalid length 2, expected fewer elements in array",
       "trailing characters at line 1 column 8"},
  });
  // Null in the array is "set to none", not "unchanged": the outer layer is filled and the inner
  // one is empty.
  auto cleared = via_content<m::WindowsPatch>("[null]").value();
  ASSERT_TRUE(cleared.teleprompter_window.has_value());
  EXPECT_FALSE(cleared.teleprompter_window->has_value());
}

// Edits of a keyed map come as an object of entries to insert and a list of keys to remove.
TEST(Records, KeyedMapsInPatches) {
  auto p = via_content<m::CapturePatch>(
               R"({"diagnostics_minsert": {"a": {"ready": true}, "b": {}, "a": {"error": "x"}},
                   "diagnostics_mremove": ["c"]})")
               .value();
  // Three entries were written but "a" appears twice, which is allowed for map keys, unlike for
  // record fields.
  ASSERT_EQ(p.diagnostics_minsert.size(), 2u);
  EXPECT_EQ(p.diagnostics_minsert.at("a").error, "x");
  // The later "a" replaces the earlier one whole. Were the two merged, ready would still be true
  // here.
  EXPECT_EQ(p.diagnostics_minsert.at("a").ready, std::nullopt);
  EXPECT_EQ(p.diagnostics_mremove, (std::vector<std::string>{"c"}));
  // The insert and remove keys do not touch the plain field, which stays unchanged.
  EXPECT_EQ(p.diagnostics, std::nullopt);
  EXPECT_EQ(error_of(via_content<m::CapturePatch>(R"({"diagnostics_minsert": []})")),
            "invalid type: sequence, expected a map");
  // The error comes from the entry's own type, so it names Diagnostics and not the map.
  EXPECT_EQ(error_of(via_content<m::CapturePatch>(R"({"diagnostics_minsert": {"a": 5}})")),
            "invalid type: integer `5`, expected struct Diagnostics");
}

}  // namespace record_test

namespace record_test {

// The wrapper type leaves no trace in the JSON: it reads and writes as the bare string, both as a
// field and as a map value.
TEST(Records, NewtypeRecordsAreTheirValue) {
  const m::Ordered expected{m::LSeq{"a0"}, {{"x", m::LSeq{"b"}}}};
  const char* input = R"({"seq": "a0", "items": {"x": "b"}})";
  EXPECT_EQ(via_content<m::Ordered>(input).value(), expected);
  EXPECT_EQ(via_value<m::Ordered>(input).value(), expected);
  EXPECT_EQ(via_text<m::Ordered>(input).value(), expected);
  EXPECT_EQ(to_text(expected), R"({"seq":"a0","items":{"x":"b"}})");
  // The array is refused before its bracket is consumed, so no byte has been counted yet and the
  // column is 0.
  EXPECT_EQ(error_of(via_text<m::LSeq>("[\"a0\"]")), "invalid type: sequence, expected a string at line 1 column 0");
}

}  // namespace record_test

namespace record_test {

// A reader that meets no key (or no element) for a field gives none or the default, never
// the value that a fresh record starts the field at.
TEST(Records, AnAbsentKeyGivesNoneWhateverAFreshRecordHolds) {
  using initial_values::Panel;
  // The expected note is the empty string of its type, not the "n" that a fresh Panel starts with;
  // width comes from the input.
  const Panel empty{std::nullopt, std::nullopt, 7, ""};
  // Absent keys, null keys and an array that ends before note must come to the same record. The
  // short array is allowed because its one missing element belongs to a defaulted field.
  for (const char* input : {R"({"width": 7})", R"({"active": null, "name": null, "width": 7})", "[null, null, 7]"}) {
    EXPECT_EQ(via_content<Panel>(input).value(), empty) << input;
    EXPECT_EQ(via_value<Panel>(input).value(), empty) << input;
    EXPECT_EQ(via_text<Panel>(input).value(), empty) << input;
  }
  // Values that are given must still arrive, false included, which a reader could otherwise
  // mistake for nothing set.
  const Panel set{false, "x", 7, "m"};
  EXPECT_EQ(via_content<Panel>(R"([false, "x", 7, "m"])").value(), set);
  EXPECT_EQ(via_value<Panel>(R"({"note": "m", "width": 7, "name": "x", "active": false})").value(), set);
}

}  // namespace record_test

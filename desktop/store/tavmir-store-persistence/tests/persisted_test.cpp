// The stored forms as column texts: what is particular to them beyond the generic rules of
// the serialization core (tested there).

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_serde/error.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store_persistence/convert.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace persisted_test {

using namespace tavmir_store_persistence;
namespace st = tavmir_store;

// The value read from a column text, written back; or the reader's message.
template <class T>
std::string reread(const std::string& text) {
  // Only DecodeError becomes text. An exception of another type leaves the function and fails the
  // test that called it, so a fault outside decoding can't pass for an expected reader message.
  try {
    // Writing the value back shows what the reader kept, in the writer's own form: fields in their
    // fixed order, unknown keys gone, absent optionals as null, a double given as 2 written as
    // 2.0. The result may therefore differ from a perfectly valid input.
    return tavmir_serde::to_text(tavmir_serde::json_reader::from_str<T>(text));
  } catch (const tavmir_serde::DecodeError& e) {
    // The prefix keeps the two outcomes apart in one string, since no JSON text starts with the
    // bare word error. The message is kept whole, so the expectations also pin its wording and its
    // line and column.
    return std::string("error: ") + e.what();
  }
}

// Each row goes through reread, so a row fixes both what the reader accepts and what the writer
// then produces. Changing a name, a field's order or a default here changes what is read from and
// written to columns.
TEST(PersistedForms, ColumnTextsReadAsTheStoredFormsSay) {
  struct Case {
    // Every instantiation of reread has this same signature whatever its type, so a plain function
    // pointer lets one table mix segment kinds, statuses, sources and lists.
    std::string (*read)(const std::string&);
    std::string text;
    // Either the rewritten JSON or "error: " followed by the reader's message.
    std::string expected;
  };
  using Kind = PersistedSceneTimelineSegmentKind;
  // Columns in the messages count characters from 1. In {"kind":0} the tag's value is the ninth
  // character, hence column 9. A body's own fault may be reported later, at the end of the
  // enclosing object: the three-element zoom array closes at column 51, but the error says 52. In
  // the array forms the leading tag isn't counted, so the VideoClip row with six entries has
  // length 5.
  const std::vector<Case> cases = {
      // The zoom carries its type name first; reading skips it, or its absence.
      {&reread<Kind>, R"({"kind":"ScreenZoom","screen_zoom":{"zoom_factor":2}})",
       R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":2.0,"focus_point":null}})"},
      {&reread<Kind>, R"({"kind":"ScreenZoom","screen_zoom":{"kind":7,"focus_point":{"kind":1,"x_ratio":0.25,"y_ratio":0.75}}})",
       R"({"kind":"ScreenZoom","screen_zoom":{"kind":"PersistedScreenZoom","zoom_factor":null,"focus_point":{"kind":"Position","x_ratio":0.25,"y_ratio":0.75}}})"},
      {&reread<Kind>, R"({"kind":"ScreenZoom","screen_zoom":[null,null,null]})",
       "error: invalid length 3, expected 2 elements in sequence at line 1 column 52"},
      // Inside a body a tag may be a variant's position: the fifth layout kind is Custom.
      {&reread<Kind>, R"({"kind":"Layout","layout_kind":{"kind":4,"sources":[]}})",
       R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[]}})"},
      {&reread<Kind>, R"({"kind":"Layout","layout_kind":{"kind":"Custom"}})", "error: missing field `sources` at line 1 column 49"},
      // At the top of a column the tag is a name.
      {&reread<Kind>, R"({"kind":0})", "error: invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      // The array forms: an audio clip keeps its collapse group after the three audio settings.
      {&reread<Kind>, R"(["AudioClip","s","t","c",1,null,null,{"kind":"Speed"},"g",["Microphone"]])",
       R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.0,"volume_filter":null,"noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Speed"},"collapse_group_id":"g","content_kind":{"kind":"Microphone"}})"},
      {&reread<Kind>, R"(["VideoClip","s","t","c",1,"g"])",
       "error: invalid length 5, expected struct variant PersistedSceneTimelineSegmentKind::VideoClip with 6 elements at "
       "line 1 column 31"},
      {&reread<Kind>, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":null})",
       "error: invalid type: null, expected f64 at line 1 column 81"},
      {&reread<Kind>, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Camera"}})",
       "error: unknown variant `Camera`, expected `Microphone` at line 1 column 111"},
      {&reread<PersistedMediaStatus>, R"({"error":"disk full","kind":"Error"})", R"({"kind":"Error","error":"disk full"})"},
      {&reread<PersistedMediaStatus>, R"("Ready")",
       "error: invalid type: string \"Ready\", expected internally tagged enum PersistedMediaStatus at line 1 column 7"},
      {&reread<PersistedTranscriptionStatus>, R"({"kind":"Pending"})", R"({"kind":"Pending","progress":null})"},
      {&reread<PersistedTranscriptionStatus>, R"({"kind":"Success","transcription":{"segments":[]}})",
       R"({"kind":"Success","transcription":{"segments":[]}})"},
      {&reread<PersistedSourceKind>, R"({"kind":"Screen"})", "error: missing field `is_window` at line 1 column 17"},
      {&reread<PersistedSourceConfiguration>, R"({"kind":"Screen"})", R"({"kind":"Screen","region":null})"},
      {&reread<PersistedSourceKind>, R"({"is_window":false,"kind":"Screen"})", R"({"kind":"Screen","is_window":false})"},
      {&reread<PersistedPlaybackQuality>, R"(["Best"])", R"({"kind":"Best"})"},
      {&reread<PersistedPlaybackQuality>, R"({"speed":9,"kind":"Fastest"})", R"({"kind":"Fastest"})"},
      {&reread<PersistedPlaybackQuality>, R"("Best")",
       "error: invalid type: string \"Best\", expected internally tagged enum PersistedPlaybackQuality at line 1 column 6"},
      {&reread<PersistedPlaybackQuality>, R"({"kind":"Native"})",
       "error: unknown variant `Native`, expected one of `Best`, `Balanced`, `Fast`, `Fastest` at line 1 column 16"},
      {&reread<PersistedVideoEncoderKind>, R"({"kind":"Native","since":1})", R"({"kind":"Native"})"},
      {&reread<std::vector<PersistedLatestProjectSourceConfig>>,
       R"([{"version":2,"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":[]}])",
       R"([{"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":[]}])"},
      {&reread<std::vector<PersistedLatestProjectSourceConfig>>, R"([{"project_source_kind":{"kind":"Camera"}}])",
       "error: missing field `preferred_source_affinities` at line 1 column 42"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// The screen picker's result: the selection as the main process reads it back.
TEST(PersistedForms, ScreenPickerSelectionText) {
  // This text serves three times: as the writer's expected output, as the reader's input, and as
  // the stock from which the malformed variants below are cut. Its key order must match the order
  // the writer uses.
  const std::string region =
      R"({"Region":{"display_id":"DP-1","logical_x":-10,"logical_y":20,"logical_width":800,"logical_height":600,)"
      R"("logical_absolute_x":1910,"logical_absolute_y":20,"physical_x":-20,"physical_y":40,"physical_width":1600,)"
      R"("physical_height":1200,"physical_absolute_x":3820,"physical_absolute_y":40}})";
  // The values are positional, in the order of the keys above: -10 is logical_x, 800 is
  // logical_width, 1910 is logical_absolute_x. Nearly all are plain numbers, so two swapped fields
  // would still compile and only the text comparison would show it.
  ScreenPickerSelection::Region r{"DP-1", -10, 20, 800, 600, 1910, 20, -20, 40, 1600, 1200, 3820, 40};
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerSelection{r}), region);
  // Here the variant's name is the outer key, unlike the forms above that hold a kind inside the
  // object. A variant with nothing to store still writes an empty object.
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerSelection{ScreenPickerSelection::Screen{}}), R"({"Screen":{}})");
  EXPECT_EQ(tavmir_serde::to_text(ScreenPickerSelection{ScreenPickerSelection::Window{}}), R"({"Window":{}})");
  // The reverse direction compares values, not text, so negative coordinates and each field must
  // come back exactly.
  EXPECT_TRUE(tavmir_serde::json_reader::from_str<ScreenPickerSelection>(region) == ScreenPickerSelection{r});

  using Sel = ScreenPickerSelection;
  // The prefix {"Region": is 10 characters long, so the cut starts at the inner object's opening
  // brace; taking 11 less than the whole length also drops the outer closing brace.
  const std::string body = region.substr(10, region.size() - 11);  // the Region's object
  // Rows built from body edit it in place: substr(1) drops its opening brace so that an unknown
  // key can go first, rfind cuts off the last field together with the closing brace, and
  // find("800") hits logical_width, the first 800 in the text. The value must hold exactly one
  // variant, so a second key after Screen is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Screen":{}})", R"({"Screen":{}})"},
      {R"( { "Screen" : [ ] } )", R"({"Screen":{}})"},
      {R"({"Window":{"display_id":"DP-1"}})", R"({"Window":{}})"},
      {R"({"Region":["DP-2",1,2,3,4,5,6,7,8,9,10,11,12]})",
       R"({"Region":{"display_id":"DP-2","logical_x":1,"logical_y":2,"logical_width":3,"logical_height":4,)"
       R"("logical_absolute_x":5,"logical_absolute_y":6,"physical_x":7,"physical_y":8,"physical_width":9,)"
       R"("physical_height":10,"physical_absolute_x":11,"physical_absolute_y":12}})"},
      {R"({"Region":{"extra":[1,{"a":2}],)" + body.substr(1) + "}", region},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"("Screen")", "error: invalid type: unit variant, expected struct variant at line 1 column 8"},
      {"7", "error: expected value at line 1 column 1"},
      {R"({"Tab":{}})", "error: unknown variant `Tab`, expected one of `Screen`, `Window`, `Region` at line 1 column 6"},
      {R"({"Region":["DP-2",1,2]})",
       "error: invalid length 3, expected struct variant ScreenPickerSelection::Region with 13 elements at line 1 "
       "column 22"},
      {R"({"Region":{"display_id":"a","display_id":"b"}})", "error: duplicate field `display_id` at line 1 column 40"},
      {R"({"Region":)" + body.substr(0, body.rfind(R"(,"physical_absolute_y")")) + "}}",
       "error: missing field `physical_absolute_y` at line 1 column 258"},
      {R"({"Region":)" + std::string(body).replace(body.find("800"), 3, "-800") + "}",
       "error: invalid value: integer `-800`, expected u32 at line 1 column 82"},
      {R"({"Screen":{})", "error: EOF while parsing an object at line 1 column 12"},
      {R"({"Screen":{},"Window":{}})", "error: expected value at line 1 column 12"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reread<Sel>(text), expected) << text;
}

// Here from_state and into_state are checked against each other. A round trip gives back an equal
// state only for what the stored form can express; the infinite filter and the older encoders
// below are the exceptions.
TEST(PersistedForms, StateValuesConvertBothWays) {
  // A layout keeps only its sources; its placement values are written as null.
  st::LayoutKind side = st::LayoutKind::ScreenWithCameraSide{st::LayoutSource{std::nullopt, 2},
                                                             st::LayoutSource{st::VideoContentKind::Camera, 3}};
  auto stored = from_state(side);
  // An absent content kind stays as an explicit null, while the layer indexes 2 and 3 are kept.
  // The seven placement keys are written even though the state has no values for them.
  EXPECT_EQ(tavmir_serde::to_text(stored),
            R"({"kind":"ScreenWithCameraSide","screen_source":{"content_kind":null,"layer_index":2},"camera_source":{"content_kind":{"kind":"Camera"},"layer_index":3},"screen_position":null,"screen_size":null,"screen_radius":null,"camera_side":null,"camera_position":null,"camera_size":null,"camera_radius":null})");
  // The null placements have no counterpart in the state, so they don't disturb the equality.
  EXPECT_TRUE(into_state(stored) == side);

  // An optional number that is not finite has no JSON form: null, read back as absent.
  st::SceneTimelineSegmentKind audio = st::SceneTimelineSegmentKind::AudioClip{};
  // The rest of the clip keeps its defaults. The optional does hold a value here, which makes this
  // differ from a filter that was never set.
  std::get<st::SceneTimelineSegmentKind::AudioClip>(audio.value).volume_filter = std::numeric_limits<double>::infinity();
  auto text = tavmir_serde::to_text(from_state(audio));
  EXPECT_NE(text.find(R"("volume_filter":null)"), std::string::npos);
  // Reading goes through the text, as a column would, so the null that was written decides the
  // result.
  auto back = into_state(tavmir_serde::json_reader::from_str<PersistedSceneTimelineSegmentKind>(text));
  // The filter comes back empty, not as infinity or zero: storing such a state and loading it
  // changes it.
  EXPECT_FALSE(std::get<st::SceneTimelineSegmentKind::AudioClip>(back.value).volume_filter);

  // The encoders of earlier versions are Hardware now; the state's two write as themselves.
  EXPECT_EQ(into_state(PersistedVideoEncoderKind::FFmpeg), st::VideoEncoderKind::Hardware);
  // This mapping goes one way. A column holding Native still reads as Native, becomes Hardware in
  // the state, and is written as Hardware at the next conversion back.
  EXPECT_EQ(into_state(PersistedVideoEncoderKind::Native), st::VideoEncoderKind::Hardware);
  EXPECT_EQ(from_state(st::VideoEncoderKind::Hardware), PersistedVideoEncoderKind::Hardware);
  // HardwareLegacy must stay distinct from Hardware, or a stored choice of it would be lost on
  // saving.
  EXPECT_EQ(from_state(st::VideoEncoderKind::HardwareLegacy), PersistedVideoEncoderKind::HardwareLegacy);
  for (auto q : {st::PlaybackQuality::Best, st::PlaybackQuality::Balanced, st::PlaybackQuality::Fast,
                 st::PlaybackQuality::Fastest}) {
    // This proves only that the two conversions undo each other; the stored names themselves are
    // pinned by the column texts in the first test.
    EXPECT_EQ(into_state(from_state(q)), q);
  }
}

}  // namespace persisted_test

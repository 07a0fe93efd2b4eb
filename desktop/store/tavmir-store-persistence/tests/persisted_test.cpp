// The stored forms as column texts: what is particular to them beyond the generic rules of
// the serialization core (tested there).

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tavmir_serde/error.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store_persistence/convert.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace {

using namespace tavmir_store_persistence;
namespace st = tavmir_store;

// The value read from a column text, written back; or the reader's message.
template <class T>
std::string reread(const std::string& text) {
  try {
    return tavmir_serde::to_text(tavmir_serde::json_reader::from_str<T>(text));
  } catch (const tavmir_serde::DecodeError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(PersistedForms, ColumnTextsReadAsTheStoredFormsSay) {
  struct Case {
    std::string (*read)(const std::string&);
    std::string text;
    std::string expected;
  };
  using Kind = PersistedSceneTimelineSegmentKind;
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
      {&reread<PersistedPlaybackQuality>, R"(["Best"])", R"({"kind":"Best"})"},
      {&reread<PersistedVideoEncoderKind>, R"({"kind":"Native","since":1})", R"({"kind":"Native"})"},
      {&reread<std::vector<PersistedLatestProjectSourceConfig>>,
       R"([{"version":2,"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":[]}])",
       R"([{"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":[]}])"},
      {&reread<std::vector<PersistedLatestProjectSourceConfig>>, R"([{"project_source_kind":{"kind":"Camera"}}])",
       "error: missing field `preferred_source_affinities` at line 1 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(PersistedForms, StateValuesConvertBothWays) {
  // A layout keeps only its sources; its placement values are written as null.
  st::LayoutKind side = st::LayoutKind::ScreenWithCameraSide{st::LayoutSource{std::nullopt, 2},
                                                             st::LayoutSource{st::VideoContentKind::Camera, 3}};
  auto stored = from_state(side);
  EXPECT_EQ(tavmir_serde::to_text(stored),
            R"({"kind":"ScreenWithCameraSide","screen_source":{"content_kind":null,"layer_index":2},"camera_source":{"content_kind":{"kind":"Camera"},"layer_index":3},"screen_position":null,"screen_size":null,"screen_radius":null,"camera_side":null,"camera_position":null,"camera_size":null,"camera_radius":null})");
  EXPECT_TRUE(into_state(stored) == side);

  // An optional number that is not finite has no JSON form: null, read back as absent.
  st::SceneTimelineSegmentKind audio = st::SceneTimelineSegmentKind::AudioClip{};
  std::get<st::SceneTimelineSegmentKind::AudioClip>(audio.value).volume_filter = std::numeric_limits<double>::infinity();
  auto text = tavmir_serde::to_text(from_state(audio));
  EXPECT_NE(text.find(R"("volume_filter":null)"), std::string::npos);
  auto back = into_state(tavmir_serde::json_reader::from_str<PersistedSceneTimelineSegmentKind>(text));
  EXPECT_FALSE(std::get<st::SceneTimelineSegmentKind::AudioClip>(back.value).volume_filter);

  // The encoders of earlier versions are Hardware now; the state's two write as themselves.
  EXPECT_EQ(into_state(PersistedVideoEncoderKind::FFmpeg), st::VideoEncoderKind::Hardware);
  EXPECT_EQ(into_state(PersistedVideoEncoderKind::Native), st::VideoEncoderKind::Hardware);
  EXPECT_EQ(from_state(st::VideoEncoderKind::Hardware), PersistedVideoEncoderKind::Hardware);
  EXPECT_EQ(from_state(st::VideoEncoderKind::HardwareLegacy), PersistedVideoEncoderKind::HardwareLegacy);
  for (auto q : {st::PlaybackQuality::Best, st::PlaybackQuality::Balanced, st::PlaybackQuality::Fast,
                 st::PlaybackQuality::Fastest}) {
    EXPECT_EQ(into_state(from_state(q)), q);
  }
}

}  // namespace

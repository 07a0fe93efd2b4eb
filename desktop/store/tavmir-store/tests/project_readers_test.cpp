// The readers of the project model and of the store's small enums, on the buffered tree, on
// the JSON value tree and from text, and with the task-payload flavour of their messages:
// the rules that every record and tagged enum shares, shown on the project types, the
// particulars of single types, one smoke row for every declared type, and the key and
// variant-name tables as the readers see them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>
#include <nlohmann/json.hpp>

#include "arbitrary.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store/project_store.hpp"
#include "tavmir_test_paths/paths.hpp"

namespace project_readers_test {

using namespace tavmir_store;
using tavmir_serde::DecodeError;
using tavmir_serde::EnumInfo;
using tavmir_serde::Flavor;
using tavmir_serde::ReadOptions;
using tavmir_serde::RecordInfo;
using tavmir_serde::to_text;
namespace json_reader = tavmir_serde::json_reader;

// ---------------------------------------------------------------------------------------
// One text read through each input. `kErased` is the buffered tree with the task-payload
// flavour of the messages.

enum Path : unsigned {
  // Each input is one bit, so that a row can name several at once. A read takes a single bit; the
  // combined names below are masks for the rows.
  kContent = 1,
  kValue = 2,
  kText = 4,
  kErased = 8,
  kTrees = kContent | kValue,
  kAll = kContent | kValue | kText | kErased,
  kKeyed = kContent | kText | kErased,  // inputs that keep a repeated key
  kIndexed = kContent | kErased,        // inputs that take an integer tag for a variant
};

// Expects a single bit. The last input has no case of its own and is the default, as it is in
// `read`.
const char* path_name(unsigned p) {
  switch (p) {
    case kContent:
      return "buffered tree";
    case kValue:
      return "JSON value";
    case kText:
      return "text";
    default:
      return "buffered tree, task-payload flavour";
  }
}

nlohmann::json parse_value(std::string_view text) {
  nlohmann::json v;
  // The parser fills the tree it is given. Unlike the buffered tree, a JSON value holds one entry
  // per key, so a repeated key is already settled before a reader sees it.
  json_reader::parse_value(text, v);
  return v;
}

// Reads T from the text through the one input that `path` names. Errors pass through as
// DecodeError. For the first two inputs the text is parsed into a tree first and the reader then
// walks that tree, while the text input reads T straight from the characters.
template <class T>
T read(unsigned path, std::string_view text) {
  switch (path) {
    case kContent:
      return tavmir_serde::from_content<T>(json_reader::parse_content(text));
    case kValue:
      return tavmir_serde::from_value<T>(parse_value(text));
    case kText:
      return json_reader::from_str<T>(text);
    default:
      // The same tree and reader as the first case. The flavour option is the one difference, so a
      // result that differs between the two comes from that option.
      return tavmir_serde::from_content<T>(json_reader::parse_content(text), ReadOptions{.flavor = Flavor::erased});
  }
}

// The value read, written back as compact text, or "error: " and the message without the
// position that text errors carry. The task-payload flavour names a null "unit value".
template <class T>
std::string outcome(unsigned path, std::string_view text) {
  try {
    // Values are compared as text, which also shows how they were read: an integer given for a
    // float comes back as 0.0, and an absent optional member of a record as null. Exceptions other
    // than DecodeError are not caught and fail the test.
    return to_text(read<T>(path, text));
  } catch (const DecodeError& e) {
    return "error: " + std::string(e.message());
  }
}

// One row: the inputs it applies to as a mask of Path bits, the text to read, and the outcome in
// the command path's wording, which `check_cases` adapts for the task-payload flavour.
struct Case {
  unsigned paths;
  std::string input;
  std::string expected;  // the value read as compact text, or "error: ..."
};

// Runs the rows for one type. T cannot be deduced from the rows, so the caller names it.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (unsigned p : {kContent, kValue, kText, kErased}) {
      // A row marked kAll gives four checks, one marked kKeyed three: the JSON value is left out
      // there, because it cannot hold the repetition.
      if ((c.paths & p) == 0) continue;
      std::string expected = c.expected;
      // Anchored to the start of the message and to "null,", so a null inside an expected value
      // stays as it is. Floats are not adapted: a row may use kAll for a float error only if both
      // flavours print the number alike, as with 5.0 or 2.5.
      if (p == kErased) expected = std::regex_replace(expected, std::regex("^error: invalid type: null,"), "error: invalid type: unit value,");
      EXPECT_EQ(outcome<T>(p, c.input), expected) << "read from the " << path_name(p) << ": " << c.input;
    }
  }
}

// An object of `n` entries that no reader knows, as text without braces.
std::string filler(std::size_t n) {
  std::string out;
  // For n = 2 this gives "x0":[0],"x1":[1], with a comma at the end, so another key has to follow.
  // The values are arrays, so skipping an entry means skipping a nested value.
  for (std::size_t i = 0; i < n; ++i) out += "\"x" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  return out;
}

// Times are given as integers and `video_metadata` is left out, so reading back shows both the
// float form 0.0 and the added null.
const std::string kPlayback = R"({"time":0,"duration":0,"status":{"kind":"Paused"}})";
const std::string kRenderTarget = R"({"template":"youtube","width":1920,"height":1080})";

// A project with its 13 required keys and nothing else.
std::string project_object(std::string_view extra = "") {
  // The extra text comes right after the opening brace and must be empty or end with a comma. A
  // key given there is met before the regular one of the same name, which is how the repeated `id`
  // is produced.
  return std::string("{") + std::string(extra) +
         R"("id":"p","name":"P","scenes":{},"sources":{},"medias":{},"playback":)" + kPlayback +
         R"(,"render_target":)" + kRenderTarget +
         R"(,"active_tool":{"kind":"Edit"},"storage_status":{"kind":"Saved"},"timeline_selection":[],)"
         R"("timeline_tool":{"kind":"Cut"},"advices":{},"closing":false})";
}

// What the minimal project reads back as: all 21 keys in the order of the record, the 13 given
// ones and the 8 optional ones as null. One test also uses it as input, to build the positional
// form.
const std::string kProjectRead =
    R"({"id":"p","name":"P","scenes":{},"sources":{},"medias":{},)"
    R"("playback":{"time":0.0,"duration":0.0,"status":{"kind":"Paused"},"video_metadata":null},)"
    R"("render_target":{"template":"youtube","width":1920,"height":1080},"active_tool":{"kind":"Edit"},)"
    R"("active_scene":null,"active_edit_panel":null,"is_transcript_panel_active":null,"take_preview_dialog":null,)"
    R"("storage_status":{"kind":"Saved"},"timeline_selection":[],"timeline_range":null,"timeline_tool":{"kind":"Cut"},)"
    R"("recovery_dialog":null,"advices":{},"export_timeline_dialog":null,"export_recordings_dialog":null,)"
    R"("closing":false})";

// ---------------------------------------------------------------------------------------
// The rules every reader shares, each on the types where it matters.

TEST(SharedRules, AKeyGivenTwiceEvenAfterNullAndTheTagGivenTwice) {
  // The null comes first and still counts as given. A reader that took an empty optional for "not
  // met yet" would accept the second value.
  check_cases<TakePreviewDialog>({
      {kKeyed, R"({"scene_id":"s","take_id":"t","main_clip_id":null,"main_clip_id":"c"})",
       "error: duplicate field `main_clip_id`"},
      {kKeyed, R"({"scene_id":"s","scene_id":"s","take_id":"t"})", "error: duplicate field `scene_id`"},
      // The value tree keeps the last of a repeated key.
      {kValue, R"({"scene_id":"s","take_id":"t","main_clip_id":null,"main_clip_id":"c"})",
       R"({"scene_id":"s","take_id":"t","main_clip_id":"c"})"},
  });
  // The same for an optional name in a record whose required keys are all present, so that the
  // repetition is the one thing wrong.
  check_cases<Scene>({
      {kKeyed, R"({"id":"s","seq":"a","name":null,"name":"x","takes":{},"timeline":{"segments":{}}})",
       "error: duplicate field `name`"},
  });
  // This object also lacks `scene_id`, `take_id`, `clip_id` and `clip_start`, yet the error names
  // the repeated key.
  check_cases<SceneTimelineSegmentKind>({
      // A field met twice fails before the missing ones are looked for.
      {kKeyed, R"({"kind":"AudioClip","volume_filter":null,"volume_filter":0.5})", "error: duplicate field `volume_filter`"},
  });
  check_cases<TranscriptionStatus>({
      {kKeyed, R"({"kind":"Pending","progress":null,"progress":0.5})", "error: duplicate field `progress`"},
  });
  // Here the second value is a nested record. Its own content is fine, so the error can come from
  // the repetition alone.
  check_cases<LayoutKind>({
      {kKeyed, R"({"kind":"ScreenWithCameraSide","camera_source":null,"camera_source":{"layer_index":0}})",
       "error: duplicate field `camera_source`"},
  });
  // The tag follows the rule of the other keys. In the last row the second tag is null, which is
  // no valid name, and the error is still the repetition: the key is checked before its value is
  // read.
  check_cases<ProjectStorageStatus>({
      {kKeyed, R"({"kind":"Saved","kind":"Dirty"})", "error: duplicate field `kind`"},
      // Entries are taken in order: a tag that cannot be read fails before its repetition.
      {kKeyed, R"({"kind":"Nope","kind":"Saved"})",
       "error: unknown variant `Nope`, expected one of `New`, `Dirty`, `Saving`, `Saved`, `Error`"},
      {kKeyed, R"({"kind":"Saved","kind":null})", "error: duplicate field `kind`"},
  });
  // The added `id` has the same value as the regular one. Equal values do not excuse a repeated
  // key.
  check_cases<Project>({
      {kKeyed, project_object(R"("id":"p",)"), "error: duplicate field `id`"},
  });
}

TEST(SharedRules, TheTagStandsAnywhereAmongTheKeys) {
  // In the object, `progress` arrives before the variant is known, so it has to be held until the
  // tag is found. In the array form the tag is the first element and the body follows it.
  check_cases<MediaStatus>({
      {kAll, R"({"progress":0.5,"kind":"Recovering"})", R"({"kind":"Recovering","progress":0.5})"},
      {kAll, R"(["Recovering",0.5])", R"({"kind":"Recovering","progress":0.5})"},
  });
  // The variant has no body, so the key met before the tag is held and then dropped.
  check_cases<PlaybackStatus>({
      {kAll, R"({"time":1,"kind":"End"})", R"({"kind":"End"})"},
  });
  // The nested object has a `kind` of its own, which must not be taken for the tag of the layout.
  // The value is written back with the tag first, whatever the order of the input.
  check_cases<LayoutKind>({
      {kAll, R"({"camera_source":{"content_kind":{"kind":"Camera"},"layer_index":1},"kind":"CameraFullscreen"})",
       R"({"kind":"CameraFullscreen","camera_source":{"content_kind":{"kind":"Camera"},"layer_index":1}})"},
  });
}

TEST(SharedRules, UnitVariantsTakeAnyKeysButNoFurtherElements) {
  // An unknown key in an object is skipped, but a surplus element in an array is refused. The
  // length counts what follows the tag: ["Ready",1] has length 1.
  check_cases<MediaStatus>({
      {kAll, R"({"kind":"Ready","progress":1})", R"({"kind":"Ready"})"},
      {kAll, R"(["Ready"])", R"({"kind":"Ready"})"},
      {kAll, R"(["Ready",1])", "error: invalid length 1, expected 0 elements in sequence"},
  });
  // The key `error` belongs to another variant of this enum and is skipped like an unknown one.
  // Two elements after the tag give length 2.
  check_cases<TranscriptionStatus>({
      {kAll, R"({"kind":"Cancelled","error":"x"})", R"({"kind":"Cancelled"})"},
      {kAll, R"(["Cancelled",1,2])", "error: invalid length 2, expected 0 elements in sequence"},
  });
  check_cases<ScreenZoomFocusPoint>({
      {kAll, R"({"kind":"Cursor","x_ratio":0.5})", R"({"kind":"Cursor"})"},
      {kAll, R"(["Cursor",1])", "error: invalid length 1, expected 0 elements in sequence"},
  });
  // The skipped value is itself a tagged object, and its "Video" must not replace the outer
  // "Audio".
  check_cases<MediaKind>({
      {kAll, R"({"kind":"Audio","extra":{"kind":"Video"}})", R"({"kind":"Audio"})"},
      {kAll, R"(["Video",1])", "error: invalid length 1, expected 0 elements in sequence"},
  });
  // A null element counts as an element too; it does not stand for an absent one.
  check_cases<ActiveProjectTool>({
      {kAll, R"(["Record"])", R"({"kind":"Record"})"},
      {kAll, R"(["Record",null])", "error: invalid length 1, expected 0 elements in sequence"},
  });
}

// Every field takes its element in the array form, optional ones included (as null). One
// short names the type and its count; one long is the surplus error of the input.
TEST(SharedRules, ArrayFormsOneShortAndOneLong) {
  // The surplus element is reported in three ways: the buffered tree names the real and the
  // expected count, the JSON value says "fewer elements", and the text reader stops after the
  // third element and finds something other than the closing bracket.
  check_cases<TakePreviewDialog>({
      {kAll, R"(["s","t",null])", R"({"scene_id":"s","take_id":"t","main_clip_id":null})"},
      {kAll, R"(["s","t"])", "error: invalid length 2, expected struct TakePreviewDialog with 3 elements"},
      {kContent | kErased, R"(["s","t",null,null])", "error: invalid length 4, expected 3 elements in sequence"},
      {kValue, R"(["s","t",null,null])", "error: invalid length 4, expected fewer elements in array"},
      {kText, R"(["s","t",null,null])", "error: trailing characters"},
  });
  // The missing element is the optional duration. An object may leave it out, an array may not.
  check_cases<Clip>({
      {kAll, R"(["c","m","s",0,null])", R"({"id":"c","media":"m","source":"s","start_offset":0.0,"duration":null})"},
      {kAll, R"(["c","m","s",0])", "error: invalid length 4, expected struct Clip with 5 elements"},
  });
  // The count of 21 includes the optional members, although an object needs just 13 of them.
  check_cases<Project>({
      {kAll, "[]", "error: invalid length 0, expected struct Project with 21 elements"},
  });
  // Seven elements are one short even though only `created_at` is missing. The complete row mixes
  // forms: the segment is an array, and so is its kind, which reads as the Layout variant with a
  // null layout.
  check_cases<SceneTimelineSegment>({
      {kAll, R"(["g",0,1,["Layout",null],true,null,0])",
       "error: invalid length 7, expected struct SceneTimelineSegment with 8 elements"},
      {kAll, R"(["g",0,1,["Layout",null],true,null,0,5])",
       R"({"id":"g","start":0.0,"duration":1.0,"kind":{"kind":"Layout","layout_kind":null},"edited":true,)"
       R"("group":null,"order":0,"created_at":5.0})"},
      {kContent, R"(["g",0,1,["Layout",null],true,null,0,5,6])", "error: invalid length 9, expected 8 elements in sequence"},
  });
  // With a single field the messages say "1 element", without the plural.
  check_cases<RecoveryDialog>({
      {kAll, "[]", "error: invalid length 0, expected struct RecoveryDialog with 1 element"},
      {kContent, R"([[],[]])", "error: invalid length 2, expected 1 element in sequence"},
  });
  // Variant bodies come out of the tag reader as buffered content on every input.
  check_cases<TimelinePosition>({
      {kAll, R"(["Relative","s1"])", "error: invalid length 1, expected struct variant TimelinePosition::Relative with 2 elements"},
      {kAll, R"(["Absolute",1,2])", "error: invalid length 2, expected 1 element in sequence"},
      {kAll, R"(["Relative","s1",3,4])", "error: invalid length 3, expected 2 elements in sequence"},
  });
  // The missing element here is `progress`, which may be null but has to be present in the array
  // form.
  check_cases<TranscriptionStatus>({
      {kAll, R"(["Pending"])", "error: invalid length 0, expected struct variant TranscriptionStatus::Pending with 1 element"},
      {kAll, R"(["Pending",null])", R"({"kind":"Pending","progress":null})"},
      {kAll, R"(["Pending",0.5,0.7])", "error: invalid length 2, expected 1 element in sequence"},
  });
  // Lengths leave out the tag: the first row has five elements after "VideoClip" where six are
  // needed, and the third has eight after "AudioClip" where nine are needed.
  check_cases<SceneTimelineSegmentKind>({
      {kAll, R"(["VideoClip","s","t","c",0,null])",
       "error: invalid length 5, expected struct variant SceneTimelineSegmentKind::VideoClip with 6 elements"},
      {kAll, R"(["VideoClip","s","t","c",0,null,null])",
       R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.0,"collapse_group_id":null,)"
       R"("content_kind":null})"},
      {kAll, R"(["AudioClip","s","t","c",0,null,null,null,null])",
       "error: invalid length 8, expected struct variant SceneTimelineSegmentKind::AudioClip with 9 elements"},
      {kAll, R"(["Layout"])", "error: invalid length 0, expected struct variant SceneTimelineSegmentKind::Layout with 1 element"},
  });
  // Both sources may be null, and still each needs its place: one null is too short, two nulls are
  // complete.
  check_cases<LayoutKind>({
      {kAll, R"(["ScreenWithCameraCorner",null])",
       "error: invalid length 1, expected struct variant LayoutKind::ScreenWithCameraCorner with 2 elements"},
      {kAll, R"(["ScreenWithCameraCorner",null,null])",
       R"({"kind":"ScreenWithCameraCorner","screen_source":null,"camera_source":null})"},
      {kAll, R"(["CameraFullscreen"])",
       "error: invalid length 0, expected struct variant LayoutKind::CameraFullscreen with 1 element"},
  });
  // Three elements follow the tag in the complete form. Without the frame rate the length is 2,
  // not 3, since the tag is not counted.
  check_cases<SourceConfiguration>({
      {kAll, R"(["Camera",1920,1080,30.0])", R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})"},
      {kAll, R"(["Camera",1920,1080])", "error: invalid length 2, expected struct variant SourceConfiguration::Camera with 3 elements"},
  });
  check_cases<ScreenZoomFocusPoint>({
      {kAll, R"(["Position",0.1])", "error: invalid length 1, expected struct variant ScreenZoomFocusPoint::Position with 2 elements"},
  });
}

TEST(SharedRules, NumbersByTheirReaders) {
  // A whole number written as 5.0 is still a float and has the wrong type for an integer field. An
  // integer outside the 32-bit range has the right type but a wrong value. The last row shows that
  // the lowest value, -2147483648, is accepted.
  check_cases<SceneTimelineSegment>({
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":5.0,"created_at":0})",
       "error: invalid type: floating point `5.0`, expected i32"},
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":2147483648,"created_at":0})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":-2147483649,"created_at":0})",
       "error: invalid value: integer `-2147483649`, expected i32"},
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":2.5,"created_at":0})",
       "error: invalid type: floating point `2.5`, expected i32"},
      {kAll, R"({"id":"g","start":3,"duration":1,"kind":{"kind":"Layout"},"edited":false,"order":-2147483648,"created_at":1700000000.25})",
       R"({"id":"g","start":3.0,"duration":1.0,"kind":{"kind":"Layout","layout_kind":null},"edited":false,"group":null,)"
       R"("order":-2147483648,"created_at":1700000000.25})"},
  });
  // The width takes integers alone, while the frame rate next to it takes any number. A number
  // inside a string is not converted for either.
  check_cases<SourceConfiguration>({
      {kAll, R"({"kind":"Camera","width":1920.0,"height":1080,"framerate":30})",
       "error: invalid type: floating point `1920.0`, expected i32"},
      {kAll, R"({"kind":"Camera","width":3000000000,"height":1080,"framerate":30})",
       "error: invalid value: integer `3000000000`, expected i32"},
      {kAll, R"({"kind":"Camera","width":1280,"height":720,"framerate":"30"})",
       R"(error: invalid type: string "30", expected f64)"},
  });
  // Unsigned 32-bit list positions of a patch.
  check_cases<ProjectPatch>({
      {kAll, R"({"timeline_selection_lremove":[4294967295,0]})", R"({"timeline_selection_lremove":[4294967295,0]})"},
      {kAll, R"({"timeline_selection_lremove":[-1]})", "error: invalid value: integer `-1`, expected u32"},
      {kAll, R"({"timeline_selection_lremove":[4294967296]})", "error: invalid value: integer `4294967296`, expected u32"},
      {kAll, R"({"timeline_selection_lremove":[1.0]})", "error: invalid type: floating point `1.0`, expected u32"},
      {kAll, R"({"timeline_selection_linsert":[[-1,{"scene_id":"s","segment_id":"g"}]]})",
       "error: invalid value: integer `-1`, expected u32"},
      {kAll, R"({"timeline_selection_linsert":[[0,{"scene_id":"s","segment_id":"g"}]]})",
       R"({"timeline_selection_linsert":[[0,{"scene_id":"s","segment_id":"g"}]]})"},
      {kAll, R"({"timeline_selection_linsert":[[0]]})", "error: invalid length 1, expected a tuple of size 2"},
      {kAll, R"({"timeline_selection_linsert":[{"scene_id":"s"}]})", "error: invalid type: map, expected a tuple of size 2"},
  });
  // Any number for a float, kept as read: seconds become ticks only where positions resolve.
  check_cases<ScreenZoom>({
      {kAll, R"({"zoom_factor":7})", R"({"zoom_factor":7.0,"focus_point":null})"},
      {kAll, R"({"zoom_factor":"7"})", R"(error: invalid type: string "7", expected f64)"},
  });
  // The reader sets no bounds: a negative time and one as large as -1e300 are accepted, and
  // 12.00005 is not rounded. The string "12" is refused, and so is the number 7 for a scene id.
  check_cases<TimelinePosition>({
      {kAll, R"({"kind":"Absolute","project_time":12})", R"({"kind":"Absolute","project_time":12.0})"},
      {kAll, R"({"kind":"Absolute","project_time":12.00005})", R"({"kind":"Absolute","project_time":12.00005})"},
      {kAll, R"({"kind":"Absolute","project_time":-1e300})", R"({"kind":"Absolute","project_time":-1e300})"},
      {kAll, R"({"kind":"Relative","scene_id":"s1","scene_time":-0.5})",
       R"({"kind":"Relative","scene_id":"s1","scene_time":-0.5})"},
      {kAll, R"({"kind":"Absolute","project_time":"12"})", R"(error: invalid type: string "12", expected f64)"},
      {kAll, R"({"kind":"Relative","scene_id":7,"scene_time":0})", "error: invalid type: integer `7`, expected a string"},
  });
  // An integer time is widened to a float and written back with ".0". The field is required, so
  // null is a type error here and does not mean "not started".
  check_cases<Take>({
      {kAll, R"({"id":"t","started_at":1700000000,"clips":{}})",
       R"({"id":"t","name":null,"started_at":1700000000.0,"ended_at":null,"clips":{}})"},
      {kAll, R"({"id":"t","started_at":"1700000000","clips":{}})",
       R"(error: invalid type: string "1700000000", expected f64)"},
      {kAll, R"({"id":"t","started_at":null,"clips":{}})", "error: invalid type: null, expected f64"},
  });
}

TEST(SharedRules, TagValues) {
  // Three kinds of refusal: a number past the last index is a wrong value, a negative number or
  // any other non-name has the wrong type, and an unknown name lists the valid ones. An empty
  // object and an empty array both lack the tag, while a bare string or number is no enum at all.
  check_cases<ActiveEditPanel>({
      {kAll, R"({"kind":"Zoom"})", R"({"kind":"Zoom"})"},
      {kIndexed, R"({"kind":2})", R"({"kind":"Zoom"})"},
      {kIndexed, R"({"kind":0})", R"({"kind":"Layout"})"},
      {kIndexed, R"({"kind":3})", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {kIndexed, R"([3])", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      // The value tree and text take names only.
      {kValue | kText, R"({"kind":2})", "error: invalid type: integer `2`, expected variant identifier"},
      {kAll, R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {kAll, R"({"kind":1.5})", "error: invalid type: floating point `1.5`, expected variant identifier"},
      {kAll, R"({"kind":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {kAll, R"({"kind":{"kind":"Zoom"}})", "error: invalid type: map, expected variant identifier"},
      {kAll, R"({"kind":"zoom"})", "error: unknown variant `zoom`, expected one of `Layout`, `Audio`, `Zoom`"},
      {kAll, R"({})", "error: missing field `kind`"},
      {kAll, R"([])", "error: missing field `kind`"},
      {kAll, R"("Zoom")", R"(error: invalid type: string "Zoom", expected internally tagged enum ActiveEditPanel)"},
      {kAll, "2", "error: invalid type: integer `2`, expected internally tagged enum ActiveEditPanel"},
  });
  // The list of names: one alone, two joined by "or", three and more after "one of".
  check_cases<AudioContentKind>({
      {kAll, R"({"kind":"Camera"})", "error: unknown variant `Camera`, expected `Microphone`"},
      {kIndexed, R"({"kind":1})", "error: invalid value: integer `1`, expected variant index 0 <= i < 1"},
  });
  // Indices count from 0 in the order of the names, so 1 is "Screen".
  check_cases<VideoContentKind>({
      {kAll, R"({"kind":"Webcam"})", "error: unknown variant `Webcam`, expected `Camera` or `Screen`"},
      {kIndexed, R"({"kind":1})", R"({"kind":"Screen"})"},
  });
  // Index 3 is the fourth name, `ScreenWithCameraCorner`. It reads without a body key because both
  // of its sources are optional. Index 5 is one past the end.
  check_cases<LayoutKind>({
      {kAll, R"({"kind":"Fullscreen"})",
       "error: unknown variant `Fullscreen`, expected one of `Custom`, `CameraFullscreen`, `ScreenFullscreen`, "
       "`ScreenWithCameraCorner`, `ScreenWithCameraSide`"},
      {kIndexed, R"({"kind":5})", "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {kIndexed, R"({"kind":3})", R"({"kind":"ScreenWithCameraCorner","screen_source":null,"camera_source":null})"},
  });
  // Index 4 is refused before the missing body keys matter: without a variant there is no list of
  // required keys.
  check_cases<SceneTimelineSegmentKind>({
      {kAll, R"({"kind":"Text"})",
       "error: unknown variant `Text`, expected one of `VideoClip`, `AudioClip`, `Layout`, `ScreenZoom`"},
      {kIndexed, R"({"kind":4})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
  });
  // Names are matched with their exact case: "DavinciXML" differs from "DaVinciXML" by one letter
  // and is unknown. Index 2 is the third name.
  check_cases<ExportTimelineFormat>({
      {kIndexed, R"({"kind":2})", R"({"kind":"FinalCutProXML"})"},
      {kIndexed, R"({"kind":4})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {kAll, R"({"kind":"DavinciXML"})",
       "error: unknown variant `DavinciXML`, expected one of `DaVinciXML`, `PremiereProXML`, `FinalCutProXML`, `OtherXML`"},
      {kAll, R"(["PremiereProXML"])", R"({"kind":"PremiereProXML"})"},
      {kAll, R"({"kind":"OtherXML","format":1})", R"({"kind":"OtherXML"})"},
  });
}

// A tri-state patch key: absent leaves the field, null clears it, a value sets it. A plain
// patch key takes null for "no change".
TEST(SharedRules, NullablePatchFieldsAbsentNullOrSet) {
  // An absent key is left out when the patch is written back, so "no change" and "clear" stay
  // apart in the text. The records inside a patch follow the ordinary rule and write an absent
  // optional as null, as `source` in the range shows.
  check_cases<ProjectPatch>({
      {kAll, R"({})", R"({})"},
      {kAll, R"({"timeline_range":null})", R"({"timeline_range":null})"},
      {kAll, R"({"timeline_range":{"start":["Absolute",1],"end":{"kind":"Relative","scene_id":"s","scene_time":2}}})",
       R"({"timeline_range":{"start":{"kind":"Absolute","project_time":1.0},)"
       R"("end":{"kind":"Relative","scene_id":"s","scene_time":2.0},"source":null}})"},
      {kAll, R"({"active_edit_panel":null})", R"({"active_edit_panel":null})"},
      {kAll, R"({"active_edit_panel":{"kind":"Audio"}})", R"({"active_edit_panel":{"kind":"Audio"}})"},
      {kAll, R"({"take_preview_dialog":null,"recovery_dialog":null,"export_timeline_dialog":null,)"
             R"("export_recordings_dialog":null})",
       R"({"take_preview_dialog":null,"recovery_dialog":null,"export_timeline_dialog":null,"export_recordings_dialog":null})"},
      {kAll, R"({"recovery_dialog":{"medias":["m"]},"export_recordings_dialog":{"options":{}}})",
       R"({"recovery_dialog":{"medias":["m"]},"export_recordings_dialog":{"options":{"merge_audio_and_video":null}}})"},
      // Null is no change for a field that cannot be none.
      {kAll, R"({"active_tool":null,"timeline_tool":null,"storage_status":null})", R"({})"},
      {kAll, R"({"active_tool":{"kind":"Script"}})", R"({"active_tool":{"kind":"Script"}})"},
      {kAll, R"({"timeline_range":{"start":["Absolute",1]}})", "error: missing field `end`"},
  });
  // `transcription_status` may be none in the media, so its null survives the reading. `status`
  // and `kind` may not, so their nulls vanish and the patch is empty.
  check_cases<MediaPatch>({
      {kAll, R"({})", R"({})"},
      {kAll, R"({"transcription_status":null})", R"({"transcription_status":null})"},
      {kAll, R"({"transcription_status":{"kind":"Failed","error":"x"}})",
       R"({"transcription_status":{"kind":"Failed","error":"x"}})"},
      {kAll, R"({"status":null,"kind":null})", R"({})"},
  });
  // The configuration given without a region gains a null region. This null belongs to the nested
  // value and is not a patch key that clears something.
  check_cases<ProjectSourcePatch>({
      {kAll, R"({"preferred_source_configuration":null})", R"({"preferred_source_configuration":null})"},
      {kAll, R"({"preferred_source_configuration":{"kind":"Screen"}})",
       R"({"preferred_source_configuration":{"kind":"Screen","region":null}})"},
      {kAll, R"({"enabled":null})", R"({})"},
  });
  // An empty list of layers is a value that sets the field; it must not be confused with the null
  // that clears it.
  check_cases<PlaybackPatch>({
      {kAll, R"({"video_metadata":null})", R"({"video_metadata":null})"},
      {kAll, R"({"video_metadata":{"layers":[]}})", R"({"video_metadata":{"layers":[]}})"},
  });
}

// The room reserved ahead is capped; whatever an object holds is still read whole.
TEST(SharedRules, LargeObjectsAndArraysAreReadWhole) {
  // In the first text the tag is known before the unknown keys arrive. In the second all 20000
  // have to be held until the tag is found, and the wanted key comes after them.
  check_cases<TimelinePosition>({
      {kAll, "{\"kind\":\"Absolute\"," + filler(20000) + "\"project_time\":5}", R"({"kind":"Absolute","project_time":5.0})"},
      {kAll, "{" + filler(20000) + "\"kind\":\"Absolute\",\"project_time\":5}", R"({"kind":"Absolute","project_time":5.0})"},
  });
  // A variant without a body drops all the entries held before its tag.
  check_cases<ProjectStorageStatus>({
      {kAll, "{" + filler(20000) + "\"kind\":\"Saved\"}", R"({"kind":"Saved"})"},
  });
  // The filler ends with a comma, as the text put in front of the project keys requires. The
  // result must equal the one without filler.
  EXPECT_EQ(outcome<Project>(kContent, project_object(filler(20000))), kProjectRead);
  EXPECT_EQ(outcome<Project>(kValue, project_object(filler(20000))), kProjectRead);
  std::string array = "[\"Custom\",[";
  // Each element is a source in array form with its seven fields, the last one null. The comma is
  // put before every element except the first.
  for (int i = 0; i < 40000; ++i) array += std::string(i ? "," : "") + "[\"Camera:0\",0,0,1,1,0,null]";
  array += "]]";
  for (unsigned p : {kContent, kValue, kText}) {
    const auto layout = read<LayoutKind>(p, array);
    // std::get throws if another variant was read. The count is checked instead of the text, which
    // would be very long.
    ASSERT_EQ(std::get<LayoutKind::Custom>(layout.value).sources.size(), 40000u) << path_name(p);
  }
}

// ---------------------------------------------------------------------------------------
// The two renderings of a failure: the command path says "null" and prints the shortest
// float; the task-payload path says "unit value" and prints plain decimals with ".0".

TEST(TaskPayloadFlavour, NullAndFloatsInMessages) {
  // Each row holds an input and its two messages, first the command path's, then the task-payload
  // path's. The last row fails on a boolean two levels down and has the same message in both, so
  // the flavour changes only what it should.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows{
      {R"({"id":"t","started_at":null,"clips":{}})",
       {"invalid type: null, expected f64", "invalid type: unit value, expected f64"}},
      {R"({"id":null,"started_at":0,"clips":{}})",
       {"invalid type: null, expected a string", "invalid type: unit value, expected a string"}},
      {R"({"id":"t","started_at":0,"clips":null})",
       {"invalid type: null, expected a map", "invalid type: unit value, expected a map"}},
      {R"({"id":"t","started_at":0,"clips":{"c":{"id":"c","media":"m","source":"s","start_offset":0,"duration":true}}})",
       {"invalid type: boolean `true`, expected f64", "invalid type: boolean `true`, expected f64"}},
  };
  for (const auto& [input, messages] : rows) {
    EXPECT_EQ(outcome<Take>(kContent, input), "error: " + messages.first) << input;
    EXPECT_EQ(outcome<Take>(kErased, input), "error: " + messages.second) << input;
  }
  // The number as written in the input, then its two renderings. 1.5e-7 becomes 0.00000015 and
  // 1e20 is written out in full, while 2.0 and 0.5 look the same in both.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> floats{
      {"1e20", {"1e20", "100000000000000000000.0"}},
      {"2.0", {"2.0", "2.0"}},
      {"0.5", {"0.5", "0.5"}},
      {"1.5e-7", {"1.5e-7", "0.00000015"}},
      {"-3e16", {"-3e16", "-30000000000000000.0"}},
  };
  for (const auto& [number, printed] : floats) {
    // `layer_index` is an integer field, so any float is refused there and its rendering appears
    // in the message.
    const std::string input = R"({"content_kind":null,"layer_index":)" + number + "}";
    EXPECT_EQ(outcome<LayoutSource>(kContent, input),
              "error: invalid type: floating point `" + printed.first + "`, expected i32");
    EXPECT_EQ(outcome<LayoutSource>(kErased, input),
              "error: invalid type: floating point `" + printed.second + "`, expected i32");
    // A float tag too.
    EXPECT_EQ(outcome<TimelineTool>(kErased, R"({"kind":)" + number + "}"),
              "error: invalid type: floating point `" + printed.second + "`, expected variant identifier");
  }
  // Both flavours accept and refuse the same input.
  EXPECT_EQ(outcome<Take>(kErased, R"({"id":"t","started_at":1,"clips":{}})"),
            outcome<Take>(kContent, R"({"id":"t","started_at":1,"clips":{}})"));
}

// The records and enums that a whole project brings into a task payload, each refusing a
// null in the task-payload flavour.
TEST(TaskPayloadFlavour, TheRecordsAndEnumsOfAProjectInATask) {
  // Takes the type wrapped in an empty value, so that a plain call can pass it; the lambda unwraps
  // it again as T.
  const auto null_is = [](auto tag, std::string_view expected) {
    using T = typename decltype(tag)::type;
    // The expected text is written in the flavour's own words, because this goes straight to
    // `outcome` and not through `check_cases`, which would adapt it.
    EXPECT_EQ(outcome<T>(kErased, "null"), "error: invalid type: unit value, expected " + std::string(expected));
  };
  null_is(std::type_identity<RenderTarget>{}, "struct RenderTarget");
  null_is(std::type_identity<ProjectSource>{}, "struct ProjectSource");
  null_is(std::type_identity<SceneTimeline>{}, "struct SceneTimeline");
  null_is(std::type_identity<TimelineRange>{}, "struct TimelineRange");
  null_is(std::type_identity<Transcription>{}, "struct Transcription");
  null_is(std::type_identity<VideoMetadata>{}, "struct VideoMetadata");
  null_is(std::type_identity<RecoveryDialog>{}, "struct RecoveryDialog");
  null_is(std::type_identity<Project>{}, "struct Project");
  null_is(std::type_identity<Scene>{}, "struct Scene");
  null_is(std::type_identity<Take>{}, "struct Take");
  null_is(std::type_identity<Clip>{}, "struct Clip");
  null_is(std::type_identity<Media>{}, "struct Media");
  null_is(std::type_identity<Playback>{}, "struct Playback");
  null_is(std::type_identity<Advice>{}, "struct Advice");
  null_is(std::type_identity<TakePreviewDialog>{}, "struct TakePreviewDialog");
  null_is(std::type_identity<TimelineSelection>{}, "struct TimelineSelection");
  null_is(std::type_identity<SceneTimelineSegment>{}, "struct SceneTimelineSegment");
  null_is(std::type_identity<TranscriptionSegment>{}, "struct TranscriptionSegment");
  null_is(std::type_identity<TranscriptionToken>{}, "struct TranscriptionToken");
  null_is(std::type_identity<VideoLayerMetadata>{}, "struct VideoLayerMetadata");
  null_is(std::type_identity<MediaStatus>{}, "internally tagged enum MediaStatus");
  null_is(std::type_identity<TimelineTool>{}, "internally tagged enum TimelineTool");
  null_is(std::type_identity<PlaybackStatus>{}, "internally tagged enum PlaybackStatus");
  null_is(std::type_identity<ActiveEditPanel>{}, "internally tagged enum ActiveEditPanel");
  null_is(std::type_identity<SceneTimelineSegmentKind>{}, "internally tagged enum SceneTimelineSegmentKind");
  null_is(std::type_identity<LayoutKind>{}, "internally tagged enum LayoutKind");
  null_is(std::type_identity<SourceKind>{}, "internally tagged enum SourceKind");
  null_is(std::type_identity<MediaKind>{}, "internally tagged enum MediaKind");
  // A nested failure keeps the flavour on its way up.
  EXPECT_EQ(outcome<Project>(kErased, std::regex_replace(project_object(), std::regex(R"("closing":false)"),
                                                         R"("closing":null)")),
            "error: invalid type: unit value, expected a boolean");
  // The null sits inside a layout in object form, which is the body element of a segment kind in
  // array form. The body is read from buffered content, and the flavour has to be passed on with
  // it.
  EXPECT_EQ(outcome<SceneTimelineSegmentKind>(kErased, R"(["Layout",{"kind":"Custom","sources":null}])"),
            "error: invalid type: unit value, expected a sequence");
}

// ---------------------------------------------------------------------------------------
// What is particular to single types.

TEST(ProjectRecord, RequiredAndOptionalMembers) {
  // The minimal object gains the 8 optional members as null and floats in place of the integer
  // times.
  EXPECT_EQ(outcome<Project>(kContent, project_object()), kProjectRead);
  // The 8 optional members given as null, and a key that the project does not know. The comma at
  // the end lets the regular keys follow.
  const std::string nulls =
      R"("active_scene":null,"active_edit_panel":null,"is_transcript_panel_active":null,"take_preview_dialog":null,)"
      R"("timeline_range":null,"recovery_dialog":null,"export_timeline_dialog":null,"export_recordings_dialog":null,)"
      R"("version":3,)";
  // Absent and null optional members read alike. With several keys missing, the error names the
  // first in the order of the record: {"scenes":{}} lacks twelve and names `id`. The other rows
  // cut or replace one member by a pattern; if a pattern matched nothing, the object would read
  // well and the row would fail.
  check_cases<Project>({
      {kAll, project_object(nulls), kProjectRead},
      {kAll, "{}", "error: missing field `id`"},
      {kAll, R"({"scenes":{}})", "error: missing field `id`"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("closing":false)"), R"("closing":null)"),
       "error: invalid type: null, expected a boolean"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("advices":\{\},)"), ""), "error: missing field `advices`"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("storage_status":\{"kind":"Saved"\},)"), ""),
       "error: missing field `storage_status`"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("timeline_tool":\{"kind":"Cut"\})"), R"("timeline_tool":"Cut")"),
       R"(error: invalid type: string "Cut", expected internally tagged enum TimelineTool)"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("timeline_selection":\[\])"), R"("timeline_selection":null)"),
       "error: invalid type: null, expected a sequence"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("medias":\{\})"), R"("medias":[])"),
       "error: invalid type: sequence, expected a map"},
      {kAll, std::regex_replace(project_object(), std::regex(R"("name":"P")"), R"("name":5)"),
       "error: invalid type: integer `5`, expected a string"},
  });
  // The positional form: 21 elements, the optional ones null.
  nlohmann::json array = nlohmann::json::array();
  const nlohmann::json object = parse_value(kProjectRead);
  // The JSON value does not keep the order of the keys, so the positions are taken from the
  // reader's own record. `at` throws if the expected text lacks one of its keys.
  for (const auto& f : tavmir_serde::Serde<Project>::record()->fields) array.push_back(object.at(f.wire));
  const std::string text = tavmir_serde::value_to_text(array);
  check_cases<Project>({{kAll, text, kProjectRead}});
  // Dropping the last element, `closing`, leaves 20.
  array.erase(array.size() - 1);
  EXPECT_EQ(outcome<Project>(kContent, tavmir_serde::value_to_text(array)),
            "error: invalid length 20, expected struct Project with 21 elements");
  // The two elements pushed onto the remaining 20 make 22: `closing` again and one too many.
  array.push_back(false);
  array.push_back(0);
  EXPECT_EQ(outcome<Project>(kContent, tavmir_serde::value_to_text(array)),
            "error: invalid length 22, expected 21 elements in sequence");

  // A map of projects keeps the later of two equal ids.
  using Projects = std::map<std::string, Project>;
  // Two entries with the key "a", the first named P and the second Q. A repeated key is an error
  // in a record but not in a map, where the later entry replaces the earlier.
  const std::string twice = R"({"a":)" + project_object() + R"(,"a":)" +
                            std::regex_replace(project_object(), std::regex(R"("name":"P")"), R"("name":"Q")") + "}";
  EXPECT_EQ(read<Projects>(kContent, twice).at("a").name, "Q");
  EXPECT_EQ(outcome<Projects>(kContent, "null"), "error: invalid type: null, expected a map");
  // A map refuses null, whereas the optional around it takes null for "no value" before the map
  // reader is asked.
  EXPECT_EQ(outcome<std::optional<Projects>>(kContent, "null"), "null");
}

TEST(ScenesTakesClips, Members) {
  // The order key is a string that may hold any character. The raw literal leaves the escapes to
  // the JSON parser: U+0000 is written back as an escape, U+FFFF as its three UTF-8 bytes.
  check_cases<Scene>({
      {kAll, R"({"id":"s","seq":"a","takes":{},"timeline":{"segments":{}}})",
       R"({"id":"s","seq":"a","name":null,"script":null,"last_script_update":null,"takes":{},"timeline":{"segments":{}}})"},
      {kAll, R"({"id":"s","takes":{},"timeline":{"segments":{}}})", "error: missing field `seq`"},
      {kAll, R"({"id":"s","seq":"a"})", "error: missing field `takes`"},
      {kAll, R"({"id":"s","seq":5,"takes":{},"timeline":{"segments":{}}})",
       "error: invalid type: integer `5`, expected a string"},
      {kAll, R"({"id":"s","seq":"\u0000 ~\uffff","takes":{},"timeline":{"segments":{}}})",
       "{\"id\":\"s\",\"seq\":\"\\u0000 ~\xef\xbf\xbf\",\"name\":null,\"script\":null,\"last_script_update\":null,"
       "\"takes\":{},\"timeline\":{\"segments\":{}}}"},
  });
  // The clips are required even when there are none: an empty object is accepted, a missing key
  // and an empty array are not.
  check_cases<Take>({
      {kAll, R"({"id":"t","name":null,"started_at":1.5,"ended_at":null,"clips":{}})",
       R"({"id":"t","name":null,"started_at":1.5,"ended_at":null,"clips":{}})"},
      {kAll, R"({"id":"t","started_at":0})", "error: missing field `clips`"},
      {kAll, R"({"id":"t","started_at":0,"clips":[]})", "error: invalid type: sequence, expected a map"},
  });
  // Map keys are not compared with the ids inside; a repeated key keeps the later value.
  const auto take = read<Take>(kContent, R"({"id":"t","started_at":0,"clips":{"x":{"id":"c","media":"m","source":"s",)"
                                         R"("start_offset":1},"x":{"id":"d","media":"m","source":"s","start_offset":2}}})");
  ASSERT_EQ(take.clips.size(), 1u);
  EXPECT_EQ(take.clips.at("x").id, "d");
  // Of the members other than `duration`, none has a default: a missing `start_offset` is not
  // taken for 0.
  check_cases<Clip>({
      {kAll, R"({"id":"c","media":"m","source":"s"})", "error: missing field `start_offset`"},
      {kAll, R"({"id":"c","start_offset":0})", "error: missing field `media`"},
  });
}

TEST(MediaRecords, Members) {
  // The five required members. The text ends with the closing brace, which a row below cuts off to
  // add more keys.
  const std::string minimal =
      R"({"id":"m","kind":{"kind":"Video"},"status":{"kind":"Recording"},"source":"s","project_source":"p"})";
  const std::string read_back =
      R"({"id":"m","kind":{"kind":"Video"},"status":{"kind":"Recording"},"source":"s","project_source":"p",)"
      R"("duration":null,"transcription_status":null,"hidden_cursor":null,"location":null,"cursor_tracking_location":null})";
  // The second row removes the closing brace, appends three optional keys as null and closes the
  // object again; the result is the same as without them. The array with nine elements lacks just
  // the last optional path and is still refused.
  check_cases<Media>({
      {kAll, minimal, read_back},
      {kAll, minimal.substr(0, minimal.size() - 1) + R"(,"duration":null,"location":null,"hidden_cursor":null})", read_back},
      {kAll, R"({"id":"m","status":{"kind":"Ready"},"project_source":"p"})", "error: missing field `kind`"},
      {kAll, R"(["m",["Video"],["Ready"],"s","p",null,null,null,null])",
       "error: invalid length 9, expected struct Media with 10 elements"},
      {kAll, R"(["m",["Audio"],["Recovering",0.5],"s","p",null,null,null,null,null])",
       R"({"id":"m","kind":{"kind":"Audio"},"status":{"kind":"Recovering","progress":0.5},"source":"s","project_source":"p",)"
       R"("duration":null,"transcription_status":null,"hidden_cursor":null,"location":null,"cursor_tracking_location":null})"},
      {kAll, R"({"id":"m","kind":{"kind":"audio"},"status":{"kind":"Ready"},"source":"s","project_source":"p"})",
       "error: unknown variant `audio`, expected `Video` or `Audio`"},
      {kAll, R"({"id":"m","kind":"Video","status":{"kind":"Ready"},"source":"s","project_source":"p"})",
       R"(error: invalid type: string "Video", expected internally tagged enum MediaKind)"},
  });
  // The progress is not limited to the range 0 to 1: 42 is kept. Recovering and Error each need
  // their own key, and the key of the other variant is skipped.
  check_cases<MediaStatus>({
      {kAll, R"({"kind":"Recovering","progress":42})", R"({"kind":"Recovering","progress":42.0})"},
      {kAll, R"({"kind":"Recovering"})", "error: missing field `progress`"},
      {kAll, R"({"kind":"Error","error":"disk","progress":1})", R"({"kind":"Error","error":"disk"})"},
      {kAll, R"(["Error"])", "error: invalid length 0, expected struct variant MediaStatus::Error with 1 element"},
      {kIndexed, R"({"kind":3,"error":"x"})", R"({"kind":"Error","error":"x"})"},
      {kIndexed, R"({"kind":4})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {kValue, R"({"kind":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {kAll, "null", "error: invalid type: null, expected internally tagged enum MediaStatus"},
  });
  // One bad element fails the whole list, here the second, which is an empty object. The message
  // does not say which element it was.
  check_cases<std::vector<Media>>({
      {kAll, "null", "error: invalid type: null, expected a sequence"},
      {kAll, "[]", "[]"},
      {kAll, "[" + minimal + ",{}]", "error: missing field `id`"},
  });
}

TEST(SceneTimeline, SegmentsAndKinds) {
  check_cases<SceneTimelineSegment>({
      // `edited` is a plain boolean: null is refused, not taken for false.
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":null,"order":0,"created_at":0})",
       "error: invalid type: null, expected a boolean"},
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":1,"order":0,"created_at":0})",
       "error: invalid type: integer `1`, expected a boolean"},
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":{"kind":"Layout"},"edited":true})", "error: missing field `order`"},
      {kAll, R"({"id":"g","start":0,"duration":1,"kind":null,"edited":true,"order":0,"created_at":0})",
       "error: invalid type: null, expected internally tagged enum SceneTimelineSegmentKind"},
  });
  // The segments are a map by id, so an empty array is refused even though it holds nothing.
  check_cases<SceneTimeline>({
      {kAll, "{}", "error: missing field `segments`"},
      {kAll, R"({"segments":[]})", "error: invalid type: sequence, expected a map"},
  });
  // When several keys are missing, the first in the order of the variant is named: without
  // `scene_id` and `clip_start` the error is `scene_id`. The index 1 selects the audio clip, and
  // the optional keys it was not given are written back as null.
  check_cases<SceneTimelineSegmentKind>({
      {kAll, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":-1})",
       R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":-1.0,"collapse_group_id":null,)"
       R"("content_kind":null})"},
      {kAll, R"({"kind":"VideoClip","take_id":"t","clip_id":"c"})", "error: missing field `scene_id`"},
      {kAll, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c"})", "error: missing field `clip_start`"},
      {kAll, R"({"kind":"Layout","layout_kind":null})", R"({"kind":"Layout","layout_kind":null})"},
      {kAll, R"({"kind":"ScreenZoom","screen_zoom":null,"zoom":2})", R"({"kind":"ScreenZoom","screen_zoom":null})"},
      {kIndexed, R"({"kind":1,"scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":"Quality"}})",
       R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.0,"collapse_group_id":null,)"
       R"("volume_filter":null,"noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Quality"},"content_kind":null})"},
      {kAll, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":"Auto"})",
       R"(error: invalid type: string "Auto", expected internally tagged enum NoiseCancellingMode)"},
      {kIndexed, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":3}})",
       "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      // "Camera" and "Screen" name video content; an audio clip knows only the microphone.
      {kAll, R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Camera"}})",
       "error: unknown variant `Camera`, expected `Microphone`"},
      {kAll, R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Microphone"}})",
       "error: unknown variant `Microphone`, expected `Camera` or `Screen`"},
  });
}

TEST(LayoutsAndZoom, Members) {
  // `Custom` requires its list, which may be empty but not null, while the sources of the other
  // layouts are optional and become null when absent.
  check_cases<LayoutKind>({
      {kAll, R"({"kind":"ScreenWithCameraSide"})", R"({"kind":"ScreenWithCameraSide","screen_source":null,"camera_source":null})"},
      {kAll, R"({"kind":"Custom"})", "error: missing field `sources`"},
      {kAll, R"({"kind":"Custom","sources":[]})", R"({"kind":"Custom","sources":[]})"},
      {kAll, R"({"kind":"Custom","sources":null})", "error: invalid type: null, expected a sequence"},
      {kAll, R"({"kind":"Custom","sources":[null]})", "error: invalid type: null, expected struct CustomLayoutSource"},
      // Keys of another variant are skipped.
      {kAll, R"({"kind":"ScreenFullscreen","camera_source":{"layer_index":0}})", R"({"kind":"ScreenFullscreen","screen_source":null})"},
      {kAll, R"({"kind":"ScreenFullscreen","screen_source":true})",
       "error: invalid type: boolean `true`, expected struct LayoutSource"},
  });
  // A negative layer index is accepted. In the last row the content kind "Camera" has no body, so
  // the `width` beside it is skipped.
  check_cases<LayoutSource>({
      {kAll, R"({"layer_index":-1})", R"({"content_kind":null,"layer_index":-1})"},
      {kAll, R"({"content_kind":{"kind":"Screen"}})", "error: missing field `layer_index`"},
      {kAll, R"([null,2])", R"({"content_kind":null,"layer_index":2})"},
      // In a layout source "Camera" is a video content kind, not a source configuration.
      {kAll, R"({"content_kind":{"kind":"Camera","width":1},"layer_index":0})", R"({"content_kind":{"kind":"Camera"},"layer_index":0})"},
  });
  // The first row lacks both `x` and `width`, and `x` is named because it stands first. A negative
  // width passes: the reader checks the type, not whether the rectangle makes sense.
  check_cases<CustomLayoutSource>({
      {kAll, R"({"id":"Camera:0","y":0,"height":1,"border_radius":0})", "error: missing field `x`"},
      {kAll, R"({"id":"Camera:0","x":0,"y":0,"width":-10,"height":1,"border_radius":0})",
       R"({"id":"Camera:0","x":0,"y":0,"width":-10,"height":1,"border_radius":0,"hide_on_cursor_overlap":null})"},
  });
  // Every member is optional, so an empty object is a valid update with nothing in it. The update
  // itself may not be null, and the reset flag takes a boolean, not 1.
  check_cases<LayoutUpdate>({
      {kAll, "{}", R"({"layout_kind":null,"reset_layout_kind":null})"},
      {kAll, R"({"reset_layout_kind":1})", "error: invalid type: integer `1`, expected a boolean"},
      {kAll, "null", "error: invalid type: null, expected struct LayoutUpdate"},
  });
  // Ratios outside 0 to 1 are kept as they are. The focus point may be absent or null, but a
  // `Position` needs both ratios, and `x_ratio` is named first when both are missing.
  check_cases<ScreenZoom>({
      {kAll, R"({"zoom_factor":null,"focus_point":null})", R"({"zoom_factor":null,"focus_point":null})"},
      {kAll, R"([1.5,null])", R"({"zoom_factor":1.5,"focus_point":null})"},
      {kAll, R"([1.5])", "error: invalid length 1, expected struct ScreenZoom with 2 elements"},
      {kAll, R"({"focus_point":["Position",0.1,0.9]})",
       R"({"zoom_factor":null,"focus_point":{"kind":"Position","x_ratio":0.1,"y_ratio":0.9}})"},
      {kAll, R"({"focus_point":{"kind":"Position","y_ratio":1}})", "error: missing field `x_ratio`"},
      {kAll, R"({"focus_point":{"kind":"Position"}})", "error: missing field `x_ratio`"},
      {kAll, R"({"focus_point":{"kind":"Position","x_ratio":1.5,"y_ratio":-0.25}})",
       R"({"zoom_factor":null,"focus_point":{"kind":"Position","x_ratio":1.5,"y_ratio":-0.25}})"},
      {kAll, R"({"focus_point":{"kind":"cursor"}})", "error: unknown variant `cursor`, expected `Cursor` or `Position`"},
  });
  // The factor and the focus point each have a reset flag behind them, so the array form needs
  // four elements, and three nulls are too few.
  check_cases<ScreenZoomUpdate>({
      {kAll, "[null,null,null]", "error: invalid length 3, expected struct ScreenZoomUpdate with 4 elements"},
      {kAll, R"({"reset_focus_point":1})", "error: invalid type: integer `1`, expected a boolean"},
  });
}

TEST(Transcriptions, Members) {
  // The body of each variant is strict: a transcription may have no segments but may not be null,
  // and an error text may be empty but not null. A key of another variant, such as `progress` with
  // `Failed`, is skipped.
  check_cases<TranscriptionStatus>({
      {kAll, R"({"kind":"Pending","progress":1})", R"({"kind":"Pending","progress":1.0})"},
      {kAll, R"({"kind":"Success"})", "error: missing field `transcription`"},
      {kAll, R"({"kind":"Success","transcription":{"segments":[]}})", R"({"kind":"Success","transcription":{"segments":[]}})"},
      {kAll, R"({"kind":"Success","transcription":null})", "error: invalid type: null, expected struct Transcription"},
      {kAll, R"({"kind":"Failed","error":""})", R"({"kind":"Failed","error":""})"},
      {kAll, R"({"kind":"Failed","error":null})", "error: invalid type: null, expected a string"},
      {kAll, R"({"kind":"Failed","error":"x","progress":0.5})", R"({"kind":"Failed","error":"x"})"},
      {kAll, R"({"kind":"pending"})", "error: unknown variant `pending`, expected one of `Pending`, `Success`, `Failed`, `Cancelled`"},
  });
  // An end before the start is accepted, here 3 and -1: the reader does not compare the two times.
  check_cases<TranscriptionToken>({
      {kAll, R"({"text":"a","start":1.5,"end":2})", R"({"text":"a","start":1.5,"end":2.0})"},
      {kAll, R"(["a",0,0.48])", R"({"text":"a","start":0.0,"end":0.48})"},
      {kAll, R"({"text":"a","start":3,"end":-1})", R"({"text":"a","start":3.0,"end":-1.0})"},
      {kAll, R"({"text":"a","end":2})", "error: missing field `start`"},
      {kAll, "{}", "error: missing field `text`"},
      {kContent, R"(["a",0,1,2])", "error: invalid length 4, expected 3 elements in sequence"},
  });
  // In the last row the first token is complete and the second lacks its end. The error rises
  // unchanged through the segment.
  check_cases<TranscriptionSegment>({
      {kAll, R"({"tokens":{}})", "error: invalid type: map, expected a sequence"},
      {kAll, "[]", "error: invalid length 0, expected struct TranscriptionSegment with 1 element"},
      {kAll, R"({"tokens":[{"text":"a","start":0,"end":1},{"text":"b","start":0}]})", "error: missing field `end`"},
  });
  // On a media record, null and absence are both "no status".
  const std::string media =
      R"({"id":"m","kind":{"kind":"Audio"},"status":{"kind":"Ready"},"source":"s","project_source":"p","transcription_status":null})";
  EXPECT_FALSE(read<Media>(kContent, media).transcription_status.has_value());
}

TEST(ProjectSources, Members) {
  // The kind is checked with its own keys: a screen needs `is_window`, even when everything around
  // it is right. The array row stops after the affinities and so lacks the two optional members at
  // the end.
  check_cases<ProjectSource>({
      {kAll, R"({"id":"ps","seq":"a","name":"Cam","kind":{"kind":"Camera"},"enabled":true,"preferred_source_affinities":[]})",
       R"({"id":"ps","seq":"a","name":"Cam","kind":{"kind":"Camera"},"enabled":true,"preferred_source_affinities":[],)"
       R"("preferred_source_configuration":null,"binded_source":null})"},
      {kAll, R"({"id":"ps","seq":"a","name":"S","kind":{"kind":"Screen","is_window":false},"enabled":1,"preferred_source_affinities":[]})",
       "error: invalid type: integer `1`, expected a boolean"},
      {kAll, R"({"id":"ps","seq":"a","name":"S","kind":{"kind":"Screen"},"enabled":true,"preferred_source_affinities":[]})",
       "error: missing field `is_window`"},
      {kAll, R"(["ps","a","S",["Microphone"],true,[]])", "error: invalid length 6, expected struct ProjectSource with 8 elements"},
      // "Camera" here is a source configuration, with its three fields.
      {kAll, R"({"id":"ps","seq":"a","name":"Cam","kind":{"kind":"Camera"},"enabled":true,"preferred_source_affinities":[],)"
             R"("preferred_source_configuration":{"kind":"Camera"}})",
       "error: missing field `width`"},
  });
  // A screen without a region is complete, with index 1 as well as by name. The region takes a
  // negative origin, but its numbers are 32-bit integers, so 3000000000 is out of range.
  check_cases<SourceConfiguration>({
      {kAll, R"({"kind":"Screen"})", R"({"kind":"Screen","region":null})"},
      {kIndexed, R"({"kind":1})", R"({"kind":"Screen","region":null})"},
      {kIndexed, R"({"kind":2})", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {kAll, R"({"kind":"Microphone"})", "error: unknown variant `Microphone`, expected `Camera` or `Screen`"},
      {kAll, R"({"kind":"Screen","region":{"x":-1920,"y":0,"width":1920,"height":1080}})",
       R"({"kind":"Screen","region":{"x":-1920,"y":0,"width":1920,"height":1080}})"},
      {kAll, R"({"kind":"Screen","region":{"x":0,"y":0,"width":3000000000,"height":1}})",
       "error: invalid value: integer `3000000000`, expected i32"},
  });
  // The configuration may be null but needs its place in the array: one element is too short, two
  // are right, three are too many.
  check_cases<SourceSpec>({
      {kAll, R"(["s"])", "error: invalid length 1, expected struct SourceSpec with 2 elements"},
      {kContent, R"(["s",null,null])", "error: invalid length 3, expected 2 elements in sequence"},
      {kAll, R"(["s",null])", R"({"source":"s","configuration":null})"},
  });
  // A missing source reads as null, while the project source that the update is about has to be
  // named.
  check_cases<SourceBindingUpdate>({
      {kAll, R"({"project_source":"ps"})", R"({"project_source":"ps","source":null})"},
      {kAll, R"({"source":"s"})", "error: missing field `project_source`"},
  });
  // The body key may come before the tag. The name "Window" is no kind of its own: a window is a
  // screen with `is_window` true.
  check_cases<SourceKind>({
      {kAll, R"({"is_window":true,"kind":"Screen"})", R"({"kind":"Screen","is_window":true})"},
      {kAll, R"(["Screen",false])", R"({"kind":"Screen","is_window":false})"},
      {kAll, R"({"kind":"Window"})", "error: unknown variant `Window`, expected one of `Camera`, `Microphone`, `Screen`"},
      {kIndexed, R"({"kind":1})", R"({"kind":"Microphone"})"},
      {kValue, R"({"kind":1})", "error: invalid type: integer `1`, expected variant identifier"},
  });
}

TEST(PlaybackAndDialogs, Members) {
  // The array form may hold its status as an object, since each nested value chooses its form for
  // itself. The optional metadata at the end still needs a null in that form.
  check_cases<Playback>({
      {kAll, R"({"time":3,"duration":10,"status":{"kind":"End"}})",
       R"({"time":3.0,"duration":10.0,"status":{"kind":"End"},"video_metadata":null})"},
      {kAll, R"([0,1,{"kind":"Playing"},null])", R"({"time":0.0,"duration":1.0,"status":{"kind":"Playing"},"video_metadata":null})"},
      {kAll, R"([0,1,{"kind":"Playing"}])", "error: invalid length 3, expected struct Playback with 4 elements"},
      {kAll, R"({"time":0,"duration":1,"status":{"kind":"Idle"}})",
       "error: unknown variant `Idle`, expected one of `Playing`, `Paused`, `End`"},
      {kAll, R"({"time":"0","duration":1,"status":{"kind":"End"}})", R"(error: invalid type: string "0", expected f64)"},
  });
  // The template is the first member and optional in an object; the two sizes are not.
  check_cases<RenderTarget>({
      {kAll, R"({"width":1,"height":2})", R"({"template":null,"width":1,"height":2})"},
      {kAll, R"({"width":1})", "error: missing field `height`"},
  });
  // Negative positions are accepted. The optional flag may be left out, but a given 0 is not taken
  // for false.
  check_cases<VideoLayerMetadata>({
      {kAll, R"({"id":"l","x":-5,"y":-6,"width":1,"height":1})", "error: missing field `border_radius`"},
      {kAll, R"({"id":"l","x":-5,"y":-6,"width":1,"height":1,"border_radius":0,"hide_on_cursor_overlap":0})",
       "error: invalid type: integer `0`, expected a boolean"},
  });
  // The dialog's flag is required and never null; the request's is optional.
  check_cases<ExportTimelineDialog>({
      {kAll, R"({"format":{"kind":"OtherXML"},"export_layouts":true})", R"({"format":{"kind":"OtherXML"},"export_layouts":true})"},
      {kAll, R"({"format":{"kind":"OtherXML"},"export_layouts":null})", "error: invalid type: null, expected a boolean"},
      {kAll, R"({"format":{"kind":"OtherXML"}})", "error: missing field `export_layouts`"},
      {kAll, R"({"export_layouts":true})", "error: missing field `format`"},
      {kAll, R"({"format":"OtherXML","export_layouts":true})",
       R"(error: invalid type: string "OtherXML", expected internally tagged enum ExportTimelineFormat)"},
  });
  // Here an absent flag and a null one read the same, and both are written back as null, so the
  // text no longer tells which was given.
  check_cases<ExportTimelineOptions>({
      {kAll, R"({"format":{"kind":"OtherXML"},"export_layouts":true})", R"({"format":{"kind":"OtherXML"},"export_layouts":true})"},
      {kAll, R"({"format":{"kind":"OtherXML"},"export_layouts":null})", R"({"format":{"kind":"OtherXML"},"export_layouts":null})"},
      {kAll, R"({"format":{"kind":"OtherXML"}})", R"({"format":{"kind":"OtherXML"},"export_layouts":null})"},
  });
  // An empty list of medias is valid, but a missing one is not replaced by an empty list.
  check_cases<RecoveryDialog>({
      {kAll, R"({"medias":[]})", R"({"medias":[]})"},
      {kAll, "{}", "error: missing field `medias`"},
  });
  // The options object itself is required, although the only member it has is optional.
  check_cases<ExportRecordingsDialog>({
      {kAll, R"({"options":{}})", R"({"options":{"merge_audio_and_video":null}})"},
      {kAll, "{}", "error: missing field `options`"},
  });
}

// The application enums read by the same rules (their whole-value readers and tables).
TEST(StoreEnums, ApplicationEnums) {
  check_cases<NotificationKind>({
      {kAll, R"({"kind":"Info","extra":1})", R"({"kind":"Info"})"},
      {kAll, R"({"kind":"info"})", "error: unknown variant `info`, expected one of `Info`, `Success`, `Failure`, `Warning`"},
  });
  // A bare name is no enum value on any input. The index works on the buffered tree and is refused
  // by the JSON value.
  check_cases<ActiveProjectTool>({
      {kAll, R"("Script")", R"(error: invalid type: string "Script", expected internally tagged enum ActiveProjectTool)"},
      {kIndexed, R"({"kind":2})", R"({"kind":"Edit"})"},
      {kValue, R"({"kind":2})", "error: invalid type: integer `2`, expected variant identifier"},
      {kAll, R"({"kind":"edit"})", "error: unknown variant `edit`, expected one of `Script`, `Record`, `Edit`"},
  });
  check_cases<TimelineTool>({
      {kAll, R"({"kind":"Draw"})", "error: unknown variant `Draw`, expected `Selection` or `Cut`"},
      {kAll, R"(["Cut",0])", "error: invalid length 1, expected 0 elements in sequence"},
  });
  // `Error` has no body in this enum, so it reads without an `error` key, unlike the variant of
  // the same name in MediaStatus.
  check_cases<ProjectStorageStatus>({
      {kAll, R"({"kind":"Error"})", R"({"kind":"Error"})"},
      {kIndexed, R"({"kind":5})", "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
  });
  // `Loading` is accepted here and refused by PlaybackStatus just below: the two enums have
  // similar names but different lists.
  check_cases<PlayerStatus>({
      {kAll, R"({"kind":"Loading"})", R"({"kind":"Loading"})"},
  });
  check_cases<PlaybackStatus>({
      {kAll, R"({"kind":"Loading"})", "error: unknown variant `Loading`, expected one of `Playing`, `Paused`, `End`"},
  });
  // Index 5 is the sixth name: About, Services, Hide, HideOthers, ShowAll, Cut.
  check_cases<BuiltinMenuItem>({
      {kIndexed, R"({"kind":5})", R"({"kind":"Cut"})"},
      {kAll, R"({"kind":"Hideothers"})",
       "error: unknown variant `Hideothers`, expected one of `About`, `Services`, `Hide`, `HideOthers`, `ShowAll`, `Cut`, "
       "`Copy`, `Paste`"},
  });
  // The two bodies differ: `Failure` needs its text, while `Pending` takes a missing progress for
  // null.
  check_cases<FeedbackReportingStatus>({
      {kAll, R"({"kind":"Failure"})", "error: missing field `error`"},
      {kAll, R"({"kind":"Pending"})", R"({"kind":"Pending","progress":null})"},
  });
  // With one variant the sole valid index is 0, so 1 is already past the end.
  check_cases<SupportedSourceConfiguration>({
      {kIndexed, R"({"kind":1})", "error: invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {kAll, R"(["Camera",1920,1080,30])", R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})"},
  });
  // The last valid index is one less than the number of variants: 3 is accepted, 4 is not.
  check_cases<PlaybackQuality>({
      {kIndexed, R"({"kind":3})", R"({"kind":"Fastest"})"},
      {kIndexed, R"({"kind":4})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
  });
  check_cases<NewProjectIntent>({
      {kAll, R"({"kind":"QuickRecording"})", R"({"kind":"QuickRecording"})"},
      {kAll, "null", "error: invalid type: null, expected internally tagged enum NewProjectIntent"},
  });
  // The enum alone refuses null, as the rows above show. Inside an optional, null is read as no
  // value and written back as null.
  check_cases<std::optional<NewProjectIntent>>({{kAll, "null", "null"}});
}

// ---------------------------------------------------------------------------------------
// Every declared type: the schema's declarations, read at run time, against the types
// known here; random values through every input; and the message for a value of the wrong
// kind.

struct TypeEntry {
  std::string name;
  // A type is either a record or an enum. The code tests this pointer first and, when it is null,
  // uses `enumeration` unchecked, so the other one must then be set.
  const RecordInfo* record;
  const EnumInfo* enumeration;
  // The type itself is lost once it is in the list. These two functions keep what needs it, so
  // that tests can loop over types that have nothing in common.
  std::function<void(std::uint32_t seed)> round_trip;
  std::function<std::string(unsigned path)> wrong_kind;
};

// Makes one value of T from the seed, writes it in two ways and reads both back through the four
// inputs. The same seed should give the same value, which is why a failing test reports it.
template <class T>
void round_trip_random(std::uint32_t seed) {
  arbitrary::Gen g(seed);
  // Set for even seeds and not for odd ones, so the seeds 1 to 6 run the generator three times
  // each way.
  g.wide = seed % 2 == 0;
  const T x = arbitrary::make<T>(g);
  const std::string text = to_text(x);
  nlohmann::json value;
  tavmir_serde::to_value(x, value);
  // The first form comes from the direct writer, the second goes through a JSON value. That tree
  // holds its keys sorted, so in the second form the tag need not come first.
  for (const std::string& form : {text, tavmir_serde::value_to_text(value)}) {
    for (unsigned p : {kContent, kValue, kText, kErased}) {
      T got{};
      try {
        got = read<T>(p, form);
      } catch (const DecodeError& e) {
        ADD_FAILURE() << "read from the " << path_name(p) << " of " << form << ": " << e.what();
        // Gives up on this value after the first refusal; the inputs that remain would mostly
        // repeat the message.
        return;
      }
      // Comparing the texts spares each type an equality operator, and a mismatch shows both
      // values.
      EXPECT_EQ(to_text(got), text) << "read from the " << path_name(p) << " of " << form;
    }
  }
}

// The list is passed as an empty value from which the types are deduced. The fold adds one entry
// per type, in the order of the list.
template <class... T>
std::vector<TypeEntry> entries(boost::mp11::mp_list<T...>) {
  std::vector<TypeEntry> out;
  (out.push_back(TypeEntry{
       tavmir_serde::Serde<T>::record() ? tavmir_serde::Serde<T>::record()->name
                                        : tavmir_serde::Serde<T>::enumeration()->name,
       tavmir_serde::Serde<T>::record(), tavmir_serde::Serde<T>::enumeration(), &round_trip_random<T>,
       [](unsigned p) { return outcome<T>(p, "true"); }}),
   ...);
  return out;
}

using ProjectTypes = boost::mp11::mp_list<
    Project, ActiveProjectTool, ActiveEditPanel, ProjectStorageStatus, TimelineTool, ExportTimelineFormat,
    TakePreviewDialog, RecoveryDialog, ExportTimelineDialog, ExportRecordingsDialog, ExportRecordingsOptions, Advice,
    Scene, Take, Clip, Media, MediaKind, MediaStatus, TranscriptionStatus, Transcription, TranscriptionSegment,
    TranscriptionToken, SceneTimeline, SceneTimelineSegment, SceneTimelineSegmentKind, VideoContentKind,
    AudioContentKind, NoiseCancellingMode, LayoutKind, LayoutSource, CustomLayoutSource, ScreenZoom,
    ScreenZoomFocusPoint, ProjectSource, SourceKind, SourceConfiguration, ScreenRegion, Playback, PlaybackStatus,
    VideoMetadata, VideoLayerMetadata, RenderTarget, TimelinePosition, TimelineRange, TimelineSelection,
    ExportTimelineOptions, LayoutUpdate, ScreenZoomUpdate, SourceBindingUpdate, SourceSpec>;
using PatchTypes = boost::mp11::mp_list<ProjectPatch, ScenePatch, TakePatch, ClipPatch, MediaPatch, SceneTimelinePatch,
                                        SceneTimelineSegmentPatch, ProjectSourcePatch, PlaybackPatch, RenderTargetPatch>;
// The application enums that the store and command readers share with the project model.
using AppEnums = boost::mp11::mp_list<ActiveScreen, PlayerStatus, RecorderStatus, RecorderKind, SourceStatus,
                                      SupportedSourceConfiguration, ProjectLoadingSessionStatus, PlaybackQuality,
                                      VideoEncoderKind, NewProjectIntent, NotificationKind, AccountStatus,
                                      FeedbackReportKind, FeedbackReportingStatus, MenuItem, BuiltinMenuItem>;

const std::vector<TypeEntry>& all_types() {
  // Built on first use and then kept for the whole run, so that references to its entries stay
  // valid.
  static const std::vector<TypeEntry> all = [] {
    std::vector<TypeEntry> out = entries(ProjectTypes{});
    for (auto& e : entries(PatchTypes{})) out.push_back(std::move(e));
    for (auto& e : entries(AppEnums{})) out.push_back(std::move(e));
    return out;
  }();
  return all;
}

// Returns a reference into the list that `all_types` keeps. The tables below look types up by
// name, and a name that is not found throws, which fails the test instead of skipping the row.
const TypeEntry& type_named(std::string_view name) {
  for (const auto& e : all_types()) {
    if (e.name == name) return e;
  }
  throw std::out_of_range("no type " + std::string(name));
}

// The names that a schema file declares (records, entities, enums), in order.
std::vector<std::string> declared_in(const std::string& file) {
  std::ifstream in(std::string(TAVMIR_STORE_SCHEMA_DIR) + "/" + file);
  // ASSERT cannot be used in a function that returns a value. If the file does not open, the loop
  // reads nothing and the caller gets an empty list.
  EXPECT_TRUE(in.is_open()) << file;
  std::vector<std::string> names;
  // Matches at the start of a line after optional blanks. For "enum LayoutKind" the second group
  // is LayoutKind; what follows the name is ignored.
  const std::regex declaration(R"(^\s*(record|entity|enum)\s+([A-Za-z_][A-Za-z0-9_]*))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The match refers into `line`, so the name is copied out before the next line is read.
    if (std::regex_search(line, m, declaration)) names.push_back(m[2]);
  }
  return names;
}

TEST(DeclaredTypes, EveryProjectTypeOfTheSchemaIsCovered) {
  std::set<std::string> known;
  for (const auto& e : entries(ProjectTypes{})) known.insert(e.name);
  const auto declared = declared_in("project.tvs");
  // Both directions count: a type added to the schema but not to the list fails here, and so does
  // one that the schema no longer has. The patch types are kept out of this comparison.
  EXPECT_EQ(std::set<std::string>(declared.begin(), declared.end()), known);
  const auto app = declared_in("app.tvs");
  // Here one direction is checked: each listed enum must be declared, but the application schema
  // may declare more than this list holds.
  for (const auto& e : entries(AppEnums{})) {
    EXPECT_NE(std::find(app.begin(), app.end(), e.name), app.end()) << e.name;
  }
}

TEST(DeclaredTypes, RandomValuesThroughEveryInput) {
  for (const auto& e : all_types()) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      // The trace names the type and the seed, which is what is needed to repeat one failing
      // value.
      SCOPED_TRACE(e.name + " seed " + std::to_string(seed));
      e.round_trip(seed);
    }
  }
}

TEST(DeclaredTypes, AValueOfTheWrongKind) {
  for (const auto& e : all_types()) {
    const std::string expecting = e.record ? e.record->expecting : e.enumeration->expecting;
    // The phrase used in messages is built from the kind of type and its name, for example "struct
    // Take" or "internally tagged enum LayoutKind". Checking it first means that the messages
    // below are compared with a known text.
    EXPECT_EQ(expecting, (e.record ? "struct " : "internally tagged enum ") + e.name);
    for (unsigned p : {kContent, kValue, kText, kErased}) {
      // A boolean is neither an object nor an array, so no type in the list can accept it, and the
      // refusal comes from the outermost reader.
      EXPECT_EQ(e.wrong_kind(p), "error: invalid type: boolean `true`, expected " + expecting)
          << e.name << " read from the " << path_name(p);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The tables of names as the readers hold them.

std::string keys_of(const RecordInfo& r) {
  // Joins the key names with single blanks in the order of the record, for comparison with the
  // tables below. The order matters, since the array form assigns elements by it.
  std::string out;
  for (const auto& f : r.fields) out += (out.empty() ? "" : " ") + f.wire;
  return out;
}

// A record, or the body of a variant ("Enum::Variant").
const RecordInfo& record_named(std::string_view name) {
  // "LayoutKind::ScreenWithCameraCorner" is split into the enum and the variant, and the search
  // starts two characters after the separator begins. A name without a separator is taken for a
  // record and must not be that of an enum.
  const auto sep = name.find("::");
  if (sep == std::string_view::npos) return *type_named(name).record;
  const EnumInfo& e = *type_named(name.substr(0, sep)).enumeration;
  for (const auto& v : e.variants) {
    // The variant must have a body, because its field list is dereferenced here.
    if (v.wire == name.substr(sep + 2)) return *v.fields;
  }
  throw std::out_of_range("no variant " + std::string(name));
}

// The variant names of each enum in index order; a variant with a body shows its number of
// keys.
TEST(WireTables, VariantNamesOfTheStoreEnums) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"ActiveScreen", "NewProject ProjectLoading(1) Project(1) Settings"},
      {"PlayerStatus", "Idle Loading Playing Paused End"},
      {"PlaybackStatus", "Playing Paused End"},
      {"RecorderStatus", "Initializing Ready Recording(1) Paused(1)"},
      {"RecorderKind", "Floating Full"},
      {"SourceKind", "Camera Microphone Screen(1)"},
      {"SourceStatus", "Connected Disconnected"},
      {"SourceConfiguration", "Camera(3) Screen(1)"},
      {"SupportedSourceConfiguration", "Camera(3)"},
      {"VideoContentKind", "Camera Screen"},
      {"AudioContentKind", "Microphone"},
      {"MediaKind", "Video Audio"},
      {"TranscriptionStatus", "Pending(1) Success(1) Failed(1) Cancelled"},
      {"ProjectStorageStatus", "New Dirty Saving Saved Error"},
      {"ProjectLoadingSessionStatus", "Loading(1) Error(1)"},
      {"ActiveProjectTool", "Script Record Edit"},
      {"ActiveEditPanel", "Layout Audio Zoom"},
      {"TimelineTool", "Selection Cut"},
      {"TimelinePosition", "Relative(2) Absolute(1)"},
      {"SceneTimelineSegmentKind", "VideoClip(6) AudioClip(9) Layout(1) ScreenZoom(1)"},
      {"LayoutKind", "Custom(1) CameraFullscreen(1) ScreenFullscreen(1) ScreenWithCameraCorner(2) ScreenWithCameraSide(2)"},
      {"ScreenZoomFocusPoint", "Cursor Position(2)"},
      {"NoiseCancellingMode", "Auto Speed Quality"},
      {"ExportTimelineFormat", "DaVinciXML PremiereProXML FinalCutProXML OtherXML"},
      {"VideoEncoderKind", "Hardware HardwareLegacy"},
      {"PlaybackQuality", "Best Balanced Fast Fastest"},
      {"NewProjectIntent", "Structured QuickRecording"},
      {"NotificationKind", "Info Success Failure Warning"},
      {"AccountStatus", "LoggedOut LoggedIn Offline"},
      {"FeedbackReportKind", "Idea Bug UrgentBug"},
      {"FeedbackReportingStatus", "Pending(1) Success Failure(1)"},
      {"MenuItem", "Item(7) Submenu(5) Builtin(5) Checkbox(8) Separator(2)"},
      {"BuiltinMenuItem", "About Services Hide HideOthers ShowAll Cut Copy Paste"},
      // Not in the tables above; specified with the command tags.
      {"MediaStatus", "Recording Ready Recovering(1) Error(1)"},
  };
  for (const auto& [name, expected] : table) {
    // Names in this table must be enums: the pointer is null for a record and is not tested.
    const EnumInfo& e = *type_named(name).enumeration;
    EXPECT_EQ(e.tag, "kind") << name;
    std::string got;
    for (std::size_t i = 0; i < e.variants.size(); ++i) {
      const auto& v = e.variants[i];
      // The enum holds its names twice, as a plain list and within the variants. Both have to
      // agree position by position.
      EXPECT_EQ(std::string(e.wire_names[i]), v.wire);
      got += (got.empty() ? "" : " ") + v.wire;
      // Variants without a body are printed bare, and their field list is not touched. For
      // MediaStatus this gives "Recording Ready Recovering(1) Error(1)".
      if (v.kind != tavmir_serde::VariantKind::unit) got += "(" + std::to_string(v.fields->fields.size()) + ")";
    }
    EXPECT_EQ(got, expected) << name;
    // The range in the message must follow the number of variants: five give "variant index 0 <= i
    // < 5".
    EXPECT_EQ(e.index_expecting, "variant index 0 <= i < " + std::to_string(e.variants.size())) << name;
  }
}

// A patch table by its rule: a keyed map's suffixed keys follow its key, an ordered list's
// come before it.
std::string patch_keys(const RecordInfo& record, const std::set<std::string>& maps, const std::set<std::string>& lists) {
  // Derives the key list of a patch from its record: the fields in order, with the suffixed keys
  // put in around those that are maps or lists. A field in neither set is copied as it is.
  std::string out;
  const auto add = [&](const std::string& k) { out += (out.empty() ? "" : " ") + k; };
  for (const auto& f : record.fields) {
    if (lists.contains(f.wire)) {
      // For `timeline_selection` this adds the insert, remove and append keys, and the plain key
      // comes fourth.
      for (const char* s : {"_linsert", "_lremove", "_lappend"}) add(f.wire + s);
    }
    add(f.wire);
    if (maps.contains(f.wire)) {
      // For `clips` the plain key is already there, and the insert and remove keys follow it.
      for (const char* s : {"_minsert", "_mremove"}) add(f.wire + s);
    }
  }
  return out;
}

TEST(WireTables, KeysOfTheProjectModelRecords) {
  // These lists are written out by hand, order included. Moving a member changes which element of
  // an array form it receives, and the rows here would show it.
  const std::vector<std::pair<std::string, std::string>> table{
      {"Project",
       "id name scenes sources medias playback render_target active_tool active_scene active_edit_panel "
       "is_transcript_panel_active take_preview_dialog storage_status timeline_selection timeline_range timeline_tool "
       "recovery_dialog advices export_timeline_dialog export_recordings_dialog closing"},
      {"Scene", "id seq name script last_script_update takes timeline"},
      {"Take", "id name started_at ended_at clips"},
      {"Clip", "id media source start_offset duration"},
      {"Media", "id kind status source project_source duration transcription_status hidden_cursor location "
                "cursor_tracking_location"},
      {"SceneTimeline", "segments"},
      {"SceneTimelineSegment", "id start duration kind edited group order created_at"},
      {"SceneTimelineSegmentKind::VideoClip", "scene_id take_id clip_id clip_start collapse_group_id content_kind"},
      {"SceneTimelineSegmentKind::AudioClip",
       "scene_id take_id clip_id clip_start collapse_group_id volume_filter noise_cancelling_filter "
       "noise_cancelling_mode content_kind"},
      {"ProjectSource",
       "id seq name kind enabled preferred_source_affinities preferred_source_configuration binded_source"},
      {"Playback", "time duration status video_metadata"},
      {"RenderTarget", "template width height"},
      {"TakePreviewDialog", "scene_id take_id main_clip_id"},
      {"ExportTimelineDialog", "format export_layouts"},
      {"ExportTimelineOptions", "format export_layouts"},
      {"ExportRecordingsOptions", "merge_audio_and_video"},
      {"TimelineSelection", "scene_id segment_id"},
      {"TimelineRange", "start end source"},
      {"TimelinePosition::Relative", "scene_id scene_time"},
      {"LayoutKind::ScreenWithCameraCorner", "screen_source camera_source"},
      {"LayoutKind::ScreenWithCameraSide", "screen_source camera_source"},
      {"LayoutSource", "content_kind layer_index"},
      {"CustomLayoutSource", "id x y width height border_radius hide_on_cursor_overlap"},
      {"VideoLayerMetadata", "id x y width height border_radius hide_on_cursor_overlap"},
      {"LayoutUpdate", "layout_kind reset_layout_kind"},
      {"ScreenZoom", "zoom_factor focus_point"},
      {"ScreenZoomUpdate", "zoom_factor reset_zoom_factor focus_point reset_focus_point"},
      // The other records that a whole project brings into a task payload.
      {"Transcription", "segments"},
      {"TranscriptionSegment", "tokens"},
      {"TranscriptionToken", "text start end"},
      {"VideoMetadata", "layers"},
      {"RecoveryDialog", "medias"},
      {"Advice", "id message element_tour_id"},
      {"ProjectPatch",
       "id name scenes scenes_minsert scenes_mremove sources sources_minsert sources_mremove medias medias_minsert "
       "medias_mremove playback render_target active_tool active_scene active_edit_panel is_transcript_panel_active "
       "take_preview_dialog storage_status timeline_selection_linsert timeline_selection_lremove "
       "timeline_selection_lappend timeline_selection timeline_range timeline_tool recovery_dialog advices "
       "advices_minsert advices_mremove export_timeline_dialog export_recordings_dialog closing"},
      {"ProjectSourcePatch",
       "id seq name kind enabled preferred_source_affinities_linsert preferred_source_affinities_lremove "
       "preferred_source_affinities_lappend preferred_source_affinities preferred_source_configuration binded_source"},
  };
  // A name with "::" reaches the body of a variant, whose keys are listed without the tag.
  for (const auto& [name, expected] : table) EXPECT_EQ(keys_of(record_named(name)), expected) << name;

  // The other patch tables follow from their records by the rule, with their key counts.
  struct PatchRow {
    std::string patch, record;
    std::size_t count;
    // The fields of the record that get suffixed keys in the patch, by their plain names.
    std::set<std::string> maps, lists;
  };
  // The counts follow from the rule: a map adds two keys and a list three. A project has 21
  // members, four maps and one list, so 21 + 8 + 3 = 32; a project source has 8 + 3 = 11.
  const std::vector<PatchRow> patches{
      {"ProjectPatch", "Project", 32, {"scenes", "sources", "medias", "advices"}, {"timeline_selection"}},
      {"ScenePatch", "Scene", 9, {"takes"}, {}},
      {"TakePatch", "Take", 7, {"clips"}, {}},
      {"SceneTimelinePatch", "SceneTimeline", 3, {"segments"}, {}},
      {"ProjectSourcePatch", "ProjectSource", 11, {}, {"preferred_source_affinities"}},
      {"ClipPatch", "Clip", 5, {}, {}},
      {"MediaPatch", "Media", 10, {}, {}},
      {"PlaybackPatch", "Playback", 4, {}, {}},
      {"RenderTargetPatch", "RenderTarget", 3, {}, {}},
      {"SceneTimelineSegmentPatch", "SceneTimelineSegment", 8, {}, {}},
  };
  for (const auto& row : patches) {
    const RecordInfo& patch = record_named(row.patch);
    // Checked against a written number and not only against the derived list, which would follow a
    // field added to both record and patch without a failure.
    EXPECT_EQ(patch.fields.size(), row.count) << row.patch;
    EXPECT_EQ(keys_of(patch), patch_keys(record_named(row.record), row.maps, row.lists)) << row.patch;
  }

  // The index form selects by these positions; a suffixed key is unknown to the record.
  EXPECT_EQ(record_named("Project").match("scenes_minsert"), -1);
  // Counted from 0: id, name, scenes, scenes_minsert.
  EXPECT_EQ(record_named("ProjectPatch").match("scenes_minsert"), 3);
  // Keys are matched with their exact case, and -1 stands for an unknown key.
  EXPECT_EQ(record_named("Project").match("Scenes"), -1);
  EXPECT_EQ(record_named("VideoLayerMetadata").match("X"), -1);
  // The five members of a take occupy 0 to 4, with `clips` last, so its insert key is at 5. A clip
  // patch has no map and does not know the key at all.
  EXPECT_EQ(record_named("TakePatch").match("clips_minsert"), 5);
  EXPECT_EQ(record_named("ClipPatch").match("clips_minsert"), -1);
}

}  // namespace project_readers_test

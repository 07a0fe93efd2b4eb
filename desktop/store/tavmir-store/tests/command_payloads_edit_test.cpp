// Payloads of the editing half of the commands (timeline edits, zoom and audio, deletion and
// transcription, exports, shell requests, dialogs, scenes, takes and media, the account,
// feedback and settings) on every input path: the shapes, orders and number rules that are
// data of each payload rather than of the generic record rule, the bad-input tables, the
// debug text that keeps secrets out of log lines, and the key tables of the command
// payloads, scopes and menu items as the schema declares them.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/project_store.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace command_payloads_edit_test {

using namespace tavmir_store;
using namespace read_paths;
using tavmir_serde::RecordInfo;

// This text stands in inputs and, through the same placeholder, in expected outputs, so it has to
// be in the form the writer produces: no spaces, keys in written order, and a fractional number. A
// whole number would invite the rewriting that NumberFields shows for f64, where 3 comes back as
// 3.0.
constexpr std::string_view kPos = R"({"kind":"Absolute","project_time":1.5})";
// One entry with both keys spelled out, again in written form, so a case can compare the output
// with the same text it put in.
constexpr std::string_view kSel = R"([{"scene_id":"s","segment_id":"g"}])";

// `{"kind":"<tag>",<rest>}` with the placeholders $P (a position) and $S (a selection) filled in.
std::string object(std::string_view tag, std::string_view rest = "") {
  // The text up to the tag's opening quote, `{"kind":`, is eight characters long, and array() cuts
  // exactly that many. A space or another key in front would break the positional form without a
  // compile error.
  std::string out = R"({"kind":")" + std::string(tag) + "\"";
  // The comma goes in only when something follows. With no rest the result is `{"kind":"x"}`,
  // which is still valid JSON, and array() turns it into `["x"]`.
  if (!rest.empty()) out += "," + std::string(rest);
  out += "}";
  // Each turn searches from the start again, so the loop ends only because kPos itself contains no
  // `$P`. It works on raw text: a `$P` inside a quoted string would be filled in as well. The 2 is
  // the length of the placeholder.
  for (std::size_t at; (at = out.find("$P")) != std::string::npos;) out.replace(at, 2, kPos);
  // The same rule holds here: kSel must not contain `$S`. It is filled in after the positions, so
  // a `$P` inside kSel would stay as it is.
  for (std::size_t at; (at = out.find("$S")) != std::string::npos;) out.replace(at, 2, kSel);
  return out;
}

// The positional form: `["<tag>",<rest>]`.
std::string array(std::string_view tag, std::string_view rest = "") {
  // object() does not look at the rest, so bare values pass through it as well as `"key":value`
  // pairs, and the placeholders are already filled in when the text comes back.
  std::string out = object(tag, rest);
  // Drops `{"kind":` and keeps the quoted tag: `{"kind":"a",null}` becomes `["a",null}` here, and
  // the next step closes it.
  out.replace(0, 8, "[");
  // object() appends the closing brace last and the placeholders stand before it, so the final
  // character is that brace even after the replacements.
  out.back() = ']';
  return out;
}

// Expected results share one string column: either the JSON written back or this prefix with the
// message. Written commands start with a brace, so the two cannot be confused.
std::string error(std::string_view message) { return "error: " + std::string(message); }

// ---------------------------------------------------------------------------------------
// Bad input.

TEST(EditPayloads, SplitShapesAndTheOrderOfErrors) {
  // One required key and one optional key, which is enough to tell a missing field, a field filled
  // in with null and a wrong element count apart.
  const std::string split = "project.timeline.split";
  // The normal form that several different inputs must arrive at: position first, and an absent
  // selection written as an explicit null. Reversed keys, unknown keys and the positional form are
  // all compared with this one text.
  const std::string read = object(split, "\"position\":$P,\"selection\":null");
  // Each row holds the input paths it applies to, the input and the expected result. The counts in
  // the length errors leave out the tag: `["<tag>",$P]` is length 1 of 2. Rows with a repeated key
  // are split by path: for selection null and then 7, kContent and kText report the duplicate
  // without judging the 7, while kValue has only the 7 left and reports its type.
  check_cases<CommandKind>({
      {kAll, object(split), error("missing field `position`")},
      {kAll, object(split, "\"position\":$P"), read},
      {kAll, object(split, "\"selection\":null,\"position\":$P"), read},
      {kAll, object(split, "\"Position\":$P"), error("missing field `position`")},
      {kAll, object(split, "\"position\":$P,\"range\":[1,{\"x\":null}],\"selection\":$S"),
       object(split, "\"position\":$P,\"selection\":$S")},
      {kAll, array(split), error("invalid length 0, expected struct variant CommandKind::ProjectTimelineSplit with 2 elements")},
      {kAll, array(split, "$P"), error("invalid length 1, expected struct variant CommandKind::ProjectTimelineSplit with 2 elements")},
      {kAll, array(split, "$P,null"), read},
      {kAll, array(split, "$P,null,\"x\""), error("invalid length 3, expected 2 elements in sequence")},
      {kAll, array(split, "null,$S"), error("invalid type: null, expected internally tagged enum TimelinePosition")},
      {kAll, object(split, "\"position\":{\"project_time\":1}"), error("missing field `kind`")},
      // Entries in the order written: a bad value before a repeated key, a repeated key
      // (even after null) before a missing one. A JSON value keeps one of two equal keys.
      {kContent | kText, object(split, "\"selection\":\"s\",\"position\":$P,\"position\":$P"),
       error("invalid type: string \"s\", expected a sequence")},
      {kContent | kText, object(split, "\"selection\":null,\"selection\":7"), error("duplicate field `selection`")},
      {kContent | kText, object(split, "\"u\":1,\"u\":[],\"position\":$P"), read},
      {kValue, object(split, "\"selection\":null,\"selection\":7"), error("invalid type: integer `7`, expected a sequence")},
  });
}

// The object form fills a missing optional key with null, but the positional form has no names to
// tell which element was left out. So `{}` after the tag is accepted where two nulls out of three
// elements are an error.
TEST(EditPayloads, AllOptionalPayloadsStillNeedEveryElement) {
  // All three fields of this payload are optional, so no missing-field error can hide the
  // difference between the two forms.
  const std::string cut = "project.timeline.cut_range";
  // The expected text for both the object without keys and the array of three nulls: each absent
  // field is written out, in table order.
  const std::string none = object(cut, R"("range":null,"selection":null,"collapse":null)");
  // A payload with a single field, which also pins the singular wording "with 1 element" in the
  // length error.
  const std::string transparency = "settings.teleprompter_transparency.update";
  // Nested arrays count as one element: `[$P,$P,null],$S` is a range and a selection, hence length
  // 2 of 3. A bad value is reported before missing keys are looked for: the layout for a range
  // fails on its own `kind`, whereas the empty layout for a selection passes and the missing
  // selection is reported instead. Numbers are not range-checked here, so a transparency of -1 is
  // accepted and written as -1.0.
  check_cases<CommandKind>({
      {kAll, object(cut), none},
      {kAll, array(cut, "null,null,null"), none},
      {kAll, array(cut), error("invalid length 0, expected struct variant CommandKind::ProjectTimelineCutRange with 3 elements")},
      {kAll, array(cut, "null,null"),
       error("invalid length 2, expected struct variant CommandKind::ProjectTimelineCutRange with 3 elements")},
      {kAll, array("project.timeline.clip_left_trim", "[$P,$P,null],$S"),
       error("invalid length 2, expected struct variant CommandKind::ProjectTimelineClipLeftTrim with 3 elements")},
      {kAll, array(cut, "[$P,$P,\"camera\"],[],false"),
       object(cut, R"("range":{"start":$P,"end":$P,"source":"camera"},"selection":[],"collapse":false)")},
      {kAll, object(transparency), object(transparency, "\"teleprompter_transparency\":null")},
      {kAll, array(transparency),
       error("invalid length 0, expected struct variant CommandKind::SettingsTeleprompterTransparencyUpdate with 1 element")},
      {kAll, array(transparency, "null"), object(transparency, "\"teleprompter_transparency\":null")},
      {kAll, object(transparency, "\"teleprompter_transparency\":\"0.5\""),
       error("invalid type: string \"0.5\", expected f64")},
      {kAll, object("request.settings.teleprompter_transparency.update", "\"teleprompter_transparency\":-1"),
       object("request.settings.teleprompter_transparency.update", "\"teleprompter_transparency\":-1.0")},
      {kAll, object("project.timeline.transcription.change_text", "\"new_text\":5"),
       error("invalid type: integer `5`, expected a string")},
      {kAll, object("project.timeline.move"), error("missing field `earliest_position`")},
      {kAll, object("project.timeline.layout.update_for_selection", "\"layout\":{}"), error("missing field `selection`")},
      {kAll, object("project.timeline.layout.update_for_range", "\"range\":[$P,$P,null],\"layout\":{\"sources\":[]}"),
       error("missing field `kind`")},
      {kAll, object("project.timeline.delete", "\"selection\":[],\"prefers_collapsing\":\"yes\""),
       error("invalid type: string \"yes\", expected a boolean")},
  });
}

// ---------------------------------------------------------------------------------------
// Numbers: integers into f64, and the ranges and kinds of i32.

TEST(EditPayloads, NumberFields) {
  // Its only field is an i32, so the cases at the edge of the range are not mixed up with errors
  // from other fields.
  const std::string cancel = "request.project.export_video.cancel";
  // An f64 next to a required list. Here a null selection is an error, unlike in the split
  // payload, where null stands for no selection.
  const std::string volume = "project.timeline.audio.volume.update";
  // For i32, 2147483647 (2^31 - 1) is the last accepted value; one more is an invalid value, and
  // 1920.0 is an invalid type although it is whole. The other direction is open: an integer is
  // accepted for an f64 and comes back with a decimal point, so 3 is written as 3.0. Quoted
  // numbers are rejected for both. The swapped positional pairs show that elements are read
  // strictly by place: a sequence where the volume belongs fails at once.
  check_cases<CommandKind>({
      {kAll, object(cancel, "\"task_id\":-1"), object(cancel, "\"task_id\":-1")},
      {kAll, object(cancel, "\"task_id\":2147483647"), object(cancel, "\"task_id\":2147483647")},
      {kAll, object(cancel, "\"task_id\":2147483648"), error("invalid value: integer `2147483648`, expected i32")},
      {kAll, object("request.project.export_timeline.cancel", "\"task_id\":3000000000"),
       error("invalid value: integer `3000000000`, expected i32")},
      {kAll, object("request.project.export_recordings.cancel", "\"task_id\":1920.0"),
       error("invalid type: floating point `1920.0`, expected i32")},
      {kAll, object(cancel, "\"task_id\":\"7\""), error("invalid type: string \"7\", expected i32")},
      {kAll, object(cancel, "\"taskId\":7"), error("missing field `task_id`")},
      {kAll, object("project.scene.split", "\"position\":-1"), object("project.scene.split", "\"position\":-1")},
      {kAll, object("request.project.scene.split", "\"position\":1.5"), error("invalid type: floating point `1.5`, expected i32")},
      {kAll, object(volume, "\"volume\":3,\"selection\":[]"), object(volume, "\"volume\":3.0,\"selection\":[]")},
      {kAll, array(volume, "-6,[]"), object(volume, "\"volume\":-6.0,\"selection\":[]")},
      {kAll, array(volume, "[],0.5"), error("invalid type: sequence, expected f64")},
      {kAll, object(volume, "\"volume\":null,\"selection\":[]"), error("invalid type: null, expected f64")},
      {kAll, object(volume, "\"selection\":null,\"volume\":1"), error("invalid type: null, expected a sequence")},
      {kAll, object("project.timeline.audio.noise_cancelling.strength.update", "\"strength\":true,\"selection\":[]"),
       error("invalid type: boolean `true`, expected f64")},
      {kAll, object("take.ended_at.update", "\"ended_at\":1700000000"),
       object("take.ended_at.update", "\"ended_at\":1700000000.0")},
      {kAll, object("take.ended_at.update", "\"ended_at\":\"1700000000\""),
       error("invalid type: string \"1700000000\", expected f64")},
      {kAll, object("media.duration.update", "\"duration\":3"), object("media.duration.update", "\"duration\":3.0")},
      {kAll, object("media.duration.update"), object("media.duration.update", "\"duration\":null")},
      {kAll, array("clip.start_offset.update_all_for_media", "-0.25,\"m\""),
       object("clip.start_offset.update_all_for_media", "\"start_offset\":-0.25,\"media_id\":\"m\"")},
      {kAll, array("clip.start_offset.update_all_for_media", "\"m\",0.25"),
       error("invalid type: string \"m\", expected f64")},
      {kAll, object("clip.start_offset.update_all_for_media", "\"media_id\":\"m\""), error("missing field `start_offset`")},
      {kAll, object("clip.start_offset.update_all_for_media", "\"start_offset\":0"), error("missing field `media_id`")},
  });
}

// ---------------------------------------------------------------------------------------
// Orders and keys that are data: each payload keeps its own.

TEST(EditPayloads, OrdersAndKeysOfTheirOwn) {
  // The payload whose neighbour keys run after, before; `project.scenes.move` has them the other
  // way round.
  const std::string create = "project.scene.create";
  // This scene is spliced into inputs and outputs alike, so it carries each of its nulls and keeps
  // the written key order. Leaving out a null key would make the output longer than the text it is
  // compared with.
  const std::string scene = R"({"id":"s","seq":"a","name":null,"script":null,"last_script_update":null,"takes":{},)"
                            R"("timeline":{"segments":{}}})";
  // The before and after keys take the same kind of value, so swapping them in a table raises no
  // type error; only the positional rows notice. `null,"c"` for a move must give before null and
  // after "c", while `"a","b"` for a create must give after "a" and before "b". Repeated keys also
  // differ by container: a record reports a duplicate field, but the params map keeps the last
  // value, so `a` ends as "2". Unknown keys are dropped, as with `reset_zoom_factor` in the zoom
  // for a range.
  check_cases<CommandKind>({
      // Scenes: create takes (after, before), move (before, after).
      {kAll, array("project.scenes.move", R"(["a","b"],null,"c")"),
       object("project.scenes.move", R"("scenes":["a","b"],"before":null,"after":"c")")},
      {kAll, array(create, scene + R"(,"a","b",true)"),
       object(create, R"("scene":)" + scene + R"(,"after":"a","before":"b","prevent_focus":true)")},
      {kAll, object(create, R"("scene":)" + scene), object(create, R"("scene":)" + scene + R"(,"after":null,"before":null,"prevent_focus":null)")},
      {kAll, array(create, scene + R"(,"a","b")"),
       error("invalid length 3, expected struct variant CommandKind::ProjectSceneCreate with 4 elements")},
      {kAll, object(create, R"("Scene":)" + scene), error("missing field `scene`")},
      // Exports: the timeline dialog's record under `options`, the recordings dialog's under `dialog`.
      {kAll, object("project.export_timeline_dialog.update", R"("options":{"format":{"kind":"OtherXML"},"export_layouts":true})"),
       object("project.export_timeline_dialog.update", R"("options":{"format":{"kind":"OtherXML"},"export_layouts":true})")},
      {kAll, object("project.export_timeline_dialog.update", R"("options":{"format":{"kind":"OtherXML"}})"),
       error("missing field `export_layouts`")},
      {kAll, object("project.export_recordings_dialog.update", R"("options":{"options":{}})"), error("missing field `dialog`")},
      {kAll, object("project.export_recordings_dialog.update", R"("dialog":{"options":{}})"),
       object("project.export_recordings_dialog.update", R"("dialog":{"options":{"merge_audio_and_video":null}})")},
      {kAll, object("request.project.export_timeline", R"("options":{"format":{"kind":"DaVinciXML"}})"),
       object("request.project.export_timeline", R"("options":{"format":{"kind":"DaVinciXML"},"export_layouts":null})")},
      {kAll, object("request.project.export_timeline", R"("options":null)"),
       error("invalid type: null, expected struct ExportTimelineOptions")},
      // Zoom: the update record under `screen_zoom` for the selection, the zoom for a range.
      {kAll, object("project.timeline.screen_zoom.update_for_selection", R"("selection":[],"screen_zoom":{"reset_zoom_factor":true})"),
       object("project.timeline.screen_zoom.update_for_selection",
              R"("selection":[],"screen_zoom":{"zoom_factor":null,"reset_zoom_factor":true,"focus_point":null,"reset_focus_point":null})")},
      {kAll, object("project.timeline.screen_zoom.create_for_range", R"("range":[$P,$P,null],"screen_zoom":{"reset_zoom_factor":true})"),
       object("project.timeline.screen_zoom.create_for_range",
              R"("range":{"start":$P,"end":$P,"source":null},"screen_zoom":{"zoom_factor":null,"focus_point":null})")},
      {kAll, object("project.timeline.audio.noise_cancelling.mode.update", R"("mode":"Speed","selection":[])"),
       error("invalid type: string \"Speed\", expected internally tagged enum NoiseCancellingMode")},
      // Deletion and transcription.
      {kAll, array("request.project.contents.delete", "false,false"),
       object("request.project.contents.delete", R"("delete_medias":false,"delete_takes":false)")},
      {kAll, object("project.contents.delete", R"("delete_medias":1,"delete_takes":true)"),
       error("invalid type: integer `1`, expected a boolean")},
      {kAll, object("request.cancel_transcriptions", R"("medias":"m")"), error("invalid type: string \"m\", expected a sequence")},
      {kAll, object("media.transcription_status.update", R"("status":"Cancelled")"),
       error("invalid type: string \"Cancelled\", expected internally tagged enum TranscriptionStatus")},
      {kContent | kText, object("media.transcription_status.update", R"("status":null,"status":null)"),
       error("duplicate field `status`")},
      // Media and takes.
      {kAll, array("media.location.update", R"("/a.mp4")"),
       error("invalid length 1, expected struct variant CommandKind::MediaLocationUpdate with 2 elements")},
      {kAll, object("media.status.update", R"("status":{"kind":"Error","error":"gone"})"),
       object("media.status.update", R"("status":{"kind":"Error","error":"gone"})")},
      {kAll, object("take.create", R"("take":{"id":"t","name":null,"started_at":1,"ended_at":null,"clips":{}})"),
       error("missing field `medias`")},
      {kContent | kText, object("take.create", R"("medias":[],"medias":[])"), error("duplicate field `medias`")},
      {kAll, array("request.take.delete"), error("invalid length 0, expected struct variant CommandKind::RequestTakeDelete with 1 element")},
      // Shell, analytics and dialogs.
      {kAll, array("request.event.track", R"("opened")"),
       error("invalid length 1, expected struct variant CommandKind::RequestEventTrack with 2 elements")},
      {kAll, object("request.event.track", R"("name":"opened","params":{"from":1})"), error("invalid type: integer `1`, expected a string")},
      {kContent | kText, object("request.event.track", R"("name":"opened","params":{"a":"1","a":"2"})"),
       object("request.event.track", R"("name":"opened","params":{"a":"2"})")},
      {kAll, object("request.open_url", R"("url":null)"), error("invalid type: null, expected a string")},
      {kAll, object("account.update", R"("account":{"account_id":"x"})"), error("missing field `status`")},
      {kAll, object("project.recovery_dialog.open", R"("dialog":[])"), error("missing field `medias`")},
      {kAll, object("project.recovery_dialog.medias.add", R"("medias":["m","m"])"),
       object("project.recovery_dialog.medias.add", R"("medias":["m","m"])")},
      // Feedback and settings: enums are tagged objects, never bare strings.
      {kAll, object("feedback_reporting.dialog.open", R"("initial_kind":"Bug")"),
       error("invalid type: string \"Bug\", expected internally tagged enum FeedbackReportKind")},
      {kAll, object("feedback_reporting.draft.kind.update", R"("initial_kind":{"kind":"Bug"})"), error("missing field `report_kind`")},
      {kAll, object("feedback_reporting.status.update", R"("status":{"kind":"Done"})"),
       error("unknown variant `Done`, expected one of `Pending`, `Success`, `Failure`")},
      {kAll, object("feedback_reporting.draft.update", R"("draft":{"kind":{"kind":"Idea"}})"), error("missing field `attachment_paths`")},
      // A numeric tag selects by position on the buffered tree only.
      {kContent, object("settings.playback_quality.update", R"("playback_quality":{"kind":3})"),
       object("settings.playback_quality.update", R"("playback_quality":{"kind":"Fastest"})")},
      {kAll, object("settings.playback_quality.update", R"("playback_quality":"Fastest")"),
       error("invalid type: string \"Fastest\", expected internally tagged enum PlaybackQuality")},
      {kAll, object("settings.preferred_video_encoder.update", R"("preferred_video_encoder":{"kind":"HardwareLegacy","x":1})"),
       object("settings.preferred_video_encoder.update", R"("preferred_video_encoder":{"kind":"HardwareLegacy"})")},
      {kAll, object("settings.preserve_original_cursor.update", R"("preserve_original_cursor":1)"),
       error("invalid type: integer `1`, expected a boolean")},
      {kAll, object("settings.update", R"("settings":[true,false,true,{"kind":"Best"},true,false,null,{"kind":"Hardware"},false])"),
       error("invalid length 9, expected struct Settings with 10 elements")},
  });
}

// ---------------------------------------------------------------------------------------
// Log lines never show a sign-in token, nor a link that may carry one.

TEST(EditPayloads, DebugTextHidesTokensAndLinks) {
  // The parameter is the whole command, so each payload passed in is first turned into a
  // CommandKind and takes the same route to text as a command does, not that of a bare payload.
  const auto text = [](const CommandKind& kind) { return tavmir_serde::debug_string(kind); };
  const std::string short_token = text(CommandKind::RequestAccountAuthorize{"t0k"});
  // Three hundred characters against three: if the text gave away the length, or a piece of the
  // token, the two results would differ.
  const std::string long_token = text(CommandKind::RequestAccountAuthorize{std::string(300, 'k')});
  // The field name stays visible, so a log line still tells which command ran; only the value is
  // replaced, and without quotes.
  EXPECT_EQ(short_token, "RequestAccountAuthorize { token: <hidden> }");
  EXPECT_EQ(long_token, short_token);
  // The link is hidden as a whole, scheme included, because the token is part of its path.
  EXPECT_EQ(text(CommandKind::RequestDeepLinkOpen{"tavmir://auth/t0k"}), "RequestDeepLinkOpen { url: <hidden> }");
  // Inside an envelope and inside a notification action alike.
  GenericCommand authorize;
  // The outer envelope is built in two steps so that the token sits one level below the command
  // that gets printed.
  authorize.kind = CommandKind::RequestAccountAuthorize{"t0k"};
  Notification notification;
  notification.actions.push_back(NotificationAction{"Sign in", authorize, std::nullopt, std::nullopt});
  // The text now passes through the notification, its list of actions, the action's command and
  // that command's kind. Hiding has to hold at the innermost level, whichever type starts the
  // printing.
  const std::string nested = text(CommandKind::NotificationCreate{notification});
  // This check gives the next one its meaning: if the actions were not printed at all, the token
  // would be absent too and the search for it would prove nothing.
  EXPECT_NE(nested.find("RequestAccountAuthorize { token: <hidden> }"), std::string::npos) << nested;
  EXPECT_EQ(nested.find("t0k"), std::string::npos) << nested;
  // The other payloads show every field.
  EXPECT_EQ(text(CommandKind::RequestOpenUrl{"https://example.org/a"}), R"(RequestOpenUrl { url: "https://example.org/a" })");
  // Guards against hiding too much: ordinary fields keep their values, with strings quoted and
  // numbers bare.
  EXPECT_EQ(text(CommandKind::ClipStartOffsetUpdateAllForMedia{0.5, "m"}),
            R"(ClipStartOffsetUpdateAllForMedia { start_offset: 0.5, media_id: "m" })");
  // Reading and writing keep the token.
  const std::string wire = R"({"kind":"request.account.authorize","token":"t0k"})";
  // Hiding belongs to the debug text alone. If it reached the writer, the command would arrive
  // with a placeholder instead of its token, so the round trip has to give back the same text on
  // each path.
  for (unsigned p : {kContent, kValue, kText}) EXPECT_EQ(tavmir_serde::to_text(read_paths::read<CommandKind>(p, wire)), wire);
}

// ---------------------------------------------------------------------------------------
// Key tables, as the readers match keys: the command payloads, the scopes and the menu items.

std::string keys(const RecordInfo& r) {
  // Joins the wire keys with single spaces in table order, giving one string per record. A
  // renamed, moved, added or lost key then shows up in a single comparison. A record without
  // fields gives an empty string.
  std::string out;
  for (const auto& f : r.fields) out += (out.empty() ? "" : " ") + f.wire;
  return out;
}

// T must be a type with a record table, since the pointer is dereferenced as it comes. The result
// is a reference to that table, which lets the rows below hold it without a copy.
template <class T>
const RecordInfo& record_of() {
  return *tavmir_serde::Serde<T>::record();
}

// Looks a variant up by its name, such as "PlayerUpdate", not by its wire tag "player.update". The
// pointer leads into the enumeration's own list, which is what lets the test below work out the
// variant's index by subtraction.
const tavmir_serde::VariantInfo* variant_of(const tavmir_serde::EnumInfo& e, std::string_view name) {
  for (const auto& v : e.variants) {
    if (v.name == name) return &v;
  }
  // Callers either test for null or must pass a name that is known to exist.
  return nullptr;
}

// One expected row. The two names are kept separately so that the test can find a variant by one
// and check the other.
struct PayloadTable {
  std::string_view command;
  std::string_view wire;
  // Written exactly as keys() joins them: single spaces, and in the order in which the positional
  // form takes its elements.
  std::string_view keys;
};

// Every command read through a key table of its own, in the order of the tags.
const std::vector<PayloadTable> kPayloadTables = {
    {"AppActivityLatestProjectSourcesConfigsUpdate", "app.activity.latest_project_sources_configs.update", "latest_project_id"},
    {"RequestPlayerRegister", "request.player.register", "session_id medias autoplay"},
    {"RequestPlayerSeek", "request.player.seek", "session_id time"},
    {"PlayerUpdate", "player.update", "time duration status"},
    {"RequestRecorderOpen", "request.recorder.open", "start_countdown target"},
    {"RequestRecorderStopRecording", "request.recorder.stop_recording", "close_recorder show_preview"},
    {"SourcesUpdate", "sources.update", "sources removals hard_refresh"},
    {"PlaybackUpdate", "playback.update", "time duration status video_metadata"},
    {"RequestProjectCreate", "request.project.create", "template intent"},
    {"RequestProjectOpen", "request.project.open", "project_path template create_if_not_exist"},
    {"RequestProjectDuplicate", "request.project.duplicate", "project_path project_id"},
    {"RequestProjectDelete", "request.project.delete", "project_id project_path"},
    {"ProjectSourceBindingUpdate", "project.source.binding.update", "source configuration"},
    {"ProjectTimelineSelectionUpdate", "project.timeline_selection.update", "selection prevent_group_selection"},
    {"ProjectTimelineTakeAddToScene", "project.timeline.take.add_to_scene", "take_scene_id take_id replace_matching"},
    {"ProjectTimelineClipRightTrim", "project.timeline.clip_right_trim", "range selection collapse"},
    {"ProjectTimelineClipRightUntrim", "project.timeline.clip_right_untrim", "range selection shift"},
    {"ProjectTimelineClipLeftUntrim", "project.timeline.clip_left_untrim", "range selection shift"},
    {"ProjectTimelineClipLeftTrim", "project.timeline.clip_left_trim", "range selection collapse"},
    {"ProjectTimelineCutRange", "project.timeline.cut_range", "range selection collapse"},
    {"ProjectTimelineTranscriptionChangeText", "project.timeline.transcription.change_text", "range selection new_text"},
    {"ProjectTimelineMove", "project.timeline.move", "earliest_position selection"},
    {"ProjectTimelineSplit", "project.timeline.split", "position selection"},
    {"ProjectTimelineDelete", "project.timeline.delete", "selection prefers_collapsing"},
    {"ProjectTimelineLayoutUpdateForRange", "project.timeline.layout.update_for_range", "range layout select_segment"},
    {"ProjectTimelineLayoutUpdateForSelection", "project.timeline.layout.update_for_selection", "selection layout"},
    {"ProjectTimelineScreenZoomCreateForRange", "project.timeline.screen_zoom.create_for_range", "range screen_zoom"},
    {"ProjectTimelineScreenZoomUpdateForSelection", "project.timeline.screen_zoom.update_for_selection",
     "selection screen_zoom"},
    {"ProjectTimelineAudioVolumeUpdate", "project.timeline.audio.volume.update", "volume selection"},
    {"ProjectTimelineAudioNoiseCancellingStrengthUpdate", "project.timeline.audio.noise_cancelling.strength.update",
     "strength selection"},
    {"RequestProjectContentsDelete", "request.project.contents.delete", "delete_medias delete_takes"},
    {"ProjectContentsDelete", "project.contents.delete", "delete_medias delete_takes"},
    {"ProjectSceneCreate", "project.scene.create", "scene after before prevent_focus"},
    {"ProjectScenesMove", "project.scenes.move", "scenes before after"},
    {"RequestTakeDelete", "request.take.delete", "close_take_preview_dialog"},
    {"MediaLocationUpdate", "media.location.update", "location cursor_tracking_location"},
    {"ClipStartOffsetUpdateAllForMedia", "clip.start_offset.update_all_for_media", "start_offset media_id"},
    {"SettingsUseSourceTimestampsSynchronizationUpdate", "settings.use_source_timestamps_synchronization.update",
     "use_source_timestamps_synchronization"},
    {"SettingsPlaybackQualityUpdate", "settings.playback_quality.update", "playback_quality"},
    {"SettingsShowFloatingRecorderLabelsUpdate", "settings.show_floating_recorder_labels.update",
     "show_floating_recorder_labels"},
    {"SettingsShowRecorderPreviewGridUpdate", "settings.show_recorder_preview_grid.update", "show_recorder_preview_grid"},
    {"RequestSettingsTeleprompterTransparencyUpdate", "request.settings.teleprompter_transparency.update",
     "teleprompter_transparency"},
    {"SettingsTeleprompterTransparencyUpdate", "settings.teleprompter_transparency.update", "teleprompter_transparency"},
    {"SettingsPreferredVideoEncoderUpdate", "settings.preferred_video_encoder.update", "preferred_video_encoder"},
    {"SettingsPreserveOriginalCursorUpdate", "settings.preserve_original_cursor.update", "preserve_original_cursor"},
    {"SettingsShowScreenCaptureOverlayUpdate", "settings.show_screen_capture_overlay.update", "show_screen_capture_overlay"},
};

// Runs the rows in three steps: the payload tables with their order, then keys that look alike but
// differ in place or presence, then the scopes and menu items.
TEST(KeyTables, CommandPayloadsScopesAndMenuItems) {
  const auto& commands = *tavmir_serde::Serde<CommandKind>::enumeration();
  // Holds the index of the previous row plus one, so that 0 can mean "no row yet".
  std::size_t last_position = 0;
  for (const auto& t : kPayloadTables) {
    // The rows share the same checks, so the tag is attached to each failure to tell which row it
    // came from.
    SCOPED_TRACE(std::string(t.wire));
    const auto* v = variant_of(commands, t.command);
    // Has to stop the test rather than just record a failure, because the lines below dereference
    // the pointer.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->wire, t.wire);
    // The difference is a valid index only because the pointer came from this same list.
    const auto position = static_cast<std::size_t>(v - commands.variants.data());
    // The comparison is strict, so a row listed twice fails as well as one out of order. Adding
    // one makes the first row work: index 0 gives 1 > 0, where the bare index would give 0 > 0.
    // Gaps between rows are allowed.
    EXPECT_GT(position + 1, last_position) << "out of the order of the tags";
    last_position = position + 1;
    // A payload without a table is a failure of its own row only. The loop goes on to the next row
    // instead of reading through a null pointer, and the position has already been updated, so the
    // order check carries on.
    if (v->undeclared || v->fields == nullptr) {
      ADD_FAILURE() << "the payload of " << t.command << " is not declared";
      continue;
    }
    EXPECT_EQ(keys(*v->fields), t.keys);
    // The tag key is the command reader's, never a payload key.
    EXPECT_EQ(v->fields->match("kind"), -1);
  }

  // An undeclared payload has no table: an empty one fails the checks below without a crash.
  static const RecordInfo none{};
  // The return type is written out because a lambda would otherwise return a copy. The empty table
  // is static, so a reference to it stays valid after the call.
  const auto payload = [&](std::string_view name) -> const RecordInfo& {
    const auto* v = variant_of(commands, name);
    // The name must exist in the enumeration; only a missing table is caught here, and then
    // match() is asked of a record without fields.
    return v->undeclared || v->fields == nullptr ? none : *v->fields;
  };
  // Payloads that share a store record's table.
  EXPECT_EQ(keys(payload("PlaybackUpdate")), keys(record_of<Playback>()));
  // Together with the row for PlaybackUpdate this ties three tables to the same keys, so a field
  // added to one of them must be added to the others.
  EXPECT_EQ(keys(payload("PlaybackUpdate")), keys(record_of<PlaybackPatch>()));
  EXPECT_EQ(keys(payload("ProjectSourceBindingUpdate")), keys(record_of<SourceSpec>()));
  // The same key at another place, or none.
  EXPECT_EQ(payload("ProjectTimelineClipLeftUntrim").match("shift"), 2);
  // match() gives a key's index, or -1 when the table lacks it. Trim and untrim differ in their
  // third key only: collapse for one, shift for the other, and neither accepts its neighbour's.
  EXPECT_EQ(payload("ProjectTimelineClipLeftTrim").match("shift"), -1);
  EXPECT_EQ(payload("ProjectTimelineClipLeftTrim").match("collapse"), 2);
  EXPECT_EQ(payload("ProjectTimelineClipLeftUntrim").match("collapse"), -1);
  // Duplicate has the path first and delete has the id first, so the same two positional values
  // mean different things to the two commands.
  EXPECT_EQ(payload("RequestProjectDuplicate").match("project_id"), 1);
  EXPECT_EQ(payload("RequestProjectDelete").match("project_id"), 0);
  EXPECT_EQ(payload("ProjectScenesMove").match("after"), 2);
  EXPECT_EQ(payload("ProjectSceneCreate").match("after"), 1);
  // Keys are matched with their case; a capital letter makes the key unknown.
  EXPECT_EQ(payload("ProjectSceneCreate").match("Scene"), -1);

  // The record is held by reference, so the tables named here must outlive the list.
  struct Table {
    const RecordInfo& record;
    std::string keys;
  };
  const auto& menu = *tavmir_serde::Serde<MenuItem>::enumeration();
  // The menu rows dereference the lookup and the field table directly, so each name has to be a
  // declared variant. SceneScope and SceneTimelineScope have equal keys and each keeps a row of
  // its own.
  const std::vector<Table> tables = {
      {record_of<ClipScope>(), "project_id take_id clip_id scene_id"},
      {record_of<TakeScope>(), "project_id take_id scene_id"},
      {record_of<MediaScope>(), "media_id project_id"},
      {record_of<SceneScope>(), "project_id scene_id"},
      {record_of<SceneTimelineScope>(), "project_id scene_id"},
      {record_of<SceneTimelineSegmentScope>(), "scene_timeline_segment_id project_id scene_id"},
      {record_of<ProjectSourceScope>(), "project_id project_source_id"},
      {record_of<NotificationScope>(), "notification_id"},
      {record_of<ProjectLoadingSessionScope>(), "project_loading_session_id"},
      {*variant_of(menu, "Item")->fields, "id label enabled primary secondary command accelerator"},
      {*variant_of(menu, "Checkbox")->fields, "id label enabled checked primary secondary command accelerator"},
      {*variant_of(menu, "Submenu")->fields, "label enabled primary secondary items"},
      {*variant_of(menu, "Builtin")->fields, "label enabled primary secondary item"},
      {*variant_of(menu, "Separator")->fields, "primary secondary"},
      {record_of<MenuItemAccellerator>(), "shift meta alt control cmd_or_control key"},
  };
  // The record's name is added to the message because the keys alone do not identify a row: two of
  // the scopes have the same ones.
  for (const auto& t : tables) EXPECT_EQ(keys(t.record), t.keys) << t.record.name;
  EXPECT_EQ(record_of<ClipScope>().match("scene_id"), 3);
  EXPECT_EQ(record_of<MediaScope>().match("media_id"), 0);
  // `item` and `items` sit at the same index, 4, in two different variants. The pair of checks
  // with -1 and 4 shows that one is not taken for a prefix of the other.
  EXPECT_EQ(variant_of(menu, "Builtin")->fields->match("item"), 4);
  EXPECT_EQ(variant_of(menu, "Builtin")->fields->match("items"), -1);
  EXPECT_EQ(variant_of(menu, "Submenu")->fields->match("items"), 4);
  EXPECT_EQ(variant_of(menu, "Checkbox")->fields->match("checked"), 3);
  // `checked` stands at index 3 and pushes the keys after it back by one: the accelerator is at 7
  // here and at 6 in Item.
  EXPECT_EQ(variant_of(menu, "Checkbox")->fields->match("accelerator"), 7);
  EXPECT_EQ(variant_of(menu, "Item")->fields->match("checked"), -1);
}

}  // namespace command_payloads_edit_test

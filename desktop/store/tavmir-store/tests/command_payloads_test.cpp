// The payloads of the commands on the wire: every variant of CommandKind, found from its
// table at run time, reads back from a random payload written as text, in array form and as
// a JSON value; then what the declarations alone do not show: the order of fields that look alike,
// required against optional fields, numbers, tagged enums inside payloads, and the menus
// that the context-menu command carries.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arbitrary.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace command_payloads_test {

using namespace tavmir_store;
using namespace read_paths;
using tavmir_serde::DecodeError;
using tavmir_serde::to_text;

// Checks that commands and menus decode the same through three readers, with kContent, kValue and
// kText as flag bits naming them. The first test walks the table that commands() returns, builds
// random commands and compares each with its reread copy by equality. The other tests are mostly
// tables of literal rows handed to check_cases: the readers a row applies to, the input, and
// either the text the decoded value writes back or a string starting with "error: ". array_form
// and the first test both take a command's index() as its position in the table. The tests share
// only constant data, so they can run in any order.
const tavmir_serde::EnumInfo& commands() { return *tavmir_serde::Serde<CommandKind>::enumeration(); }

// The array form of a command: the tag, then the payload's fields in declaration order, as
// the object form holds them (null where the writer left a key out).
std::string array_form(const CommandKind& kind) {
  // The values come from the object form, looked up by name, so this helper needs no knowledge of
  // the single command types. It relies on the writer's key names being the same as the wire names
  // in the table.
  nlohmann::json object;
  tavmir_serde::to_value(kind, object);
  // Holds only while the variant order of CommandKind and the table order agree. The round trip
  // asserts the same link for each command it builds before it calls this helper.
  const auto& variant = commands().variants[kind.index()];
  nlohmann::json array = nlohmann::json::array({variant.wire});
  // A command without payload has no field table, so this return also guards the dereference
  // below. request.undo, for example, comes out as the one-element array ["request.undo"].
  if (variant.fields == nullptr) return tavmir_serde::value_to_text(array);
  // The table's order decides the positions, not the order of the keys in the JSON object, which
  // nlohmann::json sorts by name.
  for (const auto& field : variant.fields->fields) {
    const auto it = object.find(field.wire);
    // A left-out key must still fill its slot, or the later values would move one place forward.
    // If request.recorder.stop_recording lacked close_recorder, its show_preview value would land
    // in the first position and be read as close_recorder.
    array.push_back(it == object.end() ? nlohmann::json() : *it);
  }
  return tavmir_serde::value_to_text(array);
}

// Every command, a random payload for each one that carries any: written as compact text,
// as its array form and as a JSON value (printed, keys sorted, and read from the value
// itself), it reads back on every path as an equal command.
TEST(CommandPayloads, EveryVariantReadsBackFromItsTextArrayAndValueForms) {
  const auto& variants = commands().variants;
  // Counted along the way and compared at the end, so that a variant wrongly listed as having no
  // payload can't quietly drop to the shorter single-seed run.
  std::size_t with_payload = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    // An expectation and not an assertion: an undeclared variant is reported by its wire name,
    // then skipped by the next line because no command is built for it, and the rest of the table
    // is still tested.
    EXPECT_FALSE(v.undeclared) << v.wire;
    if (v.undeclared) continue;
    const bool payload = v.kind == tavmir_serde::VariantKind::struct_;
    // The bool adds 1 for a variant with a payload and 0 for one without.
    with_payload += payload;
    // A command without payload has nothing to vary, so one seed is enough for it. One with a
    // payload gets seeds 1 to 8, which makes 135 * 8 + 70 = 1150 commands over the whole table.
    for (std::uint32_t seed = 1; seed <= (payload ? 8u : 1u); ++seed) {
      // Each pair of seed and variant gets its own generator seed, because the index stays below
      // 1000: seed 2 with index 204 gives 2204, and seed 3 with index 0 gives 3000. The numbers
      // are fixed, so a failing case comes back on the next run. Moving a variant in the table
      // changes the seeds it gets.
      arbitrary::Gen g(static_cast<std::uint32_t>(seed * 1000 + i));
      // Seeds 2, 4, 6 and 8 run with the flag set and the odd ones without it, so a payload is
      // generated both ways. A command without payload runs only with seed 1, and so without the
      // flag.
      g.wide = seed % 2 == 0;
      const CommandKind sent = arbitrary::make_boxed_at<CommandKind>(g, i);
      // Stops the whole test, since a wrong index here would make array_form take its tag and
      // field list from another variant, and every later message would name the wrong command.
      ASSERT_EQ(sent.index(), i);
      nlohmann::json value;
      tavmir_serde::to_value(sent, value);
      // Reads the JSON value directly, with no printing or parsing in between. It is given a
      // temporary copy, so value is still whole when it is printed as the third form below.
      EXPECT_EQ(tavmir_serde::from_value<CommandKind>(nlohmann::json(value)), sent) << v.wire;
      // The three texts put the tag in different places. In the printed value the keys are sorted,
      // so close_recorder comes before kind and show_preview after it; a reader that expected the
      // tag first would fail on that form only.
      for (const std::string& form : {to_text(sent), array_form(sent), tavmir_serde::value_to_text(value)}) {
        // Here the flags are used one at a time, since read takes a single path. With three forms
        // each command is read nine times, besides the direct read above.
        for (unsigned p : {kContent, kValue, kText}) {
          // The try sits inside the innermost loop, so a refused text is recorded with its path
          // and form and the next path still runs. Only DecodeError is caught; an exception of
          // another type ends the test.
          try {
            const CommandKind got = read<CommandKind>(p, form);
            EXPECT_EQ(got, sent) << v.wire << " read from the " << path_name(p) << " of " << form << "\ngot "
                                 << to_text(got);
          } catch (const DecodeError& e) {
            // A refusal is a failure here whatever its reason, because the text was written from a
            // valid command.
            ADD_FAILURE() << v.wire << " read from the " << path_name(p) << " of " << form << ": " << e.what();
          }
        }
      }
    }
  }
  // 135 of the 205 commands carry a payload.
  EXPECT_EQ(variants.size(), 205u);
  // The loop takes its length from the table, so it would pass on an empty or shortened one; the
  // two fixed totals rule that out. A new command without payload raises only the first number,
  // and one with a payload raises both.
  EXPECT_EQ(with_payload, 135u);
}

// ---------------------------------------------------------------------------------------
// Fields that look alike in different orders, in the array form (the object form cannot
// tell them apart).

TEST(CommandPayloads, OrderOfLookAlikeFields) {
  // The expected text names every field, so it shows where each array element landed. With the
  // same elements "/p" and null, request.project.duplicate puts "/p" in project_path while
  // request.project.delete puts it in project_id. Two neighbouring strings or booleans swapped in
  // a declaration would still decode without error, and a round trip would not notice, since
  // writer and reader would share the swapped order. When a payload's declaration is reordered,
  // these rows have to be checked against the wire format.
  check_cases<CommandKind>({
      {kAll, R"(["request.project.duplicate","/p",null])",
       R"({"kind":"request.project.duplicate","project_path":"/p","project_id":null})"},
      {kAll, R"(["request.project.delete","/p",null])",
       R"({"kind":"request.project.delete","project_id":"/p","project_path":null})"},
      {kAll, R"({"kind":"request.project.delete","project_path":"/p","project_id":"i"})",
       R"({"kind":"request.project.delete","project_id":"i","project_path":"/p"})"},
      {kAll, R"(["request.project.open","/p",null,true])",
       R"({"kind":"request.project.open","project_path":"/p","template":null,"create_if_not_exist":true})"},
      {kAll, R"(["request.project.create","youtube",{"kind":"Structured"}])",
       R"({"kind":"request.project.create","template":"youtube","intent":{"kind":"Structured"}})"},
      // The countdown switch comes before the target.
      {kAll, R"(["request.recorder.open",{"project_id":"p","scene_id":"s","sources":[]},null])",
       "error: invalid type: map, expected a boolean"},
      {kAll, R"(["request.recorder.open",null,["p","s",["c"]]])",
       R"({"kind":"request.recorder.open","start_countdown":null,)"
       R"("target":{"project_id":"p","scene_id":"s","sources":["c"]}})"},
      {kAll, R"(["request.recorder.stop_recording",true,false])",
       R"({"kind":"request.recorder.stop_recording","close_recorder":true,"show_preview":false})"},
      {kAll, R"(["capture.diagnostics.error","cam","busy"])",
       R"({"kind":"capture.diagnostics.error","source":"cam","error":"busy"})"},
      {kAll, R"(["request.sources.preview.unregister",["cam"],"grid"])",
       R"({"kind":"request.sources.preview.unregister","sources":["cam"],"tag":"grid"})"},
      {kAll, R"(["request.sources.preview.register",[["cam",null]],"grid"])",
       R"({"kind":"request.sources.preview.register","sources":[{"source":"cam","configuration":null}],"tag":"grid"})"},
      // Ids for the unregistration, whole sources to capture for the registration.
      {kAll, R"({"kind":"request.sources.preview.unregister","sources":[{"source":"cam"}],"tag":"grid"})",
       "error: invalid type: map, expected a string"},
      {kAll, R"(["request.playback.set_parameter","skip_transitions","TRUE"])",
       R"({"kind":"request.playback.set_parameter","key":"skip_transitions","value":"TRUE"})"},
      {kAll, R"(["request.player.seek","s",12])", R"({"kind":"request.player.seek","session_id":"s","time":12.0})"},
      {kAll, R"(["project.timeline.take.add_to_scene","s","t",true])",
       R"({"kind":"project.timeline.take.add_to_scene","take_scene_id":"s","take_id":"t","replace_matching":true})"},
      {kAll, R"(["project.source.binding.update","cam",{"kind":"Screen"}])",
       R"({"kind":"project.source.binding.update","source":"cam","configuration":{"kind":"Screen","region":null}})"},
  });
}

// ---------------------------------------------------------------------------------------
// Required and optional fields: an absent optional key or null gives none, the first absent
// required field in declaration order is named, and the array form needs every element.

TEST(CommandPayloads, RequiredAndOptionalFields) {
  // The input end of the two clip trim rows. It gives the times as integers and leaves out source.
  const std::string range = R"({"start":{"kind":"Absolute","project_time":1},"end":{"kind":"Absolute","project_time":2}})";
  // What the same range looks like when written back: the times are floating point, so 1 becomes
  // 1.0, and the absent source is written as null. Rows that use the input string must expect this
  // one.
  const std::string range_out = R"({"start":{"kind":"Absolute","project_time":1.0},)"
                                R"("end":{"kind":"Absolute","project_time":2.0},"source":null})";
  // Leaving out an optional field works only in the object form. request.recorder.stop_recording
  // without keys gives two nulls, but its array with one value is refused with length 1 of 2, the
  // tag not being counted. Too few elements are reported with the variant's name, too many with
  // just the expected count, as for project.closing.update. Unknown keys such as extra are
  // dropped. Null is no substitute for a required list, as the null selection shows. The rows on
  // repeated keys leave kValue out or treat it alone, because a JSON object has already dropped
  // the earlier value.
  check_cases<CommandKind>({
      {kAll, R"({"kind":"project.active_edit_panel.update"})",
       R"({"kind":"project.active_edit_panel.update","panel":null})"},
      {kAll, R"({"kind":"project.timeline_range.update","range":null})",
       R"({"kind":"project.timeline_range.update","range":null})"},
      {kAll, R"({"kind":"request.recorder.stop_recording"})",
       R"({"kind":"request.recorder.stop_recording","close_recorder":null,"show_preview":null})"},
      {kAll, R"(["request.recorder.stop_recording",true])",
       "error: invalid length 1, expected struct variant CommandKind::RequestRecorderStopRecording with 2 elements"},
      {kAll, R"({"kind":"request.recorder.open","start_countdown":true})", "error: missing field `target`"},
      {kAll, R"({"kind":"request.project.open"})", "error: missing field `project_path`"},
      {kAll, R"({"kind":"request.project.open","project_path":"/p"})", "error: missing field `create_if_not_exist`"},
      {kAll, R"({"kind":"request.project.create"})",
       R"({"kind":"request.project.create","template":null,"intent":null})"},
      {kAll, R"(["request.project.create","youtube"])",
       "error: invalid length 1, expected struct variant CommandKind::RequestProjectCreate with 2 elements"},
      {kAll, R"({"kind":"request.player.register","autoplay":true})", "error: missing field `session_id`"},
      {kAll, R"(["request.player.register","s",[]])",
       "error: invalid length 2, expected struct variant CommandKind::RequestPlayerRegister with 3 elements"},
      {kAll, R"(["request.player.register","s",[{"id":"m","kind":{"kind":"Video"}}],null])",
       R"({"kind":"request.player.register","session_id":"s",)"
       R"("medias":[{"id":"m","kind":{"kind":"Video"},"start_offset":null}],"autoplay":null})"},
      {kAll, R"({"kind":"sources.update","hard_refresh":true})", "error: missing field `sources`"},
      {kAll, R"(["sources.update",[],[]])",
       "error: invalid length 2, expected struct variant CommandKind::SourcesUpdate with 3 elements"},
      {kAll, R"({"kind":"sources.update","sources":[],"removals":["a"]})",
       R"({"kind":"sources.update","sources":[],"removals":["a"],"hard_refresh":null})"},
      {kAll, R"({"kind":"playback.update","time":1})", "error: missing field `duration`"},
      {kAll, R"(["playback.update",1.5,10,{"kind":"Paused"}])",
       "error: invalid length 3, expected struct variant CommandKind::PlaybackUpdate with 4 elements"},
      {kAll, R"(["playback.update",1.5,10,{"kind":"Paused"},null])",
       R"({"kind":"playback.update","time":1.5,"duration":10.0,"status":{"kind":"Paused"},"video_metadata":null})"},
      {kAll, R"({"kind":"project.render_target.update","target":{"width":1280,"height":720}})",
       R"({"kind":"project.render_target.update","target":{"template":null,"width":1280,"height":720}})"},
      {kAll, R"({"kind":"project.render_target.update"})", "error: missing field `target`"},
      {kAll, R"(["project.source.binding.update","cam"])",
       "error: invalid length 1, expected struct variant CommandKind::ProjectSourceBindingUpdate with 2 elements"},
      {kAll, R"({"kind":"project.source.binding.update"})",
       R"({"kind":"project.source.binding.update","source":null,"configuration":null})"},
      {kAll, R"({"kind":"project.source.binding.batch_update","bindings":[{"project_source":"p"}]})",
       R"({"kind":"project.source.binding.batch_update","bindings":[{"project_source":"p","source":null}]})"},
      {kAll, R"({"kind":"project.source.binding.batch_update"})", "error: missing field `bindings`"},
      {kAll, R"(["project.timeline_selection.update",[]])",
       "error: invalid length 1, expected struct variant CommandKind::ProjectTimelineSelectionUpdate with 2 elements"},
      {kAll, R"({"kind":"project.timeline_selection.update","selection":[]})",
       R"({"kind":"project.timeline_selection.update","selection":[],"prevent_group_selection":null})"},
      {kAll, R"({"kind":"project.timeline_selection.add","selection":null})",
       "error: invalid type: null, expected a sequence"},
      {kAll, R"({"kind":"project.timeline.clip_right_trim"})", "error: missing field `range`"},
      {kAll, R"({"kind":"project.timeline.clip_left_untrim","selection":[],"extra":{"a":[1]},"range":)" + range + "}",
       R"({"kind":"project.timeline.clip_left_untrim","range":)" + range_out + R"(,"selection":[],"shift":null})"},
      {kAll, R"({"kind":"project.timeline.clip_right_trim","range":)" + range + R"(,"selection":[],"collapse":false})",
       R"({"kind":"project.timeline.clip_right_trim","range":)" + range_out + R"(,"selection":[],"collapse":false})"},
      {kAll, R"(["project.timeline.take.add_to_scene","s","t"])",
       "error: invalid length 2, expected struct variant CommandKind::ProjectTimelineTakeAddToScene with 3 elements"},
      {kAll, R"({"kind":"project.timeline.take.add_to_scene","take_id":"t"})", "error: missing field `take_scene_id`"},
      {kAll, R"({"kind":"logs_dialog.open"})", R"({"kind":"logs_dialog.open","session_id":null})"},
      {kAll, R"(["project.closing.update",true,1])", "error: invalid length 2, expected 1 element in sequence"},
      // A repeated key: the bad first value is reported before the repetition, the
      // repetition before a missing key; a JSON value keeps only the last value.
      {kContent | kText, R"({"kind":"request.player.seek","time":"x","time":1})",
       R"(error: invalid type: string "x", expected f64)"},
      {kContent | kText, R"({"kind":"request.player.seek","time":1,"time":2})", "error: duplicate field `time`"},
      {kValue, R"({"kind":"request.player.seek","time":1,"time":2,"session_id":"s"})",
       R"({"kind":"request.player.seek","session_id":"s","time":2.0})"},
  });
}

// ---------------------------------------------------------------------------------------
// Numbers and tagged enums inside payloads.

TEST(CommandPayloads, NumbersByTheirFieldTypes) {
  // The wording of an error depends on which check fails. For an i32, 3.0 is an invalid type
  // although it has no fraction, while 2147483648, one above the largest i32, has the right type
  // but is an invalid value. A floating point field takes integers too, even 18446744073709551615,
  // the largest unsigned 64-bit number, which is rounded to 1.8446744073709552e19. Neither the
  // string "12" nor the integer 1 for a boolean is converted.
  check_cases<CommandKind>({
      // Seconds take any number.
      {kAll, R"({"kind":"request.playback.seek","time":-12})", R"({"kind":"request.playback.seek","time":-12.0})"},
      {kAll, R"({"kind":"request.playback.seek","time":12.25})", R"({"kind":"request.playback.seek","time":12.25})"},
      {kAll, R"({"kind":"request.playback.seek","time":"12"})", R"(error: invalid type: string "12", expected f64)"},
      {kAll, R"(["player.update",18446744073709551615,0,{"kind":"Idle"}])",
       R"({"kind":"player.update","time":1.8446744073709552e19,"duration":0.0,"status":{"kind":"Idle"}})"},
      // A countdown is a whole i32.
      {kAll, R"({"kind":"recorder.countdown.update","countdown":-3})",
       R"({"kind":"recorder.countdown.update","countdown":-3})"},
      {kAll, R"({"kind":"recorder.countdown.update","countdown":2.5})",
       "error: invalid type: floating point `2.5`, expected i32"},
      {kAll, R"({"kind":"recorder.countdown.update","countdown":3.0})",
       "error: invalid type: floating point `3.0`, expected i32"},
      {kAll, R"({"kind":"recorder.countdown.update","countdown":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"kind":"recorder.countdown.update","countdown":null})",
       R"({"kind":"recorder.countdown.update","countdown":null})"},
      // So are the sizes of a render target.
      {kAll, R"({"kind":"project.render_target.update","target":{"width":1920.0,"height":1080}})",
       "error: invalid type: floating point `1920.0`, expected i32"},
      {kAll, R"({"kind":"project.render_target.update","target":{"width":3000000000,"height":1080}})",
       "error: invalid value: integer `3000000000`, expected i32"},
      // Booleans are booleans.
      {kAll, R"(["project.source.enabled.update",true])", R"({"kind":"project.source.enabled.update","enabled":true})"},
      {kAll, R"(["project.source.enabled.update",1])", "error: invalid type: integer `1`, expected a boolean"},
      {kAll, R"({"kind":"request.project.open","project_path":"/p","create_if_not_exist":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {kAll, R"({"kind":"app.activity.latest_project_sources_configs.update","latest_project_id":7})",
       "error: invalid type: integer `7`, expected a string"},
  });
}

// A variant without fields is still written as an object with its tag, so the bare name is
// refused: "Cut" fails where {"kind":"Cut"} is read. The one-element array ["Full"] is accepted,
// as it is the array form of the same value.
TEST(CommandPayloads, TaggedEnumsInsidePayloadsNeedTheirTag) {
  // Variant names are compared exactly, so full does not match Full. An optional field does not
  // soften these checks: configuration may be absent or null, but the string "Screen" in it is an
  // error and not read as none. Fields of the inner variant have their own requirements, so a
  // Recording status without time is refused even though the command itself is complete.
  check_cases<CommandKind>({
      {kAll, R"({"kind":"project.timeline.tool.update","tool":{"kind":"Cut"}})",
       R"({"kind":"project.timeline.tool.update","tool":{"kind":"Cut"}})"},
      {kAll, R"({"kind":"project.timeline.tool.update","tool":"Cut"})",
       R"(error: invalid type: string "Cut", expected internally tagged enum TimelineTool)"},
      {kAll, R"({"kind":"request.recorder.kind.update","recorder_kind":["Full"]})",
       R"({"kind":"request.recorder.kind.update","recorder_kind":{"kind":"Full"}})"},
      {kAll, R"({"kind":"request.recorder.kind.update","recorder_kind":"Full"})",
       R"(error: invalid type: string "Full", expected internally tagged enum RecorderKind)"},
      {kAll, R"({"kind":"request.recorder.kind.update","recorder_kind":{"kind":"full"}})",
       "error: unknown variant `full`, expected `Floating` or `Full`"},
      {kAll, R"({"kind":"recorder.status.update","status":{"kind":"Recording"}})", "error: missing field `time`"},
      {kAll, R"({"kind":"recorder.status.update","status":{"kind":"Recording","time":4}})",
       R"({"kind":"recorder.status.update","status":{"kind":"Recording","time":4.0}})"},
      {kAll, R"({"kind":"request.project.create","intent":"QuickRecording"})",
       R"(error: invalid type: string "QuickRecording", expected internally tagged enum NewProjectIntent)"},
      {kAll, R"({"kind":"project.source.binding.update","configuration":"Screen"})",
       R"(error: invalid type: string "Screen", expected internally tagged enum SourceConfiguration)"},
      {kAll, R"({"kind":"project_loading_session.status.update","status":{"kind":"Done"}})",
       "error: unknown variant `Done`, expected `Loading` or `Error`"},
      {kAll, R"({"kind":"playback.update","time":0,"duration":0,"status":"Playing"})",
       R"(error: invalid type: string "Playing", expected internally tagged enum PlaybackStatus)"},
      {kAll, R"({"kind":"select.active_project_tool","tool":{"kind":"Record"}})",
       R"({"kind":"select.active_project_tool","tool":{"kind":"Record"}})"},
      {kAll, R"({"kind":"project.storage_status.update","status":{"kind":"Saving"}})",
       R"({"kind":"project.storage_status.update","status":{"kind":"Saving"}})"},
  });
}

// ---------------------------------------------------------------------------------------
// Menus.

const std::string kNoCommandFields = R"("scope":null,"transaction":null,"interaction":null,"source_window":null)";

// A menu is a plain struct without a tag, so its array form begins directly with its one field.
// That makes [[]] a menu with an empty item list and [] a menu with its field missing.
TEST(Menus, TheMenuRecord) {
  // One element too many is the case where the three readers word the refusal differently, hence
  // three rows with one flag each in place of a single kAll row. The unknown key icon is skipped
  // and does not show up in the output.
  check_cases<Menu>({
      {kAll, R"({"items":[]})", R"({"items":[]})"},
      {kAll, R"([[]])", R"({"items":[]})"},
      {kAll, R"({"icon":"x","items":[]})", R"({"items":[]})"},
      {kAll, R"([])", "error: invalid length 0, expected struct Menu with 1 element"},
      {kContent, R"([[],1])", "error: invalid length 2, expected 1 element in sequence"},
      {kValue, R"([[],1])", "error: invalid length 2, expected fewer elements in array"},
      {kText, R"([[],1])", "error: trailing characters"},
      {kAll, R"({})", "error: missing field `items`"},
      {kAll, R"({"items":{}})", "error: invalid type: map, expected a sequence"},
      {kAll, R"("items")", R"(error: invalid type: string "items", expected struct Menu)"},
  });
}

// Each row wraps an item in a menu, so the brackets of the array form need counting: in
// [[["Separator",true,false]]] the outer pair is the menu, the next its item list and the inner
// one the item.
TEST(Menus, Items) {
  // The command of an item as it is written back. The outer kind is a field of the envelope and
  // holds the command, which has a kind tag of its own; the four other envelope fields are written
  // as null when the input leaves them out.
  const std::string undo = R"({"kind":{"kind":"request.undo"},)" + kNoCommandFields + "}";
  // Several rows differ only in one detail. Variant positions count from 0, so 4 is Separator, the
  // last of five, and 5 is out of range. A repeated accelerator is a duplicate even when the first
  // one was null, so null counts as a value seen. An extra key beside a built-in's tag is ignored,
  // but an extra element after it in the array form is an error. {"kind":"request.undo"} as the
  // command fails because the envelope's kind then holds a string where the tagged command
  // belongs.
  check_cases<Menu>({
      // The tag anywhere, or first in the array form.
      {kAll, R"({"items":[{"secondary":false,"kind":"Separator","primary":true,"label":"x"}]})",
       R"({"items":[{"kind":"Separator","primary":true,"secondary":false}]})"},
      {kAll, R"([[["Separator",true,false]]])", R"({"items":[{"kind":"Separator","primary":true,"secondary":false}]})"},
      {kAll, R"({"items":[["Separator",true]]})",
       "error: invalid length 1, expected struct variant MenuItem::Separator with 2 elements"},
      // A variant's body is read from the entries that its tag set aside, so even from a
      // JSON value the count is that of the buffered tree.
      {kAll, R"({"items":[["Separator",true,false,true]]})", "error: invalid length 3, expected 2 elements in sequence"},
      {kAll, R"({"items":[{"kind":"Separator","primary":true}]})", "error: missing field `secondary`"},
      {kAll, R"({"items":[{"kind":"Separator","primary":null,"secondary":true}]})",
       "error: invalid type: null, expected a boolean"},
      {kAll, R"({"items":[{"kind":"Separator","primary":1,"secondary":true}]})",
       "error: invalid type: integer `1`, expected a boolean"},
      // Positions select a variant on the buffered tree only.
      {kContent, R"({"items":[{"kind":4,"primary":true,"secondary":true}]})",
       R"({"items":[{"kind":"Separator","primary":true,"secondary":true}]})"},
      {kContent, R"({"items":[{"kind":5,"primary":true,"secondary":true}]})",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {kValue | kText, R"({"items":[{"kind":5,"primary":true,"secondary":true}]})",
       "error: invalid type: integer `5`, expected variant identifier"},
      {kAll, R"({"items":[{"kind":"separator","primary":true,"secondary":true}]})",
       "error: unknown variant `separator`, expected one of `Item`, `Submenu`, `Builtin`, `Checkbox`, `Separator`"},
      {kAll, R"({"items":[[]]})", "error: missing field `kind`"},
      // An item carries a whole command envelope and an optional accelerator whose key is
      // required.
      {kAll, R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
             R"("command":{"kind":{"kind":"request.undo"}},"accelerator":{"key":"KeyZ","control":true}}]})",
       R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
       R"("command":)" + undo + R"(,"accelerator":{"shift":null,"meta":null,"alt":null,"control":true,)"
       R"("cmd_or_control":null,"key":"KeyZ"}}]})"},
      {kAll, R"({"items":[["Item","u","Undo",true,true,false,[["request.undo"],null,null,null,null],null]]})",
       R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
       R"("command":)" + undo + R"(,"accelerator":null}]})"},
      {kAll, R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
             R"("command":{"kind":{"kind":"request.undo"}},"accelerator":{}}]})",
       "error: missing field `key`"},
      {kAll, R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
             R"("command":{"kind":{"kind":"request.undo"}},"accelerator":"Ctrl+Z"}]})",
       R"(error: invalid type: string "Ctrl+Z", expected struct MenuItemAccellerator)"},
      {kAll, R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
             R"("command":{"kind":{"kind":"request.undo"}},"accelerator":[null,null,null,true]}]})",
       "error: invalid length 4, expected struct MenuItemAccellerator with 6 elements"},
      {kContent | kText,
       R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
       R"("accelerator":null,"accelerator":{"key":"KeyZ"},"command":{"kind":{"kind":"request.undo"}}}]})",
       "error: duplicate field `accelerator`"},
      {kAll, R"({"items":[{"kind":"Item","id":"u","enabled":true,"primary":true,"secondary":false}]})",
       "error: missing field `label`"},
      {kAll, R"({"items":[{"kind":"Item","id":"u","label":"Undo","enabled":true,"primary":true,"secondary":false,)"
             R"("command":{"kind":"request.undo"}}]})",
       R"(error: invalid type: string "request.undo", expected internally tagged enum CommandKind)"},
      {kAll, R"({"items":[{"kind":"Item","id":"u","label":null,"enabled":true,"primary":true,"secondary":false,)"
             R"("command":{"kind":{"kind":"request.undo"}}}]})",
       "error: invalid type: null, expected a string"},
      {kAll, R"({"items":[{"kind":"Checkbox","id":"c","label":"Grid","enabled":true,"primary":true,"secondary":true,)"
             R"("command":{"kind":{"kind":"request.undo"}}}]})",
       "error: missing field `checked`"},
      // Built-in entries: a tagged enum of unit variants.
      {kAll, R"({"items":[{"kind":"Builtin","label":"Paste","enabled":true,"primary":true,"secondary":true,)"
             R"("item":{"kind":"Paste","x":1}}]})",
       R"({"items":[{"kind":"Builtin","label":"Paste","enabled":true,"primary":true,"secondary":true,)"
       R"("item":{"kind":"Paste"}}]})"},
      {kAll, R"({"items":[["Builtin","Copy",true,true,true,["Copy",1]]]})",
       "error: invalid length 1, expected 0 elements in sequence"},
      {kAll, R"({"items":[["Builtin","Copy",true,true,true,"Copy"]]})",
       R"(error: invalid type: string "Copy", expected internally tagged enum BuiltinMenuItem)"},
      // A bad entry deep inside a submenu refuses the whole menu.
      {kAll, R"({"items":[{"kind":"Submenu","label":"Edit","enabled":true,"primary":true,"secondary":true,)"
             R"("items":[{"kind":"Separator","primary":true,"secondary":true},)"
             R"({"kind":"Submenu","label":"More","enabled":true,"primary":true,"secondary":true,)"
             R"("items":[{"kind":"Separator","primary":true}]}]}]})",
       "error: missing field `secondary`"},
  });
}

// Submenus nest as deep as the readers' depth limit lets any value nest, and no further.
TEST(Menus, SubmenusNestToTheDepthLimit) {
  // Builds the text of a menu with the given number of submenus inside one another. nested(0) is
  // {"items":[]}, two containers deep, and each submenu adds two more, so the depth is 2 + 2 *
  // levels.
  auto nested = [](int levels) {
    std::string items = "[]";
    // Works from the inside out: each pass wraps the list made so far in a new submenu, starting
    // from the empty list of the innermost one.
    for (int i = 0; i < levels; ++i) {
      // The keys stand in the order the writer uses, with no spaces and no optional fields left
      // out, so that the input can be compared directly with the menu written back.
      items = R"([{"kind":"Submenu","label":"s","enabled":true,"primary":true,"secondary":true,"items":)" + items +
              "}]";
    }
    return R"({"items":)" + items + "}";
  };
  // Two levels per submenu (its object and its list) under the menu's object and list.
  const std::string deepest = nested(62);
  // nested(62) is 2 + 124 = 126 containers deep and must be read; nested(63) is 128 deep and must
  // be refused. Since a submenu adds two at a time, this pair is the closest these menus get to
  // the limit from both sides. New containers around the items would shift both numbers.
  for (unsigned p : {kContent, kValue, kText}) {
    // Not wrapped in a try: a refusal at this depth throws out of the test and fails it, without
    // going on to the remaining paths.
    const Menu menu = read<Menu>(p, deepest);
    EXPECT_EQ(to_text(menu), deepest) << path_name(p);
    // Goes through outcome, which gives the error as text, so the refusal can be compared like the
    // error rows of the tables.
    EXPECT_EQ(outcome<Menu>(p, nested(63)), "error: recursion limit exceeded") << path_name(p);
  }
}

// Here the menu sits one level further in, as the only field of a command. In the array form the
// tag comes first and the menu's own array follows it, so three brackets open before "Separator".
TEST(Menus, TheContextMenuCommand) {
  // Two rows report length 0 for different reasons, and the name in the message tells them apart.
  // With only the tag in the array, the command lacks its menu and the variant is named; with
  // "menu":[] the menu is there but lacks its item list, so struct Menu is named. An empty menu
  // has to be sent as {"items":[]} or [[]].
  check_cases<CommandKind>({
      {kAll, R"({"kind":"request.context_menu.show","menu":{"items":[]}})",
       R"({"kind":"request.context_menu.show","menu":{"items":[]}})"},
      {kAll, R"(["request.context_menu.show",[[["Separator",false,true]]]])",
       R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Separator","primary":false,"secondary":true}]}})"},
      {kAll, R"({"kind":"request.context_menu.show"})", "error: missing field `menu`"},
      {kAll, R"(["request.context_menu.show"])",
       "error: invalid length 0, expected struct variant CommandKind::RequestContextMenuShow with 1 element"},
      {kAll, R"({"kind":"request.context_menu.show","menu":[]})",
       "error: invalid length 0, expected struct Menu with 1 element"},
  });
}

}  // namespace command_payloads_test

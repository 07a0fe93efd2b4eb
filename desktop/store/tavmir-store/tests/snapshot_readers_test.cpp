// The store snapshot as a service reads it from a JSON value: a whole store written, printed,
// parsed and read back equal; what a float without a JSON number does to it; and the cases
// that belong to the value path (entries met in sorted key order, "fewer elements in array"
// for a long array, string tags with index tags below them) on the store, its root and the
// records beneath. Beside them the services' own records: the player's start arguments, a
// capture source as the detector reports it and the video metadata of a rendered frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "arbitrary.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/equality.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_store_service/service_records.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace snapshot_readers_test {

using namespace tavmir_store;
using namespace read_paths;
using tavmir_serde::DecodeError;

// ---------------------------------------------------------------------------------------
// The round trip: writer, printer, parser and reader over whole stores.

// Variant `I` of an enum with data, its fields random.
template <class E, std::size_t I>
E variant_at(arbitrary::Gen& g) {
  E out;
  arbitrary::fill_members(out.value.template emplace<I>(), g);
  return out;
}

// Expands to one variant_at call for each index in the sequence. A braced list is evaluated left
// to right, so the draws from `g` happen in variant order and the result does not depend on how a
// compiler orders function arguments.
template <class E, std::size_t... I>
std::vector<E> every_variant(arbitrary::Gen& g, std::index_sequence<I...>) {
  return {variant_at<E, I>(g)...};
}

// The number of alternatives comes from the enum's own variant type, so an alternative added later
// is covered without a change here. For a variant of three the sequence is 0, 1, 2, and the
// two-parameter overload above returns three values.
template <class E>
std::vector<E> every_variant(arbitrary::Gen& g) {
  return every_variant<E>(g, std::make_index_sequence<std::variant_size_v<typename E::Variant>>{});
}

// A random store that holds at least what a snapshot can hold: two projects, a script with a
// code block, every kind of segment, every kind of source, notifications whose actions carry
// commands, a feedback draft.
store::Store snapshot_store(std::uint32_t seed) {
  // Everything random in this function is drawn from this one generator, so adding, removing or
  // reordering `make` calls changes the store that a given seed stands for. The product is 32-bit
  // unsigned arithmetic, so a large seed wraps around and does not overflow.
  arbitrary::Gen g(seed * 104729);
  // Even seeds turn `wide` on and odd ones leave it off, so a run over consecutive seeds takes
  // both settings.
  g.wide = seed % 2 == 0;
  store::Store s = arbitrary::make<store::Store>(g);
  // Seeds divisible by three put the sequence at the top of its range, 4294967295, and the others
  // use the seed itself. Over seeds 1 to 12 that is 3, 6, 9 and 12, two odd and two even, so the
  // limit is met with `wide` both on and off.
  s.patch_sequence = seed % 3 == 0 ? std::numeric_limits<std::uint32_t>::max() : seed;

  // The random projects go, which leaves exactly the two built below; the round trip test asserts
  // that count. Sources and notifications are not cleared: theirs are added to whatever the random
  // store already holds.
  s.root.projects.clear();
  for (const char* id : {"project-1", "project-2"}) {
    Project p = arbitrary::make<Project>(g);
    // The random id is replaced so that it agrees with the key the project is stored under, and so
    // that the second project cannot overwrite the first.
    p.id = id;
    Scene scene = arbitrary::make<Scene>(g);
    scene.id = "scene";
    tavmir_rich_text::RichText script;
    script.selection = tavmir_rich_text::Selection{1, 4};
    tavmir_rich_text::CodeBlockNode code;
    code.content.push_back(tavmir_rich_text::TextNode{"let x = 1;", std::nullopt, std::nullopt, true, std::nullopt});
    // A random text node follows the fixed one, so the code block has at least two children and
    // one of them has known text.
    code.content.push_back(arbitrary::make<tavmir_rich_text::TextNode>(g));
    script.content.push_back(tavmir_rich_text::BlockNode(tavmir_rich_text::BlockNode::CodeBlock{std::move(code)}));
    script.content.push_back(arbitrary::make<tavmir_rich_text::BlockNode>(g));
    scene.script = std::move(script);
    int n = 0;
    // The temporary vector lives until the loop ends, and the reference is not const, so each kind
    // can be moved out of it further down.
    for (SceneTimelineSegmentKind& kind : every_variant<SceneTimelineSegmentKind>(g)) {
      SceneTimelineSegment segment = arbitrary::make<SceneTimelineSegment>(g);
      // The running number gives every segment of this loop its own key. With a shared id
      // insert_or_assign would replace the earlier segment, and a kind would silently drop out of
      // the store.
      segment.id = "segment-" + std::to_string(n++);
      // Overwrites the kind that the random segment came with, which might have been any of them;
      // this is what guarantees one segment per variant.
      segment.kind = std::move(kind);
      scene.timeline.segments.insert_or_assign(segment.id, std::move(segment));
    }
    p.scenes.insert_or_assign(scene.id, std::move(scene));
    s.root.projects.insert_or_assign(p.id, std::move(p));
  }

  // A new counter: the one used for segments ended with the project loop, so source ids start
  // again at source-0.
  int n = 0;
  for (SourceKind& kind : every_variant<SourceKind>(g)) {
    Source source = arbitrary::make<Source>(g);
    source.id = "source-" + std::to_string(n++);
    source.kind = std::move(kind);
    // Appended after the random fill, so the list has at least one entry even when the random
    // source came with none.
    source.supported_configurations.push_back(arbitrary::make<SupportedSourceConfiguration>(g));
    s.root.app.sources.insert_or_assign(source.id, std::move(source));
  }
  for (int k = 0; k < 2; ++k) {
    Notification notification = arbitrary::make<Notification>(g);
    notification.id = "notification-" + std::to_string(k);
    NotificationAction action = arbitrary::make<NotificationAction>(g);
    // Set outright, so both notifications have an action with a command whatever the random action
    // held. The command sits in a Box, so the round trip also goes through that wrapper.
    action.command = tavmir_serde::Box<GenericCommand>(arbitrary::make<GenericCommand>(g));
    notification.actions.push_back(std::move(action));
    s.root.app.notifications.insert_or_assign(notification.id, std::move(notification));
  }
  FeedbackReportDraft draft = arbitrary::make<FeedbackReportDraft>(g);
  draft.attachment_paths.push_back("/tmp/report attachment.log");
  s.root.feedback_reporting.draft = std::move(draft);
  return s;
}

// What a service does with a snapshot frame: the JSON value printed by the main process,
// parsed and read.
store::Store through_the_wire(const store::Store& s) {
  // The store becomes a JSON value first and text second, and the way back passes through a value
  // again. Nothing is caught here: a DecodeError from the reader reaches the calling test, which
  // decides whether it was expected.
  nlohmann::json written;
  tavmir_serde::to_value(s, written);
  const std::string text = tavmir_serde::value_to_text(written);
  return tavmir_serde::from_value<store::Store>(parse_value(text));
}

// Runs twelve stores through the wire and stops at the first that fails, with its seed in the
// message; calling snapshot_store with that seed is the way to build the failing store again.
TEST(SnapshotRoundTrip, RandomStoresReadBackEqual) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    const store::Store s = snapshot_store(seed);
    // Guards the comparison below: two empty stores would also be equal, and the test would then
    // prove very little.
    ASSERT_EQ(s.root.projects.size(), 2u);
    try {
      const store::Store got = through_the_wire(s);
      ASSERT_TRUE(got == s) << "seed " << seed;
      // Printing both sides is a second check, independent of the equality operator: a field that
      // the operator failed to compare would still show up here as different text.
      ASSERT_EQ(tavmir_serde::to_text(got), tavmir_serde::to_text(s)) << "seed " << seed;
    } catch (const DecodeError& e) {
      // A decode error would otherwise leave the test without saying which seed caused it. FAIL
      // also returns from the test, so later seeds are not tried.
      FAIL() << "seed " << seed << ": " << e.what();
    }
  }
}

// A float that is not finite has no JSON number: the writer puts null in its place, and a
// required float refuses null, so the whole snapshot fails to read. Nothing mends it here:
// whoever sends snapshots must keep such values out of the store.
TEST(SnapshotRoundTrip, AFloatWithoutAJsonNumberFailsTheWholeSnapshot) {
  // `spoil` puts one bad float into a good store. It is a plain function pointer, so the lambdas
  // in the table cannot capture anything. An empty `error` marks a case that must read without an
  // error.
  struct Case {
    const char* what;
    void (*spoil)(store::Store&);
    std::string_view error;
  };
  // The three cases use NaN, plus infinity and minus infinity in turn, so every kind of non-finite
  // double is written once.
  const Case cases[] = {
      {"player time", [](store::Store& s) { s.root.player.time = std::numeric_limits<double>::quiet_NaN(); },
       "invalid type: null, expected f64"},
      {"frame buffer width",
       [](store::Store& s) {
         // The other number in the record stays finite, so the infinite one is the sole cause of
         // the error. Indexing creates the entry if the random store has no "f" and overwrites it
         // otherwise.
         s.root.app.framebuffers["f"] = FramebufferMetadata{"f", std::numeric_limits<double>::infinity(), 1.0};
       },
       "invalid type: null, expected f64"},
      // An optional float reads null as none: no error, but not the value that was written.
      {"teleprompter transparency",
       [](store::Store& s) { s.root.settings.teleprompter_transparency = -std::numeric_limits<double>::infinity(); },
       ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one spoiled float cannot carry over into the next. Seed 5 is
    // among those the round trip test reads back without error, which leaves the spoiled float as
    // the reason for a failure.
    store::Store s = snapshot_store(5);
    c.spoil(s);
    // This branch looks at the teleprompter transparency by name. A further case with an empty
    // error on some other optional float needs a check of its own field here.
    if (c.error.empty()) {
      const store::Store got = through_the_wire(s);
      EXPECT_FALSE(got.root.settings.teleprompter_transparency.has_value()) << c.what;
      continue;
    }
    try {
      // The result is dropped on purpose: getting past this call at all is the failure.
      // ADD_FAILURE does not return, so the remaining cases still run.
      through_the_wire(s);
      ADD_FAILURE() << c.what << ": read without error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.message(), c.error) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The store and its root.

// The value of a fresh root with some members removed and others set, printed.
std::string root_text(std::initializer_list<const char*> without = {},
                      std::initializer_list<std::pair<const char*, const char*>> with = {}) {
  // Starts from a default root written as a JSON value, so the cases name just what differs from
  // it. A nlohmann object keeps its keys sorted, so the printed text is in key order and not in
  // declaration order.
  nlohmann::json root;
  tavmir_serde::to_value(Root{}, root);
  // Removal comes before setting, so a key given in both lists ends up with its new value. Erasing
  // a key that is not there does nothing.
  for (const char* key : without) root.erase(key);
  // The replacement is JSON text, not a plain string: a string value needs its own quotes inside
  // the literal, and text that does not parse makes this line throw.
  for (const auto& [key, text] : with) root[key] = nlohmann::json::parse(text);
  return root.dump();
}

// The expected output for a default store with the given sequence, made by the same writer that
// prints what was read, so the cases do not spell out a whole root by hand.
std::string store_text(std::uint32_t sequence) {
  store::Store s;
  s.patch_sequence = sequence;
  return tavmir_serde::to_text(s);
}

// Position 0 of the array form is the root and position 1 the sequence. The sequence takes
// 4294967295 and refuses 4294967296, -1 and also 7.0, which is whole but written as a float.
// Unknown keys are skipped, and "Root" counts as unknown because case matters. With both members
// absent, `root` is the one reported.
TEST(StoreReading, ArrayFormAndPatchSequence) {
  const std::string root = root_text();
  check_cases<store::Store>({
      {kAll, "[" + root + ",7]", store_text(7)},
      {kAll, "[" + root + "]", "error: invalid length 1, expected struct Store with 2 elements"},
      {kAll, "[]", "error: invalid length 0, expected struct Store with 2 elements"},
      {kValue, "[" + root + ",7,8]", "error: invalid length 3, expected fewer elements in array"},
      {kAll, R"({"patch_sequence":4294967295,"root":)" + root + "}", store_text(4294967295u)},
      {kAll, R"({"patch_sequence":4294967296,"root":)" + root + "}",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kAll, R"({"patch_sequence":-1,"root":)" + root + "}", "error: invalid value: integer `-1`, expected u32"},
      {kAll, R"({"patch_sequence":7.0,"root":)" + root + "}",
       "error: invalid type: floating point `7.0`, expected u32"},
      {kAll, R"({"root":)" + root + "}", "error: missing field `patch_sequence`"},
      {kAll, R"({"other":[1,{"x":null}]})", "error: missing field `root`"},
      {kAll, R"({"Root":)" + root + R"(,"patch_sequence":0,"root":)" + root + "}", store_text(0)},
      {kAll, R"("store")", "error: invalid type: string \"store\", expected struct Store"},
      {kAll, R"({"patch_sequence":0,"root":5})", "error: invalid type: integer `5`, expected struct Root"},
  });
}

// The value's keys are sorted: of two bad members, the one whose key sorts first is reported,
// whatever order the text had; missing members only after every present one was read.
TEST(StoreReading, TheFirstFaultInKeyOrder) {
  // One text with two faults. "patch_sequence" sorts before "root", so the value path complains
  // about the string "x", while the paths that keep the order of the text meet the 5 first.
  const std::string bad_sequence_then_root = R"({"root":5,"patch_sequence":"x"})";
  check_cases<store::Store>({
      {kValue, bad_sequence_then_root, "error: invalid type: string \"x\", expected u32"},
      {kContent | kText, bad_sequence_then_root, "error: invalid type: integer `5`, expected struct Root"},
  });
  // In the first case `app` is missing and would sort before `windows`, yet the wrong type of
  // `windows` is reported, because absence is looked at after the present members are read. In the
  // second both are present and wrong, and "account" sorts first.
  check_cases<Root>({
      {kValue, root_text({"app"}, {{"windows", "7"}}), "error: invalid type: integer `7`, expected struct Windows"},
      {kValue, root_text({}, {{"windows", "7"}, {"account", "7"}}),
       "error: invalid type: integer `7`, expected struct Account"},
  });
}

// `logs_dialog` may be absent or null with the same result, while `windows` and `app` are
// required. The two map members refuse even an empty array. The loading session shows that an
// error deep inside an entry comes out as the plain message, without a path to the entry.
TEST(StoreReading, RootMembers) {
  const std::string fresh = tavmir_serde::to_text(Root{});
  check_cases<Root>({
      {kAll, root_text({"logs_dialog"}), fresh},
      {kAll, root_text({}, {{"logs_dialog", "null"}}), fresh},
      {kAll, root_text({}, {{"logs_dialog", R"({"session_id":"s"})"}}),
       [] {
         // Built in code and called on the spot, so the expected text differs from `fresh` by
         // exactly this one member.
         Root r;
         r.logs_dialog = LogsDialog{"s"};
         return tavmir_serde::to_text(r);
       }()},
      {kAll, root_text({"windows"}), "error: missing field `windows`"},
      {kAll, root_text({"app", "windows"}), "error: missing field `app`"},
      // Keys are compared with their case.
      {kAll, root_text({"app"}, {{"App", "{}"}}), "error: missing field `app`"},
      {kAll, root_text({}, {{"projects", "[]"}}), "error: invalid type: sequence, expected a map"},
      {kAll, root_text({}, {{"project_loading_sessions", "[]"}}), "error: invalid type: sequence, expected a map"},
      {kAll, root_text({}, {{"project_loading_sessions", R"({"s":{"id":"s","status":{"kind":"Error"}}})"}}),
       "error: missing field `error`"},
      {kAll, root_text({}, {{"unknown", R"({"anything":[1,2,3]})"}}), fresh},
      {kAll, "3", "error: invalid type: integer `3`, expected struct Root"},
  });

  // The array form: twelve members in declaration order, `logs_dialog` null for none.
  nlohmann::json members = nlohmann::json::array();
  // Read back as a value so that members can be fetched by name; walking the object itself would
  // give them in sorted order, which is not the order of the array form.
  const nlohmann::json root = nlohmann::json::parse(root_text());
  // The order of this list is the rule under test: adding or moving a member of Root means
  // changing it here too. `at` throws for a key that is not there, so the lookup also relies on
  // the writer putting out `logs_dialog` even when it is none.
  for (const char* key : {"app", "recorder", "capture", "teleprompter", "player", "settings", "projects",
                          "project_loading_sessions", "logs_dialog", "windows", "account", "feedback_reporting"}) {
    members.push_back(root.at(key));
  }
  // One element too few and one too many. The short array loses its last member,
  // `feedback_reporting`; the long one gains a null, which still counts as an element and is not
  // passed over as an absent value.
  nlohmann::json eleven = members;
  eleven.erase(eleven.size() - 1);
  nlohmann::json thirteen = members;
  thirteen.push_back(nullptr);
  check_cases<Root>({
      {kAll, members.dump(), fresh},
      {kAll, eleven.dump(), "error: invalid length 11, expected struct Root with 12 elements"},
      {kValue, thirteen.dump(), "error: invalid length 13, expected fewer elements in array"},
  });
}

// ---------------------------------------------------------------------------------------
// Records beneath the root, where the value path differs from text.

TEST(SnapshotMembers, MediaReportsTheKeyThatSortsFirst) {
  // `duration` sorts before `status`; the text has `status` first.
  const std::string_view media =
      R"({"id":"m","kind":{"kind":"Video"},"status":5,"source":"s","project_source":"p","duration":"x"})";
  check_cases<Media>({
      {kValue, media, "error: invalid type: string \"x\", expected f64"},
      {kContent | kText, media, "error: invalid type: integer `5`, expected internally tagged enum MediaStatus"},
      {kAll, R"({"id":"m","source":"s","project_source":"p"})", "error: missing field `kind`"},
  });
}

// A tag read from the value must be a string; the variant's body is read from what remains,
// buffered, where a nested tag may also be the variant's position.
TEST(SnapshotMembers, TagsAreStringsNestedTagsMayBePositions) {
  // The same 0 is refused by kValue and kText but accepted by kContent, where it selects the first
  // variant, Video. A string tag must match in case, so "video" is unknown on all paths.
  check_cases<MediaKind>({
      {kValue | kText, R"({"kind":0})", "error: invalid type: integer `0`, expected variant identifier"},
      {kValue | kText, R"([0])", "error: invalid type: integer `0`, expected variant identifier"},
      {kContent, R"({"kind":0})", R"({"kind":"Video"})"},
      {kAll, R"({"kind":"video"})", "error: unknown variant `video`, expected `Video` or `Audio`"},
  });
  // The outer tag is a string, and the tag inside `layout_kind` is given by number. Positions
  // count from zero, so 1 is CameraFullscreen, the second of five, and 5 is one past the end. 1.0
  // is refused for its type, even though its value would be in range.
  check_cases<SceneTimelineSegmentKind>({
      {kValue | kContent, R"({"kind":"Layout","layout_kind":{"kind":1,"camera_source":null}})",
       R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":null}})"},
      {kValue, R"({"kind":"Layout","layout_kind":{"kind":5}})",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {kValue, R"({"kind":"Layout","layout_kind":{"kind":1.0}})",
       "error: invalid type: floating point `1.0`, expected variant identifier"},
  });
}

TEST(SnapshotMembers, LogsDialogAndActivity) {
  check_cases<LogsDialog>({
      {kAll, R"({"session_id":null})", R"({"session_id":null})"},
      {kAll, R"(["s"])", R"({"session_id":"s"})"},
      {kValue, R"(["a","b"])", "error: invalid length 2, expected fewer elements in array"},
      {kAll, R"({"session_id":1})", "error: invalid type: integer `1`, expected a string"},
      {kAll, "true", "error: invalid type: boolean `true`, expected struct LogsDialog"},
  });

  // Kept in declaration order, since the cases below refer to them by index: 0 is `loaded`, 6
  // `recent_projects`, 7 `latest_project_sources_configs`. The last two use short input: the
  // project has no name and an integer time, and the source config is an array. The map key "p"
  // differs from the id "q", and both must survive as they are.
  const std::string fields[] = {R"("loaded":true)",
                                R"("has_clicked_get_started":false)",
                                R"("has_skipped_screen_recording_permissions":false)",
                                R"("has_skipped_camera_permissions":true)",
                                R"("has_skipped_microphone_permissions":false)",
                                R"("has_skipped_accessibility_permissions":false)",
                                R"("recent_projects":{"p":{"id":"q","path":"/p","last_opened_at":1}})",
                                R"("latest_project_sources_configs":[[{"kind":"Microphone"},["a"]]])"};
  // The eight members but those left out, after `extra`.
  const auto object = [&](std::initializer_list<std::size_t> leave_out, std::string extra = "") {
    // `extra` comes first, and a comma is added once something follows the brace. Leaving out 0
    // and passing `"loaded":1` therefore gives an object that starts with the replacement, then a
    // comma and `has_clicked_get_started`. Leaving a field out and giving it again in `extra`
    // replaces it without a duplicate key.
    std::string out = "{" + extra;
    for (std::size_t i = 0; i < 8; ++i) {
      if (std::find(leave_out.begin(), leave_out.end(), i) != leave_out.end()) continue;
      out += (out.size() > 1 ? "," : "") + fields[i];
    }
    return out + "}";
  };
  // The printed form of the same data: the missing name appears as null, the time 1 as 1.0, and
  // the array config as an object with named fields.
  const std::string whole =
      R"({"loaded":true,"has_clicked_get_started":false,"has_skipped_screen_recording_permissions":false,)"
      R"("has_skipped_camera_permissions":true,"has_skipped_microphone_permissions":false,)"
      R"("has_skipped_accessibility_permissions":false,)"
      R"("recent_projects":{"p":{"id":"q","name":null,"path":"/p","last_opened_at":1.0}},)"
      R"("latest_project_sources_configs":[{"project_source_kind":{"kind":"Microphone"},)"
      R"("preferred_source_affinities":["a"]}]})";
  // With `loaded` and `recent_projects` both left out, the error names `loaded`, the first
  // declared. In the array form the nested project must hold the place of its missing name with
  // null, which the object form could simply omit.
  check_cases<Activity>({
      {kAll, object({}), whole},
      {kAll, object({}, R"("other":[null])"), whole},
      {kAll, object({7}), "error: missing field `latest_project_sources_configs`"},
      {kAll, object({0, 6}), "error: missing field `loaded`"},
      {kAll, object({0}, R"("loaded":1)"), "error: invalid type: integer `1`, expected a boolean"},
      {kAll, object({6}, R"("recent_projects":[])"), "error: invalid type: sequence, expected a map"},
      {kAll, object({7}, R"("latest_project_sources_configs":{})"), "error: invalid type: map, expected a sequence"},
      {kAll, R"([true,false,false,true,false,false,{"p":["q",null,"/p",1]},[[{"kind":"Microphone"},["a"]]]])", whole},
      {kAll, "[true,false,false,true,false,false,{}]", "error: invalid length 7, expected struct Activity with 8 elements"},
      {kValue, "[true,false,false,true,false,false,{},[],0]", "error: invalid length 9, expected fewer elements in array"},
  });
}

// ---------------------------------------------------------------------------------------
// The player's start arguments.

TEST(PlayerArgsReading, MediaInOrderTheFirstBadOneFailsAll) {
  // Objects and arrays can be mixed within one list, and the integer offset 3 is printed as 3.0.
  // In the last case the first media has no `start_offset` and passes, so the error comes from the
  // second one, whose kind is a bare string where a tagged form is needed.
  check_cases<PlayerArgs>({
      {kAll, R"({"medias":[]})", R"({"medias":[]})"},
      {kAll, "[[]]", R"({"medias":[]})"},
      {kAll, "{}", "error: missing field `medias`"},
      {kAll, "[]", "error: invalid length 0, expected struct PlayerArgs with 1 element"},
      {kValue, "[[],1]", "error: invalid length 2, expected fewer elements in array"},
      {kAll, R"({"medias":{}})", "error: invalid type: map, expected a sequence"},
      {kAll, "7", "error: invalid type: integer `7`, expected struct PlayerArgs"},
      {kAll, R"({"medias":[{"id":"m1","kind":{"kind":"Video"},"start_offset":2.5},["m2",["Audio"],3]]})",
       R"({"medias":[{"id":"m1","kind":{"kind":"Video"},"start_offset":2.5},)"
       R"({"id":"m2","kind":{"kind":"Audio"},"start_offset":3.0}]})"},
      {kAll, R"({"medias":[{"id":"m1","kind":{"kind":"Video"}},{"id":"m2","kind":"Audio"}]})",
       "error: invalid type: string \"Audio\", expected internally tagged enum MediaKind"},
  });
  // The object form may leave `start_offset` out, but the array form may not: two elements are a
  // wrong length, so an absent offset there has to be written as null.
  check_cases<PlayerMedia>({
      {kAll, R"({"id":"m1","kind":{"kind":"Audio"},"start_offset":null})",
       R"({"id":"m1","kind":{"kind":"Audio"},"start_offset":null})"},
      {kAll, R"({"start_offset":1})", "error: missing field `id`"},
      {kAll, R"(["m1",{"kind":"Video"}])", "error: invalid length 2, expected struct PlayerMedia with 3 elements"},
  });
}

// ---------------------------------------------------------------------------------------
// A capture source as the detector reports it: `name` before `kind`, externally tagged enums,
// a resolution pair and a 32-bit frame rate.

TEST(SourceMetadataReading, ServiceFormIsNotTheStoreForm) {
  using service::SourceMetadata;
  // The printed form, in declaration order and with variants that have no data as bare strings.
  // The first two cases below reach it from an object with shuffled keys and from an array.
  const std::string camera =
      R"({"id":"c","name":"Cam","kind":"Camera","status":"Connected","authorized":true,)"
      R"("supported_configurations":[{"Camera":{"resolution":[1280,720],"framerate":30.0}}]})";
  // A variant without data may be a bare string or a one-key object holding null, but not 0. A
  // variant with data needs its object, so "Screen" alone is refused. The store's
  // `{"kind":"Camera"}` is also a one-key object, so "kind" is taken for the variant name and
  // rejected. In the array with the store's order, "Camera" passes as the name, and "Cam" then
  // fails as the kind.
  check_cases<SourceMetadata>({
      {kAll, R"({"authorized":true,"id":"c","kind":{"Camera":null},"name":"Cam","status":{"Connected":null},)"
             R"("supported_configurations":[{"Camera":{"framerate":30,"resolution":[1280,720],"x":0}}]})",
       camera},
      {kAll, R"(["c","Cam","Camera","Connected",true,[{"Camera":{"resolution":[1280,720],"framerate":30}}]])", camera},
      // The store's array order (kind second) does not fit.
      {kAll, R"(["c","Camera","Cam","Connected",true,[]])",
       "error: unknown variant `Cam`, expected one of `Camera`, `Microphone`, `Screen`"},
      {kAll, R"({"id":"c","name":"n","kind":{"kind":"Camera"},"status":"Connected","authorized":true,)"
             R"("supported_configurations":[]})",
       "error: unknown variant `kind`, expected one of `Camera`, `Microphone`, `Screen`"},
      {kAll, R"({"id":"c","name":"n","kind":"Screen","status":"Connected","authorized":true,"supported_configurations":[]})",
       "error: invalid type: unit variant, expected struct variant"},
      {kAll, R"({"id":"c","name":"n","kind":{"Screen":{}},"status":"Connected","authorized":true,)"
             R"("supported_configurations":[]})",
       "error: missing field `is_window`"},
      {kAll, R"({"id":"c","name":"n","kind":{"Screen":{"is_window":false}},"status":{"Disconnected":null},)"
             R"("authorized":false,"supported_configurations":[]})",
       R"({"id":"c","name":"n","kind":{"Screen":{"is_window":false}},"status":"Disconnected",)"
       R"("authorized":false,"supported_configurations":[]})"},
      {kAll, R"({"id":"c","name":"n","kind":"Microphone","status":{"Disconnected":0},"authorized":true,)"
             R"("supported_configurations":[]})",
       "error: invalid type: integer `0`, expected unit"},
      {kValue | kContent, R"({"id":"c","name":"n","kind":3,"status":"Connected","authorized":true,"supported_configurations":[]})",
       "error: invalid type: integer `3`, expected string or map"},
      {kValue | kContent, R"({"id":"c","name":"n","kind":{"Camera":null,"Screen":null},"status":"Connected","authorized":true,)"
             R"("supported_configurations":[]})",
       "error: invalid value: map, expected map with a single key"},
      {kAll, R"({"id":"c","name":"n","status":"Connected"})", "error: missing field `kind`"},
      {kAll, R"({"id":"c","name":"n","kind":"Camera","status":"Connected"})", "error: missing field `authorized`"},
      {kAll, R"({"id":null,"name":"n"})", "error: invalid type: null, expected a string"},
      {kAll, "[]", "error: invalid length 0, expected struct SourceMetadata with 6 elements"},
      {kAll, "false", "error: invalid type: boolean `false`, expected struct SourceMetadata"},
  });

  using service::SupportedSourceConfiguration;
  // The resolution must be an array of exactly two integers: one element, three elements, an
  // object and 720.0 are all refused. With an empty body `resolution` is the field reported
  // missing. On the value path the body must be an object, unlike the records above, which also
  // read from arrays. An object with no key fails with the same message as one with two.
  check_cases<SupportedSourceConfiguration>({
      {kValue, R"({"Camera":{"resolution":[1280,720,1],"framerate":30}})",
       "error: invalid length 3, expected fewer elements in array"},
      {kAll, R"({"Camera":{"resolution":[1280],"framerate":30}})", "error: invalid length 1, expected a tuple of size 2"},
      {kAll, R"({"Camera":{"resolution":{},"framerate":30}})", "error: invalid type: map, expected a tuple of size 2"},
      {kAll, R"({"Camera":{"resolution":[1280,720.0],"framerate":30}})",
       "error: invalid type: floating point `720.0`, expected i32"},
      {kAll, R"({"Camera":{"framerate":30}})", "error: missing field `resolution`"},
      {kAll, R"({"Camera":{}})", "error: missing field `resolution`"},
      {kAll, R"({"Camera":{"resolution":[1,2],"framerate":"30"}})", "error: invalid type: string \"30\", expected f32"},
      {kAll, R"("Camera")", "error: invalid type: unit variant, expected struct variant"},
      {kValue, R"({"Camera":[[1,2],30]})", "error: invalid type: sequence, expected struct variant"},
      {kAll, R"({"Screen":{}})", "error: unknown variant `Screen`, expected `Camera`"},
      {kValue | kContent, "{}", "error: invalid value: map, expected map with a single key"},
  });
  // The frame rate narrowed to a 32-bit float.
  const auto narrowed = tavmir_serde::from_value<SupportedSourceConfiguration>(
      parse_value(R"({"Camera":{"resolution":[1280,720],"framerate":29.97}})"));
  // std::get throws if another alternative is held, so a wrong variant fails the test here. The
  // reference points into `narrowed`, which has to stay alive for both checks below.
  const auto& camera_config = std::get<SupportedSourceConfiguration::Camera>(narrowed.value);
  // 29.97 has no exact binary form, and the nearest 32-bit float is about 29.9699993. The exact
  // comparison therefore needs the `f` suffix: against the double 29.97 it would fail.
  EXPECT_EQ(camera_config.framerate, 29.97f);
  // The outer parentheses are needed: the preprocessor does not treat braces or angle brackets as
  // grouping, so the commas inside would split the pair into extra macro arguments.
  EXPECT_EQ(camera_config.resolution, (std::pair<std::int32_t, std::int32_t>{1280, 720}));
}

// ---------------------------------------------------------------------------------------
// The store's video metadata: layers with `id`, signed sizes and an optional cursor flag
// (a rendered frame's own record is the renderer's, tested there).

TEST(VideoMetadataReading, TheStoresLayers) {
  // Coordinates run over the whole signed 32-bit range: -2147483648 is read, 2147483648 is not.
  // The width may be negative, and 10.0 is refused although it is whole. An absent
  // `hide_on_cursor_overlap` is printed as null. In the last case both `x` and `height` are bad,
  // and the value path reports `height`, which sorts first.
  check_cases<VideoMetadata>({
      {kAll, R"({"layers":[]})", R"({"layers":[]})"},
      {kAll, "[[]]", R"({"layers":[]})"},
      {kAll, "{}", "error: missing field `layers`"},
      {kAll, R"({"layers":null})", "error: invalid type: null, expected a sequence"},
      {kAll, "[]", "error: invalid length 0, expected struct VideoMetadata with 1 element"},
      {kValue, "[[],[]]", "error: invalid length 2, expected fewer elements in array"},
      {kAll, R"({"layers":[{"id":"cam","x":-2147483648,"y":0,"width":-5,"height":1,"border_radius":0}]})",
       R"({"layers":[{"id":"cam","x":-2147483648,"y":0,"width":-5,"height":1,"border_radius":0,)"
       R"("hide_on_cursor_overlap":null}]})"},
      {kAll, R"({"layers":[{"id":"c","x":2147483648,"y":0,"width":1,"height":1,"border_radius":0}]})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"layers":[{"id":"c","x":10.0,"y":0,"width":1,"height":1,"border_radius":0}]})",
       "error: invalid type: floating point `10.0`, expected i32"},
      {kAll, R"({"layers":[{"y":0}]})", "error: missing field `id`"},
      {kValue, R"({"layers":[{"id":"c","x":"1","y":0,"width":1,"height":1.5,"border_radius":0}]})",
       "error: invalid type: floating point `1.5`, expected i32"},
  });
}

}  // namespace snapshot_readers_test

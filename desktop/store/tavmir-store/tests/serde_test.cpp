// Scopes and patches on the wire: one table of entity names under two tag keys, the key
// order of every patch record, random scopes and patches of every kind through both writers
// and every reader path (object and positional forms), the particular errors and edge cases
// of scope and patch reading, and patch lists that come out byte for byte the same.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include "arbitrary.hpp"
#include "fixture.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_support/read_paths.hpp"

namespace serde_test {

using namespace tavmir_store;
using tavmir_serde::debug_string;
using tavmir_serde::DecodeError;
using tavmir_serde::to_text;
namespace json_reader = tavmir_serde::json_reader;

// The number of entity kinds, 25 with the names listed below. Scope variants, patch variants and
// the name table are all indexed by the same number, so index 13 means Project in each of them,
// and the loops below walk all three together.
constexpr std::size_t kKinds = entity_kind_names.size();
// The indices 0 to 24 as template arguments. The random makers take a runtime kind number together
// with this sequence, since picking a variant alternative needs an index known at compile time.
constexpr auto kAllKinds = std::make_index_sequence<kKinds>{};

// ---------------------------------------------------------------------------------------
// Reading one text through each input path.

using namespace read_paths;

// Written out by hand instead of being joined from entity_kind_names, so that the error texts are
// checked against a separate list. The order counts as well as the spelling: adding, renaming or
// moving an entity means changing this string too.
const std::string kEntityNames =
    "`Root`, `App`, `Settings`, `Windows`, `Activity`, `Permissions`, `Notification`, `Recorder`, `Teleprompter`, "
    "`Capture`, `Player`, `FeedbackReporting`, `ProjectLoadingSession`, `Project`, `Scene`, `Take`, `Clip`, `Media`, "
    "`SceneTimeline`, `SceneTimelineSegment`, `Source`, `ProjectSource`, `Playback`, `RenderTarget`, `Account`";

// ---------------------------------------------------------------------------------------
// The wire vocabulary.

TEST(WireNames, ScopesAndPatchKindsShareOneTableUnderTwoTagKeys) {
  const auto* scope = tavmir_serde::Serde<Scope>::enumeration();
  const auto* kind = tavmir_serde::Serde<PatchKind>::enumeration();
  EXPECT_EQ(scope->tag, "kind");
  // The tag of a patch needs a key of its own because several patch records, such as those of
  // Media, Notification and Source, have a field called "kind". With one shared key the tag and
  // the field would collide in the same object.
  EXPECT_EQ(kind->tag, "__patch_kind");
  // An ASSERT and not an EXPECT: the loop below indexes this list up to kKinds, so the test must
  // stop here if the list is shorter.
  ASSERT_EQ(scope->wire_names.size(), kKinds);
  for (std::size_t i = 0; i < kKinds; ++i) {
    EXPECT_EQ(scope->wire_names[i], entity_kind_names[i]);
    EXPECT_EQ(kind->wire_names[i], entity_kind_names[i]);
  }
  // Both list the same names when a tag matches none.
  EXPECT_EQ(outcome<Scope>(kValue, R"({"kind":"Scenes"})"),
            "error: unknown variant `Scenes`, expected one of " + kEntityNames);
  // "Scenes" is one letter away from a real name, which shows that a tag has to match in full. The
  // error quotes the tag as given and then lists the names in table order.
  EXPECT_EQ(outcome<PatchKind>(kValue, R"({"__patch_kind":"Scenes"})"),
            "error: unknown variant `Scenes`, expected one of " + kEntityNames);
}

// The keys of each patch record in declaration order, which is also the order of its
// positional form: the plain key of a keyed map before its "_minsert" and "_mremove", the
// three suffixed keys of an ordered list before its plain key.
TEST(WireNames, PatchRecordKeysInPositionalOrder) {
  // Entry i belongs to entity i, and the words are wire keys separated by single spaces. Their
  // order is part of the format: the Take line starts "id name", so ["Take","t1",null] sets the id
  // and clears the name. A key put in the middle shifts the meaning of every later element. If a
  // kind is added without a line here, the array is padded with an empty string, and the
  // comparison below fails for any record that has keys.
  const std::array<std::string_view, kKinds> keys{
      "app recorder capture teleprompter player settings projects projects_minsert projects_mremove "
      "project_loading_sessions project_loading_sessions_minsert project_loading_sessions_mremove logs_dialog "
      "windows account feedback_reporting",
      "active_screen sources sources_minsert sources_mremove notifications notifications_minsert "
      "notifications_mremove permissions activity wizard_dialog advices advices_minsert advices_mremove "
      "framebuffers framebuffers_minsert framebuffers_mremove",
      "loaded show_timeline_diagnostics use_source_timestamps_synchronization playback_quality "
      "show_floating_recorder_labels show_recorder_preview_grid teleprompter_transparency preferred_video_encoder "
      "preserve_original_cursor show_screen_capture_overlay",
      "teleprompter_window",
      "loaded has_clicked_get_started has_skipped_screen_recording_permissions has_skipped_camera_permissions "
      "has_skipped_microphone_permissions has_skipped_accessibility_permissions recent_projects "
      "recent_projects_minsert recent_projects_mremove latest_project_sources_configs_linsert "
      "latest_project_sources_configs_lremove latest_project_sources_configs_lappend latest_project_sources_configs",
      "loaded has_camera_permission has_microphone_permission has_accessibility_permission "
      "has_screen_capture_permission",
      "id created_at title description kind progress foreground closeable closed actions_linsert actions_lremove "
      "actions_lappend actions",
      "status active_target active_take main_preview_source countdown",
      "font_size",
      "diagnostics diagnostics_minsert diagnostics_mremove",
      "session_id time duration status",
      "is_dialog_open draft status",
      "id status",
      "id name scenes scenes_minsert scenes_mremove sources sources_minsert sources_mremove medias medias_minsert "
      "medias_mremove playback render_target active_tool active_scene active_edit_panel is_transcript_panel_active "
      "take_preview_dialog storage_status timeline_selection_linsert timeline_selection_lremove "
      "timeline_selection_lappend timeline_selection timeline_range timeline_tool recovery_dialog advices "
      "advices_minsert advices_mremove export_timeline_dialog export_recordings_dialog closing",
      "id seq name script last_script_update takes takes_minsert takes_mremove timeline",
      "id name started_at ended_at clips clips_minsert clips_mremove",
      "id media source start_offset duration",
      "id kind status source project_source duration transcription_status hidden_cursor location "
      "cursor_tracking_location",
      "segments segments_minsert segments_mremove",
      "id start duration kind edited group order created_at",
      "id kind name status authorized supported_configurations_linsert supported_configurations_lremove "
      "supported_configurations_lappend supported_configurations",
      "id seq name kind enabled preferred_source_affinities_linsert preferred_source_affinities_lremove "
      "preferred_source_affinities_lappend preferred_source_affinities preferred_source_configuration binded_source",
      "time duration status video_metadata",
      "template width height",
      "status account_id email picture_url",
  };
  const auto* kind = tavmir_serde::Serde<PatchKind>::enumeration();
  for (std::size_t i = 0; i < kKinds; ++i) {
    const tavmir_serde::RecordInfo& record = *kind->variants[i].payload_record();
    std::string wire;
    // Joins the keys with one space between them and none in front, so the fields id, media,
    // source, start_offset and duration give "id media source start_offset duration", ready to
    // compare with the table in one step.
    for (const auto& f : record.fields) wire += (wire.empty() ? "" : " ") + f.wire;
    EXPECT_EQ(wire, keys[i]) << record.name;
    // The record name appears in error texts such as "expected struct NotificationPatch", but it
    // is not a tag on the wire: "ProjectPatch" is refused there, while "Project" is accepted.
    EXPECT_EQ(record.name, std::string(entity_kind_names[i]) + "Patch");
  }
}

// ---------------------------------------------------------------------------------------
// Round trips of random values.

// Reads `text` back through every path and checks that the value is `expected` and writes
// back to the same bytes.
template <class T>
void read_back(const std::string& text, const T& expected, const std::string& what) {
  // Each pass hands the reader a single path bit. The tables further down combine the same bits
  // with | when only some paths share a result.
  for (unsigned p : {kContent, kValue, kText}) {
    // Declared inside the loop so that each path starts from a default value. A field that one
    // reader failed to fill would otherwise keep the result of the path before it and hide the
    // error.
    T got;
    try {
      got = read<T>(p, text);
    } catch (const DecodeError& e) {
      // FAIL and the ASSERT macros return from this function only, which is also why it returns
      // void. The caller carries on after a failure and has to ask HasFatalFailure itself.
      FAIL() << what << "\nread from the " << path_name(p) << " of " << text << ": " << e.what();
    }
    ASSERT_EQ(got, expected) << what << "\nread from the " << path_name(p) << " of " << text << "\ngave "
                             << debug_string(got);
    // Equality alone does not settle the bytes, because two values can compare equal and still
    // print differently. The texts are therefore compared as well.
    ASSERT_EQ(to_text(got), to_text(expected)) << what;
  }
}

// Both writers, then every reader: the compact text (declaration order), the JSON value
// itself, and the value printed (keys sorted).
template <class T>
void round_trip(const T& x) {
  const std::string what = debug_string(x);
  read_back(to_text(x), x, what);
  nlohmann::json value;
  tavmir_serde::to_value(x, value);
  // Sorted keys put the tag wherever "kind" falls in the alphabet: a Clip scope prints as
  // {"clip_id":...,"kind":"Clip",...}. This pass thus makes the readers find a tag that is not the
  // first key, while the compact text above has the tag in front.
  read_back(tavmir_serde::value_to_text(value), x, what);
  // Reads the tree directly, without printing and parsing it first. The parentheses matter: with
  // braces, nlohmann::json may take the copy for a list and wrap it in an array.
  ASSERT_EQ(tavmir_serde::from_value<T>(nlohmann::json(value)), x) << what;
}

// Tells the two sorts of patch member apart in positional() below. Optional members are plain keys
// and count as set when they hold a value; the others are the collections under suffixed keys and
// count as set when they are not empty.
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The positional form of a patch record: one element per key in declaration order, up to
// the last key that the patch sets; before it, a key left unset stands as null (a plain key)
// or as an empty collection (a suffixed key). A nullable key left unset has no element that
// says so (null clears the field), so the patch is cut there (`fill_nullable` false: the
// positional form is that of the patch without its later keys) or such keys clear their
// fields (true: the form of the patch that also clears them). Gives the array and the patch
// that it stands for.
template <class Patch>
std::pair<nlohmann::json, Patch> positional(Patch patch, bool fill_nullable) {
  // Starts as an array and not as a default null value. A patch cut at its first key pushes
  // nothing, as happens for Windows with teleprompter_window unset, and the result must then still
  // be an array that can be trimmed here and given a tag by the caller.
  nlohmann::json items = nlohmann::json::array();
  // The length of the array up to and including the last set key, so one more than that key's
  // index. Zero means that nothing is set and the array comes out empty.
  std::size_t used = 0;
  // Becomes true at the first unset nullable key when fill_nullable is false. From then on no
  // element is pushed and each later member is reset, because an array cannot skip a position. A
  // Take patch with id and ended_at set but name unset becomes just [id], and the returned patch
  // loses its ended_at.
  bool cut = false;
  using Members = boost::describe::describe_members<Patch, boost::describe::mod_public>;
  // Through a named reference: g++ 12 at -O0 takes `patch` inside these lambdas for a
  // reference that is not of class type.
  Patch& target = patch;
  // Members are visited in declaration order, the order in which a positional reader assigns
  // elements. Up to the cut each member pushes exactly one element, so an element's index is also
  // its member's index.
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using F = std::remove_cvref_t<decltype(std::declval<Patch&>().*member.pointer)>;
    F& f = target.*member.pointer;
    if (cut) {
      f = F{};
      return;
    }
    // Only nullable keys know three states: unset, cleared and set to a value. An unset plain key
    // needs no such care, since its null already reads back as no change.
    if constexpr (tavmir_serde::IsTristate<F>::value) {
      if (!f && !fill_nullable) {
        cut = true;
        return;
      }
      // emplace fills the outer optional with an empty inner one, which means "clear this field".
      // Assigning std::nullopt would empty the outer one and mean "no change". The key now counts
      // as set: for a Take patch with only its id, filling yields [id,null,null,null], where name
      // and ended_at are cleared and the null for started_at changes nothing.
      if (!f) f.emplace(std::nullopt);
    }
    nlohmann::json item;
    tavmir_serde::to_value(f, item);
    items.push_back(std::move(item));
    if constexpr (is_optional<F>) {
      // A plain collection key set to an empty map still holds a value and counts as set, because
      // it replaces the whole collection. An empty collection under a suffixed key changes nothing
      // and does not count.
      if (f) used = items.size();
    } else {
      if (!f.empty()) used = items.size();
    }
  });
  // Keys after the last set one are left out, of the array and of the patch it stands for.
  boost::mp11::mp_for_each<Members>([&, i = std::size_t{0}](auto member) mutable {
    using F = std::remove_cvref_t<decltype(std::declval<Patch&>().*member.pointer)>;
    // The counter covers members, and used counts elements. The two can be compared because
    // elements are pushed without gaps from the first member on.
    if (i++ >= used) target.*member.pointer = F{};
  });
  // Drops the unset tail. A Project patch that sets only the name pushes null, "n", null, {} and
  // so on, and is trimmed here to [null,"n"], which becomes ["Project",null,"n"] once the tag is
  // in front.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(used), items.end());
  return {std::move(items), std::move(patch)};
}

// Adds the tag to the record's array and wraps the adjusted patch in the same variant alternative
// again. The second half of the pair is what a reader should give for the array, and it can differ
// from the patch passed in.
std::pair<nlohmann::json, PatchKind> positional(const PatchKind& kind, bool fill_nullable) {
  return std::visit(
      [&](const auto& v) {
        // The record is passed by value, so the cutting and filling work on a copy. The caller can
        // build both forms from the same patch, one after the other.
        auto [items, patch] = positional(*v.value, fill_nullable);
        items.insert(items.begin(), entity_kind_names[kind.value.index()]);
        PatchKind out;
        out.value.template emplace<std::remove_cvref_t<decltype(v)>>().value = std::move(patch);
        return std::pair<nlohmann::json, PatchKind>(std::move(items), std::move(out));
      },
      kind.value);
}

// A scope's ids are all required, so its array has one form only and needs neither cutting nor
// filling. A scope without ids, such as Root, gives just its tag: ["Root"].
nlohmann::json positional(const Scope& scope) {
  nlohmann::json out = nlohmann::json::array({entity_kind_names[scope.value.index()]});
  std::visit(
      [&](const auto& v) {
        nlohmann::json ids;
        tavmir_serde::to_value(v.value, ids);
        // The object's keys are sorted; the array takes the declaration order.
        using Members = boost::describe::describe_members<std::remove_cvref_t<decltype(v.value)>,
                                                          boost::describe::mod_public>;
        // Takes the ids by name in declaration order. For Take the object is sorted as project_id,
        // scene_id, take_id, while the array must read project, take, scene. The lookup relies on
        // each wire key being the member's own name; at() throws if a key is absent.
        boost::mp11::mp_for_each<Members>([&](auto member) { out.push_back(ids.at(member.name)); });
      },
      scope.value);
  return out;
}

// Runs 20 seeds over 25 kinds, 500 scopes in all. The seeds are fixed numbers, so each run of the
// test starts its generators from the same values.
TEST(RoundTrip, EveryScopeInObjectAndPositionalForm) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    arbitrary::Gen g(seed);
    g.wide = true;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      const Scope scope = arbitrary::make_scope<Scope>(g, kind, kAllKinds);
      round_trip(scope);
      read_back(tavmir_serde::value_to_text(positional(scope)), scope, debug_string(scope));
      // The ASSERTs in the helpers end only the helper. Without this check one broken reader would
      // be reported again for each remaining kind and seed.
      if (HasFatalFailure()) return;
    }
  }
}

// Runs 150 seeds over 25 kinds. Every patch goes through the object form and, for both values of
// fill, through the array form alone and inside an envelope. The wide setting is on for even seeds
// only, so both settings meet every kind.
TEST(RoundTrip, EveryPatchKindInObjectAndPositionalForm) {
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    arbitrary::Gen g(seed);
    g.wide = seed % 2 == 0;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      const GenericPatch patch{arbitrary::make_patch_kind<PatchKind>(g, kind, kAllKinds),
                               arbitrary::make_scope<Scope>(g, kind, kAllKinds)};
      round_trip(patch);
      for (bool fill : {false, true}) {
        // The array is compared with expected and not with patch.kind, since cutting drops keys
        // and filling adds cleared ones. Comparing with the patch itself would fail whenever a
        // nullable key is unset and a later key is set.
        const auto [array, expected] = positional(patch.kind, fill);
        read_back(tavmir_serde::value_to_text(array), expected, debug_string(patch.kind));
        // The envelope in its positional form too: [kind, scope].
        const nlohmann::json envelope = nlohmann::json::array({array, positional(patch.scope)});
        // The envelope above is built with json::array on purpose. A plain braced list whose
        // elements are all two-element arrays starting with a string, such as ["Windows",null] and
        // ["Project","p"], would be turned into an object by nlohmann::json.
        read_back(tavmir_serde::value_to_text(envelope), GenericPatch{expected, patch.scope}, debug_string(patch));
      }
      if (HasFatalFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Scope reading.

TEST(ScopeReading, ObjectAndPositionalForms) {
  // Each row gives the reader paths, the input and the result, which is the compact text of the
  // value read or its error. The rows show that the tag may stand anywhere in an object, that
  // unknown keys are skipped with their whole value, and that the output always has the tag first
  // and the ids in declaration order. Tag 13 selects Project because variants count from zero.
  check_cases<Scope>({
      {kAll, R"({"kind":"Root"})", R"({"kind":"Root"})"},
      {kAll, R"(["Root"])", R"({"kind":"Root"})"},
      {kAll, R"({"kind":"Capture","project_id":"p"})", R"({"kind":"Capture"})"},
      {kAll, R"({"project_id":"p","kind":"Project"})", R"({"kind":"Project","project_id":"p"})"},
      {kAll, R"({"kind":"Scene","project_id":"p","scene_id":"s","extra":[1,{"x":2}]})",
       R"({"kind":"Scene","project_id":"p","scene_id":"s"})"},
      {kAll, R"({"scene_id":"s","clip_id":"c","kind":"Clip","take_id":"t","project_id":"p"})",
       R"({"kind":"Clip","project_id":"p","take_id":"t","clip_id":"c","scene_id":"s"})"},
      // The array follows the declaration order of the ids, not the path.
      {kAll, R"(["Take","p","t","s"])", R"({"kind":"Take","project_id":"p","take_id":"t","scene_id":"s"})"},
      {kAll, R"(["Media","m","p"])", R"({"kind":"Media","media_id":"m","project_id":"p"})"},
      {kAll, R"(["SceneTimelineSegment","g","p","s"])",
       R"({"kind":"SceneTimelineSegment","scene_timeline_segment_id":"g","project_id":"p","scene_id":"s"})"},
      // An integer tag selects a variant by position on the buffered tree only.
      {kContent, R"({"kind":13,"project_id":"p"})", R"({"kind":"Project","project_id":"p"})"},
      {kContent, R"([24])", R"({"kind":"Account"})"},
  });
}

// Duplicate-key rows leave out the JSON value path, because a parsed nlohmann object holds each
// key once and the repetition is gone before the reader sees it. The same holds for the duplicate
// rows in the later tables.
TEST(ScopeReading, Errors) {
  // Lengths in the errors do not count the tag: ["Take","p","t"] has length 2. An array that is
  // too short names the record and its size, while one that is too long gives only the number of
  // elements expected. With integer tags on the buffered tree, 24 is the last valid index, so 25
  // is out of range, whereas -1 is refused as the wrong type on every path.
  check_cases<Scope>({
      {kAll, R"({})", "error: missing field `kind`"},
      {kAll, R"([])", "error: missing field `kind`"},
      {kAll, R"({"project_id":"p"})", "error: missing field `kind`"},
      {kAll, R"("Root")", R"(error: invalid type: string "Root", expected internally tagged enum Scope)"},
      {kAll, R"(null)", "error: invalid type: null, expected internally tagged enum Scope"},
      {kContent | kText, R"({"kind":"Root","kind":"App"})", "error: duplicate field `kind`"},
      {kAll, R"({"kind":"project"})", "error: unknown variant `project`, expected one of " + kEntityNames},
      {kAll, R"({"kind":"ClipScope"})", "error: unknown variant `ClipScope`, expected one of " + kEntityNames},
      {kAll, R"({"kind":" Clip"})", "error: unknown variant ` Clip`, expected one of " + kEntityNames},
      {kValue | kText, R"({"kind":13,"project_id":"p"})", "error: invalid type: integer `13`, expected variant identifier"},
      {kContent, R"({"kind":25})", "error: invalid value: integer `25`, expected variant index 0 <= i < 25"},
      {kAll, R"({"kind":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {kAll, R"({"kind":1.0})", "error: invalid type: floating point `1.0`, expected variant identifier"},
      {kAll, R"({"kind":null})", "error: invalid type: null, expected variant identifier"},
      // Scopes without ids: any keys, but no elements after the tag.
      {kAll, R"(["Root","p"])", "error: invalid length 1, expected 0 elements in sequence"},
      {kAll, R"(["Capture",1,2])", "error: invalid length 2, expected 0 elements in sequence"},
      // Scopes with ids: every id required, the first missing one named in declaration order.
      {kAll, R"({"kind":"Scene","project_id":"p"})", "error: missing field `scene_id`"},
      {kAll, R"({"kind":"Scene"})", "error: missing field `project_id`"},
      {kAll, R"({"kind":"Clip","project_id":"p"})", "error: missing field `take_id`"},
      {kAll, R"({"kind":"Notification"})", "error: missing field `notification_id`"},
      {kAll, R"({"kind":"Media","Media_id":"m","media_id ":"m","project_id":"p"})", "error: missing field `media_id`"},
      {kContent | kText, R"({"kind":"Media","media_id":"m","media_id":"m","project_id":"p"})",
       "error: duplicate field `media_id`"},
      {kAll, R"({"kind":"Project","project_id":5})", "error: invalid type: integer `5`, expected a string"},
      {kAll, R"({"kind":"Media","media_id":null,"project_id":"p"})", "error: invalid type: null, expected a string"},
      {kAll, R"(["Take","p","t"])", "error: invalid length 2, expected struct TakeScope with 3 elements"},
      {kAll, R"(["Media","m"])", "error: invalid length 1, expected struct MediaScope with 2 elements"},
      {kAll, R"(["Project"])", "error: invalid length 0, expected struct ProjectScope with 1 element"},
      {kAll, R"(["Project","p","q"])", "error: invalid length 2, expected 1 element in sequence"},
      {kAll, R"(["ProjectSource","p","s","x"])", "error: invalid length 3, expected 2 elements in sequence"},
      {kAll, R"(["Scene","p",7])", "error: invalid type: integer `7`, expected a string"},
  });
}

TEST(ScopeReading, ARecordReadOnItsOwnNamesItselfForAValueOfTheWrongKind) {
  // The wording depends on the entry point. Read through Scope, the same string is reported
  // against "internally tagged enum Scope"; read directly, the record gives its own name.
  EXPECT_EQ(outcome<RootScope>(kContent, R"("x")"), R"(error: invalid type: string "x", expected struct RootScope)");
  EXPECT_EQ(outcome<TakeScope>(kContent, "5"), "error: invalid type: integer `5`, expected struct TakeScope");
}

TEST(ScopeReading, TheScopeOfACommandIsOptional) {
  // A missing scope and a null scope both mean none, but {} is an attempt at a scope and fails for
  // want of its tag. Input is read in order, so a bad first scope is reported before the repeated
  // key is reached. The array form must list all five elements, even those whose keys may be left
  // out of an object.
  check_cases<GenericCommand>({
      {kAll, R"({"kind":{"kind":"exit"},"scope":null})", R"({"kind":{"kind":"exit"},"scope":null,"transaction":null,"interaction":null,"source_window":null})"},
      {kAll, R"({"kind":{"kind":"exit"}})", R"({"kind":{"kind":"exit"},"scope":null,"transaction":null,"interaction":null,"source_window":null})"},
      {kAll, R"([{"kind":"exit"},null,null,null,null])", R"({"kind":{"kind":"exit"},"scope":null,"transaction":null,"interaction":null,"source_window":null})"},
      {kAll, R"({"kind":{"kind":"exit"},"scope":{"kind":"Project","project_id":"p"}})",
       R"({"kind":{"kind":"exit"},"scope":{"kind":"Project","project_id":"p"},"transaction":null,"interaction":null,"source_window":null})"},
      {kAll, R"({"kind":{"kind":"exit"},"scope":{}})", "error: missing field `kind`"},
      {kAll, R"({"kind":{"kind":"exit"},"scope":"Root"})", R"(error: invalid type: string "Root", expected internally tagged enum Scope)"},
      {kContent | kText, R"({"scope":{"kind":"Roots"},"scope":null})",
       "error: unknown variant `Roots`, expected one of " + kEntityNames},
      {kContent | kText, R"({"scope":null,"scope":null})", "error: duplicate field `scope`"},
      {kAll, R"([{"kind":"exit"}])", "error: invalid length 1, expected struct GenericCommand with 5 elements"},
  });
}

// ---------------------------------------------------------------------------------------
// Patch reading.

TEST(PatchReading, TheTagOfAPatch) {
  // Tags are matched exactly, with regard to case, and the record name with its "Patch" ending is
  // not accepted. As for scopes, the tag may come after other keys, and the output puts it first.
  check_cases<PatchKind>({
      {kAll, R"({"title":"Done","__patch_kind":"Notification"})", R"({"__patch_kind":"Notification","title":"Done"})"},
      {kAll, R"(["Notification","abc"])", R"({"__patch_kind":"Notification","id":"abc"})"},
      {kAll, R"({"name":"x"})", "error: missing field `__patch_kind`"},
      {kAll, R"([])", "error: missing field `__patch_kind`"},
      {kAll, R"("App")", R"(error: invalid type: string "App", expected internally tagged enum PatchKind)"},
      {kAll, R"({"__patch_kind":"project"})", "error: unknown variant `project`, expected one of " + kEntityNames},
      {kAll, R"({"__patch_kind":"ProjectPatch"})",
       "error: unknown variant `ProjectPatch`, expected one of " + kEntityNames},
      {kValue | kText, R"({"__patch_kind":13})", "error: invalid type: integer `13`, expected variant identifier"},
      {kContent | kText, R"({"__patch_kind":"Take","__patch_kind":"Take"})", "error: duplicate field `__patch_kind`"},
  });
}

TEST(PatchReading, TheEnvelopeOfKindAndScope) {
  // Unlike the keys of a patch record, both parts of the envelope are required. In the array form
  // kind comes before scope, each in its own array or object form. An error inside a part comes
  // out unchanged, with nothing added about where it occurred.
  check_cases<GenericPatch>({
      {kAll, R"({"scope":{"kind":"Root"},"kind":{"__patch_kind":"Root"}})",
       R"({"kind":{"__patch_kind":"Root"},"scope":{"kind":"Root"}})"},
      {kAll, R"([["Take","t"],["Take","p","t","s"]])",
       R"({"kind":{"__patch_kind":"Take","id":"t"},"scope":{"kind":"Take","project_id":"p","take_id":"t","scene_id":"s"}})"},
      {kAll, R"({"kind":{"__patch_kind":"Root"}})", "error: missing field `scope`"},
      {kAll, R"({"scope":{"kind":"Root"}})", "error: missing field `kind`"},
      {kAll, R"([{"__patch_kind":"Root"}])", "error: invalid length 1, expected struct GenericPatch with 2 elements"},
      {kAll, R"({"kind":{"__patch_kind":"Root"},"scope":{"kind":"Take","project_id":"p","scene_id":"s"}})",
       "error: missing field `take_id`"},
      {kAll, R"(7)", "error: invalid type: integer `7`, expected struct GenericPatch"},
  });
}

// The reading rules that every patch record shares, on records of each kind of key.
TEST(PatchReading, KeysAbsentNullOrSet) {
  // The expected texts are written in declaration order whatever the order of the input, and a
  // number read into a floating-point field gains a fraction: 12 becomes 12.0. Keys match exactly,
  // so "Kind" and "kind " are skipped as unknown. An action inserted with only a label is written
  // with all its fields, the absent ones as null. 4294967295 is the largest list position that
  // fits.
  check_cases<PatchKind>({
      // Nothing is required: {} and [] change nothing.
      {kAll, R"({"__patch_kind":"Notification"})", R"({"__patch_kind":"Notification"})"},
      {kAll, R"(["Root"])", R"({"__patch_kind":"Root"})"},
      {kAll, R"({"__patch_kind":"Media","extra":[1,{"x":2}],"Kind":1,"kind ":2})", R"({"__patch_kind":"Media"})"},
      // Null leaves a plain key unchanged, and clears a field that may be none.
      {kAll, R"({"__patch_kind":"Notification","title":null,"description":null})",
       R"({"__patch_kind":"Notification","description":null})"},
      {kAll, R"({"__patch_kind":"Notification","description":"abc"})",
       R"({"__patch_kind":"Notification","description":"abc"})"},
      {kAll, R"({"__patch_kind":"Take","name":null,"started_at":null,"ended_at":12})",
       R"({"__patch_kind":"Take","name":null,"ended_at":12.0})"},
      {kAll, R"({"__patch_kind":"Media","kind":{"kind":"Audio"},"hidden_cursor":false,"transcription_status":null})",
       R"({"__patch_kind":"Media","kind":{"kind":"Audio"},"transcription_status":null,"hidden_cursor":false})"},
      {kAll, R"({"__patch_kind":"Root","logs_dialog":null,"app":null})", R"({"__patch_kind":"Root","logs_dialog":null})"},
      {kAll, R"({"__patch_kind":"App","wizard_dialog":{},"permissions":null})",
       R"({"__patch_kind":"App","wizard_dialog":{}})"},
      {kAll, R"({"__patch_kind":"Recorder","countdown":null,"active_target":null,"status":null})",
       R"({"__patch_kind":"Recorder","active_target":null,"countdown":null})"},
      {kAll, R"({"__patch_kind":"Project","active_scene":null,"name":null,"is_transcript_panel_active":false})",
       R"({"__patch_kind":"Project","active_scene":null,"is_transcript_panel_active":false})"},
      {kAll, R"({"__patch_kind":"ProjectSource","name":null,"binded_source":null})",
       R"({"__patch_kind":"ProjectSource","binded_source":null})"},
      {kAll, R"({"__patch_kind":"Scene","last_script_update":5,"script":null})",
       R"({"__patch_kind":"Scene","script":null,"last_script_update":5.0})"},
      // The plain key of a collection replaces it whole, an empty one included; null leaves
      // it. An empty suffixed key changes nothing.
      {kAll, R"({"__patch_kind":"Take","clips":{},"clips_minsert":{},"clips_mremove":[]})",
       R"({"__patch_kind":"Take","clips":{}})"},
      {kAll, R"({"__patch_kind":"Notification","actions":null,"actions_lremove":[]})", R"({"__patch_kind":"Notification"})"},
      {kAll, R"({"__patch_kind":"Activity","latest_project_sources_configs":[]})",
       R"({"__patch_kind":"Activity","latest_project_sources_configs":[]})"},
      {kAll, R"({"__patch_kind":"Notification","actions_linsert":[[0,{"label":"A"}]],"actions_lremove":[4294967295]})",
       R"({"__patch_kind":"Notification","actions_linsert":[[0,{"label":"A","command":null,"close":null,"delete":null}]],)"
       R"("actions_lremove":[4294967295]})"},
      {kAll, R"({"__patch_kind":"ProjectSource","preferred_source_affinities_linsert":[[0,"x"]]})",
       R"({"__patch_kind":"ProjectSource","preferred_source_affinities_linsert":[[0,"x"]]})"},
      {kAll, R"({"__patch_kind":"SceneTimelineSegment","order":-1,"group":"g1"})",
       R"({"__patch_kind":"SceneTimelineSegment","group":"g1","order":-1})"},
      {kAll, R"({"__patch_kind":"RenderTarget","width":-5})", R"({"__patch_kind":"RenderTarget","width":-5})"},
  });
}

// Position i of the array is the key of position i; a short array leaves the rest unchanged.
TEST(PatchReading, PositionalForm) {
  // A null means different things at different positions. In the Recorder row the first null falls
  // on status, a plain key, and changes nothing, while the other four clear their fields. In the
  // Root row six nulls cover app to settings, all plain keys, so the patch stays empty. Short
  // arrays are accepted here, unlike for scopes and commands.
  check_cases<PatchKind>({
      {kAll, R"(["Notification","abc",null,null,null])", R"({"__patch_kind":"Notification","id":"abc","description":null})"},
      {kAll, R"(["Take","t1",null])", R"({"__patch_kind":"Take","id":"t1","name":null})"},
      {kAll, R"(["Take","t1",null,null,null])", R"({"__patch_kind":"Take","id":"t1","name":null,"ended_at":null})"},
      {kAll, R"(["Playback",1.5])", R"({"__patch_kind":"Playback","time":1.5})"},
      {kAll, R"(["Windows"])", R"({"__patch_kind":"Windows"})"},
      {kAll, R"(["Windows",null])", R"({"__patch_kind":"Windows","teleprompter_window":null})"},
      {kAll, R"(["Recorder",null,null,null,null,null])",
       R"({"__patch_kind":"Recorder","active_target":null,"active_take":null,"main_preview_source":null,"countdown":null})"},
      {kAll, R"(["RenderTarget",null,1920,1080])", R"({"__patch_kind":"RenderTarget","template":null,"width":1920,"height":1080})"},
      {kAll, R"(["Root",null,null,null,null,null,null])", R"({"__patch_kind":"Root"})"},
      {kAll, R"(["Project",null,"n"])", R"({"__patch_kind":"Project","name":"n"})"},
      {kAll, R"(["Media",null,null,null,null,null,null])", R"({"__patch_kind":"Media","duration":null})"},
  });
}

TEST(PatchReading, Errors) {
  // Repetition is judged by the key and not by its value, so recorder given twice as null is still
  // an error. In the positional rows the failing null is the first to reach a suffixed key: for
  // App the third element, sources_minsert; for Project the fourth, scenes_minsert; for Root the
  // eighth, projects_minsert. Numeric limits are tested one past the end, such as 2147483648 for
  // i32. An entry under clips_minsert is a whole clip and not a patch, so its missing media is an
  // error.
  check_cases<PatchKind>({
      // A key given twice, even after null and even when suffixed.
      {kContent | kText, R"({"__patch_kind":"Notification","closed":true,"closed":false})", "error: duplicate field `closed`"},
      {kContent | kText, R"({"__patch_kind":"Root","recorder":null,"recorder":null})", "error: duplicate field `recorder`"},
      {kContent | kText, R"({"__patch_kind":"Project","active_scene":null,"active_scene":"s"})",
       "error: duplicate field `active_scene`"},
      {kContent | kText, R"({"__patch_kind":"Take","clips_minsert":{},"clips_minsert":{}})",
       "error: duplicate field `clips_minsert`"},
      // Suffixed keys refuse null.
      {kAll, R"({"__patch_kind":"Notification","actions_lremove":null})", "error: invalid type: null, expected a sequence"},
      {kAll, R"({"__patch_kind":"Take","clips_mremove":null})", "error: invalid type: null, expected a sequence"},
      {kAll, R"({"__patch_kind":"Root","projects_minsert":null})", "error: invalid type: null, expected a map"},
      {kAll, R"({"__patch_kind":"SceneTimeline","segments_minsert":[]})", "error: invalid type: sequence, expected a map"},
      {kAll, R"({"__patch_kind":"Activity","latest_project_sources_configs_lappend":null})",
       "error: invalid type: null, expected a sequence"},
      // So does a positional element under a suffixed key.
      {kAll, R"(["Root",null,null,null,null,null,null,null,null])", "error: invalid type: null, expected a map"},
      {kAll, R"(["App",null,null,null])", "error: invalid type: null, expected a map"},
      {kAll, R"(["Project",null,null,null,null])", "error: invalid type: null, expected a map"},
      {kAll, R"(["Notification",null,null,null,null,null,null,null,null,null,null,[],[],[]])",
       "error: invalid type: null, expected a sequence"},
      // Arrays longer than the record.
      {kAll, R"(["Windows",null,null])", "error: invalid length 2, expected 1 element in sequence"},
      {kAll, R"(["Playback",1.5,10,{"kind":"Playing"},null,0])", "error: invalid length 5, expected 4 elements in sequence"},
      {kAll, R"(["Take",null,null,null,null,{},{},[],null])", "error: invalid length 8, expected 7 elements in sequence"},
      {kAll, R"(["Recorder",null,null,null,null,null,null])", "error: invalid length 6, expected 5 elements in sequence"},
      {kAll, R"(["RenderTarget",null,1920,1080,0])", "error: invalid length 4, expected 3 elements in sequence"},
      // List inserts are pairs of an unsigned 32-bit position and an item.
      {kAll, R"({"__patch_kind":"Notification","actions_linsert":[0,{"label":"A"}]})",
       "error: invalid type: integer `0`, expected a tuple of size 2"},
      {kAll, R"({"__patch_kind":"Notification","actions_linsert":[[-1,{"label":"A"}]]})",
       "error: invalid value: integer `-1`, expected u32"},
      {kAll, R"({"__patch_kind":"ProjectSource","preferred_source_affinities_linsert":[[0]]})",
       "error: invalid length 1, expected a tuple of size 2"},
      {kContent, R"({"__patch_kind":"ProjectSource","preferred_source_affinities_linsert":[[0,"x","y"]]})",
       "error: invalid length 3, expected 2 elements in sequence"},
      {kAll, R"({"__patch_kind":"ProjectSource","preferred_source_affinities_linsert":[["a","x"]]})",
       R"(error: invalid type: string "a", expected u32)"},
      {kAll, R"({"__patch_kind":"Activity","latest_project_sources_configs_lremove":[4294967296]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      // A value of the wrong form is its reader's error.
      {kAll, R"({"__patch_kind":"Playback","time":"2"})", R"(error: invalid type: string "2", expected f64)"},
      {kAll, R"({"__patch_kind":"Playback","status":{"kind":"Stopped"}})",
       "error: unknown variant `Stopped`, expected one of `Playing`, `Paused`, `End`"},
      {kAll, R"({"__patch_kind":"SceneTimelineSegment","order":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"__patch_kind":"SceneTimelineSegment","order":1.0})", "error: invalid type: floating point `1.0`, expected i32"},
      {kAll, R"({"__patch_kind":"SceneTimelineSegment","edited":0})", "error: invalid type: integer `0`, expected a boolean"},
      {kAll, R"({"__patch_kind":"Take","name":5})", "error: invalid type: integer `5`, expected a string"},
      {kAll, R"({"__patch_kind":"Recorder","countdown":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {kAll, R"({"__patch_kind":"Take","clips_minsert":{"c":{"id":"c"}}})", "error: missing field `media`"},
  });
  // A record read on its own names itself for a value that is neither object nor array.
  EXPECT_EQ(outcome<NotificationPatch>(kContent, R"("x")"),
            R"(error: invalid type: string "x", expected struct NotificationPatch)");
  // Null is not an empty patch. Only {} and [] stand for a record that changes nothing.
  EXPECT_EQ(outcome<RootPatch>(kContent, "null"), "error: invalid type: null, expected struct RootPatch");
}

// ---------------------------------------------------------------------------------------
// Writing: the JSON value keeps every object's keys sorted, so "__patch_kind" comes first;
// a patch holds only the keys that it sets.

std::string value_text(const auto& v) {
  // Goes through the JSON tree, whose object keys are sorted. to_text writes directly from the
  // value and keeps declaration order, so the two give different bytes for the same value, and
  // expected strings must suit the one in use.
  nlohmann::json out;
  tavmir_serde::to_value(v, out);
  return tavmir_serde::value_to_text(out);
}

TEST(PatchWriting, OnlyTheKeysAPatchSetsInSortedOrder) {
  ProjectPatch rename;
  rename.name = "Demo";
  // An empty collection under a suffixed key says nothing, so the key is absent from the expected
  // text.
  rename.scenes_mremove = {};
  // The map type has to be spelled out. Assigning plain {} to an optional empties it, which would
  // mean "no change", while an empty map inside it means "replace all sources with none" and is
  // written as "sources":{}.
  rename.sources = std::map<std::string, ProjectSource>{};
  EXPECT_EQ(value_text(PatchKind{PatchKind::Project{rename}}), R"({"__patch_kind":"Project","name":"Demo","sources":{}})");

  ScenePatch scene;
  // Fills the outer optional with an empty inner one, so the key is written as null and clears the
  // name. A default ScenePatch would leave the key out.
  scene.name.emplace(std::nullopt);
  EXPECT_EQ(value_text(PatchKind{PatchKind::Scene{scene}}), R"({"__patch_kind":"Scene","name":null})");

  NotificationPatch actions;
  // An insert pairs a list position with the item to put there, and it is written as a two-element
  // array. The item's own keys are sorted as well, so close comes before label.
  actions.actions_linsert = {{2, fixture::action("x")}};
  actions.actions_lremove = {0, 3};
  EXPECT_EQ(value_text(PatchKind{PatchKind::Notification{actions}}),
            R"({"__patch_kind":"Notification","actions_linsert":[[2,{"close":null,"command":null,"delete":null,)"
            R"("label":"x"}]],"actions_lremove":[0,3]})");

  AppPatch wizard;
  wizard.wizard_dialog.emplace(WizardDialog{});
  EXPECT_EQ(value_text(PatchKind{PatchKind::App{wizard}}), R"({"__patch_kind":"App","wizard_dialog":{}})");
  // The same member now goes from a dialog to a cleared one. An empty dialog object and null are
  // different on the wire: {} sets the field to a dialog without keys, null sets it to none.
  wizard.wizard_dialog.emplace(std::nullopt);
  EXPECT_EQ(value_text(PatchKind{PatchKind::App{wizard}}), R"({"__patch_kind":"App","wizard_dialog":null})");

  RecorderPatch countdown;
  countdown.countdown.emplace(-1);
  EXPECT_EQ(value_text(PatchKind{PatchKind::Recorder{countdown}}), R"({"__patch_kind":"Recorder","countdown":-1})");

  // A float that is not finite has no JSON number: it is written as null, which the reader
  // takes for no change.
  PlayerPatch player;
  // NaN is a set value, so the key is written, unlike an unset one. Both writers agree on null for
  // it.
  player.time = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(value_text(PatchKind{PatchKind::Player{player}}), R"({"__patch_kind":"Player","time":null})");
  EXPECT_EQ(to_text(PatchKind{PatchKind::Player{player}}), R"({"__patch_kind":"Player","time":null})");
  // This patch does not survive a round trip: time is a plain key, its null reads as no change,
  // and the result equals an empty Player patch.
  EXPECT_EQ(tavmir_serde::from_value<PatchKind>(parse_value(R"({"__patch_kind":"Player","time":null})")),
            PatchKind{PatchKind::Player{}});
}

TEST(ScopeWriting, TheValueSortsTheKeysTheTextKeepsTheTagFirst) {
  // The ids follow the declaration order project, take, clip, scene. All four are strings, so a
  // swapped pair would compile; the distinct letters make it show in the expected texts.
  const Scope clip{Scope::Clip{ClipScope{"p", "t", "c", "s"}}};
  EXPECT_EQ(value_text(clip), R"({"clip_id":"c","kind":"Clip","project_id":"p","scene_id":"s","take_id":"t"})");
  EXPECT_EQ(to_text(clip), R"({"kind":"Clip","project_id":"p","take_id":"t","clip_id":"c","scene_id":"s"})");
  // For a Scene the alphabetical order kind, project_id, scene_id happens to be the declaration
  // order with the tag in front, so both writers agree. Clip above is the case that tells them
  // apart.
  EXPECT_EQ(value_text(Scope{Scope::Scene{SceneScope{"p", "s"}}}), R"({"kind":"Scene","project_id":"p","scene_id":"s"})");
  EXPECT_EQ(value_text(Scope{Scope::Root{}}), R"({"kind":"Root"})");
}

// Patch lists as sent to a view (a JSON value, printed) are the same bytes for equal lists,
// whatever order their maps were filled in and whether they were read back from the wire.
TEST(PatchWriting, EqualListsGiveTheSameBytes) {
  TakePatch forward, backward;
  // The same three clips go in as c1, c2, c3 here and in the reverse order below. Any influence of
  // insertion order on the output would make the two lists print differently.
  for (const char* id : {"c1", "c2", "c3"}) forward.clips_minsert[id] = fixture::clip(id, 1.0);
  for (const char* id : {"c3", "c2", "c1"}) backward.clips_minsert[id] = fixture::clip(id, 1.0);
  forward.name.emplace(std::nullopt);
  backward.name.emplace(std::nullopt);
  const Scope scope{Scope::Take{TakeScope{"p", "t", "s"}}};
  const std::vector<GenericPatch> a{{PatchKind::Take{forward}, scope}};
  const std::vector<GenericPatch> b{{PatchKind::Take{backward}, scope}};
  const std::string bytes = value_text(a);
  EXPECT_EQ(value_text(b), bytes);
  // The full text is spelled out in addition to comparing the two lists, since both could be wrong
  // in the same way. Keys are sorted at every level: clips_minsert before name, kind before scope,
  // and duration first within a clip.
  EXPECT_EQ(bytes,
            R"([{"kind":{"__patch_kind":"Take","clips_minsert":{)"
            R"("c1":{"duration":1.0,"id":"c1","media":"M","source":"PS","start_offset":0.0},)"
            R"("c2":{"duration":1.0,"id":"c2","media":"M","source":"PS","start_offset":0.0},)"
            R"("c3":{"duration":1.0,"id":"c3","media":"M","source":"PS","start_offset":0.0}},"name":null},)"
            R"("scope":{"kind":"Take","project_id":"p","scene_id":"s","take_id":"t"}}])");

  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    arbitrary::Gen g(seed);
    g.wide = true;
    std::vector<GenericPatch> list;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      // One patch of each kind per list, so the byte comparison covers every record type in each
      // of the 40 rounds.
      list.push_back({arbitrary::make_patch_kind<PatchKind>(g, kind, kAllKinds),
                      arbitrary::make_scope<Scope>(g, kind, kAllKinds)});
    }
    // The reference bytes for this round. Every variant below is brought back to this sorted form
    // before comparing, including the one read from the declaration-order text, which differs from
    // it as a string.
    const std::string sent = value_text(list);
    const std::string text = to_text(list);
    // Read back from either form (maps refilled in the order of the text), then sent again.
    EXPECT_EQ(value_text(json_reader::from_str<std::vector<GenericPatch>>(text)), sent) << "seed " << seed;
    EXPECT_EQ(value_text(json_reader::from_str<std::vector<GenericPatch>>(sent)), sent) << "seed " << seed;
    EXPECT_EQ(value_text(std::vector<GenericPatch>(list)), sent) << "seed " << seed;

    // The same patches numbered, as a batch of records goes to a view.
    auto records = store::number_patches(seed * 100, list);
    // The records are printed in both forms because they start differently: sorted keys put
    // "patch" before "sequence", while the text form begins with the sequence.
    const std::string batch = value_text(records);
    const std::string batch_text = to_text(records);
    // The compared prefix, an opening bracket and brace, the quoted word sequence and a colon, is
    // 13 characters long. The list always holds 25 records, so there is a first one to look at.
    EXPECT_EQ(batch_text.substr(0, 13), "[{\"sequence\":") << "the text form keeps field order";
    EXPECT_EQ(value_text(json_reader::from_str<std::vector<store::GenericPatchRecord>>(batch_text)), batch)
        << "seed " << seed;
    // Numbers the same list a second time with the same start. The bytes must match again, so the
    // result may depend only on the arguments, and the first call must have left the list as it
    // was.
    EXPECT_EQ(value_text(store::number_patches(seed * 100, list)), batch) << "seed " << seed;
  }
}

TEST(PatchReading, RecordSequenceIsAnUnsigned32BitNumber) {
  // A minimal complete envelope. With a valid patch in every input, the sequence is the only part
  // that can make a read fail.
  const std::string patch = R"({"kind":{"__patch_kind":"Root"},"scope":{"kind":"Root"}})";
  const auto last = json_reader::from_str<store::GenericPatchRecord>(
      R"({"sequence":4294967295,"patch":)" + patch + "}");
  EXPECT_EQ(last.sequence, 4294967295u);
  // One past the largest 32-bit value, a negative number, and a whole number written with a
  // fraction. The last is refused because the reader goes by how the number is written and not by
  // its value.
  for (const char* bad : {"4294967296", "-1", "1.0"}) {
    // Only the type of the exception is checked here, not its message. The first piece is made a
    // std::string because two character pointers cannot be joined with +.
    EXPECT_THROW(json_reader::from_str<store::GenericPatchRecord>(
                     std::string(R"({"sequence":)") + bad + R"(,"patch":)" + patch + "}"),
                 DecodeError)
        << bad;
  }
}

}  // namespace serde_test

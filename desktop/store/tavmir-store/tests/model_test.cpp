// The store model as values: the initial state, copies, the debug form, the JSON form of
// scopes and patches under the generic rules, the scope accessors and the test of saved
// project fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace model_test {

using namespace tavmir_store;
using tavmir_serde::debug_string;
using tavmir_serde::to_text;

// Pins the values a store begins with. Some settings start as true, so a field that lost its
// initialiser would show up here and not pass as a plain false.
TEST(InitialState, FreshRootHoldsTheInitialValues) {
  const Root root{};
  EXPECT_EQ(root.teleprompter.font_size, 16.0);
  const Settings& s = root.settings;
  EXPECT_FALSE(s.loaded);
  EXPECT_FALSE(s.show_timeline_diagnostics);
  EXPECT_TRUE(s.use_source_timestamps_synchronization);
  EXPECT_EQ(s.playback_quality, PlaybackQuality::Balanced);
  EXPECT_TRUE(s.show_floating_recorder_labels);
  EXPECT_FALSE(s.show_recorder_preview_grid);
  EXPECT_FALSE(s.teleprompter_transparency);
  EXPECT_EQ(s.preferred_video_encoder, VideoEncoderKind::HardwareLegacy);
  EXPECT_FALSE(s.preserve_original_cursor);
  EXPECT_TRUE(s.show_screen_capture_overlay);
  // The status is a variant inside a wrapper, so the test asks which alternative is held; the
  // alternative's own fields are not looked at.
  EXPECT_TRUE(std::holds_alternative<RecorderStatus::Initializing>(root.recorder.status.value));
  EXPECT_EQ(root.player.status, PlayerStatus::Idle);
  EXPECT_EQ(root.player.session_id, "");
  EXPECT_EQ(root.account.status, AccountStatus::LoggedOut);
  EXPECT_TRUE(std::holds_alternative<ActiveScreen::NewProject>(root.app.active_screen.value));
  EXPECT_TRUE(root.projects.empty());
  EXPECT_FALSE(root.logs_dialog);
  EXPECT_FALSE(root.windows.teleprompter_window);
}

TEST(InitialState, DefaultProject) {
  const Project p{};
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.playback.time, 0.0);
  EXPECT_EQ(p.playback.duration, 0.0);
  EXPECT_EQ(p.playback.status, PlaybackStatus::Paused);
  EXPECT_FALSE(p.playback.video_metadata);
  EXPECT_EQ(p.render_target.template_, "youtube");
  EXPECT_EQ(p.render_target.width, 1920);
  EXPECT_EQ(p.render_target.height, 1080);
  EXPECT_EQ(p.active_tool, ActiveProjectTool::Script);
  // The field is an optional bool, so it is compared with a full optional: a plain truth test
  // would pass for a stored false as well.
  EXPECT_EQ(p.is_transcript_panel_active, std::optional<bool>(true));
  EXPECT_EQ(p.storage_status, ProjectStorageStatus::New);
  EXPECT_EQ(p.timeline_tool, TimelineTool::Selection);
  EXPECT_TRUE(p.scenes.empty() && p.sources.empty() && p.medias.empty() && p.advices.empty());
  // These are optionals, so the line checks that none of them is set, whatever type it holds.
  EXPECT_FALSE(p.active_scene || p.take_preview_dialog || p.recovery_dialog || p.timeline_range);
  EXPECT_FALSE(p.closing);
}

// An action holds its command in a Box, and copying the notification must copy the command too. If
// copies shared it, setting transaction 8 in the copy would also change the 7 in the original.
TEST(Copy, IsDeepIncludingTheBoxedCommandOfANotificationAction) {
  Notification n{};
  NotificationAction action{};
  action.label = "Open";
  action.command = tavmir_serde::Box<GenericCommand>(GenericCommand{});
  (*action.command)->transaction = 7;
  n.actions.push_back(action);
  Notification copy = n;
  (*copy.actions[0].command)->transaction = 8;
  copy.actions[0].label = "Close";
  EXPECT_EQ((*n.actions[0].command)->transaction, 7u);
  EXPECT_EQ(n.actions[0].label, "Open");
}

// The debug form is compared character by character: optionals appear as Some or None, whole
// numbers in floating fields keep ".0", quotes in strings are escaped, and a scope without ids
// prints just its type name.
TEST(DebugForm, RecordsEnumsScopesAndPatches) {
  Take take{};
  take.id = "t";
  take.name = "First \"take\"";
  take.started_at = 12.5;
  take.clips["c"] = fixture::clip("c", 2.0);
  EXPECT_EQ(debug_string(take),
            R"(Take { id: "t", name: Some("First \"take\""), started_at: 12.5, ended_at: None, clips: {"c": )"
            R"(Clip { id: "c", media: "M", source: "PS", start_offset: 0.0, duration: Some(2.0) }} })");
  EXPECT_EQ(debug_string(Scope{Scope::Take{TakeScope{"p", "t", "s"}}}),
            R"(Take(TakeScope { project_id: "p", take_id: "t", scene_id: "s" }))");
  EXPECT_EQ(debug_string(Scope{Scope::Root{}}), "Root(RootScope)");
  EXPECT_EQ(debug_string(ExportTimelineFormat::DaVinciXML), "DaVinciXML");
  EXPECT_EQ(debug_string(TimelinePosition{TimelinePosition::Absolute{3.0}}), "Absolute { project_time: 3.0 }");
  EXPECT_EQ(debug_string(RenderTarget{}), R"(RenderTarget { template: Some("youtube"), width: 1920, height: 1080 })");

  TakePatch patch;
  // A patch field for a nullable value is an optional inside an optional. Here the outer one is
  // set and the inner one empty, which means "clear the name" and prints as Some(None); a field
  // the patch leaves alone prints as None.
  patch.name.emplace(std::nullopt);
  patch.clips_mremove = {"c"};
  EXPECT_EQ(debug_string(GenericPatch{PatchKind::Take{patch}, Scope::Take{TakeScope{"p", "t", "s"}}}),
            R"(GenericPatch { kind: Take(TakePatch { id: None, name: Some(None), started_at: None, ended_at: None, )"
            R"(clips: None, clips_minsert: {}, clips_mremove: ["c"] }), scope: Take(TakeScope { project_id: "p", )"
            R"(take_id: "t", scene_id: "s" }) })");

  // A command with nothing filled in still has a kind, the first screen update with the initial
  // screen, and none of the optional parts.
  GenericCommand command{};
  EXPECT_EQ(debug_string(command),
            "GenericCommand { kind: AppActiveScreenUpdate { screen: NewProject }, scope: None, transaction: None, "
            "interaction: None, "
            "source_window: None }");
}

TEST(Json, ScopesAndPatchesFollowTheGenericRules) {
  EXPECT_EQ(to_text(Scope{Scope::Take{TakeScope{"p", "t", "s"}}}),
            R"({"kind":"Take","project_id":"p","take_id":"t","scene_id":"s"})");
  EXPECT_EQ(to_text(Scope{Scope::Account{}}), R"({"kind":"Account"})");
  // The tag is found even when it is not the first key, and a key the variant does not have is
  // skipped.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Scope>(R"({"project_id":"x","kind":"Account"})"),
            Scope{Scope::Account{}});
  // A scope can also be read from an array: the variant's name first, then its fields in the order
  // of their declaration, so project, take, scene.
  EXPECT_EQ(tavmir_serde::json_reader::from_str<Scope>(R"(["Take","p","t","s"])"),
            (Scope{Scope::Take{TakeScope{"p", "t", "s"}}}));
  // Gives the message of the decoding error, or "read" if the text was accepted, which matches
  // none of the expected beginnings and so fails the check.
  auto fails = [](const char* text) -> std::string {
    try {
      tavmir_serde::json_reader::from_str<GenericPatch>(text);
    } catch (const tavmir_serde::DecodeError& e) {
      return e.what();
    }
    return "read";
  };
  using ::testing::StartsWith;
  EXPECT_THAT(fails(R"({"kind":{"__patch_kind":"Take"},"scope":{"kind":"Take","project_id":"p","scene_id":"s"}})"),
              StartsWith("missing field `take_id`"));
  // A repeated key is refused even though its second value is null; the earlier value is not
  // silently replaced.
  EXPECT_THAT(fails(R"({"kind":{"__patch_kind":"Take","name":"a","name":null},"scope":{"kind":"Root"}})"),
              StartsWith("duplicate field `name`"));
  EXPECT_THAT(fails(R"({"kind":{"__patch_kind":"Takes"},"scope":{"kind":"Root"}})"),
              StartsWith("unknown variant `Takes`, expected one of `Root`, `App`, `Settings`"));
  // On a nullable key null clears the field; on another key it is the key left out.
  const auto read = tavmir_serde::json_reader::from_str<PatchKind>(
      R"({"__patch_kind":"Take","name":null,"started_at":null,"unknown":1})");
  // The expected patch sets only the cleared name: the null of started_at counts as absent and the
  // unknown key is ignored.
  TakePatch cleared;
  cleared.name.emplace(std::nullopt);
  EXPECT_EQ(read, PatchKind{PatchKind::Take{cleared}});

  // A Take patch that clears the name and adds one clip; absent keys and empty collections
  // are left out.
  TakePatch patch;
  patch.name.emplace(std::nullopt);
  patch.clips_minsert["c"] = fixture::clip("c", std::nullopt);
  const GenericPatch generic{PatchKind::Take{patch}, Scope::Take{TakeScope{"p", "t", "s"}}};
  const std::string text = to_text(generic);
  // The two nulls differ in kind: "name" is written because the patch clears it, while the clip's
  // "duration" is written because a whole record lists its empty fields too. The keys of the patch
  // that are not set do not appear.
  EXPECT_EQ(text,
            R"({"kind":{"__patch_kind":"Take","name":null,"clips_minsert":{"c":{"id":"c","media":"M","source":"PS",)"
            R"("start_offset":0.0,"duration":null}}},"scope":{"kind":"Take","project_id":"p","take_id":"t","scene_id":"s"}})");
  EXPECT_EQ(tavmir_serde::json_reader::from_str<GenericPatch>(text), generic);

  NotificationPatch list;
  // A list insertion is a pair of position and value and is written as a two-element array, here
  // [1, {...}], whereas removals are plain positions.
  list.actions_linsert = {{1, NotificationAction{"a", std::nullopt, std::nullopt, true}}};
  list.actions_lremove = {0, 2};
  EXPECT_EQ(to_text(PatchKind{PatchKind::Notification{list}}),
            R"({"__patch_kind":"Notification","actions_linsert":[[1,{"label":"a","command":null,"close":null,)"
            R"("delete":true}]],"actions_lremove":[0,2]})");
}

TEST(ScopeIds, AccessorsGiveTheIdsOfTheVariantsThatCarryThem) {
  // The media id comes first in this scope and the project id second, the reverse of a take scope,
  // so swapped accessors would be noticed.
  const Scope m{Scope::Media{MediaScope{"m", "p"}}};
  ASSERT_NE(m.project_id(), nullptr);
  EXPECT_EQ(*m.project_id(), "p");
  EXPECT_EQ(*m.media_id(), "m");
  EXPECT_EQ(m.scene_id(), nullptr);
  const Scope segment{Scope::SceneTimelineSegment{SceneTimelineSegmentScope{"g", "p", "s"}}};
  EXPECT_EQ(*segment.project_id(), "p");
  EXPECT_EQ(*segment.scene_id(), "s");
  EXPECT_EQ(Scope{Scope::Account{}}.project_id(), nullptr);
  // This scope does carry an id, but it is that of a loading session, and it must not be given out
  // as a project id.
  EXPECT_EQ(Scope{Scope::ProjectLoadingSession{ProjectLoadingSessionScope{"l"}}}.project_id(), nullptr);
}

// Each step of the path must match, and ids are compared with their case: "P" is found and "p" is
// not. A wrong id at any tested step gives a null pointer, not an exception.
TEST(Lookups, FindTheRecordOnAPathOrNothing) {
  const Root root = fixture::root();
  ASSERT_NE(get_project(root, "P"), nullptr);
  EXPECT_EQ(get_project(root, "p"), nullptr);
  EXPECT_EQ(get_scene(root, "P", "S")->id, "S");
  EXPECT_EQ(get_scene(root, "Q", "S"), nullptr);
  EXPECT_EQ(get_take(root, "P", "S", "T")->id, "T");
  EXPECT_EQ(get_take(root, "P", "S2", "T"), nullptr);
  EXPECT_EQ(get_media(root, "P", "M")->id, "M");
  EXPECT_EQ(get_project_source(root, "P", "PS")->id, "PS");
  EXPECT_EQ(get_project_source(root, "missing", "PS"), nullptr);

  const Project& project = root.projects.at("P");
  // These overloads start from a project that is already at hand and follow the rest of the path
  // in the same way.
  EXPECT_EQ(get_clip(project, "S", "T", "C")->id, "C");
  EXPECT_EQ(get_clip(project, "S", "t", "C"), nullptr);
  EXPECT_EQ(get_clip(project, "S2", "T", "C"), nullptr);
  EXPECT_EQ(get_take(project, "S", "T")->id, "T");
  EXPECT_EQ(get_media(project, "M")->id, "M");
  EXPECT_EQ(get_media(project, "m"), nullptr);
}

// The answer depends on which keys a patch carries, not on their values. The test is used to tell
// changes that belong to the saved project from those of the running session.
TEST(PersistedProject, OnlyKeysOfSavedFieldsOfPersistedEntitiesCount) {
  const Scope scope{Scope::Project{ProjectScope{"p"}}};
  auto touches = [&](PatchKind kind) { return GenericPatch{std::move(kind), scope}.touches_persisted_project(); };

  ProjectPatch project;
  // Which scene is active is not saved, but the set of scenes is. Once the same patch also removes
  // a scene it counts, so one saved key is enough.
  project.active_scene.emplace("s");
  EXPECT_FALSE(touches(PatchKind::Project{project}));
  project.scenes_mremove = {"s"};
  EXPECT_TRUE(touches(PatchKind::Project{project}));

  MediaPatch media;
  media.location.emplace("/m.mp4");
  EXPECT_FALSE(touches(PatchKind::Media{media}));
  ScenePatch scene;
  scene.last_script_update.emplace(1.0);
  EXPECT_FALSE(touches(PatchKind::Scene{scene}));
  ProjectSourcePatch source;
  // Clearing a field that is not saved does not count, while the list removal added next does:
  // edits of a saved collection count like a new value for it.
  source.binded_source.emplace(std::nullopt);
  EXPECT_FALSE(touches(PatchKind::ProjectSource{source}));
  source.preferred_source_affinities_lremove = {0};
  EXPECT_TRUE(touches(PatchKind::ProjectSource{source}));
  ClipPatch clip;
  // Setting the duration to nothing is still a change to a saved field, so the key counts although
  // its value is empty.
  clip.duration.emplace(std::nullopt);
  EXPECT_TRUE(touches(PatchKind::Clip{clip}));
  PlaybackPatch playback;
  playback.time = 3.0;
  EXPECT_FALSE(touches(PatchKind::Playback{playback}));
  SettingsPatch settings;
  settings.loaded = true;
  EXPECT_FALSE(touches(PatchKind::Settings{settings}));
  // Take is a kind with saved fields, but a patch without any key changes none of them.
  EXPECT_FALSE(touches(PatchKind::Take{TakePatch{}}));
}

}  // namespace model_test

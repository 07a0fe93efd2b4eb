// The project reducers through the real store manager: a project's own fields, dialogs and
// advices, the timeline selection, audio properties, source bindings, the removal of all
// recorded material, and the playback, scene, take, media and project source arms; and a
// property test of random commands with their replay and undo.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arbitrary.hpp"
#include "project_support.hpp"
#include "store/reduce.hpp"
#include "tavmir_base/map.hpp"
#include "tavmir_store/record_ops.hpp"
#include "tavmir_serde/debug.hpp"

namespace store_test {
namespace project_reducers_test {

using K = CommandKind;
using Check = std::function<void(const Project&)>;

// Renders a patch list as text, so that one comparison covers how many patches there are, their
// order and their contents, and a mismatch prints both sides in readable form.
std::string text(const std::vector<GenericPatch>& patches) { return tavmir_serde::to_text(patches); }

// Starts from an empty patch and lets `fill` set just the fields a case expects. A reducer that
// also sets some other field then fails the comparison.
ProjectPatch project_patch_with(const std::function<void(ProjectPatch&)>& fill) {
  ProjectPatch p;
  fill(p);
  return p;
}

// One command sent to a fresh store, with the exact patches it must yield and, where the case has
// one, a look at the project after they were applied.
struct FieldCase {
  const char* name;
  CommandKind kind;
  // An empty list means that the command must push nothing, which is not the same as a list
  // holding one empty patch; both occur in the table.
  std::vector<GenericPatch> expected;
  // May be null, for cases where comparing the patches is enough.
  Check check;
};

TEST(ProjectReducer, FieldsDialogsAndAdvices) {
  Root start = sample::root();
  // The range and the edit panel are filled in here so that the two "cleared" cases start from a
  // value that can be cleared.
  TimelineRange range{};
  range.start = TimelinePosition::Absolute{1.0};
  range.end = TimelinePosition::Absolute{2.0};
  start.projects["P"].timeline_range = range;
  start.projects["P"].active_edit_panel = ActiveEditPanel::Audio;
  // Copied before the dialogs are added: `start` stays without them, as the cases named "without a
  // dialog" need.
  Root with_dialogs = start;
  with_dialogs.projects["P"].take_preview_dialog = TakePreviewDialog{"S1", "T1", "C1"};
  with_dialogs.projects["P"].recovery_dialog = RecoveryDialog{{"M1", "M2"}};

  // The third member is the main clip; here the dialog opens without one.
  const TakePreviewDialog dialog{"S1", "T1", std::nullopt};
  // Uses the id of the one advice that the sample project already holds, so creating it replaces
  // that entry instead of adding a second one.
  Advice advice{};
  advice.id = "ad";
  advice.message = "new";
  RenderTarget target{};
  target.template_ = "square";
  target.width = 1080;
  target.height = 1080;
  const ExportTimelineDialog export_dialog{ExportTimelineFormat::OtherXML, true};

  // Fields that can be null are optionals inside an optional in the patch. `emplace(std::nullopt)`
  // fills the outer one with a null value, meaning "set this to null"; assigning `std::nullopt`
  // directly would leave the outer one empty, meaning "not changed", and a clearing case would
  // then expect the wrong patch.
  const FieldCase cases[] = {
      {"active tool", K::SelectActiveProjectTool{ActiveProjectTool::Edit},
       {generic(project_patch_with([](auto& p) { p.active_tool = ActiveProjectTool::Edit; }))},
       [](const Project& p) { EXPECT_EQ(p.active_tool, ActiveProjectTool::Edit); }},
      {"storage status", K::ProjectStorageStatusUpdate{ProjectStorageStatus::Dirty},
       {generic(project_patch_with([](auto& p) { p.storage_status = ProjectStorageStatus::Dirty; }))}, nullptr},
      {"edit panel cleared", K::ProjectActiveEditPanelUpdate{std::nullopt},
       {generic(project_patch_with([](auto& p) { p.active_edit_panel.emplace(std::nullopt); }))},
       [](const Project& p) { EXPECT_FALSE(p.active_edit_panel); }},
      {"render target", K::ProjectRenderTargetUpdate{target},
       {generic(project_patch_with([&](auto& p) { p.render_target = target; }))},
       [&](const Project& p) { EXPECT_EQ(p.render_target, target); }},
      {"closing", K::ProjectClosingUpdate{true}, {generic(project_patch_with([](auto& p) { p.closing = true; }))},
       nullptr},
      {"name", K::ProjectNameUpdate{"renamed"},
       {generic(project_patch_with([](auto& p) { p.name = "renamed"; }))},
       [](const Project& p) { EXPECT_EQ(p.name, "renamed"); }},
      {"range cleared", K::ProjectTimelineRangeUpdate{std::nullopt},
       {generic(project_patch_with([](auto& p) { p.timeline_range.emplace(std::nullopt); }))},
       [](const Project& p) { EXPECT_FALSE(p.timeline_range); }},
      {"timeline tool", K::ProjectTimelineToolUpdate{TimelineTool::Cut},
       {generic(project_patch_with([](auto& p) { p.timeline_tool = TimelineTool::Cut; }))}, nullptr},
      {"advice replaced", K::AdviceCreate{advice},
       {generic(project_patch_with([&](auto& p) { p.advices_minsert.emplace("ad", advice); }))},
       [](const Project& p) { EXPECT_EQ(p.advices.at("ad").message, "new"); }},
      {"advice closed", K::AdviceClose{"ad"},
       {generic(project_patch_with([](auto& p) { p.advices_mremove.push_back("ad"); }))},
       [](const Project& p) { EXPECT_TRUE(p.advices.empty()); }},
      {"unknown advice: an empty patch", K::AdviceClose{"nope"}, {generic(ProjectPatch{})}, nullptr},
      {"export timeline dialog", K::ProjectExportTimelineDialogUpdate{export_dialog},
       {generic(project_patch_with([&](auto& p) { p.export_timeline_dialog.emplace(export_dialog); }))}, nullptr},
      {"export timeline dialog closed", K::ProjectExportTimelineDialogClose{},
       {generic(project_patch_with([](auto& p) { p.export_timeline_dialog.emplace(std::nullopt); }))}, nullptr},
      {"export recordings dialog", K::ProjectExportRecordingsDialogUpdate{ExportRecordingsDialog{{true}}},
       {generic(project_patch_with(
           [](auto& p) { p.export_recordings_dialog.emplace(ExportRecordingsDialog{{true}}); }))},
       nullptr},
      {"export recordings dialog closed", K::ProjectExportRecordingsDialogClose{},
       {generic(project_patch_with([](auto& p) { p.export_recordings_dialog.emplace(std::nullopt); }))}, nullptr},
      {"take preview opened", K::ProjectTakePreviewDialogOpen{dialog},
       {generic(project_patch_with([&](auto& p) { p.take_preview_dialog.emplace(dialog); }))},
       [&](const Project& p) { EXPECT_EQ(p.take_preview_dialog, dialog); }},
      {"take preview closed", K::ProjectTakePreviewDialogClose{},
       {generic(project_patch_with([](auto& p) { p.take_preview_dialog.emplace(std::nullopt); }))}, nullptr},
      {"main clip without a dialog: nothing", K::ProjectTakePreviewDialogMainClipIdUpdate{"C9"}, {}, nullptr},
      {"recovery opened", K::ProjectRecoveryDialogOpen{{"M1"}},
       {generic(project_patch_with([](auto& p) { p.recovery_dialog.emplace(RecoveryDialog{{"M1"}}); }))}, nullptr},
      {"recovery closed", K::ProjectRecoveryDialogClose{},
       {generic(project_patch_with([](auto& p) { p.recovery_dialog.emplace(std::nullopt); }))}, nullptr},
      {"media added without a dialog: opens it", K::ProjectRecoveryDialogMediasAdd{{"M2", "M2"}},
       {generic(project_patch_with([](auto& p) { p.recovery_dialog.emplace(RecoveryDialog{{"M2", "M2"}}); }))},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so no case sees the changes of the one before and the order of
    // the table does not matter.
    Harness h(start);
    EXPECT_EQ(text(h.apply(cmd(c.kind, project_at()))), text(c.expected));
    // The test for null is needed: calling an empty `std::function` throws.
    if (c.check) c.check(h.project());
  }

  // With the dialogs open.
  {
    // One store is used for the whole block, so the steps build on each other: the main clip goes
    // from C1 to null to C7 while the scene and the take of the dialog stay as they were.
    Harness h(with_dialogs);
    h.apply(cmd(K::ProjectTakePreviewDialogMainClipIdUpdate{std::nullopt}, project_at()));
    EXPECT_EQ(h.project().take_preview_dialog, (TakePreviewDialog{"S1", "T1", std::nullopt}));
    h.apply(cmd(K::ProjectTakePreviewDialogMainClipIdUpdate{"C7"}, project_at()));
    EXPECT_EQ(h.project().take_preview_dialog, (TakePreviewDialog{"S1", "T1", "C7"}));
    h.apply(cmd(K::ProjectRecoveryDialogMediasAdd{{"M2", "M3"}}, project_at()));
    // Media are appended without removing duplicates: M1, M2 plus M2, M3 gives M1, M2, M2, M3.
    EXPECT_EQ(h.project().recovery_dialog, (RecoveryDialog{{"M1", "M2", "M2", "M3"}}));
  }
}

TEST(ProjectReducer, OnlyAnOpenProjectIsReached) {
  Harness h(sample::root());
  // Kept to show at the end that neither the ignored commands nor the throwing ones changed the
  // root.
  const Store before = h.state();
  // An unknown project id in a proper project scope is not an error: the command yields no
  // patches.
  EXPECT_TRUE(h.apply(cmd(K::ProjectNameUpdate{"x"}, project_at("missing"))).empty());
  EXPECT_TRUE(h.apply(cmd(K::ProjectTimelineToolUpdate{TimelineTool::Cut}, std::nullopt)).empty());
  // A scope of another kind is treated like no scope at all for a command that concerns the
  // project alone.
  EXPECT_TRUE(h.apply(cmd(K::ProjectTimelineToolUpdate{TimelineTool::Cut}, Scope::Settings{})).empty());
  // A rename also renames the recent-project entry, which needs the project's own scope.
  EXPECT_THROW(h.apply(cmd(K::ProjectNameUpdate{"x"}, std::nullopt)), store::StoreError);
  // The take lies inside P, yet the rename throws, because a scope below the project is not enough
  // for it. The timeline tool command further down succeeds from the very same scope.
  EXPECT_THROW(h.apply(cmd(K::ProjectNameUpdate{"x"}, take_at("S1", "T1"))), store::StoreError);
  EXPECT_EQ(h.state().root, before.root);
  // Any scope inside the project reaches it.
  h.apply(cmd(K::ProjectTimelineToolUpdate{TimelineTool::Cut}, take_at("S1", "T1")));
  EXPECT_EQ(h.project().timeline_tool, TimelineTool::Cut);
}

using Selection = std::vector<TimelineSelection>;

// A selection before and after one command. The vectors are compared in order and with their
// repeats, so a case fixes the sequence of items and not just which ones are selected.
struct SelectionCase {
  const char* name;
  // Written straight into the starting root, so it may hold repeats or orders that a command would
  // not produce.
  Selection before;
  CommandKind kind;
  Selection after;
};

TEST(ProjectReducer, TimelineSelection) {
  auto item = [](const char* scene, const char* segment) { return TimelineSelection{scene, segment}; };
  // In the sample, V1, A1 and V2 belong to the group g1, and V2 lies in the other scene. L1, A2
  // and Z2 have no group, so they bring no other items along.
  const auto v1 = item("S1", "V1"), a1 = item("S1", "A1"), l1 = item("S1", "L1");
  const auto v2 = item("S2", "V2"), a2 = item("S2", "A2"), z2 = item("S2", "Z2");
  // Names a scene that the project does not have. An update keeps such an item as given instead of
  // dropping it.
  const auto ghost = item("S9", "X");
  // The flag of the update command turns group expansion off when true; null and false both leave
  // it on. Xor expands first and then tests each item against the selection as it was before the
  // command: with A1 selected, xor of V1 becomes V1, A1, V2, A1 is removed, and V1, V2 remain. For
  // the same reason Z2 given twice is appended twice instead of cancelling itself out.
  const SelectionCase cases[] = {
      {"update, no group expansion", {l1}, K::ProjectTimelineSelectionUpdate{{v1, v1}, true}, {v1, v1}},
      // The other members of g1, also in another scene, follow in map order.
      {"update expands groups across scenes", {}, K::ProjectTimelineSelectionUpdate{{v1}, std::nullopt},
       {v1, a1, v2}},
      {"update, a member already named", {}, K::ProjectTimelineSelectionUpdate{{v2, a1}, false}, {v2, a1, v1}},
      {"update, no group", {v1}, K::ProjectTimelineSelectionUpdate{{l1, ghost}, false}, {l1, ghost}},
      {"add skips what is held and repeats", {a2}, K::ProjectTimelineSelectionAdd{{a2, z2, z2}}, {a2, z2}},
      {"add expands", {l1}, K::ProjectTimelineSelectionAdd{{v2}}, {l1, v2, a1, v1}},
      {"xor removes the selected, appends the other", {a2, l1}, K::ProjectTimelineSelectionXor{{a2, z2}}, {l1, z2}},
      {"xor appends an unselected item twice", {}, K::ProjectTimelineSelectionXor{{z2, z2}}, {z2, z2}},
      {"xor removes every equal item", {l1, z2, l1}, K::ProjectTimelineSelectionXor{{l1}}, {z2}},
      {"xor on a group", {a1}, K::ProjectTimelineSelectionXor{{v1}}, {v1, v2}},
      {"select all", {}, K::ProjectTimelineSelectionSelectAll{}, {a1, l1, v1, a2, v2, z2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root start = sample::root();
    // Set on the root before the store is built, so that the command under test is the only one
    // sent and its patches are the only ones returned.
    start.projects["P"].timeline_selection = c.before;
    Harness h(start);
    const auto patches = h.apply(cmd(c.kind, project_at()));
    // Every case must push exactly one patch, also when the new selection is shorter than the old
    // one.
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(h.project().timeline_selection, c.after);
  }
  // A project without segments: an empty selection, still pushed.
  Harness h(sample::root());
  // Q has no segments to select. The expected patch carries an empty selection as a value, which
  // clears whatever was selected; a patch without that field would leave the old selection in
  // place.
  EXPECT_EQ(text(h.apply(cmd(K::ProjectTimelineSelectionSelectAll{}, project_at("Q")))),
            text({generic(project_patch_with([](auto& p) { p.timeline_selection = Selection{}; }), "Q")}));
}

// An audio command with the segments it must patch and the warnings it must log. Both lists are
// compared in order, and an empty one means that there must be none.
struct AudioCase {
  const char* name;
  CommandKind kind;
  std::vector<const char*> changed;  // scene/segment of each patch, in order
  std::vector<std::string> warnings;
};

TEST(ProjectReducer, AudioProperties) {
  auto item = [](const char* scene, const char* segment) { return TimelineSelection{scene, segment}; };
  // Two audio segments among two of other kinds. V1 and Z2 exist but are not audio clips, so they
  // are passed over without a patch and without a warning.
  const Selection mixed = {item("S1", "V1"), item("S1", "A1"), item("S2", "Z2"), item("S2", "A2")};
  // Items are handled one by one in the given order. A segment named twice gets two patches, and
  // an item that is not found costs one warning without stopping the ones after it: of S9/A1,
  // S1/A9 and S1/A1 the last is still patched.
  const AudioCase cases[] = {
      {"volume: audio only", K::ProjectTimelineAudioVolumeUpdate{2.0, mixed}, {"S1/A1", "S2/A2"}, {}},
      {"strength", K::ProjectTimelineAudioNoiseCancellingStrengthUpdate{0.75, {item("S2", "A2")}}, {"S2/A2"}, {}},
      {"mode, twice", K::ProjectTimelineAudioNoiseCancellingModeUpdate{
                          NoiseCancellingMode::Quality, {item("S1", "A1"), item("S1", "A1")}},
       {"S1/A1", "S1/A1"}, {}},
      {"empty", K::ProjectTimelineAudioVolumeUpdate{1.0, {}}, {}, {}},
      {"missing scene and segment", K::ProjectTimelineAudioVolumeUpdate{1.0, {item("S9", "A1"), item("S1", "A9"),
                                                                                item("S1", "A1")}},
       {"S1/A1"},
       {"Received timeline audio volume update, but scene was not found S9",
        "Received timeline audio volume update, but audio segment was not found A9"}},
      {"strength warnings", K::ProjectTimelineAudioNoiseCancellingStrengthUpdate{1.0, {item("S9", "A1")}}, {},
       {"Received timeline audio noise cancelling strength update, but scene was not found S9"}},
      {"mode warnings", K::ProjectTimelineAudioNoiseCancellingModeUpdate{NoiseCancellingMode::Auto, {item("S2", "Q")}},
       {}, {"Received timeline audio noise cancelling mode update, but audio segment was not found Q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(sample::root());
    // Has to exist before the command runs, since it collects what is logged from then on. Being
    // local to the loop body, it starts empty for each case.
    tavmir_test_log::Capture log;
    const auto patches = h.apply(cmd(c.kind, project_at()));
    std::vector<std::string> changed;
    for (const auto& p : patches) {
      const auto* scope = std::get_if<Scope::SceneTimelineSegment>(&p.scope.value);
      // An ASSERT rather than an EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(scope, nullptr);
      changed.push_back(scope->value.scene_id + "/" + scope->value.scene_timeline_segment_id);
    }
    // Turned into strings first, so that the comparison is by characters and not by the addresses
    // of the literals.
    EXPECT_EQ(changed, std::vector<std::string>(c.changed.begin(), c.changed.end()));
    std::vector<std::string> warnings;
    for (const auto& line : log.records()) {
      // Other parts of the store may log as well; only lines from the project reducer count here.
      if (line.target == "tavmir_store::store::project") {
        EXPECT_EQ(line.level, tavmir_log::Level::Warn);
        warnings.push_back(line.message);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }

  // Each property is set alone; the others stay.
  Harness h(sample::root());
  // Returns a copy of the clip as it is at the time of the call, so it has to be called again
  // after each command.
  auto audio = [&h](const char* scene, const char* segment) {
    return std::get<SceneTimelineSegmentKind::AudioClip>(
        h.project().scenes.at(scene).timeline.segments.at(segment).kind.value);
  };
  h.apply(cmd(K::ProjectTimelineAudioVolumeUpdate{2.0, mixed}, project_at()));
  // The clip as the sample creates it. The three commands run on one store, and `expected` gets
  // one more field after each of them, so the comparisons also show that earlier settings survive
  // later commands.
  auto expected = sample::audio("S1", "T1", "C2");
  expected.volume_filter = 2.0;
  EXPECT_EQ(audio("S1", "A1"), expected);
  h.apply(cmd(K::ProjectTimelineAudioNoiseCancellingModeUpdate{NoiseCancellingMode::Speed, mixed}, project_at()));
  expected.noise_cancelling_mode = NoiseCancellingMode::Speed;
  EXPECT_EQ(audio("S1", "A1"), expected);
  // Zero is a strength like any other and is stored, not taken for "no value".
  h.apply(cmd(K::ProjectTimelineAudioNoiseCancellingStrengthUpdate{0.0, mixed}, project_at()));
  expected.noise_cancelling_filter = 0.0;
  EXPECT_EQ(audio("S1", "A1"), expected);
  // V1 was named in all three commands and still equals the segment of an untouched sample.
  EXPECT_EQ(h.project().scenes.at("S1").timeline.segments.at("V1"),
            sample::root().projects.at("P").scenes.at("S1").timeline.segments.at("V1"));
}

TEST(ProjectReducer, SourceBindingBatch) {
  using Bindings = std::vector<SourceBindingUpdate>;
  {
    // A batch without entries pushes nothing at all, not even an empty patch.
    Harness h(sample::root());
    EXPECT_TRUE(h.apply(cmd(K::ProjectSourceBindingBatchUpdate{Bindings{}}, project_at())).empty());
  }
  Harness h(sample::root());
  tavmir_test_log::Capture log;
  // Four entries give three patches: PS9 does not exist and is skipped with a warning, while both
  // entries for PS1 get their own patch and are applied in order, first CAM and then WIN.
  const auto patches = h.apply(cmd(K::ProjectSourceBindingBatchUpdate{Bindings{
                                       {"PS1", "CAM"}, {"PS9", "CAM"}, {"PS1", "WIN"}, {"PS2", std::nullopt}}},
                                   project_at()));
  EXPECT_EQ(patches.size(), 3u);
  const Project& p = h.project();
  EXPECT_EQ(p.sources.at("PS1").binded_source, "WIN");  // the later entry wins
  // A null source in an entry unbinds; it does not mean "leave as it is".
  EXPECT_EQ(p.sources.at("PS2").binded_source, std::nullopt);
  // The batch changes the binding and nothing else. The command for a single source, tested
  // further down, also replaces the affinities.
  EXPECT_EQ(p.sources.at("PS1").preferred_source_affinities, std::vector<std::string>{"x"});  // untouched
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Received source batch update, but project source was not found PS9"});
}

TEST(ProjectReducer, ContentsDelete) {
  // Shortens each patch to a label that tells what it removes and from where, such as "medias-2"
  // or "S1:takes-1", so that the table can state the order of the patches. Patches of other kinds
  // get no label.
  auto describe = [](const std::vector<GenericPatch>& patches) {
    std::vector<std::string> out;
    for (const auto& p : patches) {
      if (const auto* project = std::get_if<PatchKind::Project>(&p.kind.value)) {
        out.push_back("medias-" + std::to_string(project->value->medias_mremove.size()));
      } else if (const auto* scene = std::get_if<PatchKind::Scene>(&p.kind.value)) {
        // `std::get` throws if a scene patch does not carry a plain scene scope, which fails the
        // test.
        const auto& id = std::get<Scope::Scene>(p.scope.value).value.scene_id;
        // A patch that sets the timeline is labelled by that alone, so a removal of takes in the
        // same patch would not show. The table expects the two as separate patches.
        out.push_back(scene->value->timeline ? id + ":timeline"
                                            : id + ":takes-" + std::to_string(scene->value->takes_mremove.size()));
      }
    }
    return out;
  };
  struct Case {
    bool medias, takes;
    std::vector<std::string> patches;
  };
  // Media go first, then the scenes in map order, each with its takes before its timeline.
  // Clearing the timelines belongs to the takes flag: with media alone removed, the scenes get no
  // patch.
  const Case cases[] = {
      // S2 has no takes: it gets no removal of them.
      {true, true, {"medias-2", "S1:takes-1", "S1:timeline", "S2:timeline"}},
      {true, false, {"medias-2"}},
      {false, true, {"S1:takes-1", "S1:timeline", "S2:timeline"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    // Names the case by its two flags, for example "10" for media without takes.
    SCOPED_TRACE(std::to_string(c.medias) + std::to_string(c.takes));
    Harness h(sample::root());
    EXPECT_EQ(describe(h.apply(cmd(K::ProjectContentsDelete{c.medias, c.takes}, project_at()))), c.patches);
    const Project& p = h.project();
    // The flag itself is the expected answer: a collection must be empty exactly when its removal
    // was asked for. This works because the sample has media, takes in S1 and segments in S2 to
    // begin with.
    EXPECT_EQ(p.medias.empty(), c.medias);
    EXPECT_EQ(p.scenes.at("S1").takes.empty(), c.takes);
    EXPECT_EQ(p.scenes.at("S2").timeline.segments.empty(), c.takes);
    // The scenes stay, with their names; just what was recorded into them goes.
    EXPECT_EQ(p.scenes.size(), 2u);
    EXPECT_EQ(p.scenes.at("S1").name, "one");
  }
  // A project without media still gets its (empty) removal.
  Harness h(sample::root());
  // One patch in all: the media removal is pushed even with nothing to list, and Q gets no patches
  // for scenes.
  EXPECT_EQ(text(h.apply(cmd(K::ProjectContentsDelete{true, true}, project_at("Q")))),
            text({generic(ProjectPatch{}, "Q")}));
}

// The entity reducers below the project: what each command does to its entity, whatever
// other entity its scope names.
TEST(ProjectEntityReducers, Arms) {
  const VideoMetadata metadata{{VideoLayerMetadata{"l", 1, 2, 3, 4, 5, std::nullopt}}};
  // Three different scopes that all lie in P. Playback belongs to the project, so the scene or
  // media they name must make no difference to the result.
  for (const Scope& scope : {scene_at("S1"), Scope{Scope::Media{MediaScope{"M1", "P"}}}, project_at()}) {
    Harness h(sample::root());
    const auto patches = h.apply(cmd(K::PlaybackUpdate{1.5, 9.0, PlaybackStatus::Playing, metadata}, scope));
    ASSERT_EQ(patches.size(), 1u);
    const Playback playback = h.project().playback;
    EXPECT_EQ(playback.time, 1.5);
    EXPECT_EQ(playback.duration, 9.0);
    EXPECT_EQ(playback.status, PlaybackStatus::Playing);
    EXPECT_EQ(playback.video_metadata, metadata);
  }

  // From here on one store serves the whole test, and later steps rely on earlier ones, such as
  // the take T2 that is created, renamed, ended and then deleted.
  Harness h(sample::root());
  // Returns a copy of the project as it is now; it must be called again after each command to see
  // its effect.
  auto state = [&h] { return h.project(); };
  // Scene: name (null allowed), script with the time of the store's clock.
  h.apply(cmd(K::ProjectSceneNameUpdate{std::nullopt}, scene_at("S1")));
  EXPECT_EQ(state().scenes.at("S1").name, std::nullopt);
  tavmir_rich_text::RichText script{};
  // A timeline scope also names its scene, and that is enough to reach the script of S2.
  h.apply(cmd(K::ProjectSceneScriptUpdate{script}, Scope::SceneTimeline{SceneTimelineScope{"P", "S2"}}));
  EXPECT_EQ(state().scenes.at("S2").script, script);
  EXPECT_EQ(state().scenes.at("S2").last_script_update, 1700000000.0);

  // Takes: inserted into the scene that the scope names; removed through a take scope.
  Take take{};
  take.id = "T2";
  take.started_at = 5.0;
  // The scope names a take T9 and a clip C9, and neither matters: its scene id decides where the
  // take goes, and the take's own id T2 becomes the key.
  h.apply(cmd(K::TakeCreate{take, {}}, Scope::Clip{ClipScope{"P", "T9", "C9", "S2"}}));
  EXPECT_EQ(state().scenes.at("S2").takes.at("T2"), take);
  h.apply(cmd(K::TakeNameUpdate{"named"}, take_at("S2", "T2")));
  // The take is found through a clip scope although the clip C9 does not exist; the scope's scene
  // and take ids are what count.
  h.apply(cmd(K::TakeEndedAtUpdate{7.0}, Scope::Clip{ClipScope{"P", "T2", "C9", "S2"}}));
  EXPECT_EQ(state().scenes.at("S2").takes.at("T2").name, "named");
  EXPECT_EQ(state().scenes.at("S2").takes.at("T2").ended_at, 7.0);
  h.apply(cmd(K::TakeDelete{}, take_at("S2", "T2")));
  EXPECT_TRUE(state().scenes.at("S2").takes.empty());
  // A take the scene does not hold: an empty removal, no take reducer, and no timeline patch
  // (the project's search for segments that play it finds none in either scene).
  const auto none = h.apply(cmd(K::TakeDelete{}, take_at("S2", "T2")));
  EXPECT_EQ(text(none), text({GenericPatch{PatchKind::Scene{ScenePatch{}}, Scope::Scene{SceneScope{"P", "S2"}}}}));
  // A take reached through a scene it does not belong to is no take.
  EXPECT_TRUE(h.apply(cmd(K::TakeNameUpdate{"x"}, take_at("S2", "T1"))).empty());

  // Media.
  const auto media = Scope{Scope::Media{MediaScope{"M1", "P"}}};
  h.apply(cmd(K::MediaLocationUpdate{"/a.mp4", "/a.cursor"}, media));
  // The first update set a cursor file. Null in the second one removes it, so a location update
  // replaces both paths together.
  h.apply(cmd(K::MediaLocationUpdate{"/b.mp4", std::nullopt}, media));
  h.apply(cmd(K::MediaStatusUpdate{MediaStatus::Error{"broken"}}, media));
  h.apply(cmd(K::MediaDurationUpdate{3.5}, media));
  h.apply(cmd(K::MediaTranscriptionStatusUpdate{TranscriptionStatus::Cancelled{}}, media));
  // A copy with a name, because `m` refers into it. A reference into the result of `state()` would
  // dangle once that statement ended.
  const Project now = state();
  const Media& m = now.medias.at("M1");
  EXPECT_EQ(m.location, "/b.mp4");
  EXPECT_EQ(m.cursor_tracking_location, std::nullopt);
  EXPECT_EQ(m.status, MediaStatus{MediaStatus::Error{"broken"}});
  EXPECT_EQ(m.duration, 3.5);
  EXPECT_EQ(m.transcription_status, TranscriptionStatus{TranscriptionStatus::Cancelled{}});
  // M2 lies in the same project and must still equal the one in a fresh sample.
  EXPECT_EQ(state().medias.at("M2"), sample::root().projects.at("P").medias.at("M2"));
}

// The source to bind to and the affinities that must be stored with the binding, in that order.
struct BindingCase {
  const char* name;
  std::optional<std::string> source;
  std::vector<std::string> affinities;
};

TEST(ProjectEntityReducers, ProjectSourceBinding) {
  // Sent along in every case; it has to be stored whatever the source turns out to be, also when
  // unbinding.
  const SourceConfiguration region = SourceConfiguration::Screen{ScreenRegion{1, 2, 3, 4}};
  // Affinities come from looking the source up. An id that is not found is still stored as the
  // binding, but leaves the list empty, and so does unbinding. The old list does not survive in
  // either case.
  const BindingCase cases[] = {
      {"camera: id and name", "CAM", {"CAM", "Front camera"}},
      {"microphone: id and name", "MIC", {"MIC", "Headset"}},
      {"window: name only", "WIN", {"Editor window"}},
      {"unknown source: no affinities", "GONE", {}},
      {"unbound", std::nullopt, {}},
  };
  const Scope scope = Scope::ProjectSource{ProjectSourceScope{"P", "PS1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(sample::root());
    EXPECT_EQ(h.apply(cmd(K::ProjectSourceBindingUpdate{c.source, region}, scope)).size(), 1u);
    const ProjectSource s = h.project().sources.at("PS1");
    EXPECT_EQ(s.binded_source, c.source);
    EXPECT_EQ(s.preferred_source_affinities, c.affinities);
    EXPECT_EQ(s.preferred_source_configuration, region);
  }
  // Enabling and the preferred configuration are changed by commands of their own, here one after
  // the other on the same source.
  Harness h(sample::root());
  h.apply(cmd(K::ProjectSourceEnabledUpdate{true}, scope));
  h.apply(cmd(K::ProjectSourcePreferredSourceConfigurationUpdate{std::nullopt}, scope));
  const ProjectSource s = h.project().sources.at("PS1");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.preferred_source_configuration, std::nullopt);
  // An unknown project source yields no patches and no error.
  EXPECT_TRUE(h.apply(cmd(K::ProjectSourceEnabledUpdate{true}, Scope::ProjectSource{ProjectSourceScope{"P", "PS9"}}))
                  .empty());
}

TEST(RecordOps, LayoutUpdate) {
  const LayoutKind corner = LayoutKind::ScreenWithCameraCorner{std::nullopt, std::nullopt};
  const LayoutKind full = LayoutKind::CameraFullscreen{std::nullopt};
  // The segment always starts with the corner layout, so `after` tells the three outcomes apart:
  // null for reset, fullscreen for replaced, corner for untouched.
  struct Case {
    const char* name;
    LayoutUpdate update;
    std::optional<LayoutKind> after;
  };
  const Case cases[] = {
      {"reset wins over a given kind", {full, true}, std::nullopt},
      {"a given kind replaces", {full, false}, full},
      {"nothing given: unchanged", {std::nullopt, std::nullopt}, corner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneTimelineSegmentKind kind = SceneTimelineSegmentKind::Layout{corner};
    // Changes the segment kind in place, so each case needs the new copy made above.
    apply_layout_update(c.update, kind);
    EXPECT_EQ(kind, SceneTimelineSegmentKind(SceneTimelineSegmentKind::Layout{c.after}));
  }
  // A segment that is not a layout must ignore the update, even one that asks for both a reset and
  // a new kind.
  SceneTimelineSegmentKind clip = sample::audio("S", "T", "C");
  const SceneTimelineSegmentKind before = clip;
  apply_layout_update({full, true}, clip);
  EXPECT_EQ(clip, before);
}

// An app reducer that pushes a patch for every command, ahead of the real project reducers.
void pushing_app(store::ReduceContext<App>& ctx) {
  // The patch itself is unimportant. What counts is that something has already been pushed when a
  // later reducer throws, so that the test can see whether it leaks out.
  auto patch = ctx.builder();
  patch.set_active_screen(ActiveScreen{});
  ctx.push(patch);
}

TEST(ProjectEntityReducers, AFailedArmLeavesNoTrace) {
  // The real set of reducers with the app's slice swapped; the project slices stay the ones under
  // test.
  store::SliceReducers reducers = store::SliceReducers::store();
  reducers.app = &pushing_app;
  // Passed to the manager in place of the plain reducer. Commands that `test_carrier` recognizes
  // go to the test's own reducer, and the rest run through the set above, which is captured by
  // value.
  auto reduce = [reducers](const Store& s, const GenericCommand& c, const store::Environment& env) {
    if (test_carrier(c) != nullptr) return test_reduce(s, c, env);
    return store::reduce_command(s.root, c, env, reducers);
  };
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    GenericCommand command;
    std::string error;
  };
  // A clock standing exactly at the epoch is still valid; the second case goes one nanosecond
  // below it to make reading the time fail.
  const auto epoch = std::chrono::system_clock::time_point{};
  const Case cases[] = {
      // The project's half of the command fails first.
      {"no take in the scope", epoch, cmd(K::TakeDelete{}, scene_at("S1")),
       "No take id in scope for take delete command"},
      {"clock before 1970", epoch - std::chrono::nanoseconds(1),
       cmd(K::ProjectSceneScriptUpdate{tavmir_rich_text::RichText{}}, scene_at("S1")),
       "System time is before the Unix epoch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand rather than through `Harness`, since both the reducer and the clock differ
    // here.
    manager::StoreManager m(reduce, store::Environment{std::make_shared<FixedClock>(c.now), nullptr});
    run(m.apply_command(patches_command({GenericPatch{PatchKind::Root{whole_root_patch(sample::root())},
                                                      Scope::Root{}}},
                                        std::nullopt)));
    // The same command without its failure does push the app's patch.
    run(m.apply_command(cmd(K::ProjectSceneNameUpdate{"n"}, scene_at("S1"))));
    // Taken after the setup, so the comparison below covers the failing command alone.
    const Store before = run(m.view().read());
    // Subscribed after the setup as well; otherwise the patches that loaded the root would already
    // be waiting in the receiver.
    auto rx = m.subscribe();
    // Written as try and catch because the message is checked too, not just the type of the
    // exception.
    try {
      run(m.apply_command(c.command));
      ADD_FAILURE() << "no error";
    } catch (const store::StoreError& e) {
      EXPECT_EQ(e.into_error().text(), c.error);
    }
    EXPECT_EQ(run(m.view().read()), before);  // the root and the sequence number
    // Nobody who listens may learn of the app's patch either: it was pushed before the failure and
    // must be dropped with the rest.
    EXPECT_TRUE(drain(rx).empty());
  }
}


// Random commands against random states: whatever the reducers make of them (also a
// failure), a copy that applies the broadcast records stays equal to the store, and undoing
// every recorded step restores the state the commands started from. Most commands are of
// the project's own families, addressed inside one project; the rest are any command at
// all, so that the arms of every slice take part.

const std::vector<std::size_t>& project_commands() {
  // The positions of these commands within the command variant, which the generator takes to build
  // a random value of exactly that alternative. A new project command has to be added here to get
  // its share of the runs; otherwise it turns up just through the draw from all commands. Being
  // static, the list is built once and can be returned by reference.
  static const std::vector<std::size_t> indexes = {
      K::SelectActiveProjectTool::boxed_index,
      K::ProjectStorageStatusUpdate::boxed_index,
      K::ProjectActiveEditPanelUpdate::boxed_index,
      K::AdviceCreate::boxed_index,
      K::AdviceClose::boxed_index,
      K::ProjectRenderTargetUpdate::boxed_index,
      K::ProjectClosingUpdate::boxed_index,
      K::ProjectNameUpdate::boxed_index,
      K::ProjectSourceBindingBatchUpdate::boxed_index,
      K::ProjectTimelineSelectionUpdate::boxed_index,
      K::ProjectTimelineSelectionAdd::boxed_index,
      K::ProjectTimelineSelectionXor::boxed_index,
      K::ProjectTimelineSelectionSelectAll::boxed_index,
      K::ProjectTimelineRangeUpdate::boxed_index,
      K::ProjectTimelineToolUpdate::boxed_index,
      K::ProjectTimelineAudioVolumeUpdate::boxed_index,
      K::ProjectTimelineAudioNoiseCancellingStrengthUpdate::boxed_index,
      K::ProjectTimelineAudioNoiseCancellingModeUpdate::boxed_index,
      K::ProjectContentsDelete::boxed_index,
      K::ProjectExportTimelineDialogUpdate::boxed_index,
      K::ProjectExportTimelineDialogClose::boxed_index,
      K::ProjectExportRecordingsDialogUpdate::boxed_index,
      K::ProjectExportRecordingsDialogClose::boxed_index,
      K::ProjectTakePreviewDialogOpen::boxed_index,
      K::ProjectTakePreviewDialogClose::boxed_index,
      K::ProjectTakePreviewDialogMainClipIdUpdate::boxed_index,
      K::ProjectRecoveryDialogOpen::boxed_index,
      K::ProjectRecoveryDialogMediasAdd::boxed_index,
      K::ProjectRecoveryDialogClose::boxed_index,
      K::PlaybackUpdate::boxed_index,
      K::ProjectSceneNameUpdate::boxed_index,
      K::ProjectSceneScriptUpdate::boxed_index,
      K::TakeCreate::boxed_index,
      K::TakeDelete::boxed_index,
      K::TakeNameUpdate::boxed_index,
      K::TakeEndedAtUpdate::boxed_index,
      K::MediaTranscriptionStatusUpdate::boxed_index,
      K::MediaStatusUpdate::boxed_index,
      K::MediaDurationUpdate::boxed_index,
      K::MediaLocationUpdate::boxed_index,
      K::ProjectSourceEnabledUpdate::boxed_index,
      K::ProjectSourceBindingUpdate::boxed_index,
      K::ProjectSourcePreferredSourceConfigurationUpdate::boxed_index,
  };
  return indexes;
}

// A key of the map, or now and then one that it does not hold.
template <class Map>
std::string some_key(arbitrary::Gen& g, const Map& map) {
  // The test for an empty map has to come first: with no entries, the range drawn from below would
  // be 0 to -1.
  if (map.empty() || g.chance(10)) return "missing";
  // Map iterators cannot jump, so the entry is reached by stepping: with three entries the draw is
  // 0, 1 or 2 steps from the first.
  auto it = map.begin();
  std::advance(it, g.between(0, static_cast<int>(map.size()) - 1));
  return it->first;
}

// A scope inside project `p`, naming entities that mostly exist.
Scope scope_inside(arbitrary::Gen& g, const Root& root, const std::string& p) {
  const Project* project = tavmir::lookup(root.projects, p);
  const Project none{};
  const Project& at = project ? *project : none;
  // The ids are drawn from the outside in: the scene first, then a take of that scene, later a
  // clip of that take. A scope therefore mostly names things that really belong together.
  const std::string scene_id = some_key(g, at.scenes);
  const Scene* scene = tavmir::lookup(at.scenes, scene_id);
  const Scene no_scene{};
  const Scene& s = scene ? *scene : no_scene;
  const std::string take_id = some_key(g, s.takes);
  const Take* take = tavmir::lookup(s.takes, take_id);
  // Ten equally wide slots for eight kinds of scope: 8 and 9 both fall to the default, so the
  // project's own scope comes up twice as often as any other.
  switch (g.between(0, 9)) {
    case 0:
      return Scope::Scene{SceneScope{p, scene_id}};
    case 1:
      return Scope::SceneTimeline{SceneTimelineScope{p, scene_id}};
    case 2:
      // The segment id comes first here, before the project, and the media scope is laid out
      // alike, while most others start with the project. The members are all strings, so a swapped
      // pair would still compile.
      return Scope::SceneTimelineSegment{SceneTimelineSegmentScope{some_key(g, s.timeline.segments), p, scene_id}};
    case 3:
      return Scope::Take{TakeScope{p, take_id, scene_id}};
    case 4:
      // Without a take there are no clips to draw from, so the clip id is "missing" as well.
      return Scope::Clip{ClipScope{p, take_id, take ? some_key(g, take->clips) : "missing", scene_id}};
    case 5:
      return Scope::Media{MediaScope{some_key(g, at.medias), p}};
    case 6:
      return Scope::ProjectSource{ProjectSourceScope{p, some_key(g, at.sources)}};
    case 7:
      return Scope::Playback{PlaybackScope{p}};
    default:
      return Scope::Project{ProjectScope{p}};
  }
}

TEST(ProjectReducerProperty, RecordedPatchesReplayAndUndoRestoresTheStart) {
  // Counted over all seeds and checked at the end, to prove that the runs did real work.
  int applied = 0, failed = 0, changed = 0;
  // 80 seeds with 25 commands each make 2000 commands. The seed determines the whole run, so a
  // failure can be repeated from the number in the trace.
  for (std::uint32_t seed = 1; seed <= 80; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    arbitrary::Gen g(seed);
    // Nothing records: an undo that would take the take being recorded away is refused
    // (editing_scenes_test), and every step here is to be undone.
    Root root = arbitrary::make<Root>(g);
    root.recorder.active_target.reset();
    root.recorder.active_take.reset();
    Harness h(root);
    // The state that undoing must lead back to, and the starting point of the follower.
    const Store start = h.state();
    // The choice below dereferences the first and last project, which needs at least one.
    ASSERT_FALSE(start.root.projects.empty());
    // Chooses between the first and the last project by whether a draw gave "missing". The result
    // is a project that exists, and it stays the same for the whole seed, so the steps to undo
    // gather in one history.
    const std::string p = some_key(g, start.root.projects) == "missing" ? start.root.projects.begin()->first
                                                                          : start.root.projects.rbegin()->first;
    Store follower = start;
    // Subscribed before the first command, since a follower that misses one record can no longer
    // match the store.
    auto rx = h.manager().subscribe();

    // Starts at 1, and the number also serves as the interaction id, so no two commands of a seed
    // share one.
    for (std::uint32_t step = 1; step <= 25; ++step) {
      const Store before = h.state();
      const auto& mine = project_commands();
      GenericCommand command;
      // About seven in ten commands come from the list above; the rest may be anything the variant
      // holds.
      command.kind = g.chance(70) ? arbitrary::make_boxed_at<CommandKind>(
                                        g, mine[static_cast<std::size_t>(g.between(0, static_cast<int>(mine.size()) - 1))])
                                  : arbitrary::make_boxed<CommandKind>(g);
      // Drawn from the current state and not from the starting one, so that things created by
      // earlier commands can be addressed too.
      command.scope = scope_inside(g, before.root, p);
      command.interaction = step;  // one undo step per command
      try {
        run(h.manager().apply_command(command));
        ++applied;
      } catch (const store::StoreError&) {
        ++failed;
        ASSERT_EQ(h.state(), before) << "a failed command left a trace: " << tavmir_serde::debug_string(command);
      }
      for (auto& u : drain(rx)) {
        // Updates that carry no patch records are passed over.
        if (const auto* records = u.patch_records()) follower.apply_patch_records(*records);
      }
      const Store now = h.state();
      // Counts the commands that had an effect; many succeed without changing the root, for
      // example when they name something that is missing.
      changed += now.root != before.root;
      // Checked after every command, so a failure points at the command that caused it and not at
      // the end of the run.
      ASSERT_EQ(follower, now) << "after " << tavmir_serde::debug_string(command);
    }

    // Undo every recorded step, newest first.
    for (int guard = 0; guard < 100; ++guard) {
      std::size_t left = 0;
      {
        // Read inside a block of its own, so that access to the histories is released again before
        // `undo` is called, which works on the same history.
        auto histories = h.manager().histories()->blocking_read();
        left = run(histories->lock_project(p))->undo.size();
      }
      if (left == 0) break;
      run(h.manager().undo(p));
    }
    // Undoing is broadcast like any other change, so the follower has to take these records in as
    // well before it is compared.
    for (auto& u : drain(rx)) {
      if (const auto* records = u.patch_records()) follower.apply_patch_records(*records);
    }
    const Store end = h.state();
    // Compares the root alone, because the state as a whole also carries a sequence number.
    ASSERT_EQ(end.root, start.root);
    // The follower, in contrast, must match the store completely after the undo steps.
    ASSERT_EQ(follower, end);
  }
  // Lower bounds that keep the test from passing idly: of the 2000 commands more than half must be
  // accepted, more than 500 must change the root, and at least one must fail, so that the check
  // for leftovers after a failure has run too.
  EXPECT_GT(applied, 1000);
  EXPECT_GT(changed, 500);
  EXPECT_GT(failed, 0);
}

}  // namespace project_reducers_test
}  // namespace store_test

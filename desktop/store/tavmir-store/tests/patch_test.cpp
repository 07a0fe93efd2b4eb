// Patches on the state tree: routing a patch to the entity its kind and scope name, what
// application does with each kind of key and the inverse it yields, and the builders.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace patch_test {

using namespace tavmir_store;
using tavmir_serde::debug_string;

// Moves both parts into one patch and applies it to the tree. An empty result means that no entity
// was reached; otherwise the result holds the inverse. A PatchError is not caught here, so that
// the out-of-range test can catch it.
std::optional<GenericPatch> route(Root& root, PatchKind kind, Scope scope) {
  return root.apply_generic_patch(GenericPatch{std::move(kind), std::move(scope)});
}

// ------------------------------------------------------------------------------ routing

TEST(Routing, EveryKindReachesItsEntityThroughItsOwnScope) {
  // The scope at position i must belong to the entity kind whose enum value is i, because the loop
  // casts the index to EntityKind and also looks up the name with it.
  const std::vector<Scope> scopes = fixture::own_scopes();
  // Stops the test when the counts differ, since the loop would otherwise index the name table by
  // a position it may not have.
  ASSERT_EQ(scopes.size(), entity_kind_names.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    SCOPED_TRACE(entity_kind_names[i]);
    // A fresh tree for each kind, so that a change made through one kind cannot hide or cause a
    // difference for the next.
    Root root = fixture::root();
    const Root before = root;
    const auto kind = static_cast<EntityKind>(i);
    const auto inverse = route(root, fixture::empty_patch(kind), scopes[i]);
    ASSERT_TRUE(inverse);
    EXPECT_EQ(entity_kind(inverse->kind), kind);
    EXPECT_EQ(inverse->kind, fixture::empty_patch(kind));  // an empty patch yields an empty inverse
    EXPECT_EQ(inverse->scope, scopes[i]);
    EXPECT_EQ(root, before);
  }
}

// One row of the routing table. The patch is a function, so it is built when the row runs. The
// scope serves twice: to route the patch and to compare with the scope of the inverse.
struct RouteCase {
  const char* name;
  std::function<PatchKind()> patch;
  Scope scope;
  // What the patch changes when it reaches its entity; null when it must reach nothing.
  std::function<void(Root&)> expect;
};

// Each row compares the whole tree with a copy edited by hand, so a patch that changes the right
// entity and some other place as well also fails.
TEST(Routing, FindsTheEntityByKindAndTheIdsItNeeds) {
  const std::vector<RouteCase> cases = {
      {"a Scene patch with a take scope changes the scene; the take id is not looked at",
       [] { ScenePatch p; p.name.emplace("renamed"); return PatchKind::Scene{p}; },
       Scope::Take{{"P", "no-such-take", "S"}},
       [](Root& r) { r.projects["P"].scenes["S"].name = "renamed"; }},
      {"a Take patch with a scene scope reaches nothing",
       [] { TakePatch p; p.name.emplace("x"); return PatchKind::Take{p}; }, Scope::Scene{{"P", "S"}}, nullptr},
      {"a Clip patch with a take scope reaches nothing",
       [] { ClipPatch p; p.duration.emplace(1.0); return PatchKind::Clip{p}; }, Scope::Take{{"P", "T", "S"}}, nullptr},
      {"a Project patch with a media scope changes the project, the media need not exist",
       [] { ProjectPatch p; p.name = "new"; return PatchKind::Project{p}; }, Scope::Media{{"no-such-media", "P"}},
       [](Root& r) { r.projects["P"].name = "new"; }},
      {"a Notification patch for a missing id reaches nothing",
       [] { NotificationPatch p; p.closed = true; return PatchKind::Notification{p}; },
       Scope::Notification{{"missing"}}, nullptr},
      {"a Notification patch needs a notification scope",
       [] { NotificationPatch p; p.closed = true; return PatchKind::Notification{p}; }, Scope::App{}, nullptr},
      {"a Settings patch with a project scope changes the settings",
       [] { SettingsPatch p; p.loaded = true; return PatchKind::Settings{p}; }, Scope::Project{{"P"}},
       [](Root& r) { r.settings.loaded = true; }},
      {"a SceneTimeline patch with a clip scope changes the timeline of the clip's scene",
       [] { SceneTimelinePatch p; p.segments_mremove = {"G"}; return PatchKind::SceneTimeline{p}; },
       Scope::Clip{{"P", "T", "C", "S"}}, [](Root& r) { r.projects["P"].scenes["S"].timeline.segments.clear(); }},
      {"a patch for a project that is not open reaches nothing",
       [] { ProjectPatch p; p.name = "x"; return PatchKind::Project{p}; }, Scope::Project{{"closed"}}, nullptr},
      {"a clip scope whose scene is in another project reaches nothing",
       [] { ClipPatch p; p.duration.emplace(1.0); return PatchKind::Clip{p}; }, Scope::Clip{{"Q", "T", "C", "S"}},
       nullptr},
      {"a Playback patch with a project source scope changes the project's playback",
       [] { PlaybackPatch p; p.time = 4.0; return PatchKind::Playback{p}; }, Scope::ProjectSource{{"P", "none"}},
       [](Root& r) { r.projects["P"].playback.time = 4.0; }},
      {"a Source patch needs its source scope",
       [] { SourcePatch p; p.authorized = true; return PatchKind::Source{p}; }, Scope::Source{{"SRC"}},
       [](Root& r) { r.app.sources["SRC"].authorized = true; }},
      {"ids are compared exactly",
       [] { ProjectPatch p; p.name = "x"; return PatchKind::Project{p}; }, Scope::Project{{"p"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root = fixture::root();
    Root expected = root;
    const auto inverse = route(root, c.patch(), c.scope);
    if (!c.expect) {
      // The streamed text is evaluated only when the expectation fails, that is when an inverse
      // exists, so the dereference never meets an empty optional.
      EXPECT_FALSE(inverse) << debug_string(*inverse);
    } else {
      ASSERT_TRUE(inverse);
      EXPECT_EQ(inverse->scope, c.scope);  // the inverse carries the patch's own scope
      c.expect(expected);
    }
    // In a row without `expect` the copy was never edited, so this also shows that a patch that
    // reached nothing left the tree as it was.
    EXPECT_EQ(root, expected);
  }
}

TEST(Routing, AnInverseHoldsOnlyTheKeysThatWereApplied) {
  Root root = fixture::root();
  // The patch has no keys but still finds its entity through the root scope. A field listed in the
  // inverse would be one that the patch never touched.
  const auto inverse = route(root, PatchKind::Teleprompter{}, Scope::Root{});
  ASSERT_TRUE(inverse);
  EXPECT_EQ(inverse->kind, PatchKind{PatchKind::Teleprompter{}});
}

TEST(Routing, ASegmentThatOnlyTheReplacedTimelineHadIsNotReached) {
  Root root = fixture::root();
  ScenePatch scene;
  // The new timeline is empty, so segment "G" existed only in the one it replaces. The scope used
  // for the segment patch below named a real segment until this point.
  scene.timeline = SceneTimeline{};
  ASSERT_TRUE(route(root, PatchKind::Scene{scene}, Scope::Scene{{"P", "S"}}));
  SceneTimelineSegmentPatch segment;
  segment.start = 1.0;
  // Taken after the scene patch, so that the last comparison covers the segment patch alone.
  const Root before = root;
  EXPECT_FALSE(route(root, PatchKind::SceneTimelineSegment{segment}, Scope::SceneTimelineSegment{{"G", "P", "S"}}));
  EXPECT_EQ(root, before);
}

TEST(Routing, AListPositionOutOfRangeRefusesThePatchAndChangesNothing) {
  Root root = fixture::root();
  const Root before = root;
  NotificationPatch p;
  // The title, the append and position 1 are valid by themselves; position 5 is not, and none of
  // them may have taken effect when the error arrives. The message counts 4 elements although the
  // patch appends another, so positions refer to the list before the append.
  p.title = "changed first";
  p.actions_lappend = {fixture::action("e")};
  p.actions_lremove = {1, 5};
  // A try block instead of EXPECT_THROW, because the message of the error is compared too.
  try {
    route(root, PatchKind::Notification{p}, Scope::Notification{{"N"}});
    FAIL() << "no error";
  } catch (const tavmir_store_core::patch::PatchError& e) {
    EXPECT_STREQ(e.what(), "Invalid patch: actions_lremove index 5 is out of range for a list of 4 elements");
  }
  EXPECT_EQ(root, before);
}

// ------------------------------------------------------------------------------ application

TEST(Apply, KeysAndTheirInverses) {
  Root root = fixture::root();
  const Root original = root;
  Project& project = root.projects["P"];

  // A new clip: its id comes back for removal.
  TakePatch take;
  take.clips_minsert["C2"] = fixture::clip("C2", std::nullopt);
  TakePatch take_inverse = project.scenes["S"].takes["T"].apply_patch(take);
  EXPECT_EQ(take_inverse.clips_mremove, std::vector<std::string>{"C2"});
  EXPECT_TRUE(take_inverse.clips_minsert.empty());

  // A removed scene comes back whole, with its takes, clips and timeline.
  ProjectPatch remove;
  // The project has no scene "missing", so there is nothing to restore for it: the inverse below
  // holds one scene, not two.
  remove.scenes_mremove = {"S", "missing"};
  // The outer optional says that the key is present, the inner one that the field becomes none. An
  // empty outer optional would mean no change.
  remove.active_scene.emplace(std::nullopt);
  ProjectPatch remove_inverse = project.apply_patch(remove);
  ASSERT_EQ(remove_inverse.scenes_minsert.size(), 1u);
  // Two clips: "C" of the fixture and the "C2" inserted above. The inverse holds the scene as it
  // stood just before this patch, not as the fixture made it.
  EXPECT_EQ(remove_inverse.scenes_minsert.at("S").takes.at("T").clips.size(), 2u);
  EXPECT_EQ(remove_inverse.active_scene, std::optional<std::optional<std::string>>(std::optional<std::string>("S")));
  EXPECT_TRUE(remove_inverse.scenes_mremove.empty());

  // Removals at several positions go back to their places.
  NotificationPatch actions;
  // Positions count in the list before the patch: 0 and 2 of a, b, c, d take out a and c and leave
  // b, d. Undoing puts a at 0, which gives a, b, d, and then c at 2, which gives a, b, c, d.
  actions.actions_lremove = {0, 2};
  Notification& n = root.app.notifications["N"];
  NotificationPatch actions_inverse = n.apply_patch(actions);
  ASSERT_EQ(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0].label, "b");
  EXPECT_EQ(n.actions[1].label, "d");
  ASSERT_EQ(actions_inverse.actions_linsert.size(), 2u);
  EXPECT_EQ(actions_inverse.actions_linsert[0].first, 0u);
  EXPECT_EQ(actions_inverse.actions_linsert[0].second.label, "a");
  EXPECT_EQ(actions_inverse.actions_linsert[1].first, 2u);

  // Undone newest first, everything is back.
  n.apply_patch(actions_inverse);
  project.apply_patch(remove_inverse);
  // The scene has to be back before this line. Otherwise the subscripts would create an empty
  // scene and take, and the removal of "C2" would be applied to those.
  project.scenes["S"].takes["T"].apply_patch(take_inverse);
  EXPECT_EQ(root, original);
}

TEST(Apply, APlaybackPatchChangesOneFieldWhereAProjectPatchReplacesTheRecord) {
  // Copied out of the temporary tree, which is gone after this statement.
  Project project = fixture::root().projects["P"];
  PlaybackPatch time;
  time.time = 5.0;
  // The expected inverse has the one key `time` with its former value 0.0. The comparison fails if
  // the inverse lists any other field.
  PlaybackPatch old_time;
  old_time.time = 0.0;
  EXPECT_EQ(project.playback.apply_patch(time), old_time);
  // Taken after the first patch, so it has time 5.0. The project patch must hand back this whole
  // record, although only the status was chosen for the new one.
  const Playback old = project.playback;
  ProjectPatch whole;
  whole.playback = Playback{};
  whole.playback->status = PlaybackStatus::Playing;
  EXPECT_EQ(project.apply_patch(whole).playback, old);
  EXPECT_EQ(old.time, 5.0);
}

// ------------------------------------------------------------------------------ builders

TEST(Builder, SetsInsertsRemovesAndPushesWithTheEntityScope) {
  const Root root = fixture::root();
  const SceneTimeline& timeline = root.projects.at("P").scenes.at("S").timeline;
  // The builder gets the entity as it stands, against which removals are looked up, and the scope
  // that the pushed patch will carry.
  PatchBuilder<SceneTimelinePatch> builder(timeline, SceneTimelineScope{"P", "S"});
  SceneTimelineSegment first{};
  first.start = 1.0;
  SceneTimelineSegment second{};
  second.start = 2.0;
  builder.insert_segment("X", first);
  builder.insert_segment("X", second);  // replaces the first
  builder.remove_segment("missing");    // not in the timeline: not listed
  builder.remove_segment("G");
  builder.remove_segment("G");          // listed twice
  builder.remove_segment("X");          // the builder's own inserts are not looked at
  std::vector<GenericPatch> patches;
  builder.push_into(patches);
  ASSERT_EQ(patches.size(), 1u);
  // std::get throws if the pushed patch is of another kind. The dereference goes through the
  // holder in which the alternative keeps its patch.
  const auto& patch = *std::get<PatchKind::SceneTimeline>(patches[0].kind.value).value;
  const std::map<std::string, SceneTimelineSegment> inserted{{"X", second}};
  EXPECT_EQ(patch.segments_minsert, inserted);
  EXPECT_EQ(patch.segments_mremove, (std::vector<std::string>{"G", "G"}));
  EXPECT_EQ(patches[0].scope, (Scope{Scope::SceneTimeline{{"P", "S"}}}));
}

TEST(Builder, InsertAndRemoveOfOneIdInOneBuilder) {
  const Root root = fixture::root();
  // No scope is passed for the app, yet the pushed patch must still carry the app scope, which the
  // last expectation checks.
  PatchBuilder<AppPatch> builder(root.app);
  builder.insert_notification("new", Notification{});
  builder.remove_notification("new");  // the app does not hold it: only the insert is recorded
  builder.insert_notification("N", Notification{});
  builder.remove_notification("N");    // held before the command: both are recorded
  std::vector<GenericPatch> patches;
  builder.push_into(patches);
  const auto& patch = *std::get<PatchKind::App>(patches.at(0).kind.value).value;
  EXPECT_EQ(patch.notifications_minsert.size(), 2u);
  EXPECT_EQ(patch.notifications_mremove, std::vector<std::string>{"N"});
  EXPECT_EQ(patches[0].scope, Scope{Scope::App{}});
}

TEST(Builder, NullableSettersClearAndAnEmptyPatchIsPushedLikeAnyOther) {
  Root root = fixture::root();
  // Bound beforehand, so that the expectation of none at the end cannot be met by a patch that did
  // nothing.
  root.projects["P"].sources["PS"].binded_source = "SRC";
  const ProjectSource& source = root.projects.at("P").sources.at("PS");
  std::vector<GenericPatch> patches;
  PatchBuilder<ProjectSourcePatch> bind(source, ProjectSourceScope{"P", "PS"});
  bind.set_binded_source(std::nullopt);
  bind.set_preferred_source_affinities({"x"});
  bind.push_into(patches);
  PatchBuilder<ClipPatch> clip(root.projects.at("P").scenes.at("S").takes.at("T").clips.at("C"),
                               ClipScope{"P", "T", "C", "S"});
  clip.push_into(patches);
  PatchBuilder<ProjectPatch> project(root.projects.at("P"), ProjectScope{"P"});
  project.set_name("renamed");
  // The free function takes the builder and the list in place of `push_into`. Its patch has to
  // arrive in the list with the project scope like the others.
  tavmir_store_core::patch::push_project_patch(project, patches);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[1].kind, PatchKind{PatchKind::Clip{}});
  EXPECT_EQ(patches[1].scope, (Scope{Scope::Clip{{"P", "T", "C", "S"}}}));
  EXPECT_EQ(patches[2].scope, Scope{Scope::Project{{"P"}}});

  // The clip patch in the middle changes nothing but must still reach its clip; an empty result
  // stops the test.
  for (const auto& patch : patches) ASSERT_TRUE(root.apply_generic_patch(patch));
  EXPECT_EQ(root.projects["P"].sources["PS"].binded_source, std::nullopt);
  EXPECT_EQ(root.projects["P"].sources["PS"].preferred_source_affinities, std::vector<std::string>{"x"});
  EXPECT_EQ(root.projects["P"].name, "renamed");
}

TEST(Builder, AnyUseAfterThePushStops) {
  const Root root = fixture::root();
  PatchBuilder<CapturePatch> builder(root.capture);
  std::vector<GenericPatch> patches;
  builder.push_into(patches);
  const std::vector<std::function<void()>> uses = {
      [&] { builder.insert_diagnostics("s", CaptureDiagnostics{}); },
      [&] { builder.remove_diagnostics("s"); },
      [&] { builder.set_diagnostics({}); },
      [&] { builder.patch(); },
      [&] { builder.push_into(patches); },
  };
  // The stops below are expected, so a hook that does nothing stands in for the usual one until
  // the reset after the loop.
  tavmir::set_panic_hook([](const tavmir::PanicInfo&) {});
  for (const auto& use : uses) {
    try {
      use();
      // ADD_FAILURE lets the loop go on to the other uses and to the hook reset. FAIL would return
      // here and leave the silent hook in place for later tests.
      ADD_FAILURE() << "no stop";
    } catch (const tavmir::FatalStop& stop) {
      EXPECT_EQ(stop.message(), "patch is None");
    }
  }
  tavmir::reset_panic_hook();
  // One of the uses was a second `push_into`; the list must still hold just the first patch.
  EXPECT_EQ(patches.size(), 1u);
}

}  // namespace patch_test

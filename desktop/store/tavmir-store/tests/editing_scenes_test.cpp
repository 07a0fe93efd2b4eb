// Scenes and takes: creating, ordering, activating, deleting, splitting and merging scenes;
// the project side of takes; laying a take on a timeline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>

#include "editing_support.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/media_times.hpp"
#include "tavmir_store_core/sequence_keys.hpp"
#include "tavmir_test_log/capture.hpp"

namespace editing_test {
namespace editing_scenes_test {

using ::testing::HasSubstr;

std::vector<std::string> scene_order(const Project& project) {
  std::vector<std::string> ids;
  for (const Scene* s : tavmir_store_core::sequence::ordered_scenes(project.scenes)) ids.push_back(s->id);
  return ids;
}

std::string plain_text(const std::optional<tavmir_rich_text::RichText>& text) {
  if (!text) return "<none>";
  std::string out;
  for (const auto& block : text->content) {
    const auto* paragraph = std::get_if<tavmir_rich_text::BlockNode::Paragraph>(&block.value);
    if (paragraph == nullptr) continue;
    if (!out.empty()) out += "|";
    for (const auto& node : paragraph->value.content) {
      out += std::get<tavmir_rich_text::InlineNode::Text>(node.value).value.text.value_or("");
    }
  }
  return out;
}

// Every clip segment of the project plays a clip that exists.
void expect_clips_found(const Project& project) {
  for (const auto& [scene_id, scene] : project.scenes) {
    for (const auto& [id, s] : scene.timeline.segments) {
      const auto* v = std::get_if<SceneTimelineSegmentKind::VideoClip>(&s.kind.value);
      const auto* a = std::get_if<SceneTimelineSegmentKind::AudioClip>(&s.kind.value);
      if (v != nullptr) {
        EXPECT_NE(get_clip(project, v->scene_id, v->take_id, v->clip_id), nullptr) << id;
      }
      if (a != nullptr) {
        EXPECT_NE(get_clip(project, a->scene_id, a->take_id, a->clip_id), nullptr) << id;
      }
    }
  }
}

CommandKind::ProjectSceneCreate create(const std::string& id, std::optional<std::string> after,
                                       std::optional<std::string> before, std::optional<bool> prevent_focus = {}) {
  CommandKind::ProjectSceneCreate c{};
  c.scene.id = id;
  c.scene.name = id;
  c.after = std::move(after);
  c.before = std::move(before);
  c.prevent_focus = prevent_focus;
  return c;
}

TEST(SceneCreate, AnchorsAndFocus) {
  Harness h(ProjectBuilder().build());
  h.apply(create("S1", std::nullopt, std::nullopt));  // the first scene needs no anchor
  EXPECT_EQ(h.project().active_scene, "S1");
  EXPECT_EQ(h.failure(create("S2", std::nullopt, std::nullopt)), "Unable to generate lseq for sequence");
  // A missing `after` fails even with a good `before`.
  EXPECT_EQ(h.failure(create("S2", "missing", "S1")), "Unable to generate lseq for sequence");
  h.apply(create("S2", "S1", std::nullopt, true));
  h.apply(create("S0", std::nullopt, "S1"));
  EXPECT_EQ(scene_order(h.project()), (std::vector<std::string>{"S0", "S1", "S2"}));
  EXPECT_EQ(h.project().active_scene, "S0");  // S2 came without focus
}

// A scene sent again under the id of one that the project holds replaces it, but never
// without a take that it holds: takes leave only through their own delete, which asks.
TEST(SceneCreate, AReplacementKeepsEveryTakeOfTheScene) {
  Harness h(ProjectBuilder()
                .scene("S1", "a")
                .scene("S2", "b")
                .take("S1", "T1", {{"c1", "cam"}, {"c2", "mic"}})
                .take("S1", "T2", {{"c3", "cam"}})
                .build());
  const Project before = h.project();
  CommandKind::ProjectSceneCreate bare = create("S1", "S2", std::nullopt);  // S1 anew, no take
  EXPECT_EQ(h.failure(bare), "Can't replace scene S1 without its take T1");
  CommandKind::ProjectSceneCreate one = bare;
  one.scene.takes.emplace("T1", before.scenes.at("S1").takes.at("T1"));
  EXPECT_EQ(h.failure(one), "Can't replace scene S1 without its take T2");
  // Every take there, one of them without its recording or with another medium.
  CommandKind::ProjectSceneCreate emptied = bare;
  emptied.scene.takes = before.scenes.at("S1").takes;
  emptied.scene.takes.at("T1").clips.erase("c2");
  EXPECT_EQ(h.failure(emptied), "Can't replace scene S1 without its take T1");
  emptied.scene.takes = before.scenes.at("S1").takes;
  emptied.scene.takes.at("T2").clips.at("c3").media = "m-c1";
  EXPECT_EQ(h.failure(emptied), "Can't replace scene S1 without its take T2");
  EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{0, 0}));

  // With every take (and more), or for a scene that holds none, it goes through.
  CommandKind::ProjectSceneCreate kept = bare;
  kept.scene.name = "Renamed";
  kept.scene.takes = before.scenes.at("S1").takes;
  h.apply(kept);
  EXPECT_EQ(h.project().scenes.at("S1").name, "Renamed");
  EXPECT_EQ(h.project().scenes.at("S1").takes, before.scenes.at("S1").takes);
  h.apply(create("S2", "S1", std::nullopt));
  EXPECT_EQ(h.project().scenes.at("S2").name, "S2");
  EXPECT_EQ(h.project().medias, before.medias);
  EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{2, 0}));
}

TEST(ScenesMove, MovedScenesStayTogetherInOrder) {
  const Project project = ProjectBuilder().scene("X", "a").scene("Y", "b").scene("A", "c").scene("B", "d").build();
  auto move = [](std::optional<std::string> after, std::optional<std::string> before) {
    CommandKind::ProjectScenesMove m{};
    m.scenes = {"A", "B"};
    m.after = std::move(after);
    m.before = std::move(before);
    return m;
  };
  {
    Harness h(project);
    EXPECT_EQ(h.apply(move("X", std::nullopt)).size(), 2u);
    EXPECT_EQ(scene_order(h.project()), (std::vector<std::string>{"X", "A", "B", "Y"}));
  }
  {
    Harness h(project);
    h.apply(move(std::nullopt, "X"));
    EXPECT_EQ(scene_order(h.project()), (std::vector<std::string>{"A", "B", "X", "Y"}));
  }
  {
    // Next to itself, alone or as the first of the moved: it stays, with its key, and no
    // undo entry is left for nothing.
    Harness h(project);
    const auto before = h.project();
    h.apply(move("A", std::nullopt));
    EXPECT_EQ(h.project().scenes.at("A").seq, before.scenes.at("A").seq);
    EXPECT_EQ(scene_order(h.project()), (std::vector<std::string>{"X", "Y", "A", "B"}));
    CommandKind::ProjectScenesMove self{};
    self.scenes = {"Y"};
    for (auto [after, before_id] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"Y", std::nullopt},
                                    {std::nullopt, "Y"}}) {
      self.after = after;
      self.before = before_id;
      const auto history = h.history();
      EXPECT_TRUE(h.apply(self).empty());
      EXPECT_EQ(h.history(), history);
      EXPECT_EQ(h.project().scenes.at("Y").seq, before.scenes.at("Y").seq);
    }
  }
  Harness h(project);
  CommandKind::ProjectScenesMove missing{};
  missing.scenes = {"A", "Z"};
  missing.after = "X";
  EXPECT_EQ(h.failure(missing), "Scene Z not found");
  CommandKind::ProjectScenesMove none{};
  none.after = "X";
  EXPECT_TRUE(h.apply(none).empty());
}

TEST(SceneDelete, ActiveSceneMovesToANeighbour) {
  struct Case {
    const char* name;
    std::vector<std::string> scenes;
    std::optional<std::string> active;
    std::string deleted;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first of three", {"S1", "S2", "S3"}, "S1", "S1", "S2"},
      {"last of three", {"S1", "S2", "S3"}, "S3", "S3", "S2"},
      {"only scene", {"S1"}, "S1", "S1", std::nullopt},
      {"not active", {"S1", "S2"}, "S2", "S1", "S2"},
  };
  for (const Case& c : cases) {
    ProjectBuilder b;
    for (std::size_t i = 0; i < c.scenes.size(); ++i) b.scene(c.scenes[i], std::string(1, static_cast<char>('a' + i)));
    b.project.active_scene = c.active;
    Harness h(b.build());
    h.apply(CommandKind::ProjectSceneDelete{}, scene_scope(c.deleted));
    EXPECT_FALSE(h.project().scenes.contains(c.deleted)) << c.name;
    EXPECT_EQ(h.project().active_scene, c.expected) << c.name;
  }
  Harness h(ProjectBuilder().scene("S1", "a").build());
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneDelete{}), "Expected a scene scope");
}

// Three scenes; S2's take T2 is played in S1, S2 and S3.
Project played_across() {
  return ProjectBuilder()
      .scene("S1", "a")
      .scene("S2", "b")
      .scene("S3", "c")
      .take("S1", "T1", {{"c1", "cam"}})
      .take("S2", "T2", {{"c2", "cam"}})
      .add("S1", segment("own", 0, 2, video("S1", "T1", "c1")))
      .add("S1", segment("borrowed", 2, 2, video("S2", "T2", "c2")))
      .add("S2", segment("home", 0, 2, video("S2", "T2", "c2")))
      .add("S3", segment("far", 0, 2, video("S2", "T2", "c2")))
      .add("S3", segment("layout", 0, 2, layout()))
      .build();
}

TEST(SceneDelete, SegmentsPlayingItsTakesLeaveOtherScenes) {
  Harness h(played_across());
  const Project before = h.project();
  h.apply(CommandKind::ProjectSceneDelete{}, scene_scope("S2"));
  const Project after = h.project();
  EXPECT_EQ(timeline_text(after, "S1"), (Lines{"own 0+2 cs0"}));
  EXPECT_EQ(timeline_text(after, "S3"), (Lines{"layout 0+2"}));
  expect_clips_found(after);
  h.undo();
  EXPECT_EQ(h.project(), before);
}

TEST(SceneMerge, ScriptJoinsThePreviousSceneAndItsTakesLeave) {
  ProjectBuilder b = ProjectBuilder();
  b.project = played_across();
  b.project.scenes.at("S1").script = script({"One"});
  b.project.scenes.at("S2").script = script({"Two"});
  Harness h(b.build());
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneMergeWithPrevious{}, scene_scope("S1")),
            "No previous scene to merge with");
  h.apply(CommandKind::ProjectSceneMergeWithPrevious{}, scene_scope("S2"));
  const Project after = h.project();
  EXPECT_EQ(scene_order(after), (std::vector<std::string>{"S1", "S3"}));
  EXPECT_EQ(after.active_scene, "S1");
  EXPECT_EQ(plain_text(after.scenes.at("S1").script), "One|Two");
  EXPECT_EQ(timeline_text(after, "S1"), (Lines{"own 0+2 cs0"}));
  EXPECT_EQ(timeline_text(after, "S3"), (Lines{"layout 0+2"}));
  expect_clips_found(after);
}

TEST(SceneSplit, TheShownSceneKeepsItsIdAndTheClipsStayReachable) {
  ProjectBuilder b;
  b.scene("S1", "a", "Scene 2").scene("S2", "b", "Scene 3");
  b.take("S1", "T1", {{"c1", "cam"}});
  b.add("S1", segment("v1", 0, 2, video("S1", "T1", "c1")));
  b.add("S2", segment("w", 0, 2, video("S1", "T1", "c1")));
  b.project.scenes.at("S1").script = script({"Hello world"});
  b.project.take_preview_dialog = TakePreviewDialog{"S1", "T1", std::nullopt};
  Harness h(b.build());
  const Project before = h.project();

  h.apply(CommandKind::ProjectSceneSplit{7}, scene_scope("S1"));  // after "Hello "
  const Project after = h.project();
  EXPECT_EQ(scene_order(after), (std::vector<std::string>{"id-1", "S1", "S2"}));
  EXPECT_EQ(after.active_scene, "S1");
  const Scene& first = after.scenes.at("id-1");
  const Scene& second = after.scenes.at("S1");
  EXPECT_EQ(plain_text(first.script), "Hello");
  EXPECT_EQ(plain_text(second.script), "world");
  EXPECT_EQ(first.name, "Scene 2");
  EXPECT_EQ(second.name, "Scene 4");
  EXPECT_TRUE(first.takes.contains("T1"));
  EXPECT_TRUE(second.takes.empty());
  EXPECT_TRUE(second.timeline.segments.empty());
  EXPECT_EQ(after.take_preview_dialog->scene_id, "id-1");
  expect_clips_found(after);
  h.undo();
  EXPECT_EQ(h.project(), before);
}

TEST(SceneSplit, Refusals) {
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b").scene("S3", "c");
  b.project.scenes.at("S1").script = script({"Hi"});
  b.project.scenes.at("S2").script = tavmir_rich_text::RichText{};
  Harness h(b.build());
  EXPECT_TRUE(h.apply(CommandKind::ProjectSceneSplit{1}, scene_scope("S3")).empty());  // no script
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneSplit{0}, scene_scope("S2")), "Failed to split rich text at position: 0");
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneSplit{-1}, scene_scope("S1")),
            "out of range integral type conversion attempted");
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneSplit{99}, scene_scope("S1")),
            "Failed to split rich text at position: 99");
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneSplit{1}, scene_scope("nope")), "Scene not found");
  EXPECT_EQ(h.failure(CommandKind::ProjectSceneSplit{1}), "Expected a scene scope");
}

TEST(SceneCaret, MovesToTheNeighbourScene) {
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b");
  b.project.scenes.at("S1").script = script({"Hello"});
  Harness h(b.build());
  h.apply(CommandKind::ProjectMoveToEndOfPreviousScene{}, scene_scope("S2"));
  Project p = h.project();
  EXPECT_EQ(p.active_scene, "S1");
  EXPECT_EQ(p.scenes.at("S1").script->selection, (tavmir_rich_text::Selection{6, 6}));
  EXPECT_TRUE(h.apply(CommandKind::ProjectMoveToEndOfPreviousScene{}, scene_scope("S1")).empty());
  EXPECT_TRUE(h.apply(CommandKind::ProjectMoveToStartOfNextScene{}, scene_scope("S2")).empty());
  // S2 has no script: only the active scene changes.
  EXPECT_EQ(h.apply(CommandKind::ProjectMoveToStartOfNextScene{}, scene_scope("S1")).size(), 1u);
  EXPECT_EQ(h.project().active_scene, "S2");
  EXPECT_EQ(h.failure(CommandKind::ProjectMoveToStartOfNextScene{}), "Expected a scene scope");
  h.apply(CommandKind::ProjectActiveSceneUpdate{}, scene_scope("S1"));
  EXPECT_EQ(h.project().active_scene, "S1");
  h.apply(CommandKind::ProjectActiveSceneUpdate{});
  EXPECT_EQ(h.project().active_scene, std::nullopt);
}

TEST(TakeCommands, DeleteCreateAndOffsets) {
  Harness h(played_across());
  EXPECT_EQ(h.failure(CommandKind::TakeDelete{}, scene_scope("S2")), "No take id in scope for take delete command");
  EXPECT_EQ(h.failure(CommandKind::TakeDelete{}), "No scene id in scope for take delete command");
  // A timeline patch for each scene that played the take, and the scene's removal of it.
  EXPECT_EQ(h.apply(CommandKind::TakeDelete{}, take_scope("S2", "T2")).size(), 4u);
  const Project p = h.project();
  EXPECT_EQ(timeline_text(p, "S1"), (Lines{"own 0+2 cs0"}));
  EXPECT_TRUE(p.scenes.at("S2").timeline.segments.empty());
  EXPECT_EQ(timeline_text(p, "S3"), (Lines{"layout 0+2"}));

  CommandKind::TakeCreate take{};
  Media m{};
  m.id = "new-media";
  take.medias = {m};
  h.apply(take, scene_scope("S1"));
  EXPECT_TRUE(h.project().medias.contains("new-media"));

  // The same media played by clips of two scenes.
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b").take("S1", "T1", {{"c1", "cam"}}).take("S2", "T2", {{"c2", "mic"}});
  b.project.scenes.at("S2").takes.at("T2").clips.at("c2").media = "m-c1";
  Harness offsets(b.build());
  EXPECT_EQ(offsets.apply(CommandKind::ClipStartOffsetUpdateAllForMedia{1.5, "m-c1"}).size(), 2u);
  EXPECT_EQ(get_clip(offsets.project(), "S1", "T1", "c1")->start_offset, 1.5);
  EXPECT_EQ(get_clip(offsets.project(), "S2", "T2", "c2")->start_offset, 1.5);
}

// A scene that is not there is never made active nor given a take; the scene that holds the
// take being recorded is neither deleted nor merged away until the recording has ended,
// wherever the recorder's target points meanwhile.
TEST(SceneCommands, MissingScenesAndTheSceneBeingRecordedInto) {
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b").take("S2", "T2", {{"c2", "mic"}});
  b.project.active_scene = "S1";
  Harness h(b.build());
  {
    tavmir_test_log::Capture log;
    EXPECT_TRUE(h.apply(CommandKind::ProjectActiveSceneUpdate{}, scene_scope("S9")).empty());
    EXPECT_EQ(h.project().active_scene, "S1");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Received active scene update, but scene was not found S9"});
  }

  CommandKind::TakeCreate create{};
  create.take.id = "T9";
  Media m{};
  m.id = "orphan";
  create.medias = {m};
  EXPECT_EQ(h.failure(create, scene_scope("S9")), "Scene S9 not found");
  EXPECT_EQ(h.failure(create), "No scene id in scope for take create command");
  EXPECT_FALSE(h.project().medias.contains("orphan"));

  struct Case {
    const char* name;
    std::optional<std::string> take;
    RecorderTarget target;
    std::string delete_error;
    std::string merge_error;
  };
  const std::string deleting = "Can't delete a scene while a take is being recorded into it";
  const std::string merging = "Can't merge a scene while a take is being recorded into it";
  const Case cases[] = {
      {"recording into S2", "T2", {"P", "S2", {}}, deleting, merging},
      {"recording into S2, the target on S1", "T2", {"P", "S1", {}}, deleting, merging},
      {"recording into S2, the target in another project", "T2", {"Q", "S2", {}}, deleting, merging},
      {"recording a take of another scene", "T1", {"P", "S2", {}}, "", ""},
      {"recording a take that the project does not hold", "T9", {"P", "S2", {}}, "", ""},
      {"no active take", std::nullopt, {"P", "S2", {}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectBuilder two;
    two.scene("S1", "a").scene("S2", "b").take("S1", "T1", {{"c1", "cam"}}).take("S2", "T2", {{"c2", "mic"}});
    Harness r(two.build());
    Recorder recorder;
    recorder.active_target = c.target;
    recorder.active_take = c.take;
    r.set_recorder(recorder);
    EXPECT_EQ(r.failure(CommandKind::ProjectSceneMergeWithPrevious{}, scene_scope("S2")), c.merge_error);
    if (c.merge_error.empty()) continue;
    EXPECT_EQ(r.failure(CommandKind::ProjectSceneDelete{}, scene_scope("S2")), c.delete_error);
    EXPECT_TRUE(r.project().scenes.at("S2").takes.contains("T2"));
    // Once the recording is over the scene goes as asked.
    recorder.active_take.reset();
    r.set_recorder(recorder);
    r.apply(CommandKind::ProjectSceneDelete{}, scene_scope("S2"));
    EXPECT_FALSE(r.project().scenes.contains("S2"));
  }
}

// Nothing replaces, removes or moves away the take being recorded, nor its scene: each
// command is refused with the project unchanged while T2 is recorded into S2, wherever the
// recorder's target points, and while its stop waits for the service to finish its files;
// it goes through once the take recorded is not this project's, or its files are over.
TEST(SceneCommands, NothingTakesTheTakeBeingRecordedAway) {
  CommandKind::ProjectSceneCreate replace = create("S2", "S1", std::nullopt);  // S2 anew, with its take
  replace.scene.takes["T2"].id = "T2";
  replace.scene.takes["T2"].clips["c2"].id = "c2";
  replace.scene.takes["T2"].clips["c2"].media = "m-c2";
  CommandKind::TakeCreate retake{};
  retake.take.id = "T2";
  struct Case {
    const char* name;
    std::function<std::string(Harness&)> command;
    std::string refusal;
  };
  const Case cases[] = {
      {"scene created over it", [&](Harness& h) { return h.failure(replace); },
       "Can't replace a scene while a take is being recorded into it"},
      {"scene split", [](Harness& h) { return h.failure(CommandKind::ProjectSceneSplit{1}, scene_scope("S2")); },
       "Can't split a scene while a take is being recorded into it"},
      {"scene deleted", [](Harness& h) { return h.failure(CommandKind::ProjectSceneDelete{}, scene_scope("S2")); },
       "Can't delete a scene while a take is being recorded into it"},
      {"scene merged",
       [](Harness& h) { return h.failure(CommandKind::ProjectSceneMergeWithPrevious{}, scene_scope("S2")); },
       "Can't merge a scene while a take is being recorded into it"},
      {"take deleted", [](Harness& h) { return h.failure(CommandKind::TakeDelete{}, take_scope("S2", "T2")); },
       "Can't delete a take while it is being recorded"},
      {"take created over it", [&](Harness& h) { return h.failure(retake, scene_scope("S2")); },
       "Can't replace a take while it is being recorded"},
      {"takes of the project deleted",
       [](Harness& h) { return h.failure(CommandKind::ProjectContentsDelete{false, true}); },
       "Can't delete the project's contents while a take is being recorded into it"},
      {"media of the project deleted",
       [](Harness& h) { return h.failure(CommandKind::ProjectContentsDelete{true, false}); },
       "Can't delete the project's contents while a take is being recorded into it"},
  };
  // T2's medium as the recording leaves it, and the recorder.
  struct State {
    const char* name;
    MediaStatus medium;
    Recorder recorder;
  };
  auto recorder = [](std::optional<std::string> take, RecorderTarget target, RecorderStatus status) {
    Recorder r;
    r.active_take = std::move(take);
    r.active_target = std::move(target);
    r.status = std::move(status);
    return r;
  };
  const RecorderStatus recording = RecorderStatus::Recording{3.0};
  const MediaStatus written = MediaStatus::Recording{};
  const State refusing[] = {
      {"recording, the target on S2", written, recorder("T2", {"P", "S2", {}}, recording)},
      {"recording, the target on S1", written, recorder("T2", {"P", "S1", {}}, recording)},
      {"recording, the target in another project", written, recorder("T2", {"Q", "S2", {}}, recording)},
      {"stopped, its file being finished", written, recorder(std::nullopt, {"P", "S2", {}}, recording)},
      {"stopped while paused, its file being finished", written,
       recorder(std::nullopt, {"Q", "S1", {}}, RecorderStatus::Paused{3.0})},
  };
  const State allowing[] = {
      {"recording a take of another project", written, recorder("T9", {"P", "S2", {}}, recording)},
      // The service reports the recording over after the ends of its files.
      {"stopped, its file finished", MediaStatus::Ready{}, recorder(std::nullopt, {"P", "S2", {}}, recording)},
      // A finishing that failed, or a crash: the file is recovered at the next open.
      {"stopped, the recording over with its file unfinished", written,
       recorder(std::nullopt, {"P", "S2", {}}, RecorderStatus::Ready{})},
  };
  auto harness = [](const MediaStatus& medium) {
    ProjectBuilder two;
    two.scene("S1", "a").scene("S2", "b").take("S1", "T1", {{"c1", "cam"}}).take("S2", "T2", {{"c2", "mic"}});
    two.project.scenes.at("S2").script = script({"one two"});
    two.project.medias.at("m-c1").status = MediaStatus::Ready{};
    two.project.medias.at("m-c2").status = medium;
    return std::make_unique<Harness>(two.build());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const State& state : refusing) {
      SCOPED_TRACE(state.name);
      auto h = harness(state.medium);
      h->set_recorder(state.recorder);
      EXPECT_EQ(c.command(*h), c.refusal);
      EXPECT_EQ(h->history(), (std::pair<std::size_t, std::size_t>{0, 0}));
    }
    for (const State& state : allowing) {
      SCOPED_TRACE(state.name);
      auto h = harness(state.medium);
      h->set_recorder(state.recorder);
      EXPECT_EQ(c.command(*h), "");
    }
  }
  // A copy of the project keeps its ids: while T2 is recorded into the copy, where the
  // target stays, the project's own T2 goes as asked, and the copy's is the one recorded.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", recording into a copy of the project");
    auto h = harness(written);
    Project copy = h->project();
    copy.id = "Q";
    h->add_project(copy);
    h->set_recorder(recorder("T2", {"Q", "S2", {}}, recording));
    EXPECT_EQ(tavmir_store::active_takes(h->root()), (std::vector<TakeScope>{{"Q", "T2", "S2"}}));
    EXPECT_EQ(c.command(*h), "");
  }
  // Another take of the project stays its own to delete while T2 is recorded, or finished.
  for (const State& state : refusing) {
    SCOPED_TRACE(state.name);
    auto h = harness(state.medium);
    h->set_recorder(state.recorder);
    EXPECT_EQ(h->failure(CommandKind::TakeDelete{}, take_scope("S1", "T1")), "");
    EXPECT_FALSE(h->project().scenes.at("S1").takes.contains("T1"));
  }
}

// An undo or redo never takes the take being recorded away either: the step is refused and
// kept, also while its files are being finished, and goes once the recording has ended.
TEST(SceneCommands, AnUndoNeverTakesTheTakeBeingRecordedAway) {
  ProjectBuilder b;
  b.scene("S1", "a");
  Harness h(b.build());
  h.apply(create("S3", "S1", std::nullopt));
  CommandKind::TakeCreate take{};
  take.take.id = "T3";
  take.take.clips["c3"].id = "c3";
  take.take.clips["c3"].media = "m3";
  take.medias.emplace_back().id = "m3";  // `Recording`
  h.apply(take, scene_scope("S3"));
  Recorder recorder;
  recorder.active_target = RecorderTarget{"P", "S3", {}};
  recorder.active_take = "T3";
  recorder.status = RecorderStatus::Recording{2.0};
  h.set_recorder(recorder);
  auto undo = [&h]() -> std::string {
    try {
      h.undo();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  };
  const Project before = h.project();
  EXPECT_EQ(undo(), "Can't undo this while a take is being recorded into it");
  EXPECT_EQ(h.project(), before);
  EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{2, 0}));
  // The target pointing at another project leaves the take this one's.
  recorder.active_target->project_id = "Q";
  h.set_recorder(recorder);
  EXPECT_EQ(undo(), "Can't undo this while a take is being recorded into it");
  EXPECT_EQ(h.project(), before);
  // Stopped, its file still being finished.
  recorder.active_take.reset();
  h.set_recorder(recorder);
  EXPECT_EQ(undo(), "Can't undo this while a take is being recorded into it");
  EXPECT_EQ(h.project(), before);
  recorder.status = RecorderStatus::Ready{};
  h.set_recorder(recorder);
  EXPECT_EQ(undo(), "");
  EXPECT_EQ(undo(), "");
  EXPECT_FALSE(h.project().scenes.contains("S3"));
  // Recording again into S1: redoing the scene is no harm, the take's step neither.
  recorder.active_target->scene_id = "S1";
  recorder.active_take = "T1";
  h.set_recorder(recorder);
  h.redo();
  EXPECT_TRUE(h.project().scenes.contains("S3"));
}

// Take "T" as a recording leaves it once stopped: made by the program's "take.create", in no
// undo step, its medium finished.
CommandKind::TakeCreate take_as_recorded() {
  CommandKind::TakeCreate made{};
  made.take.id = "T";
  made.take.clips["c"].id = "c";
  made.take.clips["c"].media = "m";
  made.medias.emplace_back().id = "m";
  made.medias.back().status = MediaStatus::Ready{};
  return made;
}

// A take recorded into a scene belongs to no step: an undo that would take it away with a
// step from before it (the scene's creation, or the scene put back as it was) is refused,
// naming it, and kept until the user lets it go; then it is one step, which a redo takes
// back whole. A step takes away without asking the takes that it brought itself (a page's
// copy of a scene with its takes, a redo).
TEST(SceneCommands, AnUndoAsksBeforeTakingAwayATakeRecordedSince) {
  CommandKind::ProjectSceneCreate copy = create("S4", "S1", std::nullopt);
  copy.scene.takes["T0"].id = "T0";
  CommandKind::ProjectSceneCreate replacement = create("S4", "S1", std::nullopt);
  replacement.scene.name = "replaced";
  struct Case {
    const char* name;
    std::vector<CommandKind::ProjectSceneCreate> made;  // by the page, one step each
    bool recorded;                                      // then a take recorded into S4
    std::vector<std::string> asked;
    std::vector<std::string> taken;  // the takes that the undo takes away
  };
  const Case cases[] = {
      {"a scene made, a take recorded into it", {create("S4", "S1", std::nullopt)}, true, {"T"}, {"T"}},
      {"a scene replaced, a take recorded into it", {create("S4", "S1", std::nullopt), replacement}, true, {"T"},
       {"T"}},
      {"a copy of a scene with its take", {copy}, false, {}, {"T0"}},
      {"a copy, a take recorded into it", {copy}, true, {"T"}, {"T", "T0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ProjectBuilder().scene("S1", "a").build());
    for (const auto& made : c.made) h.apply(made);
    if (c.recorded) h.program(take_as_recorded(), scene_scope("S4"));
    const Project before = h.project();
    const std::size_t steps = c.made.size();
    ASSERT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{steps, 0}));
    if (!c.asked.empty()) {
      try {
        h.undo();
        ADD_FAILURE() << "not asked";
      } catch (const manager::TakesWouldGo& e) {
        EXPECT_EQ(e.text(), "Can't undo this without deleting the takes recorded since");
        EXPECT_EQ(e.takes(), c.asked);
      }
      EXPECT_EQ(h.project(), before);
      EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{steps, 0}));
      EXPECT_THROW(h.undo({"T9"}), manager::TakesWouldGo);  // another take let go
    }
    h.undo(c.asked);
    EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{steps - 1, 1}));
    for (const std::string& take : c.taken) {
      EXPECT_EQ(get_take(h.project(), "S4", take), nullptr) << take;
    }
    // The redo brings the scene back with its takes, and so an undo of it asks no more.
    h.redo();
    EXPECT_EQ(h.project(), before);
    h.undo();
    EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{steps - 1, 1}));
  }

  // A split moves the take on under a new scene id, and its undo moves it back: neither
  // takes it away; the scene's creation before them still would.
  Harness h(ProjectBuilder().scene("S1", "a").build());
  CommandKind::ProjectSceneCreate scripted = create("S4", "S1", std::nullopt);
  scripted.scene.script = script({"one two"});
  h.apply(scripted);
  h.program(take_as_recorded(), scene_scope("S4"));
  h.apply(CommandKind::ProjectSceneSplit{3}, scene_scope("S4"));
  ASSERT_EQ(get_take(h.project(), "S4", "T"), nullptr);
  h.undo();
  EXPECT_NE(get_take(h.project(), "S4", "T"), nullptr);
  EXPECT_THROW(h.undo(), manager::TakesWouldGo);
}

// A take recorded ends the redo history, as a recorded change does: the redo of a scene's
// replacement that was undone before the take would drop the take from its scene.
TEST(SceneCommands, ATakeRecordedEndsTheRedo) {
  Harness h(ProjectBuilder().scene("S1", "a").build());
  h.apply(create("S4", "S1", std::nullopt));
  CommandKind::ProjectSceneCreate replacement = create("S4", "S1", std::nullopt);
  replacement.scene.name = "replaced";
  h.apply(replacement);
  h.undo();
  EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{1, 1}));
  h.program(take_as_recorded(), scene_scope("S4"));
  EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{1, 0}));
  const Project recorded = h.project();
  h.redo();
  EXPECT_EQ(h.project(), recorded);
  EXPECT_NE(get_take(h.project(), "S4", "T"), nullptr);
  EXPECT_EQ(h.project().scenes.at("S4").name, "S4");
}

// The start's "take.create" makes the take, makes it the active take and puts the target on
// its scene and its media's sources, in one step: a retarget that came after the start read
// the target does not outlast it, and one after it is refused. A take made without a
// target is no start's and leaves the recorder alone.
TEST(TakeCommands, TheStartsTakeSetsTheActiveTakeAndTheTargetInOneStep) {
  CommandKind::TakeCreate started{};
  started.take.id = "T";
  for (const auto& [clip, source] : {std::pair<std::string, std::string>{"c1", "mic"}, {"c2", "cam"}}) {
    started.take.clips[clip].id = clip;
    started.take.clips[clip].media = "m-" + clip;
    started.take.clips[clip].source = source;
    Media& media = started.medias.emplace_back();
    media.id = "m-" + clip;
    media.project_source = source;
  }
  const RecorderTarget read{"P", "S1", {"mic", "cam"}};  // what the start read
  const RecorderTarget retarget{"P", "S2", {"cam"}};
  struct Case {
    const char* name;
    std::optional<RecorderTarget> target;  // as the take comes
    std::optional<std::string> active_take;
    std::optional<RecorderTarget> target_after;
  };
  const Case cases[] = {
      {"the target as the start read it", read, "T", read},
      {"retargeted after the start read it", retarget, "T", read},
      {"no target", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(ProjectBuilder().scene("S1", "a").scene("S2", "b").build());
    Recorder recorder;
    recorder.status = RecorderStatus::Ready{};
    recorder.active_target = c.target;
    h.set_recorder(recorder);
    h.program(started, scene_scope("S1"));
    EXPECT_NE(get_take(h.project(), "S1", "T"), nullptr);
    EXPECT_EQ(h.root().recorder.active_take, c.active_take);
    EXPECT_EQ(h.root().recorder.active_target, c.target_after);
    if (!c.active_take) continue;
    EXPECT_EQ(h.failure(CommandKind::RecorderActiveTargetUpdate{retarget}, std::nullopt),
              "Can't change the recorder's target while a take is being recorded");
    EXPECT_EQ(h.root().recorder.active_target, read);
  }
}

// Durations and offsets that no recording can have, as a service, a page or a copied
// project may send them: an offset, a take, a scene or a project holding one is refused and
// names it; a media given one becomes an error and keeps its duration.
TEST(TakeCommands, TimesThatNoRecordingCanHave) {
  const double inf = std::numeric_limits<double>::infinity();
  ProjectBuilder b;
  b.scene("S1", "a").take("S1", "T1", {{"c1", "cam"}}, 10.0);
  Harness h(b.build());
  const Scope media = Scope::Media{MediaScope{"m-c1", "P"}};
  EXPECT_EQ(h.failure(CommandKind::ClipStartOffsetUpdateAllForMedia{-3600, "m-c1"}),
            "The start offset for media m-c1 is -3600 s, which no recording can have (0 to 604800 s)");
  for (const double value : {-5.0, -3600.0, 1e300, -1e300, inf, -inf, std::nan(""), kMaxMediaSeconds + 1}) {
    SCOPED_TRACE(value);
    EXPECT_THAT(h.failure(CommandKind::ClipStartOffsetUpdateAllForMedia{value, "m-c1"}),
                HasSubstr("The start offset for media m-c1 is "));

    Take take{};
    take.id = "T9";
    Clip clip{};
    clip.id = "c9";
    clip.media = "m9";
    clip.start_offset = value;
    take.clips["c9"] = clip;
    EXPECT_THAT(h.failure(CommandKind::TakeCreate{take, {}}, scene_scope("S1")),
                HasSubstr("The start offset of clip c9 is "));
    take.clips["c9"].start_offset = 0;
    take.clips["c9"].duration = value;
    EXPECT_THAT(h.failure(CommandKind::TakeCreate{take, {}}, scene_scope("S1")), HasSubstr("The duration of clip c9 is "));
    take.clips["c9"].duration.reset();
    Media recorded{};
    recorded.id = "m9";
    recorded.duration = value;
    EXPECT_THAT(h.failure(CommandKind::TakeCreate{take, {recorded}}, scene_scope("S1")),
                HasSubstr("The duration of media m9 is "));

    CommandKind::ProjectSceneCreate scene = create("S9", "S1", std::nullopt);
    scene.scene.timeline.segments["g"] = segment("g", 0, value, video("S1", "T1", "c1"));
    EXPECT_THAT(h.failure(scene), HasSubstr("The duration of segment g is "));
    Project copy = h.project();
    copy.medias.at("m-c1").duration = value;
    EXPECT_THAT(h.failure(CommandKind::ProjectCreate{copy}, std::nullopt), HasSubstr("The duration of media m-c1 is "));

    h.apply(CommandKind::MediaStatusUpdate{MediaStatus::Ready{}}, media);
    h.apply(CommandKind::MediaDurationUpdate{value}, media);
    const Project after = h.project();
    const Media& now = after.medias.at("m-c1");
    EXPECT_EQ(now.status, MediaStatus{MediaStatus::Error{impossible_media_time("duration of media m-c1", value)}});
    EXPECT_EQ(now.duration, 10.0);
  }
  // A segment may start a little before its scene, not beyond every recording.
  CommandKind::ProjectSceneCreate scene = create("S9", "S1", std::nullopt);
  scene.scene.timeline.segments["g"] = segment("g", -1e300, 1, video("S1", "T1", "c1"));
  EXPECT_THAT(h.failure(scene), HasSubstr("The start of segment g is -1e+300 s"));
  scene.scene.timeline.segments["g"].start = -2;
  EXPECT_EQ(h.failure(scene), "");

  // The bounds themselves are durations a file can have; an offset past the media's end
  // leaves its clip nothing to play, not a negative length.
  h.apply(CommandKind::MediaDurationUpdate{kMaxMediaSeconds}, media);
  h.apply(CommandKind::MediaDurationUpdate{0.0}, media);
  EXPECT_EQ(h.project().medias.at("m-c1").duration, 0.0);
  h.apply(CommandKind::MediaDurationUpdate{10.0}, media);
  h.apply(CommandKind::ClipStartOffsetUpdateAllForMedia{12, "m-c1"});
  CommandKind::ProjectTimelineTakeAddToScene add{};
  add.take_scene_id = "S1";
  add.take_id = "T1";
  h.apply(add, scene_scope("S1"));
  ASSERT_EQ(h.project().scenes.at("S1").timeline.segments.size(), 1u);
  EXPECT_EQ(h.project().scenes.at("S1").timeline.segments.begin()->second.duration, 0.0);
}

// ---------------------------------------------------------------- a take on a timeline

CommandKind::ProjectTimelineTakeAddToScene add_take(const std::string& scene, const std::string& take, bool replace) {
  CommandKind::ProjectTimelineTakeAddToScene c{};
  c.take_scene_id = scene;
  c.take_id = take;
  c.replace_matching = replace;
  return c;
}

TEST(AddTakeToScene, PairsTheMicrophoneWithOnePicture) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> clips;
    std::set<std::string> paired;  // clip ids that share the pair id
  };
  const Case cases[] = {
      {"camera and microphone", {{"c", "cam"}, {"m", "mic"}}, {"c", "m"}},
      {"screen and microphone", {{"m", "mic"}, {"s", "scr"}}, {"m", "s"}},
      {"microphone only", {{"m", "mic"}}, {}},
      {"camera, screen and microphone", {{"c", "cam"}, {"m", "mic"}, {"s", "scr"}}, {"c", "m"}},
  };
  for (const Case& c : cases) {
    Harness h(ProjectBuilder().scene("S1", "a").take("S1", "T", c.clips, 20.0).build());
    h.apply(add_take("S1", "T", false), scene_scope("S1"));
    const Project p = h.project();
    const auto& segments = p.scenes.at("S1").timeline.segments;
    ASSERT_EQ(segments.size(), c.clips.size()) << c.name;
    std::set<std::optional<std::string>> groups;
    std::set<std::string> paired;
    std::optional<std::string> pair;
    for (const auto& [id, s] : segments) {
      groups.insert(s.group);
      EXPECT_EQ(s.start, 0.0);
      EXPECT_EQ(s.duration, 20.0);
      EXPECT_FALSE(s.edited);
      EXPECT_EQ(s.created_at, kNow);
      std::optional<std::string> collapse;
      std::string clip;
      if (const auto* v = std::get_if<SceneTimelineSegmentKind::VideoClip>(&s.kind.value)) {
        collapse = v->collapse_group_id;
        clip = v->clip_id;
        EXPECT_EQ(v->content_kind, clip == "c" ? VideoContentKind::Camera : VideoContentKind::Screen);
      } else {
        const auto& a = std::get<SceneTimelineSegmentKind::AudioClip>(s.kind.value);
        collapse = a.collapse_group_id;
        clip = a.clip_id;
      }
      if (collapse) {
        paired.insert(clip);
        if (pair) {
          EXPECT_EQ(pair, collapse) << c.name;
        }
        pair = collapse;
      }
    }
    EXPECT_EQ(groups.size(), 1u) << c.name;
    EXPECT_TRUE(groups.begin()->has_value()) << c.name;
    EXPECT_EQ(paired, c.paired) << c.name;
  }
}

TEST(AddTakeToScene, DurationsAndReplacement) {
  ProjectBuilder b;
  b.scene("S1", "a").scene("S2", "b");
  b.take("S1", "old", {{"o1", "cam"}, {"o2", "mic"}});
  b.take("S1", "retake", {{"r1", "cam"}, {"r2", "mic"}, {"r3", "mic"}}, 30.0, std::nullopt, 2.0);
  b.take("S1", "camera-only", {{"k1", "cam"}}, 30.0, 5.0);
  b.take("S2", "elsewhere", {{"e1", "cam"}, {"e2", "mic"}});
  b.add("S1", segment("old-v", 0, 5, video("S1", "old", "o1")));
  b.add("S1", segment("old-a", 0, 5, audio("S1", "old", "o2")));
  b.add("S1", segment("elsewhere-v", 0, 5, video("S2", "elsewhere", "e1")));
  b.add("S1", segment("lay", 0, 5, layout()));
  Harness h(b.build());

  // One source less: nothing matches.
  h.apply(add_take("S1", "camera-only", true), scene_scope("S1"));
  EXPECT_TRUE(h.segment("S1", "old-v") != nullptr);
  // The clip's own duration wins over its media's.
  EXPECT_EQ(h.project().scenes.at("S1").timeline.segments.size(), 5u);

  h.apply(add_take("S1", "retake", true), scene_scope("S1"));
  const Project p = h.project();
  EXPECT_EQ(h.segment("S1", "old-v"), nullptr);
  EXPECT_EQ(h.segment("S1", "old-a"), nullptr);
  EXPECT_NE(h.segment("S1", "elsewhere-v"), nullptr);  // another scene's take
  EXPECT_NE(h.segment("S1", "lay"), nullptr);
  std::multiset<double> durations;
  for (const auto& [id, s] : p.scenes.at("S1").timeline.segments) durations.insert(s.duration);
  // Layout and the other take's 5 s, camera-only's 5 s, and the retake's 30 - 2 s each.
  EXPECT_EQ(durations, (std::multiset<double>{5, 5, 5, 28, 28, 28}));

  // Adding the retake again with replacement swaps its own segments for new ones.
  const auto before = p.scenes.at("S1").timeline.segments.size();
  h.apply(add_take("S1", "retake", true), scene_scope("S1"));
  EXPECT_EQ(h.project().scenes.at("S1").timeline.segments.size(), before);

  // A clip that claims more than its media holds past its offset gets what the media holds.
  ProjectBuilder overlong;
  overlong.scene("S1", "a").take("S1", "T", {{"x", "scr"}}, 30.0, 40.0, 2.0);
  Harness o(overlong.build());
  o.apply(add_take("S1", "T", false), scene_scope("S1"));
  EXPECT_EQ(o.project().scenes.at("S1").timeline.segments.begin()->second.duration, 28.0);

  EXPECT_EQ(h.failure(add_take("S1", "old", false)), "Expected a scene scope for take add command");
  EXPECT_EQ(h.failure(add_take("S1", "old", false), scene_scope("nope")), "Target scene not found");
  EXPECT_EQ(h.failure(add_take("S9", "old", false), scene_scope("S1")), "Source scene not found");
  EXPECT_EQ(h.failure(add_take("S1", "nope", false), scene_scope("S1")), "Source take not found");
}

// The deletion of a project's contents is the program's, outside the history ("THE ACTION IS
// IRREVERSIBLE"). The steps from before it were made on what it took away: undone, the take
// deleted before would come back naming media that are gone, or the scene deleted before with
// a segment of a take that is gone. So it empties both histories, and no undo or redo changes
// the project after it; one that takes nothing away leaves them.
TEST(ContentsDelete, NoUndoBringsBackWhatTheDeletionTookAway) {
  struct Case {
    bool medias;
    bool takes;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.medias ? "medias" : "") + (c.takes ? " takes" : ""));
    Harness h(played_across());
    h.apply(CommandKind::ProjectSceneDelete{}, scene_scope("S3"));  // its segment plays T2
    h.apply(CommandKind::TakeDelete{}, take_scope("S1", "T1"));     // its clip's medium stays
    h.apply(CommandKind::ProjectNameUpdate{std::string("renamed")});
    h.undo();
    ASSERT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{2, 1}));
    h.program(CommandKind::ProjectContentsDelete{c.medias, c.takes}, Scope::Project{ProjectScope{"P"}});
    EXPECT_EQ(h.history(), (std::pair<std::size_t, std::size_t>{0, 0}));
    const Project deleted = h.project();
    h.undo();
    h.undo();
    h.redo();
    EXPECT_EQ(h.project(), deleted);
  }
  Harness empty(ProjectBuilder().scene("S1", "a").build());
  empty.apply(CommandKind::ProjectNameUpdate{std::string("renamed")});
  empty.program(CommandKind::ProjectContentsDelete{true, true}, Scope::Project{ProjectScope{"P"}});
  EXPECT_EQ(empty.history(), (std::pair<std::size_t, std::size_t>{1, 0}));
}

}  // namespace editing_scenes_test
}  // namespace editing_test

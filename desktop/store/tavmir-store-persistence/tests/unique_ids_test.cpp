// The commands that bring entities with ids of their sender's making (a page's
// "project.scene.create", the program's "take.create"): the store refuses each one that
// would put into the project an id it holds under another parent, or an entry under another
// key than its id, before it changes anything; the project file shows why (the same
// entity stored without the check makes the save fail on a unique key, or comes back under
// another key). What it takes saves and loads back whole.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"

namespace unique_ids_test {

using namespace persistence_test;
namespace st = tavmir_store;
namespace project = tavmir_store_persistence::project;
using K = st::CommandKind;
using tavmir_test_support::TempDir;

// Only the id and the media matter to the cases; the source is the same for all clips.
st::Clip clip(const std::string& id, const std::string& media) {
  st::Clip c{};
  c.id = id;
  c.media = media;
  c.source = "cam";
  return c;
}

// Each clip is keyed by its own id, and a second clip with the same id would be dropped by
// emplace. Entries under a foreign key therefore have to be added by hand after the call.
st::Take take(const std::string& id, const std::vector<st::Clip>& clips) {
  st::Take t{};
  t.id = id;
  t.started_at = 1700000000.0;
  for (const st::Clip& c : clips) t.clips.emplace(c.id, c);
  return t;
}

// The scene, take and clip are only named, not looked up, so a segment may point at a take that
// its scene does not hold.
st::SceneTimelineSegment segment(const std::string& id, const std::string& scene, const std::string& take,
                                 const std::string& clip) {
  st::SceneTimelineSegment s{};
  s.id = id;
  s.duration = 2.0;
  st::SceneTimelineSegmentKind::VideoClip v{};
  v.scene_id = scene;
  v.take_id = take;
  v.clip_id = clip;
  s.kind = st::SceneTimelineSegmentKind{std::move(v)};
  return s;
}

// The key is the scene's place in the order, not its key in the project's map, which is its id.
st::Scene scene(const std::string& id, const std::string& key, std::vector<st::Take> takes,
                std::vector<st::SceneTimelineSegment> segments) {
  st::Scene s{};
  s.id = id;
  s.seq.value = key;
  s.name = "Scene " + id;
  for (st::Take& t : takes) s.takes.emplace(t.id, std::move(t));
  for (st::SceneTimelineSegment& g : segments) s.timeline.segments.emplace(g.id, std::move(g));
  return s;
}

// S1 holds take T1 (clips C1, C2) played by G1 and G2; S2 holds T2 (C3) played by G3.
st::Project recorded() {
  // No id is used twice here, so a clash in a case comes from its command alone. The order keys
  // "b" and "d" sort before the "z" of the new scenes.
  st::Project p{};
  p.id = "P";
  p.name = "Ids";
  p.scenes.emplace("S1", scene("S1", "b", {take("T1", {clip("C1", "m1"), clip("C2", "m2")})},
                               {segment("G1", "S1", "T1", "C1"), segment("G2", "S1", "T1", "C2")}));
  p.scenes.emplace("S2", scene("S2", "d", {take("T2", {clip("C3", "m3")})}, {segment("G3", "S2", "T2", "C3")}));
  for (const char* id : {"m1", "m2", "m3"}) {
    st::Media m{};
    m.id = id;
    m.kind = st::MediaKind::Video;
    m.status = st::MediaStatus::Ready{};
    m.duration = 5.0;
    p.medias.emplace(id, m);
  }
  return p;
}


// A store holding one project, together with a record of what its commands changed, as a save by
// difference needs it. The subscription is made from the manager, so the manager must stay
// declared before it; it is also destroyed after it.
struct Store {
  st::manager::StoreManager manager;
  st::manager::UpdateReceiver updates = manager.subscribe();
  project::Changes changes = project::Changes::none();

  // The updates caused by creating the project are drained and dropped. The changes then cover
  // just the later command, which fits a file that already holds the starting project.
  explicit Store(const st::Project& p) {
    st::GenericCommand create;
    create.kind = K::ProjectCreate{p};
    run(manager.apply_command(std::move(create)));
    while (updates.try_recv()) {
    }
  }
  // The command's failure, or empty; the entities its patches changed are noted.
  std::string apply(K kind, st::Scope scope) {
    st::GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    // A fixed number is enough, as each case sends one command to a store of its own.
    c.interaction = 1;
    try {
      run(manager.apply_command(std::move(c)));
    } catch (const std::exception& e) {
      return tavmir::describe(e);
    }
    // try_recv does not wait, so this relies on the command's updates being queued by the time run
    // returns. A failed command has returned above and notes nothing.
    while (auto update = updates.try_recv()) {
      // An update without patch records is passed over, and so is a patch that leaves the stored
      // part of the project alone.
      if (const auto* records = update->patch_records()) {
        for (const auto& record : *records) {
          if (record.patch->touches_persisted_project()) changes.add(*record.patch);
        }
      }
    }
    return {};
  }
  st::Project project() const { return run(manager.view().read()).root.projects.at("P"); }
};

// One command, the exact text of its refusal, and the same change made directly on a project, to
// show what the file would do with it.
struct Case {
  const char* name;
  K command;
  st::Scope scope;
  std::string refusal;  // empty: taken
  // The project with the command's entity put in as the reducers would without the check.
  std::function<void(st::Project&)> unchecked;
  bool breaks_a_key = true;  // else the file keeps it under another key
};

// Each case gets a new directory, file and store, so none sees the effect of another. A refused
// command must leave the store equal to the start, and its unchecked twin must harm the file; a
// taken one must be saved correctly in two ways.
TEST(UniqueIds, EveryCommandThatWouldBreakAKeyOfTheFileIsRefused) {
  const st::Scope in_project = st::Scope::Project{st::ProjectScope{"P"}};
  const st::Scope in_s2 = st::Scope::Scene{st::SceneScope{"P", "S2"}};
  const st::Project start = recorded();
  auto new_scene = [](st::Scene s) {
    K::ProjectSceneCreate create{};
    create.scene = std::move(s);
    create.after = "S2";
    return K{std::move(create)};
  };
  // Replaces a scene of the same id as a whole, which the cases that send S1 again need; emplace
  // would keep the old one.
  auto put_scene = [](st::Scene s) {
    return [s](st::Project& p) { p.scenes.insert_or_assign(s.id, s); };
  };
  // Always writes into S2, so these cases must send their command with the scope in_s2.
  auto put_take = [](st::Take t) {
    return [t](st::Project& p) { p.scenes.at("S2").takes.insert_or_assign(t.id, t); };
  };
  // Only the scene's own id is new; its takes, clips and segments keep the ids that S1 holds. The
  // refusal names the take T1.
  st::Scene copy = start.scenes.at("S1");
  copy.id = "N";
  // The new clip plays m1, which C1 plays too: sharing a media between clips is allowed, unlike
  // sharing a clip id.
  st::Scene fresh = scene("N", "z", {take("TN", {clip("CN", "m1")})}, {segment("GN", "N", "TN", "CN")});
  // Each of the three scenes that borrow clashes in a single id, T2, C3 or G3, and has new ids
  // otherwise, so each refusal tests one kind of entity.
  st::Scene borrows_take = scene("N", "z", {take("T2", {clip("CN", "m1")})}, {});
  st::Scene borrows_clip = scene("N", "z", {take("TN", {clip("C3", "m3")})}, {});
  st::Scene borrows_segment = scene("N", "z", {}, {segment("G3", "N", "TN", "CN")});
  // Nothing here clashes with the project; the two takes clash with each other inside the command.
  st::Scene twice = scene("N", "z", {take("TA", {clip("CX", "m1")}), take("TB", {clip("CX", "m2")})}, {});
  st::Scene miskeyed = scene("N", "z", {take("TB", {})}, {});
  // TB now stands under its own key and under "TA", so an unchecked save writes the id TB twice
  // and breaks the unique key.
  miskeyed.takes.emplace("TA", take("TB", {}));
  // All the ids are already in the project, but under this same scene, so sending it again is no
  // clash.
  st::Scene s1_renamed = start.scenes.at("S1");
  s1_renamed.name = "Intro";
  st::Scene s1_with_t2 = start.scenes.at("S1");
  s1_with_t2.takes.emplace("T2", take("T2", {clip("CN", "m1")}));
  st::Take miskeyed_clip = take("TN", {});
  // C9 appears once, under the key "k", so no unique key breaks: the save succeeds and the clip
  // comes back under "C9". That is why its case sets breaks_a_key to false.
  miskeyed_clip.clips.emplace("k", clip("C9", "m1"));

  const std::vector<Case> cases = {
      {"a new scene of new ids", new_scene(fresh), in_project, "", put_scene(fresh)},
      {"a copy of a scene under a new id", new_scene(copy), in_project, "Take T1 is already in scene S1",
       put_scene(copy)},
      {"a scene with another scene's take", new_scene(borrows_take), in_project, "Take T2 is already in scene S2",
       put_scene(borrows_take)},
      {"a scene with another take's clip", new_scene(borrows_clip), in_project,
       "Clip C3 is already in take T2 of scene S2", put_scene(borrows_clip)},
      {"a scene with another scene's segment", new_scene(borrows_segment), in_project,
       "Timeline segment G3 is already in scene S2", put_scene(borrows_segment)},
      {"a scene with one clip id in two takes", new_scene(twice), in_project,
       "Clip CX is already in take TA of scene N", put_scene(twice)},
      {"a scene with a take under another key", new_scene(miskeyed), in_project, "Take TA of scene N holds the id TB",
       put_scene(miskeyed)},
      {"a scene in place of itself", new_scene(s1_renamed), in_project, "", put_scene(s1_renamed)},
      {"a scene in place of itself with another scene's take", new_scene(s1_with_t2), in_project,
       "Take T2 is already in scene S2", put_scene(s1_with_t2)},
      {"a new take", K::TakeCreate{take("TN", {clip("CN", "m1")}), {}}, in_s2, "",
       put_take(take("TN", {clip("CN", "m1")}))},
      {"a take in place of itself", K::TakeCreate{take("T2", {clip("C3", "m3"), clip("C4", "m3")}), {}}, in_s2, "",
       put_take(take("T2", {clip("C3", "m3"), clip("C4", "m3")}))},
      {"a take of another scene", K::TakeCreate{take("T1", {}), {}}, in_s2, "Take T1 is already in scene S1",
       put_take(take("T1", {}))},
      {"a take with another take's clip", K::TakeCreate{take("TN", {clip("C1", "m1")}), {}}, in_s2,
       "Clip C1 is already in take T1 of scene S1", put_take(take("TN", {clip("C1", "m1")}))},
      {"a take with a clip under another key", K::TakeCreate{miskeyed_clip, {}}, in_s2,
       "Clip k of take TN of scene S2 holds the id C9", put_take(miskeyed_clip), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "project.tvproj";
    auto db = open_project(path);
    // File and store begin from the same project, which the save by difference further down
    // depends on.
    save_project(db, start);
    Store store(start);
    const std::string refusal = store.apply(c.command, c.scope);
    EXPECT_EQ(refusal, c.refusal);
    if (!c.refusal.empty()) {
      EXPECT_EQ(store.project(), start) << "a refused command changed the project";
      // What the check keeps from the file.
      st::Project unchecked = start;
      c.unchecked(unchecked);
      // A second file keeps this trial away from the one that holds the starting project.
      auto other = open_project(dir / "unchecked.tvproj");
      std::string failure;
      try {
        save_project(other, unchecked);
      } catch (const tavmir::Error& e) {
        failure = std::string(e.text());
        // The failure must also count as lasting, as the same project would break the same key on
        // each new try.
        EXPECT_TRUE(project::is_lasting_save_failure(e)) << failure;
      }
      if (c.breaks_a_key) {
        EXPECT_NE(failure.find("UNIQUE constraint failed"), std::string::npos) << failure;
      } else {
        EXPECT_EQ(failure, "");
        // The save went through, yet the loaded project differs, because the clip is now under
        // another key.
        EXPECT_NE(load_project(other), persisted_part(unchecked)) << "kept as the store holds it";
      }
      continue;
    }
    // Taken: the save by difference and a full save both hold it.
    const st::Project taken = store.project();
    // The part is cut from the project by the noted changes and written over the starting project.
    // Comparing the whole file with the whole store then shows a change that was not noted as well
    // as one that was stored wrongly.
    st::Project part = project::changed_part(taken, store.changes);
    EXPECT_TRUE(run(project::save_changed(db, std::move(part), store.changes)));
    EXPECT_EQ(load_project(open_project(path)), persisted_part(taken));
    // The full save into an empty file tells a fault of the difference apart from a project that
    // cannot be stored at all.
    auto full = open_project(dir / "full.tvproj");
    save_project(full, taken);
    EXPECT_EQ(load_project(full), persisted_part(taken));
  }
}

}  // namespace unique_ids_test

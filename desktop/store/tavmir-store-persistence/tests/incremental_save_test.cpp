// Saves that write only what changed since the last one: after any run of the reducers'
// own commands, the file holds what a full save of the same project holds; anything that
// makes the kept rows doubtful (a failed save, another writer) brings a full save back.

#include <gtest/gtest.h>
#include <utime.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "tavmir_rich_text/rich_text.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_store_persistence/project.hpp"

namespace incremental_save_test {

using namespace persistence_test;
namespace st = tavmir_store;
namespace project = tavmir_store_persistence::project;
using tavmir_test_support::TempDir;

constexpr const char* kTables[] = {"projects", "scenes", "takes", "clips", "scene_timeline_segments", "medias",
                                   "project_sources"};

// Every table's rows, by id: what two files must agree on.
std::string tables_of(const std::filesystem::path& path) {
  std::string sql;
  for (const char* table : kTables) {
    sql += std::string("SELECT '# ") + table + "'; SELECT * FROM " + table + " ORDER BY id; ";
  }
  return query(path, sql);
}

// The tables of a full save of `p` into a file of its own.
std::string full_save_tables(const std::filesystem::path& path, const st::Project& p) {
  std::filesystem::remove(path);
  auto db = open_project(path);
  save_project(db, p);
  EXPECT_TRUE(project::last_save_counts(db).full);
  return tables_of(path);
}

// Random commands of the reducers against one project of a store.
class Editor {
 public:
  Editor(st::Project p, std::uint32_t seed) : rng_(seed) {
    id_ = p.id;
    store_.root.projects.emplace(id_, std::move(p));
  }

  const st::Project& project() const { return store_.root.projects.at(id_); }

  // One command; a command the reducers refuse changes nothing and counts all the same.
  void edit() {
    st::GenericCommand command;
    command.kind = next_command(command.scope);
    try {
      auto patches = store_.reduce(command, st::store::Environment::system());
      // What the project actor notes of the patches it sees.
      for (const auto& patch : patches) {
        const std::string* id = patch.scope.project_id();
        if (id != nullptr && *id == id_ && patch.touches_persisted_project()) changes_.add(patch);
      }
      store_.apply_patch_records(st::store::number_patches(store_.patch_sequence, std::move(patches)));
    } catch (const tavmir::Error&) {
    }
  }

  // The entities the edits since the last call changed.
  project::Changes take_changes() { return std::exchange(changes_, project::Changes::none()); }

 private:
  template <class Map>
  const typename Map::mapped_type* pick(const Map& map) {
    if (map.empty()) return nullptr;
    auto it = map.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, map.size() - 1)(rng_));
    return &it->second;
  }

  std::string word() { return "w" + std::to_string(rng_() % 1000); }

  st::CommandKind next_command(std::optional<st::Scope>& scope) {
    const auto& p = project();
    scope = st::Scope::Project{st::ProjectScope{id_}};
    const auto* scene = pick(p.scenes);
    const auto* take = scene != nullptr ? pick(scene->takes) : nullptr;
    const auto* media = pick(p.medias);
    const auto* source = pick(p.sources);
    switch (rng_() % 12) {
      case 0: return st::CommandKind::ProjectNameUpdate{word()};
      case 1: {
        st::CommandKind::ProjectSceneCreate create{};
        create.scene.id = "new-scene-" + std::to_string(++made_);
        create.scene.name = word();
        if (scene != nullptr) create.after = scene->id;
        return create;
      }
      case 2:
        if (scene == nullptr) break;
        scope = st::Scope::Scene{st::SceneScope{id_, scene->id}};
        return st::CommandKind::ProjectSceneNameUpdate{rng_() % 4 == 0 ? std::nullopt : std::optional(word())};
      case 3:
        if (scene == nullptr || rng_() % 3 != 0) break;
        scope = st::Scope::Scene{st::SceneScope{id_, scene->id}};
        return st::CommandKind::ProjectSceneDelete{};
      case 4: {
        if (scene == nullptr) break;
        scope = st::Scope::Scene{st::SceneScope{id_, scene->id}};
        st::CommandKind::ProjectSceneScriptUpdate update{};
        update.script = tavmir_serde::json_reader::from_str<tavmir_rich_text::RichText>(
            R"({"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":")" + word() +
            R"(","bold":null,"italic":null,"code":null,"strike":null}]}]})");
        return update;
      }
      case 5:
        if (take == nullptr) break;
        scope = st::Scope::Take{st::TakeScope{id_, take->id, scene->id}};
        return st::CommandKind::TakeNameUpdate{std::optional(word())};
      case 6:
        if (take == nullptr) break;
        scope = st::Scope::Take{st::TakeScope{id_, take->id, scene->id}};
        return st::CommandKind::TakeEndedAtUpdate{static_cast<double>(rng_() % 100000) / 8};
      case 7:
        if (take == nullptr) break;
        scope = st::Scope::Take{st::TakeScope{id_, take->id, scene->id}};
        return st::CommandKind::TakeDelete{};
      case 8:
        if (media == nullptr) break;
        scope = st::Scope::Media{st::MediaScope{media->id, id_}};
        return st::CommandKind::MediaDurationUpdate{static_cast<double>(rng_() % 1000) / 4};
      case 9:
        if (media == nullptr) break;
        scope = st::Scope::Media{st::MediaScope{media->id, id_}};
        return st::CommandKind::MediaStatusUpdate{rng_() % 2 == 0 ? st::MediaStatus{st::MediaStatus::Ready{}}
                                                                  : st::MediaStatus{st::MediaStatus::Error{word()}}};
      case 10: {
        if (scene == nullptr) break;
        const auto* segment = pick(scene->timeline.segments);
        if (segment == nullptr) break;
        st::CommandKind::ProjectTimelineDelete remove{};
        remove.selection.push_back(st::TimelineSelection{scene->id, segment->id});
        return remove;
      }
      case 11:
        if (source == nullptr) break;
        scope = st::Scope::ProjectSource{st::ProjectSourceScope{id_, source->id}};
        return st::CommandKind::ProjectSourceEnabledUpdate{rng_() % 2 == 0};
    }
    return st::CommandKind::ProjectNameUpdate{word()};
  }

  std::mt19937 rng_;
  std::string id_;
  int made_ = 0;
  st::store::Store store_;
  project::Changes changes_ = project::Changes::none();
};

// Whether a save of the changed entities alone went through.
bool save_part(const project::ProjectDatabase& db, const st::Project& p, project::Changes changes) {
  return run([](const project::ProjectDatabase& db, const st::Project& p,
                project::Changes changes) -> tavmir_async::Task<bool> {
    st::Project part = project::changed_part(p, changes);
    co_return co_await project::save_changed(db, std::move(part), std::move(changes));
  }(db, p, std::move(changes)));
}

// As the project actor saves: the changed entities alone, the whole project when those cannot do.
void save_told(const project::ProjectDatabase& db, const st::Project& p, project::Changes changes) {
  if (!save_part(db, p, std::move(changes))) save_project(db, p);
}

// Saved after each few edits, as it is (every entity compared) or told what changed (as the
// project actor tells it, from the patches: only those entities compared).
TEST(IncrementalSave, AfterAnyEditsTheFileHoldsWhatAFullSaveWould) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  const auto reference = dir / "reference.tvproj";
  const std::pair<std::uint32_t, bool> runs[] = {{1u, false}, {2u, false}, {3u, true}, {4u, true}};
  for (const auto& [seed, told] : runs) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << (told ? " told" : ""));
    std::mt19937 rng(seed);
    Editor editor(random_project(rng, 6, 5), seed);
    std::filesystem::remove(path);
    auto db = open_project(path);
    save_project(db, editor.project());
    EXPECT_TRUE(project::last_save_counts(db).full);
    std::size_t written = 0;
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE(round);
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < edits; ++k) editor.edit();
      auto changes = editor.take_changes();
      if (told) {
        ASSERT_FALSE(changes.all);
        save_told(db, editor.project(), std::move(changes));
      } else {
        save_project(db, editor.project());
      }
      const auto counts = project::last_save_counts(db);
      EXPECT_FALSE(counts.full);
      written += counts.inserted + counts.updated + counts.deleted;
      ASSERT_EQ(tables_of(path), full_save_tables(reference, editor.project()));
    }
    // The edits did reach the tables.
    EXPECT_GT(written, 15u);
  }
}

// An entity removed by one told save and brought back by the next (an undo keeps its id) is
// written again; an id that neither project has changes nothing.
TEST(IncrementalSave, AnEntityRemovedAndBroughtBackIsWrittenAgain) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  const auto reference = dir / "reference.tvproj";
  std::mt19937 rng(21);
  auto p = random_project(rng, 3, 3);
  auto db = open_project(path);
  save_project(db, p);
  const auto scene = *p.scenes.begin();
  const auto media = *p.medias.begin();
  auto told = [](std::initializer_list<std::string> scenes, std::initializer_list<std::string> medias) {
    auto c = project::Changes::none();
    c.scenes = scenes;
    c.medias = medias;
    return c;
  };
  p.scenes.erase(scene.first);
  p.medias.erase(media.first);
  save_told(db, p, told({scene.first, "no-such-scene"}, {media.first}));
  EXPECT_EQ(tables_of(path), full_save_tables(reference, p));
  p.scenes.insert(scene);
  p.medias.insert(media);
  save_told(db, p, told({scene.first}, {media.first}));
  EXPECT_FALSE(project::last_save_counts(db).full);
  EXPECT_EQ(tables_of(path), full_save_tables(reference, p));
}

TEST(IncrementalSave, NothingChangedWritesNothingAndOneRenameOneRow) {
  TempDir dir;
  std::mt19937 rng(5);
  auto p = random_project(rng, 4, 4);
  auto db = open_project(dir / "project.tvproj");
  save_project(db, p);
  save_project(db, p);
  const auto same = project::last_save_counts(db);
  EXPECT_FALSE(same.full);
  EXPECT_EQ(same.inserted + same.updated + same.deleted, 0u);
  p.scenes.begin()->second.name = "renamed";
  save_project(db, p);
  const auto renamed = project::last_save_counts(db);
  EXPECT_EQ(renamed.updated, 1u);
  EXPECT_EQ(renamed.inserted + renamed.deleted, 0u);
  EXPECT_EQ(query(dir / "project.tvproj", "SELECT count(*) FROM scenes WHERE name = 'renamed'"), "1\n");
}

// Whether a project is what its last save wrote is known without the file: the file gone,
// the same project still is; a change is not, until it is saved; a failed save keeps
// nothing to compare with.
TEST(IncrementalSave, WhetherAProjectIsUnchangedSinceItsSaveNeedsNoFile) {
  TempDir dir;
  std::mt19937 rng(9);
  const auto saved = random_project(rng, 3, 3);
  const std::filesystem::path folder = dir / "bundle";
  std::filesystem::create_directories(folder);
  auto db = open_project(folder / "project.tvproj");
  EXPECT_FALSE(project::unchanged_since_save(db, saved));
  save_project(db, saved);
  std::filesystem::rename(folder, dir / "away");
  EXPECT_TRUE(project::unchanged_since_save(db, saved));
  auto renamed = saved;
  renamed.scenes.begin()->second.name = "renamed";
  EXPECT_FALSE(project::unchanged_since_save(db, renamed));
  EXPECT_ANY_THROW(save_project(db, renamed));
  EXPECT_FALSE(project::unchanged_since_save(db, saved));
}

// The changed entities alone save nothing where every row must be written, and go through
// over kept rows.
TEST(IncrementalSave, TheChangedEntitiesAloneNeedKeptRows) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  std::mt19937 rng(7);
  auto p = random_project(rng, 3, 3);
  auto db = open_project(path);
  auto renamed = project::Changes::none();
  renamed.scenes.insert(p.scenes.begin()->first);
  EXPECT_FALSE(save_part(db, p, renamed));
  EXPECT_EQ(query(path, "SELECT count(*) FROM projects; SELECT count(*) FROM scenes"), "0\n0\n");
  save_project(db, p);
  p.scenes.begin()->second.name = "renamed";
  EXPECT_FALSE(save_part(db, p, project::Changes{}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM scenes WHERE name = 'renamed'"), "0\n");
  EXPECT_TRUE(save_part(db, p, renamed));
  EXPECT_EQ(project::last_save_counts(db).updated, 1u);
  EXPECT_EQ(query(path, "SELECT count(*) FROM scenes WHERE name = 'renamed'"), "1\n");
}

// A load that keeps what it read makes the next save write only what changed since, and
// nothing for the project as it was read; a load that repaired the project keeps nothing.
TEST(IncrementalSave, ALoadKeepsWhatItRead) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  std::mt19937 rng(11);
  {
    auto db = open_project(path);
    save_project(db, random_project(rng, 3, 3));
  }
  auto loaded = [](const project::ProjectDatabase& db) {
    return run([](project::ProjectDatabase db) -> tavmir_async::Task<st::Project> {
      co_return co_await project::load_and_keep(db);
    }(db));
  };
  auto db = open_project(path);
  st::Project p = loaded(db);
  const std::string before = tavmir_test_support::read_file(path);
  save_project(db, p);
  const auto same = project::last_save_counts(db);
  EXPECT_FALSE(same.full);
  EXPECT_EQ(same.inserted + same.updated + same.deleted, 0u);
  EXPECT_EQ(tavmir_test_support::read_file(path), before);
  p.scenes.begin()->second.name = "renamed";
  EXPECT_TRUE(save_part(db, p, [&] {
    auto changes = project::Changes::none();
    changes.scenes.insert(p.scenes.begin()->first);
    return changes;
  }()));
  EXPECT_EQ(project::last_save_counts(db).updated, 1u);

  query(path, "UPDATE medias SET duration = 1e12");
  auto repaired = open_project(path);
  const st::Project fixed = loaded(repaired);
  save_project(repaired, fixed);
  EXPECT_TRUE(project::last_save_counts(repaired).full);
  EXPECT_EQ(query(path, "SELECT count(*) FROM medias WHERE duration IS NOT NULL"), "0\n");
}

// What makes the next save a full one, and the file after it holds the project.
TEST(IncrementalSave, DoubtfulKeptRowsBringAFullSave) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  const auto reference = dir / "reference.tvproj";
  struct Case {
    const char* name;
    // Runs between two saves; may change the project that the second save writes.
    std::function<void(st::Project&)> between;
  };
  const std::vector<Case> cases = {
      {"another process writes the file",
       [&](st::Project&) { query(path, "UPDATE scenes SET name = 'theirs'; INSERT INTO takes (id) VALUES ('stray')"); }},
      {"the file's time changes",
       [&](st::Project&) {
         struct utimbuf times {1000, 1000};
         ASSERT_EQ(::utime(path.c_str(), &times), 0);
       }},
      {"the save before failed",
       [&](st::Project& p) {
         auto broken = p;
         st::Take take{};
         take.id = "t";
         take.started_at = std::numeric_limits<double>::quiet_NaN();
         broken.scenes.begin()->second.takes.emplace("t", take);
         broken.scenes.begin()->second.name = "lost";
         auto db = open_project(path);
         save_project(db, p);
         EXPECT_EQ(error_of([&] { save_project(db, broken); }), "Take t: started_at is not a finite number (nan)");
         EXPECT_EQ(query(path, "SELECT count(*) FROM scenes WHERE name = 'lost'"), "0\n");
         p.name = "after the failure";
         save_project(db, p);
         EXPECT_TRUE(project::last_save_counts(db).full);
       }},
  };
  for (const auto& c : cases) {
    for (const bool told : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (told ? " told" : ""));
      std::filesystem::remove(path);
      std::mt19937 rng(9);
      auto p = random_project(rng, 3, 3);
      auto db = open_project(path);
      save_project(db, p);
      c.between(p);
      p.scenes.begin()->second.name = "ours";
      if (told) {
        auto changes = project::Changes::none();
        changes.scenes.insert(p.scenes.begin()->first);
        EXPECT_FALSE(save_part(db, p, changes));
      }
      save_project(db, p);
      EXPECT_TRUE(project::last_save_counts(db).full);
      EXPECT_EQ(tables_of(path), full_save_tables(reference, p));
      // Trusted again from here on.
      p.name = "next";
      save_project(db, p);
      EXPECT_FALSE(project::last_save_counts(db).full);
    }
  }
}

// An entry whose key is not its id cannot be matched by key: a save that meets one, in the
// kept project or in what it adds, writes everything, and the file holds the project.
TEST(IncrementalSave, EntriesNotKeyedByTheirIdsBringAFullSave) {
  TempDir dir;
  const auto path = dir / "project.tvproj";
  const auto reference = dir / "reference.tvproj";
  auto odd_scene = [](st::Project& p) {
    st::Scene scene = p.scenes.begin()->second;
    scene.id = "scene-own-id";
    scene.takes.clear();
    scene.timeline.segments.clear();
    p.scenes.emplace("scene-key", std::move(scene));
  };
  auto nothing = [](st::Project&) {};
  struct Case {
    const char* name;
    std::function<void(st::Project&)> before_the_first_save;
    std::function<void(st::Project&)> after_it;
  };
  const std::vector<Case> cases = {
      {"a scene", odd_scene, nothing},
      {"a scene whose id becomes its key", odd_scene,
       [](st::Project& p) { p.scenes.at("scene-key").id = "scene-key"; }},
      {"a take inside an added scene", nothing,
       [](st::Project& p) {
         st::Scene scene{};
         scene.id = "added-scene";
         scene.seq.value = "z";
         st::Take take{};
         take.id = "take-own-id";
         take.started_at = 1.0;
         scene.takes.emplace("take-key", take);
         p.scenes.emplace(scene.id, std::move(scene));
       }},
      {"a clip inside an added take", nothing,
       [](st::Project& p) {
         st::Take take{};
         take.id = "added-take";
         take.started_at = 2.0;
         st::Clip clip{};
         clip.id = "clip-own-id";
         clip.media = "m";
         clip.source = "s";
         take.clips.emplace("clip-key", clip);
         p.scenes.begin()->second.takes.emplace(take.id, std::move(take));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::mt19937 rng(11);
    auto p = random_project(rng, 3, 3);
    c.before_the_first_save(p);
    auto db = open_project(path);
    save_project(db, p);
    c.after_it(p);
    p.scenes.rbegin()->second.name = "renamed";
    save_project(db, p);
    EXPECT_TRUE(project::last_save_counts(db).full);
    EXPECT_EQ(tables_of(path), full_save_tables(reference, p));
  }
}

}  // namespace incremental_save_test

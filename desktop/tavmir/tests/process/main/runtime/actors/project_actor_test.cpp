// The project actor over a real store, the command actor and real bundles: create and
// open, dirty tracking and auto-save, duplicate, close, delete and delete-medias, the
// mends of their faults, and the project effects of the command actor.

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "process/main/runtime/actors/project/leaving.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "project_support.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_sqlite_manager/manager.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "util/directory.hpp"

namespace project_actor_test {

using namespace project_test;
using tavmir::util::directory::quoted;
using tavmir_store::ProjectStorageStatus;

// A bundle made beside the actor, as another run of the application would leave it.
std::string make_bundle(Rig& rig, const fs::path& root, const std::string& name,
                        const std::vector<std::string>& medias = {}) {
  fs::create_directories(root);
  CountingIds ids;
  tavmir_store::Project saved = project::build_project_from_template("empty", ids);
  saved.id = "bundle-" + name;
  saved.name = name;
  auto make = [](fs::path root, tavmir_store::Project project) -> tavmir_async::Task<void> {
    project::ProjectHandle handle = co_await project::create_project_bundle(root);
    co_await tavmir_store_persistence::project::save(handle.database, project);
  };
  rig.run(make(root, saved));
  for (const auto& media : medias) tavmir_test_support::write_file(root / "medias" / media, "data of " + media);
  return saved.id;
}

// The sqlite3 command on a file, as another program would write it.
void sqlite_command(const fs::path& file, const std::string& sql) {
  auto r = tavmir_test_support::run({"sqlite3", "-cmd", ".timeout 5000", file.string(), sql});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::string stored_name(Rig& rig, const fs::path& root) {
  auto read = [](fs::path file) -> tavmir_async::Task<std::string> {
    auto database = co_await tavmir_store_persistence::project::open_database(file);
    auto transaction = co_await database.manager.begin();
    auto row = co_await transaction.fetch_one("SELECT name FROM projects");
    co_return row.text("name");
  };
  return rig.run(read(root / "project.tvproj"));
}

std::size_t open_count(Rig& rig) { return rig.run(rig.actor->open_project_ids()).size(); }

// Every loading session left in the store, as "<status>" texts.
std::vector<std::string> session_errors(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& [id, session] : rig.snapshot().root.project_loading_sessions) {
    if (const auto* error = std::get_if<tavmir_store::ProjectLoadingSessionStatus::Error>(&session.status.value)) {
      out.push_back(error->error);
    } else {
      out.push_back("Loading");
    }
  }
  return out;
}

// ------------------------------------------------------------------ create and open

// The loading sessions that the updates since `updates` was made added, with their status.
std::vector<std::string> sessions_added(tavmir_store::manager::UpdateReceiver& updates) {
  std::vector<std::string> out;
  while (auto update = updates.try_recv()) {
    if (const auto* records = update->patch_records()) {
      for (const auto& record : *records) {
        const auto* root = std::get_if<tavmir_store::PatchKind::Root>(&record.patch->kind.value);
        if (root == nullptr) continue;
        for (const auto& [id, session] : root->value->project_loading_sessions_minsert) {
          out.push_back(tavmir_serde::debug_string(session.status));
        }
      }
    }
  }
  return out;
}

TEST(ProjectCreate, MakesABundleNamedAfterTheLocalTimeAndRegistersTheProject) {
  Rig rig;
  auto updates = rig.store.subscribe();
  project::ProjectMetadata first = rig.create();
  EXPECT_EQ(first.path, rig.home.bundle());
  EXPECT_EQ(first.name, "Untitled");
  EXPECT_EQ(entries(first.path), (std::vector<std::string>{"medias", "project.tvproj"}));
  EXPECT_EQ(stored_name(rig, first.path), "Untitled");
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(first.id) && root.project_loading_sessions.empty() &&
           root.app.active_screen == tavmir_store::ActiveScreen{tavmir_store::ActiveScreen::Project{first.id}};
  }));
  EXPECT_EQ(sessions_added(updates), (std::vector<std::string>{"Loading { progress: None }"}));

  // The same injected second: a bundle of its own.
  project::ProjectMetadata second = rig.create(std::string("example"));
  EXPECT_EQ(second.path, rig.home.bundle(kStamp + " 2"));
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(open_count(rig), 2u);
  EXPECT_TRUE(rig.logged("Creating new project from template None"));
  EXPECT_TRUE(rig.logged("Creating new project from template Some(\"example\")"));
}

TEST(ProjectCreate, AnUnknownTemplateFailsTheSessionAndMakesNothing) {
  Rig rig;
  EXPECT_EQ(rig.outcome([&] { return rig.actor->create_project(std::string("Em\"pty")); }),
            "error: Failed to create project: Unknown project template: Em\"pty");
  EXPECT_TRUE(rig.logged("Creating new project from template Some(\"Em\\\"pty\")"));
  // The failure reaches the store as a command of its own, after the reply: wait for it.
  ASSERT_TRUE(rig.store_holds([](const tavmir_store::Root& root) {
    for (const auto& [id, session] : root.project_loading_sessions) {
      if (std::holds_alternative<tavmir_store::ProjectLoadingSessionStatus::Error>(session.status.value)) return true;
    }
    return false;
  }));
  EXPECT_EQ(session_errors(rig), (std::vector<std::string>{"Unknown project template: Em\"pty"}));
  EXPECT_FALSE(fs::exists(rig.home.projects()));
}

tavmir_store::GenericCommand page_command(tavmir_store::CommandKind kind, std::optional<tavmir_store::Scope> scope);

tavmir_async::Task<project::ProjectActorHandle> spawn_with_templates(Rig& rig, project::ProjectActorOptions options) {
  co_return project::spawn(*rig.commands, rig.store, std::move(options));
}

// A create that fails once its bundle folder is made (here its save: a number no project file
// can hold) takes that folder away again.
TEST(ProjectCreate, AFailedCreateLeavesNoBundleBehind) {
  Rig rig;
  project::ProjectActorOptions options;
  options.templates = [](std::string_view name, tavmir_store::store::IdGenerator& ids) {
    tavmir_store::Project made = project::build_project_from_template(name, ids);
    tavmir_store::Media media{};
    media.id = "m";
    media.status = tavmir_store::MediaStatus::Recovering{std::nan("")};
    made.medias.emplace(media.id, media);
    return made;
  };
  auto actor = rig.run(spawn_with_templates(rig, std::move(options)));
  EXPECT_EQ(rig.outcome([&] { return actor.create_project(std::nullopt); }),
            "error: Failed to create project: Media m: status.progress is not a finite number (nan)");
  EXPECT_TRUE(fs::is_directory(rig.home.projects()));
  EXPECT_EQ(entries(rig.home.projects()), std::vector<std::string>{});
  // The next one gets the name the failed one had.
  EXPECT_EQ(rig.create().path, rig.home.bundle());
}

// Paths from outside (a second instance's, a page's) are cut in log lines and failures: a
// megabyte of one that cannot be read, and a few kilobytes of one that names an empty folder.
TEST(ProjectOpen, LongPathsAreCutWhereTheyAreQuoted) {
  Rig rig;
  const fs::path huge = rig.home.temp / std::string(std::size_t{1} << 20, 'a');
  fs::path deep = rig.home.temp.path();
  while (deep.native().size() < 3000) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const struct {
    fs::path path;
    std::string failure;
  } cases[] = {{huge, "Project cannot be read in path: "}, {deep, "Project does not exist in path: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const std::string shown = quoted(c.path);
    EXPECT_EQ(shown, "\"" + c.path.native().substr(0, 1024) + "\"... (" + std::to_string(c.path.native().size()) +
                         " bytes)");
    // As the external command actor sends a second instance's request.
    rig.send(page_command(tavmir_store::CommandKind::RequestProjectOpen{c.path.string(), std::nullopt, false},
                          std::nullopt));
    EXPECT_TRUE(rig.logged("Failed to dispatch command: Failed to open project: " + c.failure + shown,
                           "tavmir::process::main::runtime::actors::command"));
    EXPECT_TRUE(rig.logged("Opening project from path: " + shown));
  }
  EXPECT_TRUE(rig.logged("Actualized project path to: " + quoted(deep)));
  for (const auto& line : rig.log.records()) EXPECT_LT(line.message.size(), 2500u) << line.message.substr(0, 200);
  ASSERT_TRUE(rig.store_holds([](const tavmir_store::Root& root) { return root.project_loading_sessions.size() == 2; }));
  for (const auto& error : session_errors(rig)) EXPECT_LT(error.size(), 2500u) << error.substr(0, 200);
}

TEST(ProjectOpen, EdgeCasesOfThePath) {
  Rig rig;
  fs::path closed = rig.home.temp / "closed";
  std::string closed_id = make_bundle(rig, closed, "Closed");
  fs::path empty = rig.home.temp / "empty";
  fs::create_directories(empty);
  fs::path plain = rig.home.temp / "plain";
  fs::create_directories(plain);
  tavmir_test_support::write_file(plain / "keep.txt", "mine");
  fs::path text = rig.home.temp / "notes.txt";
  tavmir_test_support::write_file(text, "hello");
  fs::path missing = rig.home.temp / "missing";
  fs::path no_medias = rig.home.temp / "no medias";
  make_bundle(rig, no_medias, "No medias");
  fs::remove(no_medias / "medias");
  fs::path garbage = rig.home.temp / "garbage";
  fs::create_directories(garbage / "medias");
  tavmir_test_support::write_file(garbage / "project.tvproj", "this is not a database, it only says so");
  // Not UTF-8: a path all the same, logged in its debug form.
  fs::path odd = rig.home.temp / "odd \xff name";
  fs::create_directories(odd);

  struct Case {
    fs::path path;
    Create create;
    std::string expected;  // the id, or "error: ..."
  };
  const std::vector<Case> cases = {
      {missing, std::nullopt, "error: Failed to open project: Project does not exist in path: " + quoted(missing)},
      // With no project open, a missing folder fails where the bundle is prepared.
      {missing, kCreateEmpty,
       "error: Failed to open project: Project root directory does not exist: " + quoted(missing)},
      {text, std::nullopt,
       "error: Failed to open project: Project path must be a directory or a file with the .tvproj extension"},
      {plain, std::nullopt, "error: Failed to open project: Project does not exist in path: " + quoted(plain)},
      {closed / "project.tvproj", std::nullopt, closed_id},
      {empty, Create(std::string("example")), "new"},
      {no_medias, std::nullopt,
       "error: Failed to open project: Project file is malformed: Project medias directory does not exist: " +
           quoted(no_medias / "medias")},
      {garbage, std::nullopt, "error: Failed to open project: *"},
      {odd, kCreateEmpty, "new"},
  };
  std::size_t failures = 0;
  std::vector<std::string> created;
  for (const auto& c : cases) {
    std::string got = rig.outcome([&] { return rig.actor->open_project(c.path, c.create); });
    if (c.expected == "new") {
      EXPECT_FALSE(got.starts_with("error: ")) << got;
      created.push_back(got);
    } else if (c.expected.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.path;
    }
    if (c.expected.starts_with("error: ")) ++failures;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(entries(plain), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(entries(empty), (std::vector<std::string>{"medias", "project.tvproj"}));
  EXPECT_TRUE(rig.logged("Actualized project path to: " + quoted(closed)));
  EXPECT_TRUE(rig.logged("Project did not exist, creating new project from template: Some(\"example\")"));
  EXPECT_TRUE(rig.logged("Opening project from path: " + quoted(odd)));
  EXPECT_NE(quoted(odd).find("\\x"), std::string::npos) << quoted(odd);
  EXPECT_EQ(open_count(rig), 3u);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(closed_id) && root.projects.contains(created.at(0)) &&
           root.projects.contains(created.at(1)) && root.project_loading_sessions.size() == failures;
  }));
  for (const auto& error : session_errors(rig)) EXPECT_FALSE(error.starts_with("Failed to open project")) << error;
}

TEST(ProjectOpen, AnOpenBundleReachedByAnotherSpellingOrALinkIsFocused) {
  Rig rig;
  fs::path root = rig.home.temp / "b";
  std::string id = make_bundle(rig, root, "Interview");
  rig.open(root);
  fs::path other = rig.home.temp / "elsewhere";
  std::string other_id = make_bundle(rig, other, "Other");
  rig.open(other);
  fs::create_directory_symlink(root, rig.home.temp / "link");

  for (const fs::path& spelling : {root / "." / "", rig.home.temp / "link", rig.home.temp / "x" / ".." / "b"}) {
    fs::create_directories(rig.home.temp / "x");
    project::ProjectMetadata focused = rig.open(spelling);
    EXPECT_EQ(focused.id, id);
    EXPECT_EQ(focused.name, "Interview");
    EXPECT_EQ(focused.path, spelling);
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& r) {
      return r.app.active_screen == tavmir_store::ActiveScreen{tavmir_store::ActiveScreen::Project{id}};
    }));
    // The next spelling is seen to focus again only when another project had the screen.
    rig.open(other);
  }
  EXPECT_EQ(open_count(rig), 2u);
  EXPECT_TRUE(rig.logged("Requested to open project that is already open, focusing it instead"));
}

// ------------------------------------------------------------------ dirty tracking and auto-save

std::vector<std::string> statuses(const tavmir_store::manager::StoreUpdate& update) {
  std::vector<std::string> out;
  if (const auto* records = update.patch_records()) {
    for (const auto& record : *records) {
      const auto* patch = std::get_if<tavmir_store::PatchKind::Project>(&record.patch->kind.value);
      if (patch != nullptr && patch->value->storage_status) {
        out.push_back(std::string(tavmir_serde::debug_string(*patch->value->storage_status)));
      }
    }
  }
  return out;
}

// The storage statuses sent since the watcher started, waiting until `count` came.
struct StatusWatch {
  Rig& rig;
  tavmir_store::manager::UpdateReceiver updates;
  std::vector<std::string> seen;
  explicit StatusWatch(Rig& r) : rig(r), updates(r.store.subscribe()) {}
  const std::vector<std::string>& wait(std::size_t count) {
    eventually([&] {
      while (auto update = updates.try_recv()) {
        for (auto& s : statuses(*update)) seen.push_back(s);
      }
      return seen.size() >= count;
    });
    return seen;
  }
};

tavmir_store::store::GenericPatchRecord scene_name(const std::string& project_id, const std::string& scene_id,
                                                    std::uint32_t sequence) {
  tavmir_store::ScenePatch patch;
  patch.name = std::optional<std::string>("scene");
  auto shared = std::make_shared<const tavmir_store::GenericPatch>(tavmir_store::GenericPatch{
      tavmir_store::PatchKind::Scene{std::move(patch)},
      tavmir_store::Scope::Scene{tavmir_store::SceneScope{project_id, scene_id}}});
  return {sequence, shared};
}

tavmir_store::store::GenericPatchRecord record_of(tavmir_store::GenericPatch patch, std::uint32_t sequence) {
  return {sequence, std::make_shared<const tavmir_store::GenericPatch>(std::move(patch))};
}

TEST(ProjectDirty, OneDirtyPerBatchOnlyForStoredFieldsOfOpenProjects) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  StatusWatch watch(rig);

  // Records of other scopes, a field that is not stored, and a history update: nothing.
  tavmir_store::ProjectPatch transient;
  transient.closing = true;
  tavmir_store::TeleprompterPatch teleprompter;
  teleprompter.font_size = 18;
  rig.store.broadcast_patch_records(
      {record_of({tavmir_store::PatchKind::Project{transient}, project_scope(opened.id)}, 100),
       record_of({tavmir_store::PatchKind::Teleprompter{teleprompter}, tavmir_store::Scope::Teleprompter{}}, 101)});
  rig.store.broadcast_history_update(opened.id, tavmir_store::history::History{});
  // Then one batch changing three scenes, and a second batch.
  rig.store.broadcast_patch_records({scene_name(opened.id, "s1", 102), scene_name(opened.id, "s2", 103),
                                     scene_name(opened.id, "s3", 104)});
  rig.store.broadcast_patch_records({scene_name(opened.id, "s1", 105)});
  rig.store.broadcast_patch_records({scene_name("ghost", "s1", 106)});
  ASSERT_TRUE(rig.logged("Received store update, but project handle not found for project: ghost"));
  // Whatever the actor sent before that line is applied before this command.
  tavmir_store::GenericCommand marker;
  marker.kind = tavmir_store::CommandKind::TeleprompterFontSizeUpdate{31};
  rig.send(marker);
  ASSERT_TRUE(rig.store_holds([](const tavmir_store::Root& root) { return root.teleprompter.font_size == 31; }));
  EXPECT_EQ(watch.wait(1), (std::vector<std::string>{"Dirty"}));
}

TEST(ProjectDirty, TicksSaveDirtyProjectsAndRetryAFailedSave) {
  Rig rig(20ms);
  project::ProjectMetadata opened = rig.create();
  StatusWatch watch(rig);

  // A trigger makes every save fail until it is dropped.
  auto sql = [](fs::path file, std::string statement) -> tavmir_async::Task<void> {
    auto manager = co_await tavmir_sqlite_manager::SqliteManager::open(
        file, tavmir_store_persistence::project::migrations());
    auto transaction = co_await manager.begin();
    co_await transaction.execute(std::move(statement));
    co_await transaction.commit();
  };
  rig.run(sql(opened.path / "project.tvproj",
              "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  rig.send(rename(opened.id, "Renamed"));
  // Ticks go on meanwhile: the first five statuses are the ones that tell.
  std::vector<std::string> first(watch.wait(5));
  first.resize(5);
  EXPECT_EQ(first, (std::vector<std::string>{"Dirty", "Saving", "Error", "Saving", "Error"}));
  EXPECT_TRUE(rig.logged("Failed to save project: "));
  EXPECT_EQ(stored_name(rig, opened.path), "Untitled");

  rig.run(sql(opened.path / "project.tvproj", "DROP TRIGGER refuse"));
  ASSERT_TRUE(eventually([&] { return watch.wait(0).back() == "Saved"; }));
  EXPECT_EQ(stored_name(rig, opened.path), "Renamed");
  EXPECT_TRUE(rig.logged("Project saved. (" + opened.id + ")"));
}

TEST(ProjectDirty, ASaveQueuedForAProjectNoLongerOpenFails) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  // Queued by hand, as a tick would: the store has the project, the table has not.
  tavmir_store::Project stranger;
  stranger.id = "stranger";
  tavmir_store::GenericCommand create;
  create.kind = tavmir_store::CommandKind::ProjectCreate{stranger};
  rig.send(create);
  ASSERT_TRUE(rig.store_holds([](const tavmir_store::Root& root) { return root.projects.contains("stranger"); }));
  auto save = [](project::RequestSender sender, std::string id) -> tavmir_async::Task<void> {
    project::ProjectActorRequest request{project::ProjectActorRequest::Save{std::move(id)}};
    co_await sender.send(std::move(request));
  };
  rig.run(save(rig.actor->sender(), "stranger"));
  EXPECT_TRUE(rig.logged("Failed to save project: Project handle not found for project: stranger"));
  rig.run(rig.actor->close(opened.id));
  // Once the store has let go of it too; before that the table's absence is what fails.
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.contains(opened.id); }));
  rig.run(save(rig.actor->sender(), opened.id));
  EXPECT_TRUE(rig.logged("Failed to save project: Project not found: " + opened.id));
}

TEST(ProjectDirty, TheFirstTickComesAtOnce) {
  // An actor whose table already holds a dirty project, with an hour between ticks: only
  // the tick at start can save it.
  Rig rig(1h, false);
  fs::path root = rig.home.temp / "dirty";
  std::string id = make_bundle(rig, root, "Dirty");
  tavmir_store::Project project;
  project.id = id;
  project.name = "Changed";
  tavmir_store::GenericCommand create;
  create.kind = tavmir_store::CommandKind::ProjectCreate{project};
  rig.send(create);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& r) { return r.projects.contains(id); }));

  auto table = std::make_shared<tavmir_async::RwLock<project::ProjectTable>>();
  project::ProjectHandle handle = rig.run(project::open_project_bundle(root));
  handle.dirty = true;
  table->blocking_write()->emplace(id, std::move(handle));
  auto [tx, rx] = tavmir_async::mpsc::channel<project::ProjectActorRequest>(project::kQueueCapacity);
  project::ProjectActorOptions options;
  options.auto_save_period = 1h;
  auto actor = std::make_shared<project::ProjectActor>(*rig.commands, tx, rig.store, table, std::move(rx),
                                                        rig.store.subscribe(), options);
  auto start = [](std::shared_ptr<project::ProjectActor> actor) -> tavmir_async::Task<void> {
    tavmir_async::spawn([](std::shared_ptr<project::ProjectActor> self) -> tavmir_async::Task<void> {
      co_await self->run();
    }(std::move(actor))).detach();
    co_return;
  };
  rig.run(start(std::move(actor)));
  ASSERT_TRUE(rig.logged("Project saved. (" + id + ")"));
  EXPECT_EQ(stored_name(rig, root), "Changed");
}

TEST(ProjectDirty, AfterALagTheNextTickSavesEveryOpenProject) {
  Rig rig(20ms);
  project::ProjectMetadata opened = rig.create();
  rig.send(rename(opened.id, "Before the lag"));
  ASSERT_TRUE(rig.logged("Project saved. (" + opened.id + ")"));
  EXPECT_EQ(stored_name(rig, opened.path), "Before the lag");

  // The actor waits on the table while the broadcast overruns it; a rename that reaches the
  // store then is in the lost stretch.
  // The actor is held waiting for the table's write lock (a waiting writer is what keeps
  // a new reader out) while a rename and a flood of updates overrun its subscription.
  {
    auto held = rig.run(rig.actor->projects()->read());
    rig.store.broadcast_patch_records({scene_name("ghost", "s", 1)});
    ASSERT_TRUE(eventually([&] { return !rig.actor->projects()->try_read(); }));
    rig.send(rename(opened.id, "Lost in the lag"));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.projects.contains(opened.id) && root.projects.at(opened.id).name == "Lost in the lag";
    }));
    tavmir_store::TeleprompterPatch teleprompter;
    teleprompter.font_size = 18;
    for (std::uint32_t i = 0; i < 20000; ++i) {
      rig.store.broadcast_patch_records(
          {record_of({tavmir_store::PatchKind::Teleprompter{teleprompter}, tavmir_store::Scope::Teleprompter{}}, i)});
    }
  }
  ASSERT_TRUE(rig.logged("Project actor lagged store updates: "));
  ASSERT_TRUE(eventually([&] { return stored_name(rig, opened.path) == "Lost in the lag"; }));
}

// ------------------------------------------------------------------ duplicate, close, delete

TEST(ProjectDuplicate, CopiesRegularMediaFilesOnlyAndNamesTheCopy) {
  Rig rig;
  fs::path interview = rig.home.temp / "interview";
  std::string id = make_bundle(rig, interview, "Interview", {"a.mp4", "b.wav"});
  fs::create_directories(interview / "medias" / "sub");
  tavmir_test_support::write_file(interview / "medias" / "sub" / "c.mp4", "nested");
  tavmir_test_support::write_file(rig.home.temp / "secret.key", "private");
  fs::create_symlink(rig.home.temp / "secret.key", interview / "medias" / "key.mp4");

  // The path wins over an id that names nothing.
  project::ProjectMetadata copy = rig.run(rig.actor->duplicate_project(std::string("nope"), interview));
  EXPECT_EQ(copy.name, "Copy of Interview");
  EXPECT_NE(copy.id, id);
  EXPECT_EQ(copy.path, rig.home.bundle());
  EXPECT_EQ(entries(copy.path / "medias"), (std::vector<std::string>{"a.mp4", "b.wav"}));
  EXPECT_EQ(tavmir_test_support::read_file(copy.path / "medias" / "a.mp4"), "data of a.mp4");
  EXPECT_TRUE(rig.logged("Skipping media that is a symbolic link: " + quoted(interview / "medias" / "key.mp4")));
  EXPECT_EQ(stored_name(rig, copy.path), "Copy of Interview");

  project::ProjectMetadata again = rig.run(rig.actor->duplicate_project(copy.id, std::nullopt));
  EXPECT_EQ(again.name, "Copy of Copy of Interview");
  EXPECT_EQ(again.path, rig.home.bundle(kStamp + " 2"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(copy.id) && root.projects.contains(again.id) && !root.projects.contains(id);
  }));
}

TEST(ProjectDuplicate, FailuresOfFindingTheSource) {
  Rig rig;
  fs::path interview = rig.home.temp / "interview";
  make_bundle(rig, interview, "Interview");
  struct Case {
    std::optional<std::string> id;
    std::optional<fs::path> path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, interview / "project.tvproj", "error: Failed to duplicate project: Project path does not exist"},
      {std::string("nope"), std::nullopt, "error: Failed to duplicate project: Project with id nope not found"},
      {std::nullopt, std::nullopt,
       "error: Failed to duplicate project: Either project path or project id must be provided"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.outcome([&] { return rig.actor->duplicate_project(c.id, c.path); }), c.expected);
  }
  EXPECT_FALSE(fs::exists(rig.home.projects()));
}

TEST(ProjectClose, SavesAndRemovesTheProjectAndEndsAtOnceForOneNotOpen) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  rig.send(rename(opened.id, "Closed with changes"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(opened.id) && root.projects.at(opened.id).name == "Closed with changes";
  }));
  rig.run(rig.actor->close(opened.id));
  EXPECT_EQ(stored_name(rig, opened.path), "Closed with changes");
  EXPECT_EQ(open_count(rig), 0u);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.contains(opened.id); }));

  // Nothing of it to save or to take away.
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close("nope"); }), "ok");
  const std::vector<std::string> lines = rig.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "The project is not open: nothing to close (nope)"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Saving project... (nope)"), 0);
}

// A project opened, created or copied and closed without an edit leaves its file as it was;
// one whose load had to repair it is written on its close, repaired.
TEST(ProjectClose, AProjectLeftAsItIsIsNotWritten) {
  Rig rig;
  const fs::path left = rig.home.temp.path() / "Left";
  make_bundle(rig, left, "Left");
  std::vector<project::ProjectMetadata> projects;
  projects.push_back(rig.open(left));
  projects.push_back(rig.create());
  projects.push_back(rig.run(rig.actor->duplicate_project(projects.front().id, std::nullopt)));
  for (const auto& opened : projects) {
    SCOPED_TRACE(opened.path.string());
    const std::string before = tavmir_test_support::read_file(opened.path / "project.tvproj");
    // A change of what the file does not keep.
    tavmir_store::GenericCommand tool;
    tool.kind = tavmir_store::CommandKind::ProjectTimelineToolUpdate{tavmir_store::TimelineTool::Cut};
    tool.scope = project_scope(opened.id);
    rig.send(std::move(tool));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.projects.at(opened.id).timeline_tool == tavmir_store::TimelineTool::Cut;
    }));
    rig.run(rig.actor->close(opened.id));
    EXPECT_EQ(tavmir_test_support::read_file(opened.path / "project.tvproj"), before);
  }

  const fs::path repaired = rig.home.temp.path() / "Repaired";
  make_bundle(rig, repaired, "Repaired");
  sqlite_command(repaired / "project.tvproj",
                 "INSERT INTO medias (id, project_id, kind, status, source, project_source, duration) "
                 "VALUES ('m', 'bundle-Repaired', '{\"kind\":\"Audio\"}', '{\"kind\":\"Ready\"}', 's', 'ps', 1e12)");
  const auto opened = rig.open(repaired);
  rig.run(rig.actor->close(opened.id));
  const auto stored =
      tavmir_test_support::run({"sqlite3", (repaired / "project.tvproj").string(), "SELECT quote(duration) FROM medias"});
  EXPECT_EQ(stored.out, "NULL\n");
}

// A close whose save fails (a full disk, say) reports it and leaves the project open and
// not closing: it can be closed again once the save goes through.
TEST(ProjectClose, AFailedSaveLeavesTheProjectOpenAndNotClosing) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  sqlite_command(opened.path / "project.tvproj",
          "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  rig.send(rename(opened.id, "Edited"));
  const std::string failed = rig.outcome([&] { return rig.actor->close(opened.id); });
  EXPECT_TRUE(failed.starts_with("error: Failed to close project: error returned from database: ")) << failed;
  EXPECT_TRUE(failed.ends_with("disk full")) << failed;
  EXPECT_EQ(open_count(rig), 1u);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(opened.id) && !root.projects.at(opened.id).closing;
  }));
  sqlite_command(opened.path / "project.tvproj", "DROP TRIGGER refuse;");
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id); }), "ok");
  EXPECT_EQ(stored_name(rig, opened.path), "Edited");
  EXPECT_EQ(open_count(rig), 0u);
}

// A close's wait for the store to show its project closing has one deadline, however busy
// the store is meanwhile: here the project left the store behind the actor's back, and
// another project is renamed all the while.
TEST(ProjectClose, TheWaitForTheClosingMarkEndsThoughTheStoreKeepsChanging) {
  Rig rig(1h, false);
  project::ProjectActorOptions options;
  options.auto_save_period = 1h;
  options.mark_limit = 1s;
  rig.actor = rig.run([](command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                         project::ProjectActorOptions options) -> tavmir_async::Task<project::ProjectActorHandle> {
    co_return project::spawn(std::move(commands), std::move(store), std::move(options));
  }(*rig.commands, rig.store, options));
  const project::ProjectMetadata gone = rig.create();
  const project::ProjectMetadata busy = rig.create();
  tavmir_store::GenericCommand leave;
  leave.kind = tavmir_store::CommandKind::ProjectClose{};
  leave.scope = project_scope(gone.id);
  rig.send(std::move(leave));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.contains(gone.id); }));

  std::atomic<bool> closed{false};
  std::string outcome;
  std::thread closing([&] {
    outcome = rig.outcome([&] { return rig.actor->close(gone.id); });
    closed = true;
  });
  // Store updates far more often than the limit, until the close has answered (or for 30
  // times the limit, when it does not end while they go on).
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !closed && std::chrono::steady_clock::now() < until; ++i) {
    rig.send(rename(busy.id, "Busy " + std::to_string(i)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(closed) << "the close still waits while the store changes";
  closing.join();
  EXPECT_EQ(outcome, "error: Failed to close project: The project was not marked as closing");
}

// ------------------------------------------------------------------ a full disk

// Caps every connection of the project's database at its present size plus `extra` pages,
// as a disk without room does: a save that needs more fails "database or disk is full".
void limit_pages(Rig& rig, const std::string& id, std::int64_t extra) {
  auto limit = [](project::SharedProjects projects, std::string id, std::int64_t extra) -> tavmir_async::Task<void> {
    std::optional<tavmir_sqlite_manager::SqliteManager> manager;
    {
      auto table = co_await projects->read();
      manager = table->at(id).database.manager;
    }
    // All the pool's connections at once, so that the next save meets the cap on any.
    std::vector<tavmir_sqlite_manager::SqliteTransaction> held;
    for (int i = 0; i < 10; ++i) {
      auto transaction = co_await manager->begin();
      const auto pages = co_await transaction.fetch_one("PRAGMA page_count");
      std::string cap = "PRAGMA max_page_count = " + std::to_string(pages.i64("page_count") + extra);
      co_await transaction.fetch_optional(std::move(cap));
      held.push_back(std::move(transaction));
    }
  };
  rig.run(limit(rig.actor->projects(), id, extra));
}

// The ended_at column of the take's row; none without the row.
std::optional<std::optional<double>> stored_end(Rig& rig, const fs::path& root, const std::string& take) {
  auto read = [](fs::path file, std::string take) -> tavmir_async::Task<std::optional<std::optional<double>>> {
    auto database = co_await tavmir_store_persistence::project::open_database(file);
    auto transaction = co_await database.manager.begin();
    auto row = co_await transaction.fetch_optional("SELECT ended_at FROM takes WHERE id = ?",
                                                   tavmir_sqlite_manager::params(take));
    if (!row) co_return std::nullopt;
    co_return row->optional_f64("ended_at");
  };
  return rig.run(read(root / "project.tvproj", take));
}

std::vector<tavmir_store::Notification> notifications(Rig& rig) {
  std::vector<tavmir_store::Notification> out;
  for (const auto& [id, notification] : rig.snapshot().root.app.notifications) out.push_back(notification);
  return out;
}

// The notifications by title.
std::map<std::string, tavmir_store::Notification> titled(Rig& rig) {
  std::map<std::string, tavmir_store::Notification> out;
  for (auto& notification : notifications(rig)) out.emplace(notification.title, std::move(notification));
  return out;
}

// How many store updates of the project's stored data its actor has taken in. It takes them
// in on its own task, beside the requests: a save queued before it has taken in a change
// the store already holds copies the project without knowing of that change, and leaves the
// project dirty.
std::uint64_t changes_taken_in(Rig& rig, const std::string& id) {
  auto read = [](project::SharedProjects projects, std::string id) -> tavmir_async::Task<std::uint64_t> {
    auto table = co_await projects->read();
    co_return table->at(id).changes;
  };
  return rig.run(read(rig.actor->projects(), id));
}

// Queues a save of the project, as a tick does.
void queue_save(Rig& rig, const std::string& id) {
  auto save = [](project::RequestSender sender, std::string id) -> tavmir_async::Task<void> {
    project::ProjectActorRequest request{project::ProjectActorRequest::Save{std::move(id)}};
    co_await sender.send(std::move(request));
  };
  rig.run(save(rig.actor->sender(), id));
}

// With the disk full the take's end cannot be saved: the saves fail again and again, and so
// does a close, but the user is told once; the first save once there is room again writes
// the end, and the notification then says so. (The saves are queued by hand: nothing else
// may hold the file while its pages are capped.)
TEST(ProjectDiskFull, AFailedSaveIsToldOnceAndTheTakesEndIsSavedOnceThereIsRoom) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  StatusWatch watch(rig);
  auto statuses = [&](const char* status) {
    const auto seen = watch.wait(0);
    return std::count(seen.begin(), seen.end(), status);
  };
  const std::uint64_t created = changes_taken_in(rig, opened.id);
  tavmir_store::CommandKind::ProjectSceneCreate made{};
  made.scene.id = "S";
  tavmir_store::GenericCommand scene;
  scene.kind = std::move(made);
  scene.scope = project_scope(opened.id);
  rig.send(scene);
  tavmir_store::CommandKind::TakeCreate recorded{};
  recorded.take.id = "T";
  recorded.take.started_at = 100.0;
  tavmir_store::GenericCommand take;
  take.kind = std::move(recorded);
  take.scope = tavmir_store::Scope::Scene{tavmir_store::SceneScope{opened.id, "S"}};
  rig.send(take);
  // The take's start saves the project at once, with the scene taken in before it.
  ASSERT_TRUE(eventually([&] { return statuses("Saved") == 1; })) << ::testing::PrintToString(watch.wait(0));
  EXPECT_EQ(changes_taken_in(rig, opened.id), created + 2);
  const std::optional<std::optional<double>> no_end(std::in_place, std::nullopt);  // a row without an end
  ASSERT_EQ(stored_end(rig, opened.path, "T"), no_end);

  limit_pages(rig, opened.id, 0);
  rig.send(rename(opened.id, std::string(200000, 'n')));  // needs room in the file
  tavmir_store::GenericCommand end;
  end.kind = tavmir_store::CommandKind::TakeEndedAtUpdate{160.0};
  end.scope = tavmir_store::Scope::Take{tavmir_store::TakeScope{.project_id = opened.id, .take_id = "T", .scene_id = "S"}};
  rig.send(end);
  ASSERT_TRUE(eventually([&] { return changes_taken_in(rig, opened.id) == created + 4; }));
  for (int failed = 1; failed <= 3; ++failed) {
    queue_save(rig, opened.id);
    ASSERT_TRUE(eventually([&] { return statuses("Error") == failed; })) << ::testing::PrintToString(watch.wait(0));
  }
  // Only a good save is told on (to the repairs that wait for room).
  EXPECT_EQ(rig.saved(), std::vector<std::string>{opened.id});
  const std::string closed = rig.outcome([&] { return rig.actor->close(opened.id); });
  EXPECT_TRUE(closed.starts_with("error: Failed to close project: ")) << closed;
  EXPECT_TRUE(closed.ends_with("database or disk is full")) << closed;
  EXPECT_EQ(stored_end(rig, opened.path, "T"), no_end);
  // The saves' notice, once, and the close's own.
  std::map<std::string, tavmir_store::Notification> told;
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).size() == 2; })) << told.size();
  const tavmir_store::Notification& unsaved = told.at("Project could not be saved");
  EXPECT_EQ(unsaved.kind, tavmir_store::NotificationKind::Failure);
  const std::string name(200000, 'n');
  EXPECT_EQ(unsaved.description,
            "\"" + name + "\": the drive is full. It is saved again as soon as it can be, and when it is closed.");
  const tavmir_store::Notification& open = told.at("Project was not closed");
  EXPECT_EQ(open.kind, tavmir_store::NotificationKind::Failure);
  EXPECT_EQ(open.description,
            "\"" + name + "\" stays open: the changes since its last save were not saved (the drive is full).");

  limit_pages(rig, opened.id, 100000);
  queue_save(rig, opened.id);
  ASSERT_TRUE(eventually([&] { return statuses("Saved") == 2; })) << ::testing::PrintToString(watch.wait(0));
  EXPECT_EQ(stored_end(rig, opened.path, "T"), std::optional<std::optional<double>>(160.0));
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project saved"); })) << told.size();
  EXPECT_EQ(told.at("Project saved").kind, tavmir_store::NotificationKind::Success);
  EXPECT_TRUE(eventually([&] { return rig.saved().size() == 2; })) << ::testing::PrintToString(rig.saved());
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id); }), "ok");
  EXPECT_EQ(titled(rig).size(), 2u);
}

// The rows of take `take` in a project database, as another program reads them: the take,
// each of its clips' media, and each such media's status kind.
std::vector<std::string> stored_take_rows(const fs::path& root, const std::string& take) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((root / "project.tvproj").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT takes.id, clips.media, medias.status FROM takes LEFT JOIN clips ON clips.take_id = takes.id "
        "LEFT JOIN medias ON medias.id = clips.media WHERE takes.id = ?";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, take.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = [&](int column) {
          const auto* value = sqlite3_column_text(statement, column);
          return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("-");
        };
        rows.push_back(text(0) + " " + text(1) + " " + text(2));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// A take that begins is in the file at once, its clip and its media `Recording` with it,
// with no tick to wait for (an hour between them here): a crash from then on leaves a take
// that the next open finds and repairs.
TEST(ProjectDirty, ATakeThatBeginsIsSavedAtOnce) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  tavmir_store::CommandKind::ProjectSceneCreate made{};
  made.scene.id = "S";
  tavmir_store::GenericCommand scene;
  scene.kind = std::move(made);
  scene.scope = project_scope(opened.id);
  rig.send(scene);
  tavmir_store::Media media;
  media.id = "M";
  media.status = tavmir_store::MediaStatus::Recording{};
  media.location = (opened.path / "medias" / "M.wav").string();
  tavmir_store::CommandKind::TakeCreate recorded{};
  recorded.take.id = "T";
  recorded.take.started_at = 100.0;
  recorded.take.clips["C"].id = "C";
  recorded.take.clips["C"].media = "M";
  recorded.medias.push_back(media);
  tavmir_store::GenericCommand take;
  take.kind = std::move(recorded);
  take.scope = tavmir_store::Scope::Scene{tavmir_store::SceneScope{opened.id, "S"}};
  rig.send(take);
  std::vector<std::string> rows;
  EXPECT_TRUE(eventually([&] { return !(rows = stored_take_rows(opened.path, "T")).empty(); }));
  EXPECT_EQ(rows, (std::vector<std::string>{"T M {\"kind\":\"Recording\"}"}));
  EXPECT_TRUE(rig.logged("A take has begun: saving the project now (" + opened.id + ")"));
}

// A save whose project's folder has gone (its drive unmounted, here the folder moved away)
// says so rather than SQLite's words; once the folder is back, the next save goes through.
TEST(ProjectDiskFull, ASaveIntoAFolderThatIsGoneSaysSo) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  StatusWatch watch(rig);
  auto statuses = [&](const char* status) {
    const auto seen = watch.wait(0);
    return std::count(seen.begin(), seen.end(), status);
  };
  const fs::path away = opened.path.parent_path() / "away";
  fs::rename(opened.path, away);
  rig.send(rename(opened.id, "Gone"));
  ASSERT_TRUE(rig.store_holds(
      [](const tavmir_store::Root& root) { return root.projects.begin()->second.name == "Gone"; }));
  queue_save(rig, opened.id);
  ASSERT_TRUE(eventually([&] { return statuses("Error") == 1; })) << ::testing::PrintToString(watch.wait(0));
  std::map<std::string, tavmir_store::Notification> told;
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project could not be saved"); }));
  EXPECT_EQ(told.at("Project could not be saved").description,
            "\"Gone\": the project's folder is gone (moved, or its drive unmounted). It is saved again as soon as it can "
            "be, and when it is closed.");
  fs::rename(away, opened.path);
  queue_save(rig, opened.id);
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project saved"); }));
  EXPECT_EQ(stored_name(rig, opened.path), "Gone");
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id); }), "ok");
}

// A drive that turns read-only under an open project (here a read-only mount laid over its
// bundle: the database's own descriptor still writes, its journal cannot be made, as SQLite's
// "unable to open database file" says) is told in the words every road uses; once it is
// writable again, the next save goes through.
TEST(ProjectDiskFull, ASaveOnADriveTurnedReadOnlySaysSo) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  StatusWatch watch(rig);
  auto statuses = [&](const char* status) {
    const auto seen = watch.wait(0);
    return std::count(seen.begin(), seen.end(), status);
  };
  const std::string bundle = opened.path.string();
  if (::mount(bundle.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here (" << std::strerror(errno) << ")";
  }
  struct Unmount {
    std::string path;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) ::umount2(path.c_str(), MNT_DETACH);
    }
    ~Unmount() { now(); }
  } unmount{bundle};
  ASSERT_EQ(::mount(nullptr, bundle.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  rig.send(rename(opened.id, "Read-only"));
  ASSERT_TRUE(rig.store_holds(
      [](const tavmir_store::Root& root) { return root.projects.begin()->second.name == "Read-only"; }));
  queue_save(rig, opened.id);
  ASSERT_TRUE(eventually([&] { return statuses("Error") == 1; })) << ::testing::PrintToString(watch.wait(0));
  std::map<std::string, tavmir_store::Notification> told;
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project could not be saved"); }));
  EXPECT_EQ(told.at("Project could not be saved").description,
            "\"Read-only\": the drive is read-only. It is saved again as soon as it can be, and when it is closed.");
  unmount.now();
  queue_save(rig, opened.id);
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project saved"); }));
  EXPECT_EQ(stored_name(rig, opened.path), "Read-only");
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id); }), "ok");
}

// Boxes answered with `answer`; the boxes shown are kept.
class AnsweredBoxes final : public actors::dialog::Dialogs {
 public:
  tavmir_async::Task<actors::dialog::MessageDialogChoice> show_message_dialog(
      actors::dialog::MessageDialog box) const override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(box));
    co_return actors::dialog::MessageDialogChoice{answer, {}};
  }
  std::vector<actors::dialog::MessageDialog> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  actors::dialog::MessageDialogChoice::Kind answer = actors::dialog::MessageDialogChoice::Kind::No;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<actors::dialog::MessageDialog> shown_;
};

// The files of this process open under `folder`.
std::vector<std::string> held_under(const fs::path& folder) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) held.push_back(target.string());
  }
  return held;
}

// A project whose folder went after its save (its drive pulled or unmounted: here moved
// away) closes when nothing is unsaved, and lets its file go. With a change since, the close
// asks whether to close without it: no, the project stays open; yes, it closes, its file as
// the last save left it, and the notice of the failed save says what became of the change.
TEST(ProjectClose, AProjectWhoseFolderWentClosesWhenNothingIsUnsavedAndAsksOtherwise) {
  using Kind = actors::dialog::MessageDialogChoice::Kind;
  Rig rig;
  const project::ProjectMetadata clean = rig.create();
  const project::ProjectMetadata edited = rig.create();
  for (const auto* opened : {&clean, &edited}) {
    rig.send(rename(opened->id, "Saved"));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(opened->id).name == "Saved"; }));
    queue_save(rig, opened->id);
    ASSERT_TRUE(eventually([&] { return stored_name(rig, opened->path) == "Saved"; }));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.projects.at(opened->id).storage_status == ProjectStorageStatus::Saved;
    }));
  }
  const fs::path away = rig.home.temp.path() / "away";
  fs::create_directories(away);
  for (const auto* opened : {&clean, &edited}) fs::rename(opened->path, away / opened->path.filename());
  auto boxes = std::make_shared<AnsweredBoxes>();

  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(clean.id, boxes); }), "ok");
  EXPECT_TRUE(rig.logged("Nothing to save before closing the project (" + clean.id + ")"));
  EXPECT_TRUE(boxes->shown().empty());
  // The last connection lets the file go on its own thread, after the close has answered.
  EXPECT_TRUE(eventually([&] { return held_under(away / clean.path.filename()).empty(); }));

  rig.send(rename(edited.id, "Edited"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(edited.id).name == "Edited"; }));
  const std::string why = "the project's folder is gone (moved, or its drive unmounted)";
  const std::string failed = rig.outcome([&] { return rig.actor->close(edited.id, boxes); });
  EXPECT_TRUE(failed.starts_with("error: Failed to close project: ")) << failed;
  ASSERT_EQ(boxes->shown().size(), 1u);
  const auto box = boxes->shown().front();
  EXPECT_EQ(box.title, "Changes not saved");
  EXPECT_EQ(box.text, "The changes to \"Edited\" since its last save were not saved: " + why + ". Close it without them?");
  EXPECT_EQ(box.buttons, actors::dialog::DialogButtons::YesNo);
  EXPECT_EQ(box.level, actors::dialog::MessageDialogLevel::Warning);
  EXPECT_EQ(open_count(rig), 1u);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.at(edited.id).closing; }));

  boxes->answer = Kind::Yes;
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(edited.id, boxes); }), "ok");
  EXPECT_EQ(boxes->shown().size(), 2u);
  EXPECT_EQ(open_count(rig), 0u);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.empty(); }));
  EXPECT_TRUE(eventually([&] { return held_under(away / edited.path.filename()).empty(); }))
      << ::testing::PrintToString(held_under(away / edited.path.filename()));
  EXPECT_EQ(stored_name(rig, away / edited.path.filename()), "Saved");
  std::map<std::string, tavmir_store::Notification> told;
  ASSERT_TRUE(eventually([&] {
    told = titled(rig);
    return told.contains("Project could not be saved") &&
           told.at("Project could not be saved").description ==
               "\"Edited\" was closed without the changes since its last save (" + why + ").";
  })) << ::testing::PrintToString(told.size());
  EXPECT_FALSE(told.contains("Project was not closed"));
}

// A box that stays up until the test answers it, or until the program closes it (its token
// cancelled: answered Cancel); the boxes shown are kept, and how each one ended.
class HeldBoxes final : public actors::dialog::Dialogs {
 public:
  using Kind = actors::dialog::MessageDialogChoice::Kind;
  tavmir_async::Task<actors::dialog::MessageDialogChoice> show_message_dialog(
      actors::dialog::MessageDialog box) const override {
    co_return co_await show_closable_message_dialog(std::move(box), tavmir_async::CancellationToken{});
  }
  tavmir_async::Task<actors::dialog::MessageDialogChoice> show_closable_message_dialog(
      actors::dialog::MessageDialog box, tavmir_async::CancellationToken closed) const override {
    auto [answer, answered] = tavmir_async::oneshot::channel<Kind>();
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(box));
      answers_.push_back(std::move(answer));
    }
    using tavmir_async::branch;
    auto next = co_await tavmir_async::select(branch<"answer">(answered.recv_op()), branch<"closed">(closed.cancelled_op()));
    if (next.is<"closed">()) {
      std::lock_guard lock(mutex_);
      ++closed_;
      co_return actors::dialog::MessageDialogChoice{Kind::Cancel, {}};
    }
    co_return actors::dialog::MessageDialogChoice{next.get<"answer">(), {}};
  }
  std::size_t shown() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }
  std::size_t closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void answer(Kind kind) const {
    std::lock_guard lock(mutex_);
    for (auto& sender : answers_) sender.send(kind);
    answers_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<actors::dialog::MessageDialog> shown_;
  mutable std::vector<tavmir_async::oneshot::Sender<Kind>> answers_;
  mutable std::size_t closed_ = 0;
};

// A close pressed twice, the second once the first has ended (nothing was unsaved, so that
// one took a few ms): the second ends at once, asks nothing and leaves alone the project
// opened again since; whose next edit its own close saves.
TEST(ProjectClose, ASecondCloseOfAProjectClosedAlreadyEndsAtOnceWithoutABox) {
  Rig rig;
  const project::ProjectMetadata opened = rig.create();
  auto boxes = std::make_shared<AnsweredBoxes>();
  boxes->answer = actors::dialog::MessageDialogChoice::Kind::Yes;
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id, boxes); }), "ok");
  // The first close answers before its entry goes: a second one sent meanwhile would join it.
  rig.run(rig.actor->await_closes());
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id, boxes); }), "ok");
  EXPECT_TRUE(rig.logged("The project is not open: nothing to close (" + opened.id + ")"));
  EXPECT_EQ(boxes->shown().size(), 0u);
  EXPECT_EQ(rig.open(opened.path).id, opened.id);
  rig.send(rename(opened.id, "Edited after the reopen"));
  ASSERT_TRUE(rig.store_holds(
      [&](const tavmir_store::Root& root) { return root.projects.at(opened.id).name == "Edited after the reopen"; }));
  EXPECT_EQ(open_count(rig), 1u);
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id, boxes); }), "ok");
  EXPECT_EQ(stored_name(rig, opened.path), "Edited after the reopen");
  EXPECT_EQ(boxes->shown().size(), 0u);
  std::vector<std::string> titles;
  for (const auto& notification : notifications(rig)) titles.push_back(notification.title);
  EXPECT_EQ(titles, std::vector<std::string>{});
}

// The box of a close whose save failed is about that open of the project: deleted while the
// box stands (by its folder, the close's lane busy) and a copy of it (the same id) opened in
// its place, the box closes, and its answer closes nothing; the copy stays open.
TEST(ProjectClose, TheBoxOfACloseIsAboutTheOpenItBeganOn) {
  Rig rig;
  const project::ProjectMetadata opened = rig.create();
  rig.send(rename(opened.id, "Saved"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(opened.id).name == "Saved"; }));
  queue_save(rig, opened.id);
  ASSERT_TRUE(eventually([&] { return stored_name(rig, opened.path) == "Saved"; }));
  const fs::path away = rig.home.temp.path() / "away";
  const fs::path copy = rig.home.temp.path() / "copy";
  fs::rename(opened.path, away);
  fs::copy(away, copy, fs::copy_options::recursive);
  rig.send(rename(opened.id, "Unsaved"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(opened.id).name == "Unsaved"; }));

  auto boxes = std::make_shared<HeldBoxes>();
  auto closing = rig.rt.spawn(rig.actor->close(opened.id, boxes));
  ASSERT_TRUE(eventually([&] { return boxes->shown() == 1; }));
  EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project(away, std::nullopt); }), "ok");
  EXPECT_TRUE(eventually([&] { return boxes->closed() == 1; }));
  EXPECT_EQ(rig.open(copy).id, opened.id);
  boxes->answer(HeldBoxes::Kind::Yes);
  std::string outcome;
  try {
    closing.blocking_join();
  } catch (const std::exception& e) {
    outcome = tavmir::describe(e);
  }
  EXPECT_TRUE(outcome.starts_with("Failed to close project: ")) << outcome;
  EXPECT_EQ(rig.run(rig.actor->open_project_ids()), std::vector<std::string>{opened.id});
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(opened.id) && root.projects.at(opened.id).name == "Saved" &&
           !root.projects.at(opened.id).closing;
  }));
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(opened.id, boxes); }), "ok");
  EXPECT_EQ(boxes->shown(), 1u);
}

// ------------------------------------------------------------------ a save that cannot succeed

// The storage statuses of each project since the watcher started.
struct StatusesByProject {
  tavmir_store::manager::UpdateReceiver updates;
  std::map<std::string, std::vector<std::string>> seen;
  explicit StatusesByProject(Rig& rig) : updates(rig.store.subscribe()) {}
  const std::vector<std::string>& of(const std::string& id) {
    while (auto update = updates.try_recv()) {
      const auto* records = update->patch_records();
      if (records == nullptr) continue;
      for (const auto& record : *records) {
        const auto* patch = std::get_if<tavmir_store::PatchKind::Project>(&record.patch->kind.value);
        if (patch == nullptr || !patch->value->storage_status) continue;
        seen[*record.patch->scope.project_id()].push_back(
            std::string(tavmir_serde::debug_string(*patch->value->storage_status)));
      }
    }
    return seen[id];
  }
  std::size_t count(const std::string& id, const std::string& status) {
    const auto& list = of(id);
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), status));
  }
};

// A project that no save can store as it is (two takes of one id: the file's unique key
// refuses the second): the failure is told once, in words that promise no later save,
// also over a notice that promised one; the ticks leave the project alone until it
// changes; a close says that it stays open and what was not saved; once a change mends it,
// the next tick saves it.
TEST(ProjectSaveFailure, ALastingFailureIsToldAsSuchAndWaitsForAChange) {
  Rig rig(20ms);
  const project::ProjectMetadata a = rig.create();
  const project::ProjectMetadata b = rig.create();
  StatusesByProject statuses(rig);
  const fs::path file = a.path / "project.tvproj";

  // First a refusal that may pass: a trigger of someone else's.
  sqlite_command(file, "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  rig.send(rename(a.id, "Dup"));
  std::map<std::string, tavmir_store::Notification> told;
  const std::string passing =
      "\"Dup\": error returned from database: (code: 1811) refused. It is saved again as soon as it can be, and when "
      "it is closed.";
  ASSERT_TRUE(eventually([&] {
    told = titled(rig);
    return told.contains("Project could not be saved") && told.at("Project could not be saved").description == passing;
  })) << ::testing::PrintToString(statuses.of(a.id));

  // Then the same take id in two scenes, as a project brought in whole may hold.
  tavmir_store::Project dup = rig.snapshot().root.projects.at(a.id);
  for (const char* id : {"S1", "S2"}) {
    tavmir_store::Scene scene{};
    scene.id = id;
    scene.seq.value = id;
    tavmir_store::Take take{};
    take.id = "T";
    take.started_at = 1700000000.0;
    tavmir_store::Clip clip{};
    clip.id = std::string("C-") + id;
    clip.media = "m";
    clip.source = "cam";
    take.clips.emplace(clip.id, clip);
    scene.takes.emplace(take.id, take);
    dup.scenes.emplace(id, std::move(scene));
  }
  tavmir_store::GenericCommand bring;
  bring.kind = tavmir_store::CommandKind::ProjectCreate{dup};
  rig.send(bring);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(a.id).scenes.size() == 2; }));
  // The trigger goes only once a save that began after the takes came has been refused:
  // one begun before (its copy of the project without them) would otherwise write the
  // file without the trigger, and nothing would be left to fail. The project's saves run
  // one after another, so every later one copies the takes.
  const std::size_t brought = statuses.of(a.id).size();
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string>& all = statuses.of(a.id);
    const auto saving = std::find(all.begin() + static_cast<std::ptrdiff_t>(brought), all.end(), "Saving");
    return saving != all.end() && std::find(saving, all.end(), "Error") != all.end();
  })) << ::testing::PrintToString(statuses.of(a.id));
  sqlite_command(file, "DROP TRIGGER refuse;");
  const std::string cause = "error returned from database: (code: 1555) UNIQUE constraint failed: takes.id";
  const std::string lasting =
      "\"Dup\": " + cause + ". It cannot be saved as it is: the changes since its last save are not saved.";
  ASSERT_TRUE(eventually([&] {
    told = titled(rig);
    return told.contains("Project could not be saved") && told.at("Project could not be saved").description == lasting;
  })) << ::testing::PrintToString(statuses.of(a.id)) << told.begin()->second.description.value_or("");
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(rig.logged("Failed to save project: " + cause));

  // Three saves of the other project, each on a tick that finds this one dirty: at most a
  // save queued before the failure was known tries it again. Each rename is waited for by
  // what it leads to, its name in the file and a "Saved" after its "Dirty", not by a count
  // of saves: a tick during a save queues another one (the project is dirty until the save
  // ends), so a slow machine may save the other project once more than it was renamed.
  const std::size_t tried = statuses.count(a.id, "Saving");
  for (int i = 1; i <= 3; ++i) {
    const std::size_t from = statuses.of(b.id).size();
    const std::string name = "B" + std::to_string(i);
    rig.send(rename(b.id, name));
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string>& all = statuses.of(b.id);
      const std::vector<std::string> seen(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
      const auto dirty = std::find(seen.begin(), seen.end(), "Dirty");
      return dirty != seen.end() && std::find(dirty, seen.end(), "Saved") != seen.end() && stored_name(rig, b.path) == name;
    })) << ::testing::PrintToString(statuses.of(b.id));
  }
  EXPECT_LE(statuses.count(a.id, "Saving"), tried + 1) << ::testing::PrintToString(statuses.of(a.id));

  // A close saves all the same, fails, and says so.
  EXPECT_EQ(rig.outcome([&] { return rig.actor->close(a.id); }), "error: Failed to close project: " + cause);
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project was not closed"); }));
  EXPECT_EQ(told.at("Project was not closed").description,
            "\"Dup\" stays open: the changes since its last save were not saved (" + cause + ").");
  EXPECT_EQ(told.at("Project could not be saved").description, lasting);

  // One take goes: the next tick saves the project.
  tavmir_store::GenericCommand remove;
  remove.kind = tavmir_store::CommandKind::TakeDelete{};
  remove.scope = tavmir_store::Scope::Take{tavmir_store::TakeScope{.project_id = a.id, .take_id = "T", .scene_id = "S2"}};
  rig.send(remove);
  ASSERT_TRUE(eventually([&] { return (told = titled(rig)).contains("Project saved"); }))
      << ::testing::PrintToString(statuses.of(a.id));
  EXPECT_EQ(told.at("Project saved").description, "\"Dup\" is saved again.");
  EXPECT_EQ(stored_name(rig, a.path), "Dup");
}

TEST(ProjectDelete, EdgeCases) {
  Rig rig;
  fs::path closed = rig.home.projects() / "closed.tvprojbundle";
  make_bundle(rig, closed, "Closed", {"a.mp4"});
  fs::path no_project = rig.home.temp / "no project";
  fs::create_directories(no_project / "medias");
  project::ProjectMetadata opened = rig.create();

  struct Case {
    std::optional<fs::path> path;
    std::optional<std::string> id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {closed, std::nullopt, "ok"},
      {no_project, std::nullopt,
       "error: Failed to delete project: unable to delete project, project not found in path: " + quoted(no_project)},
      {std::nullopt, std::nullopt,
       "error: Failed to delete project: Either project path or project id must be provided"},
      {std::nullopt, std::string("nope"), "error: Failed to delete project: Project with id nope not found"},
      {std::nullopt, opened.id, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project(c.path, c.id); }), c.expected);
  }
  EXPECT_FALSE(fs::exists(closed));
  EXPECT_FALSE(fs::exists(opened.path));
  EXPECT_EQ(entries(no_project), (std::vector<std::string>{"medias"}));
  EXPECT_EQ(open_count(rig), 0u);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.empty(); }));
}

TEST(ProjectDelete, AFolderTheApplicationDidNotMakeKeepsItsOtherFiles) {
  Rig rig;
  fs::path mine = rig.home.temp / "my documents";
  fs::create_directories(mine);
  tavmir_test_support::write_file(mine / "thesis.odt", "years of work");
  rig.open(mine, kCreateEmpty);
  tavmir_test_support::write_file(mine / "medias" / "take.mp4", "take");
  rig.run(rig.actor->delete_project(mine, std::nullopt));
  EXPECT_EQ(entries(mine), (std::vector<std::string>{"thesis.odt"}));

  // An emptied folder goes with the project.
  fs::path empty = rig.home.temp / "empty";
  fs::create_directories(empty);
  rig.open(empty, kCreateEmpty);
  rig.run(rig.actor->delete_project(empty, std::nullopt));
  EXPECT_FALSE(fs::exists(empty));
}

TEST(ProjectDelete, TheHomeFolderAndTheProjectsFolderAreRefused) {
  Rig rig;
  fs::path home = rig.home.temp.path();
  rig.open(home, kCreateEmpty);
  fs::create_directories(rig.home.projects());
  rig.open(rig.home.projects(), kCreateEmpty);
  for (const fs::path& path : {home, rig.home.projects(), home / "." / "Tavmir Projects" / ""}) {
    EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project(path, std::nullopt); }),
              "error: Failed to delete project: unable to delete project, refusing to delete the folder " +
                  quoted(path));
  }
  EXPECT_TRUE(fs::exists(home / "project.tvproj"));
  EXPECT_TRUE(fs::exists(rig.home.projects() / "project.tvproj"));
  EXPECT_EQ(open_count(rig), 2u);
}

// The files of the media whose records the store dropped; a medium it holds (one recorded
// since) keeps its files.
TEST(ProjectDeleteMedias, RemovesFilesOnly) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  const fs::path medias = opened.path / "medias";
  tavmir_test_support::write_file(medias / "a.mp4", "a");
  fs::create_directories(medias / "sub");
  tavmir_store::Scene scene;
  scene.id = "s";
  tavmir_store::GenericCommand create;
  create.kind = tavmir_store::CommandKind::ProjectSceneCreate{scene, std::nullopt, std::nullopt, true};
  create.scope = project_scope(opened.id);
  rig.send(create);
  tavmir_store::Media kept;
  kept.id = "kept";
  kept.status = tavmir_store::MediaStatus::Recording{};
  kept.location = (medias / "kept.wav").string();
  kept.cursor_tracking_location = (medias / "kept.cursor").string();
  tavmir_store::Take take;
  take.id = "t";
  take.started_at = 1.7e9;
  tavmir_store::GenericCommand recorded;
  recorded.kind = tavmir_store::CommandKind::TakeCreate{take, {kept}};
  recorded.scope = tavmir_store::Scope::Scene{tavmir_store::SceneScope{opened.id, scene.id}};
  rig.send(recorded);
  ASSERT_TRUE(rig.store_holds(
      [&](const tavmir_store::Root& root) { return root.projects.at(opened.id).medias.contains("kept"); }));
  tavmir_test_support::write_file(medias / "kept.wav", "being written");
  tavmir_test_support::write_file(medias / "kept.cursor", "being written");
  rig.run(rig.actor->delete_project_medias(opened.id));
  EXPECT_EQ(entries(medias), (std::vector<std::string>{"kept.cursor", "kept.wav", "sub"}));
  EXPECT_TRUE(rig.logged("Deleting media: " + quoted(medias / "sub")));
  EXPECT_TRUE(rig.logged("Keeping media that the project holds: " + quoted(medias / "kept.wav")));
  EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project_medias("nope"); }),
            "error: Project handle not found for project: nope");
}

TEST(ProjectDeleteMedias, AMediasFolderThatIsALinkIsNeitherEmptiedNorCopied) {
  Rig rig;
  fs::path outside = rig.home.temp / "Documents";
  fs::create_directories(outside);
  tavmir_test_support::write_file(outside / "letter.odt", "mine");
  fs::path root = rig.home.temp / "shared";
  std::string id = make_bundle(rig, root, "Shared");
  fs::remove(root / "medias");
  fs::create_directory_symlink(outside, root / "medias");
  rig.open(root);

  EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project_medias(id); }),
            "error: Project medias directory is a symbolic link: " + quoted(root / "medias"));
  project::ProjectMetadata copy = rig.run(rig.actor->duplicate_project(id, std::nullopt));
  EXPECT_TRUE(entries(copy.path / "medias").empty());
  EXPECT_EQ(entries(outside), (std::vector<std::string>{"letter.odt"}));
}

// ------------------------------------------------------------------ mends of open

TEST(ProjectOpen, ACopiedBundleIsRefusedWhileItsOriginalIsOpen) {
  Rig rig;
  project::ProjectMetadata original = rig.create();
  rig.send(rename(original.id, "Unsaved"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(original.id) && root.projects.at(original.id).name == "Unsaved";
  }));
  fs::path copy = rig.home.temp / "copy";
  fs::copy(original.path, copy, fs::copy_options::recursive);
  EXPECT_EQ(rig.outcome([&] { return rig.actor->open_project(copy, std::nullopt); }),
            "error: Failed to open project: Project " + original.id + " is already open from " +
                quoted(original.path));
  rig.run(rig.actor->close(original.id));
  EXPECT_EQ(stored_name(rig, original.path), "Unsaved");
}

TEST(ProjectOpen, AnOpenProjectWhoseFolderWentDoesNotBlockOthers) {
  Rig rig;
  project::ProjectMetadata gone = rig.create();
  fs::remove_all(gone.path);
  fs::path other = rig.home.temp / "other";
  std::string id = make_bundle(rig, other, "Other");
  EXPECT_EQ(rig.open(other).id, id);
  EXPECT_TRUE(rig.logged("Failed to resolve the folder of open project " + gone.id));
}

// Bundles that are no project of ours, or odd ones: each is refused with an error that names
// the problem, and a database of another program is left byte for byte as it was.
TEST(ProjectOpen, OddBundlesAreRefusedAndOtherDatabasesLeftAsTheyWere) {
  Rig rig;
  auto bundle_of = [&](const std::string& name, const std::function<void(const fs::path&)>& make_database) {
    fs::path root = rig.home.temp / name;
    fs::create_directories(root / "medias");
    make_database(root / "project.tvproj");
    return root;
  };
  const fs::path bookmarks = rig.home.temp / "places.sqlite";
  sqlite_command(bookmarks, "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, title TEXT); "
                     "INSERT INTO moz_bookmarks (title) VALUES ('home');");
  const fs::path empty = bundle_of("empty", [](const fs::path& f) { tavmir_test_support::write_file(f, ""); });
  const fs::path foreign = bundle_of("foreign", [](const fs::path& f) { sqlite_command(f, "CREATE TABLE t (x);"); });
  const fs::path linked = bundle_of("linked", [&](const fs::path& f) { fs::create_symlink(bookmarks, f); });
  const fs::path no_id = rig.home.temp / "no id";
  make_bundle(rig, no_id, "No id");
  sqlite_command(no_id / "project.tvproj", "UPDATE projects SET id = NULL, name = NULL;");
  const fs::path medias_file = rig.home.temp / "medias file";
  make_bundle(rig, medias_file, "Medias file");
  fs::remove(medias_file / "medias");
  tavmir_test_support::write_file(medias_file / "medias", "");
  const fs::path medias_null = rig.home.temp / "medias null";
  make_bundle(rig, medias_null, "Medias null");
  fs::remove(medias_null / "medias");
  fs::create_symlink("/dev/null", medias_null / "medias");
  const fs::path good = rig.home.temp / "good.tvprojbundle";
  make_bundle(rig, good, "Good");
  const fs::path cut(good.string() + std::string("\0/../../x", 9));

  const auto not_ours = [](const fs::path& root) {
    return "error: Failed to open project: Not a project database: " + (root / "project.tvproj").string();
  };
  const auto medias_no_folder = [](const fs::path& root) {
    return "error: Failed to open project: Project file is malformed: Project medias directory is not a directory: " +
           quoted(root / "medias");
  };
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {empty, not_ours(empty)},
      {foreign, not_ours(foreign)},
      {linked, not_ours(linked)},
      {no_id, "error: Failed to open project: The project database holds a project without an id"},
      {medias_file, medias_no_folder(medias_file)},
      {medias_null, medias_no_folder(medias_null)},
      {cut, "error: Failed to open project: Project path must not contain a NUL character: " + quoted(cut)},
  };
  const auto bookmarks_before = tavmir_test_support::read_file(bookmarks);
  const auto foreign_before = tavmir_test_support::read_file(foreign / "project.tvproj");
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(rig.outcome([&] { return rig.actor->open_project(path, std::nullopt); }), expected);
  }
  EXPECT_EQ(tavmir_test_support::read_file(bookmarks), bookmarks_before);
  EXPECT_EQ(tavmir_test_support::read_file(foreign / "project.tvproj"), foreign_before);
  EXPECT_EQ(tavmir_test_support::read_file(empty / "project.tvproj"), "");
  EXPECT_EQ(open_count(rig), 0u);
  EXPECT_EQ(rig.snapshot().root.projects.size(), 0u);
}

// Run only as the child of the test below, as a user who owns none of the bundles: opens
// each path of TAVMIR_TEST_OPEN (one a line) and prints "outcome <result>" for each.
TEST(ProjectAsAnotherUser, DISABLED_Opens) {
  ASSERT_TRUE(become_unprivileged());
  const char* paths = std::getenv("TAVMIR_TEST_OPEN");
  ASSERT_NE(paths, nullptr);
  Rig rig;
  for (const auto& path : tavmir_test_support::lines_of(paths)) {
    std::printf("outcome %s\n", rig.outcome([&] { return rig.actor->open_project(path, std::nullopt); }).c_str());
  }
}

// As a user who may read but not write a bundle (or not even read it), opening is refused
// at once: no project is opened that could then neither be saved nor closed.
TEST(ProjectOpen, ABundleThatCannotBeWrittenOrReadIsRefused) {
  Rig rig;
  tavmir_test_support::TempDir shared;
  fs::permissions(shared.path(), fs::perms(0755));
  const fs::path folder = shared / "read-only folder";
  make_bundle(rig, folder, "Folder");
  const fs::path file = shared / "read-only file";
  make_bundle(rig, file, "File");
  const fs::path closed = shared / "closed";
  make_bundle(rig, closed, "Closed");
  fs::permissions(file, fs::perms(0777));
  fs::permissions(file / "medias", fs::perms(0777));
  fs::permissions(file / "project.tvproj", fs::perms(0444));
  fs::permissions(folder, fs::perms(0555));
  fs::permissions(closed, fs::perms(0));
  const auto before = tavmir_test_support::read_file(folder / "project.tvproj");

  const std::string prefix = "outcome error: Failed to open project: ";
  std::vector<std::pair<fs::path, std::string>> cases = {
      {folder, prefix + "Project is read-only: " + quoted(folder)},
      {file, prefix + "Project is read-only: " + quoted(file / "project.tvproj")},
      {closed, prefix + "Project cannot be read: " + quoted(closed / "project.tvproj") + ": Permission denied"},
      {closed / "project.tvproj",
       prefix + "Project cannot be read in path: " + quoted(closed / "project.tvproj") + ": Permission denied"},
  };
  std::string list;
  for (const auto& [path, expected] : cases) list += path.string() + "\n";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Its leaks are not looked for: the leak check cannot trace a process that changed its user.
  auto child = tavmir_test_support::run(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=ProjectAsAnotherUser.DISABLED_Opens"},
      {{"TAVMIR_TEST_OPEN", list}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  fs::permissions(closed, fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  std::vector<std::string> outcomes;
  for (const auto& line : tavmir_test_support::lines_of(child.out)) {
    if (line.starts_with("outcome ")) outcomes.push_back(line);
  }
  ASSERT_EQ(outcomes.size(), cases.size()) << child.out;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcomes[i], cases[i].second);
  EXPECT_EQ(tavmir_test_support::read_file(folder / "project.tvproj"), before);
}

// ------------------------------------------------------------------ one project never holds up another

// A project whose save or load is held up (its file is held for up to the 5 s that the
// application waits for it) keeps no other project waiting: their saves, opens and closes
// go on. Its own requests wait their turn and keep their order.
TEST(ProjectLanes, AProjectHeldUpHoldsUpNoOther) {
  Rig rig(20ms);
  project::ProjectMetadata held = rig.create();
  const fs::path other_root = rig.home.temp / "other";
  const std::string other = make_bundle(rig, other_root, "Other");
  rig.open(other_root);
  const fs::path later_root = rig.home.temp / "later";
  make_bundle(rig, later_root, "Later");
  const fs::path waiting_root = rig.home.temp / "waiting";
  const std::string waiting = make_bundle(rig, waiting_root, "Waiting");

  FileHold hold(held.path / "project.tvproj");
  FileHold hold_waiting(waiting_root / "project.tvproj");
  const auto start = std::chrono::steady_clock::now();
  // The held project's save starts and waits; so does the load of another bundle.
  rig.send(rename(held.id, "First"));
  ASSERT_TRUE(rig.logged("Saving project... (" + held.id + ")"));
  auto opening = rig.rt.spawn(rig.actor->open_project(waiting_root, std::nullopt));
  auto closing = rig.rt.spawn(rig.actor->close(held.id));
  // Meanwhile: another project's change is saved, a bundle opens, another closes.
  rig.send(rename(other, "Saved meanwhile"));
  ASSERT_TRUE(rig.logged("Project saved. (" + other + ")"));
  EXPECT_EQ(stored_name(rig, other_root), "Saved meanwhile");
  EXPECT_EQ(rig.open(later_root).name, "Later");
  rig.run(rig.actor->close(other));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(opening.is_finished());
  EXPECT_FALSE(closing.is_finished());

  // Once the files are free, the held ones go on in their order: the save, then the close.
  hold.release();
  hold_waiting.release();
  EXPECT_EQ(opening.blocking_join().id, waiting);
  closing.blocking_join();
  EXPECT_EQ(stored_name(rig, held.path), "First");
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.contains(held.id); }));
}

// A change that reaches the store while its project is being saved is not lost: the
// project stays dirty, and the next tick saves it.
TEST(ProjectDirty, AChangeDuringASaveIsSavedByTheNextTick) {
  Rig rig(20ms);
  project::ProjectMetadata opened = rig.create();
  StatusWatch watch(rig);
  {
    FileHold hold(opened.path / "project.tvproj");
    rig.send(rename(opened.id, "During"));
    ASSERT_TRUE(rig.logged("Saving project... (" + opened.id + ")"));
    rig.send(rename(opened.id, "After"));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.projects.contains(opened.id) && root.projects.at(opened.id).name == "After";
    }));
  }
  ASSERT_TRUE(eventually([&] { return stored_name(rig, opened.path) == "After"; }));
  const auto seen = watch.wait(5);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"Dirty", "Saving", "Dirty", "Saving", "Saved"}));
}

// What the store takes while its project is being closed is what the close saves: renames
// that it applies after the close's save has copied the project (held up on the file
// meanwhile), and then as fast as they come until the project has left the store. The file
// holds the last name the store applied before the project left.
TEST(ProjectClose, SavesWhatTheStoreHeldWhenTheProjectLeft) {
  Rig rig;
  project::ProjectMetadata opened = rig.create();
  auto updates = rig.store.subscribe();
  auto named = [&](const std::string& name) {
    return rig.store_holds([&](const tavmir_store::Root& root) {
      return root.projects.contains(opened.id) && root.projects.at(opened.id).name == name;
    });
  };
  int sent = 0;
  auto next_name = [&sent] { return "close-race-" + std::to_string(++sent); };
  // A change before the close, which it saves (held up on the file).
  rig.send(rename(opened.id, "before the close"));
  ASSERT_TRUE(named("before the close"));
  {
    FileHold hold(opened.path / "project.tvproj");
    auto closing = rig.rt.spawn(rig.actor->close(opened.id));
    ASSERT_TRUE(rig.logged("Saving project... (" + opened.id + ")"));
    for (int i = 0; i < 5; ++i) {
      const std::string name = next_name();
      rig.send(rename(opened.id, name));
      ASSERT_TRUE(named(name));
    }
    hold.release();
    auto open = [&opened](const tavmir_store::store::Store& state) { return state.root.projects.contains(opened.id); };
    while (sent < 2000 && rig.run(rig.store.view().read_with(open))) {
      for (int i = 0; i < 20; ++i) rig.send(rename(opened.id, next_name()));
    }
    closing.blocking_join();
  }
  // The last name that the store applied to the project before its removal.
  std::optional<std::string> last;
  bool left = false;
  while (auto update = updates.try_recv()) {
    for (const auto& record : *update->patch_records()) {
      if (const auto* root = std::get_if<tavmir_store::PatchKind::Root>(&record.patch->kind.value)) {
        const auto& removed = root->value->projects_mremove;
        left = left || std::find(removed.begin(), removed.end(), opened.id) != removed.end();
      }
      const auto* project = std::get_if<tavmir_store::PatchKind::Project>(&record.patch->kind.value);
      if (!left && project != nullptr && project->value->name) last = *project->value->name;
    }
  }
  ASSERT_TRUE(left);
  ASSERT_TRUE(last && last->starts_with("close-race-"));
  EXPECT_EQ(stored_name(rig, opened.path), *last);
  for (const auto& line : rig.lines()) EXPECT_FALSE(line.starts_with("Failed to")) << line;
}

// The close's view of a leaving project: a copy kept in step with the project's patches
// numbered after it, until the patch that takes the project out of the store.
TEST(ProjectClose, TheLeavingProjectFollowsItsPatchesUntilItsRemoval) {
  using tavmir_store::GenericPatch;
  using tavmir_store::PatchKind;
  tavmir_store::Project copy;
  copy.id = "P";
  copy.name = "copied";
  copy.scenes["S"].id = "S";
  auto record = [](std::uint32_t sequence, GenericPatch patch) {
    return tavmir_store::store::GenericPatchRecord{sequence, std::make_shared<const GenericPatch>(std::move(patch))};
  };
  auto named = [&](std::uint32_t sequence, const std::string& project, const std::string& name) {
    tavmir_store::ProjectPatch patch;
    patch.name = name;
    return record(sequence, GenericPatch{PatchKind::Project{std::move(patch)}, project_scope(project)});
  };
  auto status = [&](std::uint32_t sequence) {
    tavmir_store::ProjectPatch patch;
    patch.storage_status = tavmir_store::ProjectStorageStatus::Saving;
    return record(sequence, GenericPatch{PatchKind::Project{std::move(patch)}, project_scope("P")});
  };
  auto removal = [&](std::uint32_t sequence) {
    tavmir_store::RootPatch patch;
    patch.projects_mremove.push_back("P");
    return record(sequence, GenericPatch{PatchKind::Root{std::move(patch)}, tavmir_store::Scope::Root{}});
  };
  auto update = [](std::vector<tavmir_store::store::GenericPatchRecord> records) {
    return tavmir_store::manager::StoreUpdate{tavmir_store::manager::StoreUpdate::Patch{std::move(records)}};
  };

  project::LeavingProject leaving("P", copy, 10);
  // Before the copy: only noted as a change that the first save may have missed.
  EXPECT_FALSE(leaving.take(update({named(9, "P", "in the copy"), status(10)})));
  EXPECT_TRUE(leaving.stored_data_changed());
  EXPECT_EQ(leaving.project().name, "copied");
  // After it: applied; another project's patch is not the project's.
  EXPECT_FALSE(leaving.take(update({named(11, "P", "after"), scene_name("P", "S", 12), named(13, "Q", "other")})));
  EXPECT_TRUE(leaving.take(update({status(14), removal(15), named(16, "P", "too late")})));
  EXPECT_EQ(leaving.project().name, "after");
  EXPECT_EQ(leaving.project().scenes.at("S").name, std::optional<std::string>("scene"));
  EXPECT_EQ(leaving.changes().scenes, (std::set<std::string>{"S"}));

  // What the file does not store changes nothing to save.
  project::LeavingProject quiet("P", copy, 10);
  EXPECT_TRUE(quiet.take(update({status(11), removal(12)})));
  EXPECT_FALSE(quiet.stored_data_changed());
}

// ------------------------------------------------------------------ replies and the handle

TEST(ProjectReplies, ADroppedReplyIsTheRequestsError) {
  Rig rig;
  auto send_dropped = [](project::RequestSender sender, std::optional<std::string> name) -> tavmir_async::Task<void> {
    auto [reply, answer] = tavmir_async::oneshot::channel<project::MetadataOutcome>();
    { auto dropped = std::move(answer); }
    project::ProjectActorRequest request{project::ProjectActorRequest::Create{std::move(name), std::move(reply)}};
    co_await sender.send(std::move(request));
  };
  rig.run(send_dropped(rig.actor->sender(), std::nullopt));
  std::string id = rig.only_project();
  EXPECT_TRUE(rig.logged("Failed to handle project actor request: Failed to send reply to project actor: "
                         "Ok(ProjectMetadata { id: \"" + id + "\", path: " +
                         quoted(rig.home.bundle()) + ", name: \"Untitled\" })"));
  rig.run(send_dropped(rig.actor->sender(), std::string("bad")));
  EXPECT_TRUE(rig.logged("Failed to handle project actor request: Failed to send reply to project actor "
                         "Err(Failed to create project: Unknown project template: bad)"));
}

TEST(ProjectReplies, AStoppedActorRefusesRequests) {
  auto [tx, rx] = tavmir_async::mpsc::channel<project::ProjectActorRequest>(project::kQueueCapacity);
  { auto dropped = std::move(rx); }
  project::ProjectActorHandle handle(tx, std::make_shared<tavmir_async::RwLock<project::ProjectTable>>());
  tavmir_async::Runtime rt = tavmir_async::Runtime::current_thread();
  auto text = [&](auto task) {
    try {
      rt.block_on(std::move(task));
      return std::string("ok");
    } catch (const std::exception& e) {
      return tavmir::describe(e);
    }
  };
  EXPECT_EQ(text(handle.close("p")), "Failed to send request to project actor: channel closed");
  EXPECT_EQ(text(handle.create_project(std::nullopt)), "Failed to send request to project actor: channel closed");
  EXPECT_EQ(text(handle.delete_project(std::nullopt, std::string("p"))), "channel closed");
  EXPECT_EQ(text(handle.delete_project_medias("p")), "channel closed");
}

// ------------------------------------------------------------------ the command actor's effects

tavmir_store::GenericCommand page_command(tavmir_store::CommandKind kind, std::optional<tavmir_store::Scope> scope) {
  tavmir_store::GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  return c;
}

TEST(ProjectEffects, CreateOpenAndCloseReachTheActor) {
  Rig rig;
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectCreate{std::nullopt, std::nullopt}, std::nullopt));
  std::string created = rig.only_project();
  EXPECT_TRUE(fs::exists(rig.home.bundle() / "project.tvproj"));

  fs::path empty = rig.home.temp / "empty";
  fs::create_directories(empty);
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectOpen{empty.string(), std::string("example"), true},
                        std::nullopt));
  ASSERT_TRUE(rig.store_holds([](const tavmir_store::Root& root) { return root.projects.size() == 2; }));

  rig.send(page_command(tavmir_store::CommandKind::RequestProjectClose{}, project_scope(created)));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.contains(created); }));
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectClose{}, project_scope("nope")));
  EXPECT_TRUE(rig.logged("The project is not open: nothing to close (nope)"));
  // A close that fails (its save refused, and no box to ask) is logged once, in the actor's words.
  std::string opened;
  for (const auto& [id, project] : rig.snapshot().root.projects) opened = id;
  sqlite_command(empty / "project.tvproj",
                 "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  rig.send(rename(opened, "Edited"));
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectClose{}, project_scope(opened)));
  EXPECT_TRUE(rig.logged("Failed to close project: ", "tavmir::process::main::runtime::actors::command"));
  for (const auto& line : rig.lines("tavmir::process::main::runtime::actors::command")) {
    EXPECT_EQ(line.find("Failed to close project: Failed"), std::string::npos) << line;
  }
  // Open without creation does not make a missing project.
  rig.send(page_command(
      tavmir_store::CommandKind::RequestProjectOpen{(rig.home.temp / "missing").string(), std::nullopt, false},
      std::nullopt));
  EXPECT_TRUE(rig.logged("Failed to dispatch command: Failed to open project: Project does not exist in path: ",
                         "tavmir::process::main::runtime::actors::command"));
}

TEST(ProjectEffects, WithoutTheActorTheyAreNotAvailableYet) {
  Rig rig(1h, false);
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectCreate{std::nullopt, std::nullopt}, std::nullopt));
  EXPECT_TRUE(rig.logged("Failed to dispatch command: The effect of 'request.project.create' is not available yet",
                         "tavmir::process::main::runtime::actors::command"));
}

}  // namespace project_actor_test

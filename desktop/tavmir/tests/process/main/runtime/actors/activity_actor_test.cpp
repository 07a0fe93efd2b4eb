// The activity actor over a real store and a real "activity.db": what it loads, when it
// saves, and what ends it. The test applies the actor's start-up command itself, in place
// of the command actor, so that it decides when the store shows the loaded record.

#include "process/main/runtime/actors/activity/actor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app_support.hpp"
#include "env_guard.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store_persistence/app_databases.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace activity_actor_test {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
namespace activity = actors::activity;
using namespace std::chrono_literals;
using tavmir_store::GenericCommand;

// The runtime is built at the first call and lives until the process exits. An actor spawned
// inside one `run` therefore keeps going on the two workers after that call returns, which `start`
// relies on.
tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "activity-test"});
  return r;
}

// Blocks the test's thread until the task ends, with a bound of 20 s so that a wait on a stuck
// actor cannot hang the binary.
template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(20s, std::move(task)));
}

// Only the kind is read from the JSON; scope, transaction, interaction and source window keep
// their defaults.
GenericCommand command(const std::string& kind_json) {
  GenericCommand c;
  c.kind = tavmir_serde::json_reader::from_str<tavmir_store::CommandKind>(kind_json);
  return c;
}

// One actor's surroundings: its data directory, store, command queue and captured log. The test
// holds the receiving end of the queue, so a command the actor sends changes the store only when
// the test applies it. Members are destroyed in reverse order, so the directory outlives the
// environment guard that points into it.
struct ActivityFixture {
  tavmir_test_support::TempDir tmp;
  EnvGuard env;
  tavmir_store::manager::StoreManager store;
  actors::command::CommandActorHandle commands;
  actors::command::CommandReceiver sent;
  tavmir_test_log::Capture log;

  // Both ends have to come from one channel, so this constructor makes the pair and delegates to
  // the one that moves each half into its member.
  explicit ActivityFixture(std::size_t queue = 16)
      : ActivityFixture(actors::command::command_channel(queue)) {}
  explicit ActivityFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> channel)
      : commands(std::move(channel.first)), sent(std::move(channel.second)) {
    // Has to be set before `start`, since the actor opens its database by itself and `db()`
    // expects the file beneath this directory.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
  }

  fs::path db() const { return tmp / "data" / "tavmir" / "activity.db"; }
  std::string sql(const std::string& statement) const { return app_support::sqlite(db(), statement); }
  // A database of the actor's own layout (its migrations applied) with these statements
  // run in it.
  void seed(const std::string& statements) {
    // Call it before `start`: the actor reads the rows when it initializes, and rows added later
    // would not be in its start-up command.
    app_support::seed_migrated(db(), tavmir_store_persistence::activity::migrations(), statements);
  }

  void start() {
    // The spawn happens inside a task so that it runs on the test's runtime. The fixture goes in
    // as a parameter, not a capture: parameters are kept in the coroutine's frame, while captures
    // would die with the temporary lambda.
    run([](ActivityFixture* f) -> tavmir_async::Task<void> {
      activity::spawn(f->store, f->commands);
      co_return;
    }(this));
  }
  // The start-up command, as the actor sent it.
  tavmir_store::Activity startup() {
    auto got = run([](actors::command::CommandReceiver& rx) -> tavmir_async::Task<std::optional<GenericCommand>> {
      co_return co_await rx.recv();
    }(sent));
    // Kept in the fixture so that `apply_startup` can apply this very command later, at a moment
    // the test picks. `startup` therefore has to come before `apply_startup`. `update` below
    // points into this member, so the move has to come first.
    startup_command = std::move(*got);
    const auto* update = startup_command.kind.get_if<tavmir_store::CommandKind::AppActivityUpdate>();
    EXPECT_NE(update, nullptr);
    EXPECT_FALSE(startup_command.scope || startup_command.transaction || startup_command.interaction ||
                 startup_command.source_window);
    return update != nullptr ? update->update : tavmir_store::Activity{};
  }
  // Returns once the store has finished the command, so consecutive calls reach the store in the
  // order they are written.
  void apply(GenericCommand c) { run(store.apply_command(std::move(c))); }
  void apply_startup() { apply(startup_command); }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      if (line.target == activity::kLogTarget) out.push_back(line.message);
    }
    return out;
  }
  // Compares whole messages, so text with a varying tail has to be looked up with `line_starting`
  // instead.
  std::size_t count(const std::string& text) {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  // Waits (at most 10 s) until `text` has been logged `n` times.
  bool wait_for(const std::string& text, std::size_t n = 1) {
    // The actor logs from a worker thread, hence the polling. `n` is a minimum: a caller that
    // needs an exact number checks `count` afterwards.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Gives the first match, or an empty string when there is none yet, which the polling loops
  // below take as "not logged so far".
  std::string line_starting(const std::string& prefix) {
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }

  GenericCommand startup_command;
};

// Logged after a save has succeeded. The tests wait for it before they query the file, so the rows
// they read belong to a finished save.
const std::string kSaved = "Activity updated and saved to storage.";

TEST(ActivityActor, AFreshDatabaseLoadsDefaultsAndIsWrittenAtTheFirstChange) {
  ActivityFixture f;
  f.start();
  const auto loaded = f.startup();
  // Without stored rows the record is all defaults except `loaded`, which tells the store that
  // loading is over.
  tavmir_store::Activity expected{};
  expected.loaded = true;
  EXPECT_TRUE(loaded == expected);
  f.apply_startup();
  // A batch of another record, then one of the activity record: one save, after the second.
  f.apply(command(R"({"kind":"teleprompter.font_size.update","font_size":18.0})"));
  f.apply(command(R"({"kind":"app.wizard_dialog.screen.skip"})"));
  ASSERT_TRUE(f.wait_for(kSaved));
  // This line opens a save, so a count of 1 shows that neither the start-up record nor the font
  // size started one.
  EXPECT_EQ(f.count("Persisting activity to storage..."), 1u);
  EXPECT_EQ(f.lines().front(), "Initializing activity...");
  // A save writes all six keys, including the flags still at their default; only the skipped
  // screen step is true.
  EXPECT_EQ(f.sql("SELECT key, value FROM activity ORDER BY key"),
            "has_clicked_get_started|false\n"
            "has_skipped_accessibility_permissions|false\n"
            "has_skipped_camera_permissions|false\n"
            "has_skipped_microphone_permissions|false\n"
            "has_skipped_screen_recording_permissions|true\n"
            "latest_project_sources_configs|[]\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM recent_projects"), "0\n");
}

TEST(ActivityActor, StoredValuesReachTheStoreWholeAndAreWrittenBackAsTheyWere) {
  ActivityFixture f;
  std::string rows;
  // For example, i = 11 gives ('p11', 'Project 11', '/p/11', 1011.5), while i = 3 gets an unquoted
  // NULL as its name, to check that a missing name stays missing.
  for (int i = 0; i < 12; ++i) {
    rows += "INSERT INTO recent_projects VALUES ('p" + std::to_string(i) + "', " +
            (i == 3 ? std::string("NULL") : "'Project " + std::to_string(i) + "'") + ", '/p/" + std::to_string(i) +
            "', " + std::to_string(1000 + i) + ".5);";
  }
  // Only three keys are stored. The others have no row and load as their defaults, as the
  // microphone flag shows below.
  f.seed("INSERT INTO activity VALUES ('has_clicked_get_started', 'true');"
         "INSERT INTO activity VALUES ('has_skipped_camera_permissions', 'true');"
         "INSERT INTO activity VALUES ('latest_project_sources_configs', "
         "'[{\"project_source_kind\":{\"kind\":\"Screen\",\"is_window\":true},\"preferred_source_affinities\":[\"a\"]}]');" +
         rows);
  f.start();
  const auto loaded = f.startup();
  EXPECT_TRUE(loaded.loaded);
  EXPECT_TRUE(loaded.has_clicked_get_started);
  EXPECT_TRUE(loaded.has_skipped_camera_permissions);
  EXPECT_FALSE(loaded.has_skipped_microphone_permissions);
  ASSERT_EQ(loaded.latest_project_sources_configs.size(), 1u);
  EXPECT_EQ(loaded.latest_project_sources_configs[0].preferred_source_affinities, std::vector<std::string>{"a"});
  ASSERT_EQ(loaded.recent_projects.size(), 12u);  // the cap of ten is the store's, on insert
  EXPECT_FALSE(loaded.recent_projects.at("p3").name.has_value());
  EXPECT_EQ(loaded.recent_projects.at("p11").path, "/p/11");
  EXPECT_EQ(loaded.recent_projects.at("p11").last_opened_at, 1011.5);

  f.apply_startup();
  // A change to one flag is enough to have the whole record written back, so the untouched rows
  // can be compared with what was seeded.
  f.apply(command(R"({"kind":"app.wizard_dialog.microphone.skip"})"));
  ASSERT_TRUE(f.wait_for(kSaved));
  EXPECT_EQ(f.sql("SELECT count(*) FROM recent_projects"), "12\n");
  // `quote` prints NULL for a null name, which plain output would show as an empty string.
  EXPECT_EQ(f.sql("SELECT quote(name), path FROM recent_projects WHERE project_id = 'p3'"), "NULL|/p/3\n");
  // In key order: get started, accessibility, camera, microphone, screen recording. The
  // microphone's true is the skip just applied; the other two were seeded.
  EXPECT_EQ(f.sql("SELECT value FROM activity WHERE key LIKE 'has_%' ORDER BY key"),
            "true\nfalse\ntrue\ntrue\nfalse\n");
  EXPECT_EQ(f.sql("SELECT value FROM activity WHERE key = 'latest_project_sources_configs'"),
            "[{\"project_source_kind\":{\"kind\":\"Screen\",\"is_window\":true},\"preferred_source_affinities\":[\"a\"]}]"
            "\n");
}

// Each case spoils one value in an otherwise valid layout. Loading has to fail as a whole, not
// fall back to a default that a later save would write over the user's rows.
TEST(ActivityActor, AMalformedDatabaseEndsTheActorBeforeTheStoreHearsOfIt) {
  struct Case {
    const char* name;
    std::string statements;
  };
  const std::vector<Case> cases = {
      {"a flag written 1", "INSERT INTO activity VALUES ('has_clicked_get_started', '1');"},
      {"a NULL value", "INSERT INTO activity VALUES ('has_skipped_camera_permissions', NULL);"},
      {"configurations that are not a list", "INSERT INTO activity VALUES ('latest_project_sources_configs', '{}');"},
      {"a recent project without a path", "INSERT INTO recent_projects VALUES ('p', 'n', NULL, 1.0);"},
      {"a recent project without a time", "INSERT INTO recent_projects VALUES ('p', 'n', '/p', NULL);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case gives each its own directory, store, queue and log, so a failure line
    // from one case cannot satisfy the next.
    ActivityFixture f;
    f.seed(c.statements);
    f.start();
    std::string failed;
    for (auto end = std::chrono::steady_clock::now() + 10s; failed.empty() && std::chrono::steady_clock::now() < end;) {
      failed = f.line_starting("Failed to initialize activity actor: ");
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_NE(failed, "");
    // The failure is already logged here, so an empty queue means that initialization ended
    // without sending a start-up command.
    EXPECT_FALSE(f.sent.try_recv().has_value());
    EXPECT_FALSE(run(f.store.view().read()).root.app.activity.loaded);
  }
}

TEST(ActivityActor, AFailedSaveLeavesThePreviousRows) {
  ActivityFixture f;
  f.start();
  f.startup();
  f.apply_startup();
  f.apply(command(
      R"({"kind":"app.activity.recent_projects.insert","project":{"id":"a","name":"A","path":"/a","last_opened_at":1.0}})"));
  ASSERT_TRUE(f.wait_for(kSaved));
  // Added after the first save, when the actor has created the table. RAISE(ABORT) undoes just the
  // failing statement, so the survival of the earlier rows depends on the save running in one
  // transaction.
  f.sql("CREATE TRIGGER refuse BEFORE INSERT ON recent_projects WHEN NEW.project_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  // Each save writes the store as it is then: the camera skip is saved before the refused
  // project reaches the store.
  f.apply(command(R"({"kind":"app.wizard_dialog.camera.skip"})"));
  ASSERT_TRUE(f.wait_for(kSaved, 2));
  f.apply(command(
      R"({"kind":"app.activity.recent_projects.insert","project":{"id":"bad","name":null,"path":"/b","last_opened_at":2.0}})"));
  ASSERT_TRUE(f.wait_for("Persisting activity to storage...", 3));
  std::string failed;
  for (auto end = std::chrono::steady_clock::now() + 10s; failed.empty() && std::chrono::steady_clock::now() < end;) {
    failed = f.line_starting("Failed to save activity to storage: ");
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NE(failed.find("refused by the test"), std::string::npos) << failed;
  // The third save rolled back whole.
  EXPECT_EQ(f.count(kSaved), 2u);
  // Project "a" comes from the first save and the camera flag below from the second; both outlive
  // the refused third.
  EXPECT_EQ(f.sql("SELECT project_id FROM recent_projects"), "a\n");
  EXPECT_EQ(f.sql("SELECT value FROM activity WHERE key = 'has_skipped_camera_permissions'"), "true\n");
}

TEST(ActivityActor, NothingIsSavedBeforeTheStoreShowsTheLoadedRecord) {
  ActivityFixture f;
  f.seed("INSERT INTO activity VALUES ('has_clicked_get_started', 'true');");
  f.start();
  f.startup();
  // A change before the start-up command is applied: not saved over the stored values...
  f.apply(command(R"({"kind":"app.wizard_dialog.camera.skip"})"));
  f.apply(command(R"({"kind":"teleprompter.font_size.update","font_size":18.0})"));
  // ...but once, right after the loaded record arrives (which replaces it).
  f.apply_startup();
  ASSERT_TRUE(f.wait_for(kSaved));
  f.apply(command(R"({"kind":"teleprompter.font_size.update","font_size":20.0})"));
  f.apply(command(R"({"kind":"app.wizard_dialog.microphone.skip"})"));
  ASSERT_TRUE(f.wait_for(kSaved, 2));
  // One save follows the loaded record and one the microphone skip; neither font size adds
  // another.
  EXPECT_EQ(f.count("Persisting activity to storage..."), 2u);
  // The camera flag is missing because the start-up command replaces the whole record, including
  // the skip applied before it.
  EXPECT_EQ(f.sql("SELECT key FROM activity WHERE value = 'true' ORDER BY key"),
            "has_clicked_get_started\nhas_skipped_microphone_permissions\n");
}

TEST(ActivityActor, ALaggedSubscriptionSavesTheWholeRecord) {
  // A command queue of one, filled: the actor waits with its start-up command while the
  // store's updates overflow its subscription. The store shows a loaded record already, and
  // nothing is applied afterwards, so the lag is the only reason to save.
  ActivityFixture f(1);
  tavmir_store::Activity loaded{};
  loaded.loaded = true;
  // The database starts out empty, so a stored true for this flag can only have come from the
  // store's record.
  loaded.has_skipped_camera_permissions = true;
  GenericCommand preloaded;
  preloaded.kind = tavmir_store::CommandKind::AppActivityUpdate{loaded};
  f.apply(preloaded);
  // Takes the queue's only slot, so the actor's own send has to wait until the test removes this
  // command.
  run(f.commands.send(command(R"({"kind":"teleprompter.font_size.update","font_size":1.0})")));
  f.start();
  for (int i = 0; i < 20000; ++i) {
    // Teleprompter patches do not concern the activity record, so none of them would cause a save
    // by itself.
    auto patch = std::make_shared<const tavmir_store::GenericPatch>(
        tavmir_store::GenericPatch{tavmir_store::PatchKind::Teleprompter{}, tavmir_store::Scope::Teleprompter{}});
    f.store.broadcast_patch_records({tavmir_store::store::GenericPatchRecord{static_cast<std::uint32_t>(i + 1), patch}});
  }
  (void)f.sent.try_recv();  // the filler
  // Receives the start-up command but never applies it: applying it would be a second reason to
  // save and would replace the flag set above.
  f.startup();
  ASSERT_TRUE(f.wait_for(kSaved));
  EXPECT_NE(f.line_starting("Activity actor lagged store updates: "), "");
  // However many updates were missed, the lag leads to a single save of the current record.
  EXPECT_EQ(f.count("Persisting activity to storage..."), 1u);
  EXPECT_EQ(f.sql("SELECT value FROM activity WHERE key = 'has_skipped_camera_permissions'"), "true\n");
}

}  // namespace activity_actor_test

// The settings actor over a real store and a real "settings.db": what it loads, when it
// writes, and what it never overwrites. The test applies the actor's start-up command
// itself, in place of the command actor, so that it decides when the store is loaded.

#include "process/main/runtime/actors/settings/actor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/app_support.hpp"
#include "env_guard.hpp"
#include "tavmir_store_persistence/app_databases.hpp"
#include "tavmir_test_support/process.hpp"

namespace settings_actor_test {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
namespace settings = actors::settings;
using app_support::command_of;
using app_support::Lines;
using app_support::next_command;
using app_support::run;
using tavmir_store::GenericCommand;
using namespace std::chrono_literals;

// This log line marks a finished write. The actor writes on its own schedule, so a test waits for
// this line before it reads the rows back.
const std::string kSaved = "Settings updated and saved to storage.";

// One test's world: a temporary folder, a store and both ends of a command channel. `tmp` is
// declared first and therefore destroyed last, after the store and the channel ends that are used
// while the folder exists.
struct SettingsFixture {
  tavmir_test_support::TempDir tmp;
  EnvGuard env;
  tavmir_store::manager::StoreManager store;
  actors::command::CommandActorHandle commands;
  actors::command::CommandReceiver sent;
  Lines lines{settings::kLogTarget};

  // The channel comes as a pair from one call. Delegating gives that pair a name, so that both
  // halves can be moved into separate members.
  SettingsFixture() : SettingsFixture(actors::command::command_channel(16)) {}
  explicit SettingsFixture(std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> channel)
      : commands(std::move(channel.first)), sent(std::move(channel.second)) {
    // Has to be set before `start()`, because the actor finds its database below this folder.
    // `db()` spells out the same path for the test's own reads.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
  }

  fs::path db() const { return tmp / "data" / "tavmir" / "settings.db"; }
  std::string sql(const std::string& statement) const { return app_support::sqlite(db(), statement); }
  // The actor's own layout with these rows.
  void seed(const std::string& statements) {
    app_support::seed_migrated(db(), tavmir_store_persistence::settings::migrations(), statements);
  }
  void start() {
    // The fixture goes in as a parameter, not as a capture: a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object and die with it.
    run([](SettingsFixture* f) -> tavmir_async::Task<void> {
      settings::spawn(f->store, f->commands);
      co_return;
    }(this));
  }
  // Takes the next command off the channel, keeps it in `startup_command` and returns the settings
  // it carries. It does not touch the store; the test does that later with
  // `apply(f.startup_command)`. An empty result means that nothing came within `limit` or that the
  // command was of another kind.
  std::optional<tavmir_store::Settings> startup(std::chrono::milliseconds limit = 5000ms) {
    auto got = next_command(sent, limit);
    if (!got) return std::nullopt;
    startup_command = *got;
    const auto* update = got->kind.get_if<tavmir_store::CommandKind::SettingsUpdate>();
    EXPECT_NE(update, nullptr);
    EXPECT_FALSE(got->scope || got->transaction || got->interaction || got->source_window);
    return update != nullptr ? std::optional(update->settings) : std::nullopt;
  }
  void apply(GenericCommand c) { run(store.apply_command(std::move(c))); }
  void apply(const std::string& json) { apply(command_of(json)); }
  // Ordering by rowid makes the comparison notice a changed row order as well as changed contents.
  std::string rows() { return sql("SELECT key, value FROM settings ORDER BY rowid"); }

  GenericCommand startup_command;
};

// `loaded` tells a record read from storage from the store's initial defaults; with the other
// fields at their defaults, this is what an empty table yields.
tavmir_store::Settings loaded_defaults() {
  tavmir_store::Settings s{};
  s.loaded = true;
  return s;
}

TEST(SettingsActor, StoredRowsLoadWithTheirDefaultsAndMappings) {
  struct Case {
    const char* name;
    std::string rows;
    std::function<void(tavmir_store::Settings&)> expect;
  };
  using VEK = tavmir_store::VideoEncoderKind;
  // Each `expect` changes just the fields that its rows set, starting from `loaded_defaults()`, so
  // a missing key has to come out as its default. Null also means the default for the encoder and
  // the transparency. The encoder names FFmpeg and Native both load as Hardware.
  const std::vector<Case> cases = {
      {"empty table", "", [](tavmir_store::Settings&) {}},
      {"some keys",
       "INSERT INTO settings VALUES ('show_timeline_diagnostics', 'true');"
       "INSERT INTO settings VALUES ('playback_quality', ' {\"kind\":\"Fast\"} ');",
       [](tavmir_store::Settings& s) {
         // The stored quality has a space on either side of its JSON, which the load has to
         // accept.
         s.show_timeline_diagnostics = true;
         s.playback_quality = tavmir_store::PlaybackQuality::Fast;
       }},
      {"FFmpeg", "INSERT INTO settings VALUES ('preferred_video_encoder', '{\"kind\":\"FFmpeg\"}');",
       [](tavmir_store::Settings& s) { s.preferred_video_encoder = VEK::Hardware; }},
      {"Native", "INSERT INTO settings VALUES ('preferred_video_encoder', '{\"kind\":\"Native\"}');",
       [](tavmir_store::Settings& s) { s.preferred_video_encoder = VEK::Hardware; }},
      {"encoder null", "INSERT INTO settings VALUES ('preferred_video_encoder', 'null');",
       [](tavmir_store::Settings&) {}},
      {"transparency null", "INSERT INTO settings VALUES ('teleprompter_transparency', 'null');",
       [](tavmir_store::Settings&) {}},
      {"transparency", "INSERT INTO settings VALUES ('teleprompter_transparency', '0.4');",
       [](tavmir_store::Settings& s) { s.teleprompter_transparency = 0.4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    f.seed(c.rows);
    const std::string before = f.rows();
    f.start();
    auto loaded = f.startup();
    ASSERT_TRUE(loaded);
    auto expected = loaded_defaults();
    c.expect(expected);
    EXPECT_TRUE(*loaded == expected);
    // The load writes nothing.
    f.apply(f.startup_command);
    // A write that does not happen gives no event to wait for, so the test allows a short time for
    // one and then compares the rows.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.rows(), before);
  }
}

TEST(SettingsActor, AnUnreadableValueStopsTheActorAndLeavesTheFile) {
  // Null is refused here because this key is a plain boolean, unlike the encoder and the
  // transparency, which accept it. The second value begins with valid JSON but has text after it,
  // so a parser that stopped at `true` would wrongly accept it.
  for (const std::string row : {"INSERT INTO settings VALUES ('preserve_original_cursor', 'null');",
                                "INSERT INTO settings VALUES ('show_recorder_preview_grid', 'true x');"}) {
    SCOPED_TRACE(row);
    SettingsFixture f;
    f.seed(row);
    // Comparing the file's bytes also catches changes that a query of the rows would not show.
    const auto bytes = tavmir_test_support::read_file(f.db());
    f.start();
    ASSERT_TRUE(f.lines.wait_for("Failed to initialize settings actor: "));
    // Without a usable record there must be no start-up command either, or the store would take
    // defaults for the user's settings.
    EXPECT_FALSE(f.startup(200ms));
    // For a running actor with loaded settings this is a change to save. Here it must have no
    // effect, since saving would replace the value that could not be read.
    f.apply(R"({"kind":"settings.show_recorder_preview_grid.update","show_recorder_preview_grid":true})");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tavmir_test_support::read_file(f.db()), bytes);
  }
}

TEST(SettingsActor, WritesAllNineRowsOncePerBatchOfSettingsPatches) {
  SettingsFixture f;
  // One row is seeded, yet nine are expected after the write: the actor stores the whole record,
  // defaults included.
  f.seed("INSERT INTO settings VALUES ('preferred_video_encoder', '{\"kind\":\"FFmpeg\"}');");
  f.start();
  ASSERT_TRUE(f.startup());
  f.apply(f.startup_command);
  // Other records and history updates write nothing.
  f.apply(R"({"kind":"teleprompter.font_size.update","font_size":18.0})");
  f.store.broadcast_history_update("p", tavmir_store::history::History{});
  // A non-finite transparency is written as null; the old encoder name comes back as
  // "Hardware".
  GenericCommand nan = command_of(R"({"kind":"settings.teleprompter_transparency.update","teleprompter_transparency":1})");
  // JSON has no way to write infinity, so the command is parsed with a harmless 1 and the field is
  // replaced afterwards.
  nan.kind.get_if<tavmir_store::CommandKind::SettingsTeleprompterTransparencyUpdate>()->teleprompter_transparency =
      std::numeric_limits<double>::infinity();
  f.apply(nan);
  ASSERT_TRUE(f.lines.wait_for(kSaved));
  // The count runs from the start of the test, so it also covers the start-up command, the font
  // size and the history update applied before.
  EXPECT_EQ(f.lines.count_starting("Persisting settings to storage..."), 1u);
  // The seeded encoder row was first in rowid order and now stands seventh, so a write puts new
  // rows in place of old ones instead of updating them where they are.
  EXPECT_EQ(f.rows(),
            "show_timeline_diagnostics|false\n"
            "use_source_timestamps_synchronization|true\n"
            "playback_quality|{\"kind\":\"Balanced\"}\n"
            "show_floating_recorder_labels|true\n"
            "show_recorder_preview_grid|false\n"
            "teleprompter_transparency|null\n"
            "preferred_video_encoder|{\"kind\":\"Hardware\"}\n"
            "preserve_original_cursor|false\n"
            "show_screen_capture_overlay|true\n");

  // Two settings patches in one batch: one write.
  auto patch = std::make_shared<const tavmir_store::GenericPatch>(
      tavmir_store::GenericPatch{tavmir_store::PatchKind::Settings{}, tavmir_store::Scope::Settings{}});
  // Both records go out in a single call, which makes them one batch; they can share one patch
  // object because it is const.
  f.store.broadcast_patch_records(
      {tavmir_store::store::GenericPatchRecord{100, patch}, tavmir_store::store::GenericPatchRecord{101, patch}});
  // The 2 counts matching lines since the test began: the write above and this one. The pause that
  // follows gives a wrong third write time to show up in the count.
  ASSERT_TRUE(f.lines.wait_for(kSaved, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.lines.count_starting("Persisting settings to storage..."), 2u);

  // A failing write keeps the previous rows.
  const std::string before = f.rows();
  // The trigger lets the write begin and fails it at an insert. As a write replaces the old rows,
  // they survive only if their removal is undone together with the failed insert.
  f.sql("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  f.apply(R"({"kind":"settings.show_timeline_diagnostics.toggle"})");
  ASSERT_TRUE(f.lines.wait_for("Failed to save settings to storage: "));
  // The text given to RAISE must reach the log, so that the line names the database's reason.
  EXPECT_NE(f.lines.first_starting("Failed to save settings to storage: ").find("refused"), std::string::npos);
  EXPECT_EQ(f.rows(), before);
}

TEST(SettingsActor, ASettingsPatchAheadOfTheLoadNeverWritesTheDefaults) {
  SettingsFixture f;
  f.seed("INSERT INTO settings VALUES ('show_timeline_diagnostics', 'true');");
  const std::string before = f.rows();
  f.start();
  ASSERT_TRUE(f.startup());
  // A page's change reaches the store before the loaded record does.
  f.apply(R"({"kind":"settings.show_recorder_preview_grid.update","show_recorder_preview_grid":true})");
  ASSERT_TRUE(f.lines.wait_for("Skipping settings write"));
  EXPECT_EQ(f.rows(), before);
  EXPECT_EQ(f.lines.count_starting("Persisting settings to storage..."), 0u);
  // Once loaded, the next change writes the stored value back with it.
  f.apply(f.startup_command);
  // The loaded record has the grid at its default, false, because no row was seeded for it. The
  // change is therefore sent a second time.
  f.apply(R"({"kind":"settings.show_recorder_preview_grid.update","show_recorder_preview_grid":true})");
  ASSERT_TRUE(f.lines.wait_for(kSaved));
  EXPECT_EQ(f.sql("SELECT value FROM settings WHERE key = 'show_timeline_diagnostics'"), "true\n");
  EXPECT_EQ(f.sql("SELECT value FROM settings WHERE key = 'show_recorder_preview_grid'"), "true\n");
}

}  // namespace settings_actor_test

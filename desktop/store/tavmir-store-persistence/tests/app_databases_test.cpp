/*
 * Tests the account, activity and settings databases on real files in temporary directories. Most
 * cases save through the library, look at the stored rows or raw bytes with plain SQL and file
 * reads, sometimes alter a row, and then load again through the same manager. The account session
 * cases start this binary a second time with a prepared environment, and the disabled child tests
 * do the checking there.
 */
#include "tavmir_store_persistence/app_databases.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support.hpp"
#include "tavmir_store/app.hpp"

namespace app_databases_test {

using namespace persistence_test;
namespace st = tavmir_store;
namespace account = tavmir_store_persistence::account;
namespace activity = tavmir_store_persistence::activity;
namespace settings = tavmir_store_persistence::settings;
using tavmir_sqlite_manager::SqliteManager;
using tavmir_test_support::TempDir;

SqliteManager open(const std::filesystem::path& path, std::vector<std::string> migrations) {
  return run(SqliteManager::open(path, std::move(migrations)));
}

// Nothing is saved here, so each load meets tables that the migrations made and that hold no rows;
// every value must come from the defaults.
TEST(AppDatabases, NewFilesLoadTheDefaults) {
  TempDir dir;
  EXPECT_EQ(run(account::load(open(dir / "account.db", account::migrations()))), account::AccountValues{});
  EXPECT_EQ(query(dir / "account.db", "SELECT name FROM sqlite_master WHERE name = 'account_values'"), "account_values\n");

  auto a = run(activity::load(open(dir / "activity.db", activity::migrations())));
  st::Activity expected_activity{};
  // A load sets `loaded` even when the file held nothing, so a plain default Activity would not
  // compare equal.
  expected_activity.loaded = true;
  EXPECT_TRUE(a == expected_activity);

  auto s = run(settings::load(open(dir / "settings.db", settings::migrations())));
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.show_timeline_diagnostics);
  EXPECT_TRUE(s.use_source_timestamps_synchronization);
  EXPECT_EQ(s.playback_quality, st::PlaybackQuality::Balanced);
  EXPECT_TRUE(s.show_floating_recorder_labels);
  EXPECT_FALSE(s.show_recorder_preview_grid);
  EXPECT_FALSE(s.teleprompter_transparency);
  EXPECT_EQ(s.preferred_video_encoder, st::VideoEncoderKind::HardwareLegacy);
  EXPECT_FALSE(s.preserve_original_cursor);
  EXPECT_TRUE(s.show_screen_capture_overlay);
}

// Saves twice through one manager: first with empty lists, then with filled ones. The second query
// must give a single line, so the later save replaces the row and does not add another.
TEST(AppDatabases, ActivityRoundTrips) {
  TempDir dir;
  auto manager = open(dir / "activity.db", activity::migrations());
  st::Activity a{};
  a.has_clicked_get_started = true;
  a.has_skipped_microphone_permissions = true;
  run(activity::save(manager, a));
  // An empty list is still written, as [], and its row is not left out.
  EXPECT_EQ(query(dir / "activity.db", "SELECT value FROM activity WHERE key = 'latest_project_sources_configs'"), "[]\n");

  // The repeated "a" is deliberate: affinities are an ordered list, and neither duplicates nor
  // order may be lost.
  a.latest_project_sources_configs.push_back(st::LatestProjectSourceConfig{st::SourceKind::Screen{true}, {"a", "a", "b"}});
  a.latest_project_sources_configs.push_back(st::LatestProjectSourceConfig{st::SourceKind::Microphone{}, {}});
  // p1 has no name, which must be stored as SQL NULL and not as empty text. The times end in .25
  // and .5, which a double holds exactly, so the comparison at the end can be exact.
  a.recent_projects.emplace("p1", st::RecentProject{"p1", std::nullopt, "/tmp/one.tvprojbundle", 1700000000.25});
  a.recent_projects.emplace("p2", st::RecentProject{"p2", "Two", "/tmp/two.tvprojbundle", 0.5});
  run(activity::save(manager, a));
  EXPECT_EQ(query(dir / "activity.db", "SELECT value FROM activity WHERE key = 'latest_project_sources_configs'"),
            "[{\"project_source_kind\":{\"kind\":\"Screen\",\"is_window\":true},\"preferred_source_affinities\":[\"a\",\"a\","
            "\"b\"]},{\"project_source_kind\":{\"kind\":\"Microphone\"},\"preferred_source_affinities\":[]}]\n");
  EXPECT_EQ(query(dir / "activity.db", "SELECT quote(name) FROM recent_projects WHERE project_id = 'p1'"), "NULL\n");
  auto loaded = run(activity::load(manager));
  // `a` was saved with `loaded` false, and the load returns it true; the flag tells of the load
  // and not of the stored data.
  a.loaded = true;
  EXPECT_TRUE(loaded == a);
}

// Pins the exact text of each row, since files already written must stay readable: changing a key,
// an enum's JSON form or the insertion order fails here.
TEST(AppDatabases, SettingsKeepTheirStoredForms) {
  TempDir dir;
  auto path = dir / "settings.db";
  auto manager = open(path, settings::migrations());
  st::Settings s{};
  s.playback_quality = st::PlaybackQuality::Fastest;
  s.teleprompter_transparency = std::numeric_limits<double>::quiet_NaN();  // kept out as null
  run(settings::save(manager, s));
  EXPECT_EQ(query(path, "SELECT key, value FROM settings ORDER BY rowid"),
            "show_timeline_diagnostics|false\nuse_source_timestamps_synchronization|true\n"
            "playback_quality|{\"kind\":\"Fastest\"}\nshow_floating_recorder_labels|true\nshow_recorder_preview_grid|false\n"
            "teleprompter_transparency|null\npreferred_video_encoder|{\"kind\":\"HardwareLegacy\"}\n"
            "preserve_original_cursor|false\nshow_screen_capture_overlay|true\n");
  // Fields are compared one by one because `s` holds a NaN, which equals nothing, not even itself.
  // It was written as null and so comes back as no value.
  auto loaded = run(settings::load(manager));
  EXPECT_FALSE(loaded.teleprompter_transparency);
  EXPECT_EQ(loaded.playback_quality, st::PlaybackQuality::Fastest);
  // The same record again: the same rows.
  const auto rows = query(path, "SELECT key, value FROM settings ORDER BY key");
  run(settings::save(manager, s));
  EXPECT_EQ(query(path, "SELECT key, value FROM settings ORDER BY key"), rows);

  // The encoders of earlier versions read as Hardware, and are written so from then on.
  for (const char* old : {"FFmpeg", "Native"}) {
    SCOPED_TRACE(old);
    // Puts the old name straight into the row, because the enum can no longer produce it. On the
    // second turn this overwrites the "Hardware" that the first turn saved.
    query(path, std::string("UPDATE settings SET value = '{\"kind\":\"") + old + "\"}' WHERE key = 'preferred_video_encoder'");
    auto read = run(settings::load(manager));
    EXPECT_EQ(read.preferred_video_encoder, st::VideoEncoderKind::Hardware);
    run(settings::save(manager, read));
    EXPECT_EQ(query(path, "SELECT value FROM settings WHERE key = 'preferred_video_encoder'"), "{\"kind\":\"Hardware\"}\n");
  }
  query(path, "UPDATE settings SET value = '0.25' WHERE key = 'teleprompter_transparency'");
  EXPECT_EQ(run(settings::load(manager)).teleprompter_transparency, 0.25);
}

// A bad value must stop the load with an exact message, and must not be replaced by a default or
// repaired in the file.
TEST(AppDatabases, ACorruptValueFailsTheLoadAndChangesNothing) {
  struct Case {
    const char* key;
    const char* value;
    std::string error;
  };
  // Three kinds of damage: an unknown variant, text that is not JSON, and valid JSON of the wrong
  // shape. Columns count from 1 up to the end of the offending token: in {"kind":"Ultra"} the
  // closing quote of "Ultra" is character 15.
  const std::vector<Case> cases = {
      {"playback_quality", "{\"kind\":\"Ultra\"}",
       "unknown variant `Ultra`, expected one of `Best`, `Balanced`, `Fast`, `Fastest` at line 1 column 15"},
      {"show_timeline_diagnostics", "yes", "expected value at line 1 column 1"},
      {"preferred_video_encoder", "\"Hardware\"",
       "invalid type: string \"Hardware\", expected internally tagged enum PersistedVideoEncoderKind at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    auto path = dir / "settings.db";
    auto manager = open(path, settings::migrations());
    // The defaults are saved first so that the UPDATE below finds a row to damage; the migrations
    // alone leave none.
    run(settings::save(manager, st::Settings{}));
    query(path, std::string("UPDATE settings SET value = '") + c.value + "' WHERE key = '" + c.key + "'");
    // Read after the damage is done, so the comparison covers only what the failed load itself
    // might write.
    const auto bytes = tavmir_test_support::read_file(path);
    EXPECT_EQ(error_of([&] { run(settings::load(manager)); }), c.error);
    EXPECT_EQ(tavmir_test_support::read_file(path), bytes);
  }
  TempDir dir;
  auto manager = open(dir / "activity.db", activity::migrations());
  // Nothing was saved to this file, so the row is inserted and not updated.
  query(dir / "activity.db", "INSERT INTO activity VALUES ('latest_project_sources_configs', '{}')");
  EXPECT_EQ(error_of([&] { run(activity::load(manager)); }), "invalid type: map, expected a sequence at line 1 column 0");
}

// ---------------------------------------------------------------------------------------
// The account session and the secret store. Each case runs in a child of this binary: a
// process talks to one session bus for its whole life.

account::AccountValues signed_in(std::string session) {
  return account::AccountValues{std::move(session), "user-1", "user@example.org", "https://example.org/me.png"};
}

// Disabled: run only as the child of AccountSession (--gtest_also_run_disabled_tests).
TEST(AccountChild, DISABLED_KeepsTheSessionInTheKeyring) {
  // Without this check, running the disabled tests by hand would write to the keyring of whoever
  // runs them.
  if (std::getenv("TAVMIR_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "only run by AccountSession";
  TempDir dir;
  auto path = dir / "account.db";
  auto manager = open(path, account::migrations());
  run(account::save(manager, signed_in("s3cret-session-token")));
  // Searches the raw bytes of the whole file, not just the row, so a clear copy anywhere in it
  // fails the test.
  EXPECT_EQ(tavmir_test_support::read_file(path).find("s3cret-session-token"), std::string::npos);
  const auto stored = query(path, "SELECT value FROM account_values WHERE key = 'account_session'");
  // The stored value is a JSON string, hence the quote before the prefix. rfind from position 0
  // can match only at the start.
  EXPECT_EQ(stored.rfind("\"tavmir-secret:", 0), 0u) << stored;
  EXPECT_EQ(run(account::load(manager)), signed_in("s3cret-session-token"));

  // A session that an earlier version wrote in clear is taken, then stored protected.
  query(path, "UPDATE account_values SET value = '\"plain-old-session\"' WHERE key = 'account_session'");
  auto values = run(account::load(manager));
  EXPECT_EQ(values.account_session, "plain-old-session");
  run(account::save(manager, values));
  EXPECT_EQ(tavmir_test_support::read_file(path).find("plain-old-session"), std::string::npos);
  EXPECT_EQ(run(account::load(manager)).account_session, "plain-old-session");

  // A reference the keyring does not know never becomes the session.
  query(path, "UPDATE account_values SET value = '\"tavmir-secret:/elsewhere/account.db\"' WHERE key = 'account_session'");
  // Only the session is lost: the load succeeds and the other account values are still there.
  auto lost = run(account::load(manager));
  EXPECT_FALSE(lost.account_session);
  EXPECT_EQ(lost.account_id, "user-1");

  // Only the values that are there get rows.
  run(account::save(manager, account::AccountValues{"only-session", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(query(path, "SELECT key FROM account_values"), "account_session\n");
  // Saving an empty record removes the row left by the save before it.
  run(account::save(manager, account::AccountValues{}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM account_values"), "0\n");
}

// With no secret store the save must still succeed: the session is dropped and not written in
// clear, and the other values are kept.
TEST(AccountChild, DISABLED_WithoutASecretStoreTheSessionIsNotKept) {
  if (std::getenv("TAVMIR_NO_KEYRING_CHILD") == nullptr) GTEST_SKIP() << "only run by AccountSession";
  TempDir dir;
  auto path = dir / "account.db";
  auto manager = open(path, account::migrations());
  run(account::save(manager, signed_in("s3cret-session-token")));
  EXPECT_EQ(tavmir_test_support::read_file(path).find("s3cret-session-token"), std::string::npos);
  auto values = run(account::load(manager));
  EXPECT_FALSE(values.account_session);
  EXPECT_EQ(values.account_email, "user@example.org");
}

TEST(AccountSession, ThroughAPrivateKeyring) {
  TempDir home;
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "run");
  // The XDG rules require the runtime directory to be accessible to its owner alone.
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  // dbus-run-session gives the child a bus of its own, and HOME and the XDG directories keep the
  // keyring's files inside the temporary directory. The link to this binary is resolved here
  // because inside the shell /proc/self/exe would name the shell; the path arrives there as $0.
  auto r = tavmir_test_support::run(
      {"dbus-run-session", "--", "sh", "-c",
       "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
       "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=AccountChild.DISABLED_KeepsTheSessionInTheKeyring",
       std::filesystem::read_symlink("/proc/self/exe").string()},
      {{"HOME", home.path().string()},
       {"XDG_DATA_HOME", (home / "data").string()},
       {"XDG_RUNTIME_DIR", (home / "run").string()},
       {"TAVMIR_KEYRING_CHILD", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The exit code is not enough: gtest also exits with 0 when the filter matches nothing or the
  // test skips itself, but then it reports 0 tests passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The bus address names a socket that does not exist, so the child cannot reach a secret service.
// DISPLAY is given no value because D-Bus can also find a session bus through the X display.
TEST(AccountSession, WithoutASecretStore) {
  auto r = tavmir_test_support::run({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=AccountChild.DISABLED_WithoutASecretStoreTheSessionIsNotKept"},
                                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                     {"DISPLAY", std::nullopt},
                                     {"TAVMIR_NO_KEYRING_CHILD", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace app_databases_test

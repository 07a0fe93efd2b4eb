/*
 * Reads and writes three small SQLite databases through one key-value scheme: a KeyTable supplies
 * the SQL, get_value decodes the JSON of one key and put_value encodes it. Each load reads its
 * keys inside a transaction that it never commits; each save clears its tables and inserts again,
 * and counts only once its final commit succeeds. The account session takes a detour through the
 * secret store, before the transaction on save and after it on load. Enums and source
 * configurations cross between state and stored form through from_state and into_state. The tables
 * of the matching migrations() must exist before a load or save runs.
 */
#include "tavmir_store_persistence/app_databases.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "json_column.hpp"
#include "secret_store.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/app.hpp"
#include "tavmir_store_persistence/convert.hpp"
#include "tavmir_store_persistence/persisted.hpp"

namespace tavmir_store_persistence {

namespace {

namespace st = tavmir_store;
using tavmir_sqlite_manager::params;
using tavmir_sqlite_manager::SqliteManager;
using tavmir_sqlite_manager::SqliteTransaction;
using detail::decode;
using detail::encode;

// One key-value table: its two statements.
struct KeyTable {
  // Takes the key as its one parameter and must return a column named "value", which get_value
  // reads by that name.
  const char* select;
  const char* insert;
  // Has no WHERE clause: it empties the whole table, including keys that the current code does not
  // know.
  const char* remove;
};

// An empty result means that the key has no row, which callers use to keep a default. T may itself
// be optional, and then a stored null comes back as a set outer optional with an empty inner one.
// The transaction and table are held by reference across the awaits, so both must outlive the
// task.
template <class T>
tavmir_async::Task<std::optional<T>> get_value(SqliteTransaction& tx, const KeyTable& table, std::string key) {
  auto row = co_await tx.fetch_optional(std::string(table.select), params(std::move(key)));
  if (!row) co_return std::nullopt;
  co_return decode<T>(row->text("value"));
}

// A plain INSERT on a primary key: the save must have cleared the table first, or a key already
// present makes this fail. The value is held by reference, so callers await the task in the same
// expression that creates it, which also keeps a temporary argument alive long enough.
template <class T>
tavmir_async::Task<void> put_value(SqliteTransaction& tx, const KeyTable& table, std::string key, const T& value) {
  co_await tx.execute(std::string(table.insert), params(std::move(key), encode(value)));
}

// Blocking work of the secret store, away from the runtime's threads.
template <class F>
tavmir_async::Task<std::invoke_result_t<F>> blocking(F job) {
  // The job is moved into the worker, so whatever it needs must be captured by value, as both
  // callers do with their strings.
  auto handle = tavmir_async::spawn_blocking(std::move(job));
  co_return co_await handle.join();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// account.db

namespace account {

namespace {

constexpr KeyTable kTable = {"SELECT value FROM account_values WHERE key = ?",
                             "INSERT INTO account_values (key, value) VALUES (?, ?)", "DELETE FROM account_values"};
constexpr std::string_view kTarget = "tavmir_store_persistence::account";
// A stored session with this mark is a reference into the secret store, not the session.
constexpr std::string_view kMark = "tavmir-secret:";

// The name under which the session is filed in the secret store: the absolute path of the
// database, or the path as given when it cannot be made absolute. For /data/account.db the stored
// row becomes "tavmir-secret:/data/account.db".
std::string reference_of(const SqliteManager& manager) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(manager.path(), ec);
  return (ec ? manager.path() : absolute).string();
}

}  // namespace

std::vector<std::string> migrations() { return {"CREATE TABLE account_values (key TEXT PRIMARY KEY, value TEXT)"}; }

tavmir_async::Task<AccountValues> load(SqliteManager manager) {
  AccountValues values;
  {
    // The block ends the transaction before the secret store is asked, so a slow lookup does not
    // hold the database.
    auto tx = co_await manager.begin();
    values.account_session = co_await get_value<std::string>(tx, kTable, std::string("account_session"));
    values.account_id = co_await get_value<std::string>(tx, kTable, std::string("account_id"));
    values.account_email = co_await get_value<std::string>(tx, kTable, std::string("account_email"));
    values.account_picture_url = co_await get_value<std::string>(tx, kTable, std::string("account_picture_url"));
  }
  // The reference is taken from the row, not computed from the current path, so a database file
  // that was moved still asks for the name it was saved under. With the 14 characters of the mark
  // cut off, "tavmir-secret:/data/account.db" gives "/data/account.db".
  if (values.account_session && values.account_session->starts_with(kMark)) {
    std::string reference = values.account_session->substr(kMark.size());
    // Cleared before the lookup, so that no failure below can return the reference itself as if it
    // were a session.
    values.account_session.reset();
    std::optional<std::string> session;
    std::string failure;
    // A missing secret and a lookup that throws end the same way: one error line and no session.
    // The id, email and picture address read above are still returned.
    try {
      auto lookup = [reference] { return secret_store::lookup(reference); };
      session = co_await blocking(std::move(lookup));
      if (!session) failure = "the secret store holds no session for it";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (session) {
      values.account_session = std::move(session);
    } else {
      tavmir_log::error(kTarget, "The stored account session cannot be unprotected ({}); the account stays signed out",
                        failure);
    }
  }
  co_return values;
}

// The secret is stored before the row that refers to it, so a reference is written only after the
// store call has succeeded. If that call throws, stored_session stays empty and the save goes on
// without a session row; the old row goes too, since the whole table is cleared.
tavmir_async::Task<void> save(SqliteManager manager, AccountValues values) {
  std::optional<std::string> stored_session;
  if (values.account_session) {
    std::string reference = reference_of(manager);
    std::string session = *values.account_session;
    try {
      auto keep = [reference, session] { secret_store::store(reference, session); };
      co_await blocking(std::move(keep));
      stored_session = std::string(kMark) + reference;
    } catch (const std::exception& e) {
      tavmir_log::warn(kTarget, "The account session is not kept: {}", e.what());
    }
  }
  auto tx = co_await manager.begin();
  // Deleted rows are overwritten on disk: a session written in clear by an earlier version
  // must not linger in a free page of the file.
  co_await tx.execute(std::string("PRAGMA secure_delete = ON"));
  co_await tx.execute(std::string(kTable.remove));
  if (stored_session) co_await put_value(tx, kTable, std::string("account_session"), *stored_session);
  if (values.account_id) co_await put_value(tx, kTable, std::string("account_id"), *values.account_id);
  if (values.account_email) co_await put_value(tx, kTable, std::string("account_email"), *values.account_email);
  if (values.account_picture_url) {
    co_await put_value(tx, kTable, std::string("account_picture_url"), *values.account_picture_url);
  }
  co_await tx.commit();
}

}  // namespace account

// ---------------------------------------------------------------------------------------
// activity.db

namespace activity {

namespace {

// Covers the flags and the source configurations only; recent_projects has columns of its own and
// is read, cleared and filled by separate statements.
constexpr KeyTable kTable = {"SELECT value FROM activity WHERE key = ?",
                             "INSERT INTO activity (key, value) VALUES (?, ?)", "DELETE FROM activity"};

// A column that must hold a value; NULL is an error rather than an empty one.
template <class T>
T required(std::optional<T> value, std::string_view column) {
  // Needed even for project_id, because SQLite accepts NULL in a TEXT PRIMARY KEY column.
  if (!value) throw tavmir::Error("unexpected null in column " + std::string(column) + " of recent_projects");
  return std::move(*value);
}

// Only the name may be NULL. A NULL in another column throws, which fails the whole load rather
// than skipping the row.
st::RecentProject recent_of(const tavmir_sqlite_manager::Row& row) {
  st::RecentProject recent{};
  recent.id = required(row.optional_text("project_id"), "project_id");
  recent.name = row.optional_text("name");
  recent.path = required(row.optional_text("path"), "path");
  recent.last_opened_at = required(row.optional_f64("last_opened_at"), "last_opened_at");
  return recent;
}

}  // namespace

std::vector<std::string> migrations() {
  return {"CREATE TABLE activity (key TEXT PRIMARY KEY, value TEXT)",
          "CREATE TABLE recent_projects (project_id TEXT PRIMARY KEY, name TEXT, path TEXT, last_opened_at REAL)"};
}

tavmir_async::Task<st::Activity> load(SqliteManager manager) {
  st::Activity activity{};
  auto tx = co_await manager.begin();
  // flags and names are parallel arrays: entry i of one belongs to entry i of the other. A new
  // flag needs an entry in both at the same position, a higher loop bound and a put_value in save.
  bool* flags[] = {&activity.has_clicked_get_started, &activity.has_skipped_screen_recording_permissions,
                   &activity.has_skipped_camera_permissions, &activity.has_skipped_microphone_permissions,
                   &activity.has_skipped_accessibility_permissions};
  const char* names[] = {"has_clicked_get_started", "has_skipped_screen_recording_permissions",
                         "has_skipped_camera_permissions", "has_skipped_microphone_permissions",
                         "has_skipped_accessibility_permissions"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (auto v = co_await get_value<bool>(tx, kTable, std::string(names[i]))) *flags[i] = *v;
  }
  if (auto configs = co_await get_value<std::vector<PersistedLatestProjectSourceConfig>>(
          tx, kTable, std::string("latest_project_sources_configs"))) {
    for (auto& config : *configs) activity.latest_project_sources_configs.push_back(into_state(std::move(config)));
  }
  auto rows = co_await tx.fetch_all(std::string("SELECT project_id, name, path, last_opened_at FROM recent_projects"));
  for (const auto& row : rows) {
    auto recent = recent_of(row);
    // Copied first because recent is moved from in the call that also needs its id as the key.
    std::string id = recent.id;
    activity.recent_projects.insert_or_assign(std::move(id), std::move(recent));
  }
  // Reached only when every read and decode succeeded; an error earlier leaves the function by
  // exception, without a partly filled record.
  activity.loaded = true;
  co_return activity;
}

// The activity is held by reference across every await, so the caller must keep it alive and
// unchanged until the task ends. Its loaded mark is not stored; load sets it itself.
tavmir_async::Task<void> save(SqliteManager manager, const st::Activity& activity) {
  auto tx = co_await manager.begin();
  co_await tx.execute(std::string(kTable.remove));
  co_await tx.execute(std::string("DELETE FROM recent_projects"));
  co_await put_value(tx, kTable, std::string("has_clicked_get_started"), activity.has_clicked_get_started);
  co_await put_value(tx, kTable, std::string("has_skipped_screen_recording_permissions"),
                     activity.has_skipped_screen_recording_permissions);
  co_await put_value(tx, kTable, std::string("has_skipped_camera_permissions"), activity.has_skipped_camera_permissions);
  co_await put_value(tx, kTable, std::string("has_skipped_microphone_permissions"),
                     activity.has_skipped_microphone_permissions);
  co_await put_value(tx, kTable, std::string("has_skipped_accessibility_permissions"),
                     activity.has_skipped_accessibility_permissions);
  std::vector<PersistedLatestProjectSourceConfig> configs;
  configs.reserve(activity.latest_project_sources_configs.size());
  for (const auto& config : activity.latest_project_sources_configs) configs.push_back(from_state(config));
  co_await put_value(tx, kTable, std::string("latest_project_sources_configs"), configs);
  for (const auto& [key, recent] : activity.recent_projects) {
    // The row takes recent.id, not the map key, and load builds its keys from that column. Two
    // entries with the same id would collide on the primary key.
    co_await tx.execute(std::string("INSERT INTO recent_projects (project_id, name, path, last_opened_at) VALUES (?, ?, ?, ?)"),
                        params(recent.id, recent.name, recent.path, recent.last_opened_at));
  }
  co_await tx.commit();
}

}  // namespace activity

// ---------------------------------------------------------------------------------------
// settings.db

namespace settings {

namespace {

constexpr KeyTable kTable = {"SELECT value FROM settings WHERE key = ?",
                             "INSERT INTO settings (key, value) VALUES (?, ?)", "DELETE FROM settings"};

}  // namespace

std::vector<std::string> migrations() { return {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"}; }

// Each key is read on its own, so a setting added later needs no migration: older files have no
// row for it and the default stays.
tavmir_async::Task<st::Settings> load(SqliteManager manager) {
  st::Settings settings{};  // the defaults of a key without a row
  auto tx = co_await manager.begin();
  if (auto v = co_await get_value<bool>(tx, kTable, std::string("show_timeline_diagnostics"))) {
    settings.show_timeline_diagnostics = *v;
  }
  if (auto v = co_await get_value<bool>(tx, kTable, std::string("use_source_timestamps_synchronization"))) {
    settings.use_source_timestamps_synchronization = *v;
  }
  if (auto v = co_await get_value<PersistedPlaybackQuality>(tx, kTable, std::string("playback_quality"))) {
    settings.playback_quality = into_state(*v);
  }
  if (auto v = co_await get_value<bool>(tx, kTable, std::string("show_floating_recorder_labels"))) {
    settings.show_floating_recorder_labels = *v;
  }
  if (auto v = co_await get_value<bool>(tx, kTable, std::string("show_recorder_preview_grid"))) {
    settings.show_recorder_preview_grid = *v;
  }
  // Here a stored null is a value: it replaces the default with an empty setting, and only a
  // missing row keeps the default. The encoder below treats null the other way.
  if (auto v = co_await get_value<std::optional<double>>(tx, kTable, std::string("teleprompter_transparency"))) {
    settings.teleprompter_transparency = *v;
  }
  // A stored null keeps the default.
  if (auto v = co_await get_value<std::optional<PersistedVideoEncoderKind>>(tx, kTable,
                                                                            std::string("preferred_video_encoder"))) {
    // The outer optional says that a row exists, the inner one that it is not null; only then is
    // there an encoder to convert.
    if (*v) settings.preferred_video_encoder = into_state(**v);
  }
  if (auto v = co_await get_value<bool>(tx, kTable, std::string("preserve_original_cursor"))) {
    settings.preserve_original_cursor = *v;
  }
  if (auto v = co_await get_value<bool>(tx, kTable, std::string("show_screen_capture_overlay"))) {
    settings.show_screen_capture_overlay = *v;
  }
  settings.loaded = true;
  co_return settings;
}

// Writes every setting, even one still at its default, so after the first save a changed default
// in the code no longer reaches this file. As in the other saves, the record must stay alive until
// the task ends.
tavmir_async::Task<void> save(SqliteManager manager, const st::Settings& settings) {
  auto tx = co_await manager.begin();
  co_await tx.execute(std::string(kTable.remove));
  co_await put_value(tx, kTable, std::string("show_timeline_diagnostics"), settings.show_timeline_diagnostics);
  co_await put_value(tx, kTable, std::string("use_source_timestamps_synchronization"),
                     settings.use_source_timestamps_synchronization);
  // The converted enum is a temporary that lives until the end of this statement, await included,
  // so the reference in put_value stays valid.
  co_await put_value(tx, kTable, std::string("playback_quality"), from_state(settings.playback_quality));
  co_await put_value(tx, kTable, std::string("show_floating_recorder_labels"), settings.show_floating_recorder_labels);
  co_await put_value(tx, kTable, std::string("show_recorder_preview_grid"), settings.show_recorder_preview_grid);
  co_await put_value(tx, kTable, std::string("teleprompter_transparency"), settings.teleprompter_transparency);
  co_await put_value(tx, kTable, std::string("preferred_video_encoder"), from_state(settings.preferred_video_encoder));
  co_await put_value(tx, kTable, std::string("preserve_original_cursor"), settings.preserve_original_cursor);
  co_await put_value(tx, kTable, std::string("show_screen_capture_overlay"), settings.show_screen_capture_overlay);
  // Until this succeeds the file keeps its previous rows, despite the delete at the top.
  co_await tx.commit();
}

}  // namespace settings

}  // namespace tavmir_store_persistence

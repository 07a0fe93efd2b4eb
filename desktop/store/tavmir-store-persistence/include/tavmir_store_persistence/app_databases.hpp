#pragma once

// The application's own databases: "account.db" (the signed-in user), "activity.db" (the
// onboarding flags, the recent projects and the sources of the latest project) and
// "settings.db". Values are kept per key as compact JSON; a load keeps the default of a
// key without a row, a save deletes every row and writes the record again in one
// transaction. The owners open the files with SqliteManager::open and the module's list.

#include <optional>
#include <string>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_sqlite_manager/manager.hpp"

namespace tavmir_store {
struct Activity;
struct Settings;
}  // namespace tavmir_store

namespace tavmir_store_persistence::account {

struct AccountValues {
  std::optional<std::string> account_session;
  std::optional<std::string> account_id;
  std::optional<std::string> account_email;
  std::optional<std::string> account_picture_url;

  bool operator==(const AccountValues&) const = default;
};

std::vector<std::string> migrations();

// The session is kept in the desktop's secret store; the database holds only a marked
// reference to it. A value without the mark is a session written in clear by an earlier
// version: it is taken as the session (and stored protected by the next save). A marked
// value whose secret cannot be found leaves the account signed out, with an error line.
tavmir_async::Task<AccountValues> load(tavmir_sqlite_manager::SqliteManager manager);
// Without a secret store the session is not kept (a warning says so); the other values are.
tavmir_async::Task<void> save(tavmir_sqlite_manager::SqliteManager manager, AccountValues values);

}  // namespace tavmir_store_persistence::account

namespace tavmir_store_persistence::activity {

std::vector<std::string> migrations();
// The five flags, the latest project source configurations and the recent projects, with
// `loaded` set; the other fields of the record are at their defaults.
tavmir_async::Task<tavmir_store::Activity> load(tavmir_sqlite_manager::SqliteManager manager);
tavmir_async::Task<void> save(tavmir_sqlite_manager::SqliteManager manager, const tavmir_store::Activity& activity);

}  // namespace tavmir_store_persistence::activity

namespace tavmir_store_persistence::settings {

std::vector<std::string> migrations();
tavmir_async::Task<tavmir_store::Settings> load(tavmir_sqlite_manager::SqliteManager manager);
tavmir_async::Task<void> save(tavmir_sqlite_manager::SqliteManager manager, const tavmir_store::Settings& settings);

}  // namespace tavmir_store_persistence::settings

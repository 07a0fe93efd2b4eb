/*
 * Keeps the activity record on disk in step with the one in the store. spawn subscribes and starts
 * run, which opens the database, sends the loaded record to the store as a command and then loops
 * over store updates. An update serves only as a signal that something changed: save reads the
 * whole record from the store again and writes that. Saves are held back until the store shows the
 * loaded record, because an earlier one would put the store's starting values over the saved rows.
 */
#include "process/main/runtime/actors/activity/actor.hpp"

#include <utility>

#include "process/main/runtime/actors/store_filters.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sqlite_manager/manager.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store_persistence/app_databases.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::activity {

namespace {

using tavmir_store::manager::StoreManager;
using tavmir_store::manager::StoreUpdate;
using tavmir_store::manager::UpdateReceiver;
using tavmir_sqlite_manager::SqliteManager;

// Call it only inside a catch handler: the text comes from the exception being handled at that
// moment.
std::string current_error_text() { return tavmir::Error::from_current().alternate_form(); }

tavmir_async::Task<SqliteManager> open_database() {
  std::filesystem::path path;
  // The try covers the path lookup alone, so this context is not put on errors from opening the
  // file or running its migrations.
  try {
    path = tavmir::util::directory::activity_db_path();
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(),
                                      "Failed to obtain the path for the activity storage database file.");
  }
  co_return co_await SqliteManager::open(std::move(path), tavmir_store_persistence::activity::migrations());
}

// Reads the database and hands its values to the store.
tavmir_async::Task<void> start_up(const SqliteManager& database, const command::CommandActorHandle& commands) {
  tavmir_store::Activity loaded = co_await tavmir_store_persistence::activity::load(database);
  auto command = tavmir_store::GenericCommandBuilder()
                     .kind(tavmir_store::CommandKind::AppActivityUpdate{std::move(loaded)})
                     .build();
  co_await commands.send(std::move(command));
}

// One complete state of the store's record, in one transaction; a failure leaves the rows
// of the previous save.
tavmir_async::Task<void> save(const StoreManager& store, const SqliteManager& database) {
  tavmir_log::info(kLogTarget, "Persisting activity to storage...");
  // The lambda returns by value, so the database write below works on a copy and later changes to
  // the store's record do not reach it.
  auto copy = [](const tavmir_store::store::Store& s) { return s.root.app.activity; };
  const auto view = store.view();
  tavmir_store::Activity activity = co_await view.read_with(copy);
  try {
    co_await tavmir_store_persistence::activity::save(database, activity);
  } catch (const std::exception& e) {
    // An abort ends the actor and must pass through. Other failures are logged and the loop goes
    // on; the next save writes the complete record again.
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to save activity to storage: {}", current_error_text());
    co_return;
  }
  tavmir_log::info(kLogTarget, "Activity updated and saved to storage.");
}

tavmir_async::Task<bool> store_shows_loaded(const StoreManager& store) {
  auto loaded = [](const tavmir_store::store::Store& s) { return s.root.app.activity.loaded; };
  const auto view = store.view();
  co_return co_await view.read_with(loaded);
}

}  // namespace

tavmir_async::Task<void> run(StoreManager store, UpdateReceiver updates, command::CommandActorHandle commands) {
  tavmir_log::info(kLogTarget, "Initializing activity...");
  // Optional because it is filled inside the try but has to live as long as the loop below.
  std::optional<SqliteManager> database;
  try {
    database = co_await open_database();
    co_await start_up(*database, commands);
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to initialize activity actor: {}", current_error_text());
    co_return;
  }

  // Changes seen before the store shows the loaded record: saved once it does.
  bool loaded = false;
  // For example, a first batch touches activity while loaded is false, so pending becomes true and
  // nothing is written. A second batch touches something else, but the store now shows the loaded
  // record: touched takes over pending and the save happens.
  bool pending = false;
  for (;;) {
    bool touched = false;
    try {
      StoreUpdate update = co_await updates.recv();
      touched = update_touches_activity(std::move(update));
      // The rest of a burst goes into the same save.
      const Drained rest = drain_ready(updates, update_touches_activity);
      touched = touched || rest.touched;
      if (rest.lagged != 0) tavmir_log::warn(kLogTarget, "Activity actor lagged store updates: {}", rest.lagged);
    } catch (const tavmir_async::Lagged& lagged) {
      tavmir_log::warn(kLogTarget, "Activity actor lagged store updates: {}", lagged.missed());
      // The missed updates can't be inspected, so one of them is assumed to have touched activity.
      touched = true;
    } catch (const tavmir_async::ChannelClosed& closed) {
      tavmir_log::error(kLogTarget, "Failed to receive store update in activity actor: {}", closed.what());
      co_return;
    }
    if (!loaded) {
      loaded = co_await store_shows_loaded(store);
      if (!loaded) {
        pending = pending || touched;
        continue;
      }
      // pending needs no reset: loaded stays true from here on, so this block is not entered
      // again.
      touched = touched || pending;
    }
    if (touched) co_await save(store, *database);
  }
}

void spawn(const StoreManager& store, command::CommandActorHandle commands) {
  // Subscribed before anything is read, so that no change made meanwhile is missed.
  tavmir_async::spawn(run(store, store.subscribe(), std::move(commands))).detach();
}

}  // namespace tavmir::process::main::runtime::actors::activity

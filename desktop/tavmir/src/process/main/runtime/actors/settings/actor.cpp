#include "process/main/runtime/actors/settings/actor.hpp"

#include <filesystem>
#include <optional>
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

namespace tavmir::process::main::runtime::actors::settings {

namespace {

using tavmir_sqlite_manager::SqliteManager;
using tavmir_store::manager::StoreManager;
using tavmir_store::manager::StoreUpdate;
using tavmir_store::manager::UpdateReceiver;

std::string settings_error_text() { return tavmir::Error::from_current().alternate_form(); }

tavmir_async::Task<SqliteManager> open_settings_database() {
  std::filesystem::path path;
  try {
    path = tavmir::util::directory::settings_db_path();
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(),
                                      "Failed to obtain the path for the settings storage database file.");
  }
  co_return co_await SqliteManager::open(std::move(path), tavmir_store_persistence::settings::migrations());
}

tavmir_async::Task<void> load_into_store(const SqliteManager& database, const command::CommandActorHandle& commands) {
  tavmir_store::Settings loaded = co_await tavmir_store_persistence::settings::load(database);
  loaded.loaded = true;
  auto command =
      tavmir_store::GenericCommandBuilder().kind(tavmir_store::CommandKind::SettingsUpdate{std::move(loaded)}).build();
  co_await commands.send(std::move(command));
}

// The whole record in one transaction; a failure leaves the rows of the previous save.
tavmir_async::Task<void> persist(const StoreManager& store, const SqliteManager& database) {
  auto copy = [](const tavmir_store::store::Store& s) { return s.root.settings; };
  const auto view = store.view();
  tavmir_store::Settings settings = co_await view.read_with(copy);
  if (!settings.loaded) {
    // A settings patch that came before the stored values: writing now would put the
    // defaults over the user's file.
    tavmir_log::debug(kLogTarget, "Skipping settings write: the stored settings are not loaded yet");
    co_return;
  }
  tavmir_log::info(kLogTarget, "Persisting settings to storage...");
  try {
    co_await tavmir_store_persistence::settings::save(database, settings);
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to save settings to storage: {}", settings_error_text());
    co_return;
  }
  tavmir_log::info(kLogTarget, "Settings updated and saved to storage.");
}

}  // namespace

tavmir_async::Task<void> run(StoreManager store, UpdateReceiver updates, command::CommandActorHandle commands) {
  tavmir_log::info(kLogTarget, "Initializing settings...");
  std::optional<SqliteManager> database;
  try {
    database = co_await open_settings_database();
    co_await load_into_store(*database, commands);
  } catch (const std::exception& e) {
    if (tavmir_async::is_abort(e)) throw;
    tavmir_log::error(kLogTarget, "Failed to initialize settings actor: {}", settings_error_text());
    co_return;
  }

  for (;;) {
    bool touched = false;
    try {
      StoreUpdate update = co_await updates.recv();
      touched = update_touches_settings(std::move(update));
      // The rest of a burst goes into the same save.
      const Drained rest = drain_ready(updates, update_touches_settings);
      touched = touched || rest.touched;
      if (rest.lagged != 0) tavmir_log::warn(kLogTarget, "Settings actor lagged store updates: {}", rest.lagged);
    } catch (const tavmir_async::Lagged& lagged) {
      tavmir_log::warn(kLogTarget, "Settings actor lagged store updates: {}", lagged.missed());
      touched = true;
    } catch (const tavmir_async::ChannelClosed& closed) {
      tavmir_log::error(kLogTarget, "Failed to receive store update in settings actor: {}", closed.what());
      co_return;
    }
    if (touched) co_await persist(store, *database);
  }
}

void spawn(const StoreManager& store, command::CommandActorHandle commands) {
  // Subscribed before anything is read, so that no change made meanwhile is missed.
  tavmir_async::spawn(run(store, store.subscribe(), std::move(commands))).detach();
}

}  // namespace tavmir::process::main::runtime::actors::settings

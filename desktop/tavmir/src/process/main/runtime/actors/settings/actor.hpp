#pragma once

// The settings actor: the user's application settings kept in "settings.db" across starts.
// At start-up it reads the nine stored values once and hands them to the store as one
// "settings.update" with `loaded` set; then it rewrites all nine rows after every store
// batch that patches the settings, and after a lag. It never writes while the store's
// record is not loaded, so the defaults never replace what the user stored.

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::settings {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::settings";

// Subscribes to the store's updates now, then runs the actor as a task of the current
// runtime without waiting for it.
void spawn(const tavmir_store::manager::StoreManager& store, command::CommandActorHandle commands);

// The actor itself, over a subscription made before anything was read. A failed start is
// logged as "Failed to initialize settings actor: " and ends it; so does the end of the
// store's updates.
tavmir_async::Task<void> run(tavmir_store::manager::StoreManager store, tavmir_store::manager::UpdateReceiver updates,
                             command::CommandActorHandle commands);

}  // namespace tavmir::process::main::runtime::actors::settings

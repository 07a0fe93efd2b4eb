#pragma once

// The activity actor: the store's activity record (the first-run wizard's flags, the
// recent projects, the latest source configurations) kept in "activity.db" across starts.
// At start-up it reads the database once and hands the values to the store as one
// "app.activity.update"; then it rewrites the whole record after every store batch that
// touches it, and after a lag. Nothing is saved before the store shows the loaded record:
// a change seen before that is saved once right after.

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::activity {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::activity";

// Subscribes to the store's updates now, then runs the actor as a task of the current
// runtime without waiting for it.
void spawn(const tavmir_store::manager::StoreManager& store, command::CommandActorHandle commands);

// The actor itself, over a subscription made before anything was read. It logs its own
// failure ("Failed to initialize activity actor: ") and ends; it also ends when the
// store's updates end.
tavmir_async::Task<void> run(tavmir_store::manager::StoreManager store, tavmir_store::manager::UpdateReceiver updates,
                             command::CommandActorHandle commands);

}  // namespace tavmir::process::main::runtime::actors::activity

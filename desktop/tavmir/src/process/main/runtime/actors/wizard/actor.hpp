#pragma once

// The first-run wizard actor: once per start it waits until the store holds the stored
// activity flags and the permission states, and opens the wizard when a step is still
// open ("app.wizard_dialog.open"). Then it ends.

#include <chrono>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"
#include "util/wait.hpp"

namespace tavmir_store {
struct Activity;
struct Permissions;
}  // namespace tavmir_store

namespace tavmir::process::main::runtime::actors::wizard {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::wizard";
inline constexpr std::chrono::seconds kLoadTimeout{5};

// Whether every step is done: get started clicked, and each permission granted or its
// step skipped.
bool all_steps_done(const tavmir_store::Activity& activity, const tavmir_store::Permissions& permissions);

// Starts the single pass on the current runtime. `clock` must live as long as the task.
void spawn(const tavmir_store::manager::StoreManager& store, command::CommandActorHandle commands,
           std::chrono::milliseconds timeout = kLoadTimeout,
           const tavmir::util::wait::WaitClock& clock = tavmir::util::wait::steady_clock());

// The pass; logs its own failure ("Failed to initialize wizard actor: ").
tavmir_async::Task<void> run(tavmir_store::manager::StoreManager store, command::CommandActorHandle commands,
                             std::chrono::milliseconds timeout, const tavmir::util::wait::WaitClock& clock);

}  // namespace tavmir::process::main::runtime::actors::wizard

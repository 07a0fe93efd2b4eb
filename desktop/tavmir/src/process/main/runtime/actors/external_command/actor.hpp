#pragma once

// The external command actor: the running instance's receiver of what a second start hands
// over (a project path or a deep link). Each request becomes the command the front end
// would send for it ("request.project.open", "request.deep_link.open"), and the main
// window then comes to the front. Requests are passed on unchecked: their receivers check.

#include <memory>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::process::main::runtime::actors::external_command {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::external_command";

using ExternalMessages = tavmir_async::broadcast::Receiver<tavmir::ipc::manager::ExternalMessage>;

// Subscribes to the IPC manager's requests of second starts (none published before this
// is seen), then starts the actor on the current runtime; it ends when that broadcast ends.
tavmir_async::Task<void> spawn(const tavmir::ipc::manager::IpcManagerHandle& ipc, command::CommandActorHandle commands,
                               window::WindowActorHandle window);

// The loop over a subscription.
tavmir_async::Task<void> run(ExternalMessages messages, command::CommandActorHandle commands,
                             window::WindowActorHandle window);

}  // namespace tavmir::process::main::runtime::actors::external_command

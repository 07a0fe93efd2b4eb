#pragma once

// The player actor: a session of a project's media played side by side by one "player"
// service, each medium on the window channel named after it; media still being written
// are handed over once the store says they are ready.

#include <chrono>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/player/handle.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "service/handle.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::player {

struct PlayerActorOptions {
  tavmir::service::handle::SpawnOptions service;
  std::chrono::milliseconds ready_check_period{100};
};

// Makes the queue (100) and the stop pair and starts the actor detached on the current
// runtime. Nothing is spawned before the first registration.
PlayerActorHandle spawn(tavmir::ipc::manager::IpcManagerHandle ipc, command::CommandActorHandle commands,
                        tavmir_shared_pool::ConsumerPool pool, window::WindowActorHandle window,
                        tavmir_store::manager::StoreManager store, PlayerActorOptions options = {});

}  // namespace tavmir::process::main::runtime::actors::player

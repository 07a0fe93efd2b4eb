#pragma once

// The source detect actor: the store's capture sources kept in step with the machine by one
// "source_detect" service, which is started again when it dies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/playback/actor.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_source_detect_actor_model/source_detect_interface.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::process::main::runtime::actors::source_detect {

inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::source_detect";

// The requests and the handle (source_detect.tvs). The actor ends, and its service with it,
// once the last clone of the handle that `spawn` gave has gone.

struct SourceDetectActorOptions {
  tavmir::service::handle::SpawnOptions service;
  playback::RestartPolicy restarts;
};

// Makes the queue (8) and starts the actor detached on the current runtime; the actor
// starts its service.
SourceDetectActorHandle spawn(tavmir::ipc::manager::IpcManagerHandle ipc, command::CommandActorHandle commands,
                              SourceDetectActorOptions options = {});

tavmir_store::SourceUpdate source_update_from_metadata(const tavmir_store::service::SourceMetadata& metadata);

// A disconnected window is a removal (its id); everything else a source. Both keep the order.
std::pair<std::vector<tavmir_store::SourceUpdate>, std::vector<std::string>> split_source_updates(
    std::vector<tavmir_store::SourceUpdate> updates);

}  // namespace tavmir::process::main::runtime::actors::source_detect

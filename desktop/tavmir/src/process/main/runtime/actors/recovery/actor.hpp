#pragma once

// The recovery actor: repairs the files of recordings that were interrupted. Each accepted
// request runs one "recover_media" task on the media's stored location and reports its
// course in the store (the recovery dialog, `Recovering`, then `Ready` with the duration or
// `Error`; a run cut short, or one the drive had no room for, leaves it `Recovering` for the
// next open to repair). The actor only sends commands; a media is recovered once at a time
// (a copy of the project holds media of the same ids, each recovered on its own).

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_recovery_actor_model/recovery_interface.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::recovery {

inline constexpr std::size_t kRecoveryQueueCapacity = 32;
inline constexpr const char* kRecoveryLogTarget = "tavmir::process::main::runtime::actors::recovery";

// The requests and the handle are generated from recovery.tvs: start_recovery(project_id,
// media_id) waits for room only, and throws tavmir_async::ChannelClosed ("channel closed")
// once the actor has ended.

// The recoveries running, as (project id, media id).
using InProgress = std::shared_ptr<tavmir_async::Mutex<std::set<std::pair<std::string, std::string>>>>;

struct RecoveryParts {
  tavmir_store::manager::StoreManager store;
  task::TaskActorHandle tasks;
  command::CommandActorHandle commands;
};

// The recovery of one media, to its end (it leaves `in_progress` then, unless the command
// actor has gone).
tavmir_async::Task<void> recover_media(std::string media_id, std::string project_id, InProgress in_progress,
                                       RecoveryParts parts);

// Starts the actor on the current runtime. With `recoveries_enabled` false each accepted
// request is logged ("Media recovery is not part of this build yet, media_id: ") and dropped
// before anything is sent: the media keeps its status and is asked about again next time.
RecoveryActorHandle spawn(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                          command::CommandActorHandle commands, bool recoveries_enabled);

}  // namespace tavmir::process::main::runtime::actors::recovery

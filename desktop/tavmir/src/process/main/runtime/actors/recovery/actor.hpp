#pragma once

// The recovery actor: repairs the files of recordings that were interrupted. Each accepted
// request runs one "recover_media" task on the media's stored location and reports its
// course in the store (the recovery dialog, `Recovering`, then `Ready` with the duration or
// `Error`; a run cut short leaves it `Recovering` for the next open to repair, and so does one
// the drive had no room for, unless a save of its project shows the room back first: then it
// is tried again in the session). The actor only sends commands; a media is recovered once at
// a time (a copy of the project holds media of the same ids, each recovered on its own).

#include <cstddef>
#include <filesystem>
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
// media_id) and room_again(project_id) wait for room only, and throw
// tavmir_async::ChannelClosed ("channel closed") once the actor has ended.

// The recoveries running, as (project id, media id); and those that the drive had no room
// for, until a save of their project shows it has.
using InProgress = std::shared_ptr<tavmir_async::Mutex<std::set<std::pair<std::string, std::string>>>>;
using WaitingForRoom = InProgress;

struct RecoveryParts {
  tavmir_store::manager::StoreManager store;
  task::TaskActorHandle tasks;
  command::CommandActorHandle commands;
  WaitingForRoom waiting = std::make_shared<WaitingForRoom::element_type>();
};

// The recovery of one media, to its end (it leaves `in_progress` then, unless the command
// actor has gone). `again`: a repair that waited for room, its media in the dialog and
// `Recovering` already, which it does not send again.
tavmir_async::Task<void> recover_media(std::string media_id, std::string project_id, InProgress in_progress,
                                       RecoveryParts parts, bool again = false);

// Whether the drive of `file` has room for a copy of it (a repair's need); false when either
// cannot be read.
bool has_room_for_copy(const std::filesystem::path& file);

// Starts the actor on the current runtime. With `recoveries_enabled` false each accepted
// request is logged ("Media recovery is not part of this build yet, media_id: ") and dropped
// before anything is sent: the media keeps its status and is asked about again next time.
RecoveryActorHandle spawn(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                          command::CommandActorHandle commands, bool recoveries_enabled);

}  // namespace tavmir::process::main::runtime::actors::recovery

#pragma once

// The recovery actor: repairs the files of recordings that were interrupted. Each accepted
// request runs one "recover_media" task on the media's stored location and reports its
// course in the store (the recovery dialog, `Recovering`, then `Ready` with the duration or
// `Error`; a run cut short leaves it `Recovering` for the next open to repair, and so does one
// the drive had no room for, unless the room comes back in the session: its drive is looked at
// every few seconds while it waits, and at each good save of its project). The actor only sends
// commands; a media is recovered once at a time (a copy of the project holds media of the same
// ids, each recovered on its own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_recovery_actor_model/recovery_interface.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::recovery {

inline constexpr std::size_t kRecoveryQueueCapacity = 32;
inline constexpr const char* kRecoveryLogTarget = "tavmir::process::main::runtime::actors::recovery";

// The requests and the handle are generated from recovery.tvs: start_recovery(project_id,
// media_id) and room_again(project_id) wait for room only, and throw
// tavmir_async::ChannelClosed ("channel closed") once the actor has ended.

// The recoveries running, as (project id, media id).
using InProgress = std::shared_ptr<tavmir_async::Mutex<std::set<std::pair<std::string, std::string>>>>;

// The repairs that the drive had no room for, until it has; `woken`: those woken for room and
// still running, whose copies the free space does not show yet (no more are woken meanwhile);
// `watching`: the drive is looked at while any waits.
struct Waiting {
  std::set<std::pair<std::string, std::string>> media;
  std::size_t woken = 0;
  bool watching = false;
};
using WaitingForRoom = std::shared_ptr<tavmir_async::Mutex<Waiting>>;

// How a waiting repair looks for room: every `look_every` while it waits, and woken only where
// its copy leaves `margin` bytes free besides (the drive may hold a take being recorded; on a
// small drive a sixteenth of it).
struct RoomWatch {
  tavmir_async::Duration look_every = std::chrono::seconds(2);
  std::uint64_t margin = std::uint64_t{128} << 20;
};

struct RecoveryParts {
  tavmir_store::manager::StoreManager store;
  task::TaskActorHandle tasks;
  command::CommandActorHandle commands;
  RoomWatch watch;
  WaitingForRoom waiting = std::make_shared<WaitingForRoom::element_type>();
};

// The recovery of one media, to its end (it leaves `in_progress` then, unless the command
// actor has gone). `again`: a repair that waited for room, its media in the dialog and
// `Recovering` already, which it does not send again.
tavmir_async::Task<void> recover_media(std::string media_id, std::string project_id, InProgress in_progress,
                                       RecoveryParts parts, bool again = false);

// Which of `files` (in order) the room of their drives holds together: each a copy of its size
// with `margin` bytes free besides (a sixteenth of a drive smaller than 16 margins), the room
// taken by those before it on the same drive. A file or drive that cannot be read has none.
std::vector<bool> room_for_copies(const std::vector<std::filesystem::path>& files, std::uint64_t margin);

// Starts the actor on the current runtime. With `recoveries_enabled` false each accepted
// request is logged ("Media recovery is not part of this build yet, media_id: ") and dropped
// before anything is sent: the media keeps its status and is asked about again next time.
RecoveryActorHandle spawn(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                          command::CommandActorHandle commands, bool recoveries_enabled, RoomWatch watch = {});

}  // namespace tavmir::process::main::runtime::actors::recovery

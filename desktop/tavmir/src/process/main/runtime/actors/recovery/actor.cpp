#include "process/main/runtime/actors/recovery/actor.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "effempeg/effempeg.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::process::main::runtime::actors::recovery {

namespace {

using tavmir::tasks::recover_media::RecoverMediaTask;
using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using tavmir_store::MediaStatus;

tavmir_store::Scope recovery_media_scope(const std::string& project_id, const std::string& media_id) {
  tavmir_store::MediaScope scope;
  scope.project_id = project_id;
  scope.media_id = media_id;
  return tavmir_store::Scope::Media{std::move(scope)};
}

// A command with only its kind and scope.
GenericCommand follow_up(CommandKind kind, tavmir_store::Scope scope) {
  GenericCommand command;
  command.kind = std::move(kind);
  command.scope = std::move(scope);
  return command;
}

// The repair rewrites the file in place, and the media search follows links: only a regular
// file (by its own metadata) in a folder named "medias" (by its own metadata) is repaired,
// so a bundle's link cannot turn the repair onto another file of the user.
bool is_repairable_location(const std::filesystem::path& path) {
  struct stat file {};
  struct stat folder {};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  const std::filesystem::path parent = path.parent_path();
  if (parent.filename() != "medias") return false;
  return ::lstat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
}

// The text a media's `Error` status shows: a task's own message without its kind.
std::string failure_text(const tavmir::Error& error) {
  if (const auto* failed = error.find<tavmir_task::TaskFailure>()) {
    if (const auto* other = std::get_if<tavmir_task::TaskError::Other>(&failed->error().value)) return other->value;
  }
  return error.short_form();
}

// A run that ended without a verdict on the file: its worker died, it was cancelled or
// refused for now, or the task actor has gone (shutdown). The file was not found wanting.
bool unfinished(const tavmir::Error& error) {
  if (const auto* failed = error.find<tavmir_task::TaskFailure>()) {
    const auto& value = failed->error().value;
    return std::holds_alternative<tavmir_task::TaskError::Crashed>(value) ||
           std::holds_alternative<tavmir_task::TaskError::Cancelled>(value) ||
           std::holds_alternative<tavmir_task::TaskError::Busy>(value);
  }
  return error.find<tavmir_async::ChannelClosed>() != nullptr;
}

// A repair that the drive had no room for (its copy): the file was not found wanting, and is
// repaired once there is room.
bool out_of_room(const std::string& failure) {
  return failure.find(std::strerror(ENOSPC)) != std::string::npos ||
         failure.find(std::strerror(EDQUOT)) != std::string::npos;
}

// Sends one command; a closed queue ends the recovery with "Failed to send command".
tavmir_async::Task<void> send_recovery_command(const command::CommandActorHandle& commands, GenericCommand command) {
  try {
    co_await commands.send(std::move(command));
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("Failed to send command");
  }
}

tavmir_async::Task<void> release(const InProgress& in_progress, const std::string& project_id,
                                 const std::string& media_id) {
  auto guard = co_await in_progress->lock();
  guard->erase(std::pair(project_id, media_id));
}

// A repair woken for room has ended (or gone): others may be woken.
tavmir_async::Task<void> woken_ended(const RecoveryParts& parts) {
  auto guard = co_await parts.waiting->lock();
  if (guard->woken > 0) --guard->woken;
}

// The repairs that waited for room (of `project_id` only, when given) that the drive holds now,
// counted together, run again; a media that has left its project waits no more. None is woken
// while one woken before still runs: its copy is not all on the drive yet.
tavmir_async::Task<void> retry_waiting(std::optional<std::string> project_id, InProgress in_progress,
                                       RecoveryParts parts) {
  std::vector<std::pair<std::string, std::string>> waiting;
  {
    auto guard = co_await parts.waiting->lock();
    if (guard->woken > 0) co_return;
    for (const auto& key : guard->media) {
      if (!project_id || key.first == *project_id) waiting.push_back(key);
    }
  }
  if (waiting.empty()) co_return;
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::filesystem::path> files;
  std::vector<std::pair<std::string, std::string>> gone;
  {
    auto guard = co_await parts.store.state().read();
    const auto& projects = guard->root.projects;
    for (const auto& key : waiting) {
      std::optional<std::filesystem::path> location;
      if (auto project = projects.find(key.first); project != projects.end()) {
        auto media = project->second.medias.find(key.second);
        if (media != project->second.medias.end() && media->second.location) location = *media->second.location;
      }
      if (location) {
        keys.push_back(key);
        files.push_back(std::move(*location));
      } else {
        gone.push_back(key);
      }
    }
  }
  // The drive's answer may take a while: off the runtime's threads.
  const std::uint64_t margin = parts.watch.margin;
  auto looked = tavmir_async::spawn_blocking([files, margin] { return room_for_copies(files, margin); });
  const std::vector<bool> room = co_await looked.join();
  std::vector<std::pair<std::string, std::string>> woken;
  {
    auto guard = co_await parts.waiting->lock();
    for (const auto& key : gone) guard->media.erase(key);
    if (guard->woken > 0) co_return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (room[i] && guard->media.erase(keys[i]) > 0) woken.push_back(keys[i]);
    }
    guard->woken += woken.size();
  }
  for (const auto& [project, media_id] : woken) {
    bool taken = false;
    {
      auto guard = co_await in_progress->lock();
      // A request of the media's own (an open) repairs it already.
      taken = !guard->emplace(project, media_id).second;
    }
    if (taken) {
      co_await woken_ended(parts);
      continue;
    }
    tavmir_log::info(kRecoveryLogTarget, "The drive has room again: recovering media_id: {} again", media_id);
    tavmir_async::spawn(recover_media(media_id, project, in_progress, parts, true)).detach();
  }
}

// While a repair waits for room, its drive is looked at every `look_every`, whatever the saves do.
tavmir_async::Task<void> watch_room(InProgress in_progress, RecoveryParts parts) {
  for (;;) {
    co_await tavmir_async::sleep(parts.watch.look_every);
    {
      auto guard = co_await parts.waiting->lock();
      if (guard->media.empty()) {
        guard->watching = false;
        co_return;
      }
    }
    co_await retry_waiting(std::nullopt, in_progress, parts);
  }
}

// A repair that found no room waits, and the drive is watched for it.
tavmir_async::Task<void> wait_for_room(const InProgress& in_progress, const RecoveryParts& parts,
                                       const std::string& project_id, const std::string& media_id) {
  auto guard = co_await parts.waiting->lock();
  guard->media.emplace(project_id, media_id);
  if (guard->watching) co_return;
  guard->watching = true;
  tavmir_async::spawn(watch_room(in_progress, parts)).detach();
}

// Takes the requests one at a time; each accepted recovery runs on a task of its own.
struct RecoveryActor {
  InProgress in_progress;
  RecoveryParts parts;
  bool enabled = false;

  tavmir_async::Task<void> start_recovery(std::string project_id, std::string media_id) {
    {
      auto guard = co_await in_progress->lock();
      if (guard->contains(std::pair(project_id, media_id))) {
        tavmir_log::warn(kRecoveryLogTarget, "Recovery already in progress for media_id: {}", media_id);
        co_return;
      }
      if (!enabled) {
        tavmir_log::warn(kRecoveryLogTarget, "Media recovery is not part of this build yet, media_id: {}", media_id);
        co_return;
      }
      guard->emplace(project_id, media_id);
    }
    {
      auto guard = co_await parts.waiting->lock();
      guard->media.erase(std::pair(project_id, media_id));
    }
    tavmir_async::spawn(recover_media(std::move(media_id), std::move(project_id), in_progress, parts)).detach();
  }

  tavmir_async::Task<void> room_again(std::string project_id) {
    tavmir_async::spawn(retry_waiting(std::optional(std::move(project_id)), in_progress, parts)).detach();
    co_return;
  }
};

tavmir_async::Task<void> run_recovery_actor(tavmir_async::mpsc::Receiver<RecoveryActorRequest> requests,
                                            InProgress in_progress, RecoveryParts parts, bool enabled) {
  RecoveryActor actor{std::move(in_progress), std::move(parts), enabled};
  while (auto request = co_await requests.recv()) co_await dispatch(actor, std::move(*request));
  tavmir_log::debug(kRecoveryLogTarget, "Recovery actor request channel closed");
}

}  // namespace

std::vector<bool> room_for_copies(const std::vector<std::filesystem::path>& files, std::uint64_t margin) {
  struct Drive {
    std::uint64_t left = 0;
    std::uint64_t margin = 0;
  };
  std::vector<bool> room;
  std::map<dev_t, Drive> drives;  // as the kernel numbers them
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      room.push_back(false);
      continue;
    }
    auto drive = drives.find(st.st_dev);
    if (drive == drives.end()) {
      struct statvfs fs {};
      if (::statvfs(file.parent_path().c_str(), &fs) != 0) {
        room.push_back(false);
        continue;
      }
      // A small drive keeps a sixteenth of itself: the margin would be more than all of it.
      const std::uint64_t size = std::uint64_t{fs.f_blocks} * fs.f_frsize;
      const Drive found{std::uint64_t{fs.f_bavail} * fs.f_frsize, std::min(margin, size / 16)};
      drive = drives.emplace(st.st_dev, found).first;
    }
    const std::uint64_t need = static_cast<std::uint64_t>(st.st_size) + drive->second.margin;
    const bool fits = drive->second.left >= need;
    if (fits) drive->second.left -= need;
    room.push_back(fits);
  }
  return room;
}

tavmir_async::Task<void> recover_media(std::string media_id, std::string project_id, InProgress in_progress,
                                       RecoveryParts parts, bool again) {
  try {
    tavmir_log::info(kRecoveryLogTarget, "Starting recovery for media_id: {}", media_id);
    if (!again) {
      std::vector<std::string> listed{media_id};
      GenericCommand dialog = follow_up(CommandKind::ProjectRecoveryDialogMediasAdd{std::move(listed)},
                                        tavmir_store::Scope::Project{tavmir_store::ProjectScope{project_id}});
      co_await send_recovery_command(parts.commands, std::move(dialog));
    }

    std::optional<std::string> missing;
    std::filesystem::path path;
    {
      auto guard = co_await parts.store.state().read();
      const auto& projects = guard->root.projects;
      auto project = projects.find(project_id);
      if (project == projects.end()) {
        missing = "project not found";
      } else if (auto media = project->second.medias.find(media_id); media == project->second.medias.end()) {
        missing = "media not found";
      } else if (!media->second.location) {
        missing = "media has no location";
      } else {
        path = std::filesystem::path(*media->second.location);
      }
    }
    if (missing) {
      tavmir_log::error(kRecoveryLogTarget, "Failed to get media path in recovery actor: {}", *missing);
      co_await release(in_progress, project_id, media_id);
      if (again) co_await woken_ended(parts);
      co_return;
    }

    if (!again) {
      GenericCommand recovering = follow_up(CommandKind::MediaStatusUpdate{MediaStatus::Recovering{0.0}},
                                            recovery_media_scope(project_id, media_id));
      co_await send_recovery_command(parts.commands, std::move(recovering));
    }

    std::optional<double> duration;
    std::string failure;
    bool interrupted = false;
    bool no_room = false;
    if (!is_repairable_location(path)) {
      failure = "media location is not a regular file of the project's medias folder";
    } else {
      try {
        RecoverMediaTask::Args args{path};
        auto request = co_await parts.tasks.create_request<RecoverMediaTask>(std::move(args),
                                                                            tavmir_task::TaskPriority::Normal);
        auto result = co_await parts.tasks.run<RecoverMediaTask>(std::move(request));
        duration = result->duration;
      } catch (const std::exception&) {
        const tavmir::Error error = tavmir::Error::from_current();
        failure = failure_text(error);
        no_room = !unfinished(error) && out_of_room(failure);
        interrupted = unfinished(error) || no_room;
      }
    }
    if (interrupted) {
      // The file is the damaged one still (the repair swaps in its copy with one rename): the
      // media stays `Recovering`, as the project saves it, and the next open tries again. One
      // that found no room is tried again sooner, once its drive shows the room. What a dead
      // worker was writing goes now.
      tavmir_log::error(kRecoveryLogTarget, "Failed to recover media (id={}): {}", media_id, failure);
      const std::filesystem::path folder = path.parent_path();
      auto sweep = tavmir_async::spawn_blocking([folder] { return effempeg::format::remove_abandoned_outputs(folder); });
      const std::size_t removed = co_await sweep.join();
      if (removed > 0) tavmir_log::info(kRecoveryLogTarget, "Removed {} unfinished recovery files", removed);
      if (no_room) {
        tavmir_log::warn(kRecoveryLogTarget,
                         "Recovery did not finish for media_id: {}, it is tried again once the drive has room, or at "
                         "the next open",
                         media_id);
        co_await wait_for_room(in_progress, parts, project_id, media_id);
      } else {
        tavmir_log::warn(kRecoveryLogTarget,
                         "Recovery did not finish for media_id: {}, it is tried again at the next open", media_id);
      }
    } else if (duration) {
      tavmir_log::info(kRecoveryLogTarget, "Recovery successful for media_id: {}", media_id);
      GenericCommand ready =
          follow_up(CommandKind::MediaStatusUpdate{MediaStatus::Ready{}}, recovery_media_scope(project_id, media_id));
      co_await send_recovery_command(parts.commands, std::move(ready));
      GenericCommand length =
          follow_up(CommandKind::MediaDurationUpdate{duration}, recovery_media_scope(project_id, media_id));
      co_await send_recovery_command(parts.commands, std::move(length));
    } else {
      tavmir_log::error(kRecoveryLogTarget, "Failed to recover media (id={}): {}", media_id, failure);
      GenericCommand failed = follow_up(CommandKind::MediaStatusUpdate{MediaStatus::Error{failure}},
                                        recovery_media_scope(project_id, media_id));
      co_await send_recovery_command(parts.commands, std::move(failed));
    }
    co_await release(in_progress, project_id, media_id);
  } catch (const std::exception&) {
    // The command actor has gone (shutdown): the id stays taken until the process ends.
    tavmir_log::error(kRecoveryLogTarget, "Failed to recover media (id={}): {}", media_id,
                      tavmir::Error::from_current().alternate_form());
  }
  if (again) co_await woken_ended(parts);
}

RecoveryActorHandle spawn(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                          command::CommandActorHandle commands, bool recoveries_enabled, RoomWatch watch) {
  auto [tx, rx] = tavmir_async::mpsc::channel<RecoveryActorRequest>(kRecoveryQueueCapacity);
  auto in_progress = std::make_shared<InProgress::element_type>();
  RecoveryParts parts{std::move(store), std::move(tasks), std::move(commands), watch};
  tavmir_async::spawn(run_recovery_actor(std::move(rx), std::move(in_progress), std::move(parts), recoveries_enabled))
      .detach();
  return RecoveryActorHandle(std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::recovery

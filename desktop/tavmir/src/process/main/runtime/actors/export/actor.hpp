#pragma once

// The export actor: the four exports of a project run as task requests, each shown as one
// notification kept current (progress while it runs, then complete, failed or cancelled).
// It has no queue: a start operation checks the request, creates the notification, and
// leaves the export to a runner (and, with progress, a forwarder) on the main runtime.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::process::main::runtime::actors::export_ {

inline constexpr const char* kExportActorTarget = "tavmir::process::main::runtime::actors::export";

// The exports under way, by request id, each with a token cancelled once its worker has
// answered; shared by the copies of a handle.
struct RunningExports {
  std::mutex mutex;
  std::map<tavmir_task::TaskRequestId, tavmir_async::CancellationToken> answered;
};

class ExportActorHandle {
 public:
  ExportActorHandle(std::shared_ptr<const task::TaskActorHandle> task, tavmir_store::manager::StoreManager store,
                    command::CommandActorHandle commands)
      : task(std::move(task)),
        store_(std::move(store)),
        commands_(std::move(commands)),
        running_(std::make_shared<RunningExports>()) {}

  // Each returns once the export runs; throws what kept it from starting (no notification
  // and no task then).
  tavmir_async::Task<void> export_video(std::string project_id, std::filesystem::path output) const;
  tavmir_async::Task<void> export_timeline(std::string project_id, std::filesystem::path output_dir,
                                           tavmir_store::ExportTimelineOptions options) const;
  tavmir_async::Task<void> export_recordings(std::string project_id, std::filesystem::path output_dir,
                                             tavmir_store::ExportRecordingsOptions options) const;
  tavmir_async::Task<void> dev_export_render_timeline(std::string project_id, std::filesystem::path output) const;

  // Ends every export under way as its Cancel does (its worker stops at the next piece and
  // removes the hidden files it was writing), and waits until each has answered, at most
  // `limit`: a quit leaves no partial file of theirs in the folders the user chose, where no
  // later sweep would look (but the next export there). An export that has not answered by
  // then goes with its worker at the runtime's end. Never fails: a Cancel that cannot be
  // sent is logged.
  tavmir_async::Task<void> end_exports(tavmir_async::Duration limit) const;

  // Cancels go straight to the task actor.
  std::shared_ptr<const task::TaskActorHandle> task;

 private:
  tavmir_store::manager::StoreManager store_;
  command::CommandActorHandle commands_;
  std::shared_ptr<RunningExports> running_;
};

// Whether the project's timeline places a clip: without one there is nothing to export.
bool has_clip(const tavmir_store::Project& project);

// Tells the user why the `what` ("video", "timeline") of a timeline without a clip is not
// exported, in a failure notification, then throws "Requested to export the <what> of a
// timeline without a clip". The exports refuse so before their pickers, and again once the
// place is picked (the clips may have gone meanwhile).
tavmir_async::Task<void> refuse_without_clip(const command::CommandActorHandle& commands, std::string what);

// The id a cancel command carries: commands hold 32-bit ids, so a request id past 2^31 - 1
// throws "out of range integral type conversion attempted" (the export does not start).
std::int32_t cancel_command_id(tavmir_task::TaskRequestId id);

// The runtime's start: the spare sender is let go, exports never arrive on a queue.
ExportActorHandle new_handle(command::CommandActorHandle commands, const tavmir_store::manager::StoreManager& store,
                             const task::TaskActorHandle& task, command::CommandActorHandle set_aside);

}  // namespace tavmir::process::main::runtime::actors::export_

#pragma once

// The export requests and the cancels of their tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/file_dialogs.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Cancels an export's task request and, once that succeeded, records `usage_event`
// ("project.export_video.canceled" and its siblings).
tavmir_async::Task<void> request_export_cancel(std::shared_ptr<const task::TaskActorHandle> task, std::int32_t task_id,
                                               std::string usage_event,
                                               std::function<void(const UsageEvent&)> capture_usage);

// What the exports work with: the store, the command actor's sender and the pickers
// (without them every export fails as not available yet).
struct ExportParts {
  tavmir_store::manager::StoreManager store;
  CommandActorHandle commands;
  std::shared_ptr<const dialog::FileDialogs> dialogs;
  // Runs the export once a place is picked; without it the export fails as not available.
  std::optional<export_::ExportActorHandle> exporter{};
};

// Put the front end's export dialog back to its defaults.
tavmir_async::Task<void> request_project_export_recordings_dialog_open(CommandActorHandle commands,
                                                                       std::string project_id);
tavmir_async::Task<void> request_project_export_timeline_dialog_open(CommandActorHandle commands,
                                                                     std::string project_id);

// Each asks where to export; a cancelled picker ends quietly. A chosen place starts the
// export at the export actor; a started recordings or timeline export then closes its
// dialog, a failed start leaves it open. Without the export actor a chosen place leads to a
// failure notification ("Export failed") that names what is missing, and to the effect's
// failure: nothing pretends to export.
tavmir_async::Task<void> request_project_export_video(ExportParts parts, std::string project_id);
tavmir_async::Task<void> request_project_export_recordings(ExportParts parts, std::string project_id,
                                                           tavmir_store::ExportRecordingsOptions options);
tavmir_async::Task<void> request_project_export_timeline(ExportParts parts, std::string project_id,
                                                         tavmir_store::ExportTimelineOptions options);
tavmir_async::Task<void> request_dev_export_render_timeline(ExportParts parts, std::string project_id);

// Starts the effect of an export request or an export cancel; false for any other tag.
bool start_export_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command);

}  // namespace tavmir::process::main::runtime::actors::command::effects

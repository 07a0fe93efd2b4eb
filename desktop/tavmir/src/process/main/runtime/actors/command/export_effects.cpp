/*
 * Turns export commands into detached tasks: resetting an export dialog, exporting to a place the
 * user picks, and cancelling an export's task. start_export_effect is the entry; it tells the
 * commands apart, copies what the task needs out of the context and the command, and hands one
 * coroutine to spawn_effect, whose frame logs its failure. The four export coroutines share one
 * path: ask for a place, stop if none was chosen, then pass project and place to the export actor.
 * Where ExportParts carries no actor, they look the project up and end in
 * fail_without_export_actor, which notifies the user and throws.
 */
#include "process/main/runtime/actors/command/export_effects.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/export/actor.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store/environment.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using tavmir_store::CommandKind;

// The parameters arrive by value because the task runs detached from the command. An exception
// from cancel_task leaves the coroutine before the usage event, so a failed cancel is not counted.
tavmir_async::Task<void> request_export_cancel(std::shared_ptr<const task::TaskActorHandle> task, std::int32_t task_id,
                                               std::string usage_event,
                                               std::function<void(const UsageEvent&)> capture_usage) {
  // Tested before the cast, so that a negative id is never converted: -1 is refused here, 0 goes
  // through.
  if (task_id < 0) throw tavmir::Error("unable to convert task id from command to TaskRequestId");
  if (!task) throw tavmir::Error(not_available_text("task"));
  co_await task->cancel_task(static_cast<task::TaskRequestId>(task_id));
  if (capture_usage) capture_usage(UsageEvent{std::move(usage_event), {}});
}

namespace {

constexpr const char* kExportLogTarget = "tavmir::process::main::runtime::actors::export";

// Throws when no videos folder is found. The callers build their picker request with it, so the
// effect then fails before a picker opens.
std::filesystem::path videos_folder() {
  auto dir = tavmir_paths::videos_dir();
  if (!dir) throw tavmir::Error("Failed to obtain the default video directory for the current user.");
  return *dir;
}

// A null dialogs pointer is replaced by the unavailable pickers, so callers can use the result
// without a test.
const dialog::FileDialogs& dialogs_of(const ExportParts& parts) {
  return parts.dialogs ? *parts.dialogs : *dialog::unavailable_file_dialogs();
}

struct FoundProject {
  std::string name;
  bool has_clip = false;
};

// The project's name and whether its timeline holds a clip; fails with `not_found` when the
// project is not open.
tavmir_async::Task<FoundProject> find_project(const tavmir_store::manager::StoreManager& store, std::string project_id,
                                              std::string not_found) {
  // Copies the name and the clip flag out while the store is being read, so the result stays valid
  // when the project changes or closes afterwards. The captures by reference hold because
  // project_id lives in this coroutine's frame until the read is done.
  auto name_of = [&](const tavmir_store::store::Store& s) -> std::optional<FoundProject> {
    auto it = s.root.projects.find(project_id);
    if (it == s.root.projects.end()) return std::nullopt;
    return FoundProject{it->second.name, export_::has_clip(it->second)};
  };
  const auto view = store.view();
  auto found = co_await view.read_with(name_of);
  if (!found) throw tavmir::Error(std::move(not_found));
  co_return std::move(*found);
}

// Where every export ends without an export actor (a command actor started without one): the
// user sees why, and the effect fails with the same reason.
tavmir_async::Task<void> fail_without_export_actor(CommandActorHandle commands, std::string what) {
  const std::string missing = not_available_text("export");
  tavmir_store::Notification notification;
  notification.id = tavmir_store::store::UuidV4Generator().new_id();
  notification.created_at = unix_seconds_now("The system clock is set before 1970");
  notification.title = "Export failed";
  // With "video" passed in, this reads "The video could not be exported." followed by the reason
  // and a full stop.
  notification.description = "The " + what + " could not be exported. " + missing + ".";
  notification.kind = tavmir_store::NotificationKind::Failure;
  notification.foreground = true;
  notification.closeable = true;
  tavmir_store::GenericCommand create = follow_up(CommandKind::NotificationCreate{std::move(notification)});
  co_await commands.send(std::move(create));
  // Thrown after the notification was sent, so the log of the effect's frame names the same
  // reason. Callers never continue past awaiting this function.
  throw tavmir::Error(missing);
}

tavmir_async::Task<void> send_project_command(CommandActorHandle commands, std::string project_id,
                                              tavmir_store::CommandKind kind) {
  tavmir_store::GenericCommand command =
      follow_up(std::move(kind), tavmir_store::Scope::Project{tavmir_store::ProjectScope{std::move(project_id)}});
  co_await commands.send(std::move(command));
}

struct Cancel {
  std::int32_t task_id;
  const char* usage_event;
};

// Doubles as the test for a cancel: nullopt means that the command is of another kind. A video
// cancel with task id 7 becomes {7, "project.export_video.canceled"}.
std::optional<Cancel> cancel_of(const tavmir_store::GenericCommand& command) {
  if (const auto* c = command.kind.get_if<CommandKind::RequestProjectExportVideoCancel>()) {
    return Cancel{c->task_id, "project.export_video.canceled"};
  }
  if (const auto* c = command.kind.get_if<CommandKind::RequestProjectExportRecordingsCancel>()) {
    return Cancel{c->task_id, "project.export_recordings.canceled"};
  }
  if (const auto* c = command.kind.get_if<CommandKind::RequestProjectExportTimelineCancel>()) {
    return Cancel{c->task_id, "project.export_timeline.canceled"};
  }
  return std::nullopt;
}

}  // namespace

tavmir_async::Task<void> request_project_export_recordings_dialog_open(CommandActorHandle commands,
                                                                       std::string project_id) {
  // A fresh dialog value rather than an edit of the current one, with merging of audio and video
  // switched on.
  tavmir_store::ExportRecordingsDialog dialog;
  dialog.options.merge_audio_and_video = true;
  tavmir_store::CommandKind update = CommandKind::ProjectExportRecordingsDialogUpdate{std::move(dialog)};
  co_await send_project_command(std::move(commands), std::move(project_id), std::move(update));
}

tavmir_async::Task<void> request_project_export_timeline_dialog_open(CommandActorHandle commands,
                                                                     std::string project_id) {
  tavmir_store::ExportTimelineDialog dialog{tavmir_store::ExportTimelineFormat::DaVinciXML, true};
  tavmir_store::CommandKind update = CommandKind::ProjectExportTimelineDialogUpdate{std::move(dialog)};
  co_await send_project_command(std::move(commands), std::move(project_id), std::move(update));
}

tavmir_async::Task<void> request_project_export_video(ExportParts parts, std::string project_id) {
  const std::string not_found = "Project not found for export video command";
  const FoundProject found = co_await find_project(parts.store, project_id, not_found);
  // Nothing to export: said before the picker asks where.
  if (!found.has_clip) co_await export_::refuse_without_clip(parts.commands, "video");
  // A project named "Intro" is proposed as "Intro.mp4", one with an empty name as "Untitled.mp4".
  const std::string& name = found.name;
  // The name is proposed as it is: the dialog and the file system judge it.
  std::string file_name = (name.empty() ? std::string("Untitled") : name) + ".mp4";
  dialog::SaveFileRequest request{"Export Video", {{"MP4 Video", {"mp4"}}}, videos_folder(), std::move(file_name)};
  auto path = co_await dialogs_of(parts).pick_save_file(std::move(request));
  if (!path) co_return;
  // The export actor checks again that the project is open: it may have closed meanwhile.
  if (parts.exporter) {
    co_await parts.exporter->export_video(std::move(project_id), std::move(*path));
    co_return;
  }
  tavmir_log::info(kExportLogTarget, "Starting video export for project {} in path {}", project_id, path->string());
  // Only the throw matters here, the result is dropped: a project closed while the picker was open
  // is reported as not found instead of as a missing export actor.
  co_await find_project(parts.store, project_id, not_found);
  co_await fail_without_export_actor(parts.commands, "video");
}

tavmir_async::Task<void> request_project_export_recordings(ExportParts parts, std::string project_id,
                                                           tavmir_store::ExportRecordingsOptions options) {
  // Unlike the video and timeline exports, this one opens the picker without looking up the
  // project or its clips first.
  dialog::PickFolderRequest request{"Export Recordings", videos_folder()};
  auto folder = co_await dialogs_of(parts).pick_folder(std::move(request));
  if (!folder) co_return;
  if (parts.exporter) {
    // project_id is copied here, since the closing command below still needs it; folder and
    // options are moved because this is their last use on this path.
    co_await parts.exporter->export_recordings(project_id, std::move(*folder), std::move(options));
    // Started: the notification shows it from here on. A failed start keeps the dialog.
    co_await send_project_command(parts.commands, std::move(project_id),
                                  CommandKind::ProjectExportRecordingsDialogClose{});
    co_return;
  }
  tavmir_log::info(kExportLogTarget, "Starting recordings export for project {} in path {} with options {}", project_id,
                   folder->string(), tavmir_serde::to_text(options));
  co_await find_project(parts.store, project_id, "Project not found for export recordings command");
  // The dialog stays open: nothing was exported.
  co_await fail_without_export_actor(parts.commands, "recordings");
}

tavmir_async::Task<void> request_project_export_timeline(ExportParts parts, std::string project_id,
                                                         tavmir_store::ExportTimelineOptions options) {
  const std::string not_found = "Project not found for export timeline command";
  // Nothing to export: said before the picker asks where, as for the video. The front end's
  // dialog stays open.
  const FoundProject found = co_await find_project(parts.store, project_id, not_found);
  if (!found.has_clip) co_await export_::refuse_without_clip(parts.commands, "timeline");
  dialog::PickFolderRequest request{"Export Timeline", videos_folder()};
  auto folder = co_await dialogs_of(parts).pick_folder(std::move(request));
  if (!folder) co_return;
  if (parts.exporter) {
    co_await parts.exporter->export_timeline(project_id, std::move(*folder), std::move(options));
    co_await send_project_command(parts.commands, std::move(project_id), CommandKind::ProjectExportTimelineDialogClose{});
    co_return;
  }
  tavmir_log::info(kExportLogTarget, "Starting timeline export for project {} in path {} with options {}", project_id,
                   folder->string(), tavmir_serde::to_text(options));
  co_await find_project(parts.store, project_id, not_found);
  co_await fail_without_export_actor(parts.commands, "timeline");
}

// The picker request carries no filters, folder or name, so a missing videos folder cannot stop
// it. There is no clip test before the picker either, and no dialog to close afterwards.
tavmir_async::Task<void> request_dev_export_render_timeline(ExportParts parts, std::string project_id) {
  // A named request: a braced temporary inside co_await is destroyed twice by some compilers.
  dialog::SaveFileRequest request{"Export Dev Render Timeline", {}, {}, {}};
  auto path = co_await dialogs_of(parts).pick_save_file(std::move(request));
  if (!path) {
    tavmir_log::warn(kLogTarget, "No output path in dev export render timeline command");
    co_return;
  }
  if (parts.exporter) {
    co_await parts.exporter->dev_export_render_timeline(std::move(project_id), std::move(*path));
    co_return;
  }
  tavmir_log::info(kExportLogTarget, "Starting dev render timeline export for project {} in path {}", project_id,
                   path->string());
  co_await find_project(parts.store, project_id, "Project not found for dev render timeline export command");
  co_await fail_without_export_actor(parts.commands, "render timeline");
}

// Waits for no task: true means that one was spawned, even if that task only reports the effect as
// not available. Failures inside a task go to the log, not to the caller.
bool start_export_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command) {
  // Cancels come first because they need no project id; the code below would dereference an empty
  // optional for a cancel sent without a project scope.
  if (auto cancel = cancel_of(command)) {
    if (!context.export_) {
      spawn_effect(not_available(std::string(tag)));
    } else {
      spawn_effect(
          request_export_cancel(context.export_->task, cancel->task_id, cancel->usage_event, context.capture_usage));
    }
    return true;
  }
  const bool recordings_dialog = command.kind.get_if<CommandKind::RequestProjectExportRecordingsDialogOpen>() != nullptr;
  const bool timeline_dialog = command.kind.get_if<CommandKind::RequestProjectExportTimelineDialogOpen>() != nullptr;
  const auto* video = command.kind.get_if<CommandKind::RequestProjectExportVideo>();
  const auto* recordings = command.kind.get_if<CommandKind::RequestProjectExportRecordings>();
  const auto* timeline = command.kind.get_if<CommandKind::RequestProjectExportTimeline>();
  const auto* render = command.kind.get_if<CommandKind::RequestDevExportRenderTimeline>();
  // Must stay ahead of the project id, which is dereferenced only for the kinds tested here.
  if (!recordings_dialog && !timeline_dialog && !video && !recordings && !timeline && !render) return false;
  // The dispatch checked that each of these names its project.
  std::string project_id = *command_project_id(command);
  // Both dialog requests are served before the test for the export actor: they only send a
  // command, so they work without one.
  if (recordings_dialog) {
    spawn_effect(request_project_export_recordings_dialog_open(context.self, std::move(project_id)));
    return true;
  }
  if (timeline_dialog) {
    spawn_effect(request_project_export_timeline_dialog_open(context.self, std::move(project_id)));
    return true;
  }
  if (!context.export_) {
    spawn_effect(not_available(std::string(tag)));
    return true;
  }
  // context.export_ is known to be set here, so exports started this way take their parts.exporter
  // branch. The handles are copied into parts, which is then moved into a single coroutine.
  ExportParts parts{context.store, context.self, context.file_dialogs, context.export_};
  if (video) {
    spawn_effect(request_project_export_video(std::move(parts), std::move(project_id)));
  } else if (recordings) {
    // The options are copied out of the command that the pointer refers to, since the task may
    // still run when the command is gone.
    spawn_effect(request_project_export_recordings(std::move(parts), std::move(project_id), recordings->options));
  } else if (timeline) {
    spawn_effect(request_project_export_timeline(std::move(parts), std::move(project_id), timeline->options));
  } else {
    spawn_effect(request_dev_export_render_timeline(std::move(parts), std::move(project_id)));
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

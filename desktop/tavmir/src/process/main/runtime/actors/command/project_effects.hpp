#pragma once

// The project effects that reach the project actor: create, open, duplicate and close,
// the preparation of an opened project, and quitting after every open project is closed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// What an opened project needs besides the project actor.
struct Preparation {
  tavmir_store::manager::StoreManager store;
  CommandActorHandle commands;
  // Absent where no media actor runs (tests): the preparation then ends after the recent-project
  // entry with the media actor's "not available yet".
  std::optional<media::MediaActorHandle> media;
};

// Sends `Create` with the template; with an intent selects its tool for the new project,
// then prepares it.
tavmir_async::Task<void> request_project_create(project::ProjectActorHandle actor, Preparation preparation,
                                                std::optional<tavmir_store::NewProjectIntent> intent,
                                                std::optional<std::string> template_);
// Sends `Open`, creating a missing project from the template only when asked to, and
// prepares the project.
tavmir_async::Task<void> request_project_open(project::ProjectActorHandle actor, Preparation preparation,
                                              std::string project_path, bool create_if_not_exist,
                                              std::optional<std::string> template_);
// Copies the project named by path or id and prepares the copy.
tavmir_async::Task<void> request_project_duplicate(project::ProjectActorHandle actor, Preparation preparation,
                                                   std::optional<std::string> project_id,
                                                   std::optional<std::string> project_path);
// Closes the project, asking with `dialogs` whether to close it without the changes that
// cannot be saved; a failure is logged here as "Failed to close project: " and the error's
// full form, and the effect ends well.
tavmir_async::Task<void> request_project_close(project::ProjectActorHandle actor, std::string project_id,
                                               std::shared_ptr<const dialog::Dialogs> dialogs = nullptr);

// Waits up to 3 s for the store to hold the project, then refreshes the source bindings,
// records the project among the recent ones and hands it to the media actor (not a project
// that was only focused, being open already).
tavmir_async::Task<void> prepare_project(project::ProjectMetadata project, Preparation preparation);

// How long quitting waits for the exports under way to end (their workers removing what they
// wrote): a Cancel stops an export at its next piece, and a stopped file's removal waits
// for about 256 KiB to be written out, some 3 s on the slowest drive.
inline constexpr std::chrono::seconds kExportEndLimit{5};

// What quitting waits for before the projects close: the exports under way, ended (at most
// kExportEndLimit); a running recording, stopped and its files finished
// (recording_effects.hpp), at most `limit`; and the message boxes that tell what the closes
// could not save.
struct ExitRecording {
  CommandActorHandle commands;
  tavmir_store::manager::StoreManager store;
  std::optional<recording::RecordingActorHandle> recording;
  // Generous: the encoders of a take drain their queues before the files are finished, which
  // takes seconds on a loaded machine; the limit only ends the wait for a recorder that no
  // longer answers.
  tavmir_async::Duration limit = std::chrono::seconds(30);
  std::shared_ptr<const dialog::Dialogs> dialogs{};
  std::optional<export_::ExportActorHandle> exports{};
};

// Ends the exports under way, finishes a running recording, closes every open project, each even when another failed
// (every failure is logged as "Failed to close project: "; a project whose close is under
// way already is not closed again, its close's outcome is this one's), waits for every close
// still under way, shows one box "Changes not saved" that names each project whose close
// failed and why, and once it is answered asks the window actor to end the application.
tavmir_async::Task<void> request_exit_after_closing(ExitRecording recording,
                                                    std::optional<project::ProjectActorHandle> actor,
                                                    window::WindowActorHandle window);

// The project requests that the project actor serves; each fails as not available yet
// without the actor. The close's scope was checked by the dispatch.
void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectCreate& request);
void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectOpen& request);
void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectDuplicate& request);
void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectClose&);

}  // namespace tavmir::process::main::runtime::actors::command::effects

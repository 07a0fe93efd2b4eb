#pragma once

// Deletions that ask the user first: a project's contents, a whole project, a scene that
// holds recordings, a take. Nothing is deleted unless the box is answered with OK.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Asks, then has the store delete the records; their files go after it (below). Answered
// OK while a take records into the project, they go once it has ended (say_so.hpp).
tavmir_async::Task<void> request_project_contents_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                         tavmir_store::manager::StoreManager store,
                                                         CommandActorHandle commands, std::string project_id,
                                                         bool delete_medias, bool delete_takes);
// The project actor's deletion of the project's media files.
tavmir_async::Task<void> delete_project_medias(project::ProjectActorHandle project, std::string project_id);
// A delete that the project actor refuses is told ("Project was not deleted"), and fails.
tavmir_async::Task<void> request_project_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                project::ProjectActorHandle project, CommandActorHandle commands,
                                                std::optional<std::string> project_path,
                                                std::optional<std::string> project_id);
// Whether the user lets a scene's recordings go: the box of a scene that holds takes
// ("Delete scene with recordings?"), answered OK.
tavmir_async::Task<bool> scene_recordings_may_go(std::shared_ptr<const dialog::Dialogs> dialogs);
// Asks only when the scene holds takes; a declined box ends with an error. Answered OK while
// a take records into the scene, it goes once the take has ended (say_so.hpp).
tavmir_async::Task<void> request_project_scene_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                      tavmir_store::manager::StoreManager store,
                                                      CommandActorHandle commands, std::string project_id,
                                                      std::string scene_id, std::optional<tavmir_store::Scope> scope,
                                                      std::optional<std::uint32_t> interaction);
// Always asks; a declined box ends quietly. A take still being recorded is deleted once it
// has ended ("Delete take" says so meanwhile); a delete that the store refuses is told
// (say_so.hpp), and the preview is then left open.
tavmir_async::Task<void> request_take_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                             tavmir_store::manager::StoreManager store, CommandActorHandle commands,
                                             std::optional<tavmir_store::Scope> scope,
                                             std::optional<std::uint32_t> interaction, bool close_take_preview_dialog);

// The requests above (the project's not available yet without the project actor); the
// scopes were checked by the dispatch.
void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectContentsDelete& request);
void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectDelete& request);
// After the store took "project.contents.delete": with its media, their files go too (none
// that a medium the store still holds names).
void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::ProjectContentsDelete& change);
void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectSceneDelete&);
void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestTakeDelete& request);

}  // namespace tavmir::process::main::runtime::actors::command::effects

#pragma once

// Requests that become one store command for the project on screen or the scene they
// address: the active tool, scene split and merge (a merge that removes recordings asks
// first); and the context menu of a window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Waits up to 3 s for a project screen, then selects the tool for that project.
tavmir_async::Task<void> request_project_active_tool_update(tavmir_store::manager::StoreManager store,
                                                            CommandActorHandle commands,
                                                            tavmir_store::ActiveProjectTool tool);
// Relays "project.scene.split" with the request's position, scope and interaction.
tavmir_async::Task<void> request_project_scene_split(CommandActorHandle commands,
                                                     std::optional<tavmir_store::Scope> scope, std::int32_t position,
                                                     std::optional<std::uint32_t> interaction);
// Relays "project.scene.merge_with_previous" with the request's scope and interaction; a
// scene whose takes the merge would remove asks the scene delete's box first, and a declined
// box ends with an error. Answered OK while a take records into the scene, it merges once
// the take has ended (say_so.hpp).
tavmir_async::Task<void> request_project_scene_merge_with_previous(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                                   tavmir_store::manager::StoreManager store,
                                                                   CommandActorHandle commands,
                                                                   std::optional<tavmir_store::Scope> scope,
                                                                   std::optional<std::uint32_t> interaction);
// Queues the menu for the menu actor to show in the window; does not wait for it.
tavmir_async::Task<void> request_context_menu_show(menu::MenuActorHandle menu, std::uint32_t window_id,
                                                   std::vector<tavmir_store::MenuItem> items);

// The requests above (the context menu not available yet without the menu actor).
void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestProjectActiveToolUpdate& request);
void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestProjectSceneSplit& request);
void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestProjectSceneMergeWithPrevious&);
void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestContextMenuShow& request);

}  // namespace tavmir::process::main::runtime::actors::command::effects

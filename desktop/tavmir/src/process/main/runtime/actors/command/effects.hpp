#pragma once

// The effect tasks of the command actor. Each runs detached, replies to nobody and ends
// with its failure logged as "Failed to dispatch command: " and the failure's message.

#include <memory>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/dialogs.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::command";

// An effect handler takes the actor's context, the command and the command's variant, one
// overload per command (tavmir_store/command.hpp declares the variants). The dispatch calls
// them by the commands' `@effect` in command.tvs.
using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;

// The frame around every effect body: awaits it and logs its failure.
tavmir_async::Task<void> run_effect(tavmir_async::Task<void> body);

// Starts `body` in the frame, detached, on the current runtime.
void spawn_effect(tavmir_async::Task<void> body);

// One undo step, respectively one redo step, of the project's history, straight on the
// store ("Project not found" for a project without a history; an empty step does nothing).
// A step that would take away takes recorded since asks first, as a scene's delete does
// ("Delete scene with recordings?"): OK lets the step go whole, Cancel changes nothing. A
// step refused once the box was answered OK is told ("Nothing was undone", "Nothing was
// redone", say_so.hpp).
tavmir_async::Task<void> request_undo(std::shared_ptr<const dialog::Dialogs> dialogs, CommandActorHandle commands,
                                      std::string project_id, tavmir_store::manager::StoreManager store);
tavmir_async::Task<void> request_redo(std::shared_ptr<const dialog::Dialogs> dialogs, CommandActorHandle commands,
                                      std::string project_id, tavmir_store::manager::StoreManager store);

// Sources changed: the automatic bindings of the projects' sources are brought up to date.
tavmir_async::Task<void> sources_update(CommandActorHandle commands);

// The body of an effect whose handler is not part of this build yet: fails with
// "The effect of '<tag>' is not available yet".
tavmir_async::Task<void> not_available(std::string tag);

}  // namespace tavmir::process::main::runtime::actors::command::effects

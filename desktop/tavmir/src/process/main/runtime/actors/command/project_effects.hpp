#pragma once

// The project effects that reach the project actor: the first step of "request.project.create",
// "request.project.open" and "request.project.close" (the preparation that follows an
// opened project comes with the other actors it needs).

#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Sends `Create` with the template and awaits the answer; its failure is the effect's.
tavmir_async::Task<void> request_project_create(project::ProjectActorHandle actor,
                                                std::optional<std::string> template_);
// Sends `Open`, creating a missing project from the template only when asked to, and
// awaits the answer.
tavmir_async::Task<void> request_project_open(project::ProjectActorHandle actor, std::string project_path,
                                              bool create_if_not_exist, std::optional<std::string> template_);
// Closes the project; a failure is logged here as "Failed to close project: " and the
// error's full form, and the effect ends well.
tavmir_async::Task<void> request_project_close(project::ProjectActorHandle actor, std::string project_id);

// Starts the effect of a project request that the project actor serves, or one that fails
// as not available yet without the actor. False for any other tag.
bool start_project_effect(const CommandActorContext& context, std::string_view tag,
                          const tavmir_store::GenericCommand& command);

}  // namespace tavmir::process::main::runtime::actors::command::effects

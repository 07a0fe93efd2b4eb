#pragma once

// The two effect steps around the store step: before the store (most requests end here,
// consumed) and after it (effects that need the new state). Both only check the command,
// clone what the effect needs and start it as a task of its own; they never wait.

#include <optional>
#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"

namespace tavmir::process::main::runtime::actors::command {

// The project that the command's scope addresses, if any.
std::optional<std::string> command_project_id(const tavmir_store::GenericCommand& command);

// True when the command was consumed by its effect and must not reach the store. Throws
// tavmir::Error when a check or an on-the-spot request fails; nothing was started then.
bool dispatch_effect(const CommandActorContext& context, const tavmir_store::GenericCommand& command);

// Never fails: its one check is logged and swallowed.
void dispatch_post_store_effect(const CommandActorContext& context, const tavmir_store::GenericCommand& command);

// Every tag that the pre-store step handles (for checking the table against the kinds).
std::vector<std::string_view> pre_store_tags();

}  // namespace tavmir::process::main::runtime::actors::command

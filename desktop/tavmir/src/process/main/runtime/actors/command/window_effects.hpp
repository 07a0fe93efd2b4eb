#pragma once

// Requests that the window actor carries out: the teleprompter window.

#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Ends once the window actor has answered with the window's id (new or already open).
tavmir_async::Task<void> request_teleprompter_window_open(window::WindowActorHandle window);
// Ends once the request is queued.
tavmir_async::Task<void> request_teleprompter_window_close(window::WindowActorHandle window);

// Starts the effect of one of the requests above (not available yet without a window
// actor); false for any other tag.
bool start_window_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command);

}  // namespace tavmir::process::main::runtime::actors::command::effects

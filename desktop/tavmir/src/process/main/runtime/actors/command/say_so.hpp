#pragma once

// What an effect does once the user has answered its box OK. One rule for every such
// effect: its follow-up goes so that a refusal comes back to it, and the refusal is told to
// the user in its words, never left to the log alone. A follow-up that would take a live
// take away waits for the take's end first: the stop is what the user asked for first.

#include <functional>
#include <optional>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Looks at the store as it is now.
using StoreCheck = std::function<bool(const tavmir_store::store::Store&)>;

// Tells `refusal` in a failure notification titled `refused`, its text the refusal's words
// and a full stop. One that cannot be sent is logged.
tavmir_async::Task<void> tell_refused(CommandActorHandle commands, std::string refused, tavmir::Error refusal);

// Sends `follow_up` and waits until the actor has handled it; a refusal is told (above),
// unless `done` finds what the user asked for in the store all the same (what the follow-up
// takes away gone meanwhile). Answers whether the store holds what the user asked for.
tavmir_async::Task<bool> send_on_say_so(CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                        tavmir_store::GenericCommand follow_up, std::string refused,
                                        StoreCheck done = {});

// While `live` finds a take live that the follow-up would take away, tells the user `title`:
// `text` once and follows the store until none is, however long the recording lasts.
tavmir_async::Task<void> after_live_takes(tavmir_store::manager::StoreManager store, CommandActorHandle commands,
                                          StoreCheck live, std::string title, std::string text);

// Whether the scene holds a live take (tavmir_store::is_live_take); false for a scene the
// store does not hold.
bool scene_holds_live_take(const tavmir_store::store::Store& state, const std::string& project_id,
                           const std::string& scene_id);

}  // namespace tavmir::process::main::runtime::actors::command::effects

#pragma once

// The requests that hand something to the desktop or to the deep-link actor: web
// addresses, folders, files in their folder and links of the application's own schemes.

#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Opens a web or mail address with the desktop's handler; other schemes are refused.
tavmir_async::Task<void> request_open_url(std::string url);
// Shows the folder, respectively the file selected in its folder, from the blocking pool.
tavmir_async::Task<void> request_open_folder(std::string path);
tavmir_async::Task<void> request_open_file_in_folder(std::string path);
// Queues the link for the deep-link actor, waiting for room; it does not wait for the
// link to be handled.
tavmir_async::Task<void> request_deep_link_open(deep_link::DeepLinkActorHandle deep_link, std::string url);

// Starts the effect of one of the requests above; false for any other tag.
bool start_shell_effect(const CommandActorContext& context, std::string_view tag,
                        const tavmir_store::GenericCommand& command);

}  // namespace tavmir::process::main::runtime::actors::command::effects

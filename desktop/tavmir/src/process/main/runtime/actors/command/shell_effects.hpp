#pragma once

// The requests that hand something to the desktop or to the deep-link actor: web
// addresses, folders, files in their folder and links of the application's own schemes.

#include <string>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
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

// The requests above (the link not available yet without the deep-link actor).
void start_shell_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestOpenUrl& request);
void start_shell_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestOpenFolder& request);
void start_shell_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestOpenFileInFolder& request);
void start_shell_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestDeepLinkOpen& request);

}  // namespace tavmir::process::main::runtime::actors::command::effects

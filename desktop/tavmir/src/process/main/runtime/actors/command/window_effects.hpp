#pragma once

// Requests that the window and menu actors carry out: the teleprompter window, its
// transparency, the developer tools and the application menu.

#include <cstdint>
#include <optional>
#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// Ends once the window actor has answered with the window's id (new or already open).
tavmir_async::Task<void> request_teleprompter_window_open(window::WindowActorHandle window);
// Ends once the request is queued.
tavmir_async::Task<void> request_teleprompter_window_close(window::WindowActorHandle window);

tavmir_async::Task<void> request_open_devtools(window::WindowActorHandle window);
// Queues the application menu for the window.
tavmir_async::Task<void> request_menu_show(menu::MenuActorHandle menu, std::uint32_t window_id);
// After the store step: the window first, then the stored setting.
tavmir_async::Task<void> request_settings_teleprompter_transparency_update(window::WindowActorHandle window,
                                                                           CommandActorHandle commands,
                                                                           std::optional<double> transparency);
// The requests above and "request.exit" (after every open project is closed), each not
// available yet without its actor; the menu's source window was checked by the dispatch.
void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestMenuShow&);
void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestOpenDevtools&);
void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestTeleprompterWindowOpen&);
void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestTeleprompterWindowClose&);
void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestExit&);
// After the store step: the teleprompter's transparency.
void start_window_effect(const CommandActorContext& context, const GenericCommand& command,
                         const CommandKind::RequestSettingsTeleprompterTransparencyUpdate& request);

}  // namespace tavmir::process::main::runtime::actors::command::effects

#include "process/main/runtime/actors/command/window_effects.hpp"

#include <string>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/follow_up.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

tavmir_async::Task<void> request_teleprompter_window_open(window::WindowActorHandle window) {
  auto [tx, rx] = tavmir_async::oneshot::channel<window::WindowId>();
  window::WindowActorRequest request{window::WindowActorRequest::OpenTeleprompterWindow{std::move(tx)}};
  co_await window.send(std::move(request));
  // The window actor drops the reply when the window could not be made (and logs why):
  // the receive then fails with "channel closed".
  const window::WindowId id = co_await rx.recv();
  (void)id;
}

tavmir_async::Task<void> request_teleprompter_window_close(window::WindowActorHandle window) {
  window::WindowActorRequest request{window::WindowActorRequest::CloseTeleprompterWindow{}};
  co_await window.send(std::move(request));
}

tavmir_async::Task<void> request_open_devtools(window::WindowActorHandle window) {
  window::WindowActorRequest request{window::WindowActorRequest::OpenDevtools{}};
  co_await window.send(std::move(request));
}

tavmir_async::Task<void> request_menu_show(menu::MenuActorHandle menu, std::uint32_t window_id) {
  co_await menu.show_menu(window_id);
}

tavmir_async::Task<void> request_settings_teleprompter_transparency_update(window::WindowActorHandle window,
                                                                           CommandActorHandle commands,
                                                                           std::optional<double> transparency) {
  window::WindowActorRequest request{window::WindowActorRequest::SetTeleprompterTransparency{transparency}};
  co_await window.send(std::move(request));
  tavmir_store::GenericCommand stored =
      follow_up(tavmir_store::CommandKind::SettingsTeleprompterTransparencyUpdate{transparency});
  co_await commands.send(std::move(stored));
}

void start_teleprompter_transparency_effect(const CommandActorContext& context,
                                            const tavmir_store::GenericCommand& command) {
  const auto* update = command.kind.get_if<tavmir_store::CommandKind::RequestSettingsTeleprompterTransparencyUpdate>();
  if (update == nullptr) return;
  if (!context.window) {
    spawn_effect(not_available("request.settings.teleprompter_transparency.update"));
  } else {
    spawn_effect(request_settings_teleprompter_transparency_update(*context.window, context.self,
                                                                   update->teleprompter_transparency));
  }
}

bool start_window_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command) {
  using tavmir_store::CommandKind;
  if (command.kind.get_if<CommandKind::RequestMenuShow>() != nullptr) {
    // The dispatch has checked the source window.
    if (context.menu) {
      spawn_effect(request_menu_show(*context.menu, *command.source_window));
    } else {
      spawn_effect(not_available(std::string(tag)));
    }
    return true;
  }
  if (command.kind.get_if<CommandKind::RequestOpenDevtools>() != nullptr) {
    if (context.window) {
      spawn_effect(request_open_devtools(*context.window));
    } else {
      spawn_effect(not_available(std::string(tag)));
    }
    return true;
  }
  const bool open = command.kind.get_if<CommandKind::RequestTeleprompterWindowOpen>() != nullptr;
  const bool close = command.kind.get_if<CommandKind::RequestTeleprompterWindowClose>() != nullptr;
  if (!open && !close) return false;
  if (!context.window) {
    spawn_effect(not_available(std::string(tag)));
  } else if (open) {
    spawn_effect(request_teleprompter_window_open(*context.window));
  } else {
    spawn_effect(request_teleprompter_window_close(*context.window));
  }
  return true;
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

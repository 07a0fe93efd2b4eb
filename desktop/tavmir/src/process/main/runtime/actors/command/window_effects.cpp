#include "process/main/runtime/actors/command/window_effects.hpp"

#include <string>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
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

bool start_window_effect(const CommandActorContext& context, std::string_view tag,
                         const tavmir_store::GenericCommand& command) {
  using tavmir_store::CommandKind;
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

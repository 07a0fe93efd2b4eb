#include "tavmir_window_host/ipc.hpp"

#include <nlohmann/json.hpp>

#include "tavmir_base/overloaded.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir_window::ipc {

namespace {

constexpr std::string_view kTarget = "tavmir_window::ipc";

using tavmir::Overloaded;

manager::WindowRequest to_request(ControlRequest&& control, manager::WindowId window) {
  using R = manager::WindowRequest;
  return std::visit(
      Overloaded{
          [&](ControlRequest::UpdateFramebufferViews& v) -> R {
            return R{R::UpdateFramebufferViews{window, std::move(v.updates)}};
          },
          [&](ControlRequest::ToggleMaximize&) -> R { return R{R::ToggleMaximize{window}}; },
          [&](ControlRequest::StartDragging&) -> R { return R{R::StartDragging{window}}; },
          [&](ControlRequest::Close&) -> R { return R{R::Close{window}}; },
          [&](ControlRequest::Minimize&) -> R { return R{R::Minimize{window}}; },
          [&](ControlRequest::Shortcut& s) -> R {
            return R{R::Shortcut{s.ctrl, s.shift, s.meta, s.alt, std::move(s.code)}};
          },
          [&](ControlRequest::SetMinSize& s) -> R { return R{R::SetMinSize{window, s.width, s.height}}; },
          [&](ControlRequest::SetSize& s) -> R { return R{R::SetSize{window, s.width, s.height}}; },
          [&](ControlRequest::StaleSnapshot&) -> R { return R{R::StaleSnapshot{window}}; },
      },
      control.value);
}

}  // namespace

bool EventLoopProxy::send_event(manager::WindowManagerPacket packet) const {
  if (!sink_) return false;
  return context_.post([sink = sink_, p = std::move(packet)]() mutable { (*sink)(std::move(p)); });
}

void handle_page_message(const PageContext& context, std::string_view body) {
  IPCMessage message;
  try {
    message = tavmir_serde::json_reader::from_str<IPCMessage>(body);
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Failed to parse IPC request: {}", e.what());
    return;
  }
  if (auto* ipc = std::get_if<IPCMessage::IPC>(&message.value)) {
    std::shared_ptr<tavmir_store::GenericCommand> command;
    try {
      command = std::make_shared<tavmir_store::GenericCommand>(
          tavmir_serde::from_value<tavmir_store::GenericCommand>(std::move(ipc->message.get())));
    } catch (const std::exception& e) {
      tavmir_log::error(kTarget, "Failed to parse IPC message: {}", e.what());
      return;
    }
    // Whatever the page says, the command comes from this window.
    command->source_window = context.window;
    try {
      context.ipc_events.send(std::move(command));
    } catch (const std::exception& e) {
      tavmir_log::error(kTarget, "Failed to send IPC message: {}", e.what());
    }
    return;
  }
  auto& control = std::get<IPCMessage::Control>(message.value);
  auto packet = manager::WindowManagerPacket::make(to_request(std::move(control.message), context.window));
  if (!context.proxy.send_event(std::move(packet)))
    tavmir_log::error(kTarget, "Failed to forward IPC request: event loop closed");
}

std::string forward_script(const tavmir_serde::JsonValue& value) {
  return "window.tavmir.ipc.forward(" + tavmir_serde::value_to_text(value.get()) + ")";
}

}  // namespace tavmir_window::ipc

#pragma once

// The page protocol: what a page posts (a command for the back end or a control request
// for its window) and what the back end evaluates in it (window.tavmir.ipc.forward).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_store {
struct GenericCommand;
}

namespace tavmir_window::ipc {

// The elements of the IPC-event broadcast: a page's command stamped with its window.
using IpcEvent = std::shared_ptr<const tavmir_store::GenericCommand>;
using IpcSender = tavmir_async::broadcast::Sender<IpcEvent>;

// Posts packets into the window event loop from any thread, never waiting. The packets run
// on the loop's thread through the GLib main-context executor.
class EventLoopProxy {
 public:
  using Sink = std::function<void(manager::WindowManagerPacket)>;
  EventLoopProxy() = default;
  EventLoopProxy(tavmir_async_glib::MainContextHandle context, std::shared_ptr<Sink> sink)
      : context_(std::move(context)), sink_(std::move(sink)) {}
  // False when the loop has ended (the packet is dropped).
  bool send_event(manager::WindowManagerPacket packet) const;

 private:
  tavmir_async_glib::MainContextHandle context_;
  std::shared_ptr<Sink> sink_;
};

struct PageContext {
  EventLoopProxy proxy;
  IpcSender ipc_events;
  manager::WindowId window;
};

// One posted text; nothing is answered to the page, failures are logged.
void handle_page_message(const PageContext& context, std::string_view body);

// "window.tavmir.ipc.forward(<compact JSON>)".
std::string forward_script(const tavmir_serde::JsonValue& value);

}  // namespace tavmir_window::ipc

#pragma once

// The page protocol: what a page posts (a command for the back end or a control request
// for its window) and what the back end evaluates in it (window.tavmir.ipc.forward).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_store {
struct GenericCommand;
}

namespace tavmir_window::ipc {

// The largest page message that is read, in bytes of its text; checked before it is parsed.
inline constexpr std::size_t kMaxMessageBytes = 16u << 20;
// How much a page may have on its way to the back end before it waits for acknowledgements
// (the page counts three bytes per character of its texts, never less than their size). The
// rest waits in the page: a page that sends faster than the back end applies is held back,
// and nothing it sends is dropped. One message larger than this still goes when nothing
// else is on its way.
inline constexpr std::size_t kPageWindowBytes = 1u << 20;

// A page's command on its way to the back end, stamped with its window. Its page counts it
// as on its way until the last holder of the acknowledgement lets go (the window actor, once
// it has handed the command on).
struct IpcEvent {
  std::shared_ptr<const tavmir_store::GenericCommand> command;
  std::shared_ptr<const void> acknowledgement;
};

using IpcReceiver = tavmir_async::mpsc::Receiver<IpcEvent>;

// The queue of every page's commands to the window actor, in the order the pages posted
// them: many senders, one receiver, no bound of its own (the pages' windows of bytes on
// their way bound it). Copies share the queue.
class IpcSender {
 public:
  IpcSender();
  // Never waits. False when nobody receives: the receiver was never taken, or is gone.
  bool send(IpcEvent event) const;
  // The receiving end: once; an error after that.
  IpcReceiver take_receiver() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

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

// The commands that `command` holds to be run later, in order, not those they hold in turn:
// the items of a context menu ("request.context_menu.show", through its submenus) and the
// actions of a notification ("notification.create", "notification.update"). A page's message
// is refused, as one that names a command of the program's own, when any of them (at any
// depth) is one. Pointers into `command`.
std::vector<const tavmir_store::GenericCommand*> carried_commands(const tavmir_store::GenericCommand& command);

// One posted text; the page is told nothing of what became of it, failures are logged. The
// command of an "ipc" message carries `acknowledgement` on its way; anything else lets go of
// it at once.
void handle_page_message(const PageContext& context, std::string_view body,
                         std::shared_ptr<const void> acknowledgement = {});

// "window.tavmir.ipc.forward(<compact JSON>)".
std::string forward_script(const tavmir_serde::JsonValue& value);
// The same script around a JSON text.
std::string forward_script(std::string_view json);

}  // namespace tavmir_window::ipc

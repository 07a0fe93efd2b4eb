#pragma once

// The window manager: the GTK event loop of the main thread with every window and its
// browser view, the resource manager and the "menu-manager" thread. Other threads reach it
// only through the WindowHandle.

#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_window/resource_manager.hpp"
#include "tavmir_window_host/icon.hpp"
#include "tavmir_window_host/ipc.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_window::manager {

struct MainEventPayload;
class EventScripts;
}  // namespace tavmir_window::manager

namespace tavmir_window::menu {
class NativeMenus;
}

namespace tavmir_window::manager {

using EventSender = tavmir_async::broadcast::Sender<WindowManagerEvent>;
inline constexpr std::size_t kBroadcastCapacity = 128;

// Cloneable; any thread.
class WindowHandle {
 public:
  WindowHandle(ipc::EventLoopProxy proxy, EventSender manager_events, ipc::IpcSender ipc_events,
               resource::ResourceManagerHandle resource_manager)
      : proxy_(std::move(proxy)), manager_events_(std::move(manager_events)), ipc_events_(std::move(ipc_events)),
        resource_manager_(std::move(resource_manager)), scripts_(make_event_scripts()) {}

  // The new window's id; the creation error; or an error when the loop ended first.
  tavmir_async::Task<WindowId> create_window(window::WindowOptions options) const;
  // Never waits; a failed post is logged and the request dropped.
  void post(WindowRequest request) const;
  // Throws only when the payload cannot be written as JSON. The clones of a handle write an
  // event that several windows receive once (EventScripts).
  void send_event(std::optional<WindowId> target, const MainEventPayload& payload) const;
  tavmir_async::broadcast::Receiver<WindowManagerEvent> subscribe_events() const { return manager_events_.subscribe(); }
  // The pages' commands, in the order they were posted: one receiver only (the window
  // actor); an error for a second taker.
  ipc::IpcReceiver take_ipc_events() const { return ipc_events_.take_receiver(); }
  const resource::ResourceManagerHandle& resource_manager() const { return resource_manager_; }

 private:
  ipc::EventLoopProxy proxy_;
  EventSender manager_events_;
  ipc::IpcSender ipc_events_;
  resource::ResourceManagerHandle resource_manager_;
  std::shared_ptr<EventScripts> scripts_;

  static std::shared_ptr<EventScripts> make_event_scripts();
};

class WindowManager {
 public:
  struct Options {
    // The clock of the stale-frame rule.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The PNG of every window's icon; it must outlive the manager.
    std::span<const std::uint8_t> icon = window::stored_icon();
    // The toolkit of the window menus; none: menus that are kept but cannot be shown.
    std::shared_ptr<menu::NativeMenus> native_menus;
  };

  // On the main thread, with GTK initialised. Throws when a part cannot be started; when
  // that part is the display, `display_opened` says so.
  static std::pair<WindowManager, WindowHandle> create(bool dev_ui, std::string version);
  static std::pair<WindowManager, WindowHandle> create(bool dev_ui, std::string version, Options options);

  WindowManager(WindowManager&&) noexcept;
  WindowManager& operator=(WindowManager&&) noexcept;
  ~WindowManager();

  // Runs the loop on the calling (main) thread until an Exit request; then releases every
  // window.
  void run();

  struct Loop;

 private:
  explicit WindowManager(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

// Whether the toolkit holds a display for the windows: false after a `create` that found none.
bool display_opened();

}  // namespace tavmir_window::manager

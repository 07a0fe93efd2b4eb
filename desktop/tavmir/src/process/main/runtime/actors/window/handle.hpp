#pragma once

// The window actor: the one owner of the application's four windows (main, floating
// recorder, recorder, teleprompter). Other actors and the runtime reach it through its
// handle; pages reach the command actor through it, and each open window's page is fed
// from the store by a follower task of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_store::manager {
class StoreManager;
}

namespace tavmir_window::manager {
class WindowHandle;
}

namespace tavmir::process::main::runtime::actors::window {

inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kEventCapacity = 32;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::window";

using WindowId = tavmir_window::manager::WindowId;
// The owner cancels `shutdown_token` to stop the actor; the actor cancels `stopped_token`
// once its loop has ended (the command actor's pair, kept apart so that the command actor
// can hold this handle).
struct StopPair {
  tavmir_async::CancellationToken shutdown_token;
  tavmir_async::CancellationToken stopped_token;
};

// What the actor broadcasts to the window followers and other actors.
struct WindowActorEvent {
  struct WindowClosed {
    WindowId window_id = 0;
  };
  struct MenuItemClicked {
    std::string id;
  };
  struct StaleSnapshot {
    WindowId window_id = 0;
  };
  std::variant<WindowClosed, MenuItemClicked, StaleSnapshot> value;
};

// One video frame for a channel. Its size is what the store learns of the channel; the
// sample itself goes to the window layer untouched.
struct ChannelFrame {
  std::string channel;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const tavmir_window::manager::VideoSample> sample;
};

struct WindowActorRequest {
  using IdReply = tavmir_async::oneshot::Sender<WindowId>;
  struct CreateMainWindow {
    IdReply reply;
  };
  struct ActivateMainWindow {};
  struct OpenRecorderWindow {
    bool floating = false;
    IdReply reply;
  };
  struct CloseRecorderWindows {};
  struct OpenTeleprompterWindow {
    IdReply reply;
  };
  struct CloseTeleprompterWindow {};
  struct SetTeleprompterTransparency {
    std::optional<double> transparency;
  };
  struct Exit {};
  struct OpenDevtools {};
  struct PushChannelData {
    std::vector<ChannelFrame> frames;
  };
  struct SendAudioStats {
    WindowId window_id = 0;
    std::string source_id;
    float peak = 0;
  };
  struct UpdateAppMenu {
    tavmir_window::manager::MenuItemsPtr items;
  };
  struct ShowContextMenu {
    WindowId window_id = 0;
    tavmir_window::manager::MenuItemsPtr items;
  };
  struct ShowMenu {
    WindowId window_id = 0;
  };
  struct AcquireMainWindowInvisibilityLock {
    tavmir_async::oneshot::Sender<std::monostate> reply;
  };
  struct ReleaseMainWindowInvisibilityLock {};
  // The ids of the windows open now.
  struct ListWindows {
    tavmir_async::oneshot::Sender<std::vector<WindowId>> reply;
  };
  std::variant<CreateMainWindow, ActivateMainWindow, OpenRecorderWindow, CloseRecorderWindows, OpenTeleprompterWindow,
               CloseTeleprompterWindow, SetTeleprompterTransparency, Exit, OpenDevtools, PushChannelData,
               SendAudioStats, UpdateAppMenu, ShowContextMenu, ShowMenu, AcquireMainWindowInvisibilityLock,
               ReleaseMainWindowInvisibilityLock, ListWindows>
      value;
};

// Where new windows load their pages from. Called at every opening; what it throws fails
// that opening.
using PageResolver = std::function<tavmir_window::window::WindowContent()>;

class MainWindowInvisibilityLock;

// Cloneable; every clone reaches the same actor.
class WindowActorHandle {
 public:
  using RequestSender = tavmir_async::mpsc::Sender<WindowActorRequest>;
  using EventSender = tavmir_async::broadcast::Sender<WindowActorEvent>;

  WindowActorHandle(RequestSender requests, EventSender events, StopPair stop)
      : requests_(std::move(requests)), events_(std::move(events)), stop_(std::move(stop)) {}

  // Creates the queue (8) and the event broadcast (32), subscribes to the window layer's
  // page commands and window-manager events, and starts the actor detached on the current
  // runtime (call it from a task). `resolve_page` says where pages come from.
  static WindowActorHandle start(const tavmir_window::manager::WindowHandle& windows,
                                 command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                                 PageResolver resolve_page);

  // Opens the main window and answers its id. Throws "The main window was not created" when
  // the opening failed (the actor logs why) or the main window is open already.
  tavmir_async::Task<WindowId> create_main_window() const;
  // Ends the window layer's event loop, after which the application shuts down.
  tavmir_async::Task<void> exit() const;
  tavmir_async::Task<void> activate_main_window() const;
  // Waits for room; throws tavmir_async::ChannelClosed once the actor has gone.
  tavmir_async::Task<void> send(WindowActorRequest request) const;
  // Never waits: a full queue drops the frames (the next batch replaces them); a closed
  // one throws "window actor request channel closed".
  void push_channel_data(std::vector<ChannelFrame> frames) const;
  // The ids of the open windows (for a follower that may have missed closings). Throws
  // "The window actor did not answer" when it has gone.
  tavmir_async::Task<std::vector<WindowId>> open_windows() const;
  // Hides the main window until the guard is dropped (with every other guard).
  tavmir_async::Task<MainWindowInvisibilityLock> acquire_main_window_invisibility_lock() const;

  tavmir_async::broadcast::Receiver<WindowActorEvent> subscribe() const { return events_.subscribe(); }

  const RequestSender& sender() const { return requests_; }
  const EventSender& events() const { return events_; }
  // Cancel `shutdown_token` to stop the actor; it cancels `stopped_token` when its loop has
  // ended.
  const tavmir_async::CancellationToken& shutdown_token() const { return stop_.shutdown_token; }
  const tavmir_async::CancellationToken& stopped_token() const { return stop_.stopped_token; }
  const StopPair& stop_pair() const { return stop_; }

 private:
  RequestSender requests_;
  EventSender events_;
  StopPair stop_;
};

// While at least one guard lives, the main window stays hidden. Dropping it sends the
// release from a short task of its own, so the drop never waits.
class MainWindowInvisibilityLock {
 public:
  explicit MainWindowInvisibilityLock(WindowActorHandle handle) : handle_(std::move(handle)) {}
  MainWindowInvisibilityLock(MainWindowInvisibilityLock&& other) noexcept
      : handle_(std::exchange(other.handle_, std::nullopt)) {}
  MainWindowInvisibilityLock& operator=(MainWindowInvisibilityLock&&) = delete;
  MainWindowInvisibilityLock(const MainWindowInvisibilityLock&) = delete;
  ~MainWindowInvisibilityLock();

 private:
  std::optional<WindowActorHandle> handle_;
};

}  // namespace tavmir::process::main::runtime::actors::window

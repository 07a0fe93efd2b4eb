#pragma once

// What the window event loop executes: the requests posted into it, stamped with the time
// they were made, and what a new window looks like.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavmir_async/oneshot.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_serde/json_value.hpp"
#include "tavmir_window/events.hpp"
#include "tavmir_window_host/placement.hpp"
#include "tavmir_window_model/page.hpp"

namespace tavmir_window::window {

// What the browser view loads.
struct WindowContent {
  struct Html {
    std::string html;
  };
  // The front end's bundle folder: "index.html" at the app origin, served from there.
  struct App {
    std::string bundle;
  };
  struct Url {
    std::string url;
  };
  std::variant<Html, App, Url> value = Html{"content"};
};

struct WindowOptions {
  std::optional<double> transparency;  // 0 opaque, 1 invisible
  // Present: the title, with the system frame; absent: frameless, titled "Tavmir".
  std::optional<std::string> title = std::string("Window");
  std::optional<std::string> root;  // TAVMIR_ROOT of the page
  WindowContent content;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> min_size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  // Absent: where the window manager puts it.
  std::optional<WindowPosition> position;
  bool always_on_top = false;
  bool maximizable = true;
  bool resizable = true;
  // Left out of screen captures; X11 has no such thing, so it is not honoured.
  bool exclude_from_capture = false;
};

}  // namespace tavmir_window::window

namespace tavmir_window::menu {
struct WindowMenuItem;
}

namespace tavmir_sample {
class VideoSample;  // tavmir_sample/video.hpp
}

namespace tavmir_window::manager {

// Shared so that a request stays cheap to move and light to declare.
using MenuItemsPtr = std::shared_ptr<const std::vector<menu::WindowMenuItem>>;

// A video frame of a channel, uploaded by the loop and then released.
using tavmir_sample::VideoSample;

struct CreateWindowResult {
  std::optional<WindowId> id;
  std::optional<tavmir::Error> error;
};

struct WindowRequest {
  struct CreateWindow {
    window::WindowOptions options;
    std::shared_ptr<tavmir_async::oneshot::Sender<CreateWindowResult>> reply;
  };
  struct UpdateFramebufferViews {
    WindowId window;
    std::vector<ipc::FramebufferView> views;
  };
  struct PushChannelData {
    std::vector<std::pair<std::string, std::shared_ptr<const VideoSample>>> frames;
  };
  struct ToggleMaximize {
    WindowId window;
  };
  struct StartDragging {
    WindowId window;
  };
  struct Noop {};
  struct Show {
    WindowId window;
  };
  struct Hide {
    WindowId window;
  };
  struct Close {
    WindowId window;
  };
  struct Minimize {
    WindowId window;
  };
  struct SetMinSize {
    WindowId window;
    std::uint32_t width;
    std::uint32_t height;
  };
  struct SetSize {
    WindowId window;
    std::uint32_t width;
    std::uint32_t height;
  };
  struct SetTransparency {
    WindowId window;
    std::optional<double> transparency;
  };
  struct Shortcut {
    bool ctrl;
    bool shift;
    bool meta;
    bool alt;
    std::string code;
  };
  struct Exit {};
  // The application menu, whole.
  struct UpdateAppMenu {
    MenuItemsPtr items;
  };
  // Pops the secondary menu up over the window at the mouse cursor.
  struct ShowMenu {
    WindowId window;
  };
  // A one-off menu over the window at the mouse cursor.
  struct ShowContextMenu {
    WindowId window;
    MenuItemsPtr items;
  };
  struct Activate {
    WindowId window;
  };
  struct StaleSnapshot {
    WindowId window;
  };
  struct SendEvent {
    std::optional<WindowId> target;
    // The page script of the event, one for every window that receives it.
    std::shared_ptr<const std::string> script;
    // A StoreSnapshot: where a new document's events begin.
    bool snapshot = false;
  };
  std::variant<CreateWindow, UpdateFramebufferViews, PushChannelData, ToggleMaximize, StartDragging, Noop, Show,
               Hide, Close, Minimize, SetMinSize, SetSize, SetTransparency, Shortcut, Exit, Activate, StaleSnapshot,
               SendEvent, UpdateAppMenu, ShowMenu, ShowContextMenu>
      value;
};

using Clock = std::chrono::steady_clock;

struct WindowManagerPacket {
  WindowRequest request;
  Clock::time_point created;
  static WindowManagerPacket make(WindowRequest request) { return {std::move(request), Clock::now()}; }
};

// Frames that waited too long are dropped before the loop works on them, and the drops
// are reported at most every 10 seconds. The newest dropped frame of each channel is held
// until a newer frame of that channel goes through or the loop, done with its backlog,
// takes it: a backlog is skipped, but a channel's last picture (where a scrub stopped) is
// never lost.
class StaleFilter {
 public:
  static constexpr auto kMaxAge = std::chrono::milliseconds(100);
  static constexpr auto kReportEvery = std::chrono::seconds(10);
  using Frames = std::vector<std::pair<std::string, std::shared_ptr<const VideoSample>>>;

  explicit StaleFilter(Clock::time_point start) : last_report_(start) {}
  // False when the packet is dropped; logs the skipped count when it is due.
  bool admit(const WindowManagerPacket& packet, Clock::time_point now);
  std::int32_t skipped() const { return skipped_; }
  bool holds_frames() const { return !held_.empty(); }
  // The held frames, one per channel, handed over.
  Frames take_held();

 private:
  Clock::time_point last_report_;
  std::int32_t skipped_ = 0;
  std::map<std::string, std::shared_ptr<const VideoSample>> held_;
};

}  // namespace tavmir_window::manager

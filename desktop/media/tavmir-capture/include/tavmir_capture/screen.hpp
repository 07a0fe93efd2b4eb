#pragma once

// The displays and windows of the X server as capture sources.
//
// Displays are the RandR monitors (tavmir_displays). Windows are the clients that the
// window manager lists (_NET_CLIENT_LIST), or without an EWMH window manager the mapped
// top-level windows that are not override-redirect; a window is offered when it is
// viewable, not on another desktop, owned by another process than this one (its X client's
// pid, else _NET_WM_PID), of type normal or dialog and not kept off the taskbar. Its title
// is _NET_WM_NAME, else WM_NAME read as Latin-1; bytes that are not UTF-8 become U+FFFD and
// a title is cut at 4 KiB.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_capture/source.hpp"

struct xcb_connection_t;

namespace tavmir_capture::screen {

// A rectangle in root-window pixels.
struct ScreenBounds {
  int32_t x = 0;
  int32_t y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const ScreenBounds&) const = default;
};

class NativeScreenSource final : public CaptureSource {
 public:
  struct Display {
    std::string id;           // the monitor's name
    std::string name;         // its EDID name, or "Display"
    std::string device_name;  // the monitor's name
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refresh_rate = 0;
    int32_t x = 0;
    int32_t y = 0;
    float scale_factor = 1.0f;
    bool is_primary = false;
  };
  struct Window {
    std::string id;  // the X window id in decimal
    std::string title;
    uint32_t window = 0;
  };

  explicit NativeScreenSource(Display display) : value_(std::move(display)) {}
  explicit NativeScreenSource(Window window) : value_(std::move(window)) {}

  const std::string& id() const override;
  const std::string& name() const override;
  SourceKind kind() const override;
  std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }

  const std::variant<Display, Window>& value() const { return value_; }

  // A display's stored rectangle; a window's client area where it is now, asked of the X
  // server over `connection` (or a connection of its own). Throws "GetWindowRect failed"
  // for a window that is gone.
  ScreenBounds bounds(xcb_connection_t* connection = nullptr) const;

  // A copy of the screen source behind `source`. Throws "Failed to downcast source to
  // NativeScreenSource" for another kind.
  static NativeScreenSource from_source(const SharedSource& source);

 private:
  std::variant<Display, Window> value_;
};

// The displays, then the windows, in the server's order. No X display: none, with a
// warning the first time. Throws when the server's answers break off.
std::vector<SharedSource> enumerate_screens();

// A window title from its properties' bytes (either may be absent).
std::string window_title(const std::string* net_wm_name, const std::string* wm_name);

// Whether the X display of this process's environment opens; why not, when it does not.
std::optional<std::string> display_unavailable();

}  // namespace tavmir_capture::screen

#pragma once

// What the window layer reports on its manager-event broadcast. The variant names are
// also the names under which the events are shown (event_name).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "tavmir_base/error.hpp"

namespace tavmir_window::manager {

// Unsigned, from 1, never reused while the process runs.
using WindowId = std::uint32_t;

struct OpenFileRequested {
  std::filesystem::path path;
};
struct DeepLinkRequested {
  std::string url;
};
struct CloseWindowRequested {
  WindowId window;
};
// Shared so that every receiver sees the same value.
struct CriticalError {
  std::shared_ptr<const tavmir::Error> error;
};
struct MenuClicked {
  std::string id;
};
struct WindowMoved {
  WindowId window;
  std::int32_t x;
  std::int32_t y;
};
struct WindowResized {
  WindowId window;
  std::uint32_t width;
  std::uint32_t height;
};
struct WindowVisibilityChanged {
  WindowId window;
  bool visible;
};
struct WindowClosed {
  WindowId window;
};
struct StaleSnapshot {
  WindowId window;
};
// The window's view began loading another document (a reload, a navigation): the new page
// needs the store's snapshot before any patch.
struct PageReloaded {
  WindowId window;
};

using WindowManagerEvent =
    std::variant<OpenFileRequested, DeepLinkRequested, CloseWindowRequested, CriticalError, MenuClicked,
                 WindowMoved, WindowResized, WindowVisibilityChanged, WindowClosed, StaleSnapshot, PageReloaded>;

std::string_view event_name(const WindowManagerEvent& event);

}  // namespace tavmir_window::manager

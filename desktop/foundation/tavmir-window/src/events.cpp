/*
 * Names a manager event by using the variant's index to look up a constant table.
 */
#include "tavmir_window/events.hpp"

#include <array>

namespace tavmir_window::manager {

std::string_view event_name(const WindowManagerEvent& event) {
  // Must follow the variant's order: the array's length tracks the variant, but a swapped name
  // would still compile, and one left out at the end would be empty.
  static constexpr std::array<std::string_view, std::variant_size_v<WindowManagerEvent>> names = {
      "OpenFileRequested", "DeepLinkRequested",       "CloseWindowRequested", "CriticalError",
      "MenuClicked",       "WindowMoved",             "WindowResized",        "WindowVisibilityChanged",
      "WindowClosed",      "StaleSnapshot",           "PageReloaded"};
  return names[event.index()];
}

}  // namespace tavmir_window::manager

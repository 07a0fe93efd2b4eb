#pragma once

// The displays of an X server as RandR monitors. A display's id everywhere in the program
// (source detection, the capture layer, the screen picker, recording bindings) is its
// monitor's name, so there is one place that reads them.

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace tavmir_displays {

struct Monitor {
  std::string name;  // the RandR monitor's name ("DP-1", "screen"): the display's id
  int32_t x = 0;     // its rectangle in root-window pixels
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t width_mm = 0;  // physical size as the server reports it (0 when unknown)
  uint32_t height_mm = 0;
  bool primary = false;

  bool operator==(const Monitor&) const = default;
};

// The active monitors of `display`, in the server's order. A server without RandR, or one
// that reports no monitor, gives one monitor named "screen" covering the default screen.
// Throws tavmir::Error when the server cannot be asked.
std::vector<Monitor> list_monitors(_XDisplay* display);

}  // namespace tavmir_displays

#pragma once

// The window icon: a PNG stored in the program, decoded each time a window is made.

#include <cstdint>
#include <span>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace tavmir_window::window {

// A decoded image: 8-bit RGBA, rows without padding.
struct IconPixels {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG stored in the program (256 x 256, RGBA).
std::span<const std::uint8_t> stored_icon();

// Decodes PNG bytes into RGBA pixels. Throws tavmir::Error when they are not a PNG the
// decoder takes, or the image is larger than 1024 x 1024.
IconPixels decode_icon(std::span<const std::uint8_t> png);

// Decodes `png` and sets it as the window's icon. A failure is logged ("Failed to load icon: "
// when decoding fails, "Failed to open icon: " when no icon can be made from the pixels) and
// leaves the window without this icon. Main thread only.
void set_icon(GtkWindow* window, std::span<const std::uint8_t> png);

}  // namespace tavmir_window::window

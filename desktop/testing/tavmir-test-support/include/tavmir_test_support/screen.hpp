#pragma once

// The X server's screen as a test sees and drives it: pixels read back, pointer and keys
// through xdotool. For tests of windows in another process, where no widget is at hand.

#include <cstdint>
#include <string>
#include <vector>

namespace tavmir_test_support {

// Paints the root window of `display` white, so that what covers it shows.
void paint_root_white(const std::string& display);
// The pixel at (x, y) of the root window as 0xRRGGBB; 0 when it cannot be read.
std::uint32_t pixel_at(const std::string& display, int x, int y);
// Runs xdotool with `args` on the current DISPLAY; whether it succeeded.
bool xdotool(const std::vector<std::string>& args);
// Presses the first button at (x, y), moves to (to_x, to_y) in a few steps and releases.
bool drag(int x, int y, int to_x, int to_y);

}  // namespace tavmir_test_support

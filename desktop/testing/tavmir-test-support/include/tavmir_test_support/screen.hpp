#pragma once

// The X server's screen as a test sees and drives it: pixels read back, pointer and keys
// through xdotool, its size changed, stripes of known colours painted. For tests of windows
// in another process, where no widget is at hand.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tavmir_test_support {

// Paints the root window of `display` white, so that what covers it shows.
void paint_root_white(const std::string& display);
// The pixel at (x, y) of the root window as 0xRRGGBB; 0 when it cannot be read.
std::uint32_t pixel_at(const std::string& display, int x, int y);
// Runs xdotool with `args` on the current DISPLAY; whether it succeeded.
bool xdotool(const std::vector<std::string>& args);
// Presses the first button at (x, y), moves to (to_x, to_y) in a few steps and releases.
bool drag(int x, int y, int to_x, int to_y);

// Makes the screen of `display` (":N" or ":N.S") `width` x `height` through RandR, as
// `xrandr` does for a monitor that takes a new mode: its one CRTC and the screen together
// (Xvfb grows back up to the size it started with). Whether the server took it.
bool resize_screen(const std::string& display, std::uint16_t width, std::uint16_t height);

// A RandR monitor as a test sets it: `name` over no output at x, y, width, height (what
// `xrandr --setmonitor <name> <w>/<mm>x<h>/<mm>+<x>+<y> none` sets), or removed without one.
struct MonitorChange {
  std::string name;
  std::optional<std::array<std::int16_t, 4>> place;
};
// Makes the changes on `display` together, the server held meanwhile so that no client sees
// half of them (one set again is removed first: the server refuses a name it has). Whether
// the server took them all.
bool change_monitors(const std::string& display, const std::vector<MonitorChange>& changes);

// Stripes of colours (16-bit red, green, blue) side by side across the screen of `display`,
// each a window whose background is the colour as the screen's visual holds it, for as long
// as this object lives. `shown` holds each stripe's colour as the server says it shows it,
// in 8-bit blue, green, red and 255: what a capture of the stripe gives.
class ColourStripes {
 public:
  ColourStripes(const std::string& display, const std::vector<std::array<std::uint16_t, 3>>& colours);
  ~ColourStripes();
  ColourStripes(const ColourStripes&) = delete;
  ColourStripes& operator=(const ColourStripes&) = delete;
  std::vector<std::array<std::uint8_t, 4>> shown;

 private:
  xcb_connection_t* c_ = nullptr;
};

}  // namespace tavmir_test_support

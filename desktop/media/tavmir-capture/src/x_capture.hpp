#pragma once

// What screen capture and screenshots share on X: the capture item (the drawable and the
// rectangle a display or window shows), how its pixels are laid out, and the one copy of
// its pixels into a frame.

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_displays/monitors.hpp"
#include "x11.hpp"

namespace tavmir_capture::capture::detail {

struct CaptureItem {
  xcb_drawable_t drawable = 0;  // the root, or the window's composite pixmap
  xcb_window_t window = 0;      // the captured window; 0 for a display
  // A display's monitor, found again at every change of the layout (`follow_monitor`).
  std::optional<tavmir_displays::FollowedMonitor> monitor;
  bool present = true;          // a display: its monitor is in the layout now
  int32_t x = 0;                // the rectangle in the drawable: where a display's monitor is now
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  xcb_visualid_t visual = 0;
};

// The item of a display (the root of the connection's own screen and its monitor, found by
// its name, where it is now; a monitor that is not there has the size it was listed with and
// is not `present`) or of a window (redirected automatically, its pixmap named). Throws
// "monitor factory failed", "CreateForMonitor failed", "window factory failed" or
// "CreateForWindow failed" with the reason below.
CaptureItem create_capture_item(const x11::Connection& connection, const screen::NativeScreenSource& source);

// Finds a display's monitor again in the layout now; whether its place, its presence or the
// monitor that shows it changed. Throws when the server cannot be asked.
bool follow_monitor(const x11::Connection& connection, CaptureItem& item);

// Names the window's pixmap again (after a resize); false when the window is gone.
bool rename_window_pixmap(xcb_connection_t* c, CaptureItem& item);
void release_capture_item(xcb_connection_t* c, CaptureItem& item);

// How the pixels of an item's images lie: 16 or 32 bits each, rows padded to the scanline
// pad, in the server's byte order, the channels where the visual's masks say (24 and 32
// bits deep: 8-8-8; 16: 5-6-5; 30: 10-10-10).
struct PixelLayout {
  uint8_t bits_per_pixel = 32;
  uint8_t scanline_pad = 32;
  bool msb_first = false;
  uint32_t red_mask = 0xff0000;
  uint32_t green_mask = 0xff00;
  uint32_t blue_mask = 0xff;
  // The bytes of a row of `width` pixels in an image the server sends.
  std::size_t stride(int64_t width) const;
};

// The layout of the item's pixels. Throws "Unsupported X visual depth <n> for screen capture"
// for pixels of other sizes or a visual without red, green and blue masks (a palette).
PixelLayout pixel_layout(xcb_connection_t* c, const CaptureItem& item);

// A rectangle in 64-bit arithmetic.
struct Rect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect&) const = default;
};
Rect intersect(const Rect& a, const Rect& b);

// The part of an item of `width` × `height` a region asks for. Throws "Region <debug text>
// lies outside the captured screen" when it holds no pixel of the item. A region that
// reaches past a display's edge shows what the root holds there.
void check_region(const std::optional<ScreenCaptureRegion>& region, uint32_t width, uint32_t height);

// What a display's frame shows of the screen now, in the frame's coordinates (the monitor's
// origin now at 0, 0): its `area` (a region, or the monitor's first size) within the monitor
// as it is now, black past it, and nothing while it is gone; across an edge that the area
// reached past at the start (`first_width` x `first_height`), the screen as it lies there.
// Never more than the root holds (`root_width` x `root_height`).
Rect display_reading(const Rect& area, uint32_t first_width, uint32_t first_height, const std::optional<Rect>& monitor,
                     uint32_t root_width, uint32_t root_height);

// Whether an X image of `layout`, `width` pixels a row, is the rows of a frame as they are:
// BGRA (not RGBA) of 32-bit 8-8-8 pixels in little-endian order, no row padded. The fourth
// byte is then what the server holds (undefined at depth 24), not 255.
bool frame_takes_as_is(const PixelLayout& layout, int64_t width, bool rgba);

// Copies the rows of `pixels` (X pixels of `layout`, `stride` apart, showing `from` of the
// item) into `out` (rows of area.width × 4 bytes, showing `area`) as BGRA, or RGBA, with the
// fourth byte 255. What `from` does not cover is black.
void copy_pixels(const PixelLayout& layout, std::span<const uint8_t> pixels, std::size_t stride, const Rect& from,
                 std::span<uint8_t> out, const Rect& area, bool rgba);

}  // namespace tavmir_capture::capture::detail

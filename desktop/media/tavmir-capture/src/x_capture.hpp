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

namespace tavmir_capture::capture::detail {

struct CaptureItem {
  xcb_drawable_t drawable = 0;  // the root, or the window's composite pixmap
  xcb_window_t window = 0;      // the captured window; 0 for a display
  int32_t x = 0;                // the rectangle in the drawable
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 0;
  xcb_visualid_t visual = 0;
};

// The item of a display (the root of `screen`, the connection's own screen, and the
// monitor's rectangle) or of a window (redirected automatically, its pixmap named). Throws
// "monitor factory failed", "CreateForMonitor failed", "window factory failed" or
// "CreateForWindow failed" with the reason below.
CaptureItem create_capture_item(xcb_connection_t* c, const xcb_screen_t* screen,
                                const screen::NativeScreenSource& source);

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

// Copies the rows of `pixels` (X pixels of `layout`, `stride` apart, showing `from` of the
// item) into `out` (rows of area.width × 4 bytes, showing `area`) as BGRA, or RGBA, with the
// fourth byte 255. What `from` does not cover is black.
void copy_pixels(const PixelLayout& layout, std::span<const uint8_t> pixels, std::size_t stride, const Rect& from,
                 std::span<uint8_t> out, const Rect& area, bool rgba);

}  // namespace tavmir_capture::capture::detail

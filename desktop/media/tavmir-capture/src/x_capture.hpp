#pragma once

// What screen capture and screenshots share on X: the capture item (the drawable and the
// rectangle a display or window shows) and the one copy of its pixels into a frame.

#include <xcb/xcb.h>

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
};

// The item of a display (the root and the monitor's rectangle) or of a window (redirected
// automatically, its pixmap named). Throws "monitor factory failed", "CreateForMonitor
// failed", "window factory failed" or "CreateForWindow failed" with the reason below.
CaptureItem create_capture_item(xcb_connection_t* c, const screen::NativeScreenSource& source);

// Names the window's pixmap again (after a resize); false when the window is gone.
bool rename_window_pixmap(xcb_connection_t* c, CaptureItem& item);
void release_capture_item(xcb_connection_t* c, CaptureItem& item);

// Throws "Unsupported X visual depth <n> for screen capture" unless `depth` has 32-bit pixels.
void check_depth(xcb_connection_t* c, uint8_t depth);

// A rectangle in 64-bit arithmetic.
struct Rect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};
Rect intersect(const Rect& a, const Rect& b);

// The part of an item of `width` × `height` a region asks for. Throws "Region <debug text>
// lies outside the captured screen" when it holds no pixel of the item.
void check_region(const std::optional<ScreenCaptureRegion>& region, uint32_t width, uint32_t height);

// Copies the rows of `pixels` (32-bit X pixels, `stride` apart, showing `from` of the item)
// into `out` (`out_width` × `out_height`, rows of out_width × 4 bytes, showing `area`),
// making the fourth byte 255 and swapping red and blue for RGBA. What `from` does not cover
// is black.
void copy_pixels(std::span<const uint8_t> pixels, uint32_t stride, const Rect& from, std::span<uint8_t> out,
                 const Rect& area, bool rgba);

}  // namespace tavmir_capture::capture::detail

/*
 * Turns a wanted window position into desktop coordinates, using nothing but the display
 * rectangles passed in. Corners, the centre and the top centre are worked out on the primary
 * display; an absolute point is kept if a display contains it and otherwise falls back to the
 * centre, marked as outside.
 */
#include "tavmir_window_host/placement.hpp"

#include <algorithm>
#include <climits>

#include "tavmir_base/error.hpp"
#include "tavmir_base/overloaded.hpp"

namespace tavmir_window::window {

namespace {

// Works out an offset within the display, then adds the display's origin. An 800x600 window
// centred on a 1920x1080 display at (100, 0) gets the offset (560, 240) and lands at (660, 240).
Placement on_primary(const std::optional<DisplayRect>& primary, std::int32_t width, std::int32_t height,
                     WindowCorner corner, bool top_center) {
  if (!primary) throw tavmir::Error("Failed to get primary monitor");
  // 64-bit sums: a hostile display or window size cannot overflow.
  const std::int64_t dw = primary->width;
  const std::int64_t dh = primary->height;
  const std::int64_t m = kPlacementMargin;
  std::int64_t x = 0;
  std::int64_t y = 0;
  // The corner is ignored in this case.
  if (top_center) {
    x = dw / 2 - width / 2;
    y = 0;
  } else {
    switch (corner) {
      case WindowCorner::TopLeft: x = m, y = m; break;
      case WindowCorner::TopRight: x = dw - width - m, y = m; break;
      case WindowCorner::BottomLeft: x = m, y = dh - height - m; break;
      case WindowCorner::BottomRight: x = dw - width - m, y = dh - height - m; break;
      case WindowCorner::Center: x = dw / 2 - width / 2, y = dh / 2 - height / 2; break;
    }
  }
  auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return {clamp32(primary->x + x), clamp32(primary->y + y), false};
}

}  // namespace

Placement place_window(const WindowPosition& position, const std::optional<DisplayRect>& primary,
                       std::span<const DisplayRect> displays, std::int32_t width, std::int32_t height) {
  return std::visit(
      tavmir::Overloaded{
          [&](const WindowPosition::Corner& c) { return on_primary(primary, width, height, c.corner, false); },
          [&](const WindowPosition::TopCenter&) {
            return on_primary(primary, width, height, WindowCorner::Center, true);
          },
          [&](const WindowPosition::Absolute& a) {
            for (const auto& d : displays) {
              const std::int64_t right = std::int64_t{d.x} + d.width;
              const std::int64_t bottom = std::int64_t{d.y} + d.height;
              // Edges count as inside: x = 1920 is accepted on a display that spans 0 to 1920.
              if (a.x >= d.x && a.x <= right && a.y >= d.y && a.y <= bottom) return Placement{a.x, a.y, false};
            }
            // Only this fallback needs a primary display; a point inside a display works without
            // one.
            auto centred = on_primary(primary, width, height, WindowCorner::Center, false);
            centred.outside = true;
            return centred;
          },
      },
      position.value);
}

}  // namespace tavmir_window::window

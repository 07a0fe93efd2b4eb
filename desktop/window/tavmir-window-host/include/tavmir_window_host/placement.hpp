#pragma once

// Where a new window goes: a corner or the centre of the primary display, its top centre,
// or a point that some display shows. Pure arithmetic; the Linux layer supplies the
// displays and moves the window.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tavmir_window::window {

enum class WindowCorner { TopLeft, TopRight, BottomLeft, BottomRight, Center };

struct WindowPosition {
  struct Corner {
    WindowCorner corner = WindowCorner::Center;
  };
  struct TopCenter {};
  // The window's top-left corner, in screen coordinates.
  struct Absolute {
    std::int32_t x = 0;
    std::int32_t y = 0;
  };
  std::variant<Corner, TopCenter, Absolute> value;
};

// A display's whole rectangle (not its work area), in screen coordinates.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Kept between a window and the display's edges by corner placements.
inline constexpr std::int32_t kPlacementMargin = 40;

struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  // An Absolute point on no display, centred instead.
  bool outside = false;
};

// The window's new top-left corner for an outer size of `width` x `height`. Positions on
// the primary display are offset by its origin, which need not be (0, 0). Throws
// tavmir::Error("Failed to get primary monitor") when the primary display is needed and
// there is none.
Placement place_window(const WindowPosition& position, const std::optional<DisplayRect>& primary,
                       std::span<const DisplayRect> displays, std::int32_t width, std::int32_t height);

}  // namespace tavmir_window::window

// The corners of rounded rectangles: the exact coverage of a corner pixel, and the corner
// blocks of recent drawings.

#include <algorithm>
#include <cmath>
#include <utility>

#include "video/compositor/detail.hpp"

namespace tavmir_render::video::compositor {

namespace compositor_detail {

// A frame draws the screen, the camera and the cursor.
constexpr std::size_t kCornerMemoSize = 4;
// Corners of a larger radius are worked out pixel by pixel, not kept.
constexpr float kCornerMemoRadius = 256.0f;

float RoundRect::corner_coverage(int x, int y) const {
  constexpr int kRows = 16;
  const float fx = static_cast<float>(x);
  float area = 0;
  for (int s = 0; s < kRows; ++s) {
    const float ya = static_cast<float>(y) + static_cast<float>(s) / kRows;
    const float yb = ya + 1.0f / kRows;
    const float top = std::max(ya, t);
    const float bottom = std::min(yb, b);
    if (bottom <= top) continue;
    const float mid = (top + bottom) / 2;
    float dy = 0;
    if (mid < t + radius) dy = t + radius - mid;
    if (mid > b - radius) dy = mid - (b - radius);
    float xl = l;
    float xr = r;
    if (dy > 0) {
      const float half = std::sqrt(std::max(0.0f, radius * radius - dy * dy));
      xl = l + radius - half;
      xr = r - radius + half;
    }
    const float covered = std::min(fx + 1, xr) - std::max(fx, xl);
    if (covered > 0) area += covered * (bottom - top);
  }
  return std::min(area, 1.0f);
}

}  // namespace compositor_detail

using namespace compositor_detail;

float CornerMask::coverage(int x, int y) const {
  const int bx = x < side ? 0 : (x >= columns - side ? 1 : -1);
  const int by = y < side ? 0 : (y >= rows - side ? 1 : -1);
  if (bx < 0 || by < 0) return RoundRect{fx, fy, fx + width, fy + height, radius}.corner_coverage(x, y);
  const int cx = bx == 0 ? x : x - (columns - side);
  const int cy = by == 0 ? y : y - (rows - side);
  return blocks[by * 2 + bx][static_cast<std::size_t>(cy) * side + cx];
}

// Frames draw the same layers at the same sizes again and again: their corners are worked
// out once. A rectangle is kept by its size, radius and place within its first pixel.
const CornerMask* Compositor::corners_for(const RectF& dst, float radius) {
  const float fx = dst.l - std::floor(dst.l);
  const float fy = dst.t - std::floor(dst.t);
  const float w = dst.width();
  const float h = dst.height();
  for (auto it = corners_.begin(); it != corners_.end(); ++it) {
    if (it->fx == fx && it->fy == fy && it->width == w && it->height == h && it->radius == radius) {
      corners_.splice(corners_.begin(), corners_, it);
      return &corners_.front();
    }
  }
  if (!(radius > 0 && radius <= kCornerMemoRadius)) return nullptr;
  CornerMask mask{fx, fy, w, h, radius, ceil_int(fx + w), ceil_int(fy + h), 0, {}};
  // Corner pixels lie within the radius and the first pixel's offset of an edge.
  mask.side = std::min({static_cast<int>(std::ceil(radius)) + 2, mask.columns, mask.rows});
  const RoundRect shape{fx, fy, fx + w, fy + h, radius};
  for (int b = 0; b < 4; ++b) {
    const int ox = (b & 1) ? mask.columns - mask.side : 0;
    const int oy = (b & 2) ? mask.rows - mask.side : 0;
    auto& block = mask.blocks[b];
    block.assign(static_cast<std::size_t>(mask.side) * mask.side, 1.0f);
    for (int y = 0; y < mask.side; ++y) {
      for (int x = 0; x < mask.side; ++x) {
        if (shape.in_corner(ox + x, oy + y)) block[static_cast<std::size_t>(y) * mask.side + x] = shape.corner_coverage(ox + x, oy + y);
      }
    }
  }
  corners_.push_front(std::move(mask));
  while (corners_.size() > kCornerMemoSize) corners_.pop_back();
  return &corners_.front();
}

}  // namespace tavmir_render::video::compositor

// A drawing with a rotation: the layer is drawn unrotated over the part of its own plane that
// the surface sees, then placed turned about its pivot.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "video/compositor/detail.hpp"

namespace tavmir_render::video::compositor::compositor_detail {

std::optional<Turn> turn_of(const DrawOptions& o) {
  if (o.rotation_degrees == 0) return std::nullopt;
  const double angle = static_cast<double>(o.rotation_degrees) * M_PI / 180.0;
  return Turn{std::cos(angle), std::sin(angle), o.pivot_x, o.pivot_y};
}

Box layer_domain(const Box& surface, const std::optional<Turn>& turn) {
  const Box domain = grow(surface, kMargin);
  if (!turn) return domain;
  // The surface seen from the layer: the corners turned back about the pivot.
  const double cos_a = turn->cos_a;
  const double sin_a = turn->sin_a;
  float lx0 = kCoordinateLimit, ly0 = kCoordinateLimit, lx1 = -kCoordinateLimit, ly1 = -kCoordinateLimit;
  for (const auto& [cx, cy] : std::array<std::pair<int, int>, 4>{
           {{domain.x0, domain.y0}, {domain.x1, domain.y0}, {domain.x0, domain.y1}, {domain.x1, domain.y1}}}) {
    const double dx = cx - turn->pivot_x;
    const double dy = cy - turn->pivot_y;
    const float lx = static_cast<float>(cos_a * dx + sin_a * dy + turn->pivot_x);
    const float ly = static_cast<float>(-sin_a * dx + cos_a * dy + turn->pivot_y);
    lx0 = std::min(lx0, lx);
    ly0 = std::min(ly0, ly);
    lx1 = std::max(lx1, lx);
    ly1 = std::max(ly1, ly);
  }
  return pixel_bounds(RectF{lx0, ly0, lx1, ly1});
}

void place_rotated(const Layer& layer, const ShadowGrid* shadow, const Box& box, const Turn& turn,
                   std::vector<std::uint8_t>& spare, std::uint8_t* pixels, const Box& surface, RowBands& bands) {
  const double cos_a = turn.cos_a;
  const double sin_a = turn.sin_a;
  const int width = surface.width();
  Layer whole;
  const KeptBuffer keep_whole{spare, whole.pixels};
  whole.reset(box);
  if (whole.box.empty()) return;
  composite(whole.pixels.data(), whole.box.width(), whole.box, whole.box, layer, shadow, bands);
  float cx0 = kCoordinateLimit, cy0 = kCoordinateLimit, cx1 = -kCoordinateLimit, cy1 = -kCoordinateLimit;
  for (const auto& [lx, ly] : std::array<std::pair<int, int>, 4>{{{whole.box.x0, whole.box.y0},
                                                                   {whole.box.x1, whole.box.y0},
                                                                   {whole.box.x0, whole.box.y1},
                                                                   {whole.box.x1, whole.box.y1}}}) {
    const double dx = lx - turn.pivot_x;
    const double dy = ly - turn.pivot_y;
    const float x = static_cast<float>(cos_a * dx - sin_a * dy + turn.pivot_x);
    const float y = static_cast<float>(sin_a * dx + cos_a * dy + turn.pivot_y);
    cx0 = std::min(cx0, x);
    cy0 = std::min(cy0, y);
    cx1 = std::max(cx1, x);
    cy1 = std::max(cy1, y);
  }
  const Box target = intersect(grow(pixel_bounds(RectF{cx0, cy0, cx1, cy1}), 1), surface);
  if (target.empty()) return;
  bands.run(target.y0, target.y1, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* d = pixels + (static_cast<std::size_t>(y) * width + target.x0) * 4;
      for (int x = target.x0; x < target.x1; ++x, d += 4) {
        const double dx = x + 0.5 - turn.pivot_x;
        const double dy = y + 0.5 - turn.pivot_y;
        const float lx = static_cast<float>(cos_a * dx + sin_a * dy + turn.pivot_x);
        const float ly = static_cast<float>(-sin_a * dx + cos_a * dy + turn.pivot_y);
        float s[4];
        whole.sample(lx, ly, s);
        if (s[3] <= 0) continue;
        const float keep = 1 - s[3] / 255.0f;
        for (int c = 0; c < 4; ++c) d[c] = to_byte(s[c] + d[c] * keep);
      }
    }
  });
}

}  // namespace tavmir_render::video::compositor::compositor_detail

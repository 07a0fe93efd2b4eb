// Which levels of a picture a drawing samples (the picture itself, or one or two levels of
// its mip chain for a reduction by more than two) and where each column and row of the
// drawing reads them.

#include <algorithm>
#include <cmath>
#include <utility>

#include "video/compositor/detail.hpp"

namespace tavmir_render::video::compositor {

namespace compositor_detail {

void Taps::build(int begin, int end, float src_start, float dst_start, float step, float level_scale, int size) {
  const int n = std::max(0, end - begin);
  index.resize(n);
  frac.resize(n);
  valid.resize(n);
  for (int k = 0; k < n; ++k) {
    const float pos = (src_start + (static_cast<float>(begin + k) + 0.5f - dst_start) * step) * level_scale - 0.5f;
    const float f = std::floor(pos);
    const float clamped = std::clamp(f, -4.0f, static_cast<float>(size) + 4.0f);
    const int i = static_cast<int>(clamped);
    index[k] = i;
    frac[k] = clamped == f ? pos - f : 0.0f;
    valid[k] = static_cast<std::uint8_t>((i >= 0 && i < size ? 1 : 0) | (i + 1 >= 0 && i + 1 < size ? 2 : 0));
  }
}

}  // namespace compositor_detail

using namespace compositor_detail;

std::vector<LevelTaps> Compositor::levels_for(const Image& image, const DrawOptions& o, const Box& needed) {
  const float step_x = o.src.width() / o.dst.width();
  const float step_y = o.src.height() / o.dst.height();
  const float reduction = std::max(std::abs(step_x), std::abs(step_y));
  std::vector<LevelTaps> levels;
  auto add_level = [&](int index, float weight, const Chain* chain) {
    Plane plane{image.data, image.bytes_per_row, image.width, image.height};
    if (index > 0) {
      const Level& level = chain->levels[static_cast<std::size_t>(index - 1)];
      plane = Plane{level.pixels.data(), static_cast<std::size_t>(level.width) * 4, level.width, level.height};
    }
    const float scale = std::ldexp(1.0f, -index);
    LevelTaps taps{plane, weight, {}, {}};
    taps.columns.build(needed.x0, needed.x1, o.src.l, o.dst.l, step_x, scale, plane.width);
    taps.rows.build(needed.y0, needed.y1, o.src.t, o.dst.t, step_y, scale, plane.height);
    levels.push_back(std::move(taps));
  };
  if (reduction <= 2.0f) {
    add_level(0, 1.0f, nullptr);
  } else {
    const float lambda = std::log2(reduction) - 1.0f;
    const int k = static_cast<int>(std::floor(lambda));
    const float t = lambda - static_cast<float>(k);
    // A reduction by a power of two samples one level only: the next is not made.
    const Chain& chain = chain_for(image, t > 0 ? k + 1 : k);
    const int last = static_cast<int>(chain.levels.size());
    if (k >= last) {
      add_level(last, 1.0f, &chain);
    } else {
      add_level(k, 1.0f - t, &chain);
      if (t > 0) add_level(k + 1, t, &chain);
    }
  }
  return levels;
}

}  // namespace tavmir_render::video::compositor

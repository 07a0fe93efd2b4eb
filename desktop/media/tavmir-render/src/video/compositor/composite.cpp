// Source-over of a layer and its shadow: opaque runs of the layer are copied, the shadow
// alone is blended on either side of the layer's columns.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavmir_render::video::compositor::compositor_detail {

namespace {

// How many of the `end` pixels from `s` on (the first of them opaque) are opaque in a row,
// four at a time where SSE2 is.
int opaque_run(const std::uint8_t* s, int end) {
  int run = 1;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  while (run + 4 <= end) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + static_cast<std::size_t>(run) * 4));
    const int opaque = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(v, alpha), alpha)));
    if (opaque != 0xf) return run + __builtin_ctz(~static_cast<unsigned>(opaque));
    run += 4;
  }
#endif
  while (run < end && s[static_cast<std::size_t>(run) * 4 + 3] == 255) ++run;
  return run;
}

}  // namespace

void composite(std::uint8_t* pixels, int width, const Box& origin, const Box& box, const Layer& layer,
               const ShadowGrid* shadow, RowBands& bands, bool wide) {
  if (box.empty()) return;
  // Each column's two shadow cells (padded: cell i at i + 1) and the second one's weight;
  // an index past the padding reads nothing.
  std::vector<int> cell_index;
  std::vector<float> cell_frac;
  if (shadow != nullptr) {
    cell_index.resize(static_cast<std::size_t>(box.width()));
    cell_frac.resize(cell_index.size());
    for (int x = box.x0; x < box.x1; ++x) {
      const float u = (static_cast<float>(x) + 0.5f - static_cast<float>(shadow->x0)) / kCell - 0.5f;
      const float fu = std::floor(u);
      const int i = static_cast<int>(std::clamp(fu, -2.0f, static_cast<float>(shadow->width) + 1.0f));
      const bool inside = i >= -1 && i < shadow->width;
      cell_index[static_cast<std::size_t>(x - box.x0)] = inside ? i + 1 : -1;
      cell_frac[static_cast<std::size_t>(x - box.x0)] = u - fu;
    }
  }
  bands.run(box.y0, box.y1, [&](int y0, int y1) {
    std::vector<float> shadow_row;
    for (int y = y0; y < y1; ++y) {
      if (shadow != nullptr) shadow->row(static_cast<float>(y) + 0.5f - kShadowOffsetY, shadow_row);
      const bool layer_row = y >= layer.box.y0 && y < layer.box.y1;
      std::uint8_t* row =
          pixels + (static_cast<std::size_t>(y - origin.y0) * width + static_cast<std::size_t>(box.x0 - origin.x0)) * 4;
      // The layer's columns in this row; the shadow alone on either side.
      const int x0 = layer_row ? std::clamp(layer.box.x0, box.x0, box.x1) : box.x1;
      const int x1 = layer_row ? std::clamp(layer.box.x1, x0, box.x1) : box.x1;
      if (shadow != nullptr) {
        shadow_over(row, 0, x0 - box.x0, cell_index.data(), cell_frac.data(), shadow_row.data(), wide);
        shadow_over(row, x1 - box.x0, box.width(), cell_index.data(), cell_frac.data(), shadow_row.data(), wide);
      }
      std::uint8_t* d = row + static_cast<std::size_t>(x0 - box.x0) * 4;
      for (int x = x0; x < x1; ++x, d += 4) {
        float src[4] = {0, 0, 0, 0};
        const std::uint8_t* s = layer.at(x, y);
        // Opaque pixels hide the shadow and what lies below: the result is the pixels, a
        // run at a time.
        if (s[3] == 255) {
          const int run = opaque_run(s, x1 - x);
          std::memcpy(d, s, static_cast<std::size_t>(run) * 4);
          x += run - 1;
          d += static_cast<std::size_t>(run - 1) * 4;
          continue;
        }
        src[0] = s[0];
        src[1] = s[1];
        src[2] = s[2];
        src[3] = s[3];
        if (shadow != nullptr && src[3] < 255.0f) {
          const std::size_t k = static_cast<std::size_t>(x - box.x0);
          const int i = cell_index[k];
          if (i >= 0) {
            const float ax = cell_frac[k];
            const float* c = shadow_row.data() + i;
            const float a = kShadowAlpha * (c[0] * (1 - ax) + c[1] * ax);
            src[3] += 255.0f * a * (1 - src[3] / 255.0f);
          }
        }
        if (src[3] <= 0) continue;
        const float keep = 1 - src[3] / 255.0f;
        for (int c = 0; c < 4; ++c) d[c] = to_byte(src[c] + d[c] * keep);
      }
    }
  });
}

}  // namespace tavmir_render::video::compositor::compositor_detail

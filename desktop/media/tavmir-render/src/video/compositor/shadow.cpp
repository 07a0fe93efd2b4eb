// The drop shadow: the drawn content's alpha averaged over a grid of cells, blurred there by
// a Gaussian (rows, then columns), kept for the casters of recent drawings; and the shadow
// alone blended under nothing.

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavmir_render::video::compositor::compositor_detail {

// The 1-D Gaussian weights of the shadow's cell grid.
std::array<float, 2 * kCellRadius + 1> cell_kernel() {
  // Each cell averages 4 pixels and the grid is read back bilinearly: together they spread
  // about as much as a Gaussian of variance 4 (in pixels squared).
  const double sigma = std::sqrt(static_cast<double>(kShadowSigma) * kShadowSigma - 4.0) / kCell;
  std::array<float, 2 * kCellRadius + 1> out{};
  double sum = 0;
  for (int i = -kCellRadius; i <= kCellRadius; ++i) sum += std::exp(-0.5 * i * i / (sigma * sigma));
  for (int i = -kCellRadius; i <= kCellRadius; ++i) {
    out[i + kCellRadius] = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)) / sum);
  }
  return out;
}

// Grids kept across drawings: a frame draws the screen, the camera and the cursor.
constexpr std::size_t kShadowMemoSize = 4;
// A grid over this many cells (a layer over a surface beyond 4K) is not kept.
constexpr std::size_t kShadowMemoCells = std::size_t{1} << 20;

void ShadowGrid::build(const Layer& layer, RowBands& bands, std::list<ShadowMemo>& memo) {
  const Box grown = grow(layer.box, kShadowReach + kCell);
  x0 = grown.x0;
  y0 = grown.y0;
  width = (grown.width() + kCell - 1) / kCell;
  height = (grown.height() + kCell - 1) / kCell;
  cells.assign(static_cast<std::size_t>(width) * height, 0.0f);
  scratch.assign(cells.size(), 0.0f);
  // Cell averages of the layer's alpha.
  bands.run(0, height, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
      const int py0 = std::max(y0 + j * kCell, layer.box.y0);
      const int py1 = std::min(y0 + (j + 1) * kCell, layer.box.y1);
      if (py1 <= py0) continue;
      for (int i = 0; i < width; ++i) {
        const int px0 = std::max(x0 + i * kCell, layer.box.x0);
        const int px1 = std::min(x0 + (i + 1) * kCell, layer.box.x1);
        if (px1 <= px0) continue;
        unsigned sum = 0;
        for (int y = py0; y < py1; ++y) {
          const std::uint8_t* p = layer.at(px0, y);
          for (int x = px0; x < px1; ++x, p += 4) sum += p[3];
        }
        cells[static_cast<std::size_t>(j) * width + i] = static_cast<float>(sum) / (255.0f * kCell * kCell);
      }
    }
  });
  // The same caster on the same grid as a recent drawing (a layer that holds still): its
  // blurred cells again.
  for (auto it = memo.begin(); it != memo.end(); ++it) {
    if (it->x0 == x0 && it->y0 == y0 && it->width == width && it->height == height && it->cast == cells) {
      cells = it->blurred;
      memo.splice(memo.begin(), memo, it);
      return;
    }
  }
  const bool keep = cells.size() <= kShadowMemoCells;
  std::vector<float> cast;
  if (keep) cast = cells;
  static const auto kernel = cell_kernel();
  // Rows, then columns.
  bands.run(0, height, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
      const float* in = cells.data() + static_cast<std::size_t>(j) * width;
      float* out = scratch.data() + static_cast<std::size_t>(j) * width;
      for (int i = 0; i < width; ++i) {
        float sum = 0;
        const int k0 = std::max(-kCellRadius, -i);
        const int k1 = std::min(kCellRadius, width - 1 - i);
        for (int k = k0; k <= k1; ++k) sum += kernel[k + kCellRadius] * in[i + k];
        out[i] = sum;
      }
    }
  });
  bands.run(0, height, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
      float* out = cells.data() + static_cast<std::size_t>(j) * width;
      std::fill(out, out + width, 0.0f);
      const int k0 = std::max(-kCellRadius, -j);
      const int k1 = std::min(kCellRadius, height - 1 - j);
      for (int k = k0; k <= k1; ++k) {
        const float w = kernel[k + kCellRadius];
        const float* in = scratch.data() + static_cast<std::size_t>(j + k) * width;
        for (int i = 0; i < width; ++i) out[i] += w * in[i];
      }
    }
  });
  if (keep) {
    memo.push_front(ShadowMemo{x0, y0, width, height, std::move(cast), cells});
    while (memo.size() > kShadowMemoSize) memo.pop_back();
  }
}

void shadow_over(std::uint8_t* d, int k0, int k1, const int* cell_index, const float* cell_frac,
                 const float* shadow_row) {
  for (int k = k0; k < k1; ++k) {
    const int i = cell_index[k];
    if (i < 0) continue;
    const float ax = cell_frac[k];
    const float* c = shadow_row + i;
    const float a = kShadowAlpha * (c[0] * (1 - ax) + c[1] * ax);
    const float alpha = 255.0f * a;
    if (alpha <= 0) continue;
    const float keep = 1 - alpha / 255.0f;
    std::uint8_t* p = d + static_cast<std::size_t>(k) * 4;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    const __m128i bytes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), zero), zero);
    const __m128 v = _mm_add_ps(_mm_set_ps(alpha, 0.0f, 0.0f, 0.0f), _mm_mul_ps(_mm_cvtepi32_ps(bytes), _mm_set1_ps(keep)));
    const __m128 clamped = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i out = _mm_cvttps_epi32(_mm_add_ps(clamped, _mm_set1_ps(0.5f)));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(out, zero), zero);
    word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    std::memcpy(p, &word, 4);
#else
    for (int ch = 0; ch < 3; ++ch) p[ch] = to_byte(0.0f + p[ch] * keep);
    p[3] = to_byte(alpha + p[3] * keep);
#endif
  }
}

}  // namespace tavmir_render::video::compositor::compositor_detail

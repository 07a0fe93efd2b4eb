// The drop shadow: the drawn content's alpha averaged over a grid of cells, blurred there by
// a Gaussian (rows, then columns), kept for the casters of recent drawings; and the shadow
// alone blended under nothing.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

void ShadowGrid::place(const Box& box) {
  const Box grown = grow(box, kShadowReach + kCell);
  x0 = grown.x0;
  y0 = grown.y0;
  width = (grown.width() + kCell - 1) / kCell;
  height = (grown.height() + kCell - 1) / kCell;
}

// Widens `span` to hold [lo, hi) too (an empty span holds nothing).
void widen_span(std::pair<int, int>& span, int lo, int hi) {
  if (hi <= lo) return;
  if (span.second <= span.first) {
    span = {lo, hi};
    return;
  }
  span = {std::min(span.first, lo), std::max(span.second, hi)};
}

ShadowSpans ShadowGrid::spans_for(int surface_y0, const std::vector<std::pair<int, int>>& rows) const {
  const auto rows_count = static_cast<std::size_t>(std::max(0, height));
  ShadowSpans spans{std::vector<std::pair<int, int>>(rows_count), std::vector<std::pair<int, int>>(rows_count),
                    std::vector<std::pair<int, int>>(rows_count)};
  // The cell a pixel's column or row reads first, as `composite` and `row` find it.
  const auto first_cell = [](float p, int origin, int count) {
    const float u = (p - static_cast<float>(origin)) / kCell - 0.5f;
    return static_cast<int>(std::clamp(std::floor(u), -2.0f, static_cast<float>(count) + 1.0f));
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto [first, second] = rows[r];
    if (second <= first) continue;
    const float py = static_cast<float>(surface_y0 + static_cast<int>(r)) + 0.5f - kShadowOffsetY;
    const int j = first_cell(py, y0, height);
    // Each pixel reads two cells either way; one more on each side, so that no rounding of
    // these sums can leave one out.
    const int lo = std::max(0, first_cell(static_cast<float>(first) + 0.5f, x0, width) - 1);
    const int hi = std::min(width, first_cell(static_cast<float>(second - 1) + 0.5f, x0, width) + 3);
    for (int k = std::max(0, j - 1); k <= std::min(height - 1, j + 2); ++k) {
      widen_span(spans.read[static_cast<std::size_t>(k)], lo, hi);
    }
  }
  for (int j = 0; j < height; ++j) {
    const auto& read = spans.read[static_cast<std::size_t>(j)];
    if (read.second <= read.first) continue;
    for (int k = std::max(0, j - kCellRadius); k <= std::min(height - 1, j + kCellRadius); ++k) {
      widen_span(spans.across[static_cast<std::size_t>(k)], read.first, read.second);
    }
  }
  for (std::size_t j = 0; j < rows_count; ++j) {
    const auto& across = spans.across[j];
    if (across.second <= across.first) continue;
    spans.cast[j] = {std::max(0, across.first - kCellRadius), std::min(width, across.second + kCellRadius)};
  }
  return spans;
}

Box ShadowGrid::cast_within(const ShadowSpans& spans, const Box& part) const {
  Box out;
  for (int j = 0; j < height; ++j) {
    const auto& cast = spans.cast[static_cast<std::size_t>(j)];
    if (cast.second <= cast.first) continue;
    out = unite(out, intersect(Box{x0 + cast.first * kCell, y0 + j * kCell, x0 + cast.second * kCell, y0 + (j + 1) * kCell},
                               part));
  }
  return out;
}

void ShadowGrid::build(const Layer& layer, RowBands& bands, std::list<ShadowMemo>& memo, const ShadowSpans* spans) {
  place(layer.box);
  cells.assign(static_cast<std::size_t>(width) * height, 0.0f);
  scratch.assign(cells.size(), 0.0f);
  // The cells of row j that a pass makes: all of them, or those that `spans` names.
  const auto range = [&](const std::vector<std::pair<int, int>>* of, int j) -> std::pair<int, int> {
    if (of == nullptr) return {0, width};
    return (*of)[static_cast<std::size_t>(j)];
  };
  // Cell averages of the layer's alpha.
  bands.run(0, height, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
      const int py0 = std::max(y0 + j * kCell, layer.box.y0);
      const int py1 = std::min(y0 + (j + 1) * kCell, layer.box.y1);
      if (py1 <= py0) continue;
      const auto [i0, i1] = range(spans ? &spans->cast : nullptr, j);
      for (int i = i0; i < i1; ++i) {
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
  for (auto it = memo.begin(); spans == nullptr && it != memo.end(); ++it) {
    if (it->x0 == x0 && it->y0 == y0 && it->width == width && it->height == height && it->cast == cells) {
      cells = it->blurred;
      memo.splice(memo.begin(), memo, it);
      return;
    }
  }
  const bool keep = spans == nullptr && cells.size() <= kShadowMemoCells;
  std::vector<float> cast;
  if (keep) cast = cells;
  static const auto kernel = cell_kernel();
  // Rows, then columns.
  bands.run(0, height, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
      const float* in = cells.data() + static_cast<std::size_t>(j) * width;
      float* out = scratch.data() + static_cast<std::size_t>(j) * width;
      const auto [i0, i1] = range(spans ? &spans->across : nullptr, j);
      for (int i = i0; i < i1; ++i) {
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
      const auto [i0, i1] = range(spans ? &spans->read : nullptr, j);
      if (i1 <= i0) continue;
      const int k0 = std::max(-kCellRadius, -j);
      const int k1 = std::min(kCellRadius, height - 1 - j);
      for (int k = k0; k <= k1; ++k) {
        const float w = kernel[k + kCellRadius];
        const float* in = scratch.data() + static_cast<std::size_t>(j + k) * width;
        for (int i = i0; i < i1; ++i) out[i] += w * in[i];
      }
    }
  });
  if (keep) {
    memo.push_front(ShadowMemo{x0, y0, width, height, std::move(cast), cells});
    while (memo.size() > kShadowMemoSize) memo.pop_back();
  }
}

#if defined(__x86_64__)
// As the loop of shadow_over, eight pixels at a time with the same operations in the same
// order (so the same bytes); a pixel without shadow gets alpha 0 and keep 1, which gives
// its bytes back. Returns where it stopped.
__attribute__((target("avx2"))) int shadow_over_avx2(std::uint8_t* d, int k0, int k1, const int* cell_index,
                                                     const float* cell_frac, const float* shadow_row) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 full = _mm256_set1_ps(255.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 strength = _mm256_set1_ps(kShadowAlpha);
  const __m256i unit_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int k = k0;
  for (; k + 8 <= k1; k += 8) {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cell_index + k));
    const __m256i inside = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(-1));
    if (_mm256_testz_si256(inside, inside)) continue;
    const __m256 in_mask = _mm256_castsi256_ps(inside);
    __m256 c0;
    __m256 c1;
    // Eight pixels read two or three cells (a cell is four pixels wide): inside the grid, its
    // four values are picked for each pixel rather than gathered.
    const int first = cell_index[k];
    const int span = cell_index[k + 7] - first;
    if (first >= 0 && (span == 1 || span == 2)) {
      const float* c = shadow_row + first;
      // Over two cells a fourth value would lie past what they read, perhaps past the row.
      const __m128 cells = span == 2 ? _mm_loadu_ps(c) : _mm_setr_ps(c[0], c[1], c[2], 0.0f);
      const __m256 four = _mm256_castps128_ps256(cells);
      const __m256i at = _mm256_sub_epi32(index, _mm256_set1_epi32(first));
      c0 = _mm256_permutevar8x32_ps(four, at);
      c1 = _mm256_permutevar8x32_ps(four, _mm256_add_epi32(at, _mm256_set1_epi32(1)));
    } else {
      const __m256i at = _mm256_and_si256(index, inside);
      c0 = _mm256_mask_i32gather_ps(zero, shadow_row, at, in_mask, 4);
      c1 = _mm256_mask_i32gather_ps(zero, shadow_row + 1, at, in_mask, 4);
    }
    const __m256 ax = _mm256_loadu_ps(cell_frac + k);
    const __m256 a =
        _mm256_mul_ps(strength, _mm256_add_ps(_mm256_mul_ps(c0, _mm256_sub_ps(one, ax)), _mm256_mul_ps(c1, ax)));
    const __m256 alpha = _mm256_mul_ps(full, a);
    const __m256 used = _mm256_and_ps(in_mask, _mm256_cmp_ps(alpha, zero, _CMP_GT_OQ));
    if (_mm256_testz_ps(used, used)) continue;
    const __m256 alpha_used = _mm256_and_ps(alpha, used);
    const __m256 keep = _mm256_blendv_ps(one, _mm256_sub_ps(one, _mm256_div_ps(alpha, full)), used);
    std::uint8_t* p = d + static_cast<std::size_t>(k) * 4;
    __m256i out[4];
    for (int g = 0; g < 4; ++g) {
      // Pixels 2g and 2g + 1: their channels, each pixel's keep, its alpha on channel 3.
      const __m256i pick = _mm256_setr_epi32(2 * g, 2 * g, 2 * g, 2 * g, 2 * g + 1, 2 * g + 1, 2 * g + 1, 2 * g + 1);
      const __m256 pair_keep = _mm256_permutevar8x32_ps(keep, pick);
      const __m256 pair_alpha = _mm256_blend_ps(zero, _mm256_permutevar8x32_ps(alpha_used, pick), 0x88);
      const __m256 bytes = _mm256_cvtepi32_ps(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + static_cast<std::size_t>(g) * 8))));
      const __m256 v = _mm256_add_ps(pair_alpha, _mm256_mul_ps(bytes, pair_keep));
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, zero), full);
      out[g] = _mm256_cvttps_epi32(_mm256_add_ps(clamped, half));
    }
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(out[0], out[1]), _mm256_packs_epi32(out[2], out[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permutevar8x32_epi32(packed, unit_order));
  }
  return k;
}
#endif

void shadow_over(std::uint8_t* d, int k0, int k1, const int* cell_index, const float* cell_frac,
                 const float* shadow_row, bool wide) {
#if defined(__x86_64__)
  if (wide) k0 = shadow_over_avx2(d, k0, k1, cell_index, cell_frac, shadow_row);
#else
  (void)wide;
#endif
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

// The drawn content: a picture sampled bilinearly from its levels through its anti-aliased
// rounded rectangle, at the paint's opacity. The fully covered inside of a row is sampled as
// a whole, in fixed point, level by level (a copy where every column reads a source pixel at
// its centre); edges and corners go pixel by pixel.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmir_render::video::compositor::compositor_detail {

#if defined(__x86_64__)
// Eight sums of two levels weighed, rounded to 0 ... 255 as store_two_sum_bytes does. Each
// 128-bit lane holds one pixel: with `swap` its red and blue channels trade places within it.
__attribute__((target("avx2"))) static inline __m256i two_sum_words(const std::int32_t* s0, __m256 f0,
                                                                   const std::int32_t* s1, __m256 f1, bool swap) {
  __m256 a = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0)));
  __m256 b = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1)));
  if (swap) {
    a = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 1, 2));
    b = _mm256_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 1, 2));
  }
  const __m256 v = _mm256_min_ps(
      _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(a, f0), _mm256_mul_ps(b, f1)), _mm256_setzero_ps()),
      _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

// store_two_sum_bytes over the whole groups of thirty-two elements, eight at a time: the same
// operations lane by lane, so the same bytes. Returns how many it did.
__attribute__((target("avx2"))) static std::size_t store_two_sum_bytes_avx2(const std::int32_t* s0, float f0,
                                                                           const std::int32_t* s1, float f1,
                                                                           std::uint8_t* d, std::size_t n,
                                                                           bool swap) {
  const __m256 scale0 = _mm256_set1_ps(f0);
  const __m256 scale1 = _mm256_set1_ps(f1);
  // The packs work within each lane: the pixels come out as 0, 2, 4, 6, 1, 3, 5, 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t e = 0;
  for (; e + 32 <= n; e += 32) {
    const __m256i a = _mm256_packs_epi32(two_sum_words(s0 + e, scale0, s1 + e, scale1, swap),
                                         two_sum_words(s0 + e + 8, scale0, s1 + e + 8, scale1, swap));
    const __m256i b = _mm256_packs_epi32(two_sum_words(s0 + e + 16, scale0, s1 + e + 16, scale1, swap),
                                         two_sum_words(s0 + e + 24, scale0, s1 + e + 24, scale1, swap));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + e), bytes);
  }
  return e;
}
#endif

// Adds weight x the bilinear sample of `level` at column k and row j, in BGRA order.
inline void add_sample(const LevelTaps& level, int k, int j, bool bgra, float out[4]) {
  const int x = level.columns.index[k];
  const int y = level.rows.index[j];
  const float ax = level.columns.frac[k];
  const float ay = level.rows.frac[j];
  const std::uint8_t vx = level.columns.valid[k];
  const std::uint8_t vy = level.rows.valid[j];
  const float w = level.weight;
  const float weights[4] = {w * (1 - ax) * (1 - ay), w * ax * (1 - ay), w * (1 - ax) * ay, w * ax * ay};
  const bool in[4] = {(vx & 1) && (vy & 1), (vx & 2) && (vy & 1), (vx & 1) && (vy & 2), (vx & 2) && (vy & 2)};
  const int dx[4] = {0, 1, 0, 1};
  const int dy[4] = {0, 0, 1, 1};
#if defined(__SSE2__)
  // The four channels at once, each with the same steps as one alone.
  __m128 sum = _mm_loadu_ps(out);
  for (int t = 0; t < 4; ++t) {
    if (!in[t] || weights[t] == 0) continue;
    const std::uint8_t* p = level.plane.data + static_cast<std::size_t>(y + dy[t]) * level.plane.stride +
                            static_cast<std::size_t>(x + dx[t]) * 4;
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    __m128i channels = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), zero), zero);
    if (!bgra) channels = _mm_shuffle_epi32(channels, _MM_SHUFFLE(3, 0, 1, 2));
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[t]), _mm_cvtepi32_ps(channels)));
  }
  _mm_storeu_ps(out, sum);
#else
  for (int t = 0; t < 4; ++t) {
    if (!in[t] || weights[t] == 0) continue;
    const std::uint8_t* p = level.plane.data + static_cast<std::size_t>(y + dy[t]) * level.plane.stride +
                            static_cast<std::size_t>(x + dx[t]) * 4;
    if (bgra) {
      out[0] += weights[t] * p[0];
      out[1] += weights[t] * p[1];
      out[2] += weights[t] * p[2];
    } else {
      out[0] += weights[t] * p[2];
      out[1] += weights[t] * p[1];
      out[2] += weights[t] * p[0];
    }
    out[3] += weights[t] * p[3];
  }
#endif
}

// As add_sample for a level of weight 1 whose four taps lie inside the picture; `row` is
// the level's row of the first tap and `ay` its weight.
inline void add_inner_sample(const LevelTaps& level, int k, const std::uint8_t* row, float ay, bool bgra,
                             float out[4]) {
  const float ax = level.columns.frac[k];
  const std::uint8_t* p = row + static_cast<std::size_t>(level.columns.index[k]) * 4;
  const std::uint8_t* q = p + level.plane.stride;
  const float w00 = (1 - ax) * (1 - ay);
  const float w01 = ax * (1 - ay);
  const float w10 = (1 - ax) * ay;
  const float w11 = ax * ay;
  float c[4];
  for (int ch = 0; ch < 4; ++ch) c[ch] = w00 * p[ch] + w01 * p[ch + 4] + w10 * q[ch] + w11 * q[ch + 4];
  out[0] += bgra ? c[0] : c[2];
  out[1] += c[1];
  out[2] += bgra ? c[2] : c[0];
  out[3] += c[3];
}

void draw_content(Layer& drawn, const std::vector<LevelTaps>& levels, bool bgra, const RoundRect& shape, float opacity,
                  const CornerMask* corners, bool wide, RowBands& bands) {
  const Box needed = drawn.box;
  std::vector<float> col_cover(static_cast<std::size_t>(needed.width()));
  for (int x = needed.x0; x < needed.x1; ++x) {
    col_cover[static_cast<std::size_t>(x - needed.x0)] =
        overlap(static_cast<float>(x), static_cast<float>(x) + 1, shape.l, shape.r);
  }
  const int corner_x = floor_int(shape.l);
  const int corner_y = floor_int(shape.t);
  const bool single = levels.size() == 1 && levels[0].weight == 1.0f;
  // The columns fully covered whose taps lie inside the picture on every level: within
  // them a row is sampled as a whole.
  int span0 = 0;
  int span1 = 0;
  {
    const auto inner = [&](int k) {
      if (col_cover[static_cast<std::size_t>(k)] != 1.0f) return false;
      for (const LevelTaps& level : levels) {
        if (level.columns.valid[static_cast<std::size_t>(k)] != 3) return false;
      }
      return true;
    };
    const int count = needed.width();
    while (span0 < count && !inner(span0)) ++span0;
    span1 = span0;
    while (span1 < count && inner(span1)) ++span1;
  }
  // Columns clear of the corners, for rows that cross them.
  const int clear0 = shape.radius > 0 ? ceil_int(shape.l + shape.radius) - needed.x0 : 0;
  const int clear1 = shape.radius > 0 ? floor_int(shape.r - shape.radius) - needed.x0 : needed.width();
  // Each level's columns in the span: their two taps as element offsets into a row.
  std::vector<BlurColumnTap> span_taps[2];
  for (std::size_t l = 0; l < levels.size() && l < 2; ++l) {
    span_taps[l].resize(static_cast<std::size_t>(span1));
    for (int k = span0; k < span1; ++k) {
      const std::uint32_t w1 = blur_weight(levels[l].columns.frac[static_cast<std::size_t>(k)]);
      const auto o0 = static_cast<std::uint32_t>(levels[l].columns.index[static_cast<std::size_t>(k)]) * 4;
      span_taps[l][static_cast<std::size_t>(k)] = {o0, o0 + 4, (kBlurWeightOne - w1) | (w1 << 16)};
    }
  }
  // A picture drawn at its own size on whole pixels (a full-screen recording, say): in the
  // span every column reads one source pixel at its centre, so a row at full strength is
  // a copy of the source's.
  bool exact_span = single && span1 > span0;
  for (int k = span0; exact_span && k < span1; ++k) {
    exact_span = levels[0].columns.frac[static_cast<std::size_t>(k)] == 0.0f &&
                 levels[0].columns.index[static_cast<std::size_t>(k)] == levels[0].columns.index[span0] + (k - span0);
  }
  bands.run(needed.y0, needed.y1, [&](int y0, int y1) {
    std::vector<std::uint16_t> blend[2];
    std::vector<std::int32_t> sums[2];
    for (int y = y0; y < y1; ++y) {
      const float row_cover = overlap(static_cast<float>(y), static_cast<float>(y) + 1, shape.t, shape.b);
      if (row_cover <= 0) {
        std::memset(drawn.at(needed.x0, y), 0, static_cast<std::size_t>(needed.width()) * 4);
        continue;
      }
      const int j = y - needed.y0;
      const bool row_inside = single && levels[0].rows.valid[j] == 3;
      const std::uint8_t* row =
          row_inside ? levels[0].plane.data + static_cast<std::size_t>(levels[0].rows.index[j]) * levels[0].plane.stride
                     : nullptr;
      const float ay = single ? levels[0].rows.frac[j] : 0.0f;
      const auto pixel = [&](int k) {
        const int x = needed.x0 + k;
        std::uint8_t* d = drawn.at(x, y);
        float cover = col_cover[static_cast<std::size_t>(k)] * row_cover;
        if (cover > 0 && shape.in_corner(x, y)) {
          cover = corners != nullptr ? corners->coverage(x - corner_x, y - corner_y) : shape.corner_coverage(x, y);
        }
        if (cover <= 0) {
          std::memset(d, 0, 4);
          return;
        }
        const float f = cover * opacity;
        if (f == 1.0f && ay == 0.0f && row_inside && levels[0].columns.frac[k] == 0.0f &&
            levels[0].columns.valid[k] == 3) {
          // On a source pixel's centre at full strength: the pixel itself.
          const std::uint8_t* p = row + static_cast<std::size_t>(levels[0].columns.index[k]) * 4;
          d[0] = bgra ? p[0] : p[2];
          d[1] = p[1];
          d[2] = bgra ? p[2] : p[0];
          d[3] = p[3];
          return;
        }
        float c[4] = {0, 0, 0, 0};
        if (single && levels[0].columns.valid[k] == 3 && row_inside) {
          add_inner_sample(levels[0], k, row, ay, bgra, c);
        } else {
          for (const LevelTaps& level : levels) add_sample(level, k, j, bgra, c);
        }
        for (int ch = 0; ch < 4; ++ch) d[ch] = to_byte(c[ch] * f);
      };
      // The whole-row span: every level's two rows inside, clear of the corners.
      bool rows_inside = true;
      for (const LevelTaps& level : levels) rows_inside = rows_inside && level.rows.valid[j] == 3;
      int a = span0;
      int b = span1;
      const float fy = static_cast<float>(y);
      if (shape.radius > 0 && (fy < shape.t + shape.radius || fy + 1 > shape.b - shape.radius)) {
        a = std::max(a, clear0);
        b = std::min(b, clear1);
      }
      if (!rows_inside || b <= a) {
        a = 0;
        b = 0;
      }
      for (int k = 0; k < a; ++k) pixel(k);
      if (b > a && exact_span && ay == 0.0f && row_cover * opacity == 1.0f) {
        copy_pixels(row + static_cast<std::size_t>(levels[0].columns.index[a]) * 4, drawn.at(needed.x0 + a, y),
                    static_cast<std::size_t>(b - a), !bgra, wide);
      } else if (b > a) {
        // Each level's two rows blended in fixed point over the columns the span reads,
        // then each column's two taps, as the motion blur does; two levels are then weighed.
        for (std::size_t l = 0; l < levels.size(); ++l) {
          const LevelTaps& level = levels[l];
          const std::uint16_t q = blur_weight(level.rows.frac[j]);
          const std::uint8_t* r0 = level.plane.data + static_cast<std::size_t>(level.rows.index[j]) * level.plane.stride;
          const std::uint8_t* r1 = r0 + level.plane.stride;
          const std::size_t first = static_cast<std::size_t>(level.columns.index[a]) * 4;
          const std::size_t last = static_cast<std::size_t>(level.columns.index[b - 1]) * 4 + 8;
          blend[l].resize(static_cast<std::size_t>(level.plane.width) * 4);
          const auto w0 = static_cast<std::uint16_t>(kBlurWeightOne - q);
#if defined(__x86_64__)
          if (wide) {
            blend_blur_rows_avx2(r0 + first, r1 + first, w0, q, blend[l].data() + first, last - first);
          } else {
            blend_blur_rows(r0 + first, r1 + first, w0, q, blend[l].data() + first, last - first);
          }
#else
          blend_blur_rows(r0 + first, r1 + first, w0, q, blend[l].data() + first, last - first);
#endif
          // Every sum is set below.
          sums[l].resize(static_cast<std::size_t>(b - a) * 4);
#if defined(__x86_64__)
          if (wide) {
            add_blur_taps_avx2(blend[l].data(), span_taps[l].data() + a, nullptr, nullptr, sums[l].data(), b - a, false);
            unshuffle_blur_sums(sums[l].data(), b - a);
            continue;
          }
#endif
          add_blur_taps(blend[l].data(), span_taps[l].data() + a, sums[l].data(), b - a, false);
        }
        const float f = row_cover * opacity / kBlurSumScale;
        if (levels.size() == 1) {
          store_sum_bytes(sums[0].data(), f, drawn.at(needed.x0 + a, y), sums[0].size(), !bgra);
        } else {
          std::size_t done = 0;
#if defined(__x86_64__)
          if (wide) {
            done = store_two_sum_bytes_avx2(sums[0].data(), f * levels[0].weight, sums[1].data(),
                                            f * levels[1].weight, drawn.at(needed.x0 + a, y), sums[0].size(), !bgra);
          }
#endif
          store_two_sum_bytes(sums[0].data() + done, f * levels[0].weight, sums[1].data() + done, f * levels[1].weight,
                              drawn.at(needed.x0 + a, y) + done, sums[0].size() - done, !bgra);
        }
      }
      for (int k = std::max(a, b); k < needed.width(); ++k) pixel(k);
    }
  });
}

}  // namespace tavmir_render::video::compositor::compositor_detail

#include "video/compositor/compositor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmir_render::video::compositor {

namespace compositor_detail {

// The shadow's reach beyond what casts it: 3 sigma.
constexpr int kShadowReach = 60;
// Pixels drawn outside the surface still cast shadows and feed the motion blur within this
// margin: the shadow's reach and its offset.
constexpr int kMargin = kShadowReach + 20;
// The shadow is blurred on a grid of 4 x 4 pixel cells; its sigma there makes up for the
// cells' own spread so that the result is the full-size Gaussian's.
constexpr int kCell = 4;
constexpr int kCellRadius = 15;
// Coordinates are clamped here before they become integers.
constexpr float kCoordinateLimit = 1.0e8f;

struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

Box intersect(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

Box unite(const Box& a, const Box& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

Box grow(const Box& a, int by) { return {a.x0 - by, a.y0 - by, a.x1 + by, a.y1 + by}; }

int floor_int(float v) { return static_cast<int>(std::floor(std::clamp(v, -kCoordinateLimit, kCoordinateLimit))); }
int ceil_int(float v) { return static_cast<int>(std::ceil(std::clamp(v, -kCoordinateLimit, kCoordinateLimit))); }

Box pixel_bounds(const RectF& r) { return {floor_int(r.l), floor_int(r.t), ceil_int(r.r), ceil_int(r.b)}; }

bool finite(const RectF& r) {
  return std::isfinite(r.l) && std::isfinite(r.t) && std::isfinite(r.r) && std::isfinite(r.b);
}

std::uint8_t to_byte(float v) {
  const float c = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(c + 0.5f);
}

// The motion blur's twenty samples run from 1 down to 0.2875 motion vectors ahead of a pixel
// (fewer lie between).
constexpr float kBlurSpread = kMotionBlurZoom * (kMotionBlurSamples - 1) / kMotionBlurSamples;
// Samples this far apart (in pixels) give the twenty's picture within a step or two of 255.
constexpr float kBlurSampleSpacing = 0.4f;

// How many samples a motion of at most `motion` pixels needs: the twenty of the formula, or
// for a short motion as many as keep them kBlurSampleSpacing apart over the same stretch.
int blur_samples(float motion) {
  if (!(motion < 20.0f)) return kMotionBlurSamples;
  const int needed = static_cast<int>(std::ceil(motion * kMotionBlurZoom / kBlurSampleSpacing));
  return std::clamp(needed, 1, kMotionBlurSamples);
}

// Where sample i of n lies along the motion, as a share of the motion vector. The twenty
// split the stretch from 0.26875 to 1.01875 into equal parts, one at the middle of each;
// fewer samples split it alike, so that they stand for the same stretch (spread over the
// ends of the twenty, they would lengthen the trail).
float blur_power(int i, int samples) {
  if (samples == kMotionBlurSamples) return 1.0f - kMotionBlurZoom * static_cast<float>(i) / kMotionBlurSamples;
  return 1.0f + kMotionBlurZoom / (2 * kMotionBlurSamples) -
         kMotionBlurZoom * (static_cast<float>(i) + 0.5f) / static_cast<float>(samples);
}

// Channel c of a pixel from channel kSwapped[c]: RGBA to BGRA and back.
constexpr int kSwapped[4] = {2, 1, 0, 3};

// d[e] = to_byte(c[e] x f) for e in [0, n), sixteen at a time; with `swap`, the red and blue
// channels of each pixel trade places (n is then whole pixels).
void store_bytes(const float* c, float f, std::uint8_t* d, std::size_t n, bool swap = false) {
  std::size_t e = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(f);
  const __m128 low = _mm_setzero_ps();
  const __m128 high = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const auto word = [&](const float* p) {
    __m128 x = _mm_loadu_ps(p);
    if (swap) x = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 0, 1, 2));
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(x, scale), low), high);
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
  };
  for (; e + 16 <= n; e += 16) {
    const __m128i a = _mm_packs_epi32(word(c + e), word(c + e + 4));
    const __m128i b = _mm_packs_epi32(word(c + e + 8), word(c + e + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), _mm_packus_epi16(a, b));
  }
#endif
  for (; e < n; ++e) d[e] = to_byte(c[swap ? e - e % 4 + kSwapped[e % 4] : e] * f);
}

// A premultiplied BGRA buffer over a box.
struct Layer {
  Box box;
  std::vector<std::uint8_t> pixels;
  void reset(const Box& b) {
    box = b;
    pixels.assign(static_cast<std::size_t>(std::max(0, b.width())) * std::max(0, b.height()) * 4, 0);
  }
  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y - box.y0) * box.width() + (x - box.x0)) * 4;
  }
  std::uint8_t* at(int x, int y) {
    return pixels.data() + (static_cast<std::size_t>(y - box.y0) * box.width() + (x - box.x0)) * 4;
  }
  // Bilinear between pixel centres, transparent outside the box.
  void sample(float x, float y, float out[4]) const {
    const float u = x - 0.5f - static_cast<float>(box.x0);
    const float v = y - 0.5f - static_cast<float>(box.y0);
    const float fu = std::floor(u);
    const float fv = std::floor(v);
    const int i = static_cast<int>(fu);
    const int j = static_cast<int>(fv);
    const float ax = u - fu;
    const float ay = v - fv;
    out[0] = out[1] = out[2] = out[3] = 0;
    const int w = box.width();
    const int h = box.height();
    const float weights[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
    const int xs[4] = {i, i + 1, i, i + 1};
    const int ys[4] = {j, j, j + 1, j + 1};
    for (int k = 0; k < 4; ++k) {
      if (xs[k] < 0 || ys[k] < 0 || xs[k] >= w || ys[k] >= h || weights[k] == 0) continue;
      const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(ys[k]) * w + xs[k]) * 4;
      for (int c = 0; c < 4; ++c) out[c] += weights[k] * p[c];
    }
  }
};

// The motion blur of a change of size in fixed point: a sample's two rows are blended with
// weights of 1/256 into halved 16-bit values (at most 32 640, so that they multiply as signed
// words), and each column adds its two taps at weights of 1/256 into 32-bit sums. A weight's
// rounding moves a tap by at most 1/512 of a pixel; twenty samples sum to at most 2^28.
constexpr int kBlurWeightOne = 256;
// What one sample of value 1 adds to a sum: the row blend's 256 / 2 times the column's 256.
constexpr float kBlurSumScale = kBlurWeightOne / 2.0f * kBlurWeightOne;

std::uint16_t blur_weight(float share) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(share, 0.0f, 1.0f) * kBlurWeightOne));
}

// b[e] = (r0[e] x w0 + r1[e] x w1 + 1) / 2 for e in [0, n), w0 + w1 <= 256.
void blend_blur_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint16_t w0, std::uint16_t w1,
                     std::uint16_t* b, std::size_t n) {
  std::size_t e = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i a0 = _mm_set1_epi16(static_cast<short>(w0));
  const __m128i a1 = _mm_set1_epi16(static_cast<short>(w1));
  const __m128i one = _mm_set1_epi16(1);
  for (; e + 16 <= n; e += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + e));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + e));
    const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), a0),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(q, zero), a1));
    const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), a0),
                                     _mm_mullo_epi16(_mm_unpackhi_epi8(q, zero), a1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + e), _mm_srli_epi16(_mm_add_epi16(lo, one), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + e + 8), _mm_srli_epi16(_mm_add_epi16(hi, one), 1));
  }
#endif
  for (; e < n; ++e) b[e] = static_cast<std::uint16_t>((r0[e] * w0 + r1[e] * w1 + 1) >> 1);
}

// A column's two taps into a blended row: element offsets of the first channel, and the two
// weights as the low and high halves of `weights`.
struct BlurColumnTap {
  std::uint32_t o0;
  std::uint32_t o1;
  std::uint32_t weights;
};

// sum[4k + c] += b[o0 + c] x w0 + b[o1 + c] x w1 over `count` columns.
void add_blur_taps(const std::uint16_t* b, const BlurColumnTap* tap, std::int32_t* sum, int count) {
#if defined(__SSE2__)
  for (int k = 0; k < count; ++k, ++tap, sum += 4) {
    const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + tap->o0));
    const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + tap->o1));
    const __m128i w = _mm_set1_epi32(static_cast<int>(tap->weights));
    const __m128i s = _mm_madd_epi16(_mm_unpacklo_epi16(p0, p1), w);
    __m128i* out = reinterpret_cast<__m128i*>(sum);
    _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), s));
  }
#else
  for (int k = 0; k < count; ++k, ++tap, sum += 4) {
    const std::int32_t w0 = static_cast<std::int32_t>(tap->weights & 0xffff);
    const std::int32_t w1 = static_cast<std::int32_t>(tap->weights >> 16);
    for (int c = 0; c < 4; ++c) sum[c] += b[tap->o0 + c] * w0 + b[tap->o1 + c] * w1;
  }
#endif
}

// A move's blur weighs each of its taps by this much for a weight of 1 (so that a weight
// stays a signed word).
constexpr float kMoveWeightOne = 16384.0f;

// sum[e] += a[e] x wa + b[e] x wb over n pixels, where `weights` holds wa in its low half and
// wb in its high half: two taps of a move's blur in one pass.
void add_move_taps(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights, std::int32_t* sum,
                   std::size_t n) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_set1_epi32(static_cast<int>(weights));
  for (; k + 2 <= n; k += 2) {
    const __m128i ab = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k * 4)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k * 4)));
    __m128i* out = reinterpret_cast<__m128i*>(sum + k * 4);
    _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_madd_epi16(_mm_unpacklo_epi8(ab, zero), w)));
    _mm_storeu_si128(out + 1, _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_madd_epi16(_mm_unpackhi_epi8(ab, zero), w)));
  }
#endif
  const auto wa = static_cast<std::int32_t>(weights & 0xffff);
  const auto wb = static_cast<std::int32_t>(weights >> 16);
  for (std::size_t e = k * 4; e < n * 4; ++e) sum[e] += a[e] * wa + b[e] * wb;
}

#if defined(__x86_64__)
// The blur's taps four columns at a time where the four read neighbouring pixels, as the
// columns of a slight change of size mostly do: one load of the blended row serves all
// their taps. `weights` holds the columns' weights in a row; `runs` flags each group of four
// whose taps are neighbours. A group's sums lie in the order k, k + 2, k + 1, k + 3 (as the
// wide registers pair them); unshuffle_blur_sums puts them back.
__attribute__((target("avx2"))) void add_blur_taps_avx2(const std::uint16_t* b, const BlurColumnTap* tap,
                                                        const std::uint32_t* weights, const std::uint8_t* runs,
                                                        std::int32_t* sum, int count) {
  static constexpr int kPlace[4] = {0, 2, 1, 3};
  const __m256i pick_a = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
  const __m256i pick_b = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  const int groups = count / 4;
  for (int g = 0; g < groups; ++g) {
    const int k = g * 4;
    std::int32_t* s = sum + static_cast<std::size_t>(k) * 4;
    if (runs[g] == 0) {
      for (int c = 0; c < 4; ++c) add_blur_taps(b, tap + k + c, s + kPlace[c] * 4, 1);
      continue;
    }
    const std::uint16_t* p = b + tap[k].o0;
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
    const __m256i w = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k)));
    const __m256i a = _mm256_madd_epi16(_mm256_unpacklo_epi16(p0, p1), _mm256_permutevar8x32_epi32(w, pick_a));
    const __m256i c = _mm256_madd_epi16(_mm256_unpackhi_epi16(p0, p1), _mm256_permutevar8x32_epi32(w, pick_b));
    __m256i* out = reinterpret_cast<__m256i*>(s);
    _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), a));
    _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), c));
  }
  if (count > groups * 4) add_blur_taps(b, tap + groups * 4, sum + static_cast<std::size_t>(groups) * 16, count - groups * 4);
}

// As blend_blur_rows, thirty-two elements at a time.
__attribute__((target("avx2"))) void blend_blur_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                          std::uint16_t w0, std::uint16_t w1, std::uint16_t* b,
                                                          std::size_t n) {
  std::size_t e = 0;
  const __m256i a0 = _mm256_set1_epi16(static_cast<short>(w0));
  const __m256i a1 = _mm256_set1_epi16(static_cast<short>(w1));
  const __m256i one = _mm256_set1_epi16(1);
  for (; e + 16 <= n; e += 16) {
    const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + e)));
    const __m256i q = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + e)));
    const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(p, a0), _mm256_mullo_epi16(q, a1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + e), _mm256_srli_epi16(_mm256_add_epi16(v, one), 1));
  }
  blend_blur_rows(r0 + e, r1 + e, w0, w1, b + e, n - e);
}

// As add_move_taps, four pixels at a time.
__attribute__((target("avx2"))) void add_move_taps_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                        std::uint32_t weights, std::int32_t* sum, std::size_t n) {
  std::size_t k = 0;
  const __m256i w = _mm256_set1_epi32(static_cast<int>(weights));
  for (; k + 4 <= n; k += 4) {
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k * 4));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k * 4));
    __m256i* out = reinterpret_cast<__m256i*>(sum + k * 4);
    const __m256i lo = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(pa, pb)), w);
    const __m256i hi = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(pa, pb)), w);
    _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), lo));
    _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), hi));
  }
  add_move_taps(a + k * 4, b + k * 4, weights, sum + k * 4, n - k);
}

bool blur_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Puts the sums of each whole group of four columns back in column order after
// add_blur_taps_avx2.
void unshuffle_blur_sums(std::int32_t* sum, int count) {
  for (int g = 0; g + 4 <= count; g += 4) {
    std::int32_t* s = sum + static_cast<std::size_t>(g) * 4;
    std::swap_ranges(s + 4, s + 8, s + 8);
  }
}

// d[e] = to_byte(s[e] x f) for e in [0, n); `swap` as for store_bytes.
void store_sum_bytes(const std::int32_t* s, float f, std::uint8_t* d, std::size_t n, bool swap = false) {
  std::size_t e = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(f);
  const __m128 low = _mm_setzero_ps();
  const __m128 high = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const auto word = [&](const std::int32_t* p) {
    __m128 x = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (swap) x = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 0, 1, 2));
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(x, scale), low), high);
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
  };
  for (; e + 16 <= n; e += 16) {
    const __m128i a = _mm_packs_epi32(word(s + e), word(s + e + 4));
    const __m128i b = _mm_packs_epi32(word(s + e + 8), word(s + e + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), _mm_packus_epi16(a, b));
  }
#endif
  for (; e < n; ++e) d[e] = to_byte(static_cast<float>(s[swap ? e - e % 4 + kSwapped[e % 4] : e]) * f);
}

// Swaps red and blue of one pixel word.
std::uint32_t swapped(std::uint32_t v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16); }

// One pixel of copy_pixels.
void copy_pixel(const std::uint8_t* s, std::uint8_t* d, bool swap, std::uint32_t& all) {
  std::uint32_t v;
  std::memcpy(&v, s, 4);
  all &= v;
  if (swap) v = swapped(v);
  std::memcpy(d, &v, 4);
}

#if defined(__x86_64__)
// As copy_pixels, eight pixels at a time; `stream` writes past the caches (a whole frame that
// is read again only after others have gone through them), from the first pixel on 32 bytes.
__attribute__((target("avx2"))) std::size_t copy_pixels_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                             bool swap, bool stream, std::uint32_t& all) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  __m256i acc = _mm256_set1_epi32(-1);
  std::size_t i = 0;
  if (stream && reinterpret_cast<std::uintptr_t>(d) % 4 == 0) {
    for (; i < n && reinterpret_cast<std::uintptr_t>(d + i * 4) % 32 != 0; ++i) copy_pixel(s + i * 4, d + i * 4, swap, all);
  } else {
    stream = false;
  }
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i * 4));
    acc = _mm256_and_si256(acc, v);
    if (swap) v = _mm256_shuffle_epi8(v, order);
    if (stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i * 4), v);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i * 4), v);
    }
  }
  if (stream) _mm_sfence();
  const __m128i half = _mm_and_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const __m128i quarter = _mm_and_si128(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 0, 3, 2)));
  all &= static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_and_si128(quarter, _mm_shuffle_epi32(quarter, 1))));
  return i;
}
#endif

// `n` pixels copied, red and blue swapped when `swap`; returns the AND of all their words
// (alpha in the high byte, in BGRA and RGBA alike). AVX2 when `wide`.
std::uint32_t copy_pixels(const std::uint8_t* s, std::uint8_t* d, std::size_t n, bool swap, bool wide,
                          bool stream = false) {
  std::uint32_t all = 0xFFFFFFFFu;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (wide) i = copy_pixels_avx2(s, d, n, swap, stream, all);
#else
  (void)wide;
  (void)stream;
#endif
#if defined(__SSE2__)
  __m128i acc = _mm_set1_epi32(-1);
  const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4));
    acc = _mm_and_si128(acc, v);
    if (swap) {
      v = _mm_or_si128(_mm_and_si128(v, keep), _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                                             _mm_slli_epi32(_mm_and_si128(v, low), 16)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i * 4), v);
  }
  const __m128i pairs = _mm_and_si128(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  all &= static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_and_si128(pairs, _mm_shuffle_epi32(pairs, 1))));
#endif
  for (; i < n; ++i) copy_pixel(s + i * 4, d + i * 4, swap, all);
  return all;
}

// Lends a layer the buffer of an earlier drawing and takes it back, so that frames do not
// allocate (and fault in) their layers anew; a buffer over 64 MiB is not kept.
struct KeptBuffer {
  std::vector<std::uint8_t>& spare;
  std::vector<std::uint8_t>& used;
  KeptBuffer(std::vector<std::uint8_t>& s, std::vector<std::uint8_t>& u) : spare(s), used(u) { used.swap(spare); }
  ~KeptBuffer() {
    used.swap(spare);
    if (spare.capacity() > (std::size_t{64} << 20)) std::vector<std::uint8_t>().swap(spare);
  }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
};

// The exact share of pixel (x, y) that a rounded rectangle covers: straight edges by their
// overlap, corner pixels by 16 sub-rows, each with the exact span of the rectangle at its
// middle.
struct RoundRect {
  float l, t, r, b, radius;

  bool in_corner(int x, int y) const {
    if (radius <= 0) return false;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    return (fx < l + radius || fx + 1 > r - radius) && (fy < t + radius || fy + 1 > b - radius);
  }

  float corner_coverage(int x, int y) const {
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
};

float overlap(float a0, float a1, float b0, float b1) { return std::max(0.0f, std::min(a1, b1) - std::max(a0, b0)); }

// One level of the picture as the sampler reads it.
struct Plane {
  const std::uint8_t* data;
  std::size_t stride;
  int width;
  int height;
};

// Where each destination column (or row) samples one level: the first tap, its weight,
// and which of the two taps lie inside the picture.
struct Taps {
  std::vector<int> index;
  std::vector<float> frac;
  std::vector<std::uint8_t> valid;  // bit 0: first tap, bit 1: second tap

  void build(int begin, int end, float src_start, float dst_start, float step, float level_scale, int size) {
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
};

struct LevelTaps {
  Plane plane;
  float weight;
  Taps columns;
  Taps rows;
};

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

// The bilinear samples of `level` over columns [k0, k1) of row j, all of whose taps lie inside
// the picture, added at the level's weight into `out` (4 floats a column, the picture's own
// channel order): the two source rows blended once over the columns they span, then each
// column's two taps. `blend` holds the blended row.
void add_row_samples(const LevelTaps& level, int j, int k0, int k1, std::vector<float>& blend, float* out) {
  const int first = level.columns.index[k0];
  const int last = level.columns.index[k1 - 1] + 1;
  const std::size_t n = static_cast<std::size_t>(last - first + 1) * 4;
  blend.resize(n);
  const float ay = level.rows.frac[j];
  const float wa = (1 - ay) * level.weight;
  const float wb = ay * level.weight;
  const std::uint8_t* r0 = level.plane.data + static_cast<std::size_t>(level.rows.index[j]) * level.plane.stride +
                           static_cast<std::size_t>(first) * 4;
  const std::uint8_t* r1 = r0 + level.plane.stride;
  float* b = blend.data();
  for (std::size_t e = 0; e < n; ++e) b[e] = wa * static_cast<float>(r0[e]) + wb * static_cast<float>(r1[e]);
  const int* index = level.columns.index.data();
  const float* frac = level.columns.frac.data();
  for (int k = k0; k < k1; ++k, out += 4) {
    const float ax = frac[k];
    const float* p = b + static_cast<std::size_t>(index[k] - first) * 4;
    for (int ch = 0; ch < 4; ++ch) out[ch] += (1 - ax) * p[ch] + ax * p[ch + 4];
  }
}

// The taps of the motion blur's samples along one axis: for sample i and column (or row)
// k of the blurred box, entry i x count + k (sample-major) or k x samples + i holds the first tap in the drawn layer, its
// weight and which of the two taps lie inside the layer, as Layer::sample finds them.
struct BlurTaps {
  std::vector<int> index;
  std::vector<float> frac;
  std::vector<std::uint8_t> valid;  // bit 0: first tap, bit 1: second tap

  void build(int begin, int count, float cur_start, float cur_size, float prev_start, float prev_size, int layer_start,
             int layer_size, int samples, bool sample_major) {
    const std::size_t n = static_cast<std::size_t>(std::max(0, count)) * samples;
    index.resize(n);
    frac.resize(n);
    valid.resize(n);
    for (int k = 0; k < count; ++k) {
      const float p = static_cast<float>(begin + k) + 0.5f;
      const float before = (p - cur_start) / cur_size * prev_size + prev_start;
      const float v = p - before;
      for (int i = 0; i < samples; ++i) {
        const float power = blur_power(i, samples);
        const float u = p + v * power - 0.5f - static_cast<float>(layer_start);
        const float f = std::floor(u);
        const float clamped = std::clamp(f, -4.0f, static_cast<float>(layer_size) + 4.0f);
        const int t = static_cast<int>(clamped);
        const std::size_t e = sample_major ? static_cast<std::size_t>(i) * count + k
                                           : static_cast<std::size_t>(k) * samples + i;
        index[e] = t;
        frac[e] = clamped == f ? u - f : 0.0f;
        valid[e] = static_cast<std::uint8_t>((t >= 0 && t < layer_size ? 1 : 0) | (t + 1 >= 0 && t + 1 < layer_size ? 2 : 0));
      }
    }
  }
};

// The motion blur of `drawn` into `moved` (whose box is set) for a move by (vx, vy) without
// a change of size: the samples' bilinear taps merged into one kernel of offsets,
// each added over the span of a row where it lands inside `drawn`.
void blur_translation(const Layer& drawn, Layer& moved, float vx, float vy, int samples, bool wide, RowBands& bands) {
  struct Tap {
    int dx;
    int dy;
    float weight;
  };
  std::vector<Tap> taps;
  const auto add = [&](int dx, int dy, float weight) {
    if (weight == 0) return;
    for (Tap& tap : taps) {
      if (tap.dx == dx && tap.dy == dy) {
        tap.weight += weight;
        return;
      }
    }
    taps.push_back({dx, dy, weight});
  };
  const float share = 1.0f / static_cast<float>(samples);
  for (int i = 0; i < samples; ++i) {
    const float power = blur_power(i, samples);
    const float ax = std::clamp(vx * power, -kCoordinateLimit, kCoordinateLimit);
    const float ay = std::clamp(vy * power, -kCoordinateLimit, kCoordinateLimit);
    const float fx = std::floor(ax);
    const float fy = std::floor(ay);
    const float tx = ax - fx;
    const float ty = ay - fy;
    const int ix = static_cast<int>(fx);
    const int iy = static_cast<int>(fy);
    add(ix, iy, (1 - tx) * (1 - ty) * share);
    add(ix + 1, iy, tx * (1 - ty) * share);
    add(ix, iy + 1, (1 - tx) * ty * share);
    add(ix + 1, iy + 1, tx * ty * share);
  }
  const Box& out = moved.box;
  const Box& in = drawn.box;
  const int out_width = out.width();
  std::vector<std::uint32_t> weights(taps.size());
  for (std::size_t t = 0; t < taps.size(); ++t) {
    weights[t] = static_cast<std::uint32_t>(std::lround(std::clamp(taps[t].weight, 0.0f, 1.0f) * kMoveWeightOne));
  }
  bands.run(out.y0, out.y1, [&](int y0, int y1) {
    std::vector<std::int32_t> sum(static_cast<std::size_t>(out_width) * 4);
    // Columns x of the output whose x + dx lies inside the drawn layer for tap t on row y
    // (none when its row lies outside).
    const auto span = [&](std::size_t t, int y) -> std::pair<long, long> {
      const long sy = static_cast<long>(y) + taps[t].dy;
      if (sy < in.y0 || sy >= in.y1 || weights[t] == 0) return {0, 0};
      const long first = std::max<long>(out.x0, static_cast<long>(in.x0) - taps[t].dx);
      const long last = std::min<long>(out.x1, static_cast<long>(in.x1) - taps[t].dx);
      return {first, std::max(first, last)};
    };
    const auto add = [&](const std::uint8_t* a, const std::uint8_t* b, std::uint32_t w, std::int32_t* s, std::size_t n) {
#if defined(__x86_64__)
      if (wide) return add_move_taps_avx2(a, b, w, s, n);
#endif
      add_move_taps(a, b, w, s, n);
    };
    const auto source = [&](std::size_t t, int y, long x) {
      return drawn.at(static_cast<int>(x + taps[t].dx), static_cast<int>(static_cast<long>(y) + taps[t].dy));
    };
    // Tap t alone over [first, last).
    const auto single = [&](std::size_t t, int y, long first, long last) {
      if (last <= first) return;
      const std::uint8_t* p = source(t, y, first);
      add(p, p, weights[t], sum.data() + (first - out.x0) * 4, static_cast<std::size_t>(last - first));
    };
    for (int y = y0; y < y1; ++y) {
      std::fill(sum.begin(), sum.end(), 0);
      // Taps two by two: together where both land inside the drawn layer, alone elsewhere.
      for (std::size_t t = 0; t < taps.size(); t += 2) {
        const auto [fa, la] = span(t, y);
        if (t + 1 == taps.size()) {
          single(t, y, fa, la);
          break;
        }
        const auto [fb, lb] = span(t + 1, y);
        const long f = std::max(fa, fb);
        const long l = std::min(la, lb);
        if (l <= f) {
          single(t, y, fa, la);
          single(t + 1, y, fb, lb);
          continue;
        }
        add(source(t, y, f), source(t + 1, y, f), weights[t] | (weights[t + 1] << 16), sum.data() + (f - out.x0) * 4,
            static_cast<std::size_t>(l - f));
        single(t, y, fa, f);
        single(t, y, l, la);
        single(t + 1, y, fb, f);
        single(t + 1, y, l, lb);
      }
      store_sum_bytes(sum.data(), 1.0f / kMoveWeightOne, moved.at(out.x0, y), sum.size());
    }
  });
}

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

// Grids and corners kept across drawings: a frame draws the screen, the camera and the cursor.
constexpr std::size_t kShadowMemoSize = 4;
// A grid over this many cells (a layer over a surface beyond 4K) is not kept.
constexpr std::size_t kShadowMemoCells = std::size_t{1} << 20;
constexpr std::size_t kCornerMemoSize = 4;
// Corners of a larger radius are worked out pixel by pixel, not kept.
constexpr float kCornerMemoRadius = 256.0f;

// The shadow's alpha (0..1, before its colour's alpha) over a grid of cells.
struct ShadowGrid {
  int x0 = 0;  // pixel origin of cell (0, 0)
  int y0 = 0;
  int width = 0;  // in cells
  int height = 0;
  std::vector<float> cells;
  std::vector<float> scratch;

  // Of the alpha of `layer`; `memo` holds the grids of recent drawings.
  void build(const Layer& layer, RowBands& bands, std::list<ShadowMemo>& memo) {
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

  // The grid's row at pixel row centre `py` of the unshifted picture, blended between its two
  // cell rows, with a transparent cell either side: out[i + 1] for cell i.
  void row(float py, std::vector<float>& out) const {
    const float v = (py - static_cast<float>(y0)) / kCell - 0.5f;
    const float fv = std::floor(v);
    const int j = static_cast<int>(std::clamp(fv, -2.0f, static_cast<float>(height) + 1.0f));
    const float ay = v - fv;
    out.assign(static_cast<std::size_t>(width) + 2, 0.0f);
    const bool top = j >= 0 && j < height;
    const bool bottom = j + 1 >= 0 && j + 1 < height;
    if (!top && !bottom) return;
    const float* a = top ? cells.data() + static_cast<std::size_t>(j) * width : nullptr;
    const float* b = bottom ? cells.data() + static_cast<std::size_t>(j + 1) * width : nullptr;
    for (int i = 0; i < width; ++i) out[static_cast<std::size_t>(i) + 1] = (a ? a[i] * (1 - ay) : 0.0f) + (b ? b[i] * ay : 0.0f);
  }

  // The box of pixels the shifted shadow reaches.
  Box reach() const { return {x0, y0 + static_cast<int>(kShadowOffsetY), x0 + width * kCell, y0 + height * kCell + static_cast<int>(kShadowOffsetY)}; }
};

bool contains(const Box& outer, const Box& inner) {
  return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

// Whether every pixel of `layer` inside `box` is opaque.
bool opaque_over(const Layer& layer, const Box& box, RowBands& bands) {
  std::atomic<bool> opaque{true};
  bands.run(box.y0, box.y1, [&](int y0, int y1) {
    for (int y = y0; y < y1 && opaque.load(std::memory_order_relaxed); ++y) {
      const std::uint8_t* p = layer.at(box.x0, y);
      std::uint8_t all = 255;
      for (int x = box.x0; x < box.x1; ++x, p += 4) all &= p[3];
      if (all != 255) opaque.store(false, std::memory_order_relaxed);
    }
  });
  return opaque.load();
}

// Source-over of `layer` (and the shadow under it) onto `box` of a BGRA buffer whose pixel
// (0, 0) lies at `origin` and whose rows are `width` pixels.
// The shadow alone over the pixels [k0, k1) of a row of the box (no pixel of the layer
// there): what the general case of `composite` computes, the four channels of a pixel at once.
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

void composite(std::uint8_t* pixels, int width, const Box& origin, const Box& box, const Layer& layer,
               const ShadowGrid* shadow, RowBands& bands) {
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
        shadow_over(row, 0, x0 - box.x0, cell_index.data(), cell_frac.data(), shadow_row.data());
        shadow_over(row, x1 - box.x0, box.width(), cell_index.data(), cell_frac.data(), shadow_row.data());
      }
      std::uint8_t* d = row + static_cast<std::size_t>(x0 - box.x0) * 4;
      for (int x = x0; x < x1; ++x, d += 4) {
        float src[4] = {0, 0, 0, 0};
        const std::uint8_t* s = layer.at(x, y);
        // Opaque pixels hide the shadow and what lies below: the result is the pixels, a
        // run at a time.
        if (s[3] == 255) {
          int run = 1;
          const int end = x1 - x;
          while (run < end && s[run * 4 + 3] == 255) ++run;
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

// Where the surface's pixel (0, 0) lies in a picture that a drawing shows unchanged over
// the whole surface: drawn at its own size on whole pixels, covering the surface, with no
// rounded corners, opacity, motion or rotation. The general path gives exactly its pixels
// there (every tap on a pixel centre at full strength), provided they are opaque.
std::optional<std::pair<int, int>> cover_offset(int width, int height, const Image& image, const DrawOptions& o) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  if (o.rotation_degrees != 0 || o.motion_blur_previous || !(o.opacity >= 1) || !(o.radius <= 0)) return std::nullopt;
  if (o.dst.l != 0 || o.dst.t != 0 || o.dst.r != w || o.dst.b != h) return std::nullopt;
  if (!(o.src.l >= 0 && o.src.t >= 0 && o.src.r <= static_cast<float>(image.width) &&
        o.src.b <= static_cast<float>(image.height))) {
    return std::nullopt;
  }
  if (o.src.l != std::floor(o.src.l) || o.src.t != std::floor(o.src.t) || o.src.width() != w || o.src.height() != h) {
    return std::nullopt;
  }
  return std::pair<int, int>{static_cast<int>(o.src.l), static_cast<int>(o.src.t)};
}

// Copies the picture's part over the surface onto it, red and blue swapped for RGBA, and
// tells whether all of it was opaque (alpha is the last byte of BGRA and RGBA alike); it
// stops early when a pixel is not.
bool copy_if_opaque(const Image& image, std::pair<int, int> offset, std::uint8_t* pixels, int width, int height,
                    bool wide, RowBands& bands) {
  std::atomic<bool> opaque{true};
  bands.run(0, height, [&](int y0, int y1) {
    for (int y = y0; y < y1 && opaque.load(std::memory_order_relaxed); ++y) {
      const std::uint8_t* s = image.data + static_cast<std::size_t>(y + offset.second) * image.bytes_per_row +
                              static_cast<std::size_t>(offset.first) * 4;
      std::uint8_t* d = pixels + static_cast<std::size_t>(y) * width * 4;
      const std::uint32_t all = copy_pixels(s, d, static_cast<std::size_t>(width), !image.bgra, wide, true);
      if ((all >> 24) != 0xFFu) opaque.store(false, std::memory_order_relaxed);
    }
  });
  return opaque.load();
}

// The 2 x 2 box averages (rounded) of the first `n` pixel pairs of two rows, four at a time
// with SSE2; returns how many it did.
int box_pairs(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* d, int n) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  for (; x + 4 <= n; x += 4) {
    __m128i out[2];
    for (int h = 0; h < 2; ++h) {
      const std::size_t at = static_cast<std::size_t>(2 * x + 4 * h) * 4;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + at));
      // Columns 0, 1 and 2, 3 of the four, each row pair summed.
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
      out[h] = _mm_srli_epi16(_mm_add_epi16(sums, two), 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<std::size_t>(x) * 4), _mm_packus_epi16(out[0], out[1]));
  }
#else
  (void)r0;
  (void)r1;
  (void)d;
  (void)n;
#endif
  return x;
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

void Compositor::fill_solid(std::uint8_t* pixels, int width, int height, Color color) {
  const std::array<std::uint8_t, 4> bgra{color.b, color.g, color.r, 255};
  bands_.run(0, height, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* d = pixels + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, d += 4) std::memcpy(d, bgra.data(), 4);
    }
  });
}

void Compositor::fill_gradient(std::uint8_t* pixels, int width, int height, Color start, Color end) {
  const bool cached = gradient_ && gradient_->width == width && gradient_->height == height &&
                      gradient_->start.r == start.r && gradient_->start.g == start.g &&
                      gradient_->start.b == start.b && gradient_->end.r == end.r && gradient_->end.g == end.g &&
                      gradient_->end.b == end.b;
  if (!cached) {
    Gradient g{width, height, start, end, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // Along the diagonal from (0, 0) to (W, H), clamped at both ends.
    const double w = width;
    const double h = height;
    const double length = w * w + h * h;
    for (int y = 0; y < height; ++y) {
      std::uint8_t* d = g.pixels.data() + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, d += 4) {
        const double t = length > 0 ? std::clamp(((x + 0.5) * w + (y + 0.5) * h) / length, 0.0, 1.0) : 0.0;
        d[0] = static_cast<std::uint8_t>(std::lround(start.b + (end.b - start.b) * t));
        d[1] = static_cast<std::uint8_t>(std::lround(start.g + (end.g - start.g) * t));
        d[2] = static_cast<std::uint8_t>(std::lround(start.r + (end.r - start.r) * t));
        d[3] = 255;
      }
    }
    gradient_ = std::move(g);
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  bands_.run(0, height, [&](int y0, int y1) {
    std::memcpy(pixels + static_cast<std::size_t>(y0) * row, gradient_->pixels.data() + static_cast<std::size_t>(y0) * row,
                static_cast<std::size_t>(y1 - y0) * row);
  });
}

const Compositor::Chain& Compositor::chain_for(const Image& image, int levels) {
  for (auto it = chains_.begin(); it != chains_.end(); ++it) {
    if (it->data == image.data && it->width == image.width && it->height == image.height) {
      chains_.splice(chains_.begin(), chains_, it);
      break;
    }
  }
  if (chains_.empty() || chains_.front().data != image.data || chains_.front().width != image.width ||
      chains_.front().height != image.height) {
    // The oldest chain's buffers take the new one's levels: a video's next picture costs no
    // fresh allocation, zeroing and page faults.
    std::vector<Level> spare;
    if (chains_.size() >= 4) {
      spare = std::move(chains_.back().levels);
      chains_.pop_back();
    }
    chains_.push_front(Chain{image.data, image.width, image.height, image.owner, {}, std::move(spare)});
  }
  Chain& chain = chains_.front();
  while (static_cast<int>(chain.levels.size()) < levels) {
    const bool first = chain.levels.empty();
    const std::uint8_t* src = first ? image.data : chain.levels.back().pixels.data();
    const std::size_t src_stride = first ? image.bytes_per_row : static_cast<std::size_t>(chain.levels.back().width) * 4;
    const int sw = first ? image.width : chain.levels.back().width;
    const int sh = first ? image.height : chain.levels.back().height;
    if (sw <= 1 && sh <= 1) break;
    Level level;
    if (chain.levels.size() < chain.spare.size()) level.pixels = std::move(chain.spare[chain.levels.size()].pixels);
    level.width = std::max(1, sw / 2);
    level.height = std::max(1, sh / 2);
    // Every byte is written below.
    level.pixels.resize(static_cast<std::size_t>(level.width) * level.height * 4);
    for (int y = 0; y < level.height; ++y) {
      const std::uint8_t* r0 = src + static_cast<std::size_t>(std::min(2 * y, sh - 1)) * src_stride;
      const std::uint8_t* r1 = src + static_cast<std::size_t>(std::min(2 * y + 1, sh - 1)) * src_stride;
      std::uint8_t* d = level.pixels.data() + static_cast<std::size_t>(y) * level.width * 4;
      // Both pixels of a pair lie inside the picture unless it is one pixel wide.
      const int boxed = sw >= 2 ? box_pairs(r0, r1, d, level.width) : 0;
      d += static_cast<std::size_t>(boxed) * 4;
      for (int x = boxed; x < level.width; ++x, d += 4) {
        const std::size_t a = static_cast<std::size_t>(std::min(2 * x, sw - 1)) * 4;
        const std::size_t b = static_cast<std::size_t>(std::min(2 * x + 1, sw - 1)) * 4;
        for (int c = 0; c < 4; ++c) d[c] = static_cast<std::uint8_t>((r0[a + c] + r0[b + c] + r1[a + c] + r1[b + c] + 2) / 4);
      }
    }
    chain.levels.push_back(std::move(level));
  }
  return chain;
}

bool Compositor::wide_vectors() const {
  // AVX2 where the processor has it (the plain path gives the same pixels).
#if defined(__x86_64__)
  return blur_has_avx2() && wide_blur_;
#else
  return false;
#endif
}

bool Compositor::cover(std::uint8_t* pixels, int width, int height, const Image& image, const DrawOptions& options) {
  const auto offset = cover_offset(width, height, image, options);
  return offset && copy_if_opaque(image, *offset, pixels, width, height, wide_vectors(), bands_);
}

bool Compositor::covers_as_is(int width, int height, int image_width, int image_height, const DrawOptions& options) {
  if (image_width != width || image_height != height) return false;
  Image image;
  image.width = image_width;
  image.height = image_height;
  return cover_offset(width, height, image, options) == std::pair<int, int>{0, 0};
}

void Compositor::draw(std::uint8_t* pixels, int width, int height, const Image& image, const DrawOptions& o) {
  if (!finite(o.src) || !finite(o.dst) || !std::isfinite(o.radius) || !std::isfinite(o.opacity) ||
      !std::isfinite(o.rotation_degrees) || !std::isfinite(o.pivot_x) || !std::isfinite(o.pivot_y)) {
    return;
  }
  if (o.motion_blur_previous && !finite(*o.motion_blur_previous)) return;
  const float dst_w = o.dst.width();
  const float dst_h = o.dst.height();
  const float src_w = o.src.width();
  const float src_h = o.src.height();
  if (!(dst_w > 0) || !(dst_h > 0) || !(src_w > 0) || !(src_h > 0) || image.width <= 0 || image.height <= 0) return;
  const float opacity = std::clamp(o.opacity, 0.0f, 1.0f);
  const RoundRect shape{o.dst.l, o.dst.t, o.dst.r, o.dst.b, std::clamp(o.radius, 0.0f, std::min(dst_w, dst_h) / 2)};

  // Where the layer's pixels may matter, in its own (unrotated) coordinates.
  const Box surface{0, 0, width, height};
  Box domain = grow(surface, kMargin);
  const bool rotated = o.rotation_degrees != 0;
  const double angle = static_cast<double>(o.rotation_degrees) * M_PI / 180.0;
  const double cos_a = std::cos(angle);
  const double sin_a = std::sin(angle);
  if (rotated) {
    // The surface seen from the layer: the corners turned back about the pivot.
    float lx0 = kCoordinateLimit, ly0 = kCoordinateLimit, lx1 = -kCoordinateLimit, ly1 = -kCoordinateLimit;
    for (const auto& [cx, cy] : std::array<std::pair<int, int>, 4>{
             {{domain.x0, domain.y0}, {domain.x1, domain.y0}, {domain.x0, domain.y1}, {domain.x1, domain.y1}}}) {
      const double dx = cx - o.pivot_x;
      const double dy = cy - o.pivot_y;
      const float lx = static_cast<float>(cos_a * dx + sin_a * dy + o.pivot_x);
      const float ly = static_cast<float>(-sin_a * dx + cos_a * dy + o.pivot_y);
      lx0 = std::min(lx0, lx);
      ly0 = std::min(ly0, ly);
      lx1 = std::max(lx1, lx);
      ly1 = std::max(ly1, ly);
    }
    domain = pixel_bounds(RectF{lx0, ly0, lx1, ly1});
  }

  const Box content = intersect(pixel_bounds(o.dst), grow(domain, domain.width() + domain.height()));
  Box needed = intersect(pixel_bounds(o.dst), domain);
  Box blurred;
  const RectF& cur = o.dst;
  RectF prev;
  int samples = kMotionBlurSamples;
  if (o.motion_blur_previous) {
    prev = *o.motion_blur_previous;
    blurred = intersect(unite(pixel_bounds(cur), pixel_bounds(prev)), domain);
    if (blurred.empty()) return;
    // The samples of a pixel run from 0.2875 to 1 motion vector ahead of it; the vector is
    // affine in the pixel, so the corners bound them, and the longest motion lies at one.
    float qx0 = kCoordinateLimit, qy0 = kCoordinateLimit, qx1 = -kCoordinateLimit, qy1 = -kCoordinateLimit;
    float motion = 0;
    for (const float s : {1.0f - kBlurSpread, 1.0f}) {
      for (const auto& [cx, cy] : std::array<std::pair<int, int>, 4>{
               {{blurred.x0, blurred.y0}, {blurred.x1, blurred.y0}, {blurred.x0, blurred.y1}, {blurred.x1, blurred.y1}}}) {
        const float px = static_cast<float>(cx);
        const float py = static_cast<float>(cy);
        const float prev_x = (px - cur.l) / cur.width() * prev.width() + prev.l;
        const float prev_y = (py - cur.t) / cur.height() * prev.height() + prev.t;
        const float qx = px + (px - prev_x) * s;
        const float qy = py + (py - prev_y) * s;
        motion = std::max(motion, std::hypot(px - prev_x, py - prev_y));
        qx0 = std::min(qx0, qx);
        qy0 = std::min(qy0, qy);
        qx1 = std::max(qx1, qx);
        qy1 = std::max(qy1, qy);
      }
    }
    needed = intersect(grow(pixel_bounds(RectF{qx0, qy0, qx1, qy1}), 1), content);
    samples = blur_samples(motion);
  }

  const bool wide = wide_vectors();

  // The drawn content: the picture through its rounded rectangle, at the paint's opacity.
  Layer drawn;
  const KeptBuffer keep_drawn{spare_[0], drawn.pixels};
  drawn.reset(needed.empty() ? Box{} : needed);
  if (!needed.empty()) {
    const float step_x = src_w / dst_w;
    const float step_y = src_h / dst_h;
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
    std::vector<float> col_cover(static_cast<std::size_t>(needed.width()));
    for (int x = needed.x0; x < needed.x1; ++x) {
      col_cover[static_cast<std::size_t>(x - needed.x0)] =
          overlap(static_cast<float>(x), static_cast<float>(x) + 1, shape.l, shape.r);
    }
    const CornerMask* corners = corners_for(o.dst, shape.radius);
    const int corner_x = floor_int(o.dst.l);
    const int corner_y = floor_int(o.dst.t);
    const bool bgra = image.bgra;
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
    // A single level's columns in the span: their two taps as element offsets into a row.
    std::vector<BlurColumnTap> span_taps;
    if (single) {
      span_taps.resize(static_cast<std::size_t>(span1));
      for (int k = span0; k < span1; ++k) {
        const std::uint32_t w1 = blur_weight(levels[0].columns.frac[static_cast<std::size_t>(k)]);
        const auto o0 = static_cast<std::uint32_t>(levels[0].columns.index[static_cast<std::size_t>(k)]) * 4;
        span_taps[static_cast<std::size_t>(k)] = {o0, o0 + 4, (kBlurWeightOne - w1) | (w1 << 16)};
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
    bands_.run(needed.y0, needed.y1, [&](int y0, int y1) {
      std::vector<float> blend;
      std::vector<float> sums;
      std::vector<std::uint16_t> blend16;
      std::vector<std::int32_t> int_sums;
      for (int y = y0; y < y1; ++y) {
        const float row_cover = overlap(static_cast<float>(y), static_cast<float>(y) + 1, shape.t, shape.b);
        if (row_cover <= 0) continue;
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
          if (cover <= 0) return;
          if (shape.in_corner(x, y)) {
            cover = corners != nullptr ? corners->coverage(x - corner_x, y - corner_y) : shape.corner_coverage(x, y);
          }
          if (cover <= 0) return;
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
        } else if (b > a && single) {
          // One level: its two rows blended in fixed point over the columns the span
          // reads, then each column's two taps, as the motion blur does.
          const LevelTaps& level = levels[0];
          const std::uint16_t q = blur_weight(level.rows.frac[j]);
          const std::size_t first = static_cast<std::size_t>(level.columns.index[a]) * 4;
          const std::size_t last = static_cast<std::size_t>(level.columns.index[b - 1]) * 4 + 8;
          blend16.resize(static_cast<std::size_t>(level.plane.width) * 4);
          const auto w0 = static_cast<std::uint16_t>(kBlurWeightOne - q);
#if defined(__x86_64__)
          if (wide) {
            blend_blur_rows_avx2(row + first, row + level.plane.stride + first, w0, q, blend16.data() + first, last - first);
          } else {
            blend_blur_rows(row + first, row + level.plane.stride + first, w0, q, blend16.data() + first, last - first);
          }
#else
          blend_blur_rows(row + first, row + level.plane.stride + first, w0, q, blend16.data() + first, last - first);
#endif
          int_sums.assign(static_cast<std::size_t>(b - a) * 4, 0);
          add_blur_taps(blend16.data(), span_taps.data() + a, int_sums.data(), b - a);
          store_sum_bytes(int_sums.data(), row_cover * opacity / kBlurSumScale, drawn.at(needed.x0 + a, y),
                          int_sums.size(), !bgra);
        } else if (b > a) {
          sums.assign(static_cast<std::size_t>(b - a) * 4, 0.0f);
          for (const LevelTaps& level : levels) add_row_samples(level, j, a, b, blend, sums.data());
          store_bytes(sums.data(), row_cover * opacity, drawn.at(needed.x0 + a, y), static_cast<std::size_t>(b - a) * 4,
                      !bgra);
        }
        for (int k = std::max(a, b); k < needed.width(); ++k) pixel(k);
      }
    });
  }

  // The motion blur of the drawn content.
  Layer moved;
  const KeptBuffer keep_moved{spare_[1], moved.pixels};
  const Layer* result = &drawn;
  if (o.motion_blur_previous) {
    moved.reset(blurred);
  }
  if (o.motion_blur_previous && cur.width() == prev.width() && cur.height() == prev.height()) {
    // A move without a change of size: every pixel's samples lie at the same offsets, so
    // the blur is a fixed kernel of taps, run over whole rows.
    blur_translation(drawn, moved, cur.l - prev.l, cur.t - prev.t, samples, wide, bands_);
    result = &moved;
  } else if (o.motion_blur_previous) {
    // A sample's position across depends on the column alone, down on the row alone: the
    // taps of every sample are worked out once per column and per row.
    const int columns_count = blurred.width();
    const int rows_count = blurred.height();
    BlurTaps columns;
    BlurTaps rows;
    columns.build(blurred.x0, columns_count, cur.l, cur.width(), prev.l, prev.width(), drawn.box.x0, drawn.box.width(),
                  samples, true);
    rows.build(blurred.y0, rows_count, cur.t, cur.height(), prev.t, prev.height(), drawn.box.y0, drawn.box.height(),
               samples, false);
    const std::size_t stride = static_cast<std::size_t>(std::max(0, drawn.box.width())) * 4;
    // Each column's two taps into the drawn layer's row, as element offsets from the row's
    // start (an outside tap weighs nothing and reads the inside one).
    std::vector<BlurColumnTap> column_taps(static_cast<std::size_t>(samples) * columns_count);
    for (int i = 0; i < samples; ++i) {
      const std::size_t base = static_cast<std::size_t>(i) * columns_count;
      for (int k = 0; k < columns_count; ++k) {
        const std::uint8_t vx = columns.valid[base + k];
        BlurColumnTap& tap = column_taps[base + k];
        if (vx == 0) {
          tap = {0, 0, 0};
          continue;
        }
        const float ax = columns.frac[base + k];
        const int left = columns.index[base + k];
        const std::uint32_t w1 = (vx & 2) ? blur_weight(ax) : 0u;
        const std::uint32_t w0 = (vx & 1) ? kBlurWeightOne - blur_weight(ax) : 0u;
        tap.o0 = static_cast<std::uint32_t>((vx & 1) ? left : left + 1) * 4;
        tap.o1 = static_cast<std::uint32_t>((vx & 2) ? left + 1 : left) * 4;
        tap.weights = w0 | (w1 << 16);
      }
    }
    // For the wide path: the weights in a row, sample by sample.
    std::vector<std::uint32_t> column_weights;
    if (wide) {
      column_weights.resize(column_taps.size());
      for (std::size_t e = 0; e < column_taps.size(); ++e) column_weights[e] = column_taps[e].weights;
    }
    const auto blur_part = [&](const Box& part) {
      if (part.empty()) return;
      const int k0 = part.x0 - blurred.x0;
      const int k1 = part.x1 - blurred.x0;
      // The elements of a row each sample reads over the part's columns.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> reach(static_cast<std::size_t>(samples));
      for (int i = 0; i < samples; ++i) {
        std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t hi = 0;
        const BlurColumnTap* tap = column_taps.data() + static_cast<std::size_t>(i) * columns_count;
        for (int k = k0; k < k1; ++k) {
          if (tap[k].weights == 0) continue;
          lo = std::min({lo, tap[k].o0, tap[k].o1});
          hi = std::max({hi, tap[k].o0, tap[k].o1});
        }
        reach[static_cast<std::size_t>(i)] = {lo, hi};
      }
      // Groups of four columns of the part whose taps read four neighbouring pixels and the
      // pixel after them.
      const int groups = (k1 - k0) / 4;
      std::vector<std::uint8_t> runs(wide ? static_cast<std::size_t>(samples) * groups : 0);
      for (int i = 0; wide && i < samples; ++i) {
        const BlurColumnTap* tap = column_taps.data() + static_cast<std::size_t>(i) * columns_count + k0;
        for (int g = 0; g < groups; ++g) {
          bool run = true;
          for (int c = 0; c < 4 && run; ++c) {
            const BlurColumnTap& t = tap[g * 4 + c];
            run = t.weights != 0 && t.o1 == t.o0 + 4 && t.o0 == tap[g * 4].o0 + static_cast<std::uint32_t>(c) * 4;
          }
          runs[static_cast<std::size_t>(i) * groups + g] = run ? 1 : 0;
        }
      }
      const float scale = 1.0f / (kBlurSumScale * static_cast<float>(samples));
      bands_.run(part.y0, part.y1, [&](int y0, int y1) {
        // Sample by sample over a whole row: a sample's two source rows are the same for the
        // row, so they are blended once over the columns the sample reads, and each column
        // then takes its two taps from the blend.
        std::vector<std::int32_t> sum(static_cast<std::size_t>(k1 - k0) * 4);
        std::vector<std::uint16_t> blend(stride);
        for (int y = y0; y < y1; ++y) {
          std::fill(sum.begin(), sum.end(), 0);
          const int j = y - blurred.y0;
          for (int i = 0; i < samples; ++i) {
            const std::size_t ri = static_cast<std::size_t>(j) * samples + i;
            const std::uint8_t vy = rows.valid[ri];
            const auto [lo, hi] = reach[static_cast<std::size_t>(i)];
            if (vy == 0 || hi < lo) continue;
            const std::uint16_t q = blur_weight(rows.frac[ri]);
            const int top = rows.index[ri];
            // An outside row weighs nothing; it reads the inside one in its place.
            const std::uint8_t* r0 = drawn.pixels.data() + static_cast<std::size_t>((vy & 1) ? top : top + 1) * stride;
            const std::uint8_t* r1 = drawn.pixels.data() + static_cast<std::size_t>((vy & 2) ? top + 1 : top) * stride;
            const std::uint16_t wy0 = (vy & 1) ? static_cast<std::uint16_t>(kBlurWeightOne - q) : 0;
            const std::uint16_t wy1 = (vy & 2) ? q : 0;
            const std::size_t first = static_cast<std::size_t>(i) * columns_count + k0;
#if defined(__x86_64__)
            if (wide) {
              blend_blur_rows_avx2(r0 + lo, r1 + lo, wy0, wy1, blend.data() + lo, hi - lo + 4);
              add_blur_taps_avx2(blend.data(), column_taps.data() + first, column_weights.data() + first,
                                 runs.data() + static_cast<std::size_t>(i) * groups, sum.data(), k1 - k0);
              continue;
            }
#endif
            blend_blur_rows(r0 + lo, r1 + lo, wy0, wy1, blend.data() + lo, hi - lo + 4);
            add_blur_taps(blend.data(), column_taps.data() + first, sum.data(), k1 - k0);
          }
          if (wide) unshuffle_blur_sums(sum.data(), k1 - k0);
          store_sum_bytes(sum.data(), scale, moved.at(part.x0, y), sum.size());
        }
      });
    };
    // The part over the surface first: when it covers the surface with opaque pixels, the
    // margin around it (there for the shadow, which it then hides) is never read.
    const Box inside = rotated ? Box{} : intersect(blurred, surface);
    if (inside.empty()) {
      blur_part(blurred);
    } else {
      blur_part(inside);
      if (contains(blurred, surface) && opaque_over(moved, surface, bands_)) {
        bands_.run(0, height, [&](int y0, int y1) {
          for (int y = y0; y < y1; ++y) {
            std::memcpy(pixels + static_cast<std::size_t>(y) * width * 4, moved.at(0, y), static_cast<std::size_t>(width) * 4);
          }
        });
        return;
      }
      blur_part(Box{blurred.x0, blurred.y0, blurred.x1, inside.y0});
      blur_part(Box{blurred.x0, inside.y1, blurred.x1, blurred.y1});
      blur_part(Box{blurred.x0, inside.y0, inside.x0, inside.y1});
      blur_part(Box{inside.x1, inside.y0, blurred.x1, inside.y1});
    }
    result = &moved;
  }

  // A layer that covers the whole surface with opaque pixels hides its own shadow and all
  // that lies below: the frame is then its pixels, copied.
  if (!rotated && contains(result->box, surface) && opaque_over(*result, surface, bands_)) {
    bands_.run(0, height, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        std::memcpy(pixels + static_cast<std::size_t>(y) * width * 4, result->at(0, y), static_cast<std::size_t>(width) * 4);
      }
    });
    return;
  }

  std::optional<ShadowGrid> shadow;
  if (o.shadow && !result->box.empty()) {
    shadow.emplace();
    shadow->build(*result, bands_, shadows_);
  }
  Box reach = result->box;
  if (shadow) reach = unite(reach, shadow->reach());

  if (!rotated) {
    const Box target = intersect(reach, surface);
    if (!target.empty()) composite(pixels, width, surface, target, *result, shadow ? &*shadow : nullptr, bands_);
    return;
  }

  // Rotated: the layer with its shadow, unrotated, then placed turned about the pivot.
  Layer whole;
  const KeptBuffer keep_whole{spare_[2], whole.pixels};
  whole.reset(intersect(reach, domain));
  if (whole.box.empty()) return;
  composite(whole.pixels.data(), whole.box.width(), whole.box, whole.box, *result, shadow ? &*shadow : nullptr, bands_);
  float cx0 = kCoordinateLimit, cy0 = kCoordinateLimit, cx1 = -kCoordinateLimit, cy1 = -kCoordinateLimit;
  for (const auto& [lx, ly] : std::array<std::pair<int, int>, 4>{{{whole.box.x0, whole.box.y0},
                                                                   {whole.box.x1, whole.box.y0},
                                                                   {whole.box.x0, whole.box.y1},
                                                                   {whole.box.x1, whole.box.y1}}}) {
    const double dx = lx - o.pivot_x;
    const double dy = ly - o.pivot_y;
    const float x = static_cast<float>(cos_a * dx - sin_a * dy + o.pivot_x);
    const float y = static_cast<float>(sin_a * dx + cos_a * dy + o.pivot_y);
    cx0 = std::min(cx0, x);
    cy0 = std::min(cy0, y);
    cx1 = std::max(cx1, x);
    cy1 = std::max(cy1, y);
  }
  const Box target = intersect(grow(pixel_bounds(RectF{cx0, cy0, cx1, cy1}), 1), surface);
  if (target.empty()) return;
  bands_.run(target.y0, target.y1, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* d = pixels + (static_cast<std::size_t>(y) * width + target.x0) * 4;
      for (int x = target.x0; x < target.x1; ++x, d += 4) {
        const double dx = x + 0.5 - o.pivot_x;
        const double dy = y + 0.5 - o.pivot_y;
        const float lx = static_cast<float>(cos_a * dx + sin_a * dy + o.pivot_x);
        const float ly = static_cast<float>(-sin_a * dx + cos_a * dy + o.pivot_y);
        float s[4];
        whole.sample(lx, ly, s);
        if (s[3] <= 0) continue;
        const float keep = 1 - s[3] / 255.0f;
        for (int c = 0; c < 4; ++c) d[c] = to_byte(s[c] + d[c] * keep);
      }
    }
  });
}

}  // namespace tavmir_render::video::compositor

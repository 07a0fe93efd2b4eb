// The fixed-point kernels that the motion blur and the sampling of a row share:
// row blends, column taps, a move's taps and the sums back to bytes, through SSE2 and, where
// the processor has it, AVX2; a build without SSE2 keeps scalar loops of the same arithmetic.

#include <algorithm>
#include <cmath>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmir_render::video::compositor::compositor_detail {

// Channel c of a pixel from channel kSwapped[c]: RGBA to BGRA and back.
constexpr int kSwapped[4] = {2, 1, 0, 3};

// std::lround of a number of 0 or more, without a call: exact in double, and truncation is
// the floor there.
inline long round_up_half(float v) { return static_cast<long>(static_cast<double>(v) + 0.5); }

// The share is clamped first, so a value outside 0 to 1 cannot leave the range 0 to
// kBlurWeightOne.
std::uint16_t blur_weight(float share) {
  return static_cast<std::uint16_t>(round_up_half(std::clamp(share, 0.0f, 1.0f) * kBlurWeightOne));
}

// Each output is half the weighted sum of two bytes. Halving keeps it within 32767, which the
// signed 16-bit multiplies of add_blur_taps need. With r0 = 100, r1 = 20 and weights 192 and 64:
// (19200 + 1280 + 1) >> 1 = 10240. The weights may add up to at most 256: 255 x 256 + 1 still fits
// 16 bits, while 255 x 257 + 1 wraps to 0 in the vector loop but not in the scalar one.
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

std::uint8_t motion_row_weight(float share) {
  return static_cast<std::uint8_t>(round_up_half(std::clamp(share, 0.0f, 1.0f) * kMotionRowOne));
}

// Unlike in blend_blur_rows nothing is halved, so the sums stay within signed 16 bits only if the
// weights add up to at most 128 (255 x 128 = 32640). Beyond that the AVX2 version can saturate at
// 32767 and the two no longer agree.
void blend_motion_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t w0, std::uint8_t w1,
                       std::uint16_t* b, std::size_t n) {
  std::size_t e = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i a0 = _mm_set1_epi16(static_cast<short>(w0));
  const __m128i a1 = _mm_set1_epi16(static_cast<short>(w1));
  for (; e + 16 <= n; e += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + e));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + e));
    const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), a0),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(q, zero), a1));
    const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), a0),
                                     _mm_mullo_epi16(_mm_unpackhi_epi8(q, zero), a1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + e), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + e + 8), hi);
  }
#endif
  for (; e < n; ++e) b[e] = static_cast<std::uint16_t>(r0[e] * w0 + r1[e] * w1);
}

// `weights` packs the first tap's weight in the low 16 bits and the second's in the high ones;
// `o0` and `o1` count channels, not pixels. With `add` false the sums are overwritten, so a first
// pass needs no cleared buffer. Channel values 10240 and 5120 with weights 64 and 64 contribute
// 655360 + 327680 = 983040.
void add_blur_taps(const std::uint16_t* b, const BlurColumnTap* tap, std::int32_t* sum, int count, bool add) {
#if defined(__SSE2__)
  for (int k = 0; k < count; ++k, ++tap, sum += 4) {
    const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + tap->o0));
    const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + tap->o1));
    const __m128i w = _mm_set1_epi32(static_cast<int>(tap->weights));
    // Interleaving puts each channel's two values side by side, so one madd gives both products
    // and their sum. It reads values and weights as signed 16-bit, so each has to stay below
    // 32768.
    const __m128i s = _mm_madd_epi16(_mm_unpacklo_epi16(p0, p1), w);
    __m128i* out = reinterpret_cast<__m128i*>(sum);
    _mm_storeu_si128(out, add ? _mm_add_epi32(_mm_loadu_si128(out), s) : s);
  }
#else
  for (int k = 0; k < count; ++k, ++tap, sum += 4) {
    const std::int32_t w0 = static_cast<std::int32_t>(tap->weights & 0xffff);
    const std::int32_t w1 = static_cast<std::int32_t>(tap->weights >> 16);
    for (int c = 0; c < 4; ++c) sum[c] = (add ? sum[c] : 0) + b[tap->o0 + c] * w0 + b[tap->o1 + c] * w1;
  }
#endif
}

// Works straight from bytes, with n counted in pixels, and always adds, so the sums must be
// initialised beforehand. The weights are packed as in a column tap: `a` takes the low half, `b`
// the high half.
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

// add_blur_taps_avx2 leaves each group of four pixels in the order k, k + 2, k + 1, k + 3;
// swapping the middle two restores it. Run it once, after the last pass: a second run would
// shuffle the pixels again. A remainder below four is left alone, since add_blur_taps wrote it in
// order.
void unshuffle_blur_sums(std::int32_t* sum, int count) {
  for (int g = 0; g + 4 <= count; g += 4) {
    std::int32_t* s = sum + static_cast<std::size_t>(g) * 4;
    std::swap_ranges(s + 4, s + 8, s + 8);
  }
}

// The result is the AND of all alpha bytes, so 255 means that every pixel is opaque. Any other
// value only tells that some pixel is not, and need not be the smallest alpha: 0xF0 and 0x0F give
// 0. n counts channels, and 0 of them give 255.
std::uint8_t store_sum_bytes(const std::int32_t* s, float f, std::uint8_t* d, std::size_t n, bool swap) {
  std::size_t e = 0;
  std::uint8_t alpha = 255;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(f);
  const __m128 low = _mm_setzero_ps();
  const __m128 high = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const auto word = [&](const std::int32_t* p) {
    __m128 x = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (swap) x = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 0, 1, 2));
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(x, scale), low), high);
    // Adding a half and truncating rounds to the nearest integer only because the value is already
    // clamped to 0 or more: 99.5 becomes 100.
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
  };
  __m128i all = _mm_set1_epi8(-1);
  for (; e + 16 <= n; e += 16) {
    const __m128i a = _mm_packs_epi32(word(s + e), word(s + e + 4));
    const __m128i b = _mm_packs_epi32(word(s + e + 8), word(s + e + 12));
    const __m128i bytes = _mm_packus_epi16(a, b);
    all = _mm_and_si128(all, bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), bytes);
  }
  // Folds four pixels into one: the upper two are ANDed onto the lower two, then the second onto
  // the first. The top byte of the 32-bit result is byte 3 of a pixel, the alpha.
  const __m128i pairs = _mm_and_si128(all, _mm_shuffle_epi32(all, _MM_SHUFFLE(1, 0, 3, 2)));
  const auto words = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_and_si128(pairs, _mm_shuffle_epi32(pairs, 1))));
  alpha = static_cast<std::uint8_t>(words >> 24);
#endif
  for (; e < n; ++e) {
    d[e] = to_byte(static_cast<float>(s[swap ? e - e % 4 + kSwapped[e % 4] : e]) * f);
    if (e % 4 == 3) alpha &= d[e];
  }
  return alpha;
}

// Both scaled sums are added before the clamp and the single rounding: 10.4 and 20.4 give 30.8 and
// so 31, where rounding each first would give 30. No alpha is reported.
void store_two_sum_bytes(const std::int32_t* s0, float f0, const std::int32_t* s1, float f1, std::uint8_t* d,
                         std::size_t n, bool swap) {
  std::size_t e = 0;
#if defined(__SSE2__)
  const __m128 scale0 = _mm_set1_ps(f0);
  const __m128 scale1 = _mm_set1_ps(f1);
  const __m128 low = _mm_setzero_ps();
  const __m128 high = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const auto word = [&](std::size_t at) {
    __m128 a = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + at)));
    __m128 b = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + at)));
    if (swap) {
      a = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 1, 2));
      b = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 1, 2));
    }
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(a, scale0), _mm_mul_ps(b, scale1)), low), high);
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
  };
  for (; e + 16 <= n; e += 16) {
    const __m128i a = _mm_packs_epi32(word(e), word(e + 4));
    const __m128i b = _mm_packs_epi32(word(e + 8), word(e + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + e), _mm_packus_epi16(a, b));
  }
#endif
  for (; e < n; ++e) {
    const std::size_t at = swap ? e - e % 4 + kSwapped[e % 4] : e;
    d[e] = to_byte(static_cast<float>(s0[at]) * f0 + static_cast<float>(s1[at]) * f1);
  }
}

#if defined(__x86_64__)
// Does the work of add_blur_taps, but leaves each full group of columns as k, k + 2, k + 1, k + 3,
// so unshuffle_blur_sums has to run before the sums are read in order. Passes can add up in the
// shuffled order as long as all of them use this kernel with the same count. `weights` is read
// only for groups marked in `runs`, and has to repeat the taps' weights there.
__attribute__((target("avx2"))) void add_blur_taps_avx2(const std::uint16_t* b, const BlurColumnTap* tap,
                                                        const std::uint32_t* weights, const std::uint8_t* runs,
                                                        std::int32_t* sum, int count, bool add) {
  const __m256i pick_a = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
  const __m256i pick_b = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  // A pixel of the blended row: four 16-bit channels.
  const auto pixel = [b](std::uint32_t at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + at)); };
  const int groups = count / 4;
  for (int g = 0; g < groups; ++g) {
    const int k = g * 4;
    std::int32_t* s = sum + static_cast<std::size_t>(k) * 4;
    // Lane 0 holds columns k and k + 1, lane 1 columns k + 2 and k + 3: p0 their first taps'
    // pixels, p1 their second taps'.
    __m256i p0;
    __m256i p1;
    __m128i w4;
    if (runs != nullptr && runs[g] != 0) {
      // In a run the four first taps are neighbouring pixels and each second tap is the pixel
      // after its first, so two overlapping loads replace eight. Five pixels from `o0` on are
      // read.
      const std::uint16_t* p = b + tap[k].o0;
      p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
      w4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k));
    } else {
      const BlurColumnTap* t = tap + k;
      p0 = _mm256_set_m128i(_mm_unpacklo_epi64(pixel(t[2].o0), pixel(t[3].o0)),
                            _mm_unpacklo_epi64(pixel(t[0].o0), pixel(t[1].o0)));
      p1 = _mm256_set_m128i(_mm_unpacklo_epi64(pixel(t[2].o1), pixel(t[3].o1)),
                            _mm_unpacklo_epi64(pixel(t[0].o1), pixel(t[1].o1)));
      w4 = _mm_setr_epi32(static_cast<int>(t[0].weights), static_cast<int>(t[1].weights), static_cast<int>(t[2].weights),
                          static_cast<int>(t[3].weights));
    }
    // The upper half of `w` is undefined after the cast; the pick indices 0 to 3 read only the
    // lower half. They spread the weight pairs of columns k and k + 2 over the lanes for `a`, and
    // those of k + 1 and k + 3 for `c`.
    const __m256i w = _mm256_castsi128_si256(w4);
    const __m256i a = _mm256_madd_epi16(_mm256_unpacklo_epi16(p0, p1), _mm256_permutevar8x32_epi32(w, pick_a));
    const __m256i c = _mm256_madd_epi16(_mm256_unpackhi_epi16(p0, p1), _mm256_permutevar8x32_epi32(w, pick_b));
    __m256i* out = reinterpret_cast<__m256i*>(s);
    if (add) {
      _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), a));
      _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), c));
    } else {
      _mm256_storeu_si256(out, a);
      _mm256_storeu_si256(out + 1, c);
    }
  }
  // The plain code after this runs with the wide registers' upper halves clear (the compiler
  // leaves them set before a call in tail position).
  _mm256_zeroupper();
  if (count > groups * 4) {
    add_blur_taps(b, tap + groups * 4, sum + static_cast<std::size_t>(groups) * 16, count - groups * 4, add);
  }
}

// A pixel of a blended row: four 16-bit channels.
__attribute__((target("avx2"))) inline __m128i blur_pixel(const std::uint16_t* b, std::uint32_t at) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + at));
}

// Blurs the four-column groups g0 to g1 - 1 of a row: the sums over all samples stay in registers
// and go straight to bytes, with no sum buffer. `table` holds a group's `samples` entries side by
// side, and `blend` one row per sample, `stride` 16-bit values apart. Returns the AND of the
// alphas like store_sum_bytes, 255 for an empty range. Columns past the last full group are not
// handled.
__attribute__((target("avx2"))) std::uint8_t blur_groups_avx2(const std::uint16_t* blend, std::size_t stride,
                                                              const BlurGroupTap* table, int samples,
                                                              const BlurColumnTap* column_taps, std::size_t columns,
                                                              int g0, int g1, float scale, std::uint8_t* out) {
  const __m256i pick_a = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
  const __m256i pick_c = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  const __m256 f = _mm256_set1_ps(scale);
  const __m256 low = _mm256_setzero_ps();
  const __m256 high = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  __m128i all = _mm_set1_epi8(-1);
  for (int g = g0; g < g1; ++g) {
    // Lane 0 sums columns k and k + 1, lane 1 columns k + 2 and k + 3 (k = 4g): a the
    // columns k and k + 2, c the columns k + 1 and k + 3.
    __m256i a = _mm256_setzero_si256();
    __m256i c = _mm256_setzero_si256();
    const BlurGroupTap* tap = table + static_cast<std::size_t>(g) * samples;
    const std::uint16_t* b = blend;
    for (int i = 0; i < samples; ++i, ++tap, b += stride) {
      __m256i p0;
      __m256i p1;
      // `at` has two meanings: in a run it is an offset into the blended row, otherwise the index
      // of the group's first column among this sample's column taps. The weights come from the
      // group entry in both cases.
      if (tap->run != 0) {
        p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + tap->at));
        p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + tap->at + 4));
      } else {
        const BlurColumnTap* t = column_taps + static_cast<std::size_t>(i) * columns + tap->at;
        p0 = _mm256_set_m128i(_mm_unpacklo_epi64(blur_pixel(b, t[2].o0), blur_pixel(b, t[3].o0)),
                              _mm_unpacklo_epi64(blur_pixel(b, t[0].o0), blur_pixel(b, t[1].o0)));
        p1 = _mm256_set_m128i(_mm_unpacklo_epi64(blur_pixel(b, t[2].o1), blur_pixel(b, t[3].o1)),
                              _mm_unpacklo_epi64(blur_pixel(b, t[0].o1), blur_pixel(b, t[1].o1)));
      }
      const __m256i w = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tap->weights)));
      a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_unpacklo_epi16(p0, p1), _mm256_permutevar8x32_epi32(w, pick_a)));
      c = _mm256_add_epi32(c, _mm256_madd_epi16(_mm256_unpackhi_epi16(p0, p1), _mm256_permutevar8x32_epi32(w, pick_c)));
    }
    // Words k, k + 1 | k + 2, k + 3, then their bytes in the low quarters of the lanes.
    const __m256 va = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(a), f), low), high);
    const __m256 vc = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(c), f), low), high);
    // Packing within each lane sets k beside k + 1 and k + 2 beside k + 3, which undoes the unpack
    // order, so no unshuffling is needed here.
    const __m256i words = _mm256_packs_epi32(_mm256_cvttps_epi32(_mm256_add_ps(va, half)),
                                             _mm256_cvttps_epi32(_mm256_add_ps(vc, half)));
    // Control 0x08 brings quarters 0 and 2, the low quarter of each lane, together in the low 128
    // bits.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    const __m128i four = _mm256_castsi256_si128(packed);
    all = _mm_and_si128(all, four);
    // `g` counts from the start of the row, so `out` is the row's first pixel even when g0 is
    // above 0.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(g) * 16), four);
  }
  _mm256_zeroupper();
  const __m128i pairs = _mm_and_si128(all, _mm_shuffle_epi32(all, _MM_SHUFFLE(1, 0, 3, 2)));
  const auto words = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_and_si128(pairs, _mm_shuffle_epi32(pairs, 1))));
  return static_cast<std::uint8_t>(words >> 24);
}

__attribute__((target("avx2"))) void blend_blur_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                          std::uint16_t w0, std::uint16_t w1, std::uint16_t* b,
                                                          std::size_t n) {
  std::size_t e = 0;
  const __m256i a0 = _mm256_set1_epi16(static_cast<short>(w0));
  const __m256i a1 = _mm256_set1_epi16(static_cast<short>(w1));
  const __m256i one = _mm256_set1_epi16(1);
  for (; e + 16 <= n; e += 16) {
    // Widening with cvtepu8 keeps the channels in order across the lanes, so the store needs no
    // permute first.
    const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + e)));
    const __m256i q = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + e)));
    const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(p, a0), _mm256_mullo_epi16(q, a1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + e), _mm256_srli_epi16(_mm256_add_epi16(v, one), 1));
  }
  _mm256_zeroupper();
  blend_blur_rows(r0 + e, r1 + e, w0, w1, b + e, n - e);
}

__attribute__((target("avx2"))) void blend_motion_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                            std::uint8_t w0, std::uint8_t w1, std::uint16_t* b,
                                                            std::size_t n) {
  std::size_t e = 0;
  // Byte pairs (r0, r1) times (w0, w1), summed into words: at most 255 x 127.
  const __m256i w = _mm256_set1_epi16(static_cast<short>(w0 | (w1 << 8)));
  for (; e + 32 <= n; e += 32) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + e));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + e));
    // maddubs reads the weights as signed bytes, so one of 128 or more would count as negative.
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(p, q), w);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(p, q), w);
    // The unpacks work per lane: lo holds channels 0-7 and 16-23, hi 8-15 and 24-31. The two
    // permutes join the lower lanes, then the upper ones, back into row order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + e), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + e + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  _mm256_zeroupper();
  blend_motion_rows(r0 + e, r1 + e, w0, w1, b + e, n - e);
}

__attribute__((target("avx2"))) void add_move_taps_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                        std::uint32_t weights, std::int32_t* sum, std::size_t n) {
  std::size_t k = 0;
  const __m256i w = _mm256_set1_epi32(static_cast<int>(weights));
  for (; k + 4 <= n; k += 4) {
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k * 4));
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k * 4));
    __m256i* out = reinterpret_cast<__m256i*>(sum + k * 4);
    // Interleaving in 128 bits before widening keeps the pixels in order, so these sums need no
    // unshuffling and add_move_taps can finish the last one to three pixels.
    const __m256i lo = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(pa, pb)), w);
    const __m256i hi = _mm256_madd_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(pa, pb)), w);
    _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), lo));
    _mm256_storeu_si256(out + 1, _mm256_add_epi32(_mm256_loadu_si256(out + 1), hi));
  }
  _mm256_zeroupper();
  add_move_taps(a + k * 4, b + k * 4, weights, sum + k * 4, n - k);
}

// This has to be true before any of the AVX2 functions is called, since a processor without AVX2
// faults on their instructions. The static is set once, on the first call, even with several
// threads.
bool blur_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace tavmir_render::video::compositor::compositor_detail

#include "ffmpeg/yuv.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmir_encode::ffmpeg::video {

namespace {

// BT.709 at limited range in 15 bits (libswscale's table for it), with the rounding terms
// that make the results libswscale's.
constexpr int kRY = 5983, kGY = 20127, kBY = 2032;
constexpr int kRU = -3298, kGU = -11094, kBU = 14392;
constexpr int kRV = 14392, kGV = -13073, kBV = -1320;
constexpr int kLumaBias = (16 << 15) + 16640;
constexpr int kChromaBias = (128 << 16) + 33280;

std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>((kRY * r + kGY * g + kBY * b + kLumaBias) >> 15); }

// From the sums of two neighbouring pixels' channels.
std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>((kRU * r + kGU * g + kBU * b + kChromaBias) >> 16);
}
std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>((kRV * r + kGV * g + kBV * b + kChromaBias) >> 16);
}

// Pixels [x0, width) of one row's luma; with `u`, also the chroma of its pairs.
void row_plain(const std::uint8_t* s, int x0, int width, int ri, int bi, std::uint8_t* y, std::uint8_t* u,
               std::uint8_t* v) {
  for (int x = x0; x < width; x += 2) {
    const std::uint8_t* p = s + static_cast<std::ptrdiff_t>(x) * 4;
    y[x] = luma(p[ri], p[1], p[bi]);
    y[x + 1] = luma(p[4 + ri], p[5], p[4 + bi]);
    if (u != nullptr) {
      u[x / 2] = chroma_u(p[ri] + p[4 + ri], p[1] + p[5], p[bi] + p[4 + bi]);
      v[x / 2] = chroma_v(p[ri] + p[4 + ri], p[1] + p[5], p[bi] + p[4 + bi]);
    }
  }
}

#if defined(__x86_64__)

// Adds neighbouring 32-bit partial sums within each lane: {a0 + a1, a2 + a3, b0 + b1, b2 + b3}.
__attribute__((target("avx2"))) __m256i add_pairs_avx2(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a);
  const __m256 fb = _mm256_castsi256_ps(b);
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

__attribute__((target("avx2"))) __m256i coefficients_avx2(bool rgba, int r, int g, int b) {
  const short first = static_cast<short>(rgba ? r : b);
  const short last = static_cast<short>(rgba ? b : r);
  const short gs = static_cast<short>(g);
  return _mm256_setr_epi16(first, gs, last, 0, first, gs, last, 0, first, gs, last, 0, first, gs, last, 0);
}

// The lanes of a 256-bit register work apart: packed results come out lane by lane, and
// this puts their 32-bit groups back in pixel order.
__attribute__((target("avx2"))) __m256i in_order_avx2(__m256i packed) {
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Sixteen chroma values from the channel sums of sixteen pairs.
__attribute__((target("avx2"))) void chroma_avx2(const __m256i pairs[4], __m256i c, std::uint8_t* out) {
  const __m256i bias = _mm256_set1_epi32(kChromaBias);
  const __m256i a = _mm256_srai_epi32(
      _mm256_add_epi32(add_pairs_avx2(_mm256_madd_epi16(pairs[0], c), _mm256_madd_epi16(pairs[1], c)), bias), 16);
  const __m256i b = _mm256_srai_epi32(
      _mm256_add_epi32(add_pairs_avx2(_mm256_madd_epi16(pairs[2], c), _mm256_madd_epi16(pairs[3], c)), bias), 16);
  // Groups of four bytes hold chroma {0, 1, 4, 5}, {8, 9, 12, 13} (low lane), {2, 3, 6, 7},
  // {10, 11, 14, 15} (high lane); in order, pairs within them still trade places.
  const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_setzero_si256());
  const __m128i grouped = _mm256_castsi256_si128(in_order_avx2(packed));
  const __m128i pairs_in_order = _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(grouped, pairs_in_order));
}

// Thirty-two pixels at a time, the rest plain. Channels sit as 16-bit words in pixel order
// (first, green, last, alpha), which the coefficient vectors follow; pmaddwd sums a pixel's
// first two and its last two products, and neighbouring sums are then added.
__attribute__((target("avx2"))) int row_avx2(const std::uint8_t* s, int width, bool rgba, std::uint8_t* y,
                                             std::uint8_t* u, std::uint8_t* v) {
  const __m256i cy = coefficients_avx2(rgba, kRY, kGY, kBY);
  const __m256i cu = coefficients_avx2(rgba, kRU, kGU, kBU);
  const __m256i cv = coefficients_avx2(rgba, kRV, kGV, kBV);
  const __m256i luma_bias = _mm256_set1_epi32(kLumaBias);
  const __m256i zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    // words[2i] holds pixels 8i + {0, 1, 4, 5}, words[2i + 1] pixels 8i + {2, 3, 6, 7}.
    __m256i words[8];
    for (int i = 0; i < 4; ++i) {
      const __m256i p =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + static_cast<std::ptrdiff_t>(x + 8 * i) * 4));
      words[2 * i] = _mm256_unpacklo_epi8(p, zero);
      words[2 * i + 1] = _mm256_unpackhi_epi8(p, zero);
    }
    // ys[i]: pixels 8i + 0..3 in the low lane, 8i + 4..7 in the high one.
    __m256i ys[4];
    for (int i = 0; i < 4; ++i) {
      const __m256i sum = add_pairs_avx2(_mm256_madd_epi16(words[2 * i], cy), _mm256_madd_epi16(words[2 * i + 1], cy));
      ys[i] = _mm256_srai_epi32(_mm256_add_epi32(sum, luma_bias), 15);
    }
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(ys[0], ys[1]), _mm256_packs_epi32(ys[2], ys[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), in_order_avx2(bytes));
    if (u == nullptr) continue;
    // pairs[i]: the channel sums of pairs 4i + {0, 1} low and 4i + {2, 3} high.
    __m256i pairs[4];
    for (int i = 0; i < 4; ++i) {
      pairs[i] = _mm256_add_epi16(_mm256_unpacklo_epi64(words[2 * i], words[2 * i + 1]),
                                  _mm256_unpackhi_epi64(words[2 * i], words[2 * i + 1]));
    }
    chroma_avx2(pairs, cu, u + x / 2);
    chroma_avx2(pairs, cv, v + x / 2);
  }
  return x;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

void rgb32_to_i420(const std::uint8_t* src, std::ptrdiff_t stride, int width, int height, bool rgba, PlaneOut y,
                   PlaneOut u, PlaneOut v, bool wide) {
  const int ri = rgba ? 0 : 2;
  const int bi = rgba ? 2 : 0;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* s = src + row * stride;
    std::uint8_t* yd = y.data + row * y.stride;
    // Each chroma row comes from the lower row of its pair.
    const bool lower = (row & 1) != 0;
    std::uint8_t* ud = lower ? u.data + (row / 2) * u.stride : nullptr;
    std::uint8_t* vd = lower ? v.data + (row / 2) * v.stride : nullptr;
    int done = 0;
#if defined(__x86_64__)
    if (wide && has_avx2()) done = row_avx2(s, width, rgba, yd, ud, vd);
#endif
    row_plain(s, done, width, ri, bi, yd, ud, vd);
  }
}

}  // namespace tavmir_encode::ffmpeg::video

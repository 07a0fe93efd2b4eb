// Mip chains: the 2 x 2 box levels of a picture reduced more than twice, kept for the
// pictures of recent drawings.

#include <algorithm>
#include <utility>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmir_render::video::compositor {

namespace compositor_detail {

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

#if defined(__x86_64__)
// As box_pairs, eight at a time: each pixel pair's channels put side by side and summed by
// pmaddubsw, the two rows added, then rounded alike.
__attribute__((target("avx2"))) int box_pairs_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* d,
                                                   int n) {
  const __m256i order = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi16(2);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256i out[2];
    for (int h = 0; h < 2; ++h) {
      const std::size_t at = static_cast<std::size_t>(2 * x + 8 * h) * 4;
      const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + at)), order);
      const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + at)), order);
      const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
      out[h] = _mm256_srli_epi16(_mm256_add_epi16(sums, two), 2);
    }
    // packus works within each half: put the four quarters back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(out[0], out[1]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + static_cast<std::size_t>(x) * 4), packed);
  }
  return x;
}
#endif

}  // namespace compositor_detail

using namespace compositor_detail;

namespace {
// A chain keeps its picture alive: one for each picture a frame reduces (a screen and a
// camera, say) serves a frame drawn again, more would keep pictures that no drawing asks for.
constexpr std::size_t kChains = 2;
}  // namespace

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
    if (chains_.size() >= kChains) {
      spare = std::move(chains_.back().levels);
      chains_.pop_back();
    }
    chains_.push_front(Chain{image.data, image.width, image.height, image.owner, {}, std::move(spare)});
  }
  Chain& chain = chains_.front();
  const bool wide = wide_vectors();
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
      int boxed = 0;
      if (sw >= 2) {
#if defined(__x86_64__)
        if (wide) boxed = box_pairs_avx2(r0, r1, d, level.width);
#endif
        boxed += box_pairs(r0 + static_cast<std::size_t>(boxed) * 8, r1 + static_cast<std::size_t>(boxed) * 8,
                           d + static_cast<std::size_t>(boxed) * 4, level.width - boxed);
      }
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

}  // namespace tavmir_render::video::compositor

// What covers the whole surface: a picture shown unchanged over it (copied while its opacity
// is checked), and a layer of opaque pixels over it (its shadow and all below hidden); and
// the copies of pixels they take, eight at a time with AVX2 and four with SSE2.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavmir_render::video::compositor {

namespace compositor_detail {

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

std::uint32_t copy_pixels(const std::uint8_t* s, std::uint8_t* d, std::size_t n, bool swap, bool wide,
                          bool stream) {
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

bool covers_opaquely(const Layer& layer, const Box& surface, RowBands& bands) {
  return contains(layer.box, surface) && opaque_over(layer, surface, bands);
}

std::vector<std::pair<int, int>> unopaque_spans(const Layer& layer, const Box& box, RowBands& bands) {
  std::vector<std::pair<int, int>> spans(static_cast<std::size_t>(std::max(0, box.height())));
  bands.run(box.y0, box.y1, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* row = layer.at(box.x0, y);
      int first = 0;
      const int count = box.width();
      while (first < count && row[static_cast<std::size_t>(first) * 4 + 3] == 255) ++first;
      int last = count;
      while (last > first && row[static_cast<std::size_t>(last - 1) * 4 + 3] == 255) --last;
      spans[static_cast<std::size_t>(y - box.y0)] = {box.x0 + first, box.x0 + last};
    }
  });
  return spans;
}

void copy_onto(const Layer& layer, const Box& surface, std::uint8_t* pixels, RowBands& bands) {
  const int width = surface.width();
  bands.run(0, surface.height(), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      std::memcpy(pixels + static_cast<std::size_t>(y) * width * 4, layer.at(0, y), static_cast<std::size_t>(width) * 4);
    }
  });
}

// Where a drawing of the picture's [src0, src1) onto the surface's [dst0, dst1) reads along
// one axis of `n` surface pixels: the picture's pixel at which surface pixel 0 reads, when
// every pixel k reads the picture's pixel offset + k near enough to its centre (within
// 1/512, where the kernels' 1/256 weights give a neighbour no share) and is covered nearly
// whole. `error` then holds the most any tap lies off a centre plus the coverage missing at
// an edge. A spring comes to rest only near its target: a layer's edges stay a hair's
// breadth off whole pixels, and it is drawn exactly as on them.
std::optional<int> whole_axis(float src0, float src1, float dst0, float dst1, int n, int size, float& error) {
  constexpr float kNear = 1.0f / 512;
  const float whole = static_cast<float>(n);
  if (!(std::abs(dst0) < kNear && std::abs(dst1 - whole) < kNear)) return std::nullopt;
  const float start = std::round(src0);
  if (!(std::abs(src0 - start) < kNear && std::abs(src1 - (start + whole)) < kNear)) return std::nullopt;
  if (start < 0 || start + whole > static_cast<float>(size)) return std::nullopt;
  const int offset = static_cast<int>(start);
  float off_centre = 0;
  if (src0 != start || src1 != start + whole || dst0 != 0 || dst1 != whole) {
    // The taps as the general path finds them.
    Taps taps;
    taps.build(0, n, src0, dst0, (src1 - src0) / (dst1 - dst0), 1.0f, size);
    for (int k = 0; k < n; ++k) {
      const float f = taps.frac[static_cast<std::size_t>(k)];
      const int at = taps.index[static_cast<std::size_t>(k)] + (f < 0.5f ? 0 : 1);
      const float off = f < 0.5f ? f : 1 - f;
      if (at != offset + k || !(off < kNear)) return std::nullopt;
      off_centre = std::max(off_centre, off);
    }
  }
  error = off_centre + std::max(std::abs(dst0), std::abs(dst1 - whole));
  return offset;
}

// Where the surface's pixel (0, 0) lies in a picture that a drawing shows unchanged over
// the whole surface: drawn at its own size on whole pixels (or within a hair of them),
// covering the surface, with no rounded corners, opacity, motion or rotation. The general
// path gives exactly its pixels there (every tap on a pixel centre at full strength, or so
// near that no byte changes), provided they are opaque.
std::optional<std::pair<int, int>> cover_offset(int width, int height, const Image& image, const DrawOptions& o) {
  if (o.rotation_degrees != 0 || o.motion_blur_previous || !(o.opacity >= 1) || !(o.radius <= 0)) return std::nullopt;
  if (!finite(o.src) || !finite(o.dst)) return std::nullopt;
  float error_x = 0;
  float error_y = 0;
  const auto x = whole_axis(o.src.l, o.src.r, o.dst.l, o.dst.r, width, image.width, error_x);
  const auto y = x ? whole_axis(o.src.t, o.src.b, o.dst.t, o.dst.b, height, image.height, error_y) : std::nullopt;
  // A pixel of the general path strays from its source pixel by at most 255 times the
  // errors of both axes: under half a byte, it rounds back to it.
  if (!y || !(255.0f * (error_x + error_y) < 0.5f)) return std::nullopt;
  return std::pair<int, int>{*x, *y};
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

}  // namespace compositor_detail

using namespace compositor_detail;

bool Compositor::cover(std::uint8_t* pixels, int width, int height, const Image& image, const DrawOptions& options) {
  const auto offset = cover_offset(width, height, image, options);
  if (!offset) return false;
  // A fill still to be made goes first, as it would have been made.
  settle_under(pixels);
  return copy_if_opaque(image, *offset, pixels, width, height, wide_vectors(), bands_);
}

bool Compositor::covers_as_is(int width, int height, int image_width, int image_height, const DrawOptions& options) {
  if (image_width != width || image_height != height) return false;
  Image image;
  image.width = image_width;
  image.height = image_height;
  return cover_offset(width, height, image, options) == std::pair<int, int>{0, 0};
}

}  // namespace tavmir_render::video::compositor

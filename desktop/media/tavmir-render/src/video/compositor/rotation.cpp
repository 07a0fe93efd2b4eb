// A drawing with a rotation: the layer is drawn unrotated over the part of its own plane that
// the surface sees, then placed turned about its pivot.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "video/compositor/detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavmir_render::video::compositor::compositor_detail {

// Turns a drawing's angle into a cosine, a sine and a pivot, and uses them in both directions
// between layer and surface. `layer_domain` turns the surface's corners back to find which part of
// the layer's plane can be seen. `place_rotated` composites that part upright into a layer of its
// own, turns its corners forward to bound the pixels it can reach, then turns each such pixel back
// to sample it. An angle of exactly 0 gives no turn, and the domain is then just the grown
// surface.
std::optional<Turn> turn_of(const DrawOptions& o) {
  if (o.rotation_degrees == 0) return std::nullopt;
  const double angle = static_cast<double>(o.rotation_degrees) * M_PI / 180.0;
  return Turn{std::cos(angle), std::sin(angle), o.pivot_x, o.pivot_y};
}

Box layer_domain(const Box& surface, const std::optional<Turn>& turn) {
  const Box domain = grow(surface, kMargin);
  if (!turn) return domain;
  // The surface seen from the layer: the corners turned back about the pivot.
  const double cos_a = turn->cos_a;
  const double sin_a = turn->sin_a;
  // Starts inside out, so that the corners replace these values through min and max.
  float lx0 = kCoordinateLimit, ly0 = kCoordinateLimit, lx1 = -kCoordinateLimit, ly1 = -kCoordinateLimit;
  for (const auto& [cx, cy] : std::array<std::pair<int, int>, 4>{
           {{domain.x0, domain.y0}, {domain.x1, domain.y0}, {domain.x0, domain.y1}, {domain.x1, domain.y1}}}) {
    const double dx = cx - turn->pivot_x;
    const double dy = cy - turn->pivot_y;
    // The inverse of the turn in `place_rotated`: the sine changes sign. At 90 degrees about (0,
    // 0), surface point (10, 0) comes from layer point (0, -10).
    const float lx = static_cast<float>(cos_a * dx + sin_a * dy + turn->pivot_x);
    const float ly = static_cast<float>(-sin_a * dx + cos_a * dy + turn->pivot_y);
    lx0 = std::min(lx0, lx);
    ly0 = std::min(ly0, ly);
    lx1 = std::max(lx1, lx);
    ly1 = std::max(ly1, ly);
  }
  return pixel_bounds(RectF{lx0, ly0, lx1, ly1});
}

#if defined(__SSE2__)
// Layer::sample at (x, y) and its source-over onto the pixel `d`, the four channels at once in
// the same single-precision steps (so the same bytes).
inline void sample_over(const Layer& layer, float x, float y, std::uint8_t* d) {
  // Pixel centres lie at half coordinates; the shift puts them on whole numbers of the layer's own
  // grid. With box.x0 = 10, x = 10.75 gives u = 0.25, so columns 0 and 1 weigh 0.75 and 0.25.
  const float u = x - 0.5f - static_cast<float>(layer.box.x0);
  const float v = y - 0.5f - static_cast<float>(layer.box.y0);
  const float fu = std::floor(u);
  const float fv = std::floor(v);
  const int i = static_cast<int>(fu);
  const int j = static_cast<int>(fv);
  const int w = layer.box.width();
  const int h = layer.box.height();
  // Leaves only when all four taps miss. At i = -1 the right tap still reads column 0, which fades
  // the layer's edge out smoothly.
  if (i + 1 < 0 || j + 1 < 0 || i >= w || j >= h) return;
  const float ax = u - fu;
  const float ay = v - fv;
  const __m128i zero = _mm_setzero_si128();
  const auto pixel = [&](int px, int py) {
    std::uint32_t word;
    std::memcpy(&word, layer.pixels.data() + (static_cast<std::size_t>(py) * w + px) * 4, 4);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), zero), zero));
  };
  // A tap outside the layer adds nothing, as a tap of weight 0 does.
  __m128 sum = _mm_setzero_ps();
  const bool left = i >= 0;
  const bool right = i + 1 < w;
  if (j >= 0) {
    if (left) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps((1 - ax) * (1 - ay)), pixel(i, j)));
    if (right) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(ax * (1 - ay)), pixel(i + 1, j)));
  }
  if (j + 1 < h) {
    if (left) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps((1 - ax) * ay), pixel(i, j + 1)));
    if (right) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(ax * ay), pixel(i + 1, j + 1)));
  }
  // Copies channel 3, the alpha, to the lowest lane, the one that can be read as a float.
  const float alpha = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(3, 3, 3, 3)));
  if (alpha <= 0) return;
  // The sum is added without being scaled by alpha, so the layer's colours must be premultiplied.
  // An alpha of 127.5 keeps half of the pixel below.
  const float keep = 1 - alpha / 255.0f;
  std::uint32_t word;
  std::memcpy(&word, d, 4);
  const __m128 below =
      _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(word)), zero), zero));
  const __m128 out = _mm_min_ps(_mm_max_ps(_mm_add_ps(sum, _mm_mul_ps(below, _mm_set1_ps(keep))), _mm_setzero_ps()),
                                _mm_set1_ps(255.0f));
  // The conversion truncates, so adding a half rounds to nearest: 99.5 becomes 100.
  const __m128i bytes = _mm_cvttps_epi32(_mm_add_ps(out, _mm_set1_ps(0.5f)));
  word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(bytes, zero), zero)));
  std::memcpy(d, &word, 4);
}
#endif

void place_rotated(const Layer& layer, const ShadowGrid* shadow, const Box& box, const Turn& turn,
                   PixelBuffer& spare, std::uint8_t* pixels, const Box& surface, RowBands& bands, bool wide) {
  const double cos_a = turn.cos_a;
  const double sin_a = turn.sin_a;
  const int width = surface.width();
  Layer whole;
  const KeptBuffer keep_whole{spare, whole.pixels};
  whole.reset(box);
  if (whole.box.empty()) return;
  // The shadow goes in before the turn, so its offset turns with the layer.
  composite(whole.pixels.data(), whole.box.width(), whole.box, whole.box, layer, shadow, bands, wide);
  float cx0 = kCoordinateLimit, cy0 = kCoordinateLimit, cx1 = -kCoordinateLimit, cy1 = -kCoordinateLimit;
  for (const auto& [lx, ly] : std::array<std::pair<int, int>, 4>{{{whole.box.x0, whole.box.y0},
                                                                   {whole.box.x1, whole.box.y0},
                                                                   {whole.box.x0, whole.box.y1},
                                                                   {whole.box.x1, whole.box.y1}}}) {
    // These are the box's outer edges, not pixel centres, so the bounds cover whole pixels.
    const double dx = lx - turn.pivot_x;
    const double dy = ly - turn.pivot_y;
    const float x = static_cast<float>(cos_a * dx - sin_a * dy + turn.pivot_x);
    const float y = static_cast<float>(sin_a * dx + cos_a * dy + turn.pivot_y);
    cx0 = std::min(cx0, x);
    cy0 = std::min(cy0, y);
    cx1 = std::max(cx1, x);
    cy1 = std::max(cy1, y);
  }
  // Bilinear taps fade out up to half a pixel beyond the box, hence the extra pixel; the
  // intersection keeps writes on the surface.
  const Box target = intersect(grow(pixel_bounds(RectF{cx0, cy0, cx1, cy1}), 1), surface);
  if (target.empty()) return;
  bands.run(target.y0, target.y1, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      // Surface coordinates index the buffer directly, so `pixels` must point to where (0, 0)
      // lies.
      std::uint8_t* d = pixels + (static_cast<std::size_t>(y) * width + target.x0) * 4;
      for (int x = target.x0; x < target.x1; ++x, d += 4) {
        const double dx = x + 0.5 - turn.pivot_x;
        const double dy = y + 0.5 - turn.pivot_y;
        // Going from surface to layer gives each target pixel exactly one sample, so the turn
        // leaves no holes.
        const float lx = static_cast<float>(cos_a * dx + sin_a * dy + turn.pivot_x);
        const float ly = static_cast<float>(-sin_a * dx + cos_a * dy + turn.pivot_y);
#if defined(__SSE2__)
        sample_over(whole, lx, ly, d);
#else
        float s[4];
        whole.sample(lx, ly, s);
        // Skipping here leaves the pixel's bytes as they were, as `sample_over` does.
        if (s[3] <= 0) continue;
        const float keep = 1 - s[3] / 255.0f;
        for (int c = 0; c < 4; ++c) d[c] = to_byte(s[c] + d[c] * keep);
#endif
      }
    }
  });
}

}  // namespace tavmir_render::video::compositor::compositor_detail

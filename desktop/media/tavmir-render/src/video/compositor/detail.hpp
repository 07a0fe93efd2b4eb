#pragma once

// What the compositor's sources share: boxes of pixels and the layers over them, a drawing's
// rounded rectangle, the fixed-point kernels, and the steps of `Compositor::draw`, each made
// in a source of its own (named below). The sources of the library compile as one unit:
// their own helpers live in compositor_detail too, each under a name of its own.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "video/compositor/bands.hpp"
#include "video/compositor/compositor.hpp"

namespace tavmir_render::video::compositor::compositor_detail {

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

inline Box intersect(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

inline Box unite(const Box& a, const Box& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

inline Box grow(const Box& a, int by) { return {a.x0 - by, a.y0 - by, a.x1 + by, a.y1 + by}; }

inline bool contains(const Box& outer, const Box& inner) {
  return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

inline int floor_int(float v) { return static_cast<int>(std::floor(std::clamp(v, -kCoordinateLimit, kCoordinateLimit))); }
inline int ceil_int(float v) { return static_cast<int>(std::ceil(std::clamp(v, -kCoordinateLimit, kCoordinateLimit))); }

inline Box pixel_bounds(const RectF& r) { return {floor_int(r.l), floor_int(r.t), ceil_int(r.r), ceil_int(r.b)}; }

inline bool finite(const RectF& r) {
  return std::isfinite(r.l) && std::isfinite(r.t) && std::isfinite(r.r) && std::isfinite(r.b);
}

inline std::uint8_t to_byte(float v) {
  const float c = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(c + 0.5f);
}

inline float overlap(float a0, float a1, float b0, float b1) { return std::max(0.0f, std::min(a1, b1) - std::max(a0, b0)); }

// A premultiplied BGRA buffer over a box.
struct Layer {
  Box box;
  PixelBuffer pixels;
  void reset(const Box& b) {
    box = b;
    pixels.assign(static_cast<std::size_t>(std::max(0, b.width())) * std::max(0, b.height()) * 4, 0);
  }
  // Over `b`, its pixels left as they were (for a layer whose every pixel is written next).
  // A buffer that must grow takes some room to spare: a layer that moves changes its size a
  // little from frame to frame.
  void reshape(const Box& b) {
    box = b;
    const std::size_t size = static_cast<std::size_t>(std::max(0, b.width())) * std::max(0, b.height()) * 4;
    if (size > pixels.capacity()) pixels.reserve(size + size / 8);
    pixels.resize(size);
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

// Lends a layer the buffer of an earlier drawing and takes it back, so that frames do not
// allocate (and fault in) their layers anew; a buffer over 64 MiB is not kept.
struct KeptBuffer {
  PixelBuffer& spare;
  PixelBuffer& used;
  KeptBuffer(PixelBuffer& s, PixelBuffer& u) : spare(s), used(u) { used.swap(spare); }
  ~KeptBuffer() {
    used.swap(spare);
    if (spare.capacity() > (std::size_t{64} << 20)) PixelBuffer().swap(spare);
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

  float corner_coverage(int x, int y) const;  // corners.cpp
};

// ---- the fixed-point kernels of the blurs and of the sampling (blur_kernels.cpp) ----------

// The motion blur of a change of size in fixed point: a sample's two rows are blended with
// weights of 1/256 into halved 16-bit values (at most 32 640, so that they multiply as signed
// words), and each column adds its two taps at weights of 1/256 into 32-bit sums. A weight's
// rounding moves a tap by at most 1/512 of a pixel; twenty samples sum to at most 2^28.
constexpr int kBlurWeightOne = 256;
// What one sample of value 1 adds to a sum: the row blend's 256 / 2 times the column's 256.
constexpr float kBlurSumScale = kBlurWeightOne / 2.0f * kBlurWeightOne;

std::uint16_t blur_weight(float share);

// b[e] = (r0[e] x w0 + r1[e] x w1 + 1) / 2 for e in [0, n), w0 + w1 <= 256.
void blend_blur_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint16_t w0, std::uint16_t w1,
                     std::uint16_t* b, std::size_t n);

// A column's two taps into a blended row: element offsets of the first channel, and the two
// weights as the low and high halves of `weights`.
struct BlurColumnTap {
  std::uint32_t o0;
  std::uint32_t o1;
  std::uint32_t weights;
};

// sum[4k + c] += b[o0 + c] x w0 + b[o1 + c] x w1 over `count` columns (without `add`, the sums
// are set to that).
void add_blur_taps(const std::uint16_t* b, const BlurColumnTap* tap, std::int32_t* sum, int count, bool add = true);

// sum[e] += a[e] x wa + b[e] x wb over n pixels, where `weights` holds wa in its low half and
// wb in its high half: two taps of a move's blur in one pass.
void add_move_taps(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t weights, std::int32_t* sum,
                   std::size_t n);

// Puts the sums of each whole group of four columns back in column order after
// add_blur_taps_avx2.
void unshuffle_blur_sums(std::int32_t* sum, int count);

// d[e] = to_byte(s[e] x f) for e in [0, n), sixteen at a time; with `swap`, the red and blue
// channels of each pixel trade places. n is whole pixels; returns the AND of their alphas.
std::uint8_t store_sum_bytes(const std::int32_t* s, float f, std::uint8_t* d, std::size_t n, bool swap = false);

// d[e] = to_byte(s0[e] x f0 + s1[e] x f1): two levels' sums weighed; `swap` as for
// store_sum_bytes.
void store_two_sum_bytes(const std::int32_t* s0, float f0, const std::int32_t* s1, float f1, std::uint8_t* d,
                         std::size_t n, bool swap);

// The motion blur of a change of size blends a sample's two rows at weights of 1/127 into
// 16-bit values (at most 32 385, which multiply as signed words), and each column adds its two
// taps at weights of 1/256 into 32-bit sums: a weight's rounding moves a tap by at most 1/254
// of a pixel down and 1/512 across; twenty samples sum to under 2^28.
constexpr int kMotionRowOne = 127;
constexpr float kMotionSumScale = static_cast<float>(kMotionRowOne * kBlurWeightOne);

std::uint8_t motion_row_weight(float share);

// b[e] = r0[e] x w0 + r1[e] x w1 for e in [0, n), w0 + w1 <= 127.
void blend_motion_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t w0, std::uint8_t w1,
                       std::uint16_t* b, std::size_t n);

#if defined(__x86_64__)
// As add_blur_taps, four columns at a time; where the four read neighbouring pixels, as the
// columns of a slight change of size mostly do, one load of the blended row serves all their
// taps. `runs` (if given) flags each group of four whose taps are neighbours, and `weights`
// then holds the columns' weights in a row; other groups gather their taps' pixels. A group's
// sums lie in the order k, k + 2, k + 1, k + 3 (as the wide registers pair them);
// unshuffle_blur_sums puts them back.
__attribute__((target("avx2"))) void add_blur_taps_avx2(const std::uint16_t* b, const BlurColumnTap* tap,
                                                        const std::uint32_t* weights, const std::uint8_t* runs,
                                                        std::int32_t* sum, int count, bool add = true);
// As blend_blur_rows, thirty-two elements at a time.
__attribute__((target("avx2"))) void blend_blur_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                          std::uint16_t w0, std::uint16_t w1, std::uint16_t* b,
                                                          std::size_t n);
// As blend_motion_rows, thirty-two elements at a time (pmaddubsw).
__attribute__((target("avx2"))) void blend_motion_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                            std::uint8_t w0, std::uint8_t w1, std::uint16_t* b,
                                                            std::size_t n);
// A group of four columns' taps for one sample of the motion blur: the columns' weights, and
// where `run` is set (the four read neighbouring pixels) the first column's first tap; else
// the index of the first column in the sample's BlurColumnTap row.
struct BlurGroupTap {
  std::uint32_t weights[4];
  std::uint32_t at;
  std::uint32_t run;
};

// The blurred bytes of groups [g0, g1) of four columns (to out + g x 16): each group adds up
// its taps of all samples in registers, sample i reading the blended row at blend + i x stride
// through table[g x samples + i] (and its column taps at column_taps + i x columns), and
// stores its sums as store_sum_bytes does. Returns the AND of the alphas.
__attribute__((target("avx2"))) std::uint8_t blur_groups_avx2(const std::uint16_t* blend, std::size_t stride,
                                                              const BlurGroupTap* table, int samples,
                                                              const BlurColumnTap* column_taps, std::size_t columns,
                                                              int g0, int g1, float scale, std::uint8_t* out);
// As add_move_taps, four pixels at a time.
__attribute__((target("avx2"))) void add_move_taps_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                        std::uint32_t weights, std::int32_t* sum, std::size_t n);
bool blur_has_avx2();
#endif

// ---- copies and what covers the surface (cover.cpp) ---------------------------------------

// `n` pixels copied, red and blue swapped when `swap`; returns the AND of all their words
// (alpha in the high byte, in BGRA and RGBA alike). AVX2 when `wide`.
std::uint32_t copy_pixels(const std::uint8_t* s, std::uint8_t* d, std::size_t n, bool swap, bool wide,
                          bool stream = false);
// Whether `layer` covers `surface` with opaque pixels.
bool covers_opaquely(const Layer& layer, const Box& surface, RowBands& bands);
// For each row of `box` (inside the layer's), the columns [first, second) from its first to
// its last pixel of `layer` that is not opaque (first == second when none is).
std::vector<std::pair<int, int>> unopaque_spans(const Layer& layer, const Box& box, RowBands& bands);
// The surface's pixels (rows of its width) copied from `layer`, which covers it.
void copy_onto(const Layer& layer, const Box& surface, std::uint8_t* pixels, RowBands& bands);

// ---- the taps of a picture's levels (sampling.cpp) ----------------------------------------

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

  void build(int begin, int end, float src_start, float dst_start, float step, float level_scale, int size);
};

struct LevelTaps {
  Plane plane;
  float weight;
  Taps columns;
  Taps rows;
};

// ---- the drawn content (content.cpp) ------------------------------------------------------

// The picture through its rounded rectangle `shape` at `opacity`, sampled from `levels` into
// every pixel of `drawn` over its box (transparent outside the shape); `corners` holds the
// kept coverage of the shape's corners, if any.
void draw_content(Layer& drawn, const std::vector<LevelTaps>& levels, bool bgra, const RoundRect& shape, float opacity,
                  const CornerMask* corners, bool wide, RowBands& bands);

// ---- the motion blur (motion_blur.cpp) ----------------------------------------------------

// A drawing's motion blur, from its previous rectangle to its current one.
struct MotionBlur {
  RectF cur;
  RectF prev;
  Box blurred;  // what it covers
  Box needed;   // the drawn content its samples read
  int samples = kMotionBlurSamples;
};

// The blur of a drawing at `cur` that was at `prev`, over `domain` (its blurred box is empty
// when it shows nothing there).
MotionBlur plan_motion_blur(const RectF& cur, const RectF& prev, const Box& domain);

// Of `part` of the margin around the surface, the box that a drawing reads, given the blurred
// layer's pixels over the surface.
using MarginNeed = std::function<Box(const Layer& moved, const Box& part)>;

// The motion blur of `drawn` into every pixel of `moved` over the blurred box. Given the
// surface (an unrotated layer), whether the blurred layer covers it with opaque pixels (noted
// as rows are stored): then the frame is its pixels there, and the blur, made over the
// surface first, leaves the rest undone (the margin around it, there for the shadow, which
// it then hides). When it does not cover it, `need` (if given) says which of the margin is
// blurred; the rest is left unwritten.
bool blur_motion(const Layer& drawn, Layer& moved, const MotionBlur& motion, const Box* surface, bool wide,
                 RowBands& bands, const MarginNeed& need = {});

// ---- the shadow (shadow.cpp) --------------------------------------------------------------

// The cells of a shadow grid that a drawing reads and what they are made of, per grid row j:
// the blurred cells [read[j].first, read[j].second), the cells of the pass across rows that
// they take, and the cast cells (the averages of the layer's alpha) that those take.
struct ShadowSpans {
  std::vector<std::pair<int, int>> read;
  std::vector<std::pair<int, int>> across;
  std::vector<std::pair<int, int>> cast;
};

// The shadow's alpha (0..1, before its colour's alpha) over a grid of cells.
struct ShadowGrid {
  int x0 = 0;  // pixel origin of cell (0, 0)
  int y0 = 0;
  int width = 0;  // in cells
  int height = 0;
  std::vector<float> cells;
  std::vector<float> scratch;

  // The grid of a layer over `box`: its place and size.
  void place(const Box& box);
  // Of the alpha of `layer`; `memo` holds the grids of recent drawings. With `spans` (of a
  // grid placed over the layer's box), only the cells they name are made, of the pixels of
  // the layer under their cast cells (the rest of the layer is not read), and none is kept.
  void build(const Layer& layer, RowBands& bands, std::list<ShadowMemo>& memo, const ShadowSpans* spans = nullptr);
  // The cells that the pixels [first, second) of each row y0 + r of the surface read (`rows`
  // holds row r), as `composite` reads them.
  ShadowSpans spans_for(int y0, const std::vector<std::pair<int, int>>& rows) const;
  // The box of the pixels of `part` under the cast cells of `spans`.
  Box cast_within(const ShadowSpans& spans, const Box& part) const;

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

// The shadow alone over the pixels [k0, k1) of a row of the box (no pixel of the layer
// there): what the general case of `composite` computes, the four channels of a pixel at once
// (with `wide`, eight pixels at a time with AVX2: the same bytes).
void shadow_over(std::uint8_t* d, int k0, int k1, const int* cell_index, const float* cell_frac,
                 const float* shadow_row, bool wide);

// ---- source-over (composite.cpp) ----------------------------------------------------------

// Source-over of `layer` (and the shadow under it) onto `box` of a BGRA buffer whose pixel
// (0, 0) lies at `origin` and whose rows are `width` pixels; `wide` as for shadow_over.
void composite(std::uint8_t* pixels, int width, const Box& origin, const Box& box, const Layer& layer,
               const ShadowGrid* shadow, RowBands& bands, bool wide);

// ---- rotation (rotation.cpp) --------------------------------------------------------------

// A drawing's turn about its pivot.
struct Turn {
  double cos_a = 1;
  double sin_a = 0;
  float pivot_x = 0;
  float pivot_y = 0;
};

// Nothing for a drawing without rotation.
std::optional<Turn> turn_of(const DrawOptions& o);

// Where the layer's pixels may matter, in its own (unrotated) coordinates: the surface and
// the margin around it, seen from the layer.
Box layer_domain(const Box& surface, const std::optional<Turn>& turn);

// `layer` and its shadow over `box` (the layer's own coordinates) composited in a buffer of
// their own, lent by `spare`, and placed turned about the pivot onto the surface.
void place_rotated(const Layer& layer, const ShadowGrid* shadow, const Box& box, const Turn& turn,
                   PixelBuffer& spare, std::uint8_t* pixels, const Box& surface, RowBands& bands, bool wide);

}  // namespace tavmir_render::video::compositor::compositor_detail

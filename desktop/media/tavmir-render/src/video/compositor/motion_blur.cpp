// The motion blur: how many samples a drawing's motion takes and where they lie, the kernel
// of a move without a change of size, and the blur of a change of size.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "video/compositor/detail.hpp"

namespace tavmir_render::video::compositor::compositor_detail {

// The motion blur's twenty samples run from 1 down to 0.2875 motion vectors ahead of a pixel
// (fewer lie between).
constexpr float kBlurSpread = kMotionBlurZoom * (kMotionBlurSamples - 1) / kMotionBlurSamples;
// Samples this far apart (in pixels) give the twenty's picture within a step or two of 255.
constexpr float kBlurSampleSpacing = 0.4f;

namespace {
// The elements of a row that one sample's taps read over the columns [c0, c1).
std::pair<std::uint32_t, std::uint32_t> row_reach(const BlurColumnTap* tap, int c0, int c1) {
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t hi = 0;
  for (int k = c0; k < c1; ++k) {
    if (tap[k].weights == 0) continue;
    lo = std::min({lo, tap[k].o0, tap[k].o1});
    hi = std::max({hi, tap[k].o0, tap[k].o1});
  }
  return {lo, hi};
}
}  // namespace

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

// A move's blur weighs each of its taps by this much for a weight of 1 (so that a weight
// stays a signed word).
constexpr float kMoveWeightOne = 16384.0f;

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

// Stores a blurred row of `moved` (whose sums start at column x0 and run for `count` pixels)
// and tells the AND of the alphas of its pixels over the surface's columns (255 when it
// has none there).
std::uint8_t store_blurred_row(const std::int32_t* sum, float scale, Layer& moved, int x0, int count, int y,
                               const Box* surface) {
  const int x1 = x0 + count;
  if (surface == nullptr || y < surface->y0 || y >= surface->y1) {
    store_sum_bytes(sum, scale, moved.at(x0, y), static_cast<std::size_t>(count) * 4);
    return 255;
  }
  const int s0 = std::clamp(surface->x0, x0, x1);
  const int s1 = std::clamp(surface->x1, s0, x1);
  const auto part = [&](int a, int b) {
    return store_sum_bytes(sum + static_cast<std::size_t>(a - x0) * 4, scale, moved.at(a, y),
                           static_cast<std::size_t>(b - a) * 4);
  };
  part(x0, s0);
  const std::uint8_t alpha = part(s0, s1);
  part(s1, x1);
  return alpha;
}

// Whether `moved` covers `surface` with opaque pixels, given the AND of the alphas of its
// pixels over the surface.
bool covers_with(const Layer& moved, const Box* surface, std::uint8_t alpha) {
  return surface != nullptr && contains(moved.box, *surface) && alpha == 255;
}

// The motion blur of `drawn` into `part` of `moved` (whose box is set) for a move by (vx, vy)
// without a change of size: the samples' bilinear taps merged into one kernel of offsets,
// each added over the span of a row where it lands inside `drawn`. Tells the AND of the
// alphas over the surface, if given.
std::uint8_t blur_translation(const Layer& drawn, Layer& moved, const Box& part, float vx, float vy, int samples,
                              const Box* surface, bool wide, RowBands& bands) {
  if (part.empty()) return 255;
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
  const Box& out = part;
  const Box& in = drawn.box;
  const int out_width = out.width();
  std::vector<std::uint32_t> weights(taps.size());
  for (std::size_t t = 0; t < taps.size(); ++t) {
    weights[t] = static_cast<std::uint32_t>(std::lround(std::clamp(taps[t].weight, 0.0f, 1.0f) * kMoveWeightOne));
  }
  std::atomic<std::uint8_t> opaque{255};
  bands.run(out.y0, out.y1, [&](int y0, int y1) {
    std::uint8_t alpha = 255;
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
      alpha &= store_blurred_row(sum.data(), 1.0f / kMoveWeightOne, moved, out.x0, out_width, y, surface);
    }
    opaque.fetch_and(alpha, std::memory_order_relaxed);
  });
  return opaque.load();
}

// The blur of a change of size. A sample's position across depends on the column alone, down
// on the row alone: the taps of every sample are worked out once per column and per row.
struct ResizeBlur {
  const Layer& drawn;
  Layer& moved;
  const Box blurred;
  const int samples;
  const bool wide;
  RowBands& bands;
  int columns_count = 0;
  std::size_t stride = 0;
  BlurTaps rows;
  // Each column's two taps into the drawn layer's row, sample by sample.
  std::vector<BlurColumnTap> column_taps;

  ResizeBlur(const Layer& from, Layer& into, const MotionBlur& motion, bool wide_vectors, RowBands& row_bands)
      : drawn(from), moved(into), blurred(motion.blurred), samples(motion.samples), wide(wide_vectors),
        bands(row_bands) {
    const RectF& cur = motion.cur;
    const RectF& prev = motion.prev;
    columns_count = blurred.width();
    const int rows_count = blurred.height();
    BlurTaps columns;
    columns.build(blurred.x0, columns_count, cur.l, cur.width(), prev.l, prev.width(), drawn.box.x0, drawn.box.width(),
                  samples, true);
    rows.build(blurred.y0, rows_count, cur.t, cur.height(), prev.t, prev.height(), drawn.box.y0, drawn.box.height(),
               samples, false);
    stride = static_cast<std::size_t>(std::max(0, drawn.box.width())) * 4;
    // Each column's two taps into the drawn layer's row, as element offsets from the row's
    // start (an outside tap weighs nothing and reads the inside one).
    column_taps.resize(static_cast<std::size_t>(samples) * columns_count);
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
  }

#if defined(__x86_64__)
  // Columns per tile of the wide path: a tile's blended rows of all samples and its taps stay
  // in the first-level cache while its groups add up their samples.
  static constexpr int kTileColumns = 256;

  // run's wide path: the row in tiles of columns; in each, every sample's rows are blended over
  // the columns it reads, and each group of four columns then sums all its samples at once and
  // stores its bytes. The same sums as the plain path, added in another order.
  std::uint8_t run_wide(const Box& part) {
    const float scale = 1.0f / (kMotionSumScale * static_cast<float>(samples));
    const int k0 = part.x0 - blurred.x0;
    const int count = part.width();
    const int groups = count / 4;
    const int tiles = std::max(1, (groups * 4 + kTileColumns - 1) / kTileColumns);
    // The taps group by group, each group's samples together.
    std::vector<BlurGroupTap> table(static_cast<std::size_t>(groups) * samples);
    for (int g = 0; g < groups; ++g) {
      for (int i = 0; i < samples; ++i) {
        const BlurColumnTap* tap = column_taps.data() + static_cast<std::size_t>(i) * columns_count + k0 + g * 4;
        bool run = true;
        for (int c = 0; c < 4 && run; ++c) {
          run = tap[c].weights != 0 && tap[c].o1 == tap[c].o0 + 4 &&
                tap[c].o0 == tap[0].o0 + static_cast<std::uint32_t>(c) * 4;
        }
        BlurGroupTap& entry = table[static_cast<std::size_t>(g) * samples + i];
        for (int c = 0; c < 4; ++c) entry.weights[c] = tap[c].weights;
        entry.at = run ? tap[0].o0 : static_cast<std::uint32_t>(k0 + g * 4);
        entry.run = run ? 1 : 0;
      }
    }
    // The elements of a row each sample reads over each tile's columns (the last tile takes
    // the columns after the groups too).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_reach(static_cast<std::size_t>(tiles) * samples);
    for (int t = 0; t < tiles; ++t) {
      const int c0 = k0 + t * kTileColumns;
      const int c1 = t + 1 == tiles ? k0 + count : std::min(k0 + count, c0 + kTileColumns);
      for (int i = 0; i < samples; ++i) {
        tile_reach[static_cast<std::size_t>(t) * samples + i] =
            row_reach(column_taps.data() + static_cast<std::size_t>(i) * columns_count, c0, c1);
      }
    }
    std::atomic<std::uint8_t> opaque{255};
    bands.run(part.y0, part.y1, [&](int y0, int y1) {
      std::uint8_t alpha = 255;
      // A blended row per sample, at the drawn row's element offsets. A sample whose rows lie
      // outside the drawn layer adds nothing: its blend is zero where its taps read.
      std::vector<std::uint16_t> blend(static_cast<std::size_t>(samples) * stride);
      std::vector<std::int32_t> tail(16);
      for (int y = y0; y < y1; ++y) {
        const int j = y - blurred.y0;
        std::uint8_t* out = moved.at(part.x0, y);
        for (int t = 0; t < tiles; ++t) {
          for (int i = 0; i < samples; ++i) {
            const std::size_t ri = static_cast<std::size_t>(j) * samples + i;
            const std::uint8_t vy = rows.valid[ri];
            const auto [lo, hi] = tile_reach[static_cast<std::size_t>(t) * samples + i];
            if (hi < lo) continue;
            std::uint16_t* b = blend.data() + static_cast<std::size_t>(i) * stride;
            if (vy == 0) {
              std::fill(b + lo, b + hi + 4, 0);
              continue;
            }
            const std::uint8_t q = motion_row_weight(rows.frac[ri]);
            const int top = rows.index[ri];
            // An outside row weighs nothing; it reads the inside one in its place.
            const std::uint8_t* r0 = drawn.pixels.data() + static_cast<std::size_t>((vy & 1) ? top : top + 1) * stride;
            const std::uint8_t* r1 = drawn.pixels.data() + static_cast<std::size_t>((vy & 2) ? top + 1 : top) * stride;
            const std::uint8_t wy0 = (vy & 1) ? static_cast<std::uint8_t>(kMotionRowOne - q) : 0;
            const std::uint8_t wy1 = (vy & 2) ? q : 0;
            // Whole steps of the wide blend where the row has room: the elements past the
            // reach are read by no tap of weight.
            const std::size_t n = std::min<std::size_t>(stride - lo, (hi - lo + 4 + 31) / 32 * 32);
            blend_motion_rows_avx2(r0 + lo, r1 + lo, wy0, wy1, b + lo, n);
          }
          const int g0 = t * kTileColumns / 4;
          const int g1 = std::min(groups, g0 + kTileColumns / 4);
          alpha &= blur_groups_avx2(blend.data(), stride, table.data(), samples, column_taps.data(),
                                    static_cast<std::size_t>(columns_count), g0, g1, scale, out);
          if (t + 1 < tiles || count == groups * 4) continue;
          // The last columns, fewer than four.
          const int rest = count - groups * 4;
          for (int i = 0; i < samples; ++i) {
            const BlurColumnTap* tap = column_taps.data() + static_cast<std::size_t>(i) * columns_count + k0 + groups * 4;
            add_blur_taps(blend.data() + static_cast<std::size_t>(i) * stride, tap, tail.data(), rest, i > 0);
          }
          alpha &= store_sum_bytes(tail.data(), scale, out + static_cast<std::size_t>(groups) * 16,
                                   static_cast<std::size_t>(rest) * 4);
        }
      }
      opaque.fetch_and(alpha, std::memory_order_relaxed);
    });
    return opaque.load();
  }
#endif

  // The blurred pixels over `part` of the blurred box; the AND of their alphas when
  // `note_opacity`.
  std::uint8_t run(const Box& part, bool note_opacity = false) {
    if (part.empty()) return 255;
#if defined(__x86_64__)
    // (A drawn layer of no pixels leaves nothing to read; the plain path writes its zeros.)
    if (wide && stride != 0) {
      const std::uint8_t alpha = run_wide(part);
      return note_opacity ? alpha : 255;
    }
#endif
    const int k0 = part.x0 - blurred.x0;
    const int k1 = part.x1 - blurred.x0;
    // The elements of a row each sample reads over the part's columns.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reach(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
      reach[static_cast<std::size_t>(i)] =
          row_reach(column_taps.data() + static_cast<std::size_t>(i) * columns_count, k0, k1);
    }
    const float scale = 1.0f / (kMotionSumScale * static_cast<float>(samples));
    std::atomic<std::uint8_t> opaque{255};
    bands.run(part.y0, part.y1, [&](int y0, int y1) {
      std::uint8_t alpha = 255;
      // Sample by sample over a whole row: a sample's two source rows are the same for the
      // row, so they are blended once over the columns the sample reads, and each column
      // then takes its two taps from the blend.
      std::vector<std::int32_t> sum(static_cast<std::size_t>(k1 - k0) * 4);
      std::vector<std::uint16_t> blend(stride);
      for (int y = y0; y < y1; ++y) {
        // The first sample sets the sums, the others add to them.
        bool add = false;
        const int j = y - blurred.y0;
        for (int i = 0; i < samples; ++i) {
          const std::size_t ri = static_cast<std::size_t>(j) * samples + i;
          const std::uint8_t vy = rows.valid[ri];
          const auto [lo, hi] = reach[static_cast<std::size_t>(i)];
          if (vy == 0 || hi < lo) continue;
          const std::uint8_t q = motion_row_weight(rows.frac[ri]);
          const int top = rows.index[ri];
          // An outside row weighs nothing; it reads the inside one in its place.
          const std::uint8_t* r0 = drawn.pixels.data() + static_cast<std::size_t>((vy & 1) ? top : top + 1) * stride;
          const std::uint8_t* r1 = drawn.pixels.data() + static_cast<std::size_t>((vy & 2) ? top + 1 : top) * stride;
          const std::uint8_t wy0 = (vy & 1) ? static_cast<std::uint8_t>(kMotionRowOne - q) : 0;
          const std::uint8_t wy1 = (vy & 2) ? q : 0;
          const std::size_t first = static_cast<std::size_t>(i) * columns_count + k0;
          blend_motion_rows(r0 + lo, r1 + lo, wy0, wy1, blend.data() + lo, hi - lo + 4);
          add_blur_taps(blend.data(), column_taps.data() + first, sum.data(), k1 - k0, add);
          add = true;
        }
        if (!add) std::fill(sum.begin(), sum.end(), 0);
        alpha &= store_sum_bytes(sum.data(), scale, moved.at(part.x0, y), sum.size());
      }
      opaque.fetch_and(alpha, std::memory_order_relaxed);
    });
    return note_opacity ? opaque.load() : 255;
  }
};

MotionBlur plan_motion_blur(const RectF& cur, const RectF& prev, const Box& domain) {
  MotionBlur plan{cur, prev, intersect(unite(pixel_bounds(cur), pixel_bounds(prev)), domain), {}, kMotionBlurSamples};
  const Box& blurred = plan.blurred;
  if (blurred.empty()) return plan;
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
  const Box content = intersect(pixel_bounds(cur), grow(domain, domain.width() + domain.height()));
  plan.needed = intersect(grow(pixel_bounds(RectF{qx0, qy0, qx1, qy1}), 1), content);
  plan.samples = blur_samples(motion);
  return plan;
}

bool blur_motion(const Layer& drawn, Layer& moved, const MotionBlur& motion, const Box* surface, bool wide,
                 RowBands& bands, const MarginNeed& need) {
  // Every pixel that is read is written below.
  moved.reshape(motion.blurred);
  const RectF& cur = motion.cur;
  const RectF& prev = motion.prev;
  const Box& blurred = motion.blurred;
  std::optional<ResizeBlur> resize;
  // A move without a change of size: every pixel's samples lie at the same offsets, so the
  // blur is a fixed kernel of taps, run over whole rows.
  const bool translation = cur.width() == prev.width() && cur.height() == prev.height();
  if (!translation) resize.emplace(drawn, moved, motion, wide, bands);
  const auto run = [&](const Box& part, bool note_opacity) -> std::uint8_t {
    if (translation) {
      return blur_translation(drawn, moved, part, cur.l - prev.l, cur.t - prev.t, motion.samples,
                              note_opacity ? surface : nullptr, wide, bands);
    }
    return resize->run(part, note_opacity);
  };
  // The part over the surface first: when it covers the surface with opaque pixels, the
  // margin around it (there for the shadow, which it then hides) is never read.
  const Box inside = surface == nullptr ? Box{} : intersect(blurred, *surface);
  if (inside.empty()) {
    run(blurred, false);
    return false;
  }
  if (covers_with(moved, surface, run(inside, true))) return true;
  for (const Box& part : {Box{blurred.x0, blurred.y0, blurred.x1, inside.y0}, Box{blurred.x0, inside.y1, blurred.x1, blurred.y1},
                          Box{blurred.x0, inside.y0, inside.x0, inside.y1}, Box{inside.x1, inside.y0, blurred.x1, inside.y1}}) {
    if (part.empty()) continue;
    run(need ? intersect(need(moved, part), part) : part, false);
  }
  return false;
}

}  // namespace tavmir_render::video::compositor::compositor_detail

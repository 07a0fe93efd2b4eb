/*
 * Composites layers in software onto a Surface held in doubles and measures how far a rendered
 * frame lies from the result. For each layer, draw has layer_image build a premultiplied Image
 * over a box of pixels: decoded sample, reduced levels, sampled content cut by coverage, then
 * motion blur, then shadow. That Image is blended onto the surface by over, directly or through a
 * rotation. The surface is the only state kept between calls, so fill or gradient, which overwrite
 * every pixel, come first and layers follow from bottom to top. At the end compare reads the
 * surface without changing it.
 */
#include "reference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace tavmir_render_tests::reference {

namespace {

// Must be at least kReach + kOffsetY (60 + 20): content up to 80 pixels above the surface still
// casts shadow into its first row, so cutting a layer closer would change visible pixels.
constexpr int kMargin = 80;
constexpr double kSigma = 20;
// Three times kSigma; the kernel is cut off there and normalised again in gaussian().
constexpr int kReach = 60;
constexpr double kShadowAlpha = 100.0 / 255.0;
constexpr double kOffsetY = 20;

// 8-bit premultiplied RGBA, in that order whatever the sample's order.
struct Picture {
  int w = 0;
  int h = 0;
  std::vector<std::array<int, 4>> px;
  // Null outside the picture, which bilinear() takes as transparent; half() clamps its coordinates
  // instead, so it can dereference the result.
  const std::array<int, 4>* at(int x, int y) const {
    if (x < 0 || y < 0 || x >= w || y >= h) return nullptr;
    return &px[static_cast<std::size_t>(y) * w + x];
  }
};

Picture picture_of(const tavmir_sample::VideoSample& sample) {
  auto view = sample.data()->view();
  const bool bgra = view->format() == tavmir_sample::VideoSampleFormat::BGRA;
  const auto plane = view->planes().at(0);
  Picture p{static_cast<int>(sample.width()), static_cast<int>(sample.height()), {}};
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      // Rows are found by the plane's own stride, which may be larger than w * 4.
      const std::uint8_t* s = plane.data.data() + static_cast<std::size_t>(y) * plane.bytes_per_row + x * 4;
      p.px.push_back(bgra ? std::array<int, 4>{s[2], s[1], s[0], s[3]} : std::array<int, 4>{s[0], s[1], s[2], s[3]});
    }
  }
  return p;
}

// Each level halves the one before (at least one pixel): 2 x 2 averages, rounded.
Picture half(const Picture& p) {
  // An odd side loses its last column or row: a width of 5 gives 2, made from columns 0 to 3.
  Picture out{std::max(1, p.w / 2), std::max(1, p.h / 2), {}};
  for (int y = 0; y < out.h; ++y) {
    for (int x = 0; x < out.w; ++x) {
      std::array<int, 4> sum{};
      for (const auto& [dx, dy] : std::array<std::pair<int, int>, 4>{{{0, 0}, {1, 0}, {0, 1}, {1, 1}}}) {
        // The clamp only acts on a side of one pixel, which is then counted twice instead of being
        // read out of range.
        const auto& s = *p.at(std::min(2 * x + dx, p.w - 1), std::min(2 * y + dy, p.h - 1));
        for (int c = 0; c < 4; ++c) sum[c] += s[c];
      }
      // Adding 2 rounds to nearest, halves up: a sum of 10 gives 3, where plain division would
      // give 2.
      for (int c = 0; c < 4; ++c) sum[c] = (sum[c] + 2) / 4;
      out.px.push_back(sum);
    }
  }
  return out;
}

// Here whole numbers are pixel centres, so callers subtract 0.5 first. Taps outside the picture
// add nothing and the weights are not rescaled, which fades the border: u = -0.5 gives half of
// column 0.
Rgba bilinear(const Picture& p, double u, double v) {
  const double fu = std::floor(u), fv = std::floor(v);
  const int i = static_cast<int>(fu), j = static_cast<int>(fv);
  const double ax = u - fu, ay = v - fv;
  Rgba out;
  const std::array<std::tuple<int, int, double>, 4> taps{
      {{i, j, (1 - ax) * (1 - ay)}, {i + 1, j, ax * (1 - ay)}, {i, j + 1, (1 - ax) * ay}, {i + 1, j + 1, ax * ay}}};
  for (const auto& [x, y, w] : taps) {
    if (const auto* s = p.at(x, y)) {
      out.r += w * (*s)[0];
      out.g += w * (*s)[1];
      out.b += w * (*s)[2];
      out.a += w * (*s)[3];
    }
  }
  return out;
}

// The exact share of pixel (x, y) inside the rounded rectangle: 256 sub-rows, each with the
// rectangle's exact span at its middle.
double coverage(const RectD& r, double radius, int x, int y) {
  constexpr int kRows = 256;
  double area = 0;
  for (int s = 0; s < kRows; ++s) {
    const double ya = y + static_cast<double>(s) / kRows;
    const double top = std::max(ya, r.t), bottom = std::min(ya + 1.0 / kRows, r.b);
    if (bottom <= top) continue;
    const double mid = (top + bottom) / 2;
    // The distance of the sub-row into a corner band, 0 between the bands. The radius must not
    // exceed half the height, or the two bands would overlap; layer_image clamps it.
    double dy = 0;
    if (mid < r.t + radius) dy = r.t + radius - mid;
    if (mid > r.b - radius) dy = mid - (r.b - radius);
    double xl = r.l, xr = r.r;
    if (dy > 0) {
      // Half the chord of the corner circle at that height: with radius 10 and dy 6 it is 8, so
      // the span starts 2 pixels inside the left edge.
      const double h = std::sqrt(std::max(0.0, radius * radius - dy * dy));
      xl = r.l + radius - h;
      xr = r.r - radius + h;
    }
    area += std::max(0.0, std::min(x + 1.0, xr) - std::max<double>(x, xl)) * (bottom - top);
  }
  return area;
}

// Half-open: x1 and y1 are the first column and row outside.
struct Box {
  int x0, y0, x1, y1;
};

// Rounds outwards, so that pixels the rectangle covers only in part are included.
Box bounds(const RectD& r) {
  return {static_cast<int>(std::floor(r.l)), static_cast<int>(std::floor(r.t)), static_cast<int>(std::ceil(r.r)),
          static_cast<int>(std::ceil(r.b))};
}
// Boxes that do not touch give x1 < x0 or y1 < y0; Image counts such a side as 0 and holds no
// pixels.
Box meet(Box a, Box b) { return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)}; }

// A picture over a box of pixels, transparent outside.
struct Image {
  Box box{0, 0, 0, 0};
  std::vector<Rgba> px;
  int w() const { return std::max(0, box.x1 - box.x0); }
  int h() const { return std::max(0, box.y1 - box.y0); }
  void reset(Box b) {
    box = b;
    px.assign(static_cast<std::size_t>(w()) * h(), Rgba{});
  }
  Rgba get(int x, int y) const {
    if (x < box.x0 || y < box.y0 || x >= box.x1 || y >= box.y1) return {};
    return px[static_cast<std::size_t>(y - box.y0) * w() + (x - box.x0)];
  }
  // Unchecked, unlike get(): (x, y) must lie inside the box.
  Rgba& at(int x, int y) { return px[static_cast<std::size_t>(y - box.y0) * w() + (x - box.x0)]; }
  // Bilinear between pixel centres.
  Rgba interp(double x, double y) const {
    // Takes positions where pixel n has its centre at n + 0.5, so interp(3.5, 7.5) is exactly
    // pixel (3, 7).
    const double u = x - 0.5, v = y - 0.5;
    const double fu = std::floor(u), fv = std::floor(v);
    const int i = static_cast<int>(fu), j = static_cast<int>(fv);
    const double ax = u - fu, ay = v - fv;
    Rgba out;
    const std::array<std::tuple<int, int, double>, 4> taps{
        {{i, j, (1 - ax) * (1 - ay)}, {i + 1, j, ax * (1 - ay)}, {i, j + 1, (1 - ax) * ay}, {i + 1, j + 1, ax * ay}}};
    for (const auto& [px_, py_, w] : taps) {
      const Rgba s = get(px_, py_);
      out.r += w * s.r;
      out.g += w * s.g;
      out.b += w * s.b;
      out.a += w * s.a;
    }
    return out;
  }
};

// Weights for offsets -kReach to kReach, stored from index 0, so readers add kReach. They sum to
// 1, which keeps the alpha inside a large opaque area unchanged by the blur.
std::vector<double> gaussian() {
  std::vector<double> k;
  double sum = 0;
  for (int i = -kReach; i <= kReach; ++i) sum += std::exp(-0.5 * i * i / (kSigma * kSigma));
  for (int i = -kReach; i <= kReach; ++i) k.push_back(std::exp(-0.5 * i * i / (kSigma * kSigma)) / sum);
  return k;
}

// The layer's content (and its motion blur) and, under it, its shadow, over `domain`.
Image layer_image(const Layer& layer, Box domain) {
  const Picture base = picture_of(*layer.sample);
  const RectD& s = layer.src;
  const RectD& d = layer.dst;
  const double radius = std::clamp(layer.radius, 0.0, std::min(d.r - d.l, d.b - d.t) / 2);
  const double sx = (s.r - s.l) / (d.r - d.l), sy = (s.b - s.t) / (d.b - d.t);
  // The axis that shrinks more picks the level for both axes.
  const double reduction = std::max(std::abs(sx), std::abs(sy));
  std::vector<Picture> levels{base};
  std::vector<std::pair<int, double>> used{{0, 1.0}};
  if (reduction > 2) {
    // The level is chosen so that a reduction between 2 and 4 remains for its bilinear taps. A
    // reduction of 6 gives lambda 1.585: level 1 weighs 0.415 and level 2 weighs 0.585.
    const double lambda = std::log2(reduction) - 1;
    const int k = static_cast<int>(std::floor(lambda));
    // Stops early at 1 x 1, the smallest level; a larger lambda then uses that level alone.
    while (static_cast<int>(levels.size()) <= k + 1 && (levels.back().w > 1 || levels.back().h > 1)) {
      levels.push_back(half(levels.back()));
    }
    const int last = static_cast<int>(levels.size()) - 1;
    const double t = lambda - k;
    used = k >= last ? std::vector<std::pair<int, double>>{{last, 1.0}}
                     : std::vector<std::pair<int, double>>{{k, 1 - t}, {k + 1, t}};
  }
  const Box content = bounds(d);
  const auto content_at = [&](int x, int y) -> Rgba {
    if (x < content.x0 || y < content.y0 || x >= content.x1 || y >= content.y1) return {};
    const double cover = coverage(d, radius, x, y) * layer.opacity;
    if (cover <= 0) return {};
    // The pixel's centre mapped into the source in level 0 pixels. On level 1, U = 5 becomes 5 *
    // 0.5 - 0.5 = 2, the centre of the pixel made from columns 4 and 5.
    const double U = s.l + (x + 0.5 - d.l) * sx, V = s.t + (y + 0.5 - d.t) * sy;
    Rgba c;
    for (const auto& [level, weight] : used) {
      const double scale = std::ldexp(1.0, -level);
      const Rgba one = bilinear(levels[static_cast<std::size_t>(level)], U * scale - 0.5, V * scale - 0.5);
      c.r += weight * one.r;
      c.g += weight * one.g;
      c.b += weight * one.b;
      c.a += weight * one.a;
    }
    // The colours are premultiplied, so coverage and opacity scale all four channels alike.
    return {c.r * cover, c.g * cover, c.b * cover, c.a * cover};
  };

  Image x;
  if (!layer.previous) {
    x.reset(meet(content, domain));
    for (int py = x.box.y0; py < x.box.y1; ++py)
      for (int px = x.box.x0; px < x.box.x1; ++px) x.at(px, py) = content_at(px, py);
  } else {
    const RectD& p = *layer.previous;
    const Box pb = bounds(p);
    Box all{std::min(content.x0, pb.x0), std::min(content.y0, pb.y0), std::max(content.x1, pb.x1),
            std::max(content.y1, pb.y1)};
    Image c;
    // The whole content, not cut to the domain, because the blur below reads at positions away
    // from the pixel being written.
    c.reset({content.x0 - 1, content.y0 - 1, content.x1 + 1, content.y1 + 1});
    for (int py = c.box.y0; py < c.box.y1; ++py)
      for (int px = c.box.x0; px < c.box.x1; ++px) c.at(px, py) = content_at(px, py);
    x.reset(meet(all, domain));
    for (int py = x.box.y0; py < x.box.y1; ++py) {
      for (int px = x.box.x0; px < x.box.x1; ++px) {
        const double cx = px + 0.5, cy = py + 0.5;
        // Where this point of the current rectangle lay in the previous one; a change of size
        // therefore gives each pixel its own velocity.
        const double prev_x = (cx - d.l) / (d.r - d.l) * (p.r - p.l) + p.l;
        const double prev_y = (cy - d.t) / (d.b - d.t) * (p.b - p.t) + p.t;
        const double vx = cx - prev_x, vy = cy - prev_y;
        Rgba sum;
        for (int i = 0; i < 20; ++i) {
          // Runs from 1 down to 0.2875. After a move of 10 to the right, a pixel averages content
          // from 10 to 2.875 pixels to its right, so the picture trails back towards its previous
          // place.
          const double power = 1.0 - (0.75 * i / 20.0);
          const Rgba one = c.interp(cx + vx * power, cy + vy * power);
          sum.r += one.r / 20;
          sum.g += one.g / 20;
          sum.b += one.b / 20;
          sum.a += one.a / 20;
        }
        x.at(px, py) = sum;
      }
    }
  }
  if (!layer.shadow) return x;

  // The shadow: the content's alpha blurred, moved down, under the content.
  const auto kernel = gaussian();
  Image blurred_rows;
  // Wider only sideways: this pass spreads along rows, and the vertical pass reads missing rows as
  // 0.
  blurred_rows.reset({x.box.x0 - kReach, x.box.y0, x.box.x1 + kReach, x.box.y1});
  for (int py = x.box.y0; py < x.box.y1; ++py)
    for (int px = blurred_rows.box.x0; px < blurred_rows.box.x1; ++px) {
      double a = 0;
      // From here the alpha runs from 0 to 1, and opacity and motion blur are already in it, so
      // the shadow follows both.
      for (int k = -kReach; k <= kReach; ++k) a += kernel[k + kReach] * x.get(px - k, py).a / 255.0;
      blurred_rows.at(px, py).a = a;
    }
  Image out;
  const Box reach{x.box.x0 - kReach, x.box.y0 - kReach + static_cast<int>(kOffsetY), x.box.x1 + kReach,
                  x.box.y1 + kReach + static_cast<int>(kOffsetY)};
  out.reset({std::min(reach.x0, x.box.x0), std::min(reach.y0, x.box.y0), std::max(reach.x1, x.box.x1),
             std::max(reach.y1, x.box.y1)});
  out.box = meet(out.box, domain);
  // Allocated again because at() and get() take the row length from the box, which the cut may
  // have narrowed.
  out.px.assign(static_cast<std::size_t>(out.w()) * out.h(), Rgba{});
  for (int py = out.box.y0; py < out.box.y1; ++py) {
    for (int px = out.box.x0; px < out.box.x1; ++px) {
      double a = 0;
      for (int k = -kReach; k <= kReach; ++k) a += kernel[k + kReach] * blurred_rows.get(px, py - static_cast<int>(kOffsetY) - k).a;
      const double shadow = 255.0 * kShadowAlpha * a;
      Rgba v = x.get(px, py);
      // Only alpha grows, since a black shadow has no premultiplied colour. Content hides it in
      // proportion: a shadow of 100 under alpha 127.5 adds 50, under alpha 255 nothing.
      v.a += shadow * (1 - v.a / 255.0);
      out.at(px, py) = v;
    }
  }
  return out;
}

// Source-over for premultiplied values: s is added as it is and only d is scaled.
void over(Rgba& d, const Rgba& s) {
  const double keep = 1 - s.a / 255.0;
  d.r = s.r + d.r * keep;
  d.g = s.g + d.g * keep;
  d.b = s.b + d.b * keep;
  d.a = s.a + d.a * keep;
}

}  // namespace

void fill(Surface& surface, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (auto& p : surface.pixels) p = {double(r), double(g), double(b), 255};
}

void gradient(Surface& surface, std::uint8_t r0, std::uint8_t g0, std::uint8_t b0, std::uint8_t r1, std::uint8_t g1,
              std::uint8_t b1) {
  const double w = surface.width, h = surface.height;
  for (int y = 0; y < surface.height; ++y) {
    for (int x = 0; x < surface.width; ++x) {
      // Projects the pixel's centre onto the diagonal from the top left to the bottom right
      // corner; the centre of the surface gives 0.5 whatever its proportions.
      const double t = std::clamp(((x + 0.5) * w + (y + 0.5) * h) / (w * w + h * h), 0.0, 1.0);
      surface.at(x, y) = {r0 + (r1 - r0) * t, g0 + (g1 - g0) * t, b0 + (b1 - b0) * t, 255};
    }
  }
}

void draw(Surface& surface, const Layer& layer) {
  // Written as negated comparisons so that a NaN edge also draws nothing.
  if (!(layer.dst.r > layer.dst.l) || !(layer.dst.b > layer.dst.t)) return;
  if (layer.rotation == 0) {
    const Image image = layer_image(layer, {-kMargin, -kMargin, surface.width + kMargin, surface.height + kMargin});
    for (int y = std::max(0, image.box.y0); y < std::min(surface.height, image.box.y1); ++y)
      for (int x = std::max(0, image.box.x0); x < std::min(surface.width, image.box.x1); ++x)
        over(surface.at(x, y), image.get(x, y));
    return;
  }
  const double angle = layer.rotation * M_PI / 180.0, c = std::cos(angle), s = std::sin(angle);
  const double ox = layer.dst.l, oy = layer.dst.t;
  // The layer is built upright with its shadow, so the shadow turns with it. A domain taken from
  // the surface would cut off parts that the rotation brings into view.
  const Image image = layer_image(layer, {-10000, -10000, 10000, 10000});
  for (int y = 0; y < surface.height; ++y) {
    for (int x = 0; x < surface.width; ++x) {
      const double dx = x + 0.5 - ox, dy = y + 0.5 - oy;
      // Turns each surface pixel back by the angle to find its source. At 90 degrees, the pixel 10
      // below the pivot reads the point 10 to its right, a clockwise turn on screen.
      over(surface.at(x, y), image.interp(c * dx + s * dy + ox, -s * dx + c * dy + oy));
    }
  }
}

Difference compare(const tavmir_sample::VideoSample& frame, const Surface& expected) {
  auto view = frame.data()->view();
  const auto plane = view->planes().at(0);
  Difference out;
  int good = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const std::uint8_t* p = plane.data.data() + static_cast<std::size_t>(y) * plane.bytes_per_row + x * 4;
      const Rgba& e = expected.pixels[static_cast<std::size_t>(y) * expected.width + x];
      // The frame's bytes are read as B, G, R, A whatever its format says. Adding 0.5 before the
      // cast rounds to nearest: 3.4 counts as 3, 3.5 as 4.
      const int d = static_cast<int>(std::max({std::abs(p[2] - e.r), std::abs(p[1] - e.g), std::abs(p[0] - e.b),
                                               std::abs(p[3] - e.a)}) + 0.5);
      out.largest = std::max(out.largest, d);
      good += d <= 3 ? 1 : 0;
      out.opaque = out.opaque && p[3] == 255;
    }
  }
  out.within_3 = static_cast<double>(good) / (expected.width * expected.height);
  // Setting the variable to any value prints one character per pixel to stderr.
  if (std::getenv("TAVMIR_REFERENCE_MAP") != nullptr) {
    for (int y = 0; y < expected.height; ++y) {
      std::string row;
      for (int x = 0; x < expected.width; ++x) {
        const std::uint8_t* p = plane.data.data() + static_cast<std::size_t>(y) * plane.bytes_per_row + x * 4;
        const Rgba& e = expected.pixels[static_cast<std::size_t>(y) * expected.width + x];
        // The colour difference of largest size with its sign kept, so '+' marks a frame brighter
        // than expected; alpha is left out. It is not rounded, so 3.4 is marked here though
        // within_3 accepts it.
        const double d = std::max({p[2] - e.r, p[1] - e.g, p[0] - e.b}, [](double a, double b) { return std::abs(a) < std::abs(b); });
        row += std::abs(d) <= 3 ? '.' : (d > 0 ? '+' : '-');
      }
      std::fprintf(stderr, "%s\n", row.c_str());
    }
  }
  return out;
}

}  // namespace tavmir_render_tests::reference

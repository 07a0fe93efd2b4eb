#pragma once

// A reference rasteriser written straight from the drawing rules, per pixel in double
// precision, to hold the compositor's frames against: the background, each layer as its
// picture through a rounded rectangle (exact pixel coverage, bilinear sampling with
// transparent edges, the mip chain beyond a reduction of 2), the opacity, the 20-sample
// motion blur over the current and previous rectangles, the Gaussian drop shadow, the
// rotation of a layer about its pivot, and source-over. Slow on purpose: keep pictures small.

#include <cstdint>
#include <optional>
#include <vector>

#include "tavmir_sample/video.hpp"

namespace tavmir_render_tests::reference {

// Premultiplied red, green, blue, alpha, 0 to 255.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

struct Surface {
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;
  Surface(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
  Rgba& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct RectD {
  double l = 0, t = 0, r = 0, b = 0;
};

struct Layer {
  const tavmir_sample::VideoSample* sample = nullptr;
  RectD src;
  RectD dst;
  double radius = 0;
  double opacity = 1;
  bool shadow = true;
  std::optional<RectD> previous;  // motion blur
  double rotation = 0;            // degrees about (dst.l, dst.t)
};

void fill(Surface& surface, std::uint8_t r, std::uint8_t g, std::uint8_t b);
void gradient(Surface& surface, std::uint8_t r0, std::uint8_t g0, std::uint8_t b0, std::uint8_t r1, std::uint8_t g1,
              std::uint8_t b1);
void draw(Surface& surface, const Layer& layer);

struct Difference {
  double within_3 = 0;  // share of pixels whose channels all lie within 3/255
  int largest = 0;      // the largest channel difference, in 1/255
  bool opaque = true;   // every pixel of the frame has alpha 255
};

// A rendered BGRA frame against the reference.
Difference compare(const tavmir_sample::VideoSample& frame, const Surface& expected);

}  // namespace tavmir_render_tests::reference

// The backgrounds: a solid colour, and the diagonal gradient (kept for its size and colours),
// filled at once or when first needed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "video/compositor/compositor.hpp"

namespace tavmir_render::video::compositor {

// Writes opaque backgrounds, four bytes a pixel in BGRA order, into a caller's buffer, either
// directly or through the one request that fill_ can hold. Recording a request touches no pixel,
// so the buffer has to stay valid until settle paints it. A later request replaces an unpainted
// one, whichever buffer that was for. A direct fill drops a request for the same buffer, which
// would otherwise paint over the newer pixels.
void Compositor::fill_later(std::uint8_t* pixels, int width, int height, Color start, std::optional<Color> end) {
  fill_ = Fill{pixels, width, height, start, end};
}

void Compositor::settle() {
  if (!fill_) return;
  const Fill fill = *fill_;
  // Cleared before painting, so that a request is painted once; the copy above keeps its values.
  fill_.reset();
  if (fill.end) {
    fill_gradient(fill.pixels, fill.width, fill.height, fill.start, *fill.end);
  } else {
    fill_solid(fill.pixels, fill.width, fill.height, fill.start);
  }
}

// Only the buffer's start address matches: a pointer to a later row leaves the request pending.
void Compositor::settle_under(const std::uint8_t* pixels) {
  if (fill_ && fill_->pixels == pixels) settle();
}

void Compositor::drop_fill(const std::uint8_t* pixels) {
  if (fill_ && fill_->pixels == pixels) fill_.reset();
}

void Compositor::fill_solid(std::uint8_t* pixels, int width, int height, Color color) {
  drop_fill(pixels);
  const std::array<std::uint8_t, 4> bgra{color.b, color.g, color.r, 255};
  bands_.run(0, height, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* d = pixels + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x, d += 4) std::memcpy(d, bgra.data(), 4);
    }
  });
}

void Compositor::fill_gradient(std::uint8_t* pixels, int width, int height, Color start, Color end) {
  drop_fill(pixels);
  const bool cached = gradient_ && gradient_->width == width && gradient_->height == height &&
                      gradient_->start.r == start.r && gradient_->start.g == start.g &&
                      gradient_->start.b == start.b && gradient_->end.r == end.r && gradient_->end.g == end.g &&
                      gradient_->end.b == end.b;
  if (!cached) {
    Gradient g{width, height, start, end, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // Along the diagonal from (0, 0) to (W, H), clamped at both ends.
    const double w = width;
    const double h = height;
    // The squared diagonal turns the dot product below into a share of the way: at 4 x 2, pixel
    // (0, 0) gives (0.5 * 4 + 0.5 * 2) / 20 = 0.15.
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
  // Rows lie without padding in both buffers, so each band is a single copy.
  bands_.run(0, height, [&](int y0, int y1) {
    std::memcpy(pixels + static_cast<std::size_t>(y0) * row, gradient_->pixels.data() + static_cast<std::size_t>(y0) * row,
                static_cast<std::size_t>(y1 - y0) * row);
  });
}

}  // namespace tavmir_render::video::compositor

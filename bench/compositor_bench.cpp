// The compositor's drawings of the render bench's frames, replayed: a 1080p recording drawn as
// the zoom draws it (starting, its edges on the surface's; growing past the surface with its
// motion blur; springing back; held still at 2x; moving),
// the camera in its corner (a reduction between two mip levels, rounded, with its shadow) and
// as it grows into the side layout, each over the gradient of a 1080p surface; the processor
// time a drawing (the least of the repetitions, and their median), on the caller and the
// compositor's helper thread. Two pictures take turns, so that nothing kept from the last
// drawing serves the next, as in a video.
//   tavmir-compositor-bench [repetitions, default 20] [the drawings whose name holds this]
// Run it under taskset on the cores to measure.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/compositor/compositor.hpp"

namespace {

using namespace tavmir_render::video::compositor;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A moving test picture: sharp stripes, gradients, text-like strokes and a part of varying
// pixels, premultiplied BGRA and opaque.
std::shared_ptr<std::vector<std::uint8_t>> picture(int width, int height, int seed) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = bytes->data() + (static_cast<std::size_t>(y) * width + x) * 4;
      const int u = x + seed * 7;
      const bool stroke = ((u / 3) % 11 == 0 && (y / 20) % 2 == 0) || ((y + seed) % 37 < 2);
      p[0] = stroke ? 20 : static_cast<std::uint8_t>((u * 255) / width);
      p[1] = stroke ? 20 : static_cast<std::uint8_t>((y * 255) / height);
      p[2] = stroke ? 20 : static_cast<std::uint8_t>(((u ^ y) * 37 + seed) & 0xFF);
      p[3] = 255;
    }
  }
  return bytes;
}

struct Case {
  const char* name;
  int width;  // of the picture
  int height;
  RectF src;
  RectF dst;
  std::optional<RectF> previous;
  float radius;
};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  // The drawings of frames of the render bench's timeline.
  const std::vector<Case> cases = {
      {"zoom: starting, blurred (edges on the surface's)", 1920, 1080, {0, 0, 1920, 1080},
       {-486.609f, -273.717f, 1920, 1080}, RectF{-347.665f, -195.561f, 1920, 1080}, 0},
      {"zoom: growing past the surface, blurred", 1920, 1080, {0, 0, 1920, 1080},
       {-957.656f, -122.030f, 2393.107f, 1762.774f}, RectF{-1052.017f, -135.589f, 2437.397f, 1827.207f}, 0},
      {"zoom: springing back, blurred", 1920, 1080, {0, 0, 1920, 1080}, {-55.486f, -6.944f, 1947.604f, 1119.794f},
       RectF{-70.005f, -8.761f, 1954.827f, 1130.207f}, 0},
      {"zoom: held at 2x", 1920, 1080, {0, 0, 1920, 1080}, {-1440, -540, 2400, 1620}, std::nullopt, 0},
      {"zoom: moving at 2x, blurred", 1920, 1080, {0, 0, 1920, 1080}, {-1440, -540, 2400, 1620},
       RectF{-1452.5f, -531.25f, 2387.5f, 1628.75f}, 0},
      {"camera in its corner", 1280, 720, {280, 0, 1000, 720}, {1593.6f, 753.6f, 1881.6f, 1041.6f}, std::nullopt, 19.2f},
      {"camera growing into the side layout, blurred", 1280, 720, {416.4f, 0, 863.6f, 720},
       {1391.2f, 39.6f, 1838.4f, 1040.4f}, RectF{1460.1f, 310.2f, 1801.3f, 1044.9f}, 19.2f},
  };
  std::vector<std::uint8_t> surface(static_cast<std::size_t>(kWidth) * kHeight * 4);
  std::printf("%-48s %10s %10s\n", "drawing", "least", "median");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Case& c : cases) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    const std::shared_ptr<std::vector<std::uint8_t>> pictures[2] = {picture(c.width, c.height, 0),
                                                                     picture(c.width, c.height, 1)};
    Compositor engine;
    std::vector<double> times;
    for (int r = 0; r < repetitions + 2; ++r) {
      const auto& bytes = pictures[r % 2];
      const Image image{bytes->data(), static_cast<std::size_t>(c.width) * 4, c.width, c.height, true, bytes};
      DrawOptions options;
      options.src = c.src;
      options.dst = c.dst;
      options.motion_blur_previous = c.previous;
      options.radius = c.radius;
      options.shadow = true;
      engine.fill_gradient(surface.data(), kWidth, kHeight, {117, 58, 136}, {204, 43, 90});
      const double before = cpu_seconds();
      engine.draw(surface.data(), kWidth, kHeight, image, options);
      // The first two fill the kept buffers.
      if (r >= 2) times.push_back(cpu_seconds() - before);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-48s %7.2f ms %7.2f ms\n", c.name, times.front() * 1000, times[times.size() / 2] * 1000);
  }
  return 0;
}

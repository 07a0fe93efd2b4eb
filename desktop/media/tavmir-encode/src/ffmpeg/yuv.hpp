#pragma once

// BGRA or RGBA pictures of even size to the encoder's planar 4:2:0 (BT.601, limited range),
// in one pass over the picture. The numbers are libswscale's for this conversion with point
// sampling, to the last bit: luma per pixel, each chroma sample from the two pixels of the
// lower row of its block. libswscale runs this conversion through a generic scaler that
// costs several times as much.

#include <cstddef>
#include <cstdint>

namespace tavmir_encode::ffmpeg::video {

struct PlaneOut {
  std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
};

// Which vector instructions may be used: all give the same numbers (tests pick each).
enum class Vectors : std::uint8_t { Best, Sse2, None };

// `width` and `height` are even; `stride` is the source's bytes per row.
void rgb32_to_i420(const std::uint8_t* src, std::ptrdiff_t stride, int width, int height, bool rgba, PlaneOut y,
                   PlaneOut u, PlaneOut v, Vectors vectors = Vectors::Best);

}  // namespace tavmir_encode::ffmpeg::video

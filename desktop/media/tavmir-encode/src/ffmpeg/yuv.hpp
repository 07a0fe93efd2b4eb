#pragma once

// BGRA or RGBA pictures of even size to the encoder's planar 4:2:0 (BT.709, limited range:
// what players take for HD pictures, and what the stream is tagged with), in one pass over
// the picture, with AVX2 where the processor has it. The numbers are libswscale's for this
// conversion (BT.709 tables) with point sampling, to the last bit: luma per pixel,
// each chroma sample from the two pixels of the lower row of its block. libswscale runs
// this conversion through a generic scaler that costs several times as much.

#include <cstddef>
#include <cstdint>

namespace tavmir_encode::ffmpeg::video {

struct PlaneOut {
  std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
};

// `width` and `height` are even; `stride` is the source's bytes per row. `wide`: AVX2 where
// the processor has it; the plain loop gives the same bytes.
void rgb32_to_i420(const std::uint8_t* src, std::ptrdiff_t stride, int width, int height, bool rgba, PlaneOut y,
                   PlaneOut u, PlaneOut v, bool wide = true);

}  // namespace tavmir_encode::ffmpeg::video

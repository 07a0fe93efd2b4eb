/*
 * Throws a tavmir::Error for a picture size, pixel format or sample rate outside what the decoder
 * takes, and just returns otherwise. The checks keep no state.
 */
#include "tavmir_decode/stream_checks.hpp"

#include <cstdint>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_decode {

namespace {

// Rates outside these bounds would make buffers without bound.
constexpr std::int64_t kMinSampleRate = 1000;
constexpr std::int64_t kMaxSampleRate = 768000;

}  // namespace

void check_picture_stream(int pixel_format, int width, int height) {
  // The size comes before the format, so a stream that has neither is reported by its size.
  if (width <= 0 || height <= 0) {
    throw tavmir::Error::format("Video stream has no known picture size (or is over {} pixels)",
                                effempeg::kMaxPicturePixels);
  }
  // Multiplied in 64 bits, since 65536 x 65536 would overflow an int. Exactly the bound still
  // passes.
  if (std::int64_t{width} * height > effempeg::kMaxPicturePixels) {
    throw tavmir::Error::format("Video stream of {}x{} pictures is too large to decode (at most {} pixels)", width,
                                height, effempeg::kMaxPicturePixels);
  }
  // FFmpeg's scaler stops the process for a format it has no description of.
  if (pixel_format < 0 || av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format)) == nullptr) {
    throw tavmir::Error("Video stream has no known pixel format");
  }
}

void check_sample_rate(std::int64_t rate) {
  // Both ends are allowed: 1000 and 768000 pass, 999 and 768001 do not.
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    throw tavmir::Error::format("Unsupported sample rate: {} Hz (from {} to {} Hz)", rate, kMinSampleRate,
                                kMaxSampleRate);
  }
}

}  // namespace tavmir_decode

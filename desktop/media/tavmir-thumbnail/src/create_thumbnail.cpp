/*
 * Turns one decoded picture into JPEG bytes, in a straight line from decoder to encoder. The
 * decoder is asked for BGRA or RGBA pictures at a reduced size, moved to the time if it is above
 * 0, and read until it gives a picture. That picture is repacked as RGB, which both the scaler and
 * the encoder work on. The output size is worked out from the decoded picture, not from the size
 * of the stream, and is checked before the scaler is made. No state is kept between calls.
 */
#include "tavmir_thumbnail/create_thumbnail.hpp"

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"

namespace tavmir_thumbnail {

namespace {

using tavmir_sample::VideoSample;
using tavmir_sample::VideoSampleFormat;

// Checked against the fitted size, which also guarantees that its later conversion to int cannot
// overflow.
constexpr std::uint32_t kMaxSide = 8192;
constexpr int kJpegQuality = 90;

// Rounds halves away from zero: 112.49999 gives 112 and 112.5 gives 113. Converting a double
// outside the target's range is undefined, so NaN and negatives become 0 and anything above
// 4294967040, the largest 32-bit float below 2^32, becomes the maximum.
std::uint32_t rounded(double value) {
  const double r = std::round(value);
  if (std::isnan(r) || r < 0.0) return 0;
  if (r > 4294967040.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

const char* format_name(VideoSampleFormat format) {
  switch (format) {
    case VideoSampleFormat::BGRA:
      return "BGRA";
    case VideoSampleFormat::RGBA:
      return "RGBA";
    case VideoSampleFormat::NV12:
      return "NV12";
  }
  return "unknown";
}

// Sound blocks are dropped but count towards the ten tries, so a picture that comes after ten of
// them is not reached. The end of the file leads to the same error.
std::shared_ptr<const VideoSample> first_video_sample(tavmir_decode::Decoder& decoder) {
  for (int i = 0; i < 10; ++i) {
    auto sample = decoder.next_sample();
    if (!sample) break;
    if (auto* video = std::get_if<std::shared_ptr<const VideoSample>>(&*sample)) return *video;
  }
  throw tavmir::Error("no video sample found");
}

// The picture as 8-bit RGB rows.
effempeg::Frame to_rgb(const VideoSample& sample) {
  const int width = static_cast<int>(sample.width());
  const int height = static_cast<int>(sample.height());
  // The planes are spans into memory reached through the view, so the view must stay in scope
  // until the last row is copied.
  const auto view = sample.data()->view();
  const auto planes = view->planes();
  if (planes.empty()) throw tavmir::Error("Picture has no plane");
  const VideoSampleFormat format = view->format();
  if (format != VideoSampleFormat::BGRA && format != VideoSampleFormat::RGBA) {
    throw tavmir::Error::format("Unsupported format: {}", format_name(format));
  }
  const auto& plane = planes.front();
  const std::size_t row = plane.bytes_per_row;
  // The last row needs only its pixels, not its full stride: 2 x 3 pixels with 16 bytes per row
  // need 16 x 2 + 2 x 4 = 40 bytes, not 48. An empty picture skips the test, because height - 1
  // would turn into a huge unsigned number.
  if (width > 0 && height > 0 &&
      plane.data.size() < row * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * 4) {
    throw tavmir::Error("Picture data is shorter than its rows");
  }
  effempeg::Frame rgb;
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = width;
  rgb->height = height;
  // Format and size must be set first, since the allocation is worked out from them. Alignment can
  // make rows longer than 3 x width, which is why the loop steps by linesize.
  effempeg::check(av_frame_get_buffer(rgb.get(), 32));
  // Red is byte 2 in BGRA and byte 0 in RGBA, and blue is the other of the two. Green is byte 1 in
  // both, and alpha is dropped.
  const int r = format == VideoSampleFormat::BGRA ? 2 : 0;
  const int b = 2 - r;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = plane.data.data() + y * row;
    std::uint8_t* out = rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0];
    for (int x = 0; x < width; ++x) {
      out[3 * x] = in[4 * x + r];
      out[3 * x + 1] = in[4 * x + 1];
      out[3 * x + 2] = in[4 * x + b];
    }
  }
  return rgb;
}

std::vector<std::uint8_t> encode_jpeg(const effempeg::Frame& rgb) {
  // The deleter closes the encoder when the function returns and when it throws.
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) throw tavmir::Error::format("Failed to start the JPEG encoder: {}", tjGetErrorStr2(nullptr));
  // A null pointer with size 0 lets TurboJPEG allocate the output, which must then be released
  // with tjFree and not with free or delete.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), rgb->data[0], rgb->width, rgb->linesize[0], rgb->height, TJPF_RGB, &jpeg, &size,
                  TJSAMP_420, kJpegQuality, TJFLAG_ACCURATEDCT) != 0) {
    tjFree(jpeg);
    throw tavmir::Error::format("Failed to encode the thumbnail: {}", tjGetErrorStr2(handle.get()));
  }
  std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  return bytes;
}

struct Fit {
  std::uint32_t width;
  std::uint32_t height;
};

// The box's width for a picture wider than the box, else its height; the other side by the
// picture's aspect. The aspects are 32-bit floats; the side is worked out from them in 64
// bits, so that 240 x 135 fits 200 x 112 (200 / 1.7777778 = 112.49999) rather than 113.
Fit fit_into(std::uint32_t width, std::uint32_t height, std::uint32_t max_width, std::uint32_t max_height) {
  // A zero side gives infinity or NaN here instead of a trap. A box of 200 x 0, for instance, has
  // an infinite aspect, so the second return gives 0 x 0, which the caller raises to 1 x 1.
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  const float box = static_cast<float>(max_width) / static_cast<float>(max_height);
  if (aspect > box) return {max_width, rounded(static_cast<double>(max_width) / aspect)};
  return {rounded(static_cast<double>(aspect) * max_height), max_height};
}

}  // namespace

Thumbnail create_thumbnail(const ThumbnailArgs& args) {
  tavmir_decode::DecoderOptions options;
  options.path = args.path;
  // These are the two layouts to_rgb can read; any other one added here would end in its
  // "Unsupported format" error.
  options.video.formats = {VideoSampleFormat::BGRA, VideoSampleFormat::RGBA};
  options.video.scale = 16.0f;
  auto decoder = tavmir_decode::create_decoder(std::move(options));
  // A negative time, zero or NaN fails this comparison, and reading starts at the beginning.
  if (args.time > 0) decoder->seek(args.time);
  const auto sample = first_video_sample(*decoder);
  // The sample is held by its own shared pointer, so the decoder can be released before the
  // conversion starts.
  decoder.reset();

  const effempeg::Frame rgb = to_rgb(*sample);
  Fit fit = fit_into(sample->width(), sample->height(), args.max_width, args.max_height);
  // A sliver of a picture still gets a pixel each way.
  fit.width = std::max<std::uint32_t>(fit.width, 1);
  fit.height = std::max<std::uint32_t>(fit.height, 1);
  // The fit stays inside the box, so it takes a large box to get here: a square picture in 10000 x
  // 10000 is refused before memory for the result is allocated.
  if (fit.width > kMaxSide || fit.height > kMaxSide) {
    throw tavmir::Error::format("Thumbnail size {}x{} is too large (at most {} pixels each way)", fit.width,
                                fit.height, kMaxSide);
  }
  // Both sides are RGB24, so this pass changes only the size.
  effempeg::SwsContext scaler(AV_PIX_FMT_RGB24, rgb->width, rgb->height, AV_PIX_FMT_RGB24,
                              static_cast<int>(fit.width), static_cast<int>(fit.height), SWS_LANCZOS);
  effempeg::Frame scaled;
  scaler.run(rgb, scaled);
  return Thumbnail{ThumbnailFormat::Jpeg, encode_jpeg(scaled), fit.width, fit.height};
}

}  // namespace tavmir_thumbnail

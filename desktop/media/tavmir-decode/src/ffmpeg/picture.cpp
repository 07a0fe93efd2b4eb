// Single pictures from files through the decoder, and PNG data through FFmpeg's PNG decoder.

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "effempeg/effempeg.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_decode/picture.hpp"

namespace tavmir_decode {

namespace {

// The largest side of a picture: larger ones would make buffers without bound.
constexpr int kMaxSide = 8192;

// Rows of width x 4 bytes out of a plane whose rows are `stride` apart.
Picture tight_copy(const std::uint8_t* data, std::size_t stride, std::uint32_t width, std::uint32_t height) {
  // The picture owns its pixels in one block with no gap between rows, so y * row finds a row in
  // it. The source may have padding after each row, which is why every row is copied by itself:
  // one memcpy of row * height bytes would carry the padding along and shift all rows after the
  // first.
  Picture picture;
  picture.width = width;
  picture.height = height;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  picture.rgba.resize(row * height);
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(picture.rgba.data() + y * row, data + y * stride, row);
  return picture;
}

}  // namespace

// Gives the first picture the decoder hands out and reads no further. Sound samples that come
// before it are skipped, and a file that ends without a picture is an error, not an empty Picture.
Picture decode_picture_file(const std::filesystem::path& path) {
  DecoderOptions options;
  options.path = path;
  options.video.formats = {VideoSampleFormat::RGBA};
  auto decoder = create_decoder(std::move(options));
  while (auto sample = decoder->next_sample()) {
    const auto* video = std::get_if<std::shared_ptr<const VideoSample>>(&*sample);
    if (video == nullptr) continue;
    const auto& picture = **video;
    auto view = picture.data()->view();
    const auto planes = view->planes();
    return tight_copy(planes.at(0).data.data(), planes.at(0).bytes_per_row, picture.width(), picture.height());
  }
  throw tavmir::Error("No picture found in file");
}

// One packet goes in and one frame comes out.
Picture decode_png(std::span<const std::uint8_t> data) {
  const AVCodec* codec = effempeg::decoder::find(AV_CODEC_ID_PNG);
  if (codec == nullptr) throw effempeg::EffempegError(AVERROR_DECODER_NOT_FOUND);
  auto context = effempeg::CodecContext::create(codec);
  // A single picture gains nothing from frame threads.
  context.get()->thread_count = 1;
  context.get()->max_pixels = effempeg::kMaxPicturePixels;
  context.open();
  context.send_packet(effempeg::Packet::from_data(data));
  // The end of input puts the decoder into draining, so the frame is handed out without waiting
  // for more packets.
  context.send_eof();
  effempeg::Frame frame;
  context.receive_frame(frame);
  // The pixel bound alone lets long, thin pictures through: 10000x100 is only a million pixels,
  // yet its width is over kMaxSide.
  if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxSide || frame->height > kMaxSide) {
    throw tavmir::Error::format("Unsupported picture size {}x{}", frame->width, frame->height);
  }
  // Both sizes are the same, so only the pixel format changes and point sampling loses nothing.
  effempeg::SwsContext scaler(frame->format, frame->width, frame->height, AV_PIX_FMT_RGBA, frame->width,
                              frame->height, SWS_POINT);
  effempeg::Frame rgba;
  scaler.run(frame, rgba);
  return tight_copy(rgba->data[0], static_cast<std::size_t>(rgba->linesize[0]), static_cast<std::uint32_t>(rgba->width),
                    static_cast<std::uint32_t>(rgba->height));
}

}  // namespace tavmir_decode

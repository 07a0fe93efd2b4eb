/*
 * Turns one camera frame into an NV12 or BGRA picture in a buffer that the caller supplies. Raw
 * formats go straight through libswscale; MJPG is decoded by libturbojpeg, either directly to BGRA
 * or first to separate planes that libswscale then packs as NV12. The caller sizes the buffer with
 * output_layout and runs check_input before convert, because convert works out plane addresses
 * without comparing them with the frame's length. The scaler, the JPEG decoder and the plane
 * memory are kept between frames, so one Converter handles one frame at a time.
 */
#include "camera_convert.hpp"

#include <turbojpeg.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <vector>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_capture::camera {

using tavmir_sample::VideoSampleFormat;

namespace {

constexpr uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kUyvy = fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t kYu12 = fourcc('Y', 'U', '1', '2');
constexpr uint32_t kMjpg = fourcc('M', 'J', 'P', 'G');
constexpr uint32_t kNv12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t kAr24 = fourcc('A', 'R', '2', '4');
constexpr uint32_t kXr24 = fourcc('X', 'R', '2', '4');

// MJPG is absent because libswscale takes pixels, not compressed data; can_convert and convert
// handle it separately. XR24 maps to BGR0, whose fourth byte is padding and not alpha.
AVPixelFormat av_format_of(uint32_t code) {
  switch (code) {
    case kYuyv:
      return AV_PIX_FMT_YUYV422;
    case kUyvy:
      return AV_PIX_FMT_UYVY422;
    case kYu12:
      return AV_PIX_FMT_YUV420P;
    case kNv12:
      return AV_PIX_FMT_NV12;
    case kAr24:
      return AV_PIX_FMT_BGRA;
    case kXr24:
      return AV_PIX_FMT_BGR0;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

bool can_convert(uint32_t code) { return code == kMjpg || av_format_of(code) != AV_PIX_FMT_NONE; }

Layout output_layout(VideoSampleFormat format, uint32_t width, uint32_t height) {
  if (format == VideoSampleFormat::NV12) {
    // The even row leaves room for whole U and V pairs, and (height + 1) / 2 keeps the last chroma
    // row of an odd height: 1281x721 gives rows of 1282 bytes and 1282 × 721 + 1282 × 361 =
    // 1387124 bytes.
    const uint32_t row = (width + 1) & ~1u;
    return {row, uint64_t{row} * height + uint64_t{row} * ((height + 1) / 2)};
  }
  // Whatever is not NV12 is laid out as BGRA, and scale makes the same choice, so a caller must
  // not ask for RGBA.
  return {width * 4, uint64_t{width} * 4 * height};
}

void check_input(const CameraFrame& frame) {
  if (frame.pixel_format == kMjpg) return;
  uint64_t min_line = frame.width;
  if (frame.pixel_format == kYuyv || frame.pixel_format == kUyvy) min_line = uint64_t{frame.width} * 2;
  if (frame.pixel_format == kAr24 || frame.pixel_format == kXr24) min_line = uint64_t{frame.width} * 4;
  const uint64_t line = frame.bytes_per_line != 0 ? frame.bytes_per_line : min_line;
  if (line < min_line) throw tavmir::Error(fmt::format("A line of {} bytes is too short", line));
  uint64_t needed = line * frame.height;
  // Chroma adds half of the luma, as two planes in YU12 or one interleaved plane in NV12: 1280x720
  // with lines of 1280 bytes needs 921600 + 2 × 640 × 360 = 1382400 bytes.
  if (frame.pixel_format == kYu12 || frame.pixel_format == kNv12) needed += 2 * ((line / 2) * ((frame.height + 1) / 2));
  if (frame.data.size() < needed) {
    throw tavmir::Error(fmt::format("A frame of {} bytes is shorter than its {} bytes of {}x{} {}", frame.data.size(),
                                    needed, frame.width, frame.height, fourcc_text(frame.pixel_format)));
  }
}

struct Converter::State {
  SwsContext* sws = nullptr;
  tjhandle jpeg = nullptr;
  std::vector<uint8_t> planes;
  ~State() {
    if (sws != nullptr) sws_freeContext(sws);
    if (jpeg != nullptr) tjDestroy(jpeg);
  }
  // `full_range`: the source's YUV uses 0 to 255 (JPEG), not 16 to 235.
  void scale(AVPixelFormat from, const uint8_t* const src[], const int src_stride[], uint32_t w, uint32_t h,
             VideoSampleFormat to, std::span<uint8_t> out, bool full_range = false) {
    const AVPixelFormat dst_format = to == VideoSampleFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
    // Reuses the context while sizes and formats stay the same and replaces it when they change.
    // On failure the old context is already freed, so storing the null result also keeps the
    // destructor from freeing it twice.
    sws = sws_getCachedContext(sws, static_cast<int>(w), static_cast<int>(h), from, static_cast<int>(w),
                               static_cast<int>(h), dst_format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws == nullptr) throw tavmir::Error("Failed to set up the frame conversion");
    if (full_range) {
      const int* table = sws_getCoefficients(SWS_CS_ITU601);
      // JPEG samples span 0 to 255 while the NV12 output uses 16 to 235; without this the source
      // would be read as limited range and its darkest and brightest tones lost. The last three
      // arguments leave brightness, contrast and saturation unchanged (1 << 16 is 1.0 in fixed
      // point).
      sws_setColorspaceDetails(sws, table, 1, table, to == VideoSampleFormat::BGRA ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
    const Layout layout = output_layout(to, w, h);
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(layout.bytes_per_row), 0, 0, 0};
    if (to == VideoSampleFormat::NV12) {
      dst[1] = out.data() + uint64_t{layout.bytes_per_row} * h;
      dst_stride[1] = static_cast<int>(layout.bytes_per_row);
    }
    sws_scale(sws, src, src_stride, 0, static_cast<int>(h), dst, dst_stride);
  }
};

Converter::Converter() : state_(std::make_unique<State>()) {}
// Defined here because State is incomplete in the header, where unique_ptr could not delete it.
Converter::~Converter() = default;

bool Converter::convert(const CameraFrame& frame, VideoSampleFormat format, std::span<uint8_t> out) {
  // A decoder that met a broken frame is not trusted with the next one.
  struct ResetOnFailure {
    Converter& converter;
    // Runs on every way out of convert and goes by failure_ alone, so the caller must clear an old
    // failure first or the decoder is dropped after a good frame too.
    ~ResetOnFailure() {
      if (!converter.failure_.empty() && converter.state_->jpeg != nullptr) {
        tjDestroy(converter.state_->jpeg);
        converter.state_->jpeg = nullptr;
      }
    }
  } reset{*this};
  const uint32_t w = frame.width, h = frame.height;
  if (frame.pixel_format != kMjpg) {
    const AVPixelFormat from = av_format_of(frame.pixel_format);
    if (from == AV_PIX_FMT_NONE) throw tavmir::Error("No converter from " + fourcc_text(frame.pixel_format) + " frames");
    // The fallback for a line length of 0 has to match the one in check_input, since the plane
    // offsets below are built from it.
    const int line = static_cast<int>(frame.bytes_per_line != 0 ? frame.bytes_per_line
                                                                : (from == AV_PIX_FMT_YUYV422 || from == AV_PIX_FMT_UYVY422
                                                                       ? w * 2
                                                                       : (from == AV_PIX_FMT_BGRA || from == AV_PIX_FMT_BGR0
                                                                              ? w * 4
                                                                              : w)));
    const uint8_t* src[4] = {frame.data.data(), nullptr, nullptr, nullptr};
    int stride[4] = {line, 0, 0, 0};
    if (from == AV_PIX_FMT_YUV420P) {
      src[1] = src[0] + static_cast<std::size_t>(line) * h;
      src[2] = src[1] + static_cast<std::size_t>(line / 2) * ((h + 1) / 2);
      stride[1] = stride[2] = line / 2;
    } else if (from == AV_PIX_FMT_NV12) {
      src[1] = src[0] + static_cast<std::size_t>(line) * h;
      stride[1] = line;
    }
    state_->scale(from, src, stride, w, h, format, out);
    return true;
  }
  if (state_->jpeg == nullptr) {
    state_->jpeg = tjInitDecompress();
    if (state_->jpeg == nullptr) throw tavmir::Error("Failed to set up the JPEG decoder");
  }
  tjhandle jpeg = state_->jpeg;
  int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(jpeg, frame.data.data(), frame.data.size(), &jw, &jh, &subsamp, &colorspace) != 0) {
    failure_ = std::string("An MJPEG frame does not decode: ") + tjGetErrorStr2(jpeg);
    return false;
  }
  // The output buffer was sized from the stream's width and height, so a larger JPEG would be
  // written past its end; the header is compared before any pixel is decoded.
  if (static_cast<uint32_t>(jw) != w || static_cast<uint32_t>(jh) != h) {
    failure_ = fmt::format("An MJPEG frame of {}x{} in a {}x{} stream", jw, jh, w, h);
    return false;
  }
  if (format == VideoSampleFormat::BGRA) {
    if (tjDecompress2(jpeg, frame.data.data(), frame.data.size(), out.data(), jw, jw * 4, jh, TJPF_BGRA, 0) != 0) {
      failure_ = std::string("An MJPEG frame does not decode: ") + tjGetErrorStr2(jpeg);
      return false;
    }
    return true;
  }
  AVPixelFormat planar;
  switch (subsamp) {
    case TJSAMP_420:
      planar = AV_PIX_FMT_YUV420P;
      break;
    case TJSAMP_422:
      planar = AV_PIX_FMT_YUV422P;
      break;
    case TJSAMP_444:
      planar = AV_PIX_FMT_YUV444P;
      break;
    case TJSAMP_GRAY:
      planar = AV_PIX_FMT_GRAY8;
      break;
    default:
      failure_ = "An MJPEG frame of an unsupported chroma subsampling";
      return false;
  }
  const int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
  int strides[3] = {0, 0, 0};
  uint64_t sizes[3] = {0, 0, 0};
  uint64_t total = 0;
  for (int i = 0; i < planes; ++i) {
    strides[i] = tjPlaneWidth(i, jw, subsamp);
    sizes[i] = static_cast<uint64_t>(strides[i]) * static_cast<uint64_t>(tjPlaneHeight(i, jh, subsamp));
    total += sizes[i];
  }
  // One block holds the planes back to back and keeps its memory from frame to frame. A 1280x720
  // picture in 4:2:0 takes 921600 + 230400 + 230400 = 1382400 bytes; a grey one has the first
  // plane only.
  state_->planes.resize(total);
  uint8_t* dst[3] = {state_->planes.data(), nullptr, nullptr};
  if (planes == 3) {
    dst[1] = dst[0] + sizes[0];
    dst[2] = dst[1] + sizes[1];
  }
  if (tjDecompressToYUVPlanes(jpeg, frame.data.data(), frame.data.size(), dst, jw, strides, jh, 0) != 0) {
    failure_ = std::string("An MJPEG frame does not decode: ") + tjGetErrorStr2(jpeg);
    return false;
  }
  const uint8_t* src[4] = {dst[0], dst[1], dst[2], nullptr};
  int src_stride[4] = {strides[0], strides[1], strides[2], 0};
  state_->scale(planar, src, src_stride, w, h, format, out, true);
  return true;
}

}  // namespace tavmir_capture::camera

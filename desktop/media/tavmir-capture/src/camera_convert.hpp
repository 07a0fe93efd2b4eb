#pragma once

// Camera frames of a format the session does not send as they are, converted straight into
// the pool buffer: YUYV, UYVY and YU12 with libswscale, MJPG with libturbojpeg.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tavmir_capture/camera_session.hpp"

namespace tavmir_capture::camera {

bool can_convert(uint32_t pixel_format);

struct Layout {
  uint32_t bytes_per_row = 0;
  uint64_t size = 0;
};
// A converted frame: NV12 with rows of the even width (luma, then half as many chroma rows),
// or BGRA rows of width × 4.
Layout output_layout(tavmir_sample::VideoSampleFormat format, uint32_t width, uint32_t height);

// Throws when a raw frame is shorter than its rows (bytes per line × height, and the chroma
// planes of YU12).
void check_input(const CameraFrame& frame);

class Converter {
 public:
  Converter();
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // Writes `frame` into `out` (output_layout's size). False, with `failure()`, for a frame to
  // skip (an MJPEG frame that does not decode). Throws for a conversion that cannot work.
  bool convert(const CameraFrame& frame, tavmir_sample::VideoSampleFormat format, std::span<uint8_t> out);
  const std::string& failure() const { return failure_; }
  void clear_failure() { failure_.clear(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string failure_;
};

}  // namespace tavmir_capture::camera

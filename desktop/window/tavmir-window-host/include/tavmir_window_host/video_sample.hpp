#pragma once

// A timed video frame as the media services hand it over: the window layer reads its size
// and, only while it uploads it, its planes. The frames may lie in another process's shared
// memory, so nothing here may be trusted beyond what the reader checks.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavmir_window::video {

enum class VideoSampleFormat { BGRA, RGBA, NV12 };

// One plane: its bytes and the distance from one row to the next. BGRA and RGBA have one
// plane of 4 bytes per pixel; NV12 the luma plane (1 byte per pixel) and then the chroma
// plane (U and V interleaved, half width and half height).
struct VideoSamplePlane {
  std::span<const std::uint8_t> data;
  std::uint32_t bytes_per_row = 0;
};

// The pixels, readable while this is held.
class VideoSampleView {
 public:
  virtual ~VideoSampleView() = default;
  virtual VideoSampleFormat format() const = 0;
  virtual std::vector<VideoSamplePlane> planes() const = 0;
};

class VideoSampleData {
 public:
  virtual ~VideoSampleData() = default;
  virtual std::unique_ptr<VideoSampleView> view() const = 0;
};

class VideoSample {
 public:
  virtual ~VideoSample() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Presentation time in seconds.
  virtual double time() const = 0;
  virtual std::unique_ptr<VideoSampleData> data() const = 0;
  virtual std::string debug_print() const = 0;
};

// A frame held in memory of this process, as tests and benchmarks make them.
std::shared_ptr<const VideoSample> make_memory_sample(VideoSampleFormat format, std::uint32_t width,
                                                      std::uint32_t height, std::vector<VideoSamplePlane> planes,
                                                      std::shared_ptr<const void> owner, double time = 0.0);

}  // namespace tavmir_window::video

#pragma once

// The cameras of the machine: the V4L2 nodes (/dev/video*) that capture video. A camera
// keeps the configurations it offers: frame sizes of at least 720 by 720 pixels at whole
// rates of at least 24 frames per second, each once whatever its pixel formats.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_capture/source.hpp"

namespace tavmir_capture::camera {

// One way the camera delivers frames.
struct NativeConfiguration {
  uint32_t width = 0;
  uint32_t height = 0;
  float framerate = 0;
  bool operator==(const NativeConfiguration&) const = default;
};

class NativeCameraSource final : public CaptureSource {
 public:
  NativeCameraSource(std::string id, std::string name, std::filesystem::path node,
                     std::vector<NativeConfiguration> configurations)
      : id_(std::move(id)), name_(std::move(name)), node_(std::move(node)), configurations_(std::move(configurations)) {}
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  SourceKind kind() const override { return SourceKind::camera(); }
  std::vector<SupportedSourceConfiguration> supported_configurations() const override;
  // The device node it was found at (/dev/videoN).
  const std::filesystem::path& node() const { return node_; }
  const std::vector<NativeConfiguration>& configurations() const { return configurations_; }

 private:
  std::string id_;
  std::string name_;
  std::filesystem::path node_;
  std::vector<NativeConfiguration> configurations_;
};

// The answers of a video node to the enumeration requests (VIDIOC_ENUM_FMT,
// VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS), index by index.
struct Fraction {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
  bool operator==(const Fraction&) const = default;
};
struct FrameSize {
  // Discrete sizes have max equal to min; a step-wise or continuous range has both ends.
  uint32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  bool discrete = true;
};
struct FrameInterval {
  // Seconds per frame. A discrete interval has min equal to max.
  Fraction min;
  Fraction max;
  bool discrete = true;
};
// What a request answered: a value, the end of the list, or a failure (errno).
template <class T>
struct Answer {
  std::optional<T> value;
  int error = 0;  // 0 with no value: the end of the list (EINVAL)
};

class V4l2Queries {
 public:
  virtual ~V4l2Queries() = default;
  virtual Answer<uint32_t> format(uint32_t index) = 0;  // the pixel format's four-character code
  virtual Answer<FrameSize> frame_size(uint32_t pixel_format, uint32_t index) = 0;
  virtual Answer<FrameInterval> frame_interval(uint32_t pixel_format, uint32_t width, uint32_t height,
                                               uint32_t index) = 0;
};

// The enumeration requests over an open video node's descriptor.
std::unique_ptr<V4l2Queries> node_queries(int fd);

// The configurations a node offers, in the order of its formats, sizes and rates (the
// fastest of a range first). Only whole rates count (30000/1001 frames per second does
// not). Throws "Failed to get frame size" over the system error when a format's sizes
// cannot be listed.
std::vector<NativeConfiguration> read_native_configurations(V4l2Queries& node);

// The cameras, in the order of their node numbers. A node that does not open is listed
// without configurations under the name the kernel gives its device, when it is the first
// node of that device. No descriptor is kept. No video node: none.
std::vector<SharedSource> enumerate_cameras(const std::filesystem::path& dev = "/dev",
                                            const std::filesystem::path& sysfs = "/sys/class/video4linux");

// The /dev/video* character devices, in node-number order.
std::vector<std::filesystem::path> video_nodes(const std::filesystem::path& dev = "/dev");

}  // namespace tavmir_capture::camera

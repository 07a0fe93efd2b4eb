#pragma once

// A camera session: one camera read on a thread of its own ("camera-capture-<name>"), each
// frame copied once into the capture session's pool (or converted straight into it) and
// sent on the normal-priority lane.
//
// The camera is a `CameraDevice`: on this system a V4L2 node; tests hand in their own. The
// configuration is the one nearest the request (1920 × 1080 at 30 frames per second when
// nothing is asked) among those in a preferred format (NV12; AR24 and XR24 as BGRA); with
// none, the best of any format is captured and converted (YUYV, UYVY, YU12 with libswscale,
// MJPG with libturbojpeg).
//
// The first start request starts the capture; a stop before it is ignored; a stop or a
// second start while capturing ends it. A read waits at most 100 ms before the thread looks
// at its requests again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_capture::capture::detail {
class Control;
}

namespace tavmir_capture::camera {

// The four-character code of a V4L2 pixel format.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
std::string fourcc_text(uint32_t code);

struct CameraConfiguration {
  uint32_t pixel_format = 0;  // four-character code
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;  // whole frames per second, rounded; for the choice and the log
  Fraction interval;        // seconds per frame, exact: what the device is set to
  bool operator==(const CameraConfiguration&) const = default;
};

// NV12 for NV12, BGRA for AR24 and XR24; none for the others.
std::optional<tavmir_sample::VideoSampleFormat> format_for_fourcc(uint32_t code);

// "1280x720@30 NV12": the format named is `output` when given, else the configuration's own.
std::string text_form(const CameraConfiguration& configuration,
                      std::optional<tavmir_sample::VideoSampleFormat> output = std::nullopt);

// The lowest score |h − H| + |w − W| + 10 × |r − F| (1920, 1080, 30 by default), the first of
// equal scores. Throws "No configurations available" for none.
CameraConfiguration rank_configurations(const std::vector<CameraConfiguration>& configurations,
                                        std::optional<capture::CameraResolution> resolution,
                                        std::optional<float> framerate);

// Every size and rate a node offers (a range: its largest size; its fastest and slowest
// rate), at most 256.
std::vector<CameraConfiguration> session_configurations(V4l2Queries& node);

struct CameraFrame {
  std::span<const uint8_t> data;  // the bytes used
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_line = 0;
  uint32_t pixel_format = 0;
  std::optional<int64_t> monotonic_nanos;  // the device's stamp when it is on CLOCK_MONOTONIC
  bool error = false;                      // the device flagged the buffer
};

class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  virtual std::vector<CameraConfiguration> configurations() = 0;
  virtual void set_format(const CameraConfiguration& configuration) = 0;
  virtual void start() = 0;
  // The next frame, valid until the next call; none after `timeout`. Throws when the device
  // fails.
  virtual std::optional<CameraFrame> next_frame(std::chrono::milliseconds timeout) = 0;
  virtual void stop() = 0;
};

// The V4L2 capture device at the end of `link`. Throws when it is not a video4linux
// character device ("<path> is not a video capture device"), or when it does not open.
std::unique_ptr<CameraDevice> open_v4l2_device(const std::filesystem::path& link);

struct CameraSessionRequest {
  std::vector<tavmir_sample::VideoSampleFormat> formats;
  std::optional<capture::CameraResolution> resolution;
  std::optional<float> framerate;
  SharedSource source;  // a NativeCameraSource
  tavmir_shared_pool::SharedPool pool;
  capture::PacketSender packet_sender;
  capture::ErrorSender error_sender;
  // None: the V4L2 device behind the source's id.
  std::unique_ptr<CameraDevice> device;
  // What the camera's frames may hold (capture::CaptureOptions::camera_budget_bytes), the
  // pool's delay counted with them. A copy shares the count: its owner may keep one to read.
  capture::FrameBudget budget{std::uint64_t{64} << 20, std::chrono::milliseconds(500)};
};

class CameraSession {
 public:
  // Chooses and sets the configuration and starts the thread. Throws "Failed to downcast
  // source to NativeCameraSource", or "Failed to create camera from source: <name>" over
  // the reason.
  explicit CameraSession(CameraSessionRequest request);
  // Ends the thread (before its start it reports "receiving on a closed channel").
  ~CameraSession();
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;
  // Throws "Failed to send start signal" once the thread has ended.
  void start();
  // Logs "Failed to send stop signal: sending on a closed channel" once it has.
  void stop();

 private:
  std::shared_ptr<capture::detail::Control> control_;
};

}  // namespace tavmir_capture::camera

/*
 * Runs one camera capture: picks the mode that suits the request, then reads frames on a thread of
 * its own and sends them as video packets. The constructor opens and configures the device on the
 * calling thread, so those errors are thrown to the caller; later ones go through the error
 * sender. CameraSession and CameraThread share only the Control, over which start, stop and the
 * destructor post requests. The thread waits for a start, then copies or converts each frame into
 * a pool buffer until another request arrives, the packet receiver is gone or a failure ends it. A
 * session captures once: after a stop it cannot be started again.
 */
#include "tavmir_capture/camera_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "camera_convert.hpp"
#include "capture_threads.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_capture/capture_samples.hpp"
#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::camera {

using tavmir_sample::VideoSampleFormat;

namespace {

using capture::detail::kCameraTarget;
constexpr uint32_t kMaxSessionConfigurations = 256;
// A good frame sets the count back to zero, so a camera with a few damaged frames goes on, while
// one that delivers ten in succession ends with an error.
constexpr int kMaxBadFramesInARow = 10;
// Bounds each wait for a frame, so that a stop is noticed even when the camera delivers nothing.
constexpr auto kReadWait = std::chrono::milliseconds(100);

const char* format_name(VideoSampleFormat f) {
  switch (f) {
    case VideoSampleFormat::BGRA:
      return "BGRA";
    case VideoSampleFormat::RGBA:
      return "RGBA";
    case VideoSampleFormat::NV12:
      return "NV12";
  }
  return "?";
}

// Rounds where the source list demands a whole rate: 1001/30000 becomes 30 here. The result serves
// ranking and log text; the exact interval stays in the configuration. Zero, from a zero numerator
// or a rate below one half, makes the caller drop the mode.
uint32_t rounded_rate(const Fraction& interval) {
  if (interval.numerator == 0) return 0;
  return static_cast<uint32_t>(std::lround(static_cast<double>(interval.denominator) / interval.numerator));
}

}  // namespace

// Reads the code from its lowest byte up, the order in which V4L2 packs the four characters, and
// replaces unprintable bytes so that a strange code cannot upset the log.
std::string fourcc_text(uint32_t code) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char ch = static_cast<char>((code >> (8 * i)) & 0xff);
    s += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  }
  return s;
}

// Lists the codes whose bytes can be sent as they are. No value means that the frames must go
// through Converter.
std::optional<VideoSampleFormat> format_for_fourcc(uint32_t code) {
  if (code == fourcc('N', 'V', '1', '2')) return VideoSampleFormat::NV12;
  if (code == fourcc('A', 'R', '2', '4') || code == fourcc('X', 'R', '2', '4')) return VideoSampleFormat::BGRA;
  return std::nullopt;
}

std::string text_form(const CameraConfiguration& c, std::optional<VideoSampleFormat> output) {
  if (!output) output = format_for_fourcc(c.pixel_format);
  return fmt::format("{}x{}@{} {}", c.width, c.height, c.frame_rate,
                     output ? format_name(*output) : fourcc_text(c.pixel_format));
}

CameraConfiguration rank_configurations(const std::vector<CameraConfiguration>& list,
                                        std::optional<capture::CameraResolution> resolution,
                                        std::optional<float> framerate) {
  if (list.empty()) throw tavmir::Error("No configurations available");
  const float W = resolution ? static_cast<float>(resolution->width) : 1920.0f;
  const float H = resolution ? static_cast<float>(resolution->height) : 1080.0f;
  const float F = framerate.value_or(30.0f);
  std::vector<std::pair<std::size_t, float>> scored;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    // The score is the distance from the wanted mode, lowest best, with one frame per second
    // weighing as much as ten pixels. Against the default 1920x1080 at 30, a 1280x720 mode at 30
    // scores 360 + 640 = 1000 and a 1920x1080 mode at 5 scores 250, so the latter wins.
    float score = (std::fabs(static_cast<float>(c.height) - H) + std::fabs(static_cast<float>(c.width) - W)) +
                  std::fabs(static_cast<float>(c.frame_rate) - F) * 10.0f;
    scored.emplace_back(i, score);
  }
  // Maps a float to an integer that sorts in the same order, flipping the lower 31 bits of
  // negative values. A NaN, which a NaN frame rate in the request would produce, thus gets a fixed
  // place; a plain < would break the ordering that the sort requires.
  auto total_order_key = [](float f) {
    int32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
  };
  // Stable, so of two equal scores the mode that the device listed first is taken.
  std::stable_sort(scored.begin(), scored.end(),
                   [&](const auto& a, const auto& b) { return total_order_key(a.second) < total_order_key(b.second); });
  return list[scored.front().first];
}

// Unlike read_native_configurations this keeps the pixel format, small sizes and duplicates, and
// takes any query failure as the end of that list instead of throwing. An empty result is refused
// later, by choose.
std::vector<CameraConfiguration> session_configurations(V4l2Queries& node) {
  std::vector<CameraConfiguration> list;
  auto add = [&](uint32_t code, uint32_t w, uint32_t h, const Fraction& interval) {
    if (list.size() >= kMaxSessionConfigurations) return;
    uint32_t rate = rounded_rate(interval);
    if (rate == 0) return;
    list.push_back(CameraConfiguration{code, w, h, rate, interval});
  };
  for (uint32_t fi = 0; list.size() < kMaxSessionConfigurations; ++fi) {
    auto format = node.format(fi);
    if (!format.value) break;
    for (uint32_t si = 0; list.size() < kMaxSessionConfigurations; ++si) {
      auto size = node.frame_size(*format.value, si);
      if (!size.value) break;
      const uint32_t w = size.value->max_width, h = size.value->max_height;
      for (uint32_t ii = 0; list.size() < kMaxSessionConfigurations; ++ii) {
        auto interval = node.frame_interval(*format.value, w, h, ii);
        if (!interval.value) break;
        add(*format.value, w, h, interval.value->min);
        if (!interval.value->discrete) {
          add(*format.value, w, h, interval.value->max);
          break;
        }
      }
      if (!size.value->discrete) break;
    }
  }
  return list;
}

namespace {

using capture::detail::Control;
using capture::detail::Request;

struct Chosen {
  CameraConfiguration configuration;
  VideoSampleFormat output;
  bool converted = false;
};

Chosen choose(const std::vector<CameraConfiguration>& all, const CameraSessionRequest& request) {
  std::vector<CameraConfiguration> kept;
  for (const auto& c : all) {
    auto f = format_for_fourcc(c.pixel_format);
    if (f && std::find(request.formats.begin(), request.formats.end(), *f) != request.formats.end()) kept.push_back(c);
  }
  // A mode that needs no conversion wins even when a convertible one is nearer to the request:
  // with NV12 at 640x480 and MJPG at 1920x1080, a request for NV12 gets 640x480.
  if (!kept.empty()) {
    auto best = rank_configurations(kept, request.resolution, request.framerate);
    return {best, *format_for_fourcc(best.pixel_format), false};
  }
  for (VideoSampleFormat f : request.formats) {
    // Converter writes NV12 or BGRA only, so a request for RGBA alone ends in the error below.
    if (f == VideoSampleFormat::RGBA) continue;
    try {
      auto best = rank_configurations(all, request.resolution, request.framerate);
      if (!can_convert(best.pixel_format)) {
        throw tavmir::Error(fmt::format("No converter from {} frames", fourcc_text(best.pixel_format)));
      }
      return {best, f, true};
    } catch (const std::exception& e) {
      tavmir_log::warn(kCameraTarget, "Failed to create media type for format: {}", e.what());
    }
  }
  throw tavmir::Error("No compatible format found");
}

struct CameraThread {
  SharedSource source;
  std::unique_ptr<CameraDevice> device;
  Chosen chosen;
  tavmir_shared_pool::SharedPool pool;
  capture::PacketSender lane;
  capture::ErrorSender errors;
  // Shared with the CameraSession, which may be destroyed while this thread still runs.
  std::shared_ptr<Control> control;
  capture::FrameBudget budget;
  tavmir_log::RepeatLimiter repeats{};
  capture::LeftOutPictures left_out{};

  void run();
  void body();
  // False when the lane has no receiver.
  bool capture_one(const CameraFrame& frame, Converter& converter);
};

void CameraThread::run() {
  try {
    body();
    capture::detail::finish_pictures(left_out, kCameraTarget, "camera " + source->name());
  } catch (const std::exception&) {
    capture::detail::finish_pictures(left_out, kCameraTarget, "camera " + source->name());
    auto error = tavmir::Error::from_current();
    // Closed before the device is stopped and the error reported, so that no request is left
    // waiting for a thread that has finished. A failure of the stop itself is swallowed to keep
    // the first error as the one reported.
    control->close();
    try {
      device->stop();
    } catch (const std::exception&) {
    }
    capture::detail::report_failure(kCameraTarget, "Failed to run camera capture: ", std::string(error.text()),
                                    "Failed to send error packet: ", error, source, errors);
    return;
  }
  control->close();
  try {
    device->stop();
  } catch (const std::exception&) {
  }
}

// A true result does not mean that a packet was sent: a frame left out for lack of budget or
// memory, or skipped by the converter, also returns true. Exceptions end the capture.
bool CameraThread::capture_one(const CameraFrame& frame, Converter& converter) {
  if (frame.data.empty()) throw tavmir::Error("Buffer Valid Length is 0");
  if (frame.data.size() >= (uint64_t{1} << 32)) throw tavmir::Error("A frame of 4 GiB or more is refused");
  const auto time = frame.monotonic_nanos ? tavmir_time::Time{*frame.monotonic_nanos, 1'000'000'000}
                                          : tavmir_time::Time::now();
  std::optional<tavmir_shared_pool::SharedBuffer> buffer;
  std::shared_ptr<const capture::FrameHold> hold;
  // Left out while the frames in flight hold the budget; the device's next frame is the
  // picture as it is then.
  auto allocate = [&](uint64_t size) {
    // The budget is charged with the pool's size class for the request, not the bare byte count.
    // If the allocation then fails, the hold is given up when capture_one returns.
    hold = budget.take(tavmir_shared_pool::size_class(size));
    capture::detail::note_picture(left_out, time, hold != nullptr, budget, kCameraTarget, "camera " + source->name(),
                                  source, errors);
    if (!hold) return false;
    buffer = capture::detail::allocate_or_leave_out(pool, size, kCameraTarget, "frame of camera " + source->name(),
                                                    repeats);
    return buffer.has_value();
  };
  uint32_t bytes_per_row = 0;
  VideoSampleFormat format = chosen.output;
  if (!chosen.converted) {
    bytes_per_row = frame.bytes_per_line != 0 ? frame.bytes_per_line
                                              : (format == VideoSampleFormat::NV12 ? frame.width : frame.width * 4);
    const uint64_t min_row = format == VideoSampleFormat::NV12 ? frame.width : uint64_t{frame.width} * 4;
    if (bytes_per_row < min_row) {
      throw tavmir::Error(fmt::format("A line of {} bytes is too short for {} pixels", bytes_per_row, frame.width));
    }
    uint64_t needed = uint64_t{bytes_per_row} * frame.height;
    // Half as many chroma rows follow the luma with the same row length: 1280x720 needs 921600 +
    // 460800 = 1382400 bytes.
    if (format == VideoSampleFormat::NV12) needed += needed / 2;
    if (frame.data.size() < needed) {
      throw tavmir::Error(fmt::format("A frame of {} bytes is shorter than its {} bytes of {}x{} {}", frame.data.size(),
                                      needed, frame.width, frame.height, format_name(format)));
    }
    if (!allocate(frame.data.size())) return true;  // left out: the camera goes on
    std::memcpy(buffer->as_mut_slice().data(), frame.data.data(), frame.data.size());
  } else {
    const Layout layout = output_layout(format, frame.width, frame.height);
    bytes_per_row = layout.bytes_per_row;
    // Checked before a buffer is taken, and necessarily before convert, which relies on the frame
    // being long enough for its planes.
    check_input(frame);
    if (!allocate(layout.size)) return true;
    if (!converter.convert(frame, format, buffer->as_mut_slice())) return true;  // skipped, counted by the caller
  }
  // The hold moves into the sample together with the buffer, so the budget stays charged after
  // this function returns.
  auto sample = std::make_shared<const capture::CaptureVideoSample>(std::move(*buffer), time, frame.width, frame.height,
                                                                   bytes_per_row, format, std::move(hold));
  try {
    lane.send(capture::CapturePacket{capture::CapturePacket::Video{std::move(sample), source}});
  } catch (const tavmir_async::ChannelClosed&) {
    return false;
  }
  return true;
}

void CameraThread::body() {
  for (;;) {
    // Waits without a time limit. A stop that comes before the first start is ignored, while a
    // release ends the thread with an error that run reports.
    auto r = control->wait(-1);
    if (!r) continue;
    if (*r == Request::Release) throw tavmir::Error("receiving on a closed channel");
    if (*r == Request::Start) break;
  }
  device->start();
  Converter converter;
  int bad_in_a_row = 0;
  for (;;) {
    for (Request r : control->take()) {
      (void)r;  // a stop, a second start or the release: all end the capture
      tavmir_log::debug(kCameraTarget, "Capture session closed");
      return;
    }
    std::optional<CameraFrame> frame;
    try {
      frame = device->next_frame(kReadWait);
    } catch (const std::exception&) {
      throw tavmir::Error("Failed to read frame: " + tavmir::describe_long(std::current_exception()));
    }
    if (!frame) continue;
    std::string skipped;
    if (frame->error) skipped = "The device flagged the buffer as broken";
    try {
      if (skipped.empty()) {
        // Has to come before each frame: a reason left from an earlier one would count a good
        // frame as bad and make convert drop its decoder.
        converter.clear_failure();
        if (!capture_one(*frame, converter)) return;
        skipped = converter.failure();
      }
    } catch (const std::exception&) {
      auto e = tavmir::Error::from_current();
      throw tavmir::Error("Failed to read frame: " + e.long_form());
    }
    if (skipped.empty()) {
      bad_in_a_row = 0;
      continue;
    }
    tavmir_log::warn(kCameraTarget, "Skipping a camera frame of {}: {}", source->name(), skipped);
    // The tenth bad frame in a row ends the capture; nine followed by a good one do not.
    if (++bad_in_a_row >= kMaxBadFramesInARow) throw tavmir::Error("Failed to read frame: " + skipped);
  }
}

}  // namespace

CameraSession::CameraSession(CameraSessionRequest request) {
  auto camera = downcast<NativeCameraSource>(request.source);
  if (!camera) throw tavmir::Error("Failed to downcast source to NativeCameraSource");
  Chosen chosen;
  try {
    // A device handed in with the request is used as it is; otherwise the camera is opened by its
    // id.
    if (!request.device) request.device = open_v4l2_device(camera->id());
    try {
      chosen = choose(request.device->configurations(), request);
      request.device->set_format(chosen.configuration);
    } catch (const std::exception&) {
      throw tavmir::Error::context_over(std::current_exception(),
                                        "Failed to configure format for camera. This may be due to the camera not "
                                        "supporting the requested format");
    }
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(),
                                      "Failed to create camera from source: " + request.source->name());
  }
  tavmir_log::info(kCameraTarget, "Selected camera configuration: {}", text_form(chosen.configuration, chosen.output));
  control_ = std::make_shared<Control>();
  // The values follow the order in which CameraThread declares its fields. The lambda below holds
  // the shared pointer, so the device, pool and senders live until the thread is done, whatever
  // happens to the session.
  auto thread = std::make_shared<CameraThread>(CameraThread{request.source, std::move(request.device), chosen,
                                                            std::move(request.pool), std::move(request.packet_sender),
                                                            std::move(request.error_sender), control_,
                                                            std::move(request.budget)});
  tavmir::thread::spawn(capture::detail::thread_name("camera-capture-", thread->source), [thread] { thread->run(); });
}

// Posts the release without waiting for the thread, which notices it between frames and stops the
// device itself.
CameraSession::~CameraSession() { control_->post(Request::Release); }

void CameraSession::start() {
  if (!control_->post(Request::Start)) throw tavmir::Error("Failed to send start signal");
}

void CameraSession::stop() {
  if (!control_->post(Request::Stop)) {
    tavmir_log::error(kCameraTarget, "Failed to send stop signal: sending on a closed channel");
  }
}

}  // namespace tavmir_capture::camera

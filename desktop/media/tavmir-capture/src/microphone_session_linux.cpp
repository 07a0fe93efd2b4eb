// Microphone capture on PulseAudio: per session a context and a record stream on the
// session's thread, float32 at the chosen format, connected corked and uncorked by start.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "capture_threads.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_capture/capture_samples.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_capture::capture {

microphone::SupportedConfig best_microphone_config(std::vector<microphone::SupportedConfig> formats) {
  if (formats.empty()) {
    throw tavmir::Error("No supported configs found")
        .context("Failed to get the best supported configuration for the microphone source");
  }
  std::stable_sort(formats.begin(), formats.end(), [](const auto& a, const auto& b) {
    return a.sample_rate != b.sample_rate ? a.sample_rate > b.sample_rate : a.channels > b.channels;
  });
  for (const auto& f : formats) {
    if (f.sample_rate == 48000 || f.sample_rate == 44100) return f;
  }
  return formats.front();
}

namespace detail {
namespace {

constexpr std::string_view kMicTarget = "tavmir_capture::windows::capture::microphone::session";
// Stamps follow the count of frames from the first block's measured instant, so blocks line
// up exactly; a measurement further than this from the count (a stall, an overrun) starts
// the count afresh. The latency readings of a source that delivers seconds at once swing by
// as much as its burst, so single readings are not trusted over the count.
//
// The latency is the age of the oldest unread frame (the start of the block peeked), from
// the server's timing of how much it has captured. That timing must be younger than the
// first block: taken before (at the connection, or a second ago) it misses what the source
// delivered since, and a source that hands over seconds at once would have its count start
// those seconds late. The first block therefore waits, unread, for a fresh timing update.
constexpr int64_t kMicResyncNanos = 2'500'000'000;

struct MicThread {
  SharedSource source;
  microphone::NativeMicrophoneSource mic;
  bool keep_system_effects = false;
  tavmir_shared_pool::SharedPool pool;
  PacketSender lane;
  ErrorSender errors;
  std::shared_ptr<Control> control;

  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_io_event* control_event = nullptr;
  std::vector<Request> requests{};
  std::optional<tavmir::Error> failure{};
  microphone::SupportedConfig config{};
  std::optional<int64_t> next_stamp{};
  // The count's start waits for timing taken after its block arrived.
  bool timing_requested = false;
  bool timing_fresh = false;

  void run();
  void body();
  void cleanup();
  void read_available();
  std::string server_error() const { return pa_strerror(pa_context_errno(context)); }
  void iterate() {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) throw tavmir::Error("The sound server's main loop failed");
  }
};

void on_control(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
  auto* t = static_cast<MicThread*>(data);
  for (Request r : t->control->take()) t->requests.push_back(r);
}

void on_read(pa_stream*, size_t, void* data) {
  auto* t = static_cast<MicThread*>(data);
  if (t->failure) return;
  try {
    t->read_available();
  } catch (const std::exception&) {
    t->failure = tavmir::Error::from_current();
  }
}

void on_timing(pa_stream*, int success, void* data) {
  auto* t = static_cast<MicThread*>(data);
  t->timing_requested = false;
  if (t->stream == nullptr) return;
  // A failed update leaves the old timing: better than holding the sound back.
  (void)success;
  t->timing_fresh = true;
  on_read(nullptr, 0, data);
}

void MicThread::read_available() {
  const uint32_t frame_bytes = uint32_t{config.channels} * 4;
  while (pa_stream_readable_size(stream) > 0) {
    if (!next_stamp && !timing_fresh) {
      if (!timing_requested) {
        pa_operation* op = pa_stream_update_timing_info(stream, on_timing, this);
        if (op == nullptr) throw tavmir::Error(server_error()).context("Failed to update the microphone's timing");
        pa_operation_unref(op);
        timing_requested = true;
      }
      return;
    }
    const void* data = nullptr;
    size_t nbytes = 0;
    if (pa_stream_peek(stream, &data, &nbytes) < 0) {
      throw tavmir::Error(server_error()).context("Error getting buffer for microphone capture");
    }
    if (nbytes == 0) break;
    struct Drop {
      pa_stream* s;
      ~Drop() { pa_stream_drop(s); }
    } drop{stream};
    if (data == nullptr) {  // a hole: the count starts afresh, with fresh timing
      next_stamp.reset();
      timing_fresh = false;
      continue;
    }
    const uint64_t frames = nbytes / frame_bytes;
    if (frames == 0) continue;
    const int64_t duration = static_cast<int64_t>(frames * 1'000'000'000ULL / config.sample_rate);
    pa_usec_t latency = 0;
    int negative = 0;
    int64_t lat_ns = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
      lat_ns = static_cast<int64_t>(latency) * 1000 * (negative ? -1 : 1);
    }
    int64_t stamp = tavmir_time::Time::now().value - lat_ns;
    if (next_stamp && std::llabs(*next_stamp - stamp) < kMicResyncNanos) stamp = *next_stamp;
    next_stamp = stamp + duration;
    timing_fresh = false;

    tavmir_shared_pool::SharedBuffer buffer = [&] {
      try {
        return pool.allocate(frames * frame_bytes);
      } catch (const std::exception&) {
        throw tavmir::Error::context_over(std::current_exception(), "Failed to allocate shared buffer");
      }
    }();
    std::memcpy(buffer.as_mut_slice().data(), data, frames * frame_bytes);
    auto sample = std::make_shared<const CaptureAudioSample>(std::move(buffer), tavmir_time::Time{stamp, 1'000'000'000},
                                                             frames, config.channels, config.sample_rate);
    try {
      lane.send(CapturePacket{CapturePacket::Audio{std::move(sample), source}});
    } catch (const tavmir_async::ChannelClosed& e) {
      tavmir_log::error(kMicTarget, "Error sending sample packet: {}", e.what());
    }
  }
}

void MicThread::run() {
  try {
    body();
  } catch (const std::exception&) {
    auto error = tavmir::Error::from_current();
    cleanup();
    control->close();
    report_failure(kMicTarget, "Error running microphone capture: ", error.long_form(), "Error sending error packet: ",
                   error, source, errors);
    return;
  }
  cleanup();
  control->close();
}

void MicThread::cleanup() {
  if (stream != nullptr) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
  if (control_event != nullptr) {
    pa_mainloop_get_api(loop)->io_free(control_event);
    control_event = nullptr;
  }
  if (context != nullptr) {
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
  if (loop != nullptr) {
    pa_mainloop_free(loop);
    loop = nullptr;
  }
}

void MicThread::body() {
  config = best_microphone_config(mic.formats());
  tavmir_log::info(kMicTarget, "Using config SupportedConfig {{ channels: {}, sample_rate: {} }} for microphone source {}",
                   config.channels, config.sample_rate, mic.name());
  tavmir_log::debug(kMicTarget, "Microphone {}: keep_system_effects {} has no counterpart on this system", mic.id(),
                    keep_system_effects);
  loop = pa_mainloop_new();
  if (loop == nullptr) throw tavmir::Error("Failed to create the sound server's main loop");
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  control_event = api->io_new(api, control->fd(), PA_IO_EVENT_INPUT, on_control, this);
  auto released = [&] {
    return std::find(requests.begin(), requests.end(), Request::Release) != requests.end();
  };

  context = pa_context_new(api, "tavmir");
  if (context == nullptr) throw tavmir::Error("Failed to create a sound server context");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) throw tavmir::Error(server_error());
  for (;;) {
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) throw tavmir::Error(server_error());
    if (released()) return;
    iterate();
  }

  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<uint8_t>(config.channels)};
  stream = pa_stream_new(context, "tavmir capture", &sample_format, nullptr);
  if (stream == nullptr) throw tavmir::Error(server_error());
  pa_stream_set_read_callback(stream, on_read, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = config.sample_rate / 100 * config.channels * 4;  // about 10 ms
  // Never moved to another source: a microphone that goes away ends its capture.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, mic.id().c_str(), &attr, flags) < 0) throw tavmir::Error(server_error());
  for (;;) {
    auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) throw tavmir::Error(server_error());
    if (released()) return;
    iterate();
  }

  // Wait for the first request.
  while (requests.empty()) iterate();
  Request first = requests.front();
  requests.erase(requests.begin());
  if (first != Request::Start) return;
  pa_operation* op = pa_stream_cork(stream, 0, nullptr, nullptr);
  if (op == nullptr) throw tavmir::Error(server_error()).context("Failed to start the audio client");
  pa_operation_unref(op);

  for (;;) {
    for (Request r : requests) {
      if (r != Request::Start) {
        tavmir_log::debug(kMicTarget, "Stopping microphone capture thread");
        return;
      }
    }
    requests.clear();
    if (failure) throw *failure;
    auto state = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(state)) throw tavmir::Error(server_error());
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) throw tavmir::Error(server_error());
    iterate();
  }
}

}  // namespace

MicrophoneSession::MicrophoneSession(const MicrophoneCaptureConfig& config, tavmir_shared_pool::SharedPool pool,
                                     PacketSender lane, ErrorSender errors) {
  auto mic = downcast<microphone::NativeMicrophoneSource>(config.source);
  if (!mic) throw tavmir::Error("Failed to downcast source to NativeMicrophoneSource");
  control_ = std::make_shared<Control>();
  auto thread = std::make_shared<MicThread>(MicThread{config.source, *mic, config.keep_system_effects, std::move(pool),
                                                      std::move(lane), std::move(errors), control_});
  tavmir::thread::spawn(thread_name("microphone-session-", config.source), [thread] { thread->run(); });
}

MicrophoneSession::~MicrophoneSession() {
  stop();
  control_->post(Request::Release);
}

void MicrophoneSession::start() {
  if (!control_->post(Request::Start)) throw tavmir::Error("sending on a closed channel");
}

void MicrophoneSession::stop() {
  if (!control_->post(Request::Stop)) {
    tavmir_log::error(kMicTarget, "Error sending stop request to microphone session: sending on a closed channel");
  }
}

}  // namespace detail
}  // namespace tavmir_capture::capture

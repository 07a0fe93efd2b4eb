// Microphone capture on PulseAudio: per session a context and a record stream on the
// session's thread, float32 at the chosen format, connected corked and uncorked by start.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "capture_threads.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_capture/capture_samples.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/repeats.hpp"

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

// The sound server hands over what it has, in fragments of any length (a few frames to a few
// milliseconds of a monitor, seconds at once of a source that delivers in bursts). They are
// gathered into blocks of kBlockMillis, each copied once into a pool buffer of one size,
// and the fragment length asked of the server is the same.
constexpr uint32_t kBlockMillis = 20;
// Blocks are stamped by microphone::BlockStamps from a measurement of the instant each
// fragment's first frame was captured, the capture instant of the oldest unread frame: the instant of the server's last timing, less the source's and the
// transport's latency and less what the server had captured beyond that frame. It is worked
// out from the timing as the server gave it, which agrees with the count within a few
// milliseconds even for a source that hands over seconds at once; the library's
// interpolated readings swing by as much as such a burst and smooth a jump over many
// seconds, so that after a stall they would pull the count along in steps, into the next
// take. The timing must be younger than the fragment: taken before, it misses what the
// source delivered since (a source that hands over seconds at once would have its count
// start those seconds late), and taken before a stall of this process it misses what the
// server dropped while nobody read (its queue holds seconds, not the stall), so that the
// sound after the stall would be counted on from before it. The first fragment, and any
// fragment whose timing is older than kMicTimingAgeNanos, waits unread for a fresh timing
// update.
// The library updates the timing on its own every second and a half.
constexpr int64_t kMicTimingAgeNanos = 2'000'000'000;

struct MicThread {
  SharedSource source;
  microphone::NativeMicrophoneSource mic;
  bool keep_system_effects = false;
  tavmir_shared_pool::SharedPool pool;
  PacketSender lane;
  ErrorSender errors;
  std::shared_ptr<Control> control;
  std::shared_ptr<ThreadFailure> failed;

  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_io_event* control_event = nullptr;
  std::vector<Request> requests{};
  std::optional<tavmir::Error> failure{};
  microphone::SupportedConfig config{};
  uint64_t block_frames = 0;
  std::optional<microphone::BlockStamps> stamps{};
  // The block being gathered: its buffer (none when the pool had none: its frames are
  // counted and left out), its stamp and the frames in it.
  std::optional<tavmir_shared_pool::SharedBuffer> block{};
  int64_t block_stamp = 0;
  uint64_t block_filled = 0;
  // The count's start waits for timing taken after its fragment arrived.
  bool timing_requested = false;
  bool timing_fresh = false;
  tavmir_log::RepeatLimiter repeats{};

  void run();
  void body();
  void cleanup();
  void read_available();
  // Takes in the frames of one fragment whose first frame was captured at `measured`.
  void gather(const uint8_t* data, uint64_t frames, int64_t measured);
  // The stamp of a block that starts at a frame captured at `measured`.
  int64_t stamp_block(int64_t measured);
  // Publishes the block gathered so far, full or not.
  void send_block();
  int64_t nanos_of_frames(uint64_t frames) const {
    return static_cast<int64_t>(static_cast<unsigned __int128>(frames) * 1'000'000'000 / config.sample_rate);
  }
  // Nanoseconds since the server's timing was current; none without usable timing.
  std::optional<int64_t> timing_age() const;
  // The capture instant of the oldest unread frame; none without usable timing.
  std::optional<int64_t> measured_start() const;
  void request_timing();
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

int64_t nanos_of(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1'000'000'000 + tv.tv_usec * 1000; }

int64_t realtime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<int64_t> MicThread::timing_age() const {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr) return std::nullopt;
  return realtime_now() - nanos_of(timing->timestamp);
}

std::optional<int64_t> MicThread::measured_start() const {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr || timing->read_index_corrupt != 0 || timing->write_index_corrupt != 0) return std::nullopt;
  // The timing's instant (the system clock's) on the monotonic clock of the stamps.
  const int64_t taken = tavmir_time::Time::now().value - (realtime_now() - nanos_of(timing->timestamp));
  const int64_t frame_bytes = int64_t{config.channels} * 4;
  const int64_t unread_frames = (timing->write_index - timing->read_index) / frame_bytes;
  const int64_t unread = unread_frames * 1'000'000'000 / static_cast<int64_t>(config.sample_rate);
  const int64_t latency = static_cast<int64_t>(timing->source_usec + timing->transport_usec) * 1000;
  return taken - latency - unread;
}

void MicThread::request_timing() {
  if (timing_requested) return;
  pa_operation* op = pa_stream_update_timing_info(stream, on_timing, this);
  if (op == nullptr) throw tavmir::Error(server_error()).context("Failed to update the microphone's timing");
  pa_operation_unref(op);
  timing_requested = true;
}

void MicThread::read_available() {
  const uint32_t frame_bytes = uint32_t{config.channels} * 4;
  while (pa_stream_readable_size(stream) > 0) {
    if (!timing_fresh) {
      const auto age = timing_age();
      if (!stamps->started() || !age || *age > kMicTimingAgeNanos) {
        request_timing();
        return;
      }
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
    if (data == nullptr) {  // a hole: what came before goes, and the count starts afresh, with fresh timing
      send_block();
      stamps->reset();
      timing_fresh = false;
      continue;
    }
    const uint64_t frames = nbytes / frame_bytes;
    if (frames == 0) continue;
    gather(static_cast<const uint8_t*>(data), frames, measured_start().value_or(tavmir_time::Time::now().value));
    timing_fresh = false;
  }
}

int64_t MicThread::stamp_block(int64_t measured) {
  const microphone::BlockStamps::Stamp stamp = stamps->next(measured);
  if (stamp.jumped) {
    if (auto left_out = repeats.admit("restart")) {
      tavmir_log::info(kMicTarget, "Microphone {}: the count of its frames starts afresh, {:.3f} s from where it was{}",
                       mic.name(), static_cast<double>(*stamp.jumped) / 1e9,
                       tavmir_log::RepeatLimiter::suffix(*left_out));
    }
  }
  return stamp.time;
}

void MicThread::gather(const uint8_t* data, uint64_t frames, int64_t measured) {
  const uint32_t frame_bytes = uint32_t{config.channels} * 4;
  uint64_t taken = 0;
  while (taken < frames) {
    if (block_filled == 0) {
      block_stamp = stamp_block(measured + nanos_of_frames(taken));
      block = allocate_or_leave_out(pool, block_frames * frame_bytes, kMicTarget, "block of microphone " + mic.name(),
                                    repeats);
    }
    const uint64_t n = std::min(frames - taken, block_frames - block_filled);
    if (block) std::memcpy(block->as_mut_slice().data() + block_filled * frame_bytes, data + taken * frame_bytes, n * frame_bytes);
    block_filled += n;
    stamps->count(n);
    taken += n;
    if (block_filled == block_frames) send_block();
  }
}

void MicThread::send_block() {
  const uint64_t frames = block_filled;
  block_filled = 0;
  if (!block || frames == 0) {
    block.reset();
    return;
  }
  auto sample = std::make_shared<const CaptureAudioSample>(std::move(*block), tavmir_time::Time{block_stamp, 1'000'000'000},
                                                           frames, config.channels, config.sample_rate);
  block.reset();
  try {
    lane.send(CapturePacket{CapturePacket::Audio{std::move(sample), source}});
  } catch (const tavmir_async::ChannelClosed& e) {
    if (auto left_out = repeats.admit("send")) {
      tavmir_log::error(kMicTarget, "Error sending sample packet: {}{}", e.what(), tavmir_log::RepeatLimiter::suffix(*left_out));
    }
  }
}

void MicThread::run() {
  try {
    body();
  } catch (const std::exception&) {
    auto error = tavmir::Error::from_current();
    cleanup();
    report_failure(kMicTarget, "Error running microphone capture: ", error.long_form(), "Error sending error packet: ",
                   error, source, errors, failed.get());
    control->close();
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
  block_frames = std::max<uint64_t>(1, uint64_t{config.sample_rate} * kBlockMillis / 1000);
  stamps.emplace(config.sample_rate, block_frames);
  attr.fragsize = static_cast<uint32_t>(block_frames * config.channels * 4);
  // Never moved to another source: a microphone that goes away ends its capture.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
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
                                     PacketSender lane, ErrorSender errors)
    : source_(config.source), errors_(errors) {
  auto mic = downcast<microphone::NativeMicrophoneSource>(config.source);
  if (!mic) throw tavmir::Error("Failed to downcast source to NativeMicrophoneSource");
  control_ = std::make_shared<Control>();
  failure_ = std::make_shared<ThreadFailure>();
  auto thread = std::make_shared<MicThread>(MicThread{config.source, *mic, config.keep_system_effects, std::move(pool),
                                                      std::move(lane), std::move(errors), control_, failure_});
  tavmir::thread::spawn(thread_name("microphone-session-", config.source), [thread] { thread->run(); });
}

MicrophoneSession::~MicrophoneSession() {
  // A thread that has ended (stopped before, or failed and said so) is what a release
  // expects: nothing to tell.
  (void)control_->post(Request::Stop);
  (void)control_->post(Request::Release);
}

void MicrophoneSession::start() {
  if (control_->post(Request::Start)) return;
  if (!tell_failure(*failure_, kMicTarget, source_, errors_)) throw tavmir::Error("sending on a closed channel");
}

void MicrophoneSession::stop() {
  if (!control_->post(Request::Stop)) {
    tavmir_log::error(kMicTarget, "Error sending stop request to microphone session: sending on a closed channel");
  }
}

}  // namespace detail
}  // namespace tavmir_capture::capture

namespace tavmir_capture::microphone {

int64_t BlockStamps::nanos(uint64_t frames) const {
  return static_cast<int64_t>(static_cast<unsigned __int128>(frames) * 1'000'000'000 / rate_);
}

BlockStamps::Stamp BlockStamps::next(int64_t measured) {
  std::optional<int64_t> jumped;
  if (origin_) {
    const int64_t expected = *origin_ + nanos(counted_);
    const int64_t error = measured - expected;
    if (std::llabs(error) < kResyncNanos) {
      error_average_ += (error - error_average_) / kSmoothingBlocks;
      const int64_t most = nanos(block_frames_) / kMaxStepShare;
      const int64_t step = std::clamp(error_average_, -most, most);
      *origin_ += step;
      error_average_ -= step;
      return {expected + step, std::nullopt};
    }
    jumped = error;
  }
  origin_ = measured;
  counted_ = 0;
  error_average_ = 0;
  return {measured, jumped};
}

}  // namespace tavmir_capture::microphone

/*
 * Finds the frame nearest to a media time by passing requests to a decode worker on its own thread
 * and keeping the frames it returns in a small buffer. A lookup in that buffer either finds a
 * frame or says on which side the time lies, and that decides between reading on and seeking.
 * Source and worker share no decoder state: requests go through a bounded queue, and each read
 * carries its own reply channel. When the worker ends, its channels close, which makes pending and
 * later requests fail until a seek starts a successor.
 */
#include "video/pipeline/source/video.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "tavmir_async/errors.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_render::video::pipeline::source {

namespace {

constexpr const char* kTarget = "tavmir_render::video::pipeline::source::video";
// Seconds before the wanted time at which seek tries to land, nearest first. For time 2.0 the
// positions are 1.9, 1.8, 1.5, 1.0 and 0, the last one clamped from -1.
constexpr std::array<double, 5> kSeekOffsets{0.1, 0.2, 0.5, 1.0, 3.0};
// Up to this many seconds past the newest frame, frame_at reads on instead of seeking: with the
// newest at 1.00, time 1.03 reads on and time 1.20 seeks.
constexpr double kMaxLag = 0.05;
// A frame earlier than this counts as the start of the file. It is accepted even when it is not
// before the wanted time, since no earlier frame can be sought for time 0.
constexpr double kZeroTime = 0.0001;
constexpr auto kRestartInterval = std::chrono::seconds(1);

using tavmir::Error;
using tavmir_decode::DecodedSample;

double seconds_of(const VideoSamplePtr& sample) {
  const auto time = sample->time();
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

// Must be called from within a catch block, because it wraps the exception in flight. A null
// `innermost` adds no context of its own, which is the case of a reply channel that closed.
[[noreturn]] void rethrow_read_error(const char* innermost) {
  Error error = innermost == nullptr ? Error::from_current() : Error::context_over(std::current_exception(), innermost);
  throw error.context("Failed to read video sample")
      .context("Failed to read video sample when loading frames until the specified time");
}

void decode_worker_thread(const tavmir_decode::DecoderOptions& options,
                          tavmir_async::mpsc::Receiver<DecodeRequest> requests) {
  // The receiver moves into the worker's body, so an error there also destroys it and closes the
  // queue; seek recognises an ended worker by that.
  try {
    run_decode_worker(options, std::move(requests));
  } catch (const std::exception&) {
    const Error error = Error::from_current();
    tavmir_log::error(kTarget, "Decode worker error: {:#}", error);
    // Crash reports are not sent by this build; the log line is the report.
  }
}

}  // namespace

std::string ClosestSample::debug_text() const {
  if (const auto* lagging = std::get_if<Lagging>(&value)) return fmt::format("Lagging({})", lagging->by);
  if (const auto* ahead = std::get_if<Ahead>(&value)) return fmt::format("Ahead({})", ahead->by);
  return fmt::format("Found({})", std::get<VideoSamplePtr>(value)->debug_text());
}

std::string decode_worker_name(const std::filesystem::path& path) {
  return "decode-worker-" + tavmir::utf8::to_lossy(path.filename().native());
}

// Waiting requests come before decoding ahead. One sample at most is decoded between two looks at
// the queue, so a request never waits for the whole read-ahead to fill.
void run_decode_worker(const tavmir_decode::DecoderOptions& options,
                       tavmir_async::mpsc::Receiver<DecodeRequest> requests) {
  auto decoder = tavmir_decode::create_decoder(options);
  std::deque<DecodedSample> ahead;
  bool end_of_file = false;
  for (;;) {
    std::optional<DecodeRequest> request = requests.try_recv();
    if (!request) {
      if (requests.is_terminated()) return;
      if (ahead.size() < kWorkerAhead && !end_of_file) {
        if (auto sample = decoder->next_sample()) {
          ahead.push_back(std::move(*sample));
        } else {
          end_of_file = true;
        }
        continue;
      }
      // Nothing is left to prepare: the read-ahead is full or the file has ended. Only here does
      // the thread sleep, until a request comes or the queue closes.
      request = requests.blocking_recv();
      if (!request) return;
    }
    if (auto* seek = std::get_if<DecodeRequest::Seek>(&request->value)) {
      decoder->seek(seek->seconds);
      // Samples decoded ahead belong to the old position, and an end reached there says nothing
      // about the new one.
      ahead.clear();
      end_of_file = false;
    } else if (auto* read = std::get_if<DecodeRequest::ReadSample>(&request->value)) {
      // Left empty, the answer means end of file. It stays that for every further read until a
      // seek, without asking the decoder again.
      std::optional<DecodedSample> answer;
      if (!ahead.empty()) {
        answer = std::move(ahead.front());
        ahead.pop_front();
      } else if (!end_of_file) {
        // A failure drops the reply unanswered: the source sees the channel closed.
        answer = decoder->next_sample();
        if (!answer) end_of_file = true;
      }
      if (!read->reply.send(std::move(answer))) return;
    } else {
      decoder->diagnostics();
    }
  }
}

VideoSource::State VideoSource::start_worker(const tavmir_decode::DecoderOptions& options,
                                             const std::string& thread_name,
                                             std::chrono::steady_clock::time_point now) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<DecodeRequest>(kRequestCapacity);
  State state{std::move(sender), {}, false, {}, now};
  state.worker = tavmir::thread::spawn(thread_name, [options, receiver = std::move(receiver)]() mutable {
    decode_worker_thread(options, std::move(receiver));
  });
  return state;
}

// The worker is started before the object exists, so a thread that cannot be started leaves no
// half-made source behind.
std::shared_ptr<VideoSource> VideoSource::create(tavmir_decode::DecoderOptions options, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  std::string name = decode_worker_name(options.path);
  State state = start_worker(options, name, clock());
  return std::shared_ptr<VideoSource>(new VideoSource(std::move(options), std::move(clock), std::move(state)));
}

// The thread name is taken from options_, as the parameter is already moved from; options_ must
// therefore stay declared before thread_name_.
VideoSource::VideoSource(tavmir_decode::DecoderOptions options, Clock clock, State state)
    : options_(std::move(options)), clock_(std::move(clock)), thread_name_(decode_worker_name(options_.path)),
      state_(std::move(state)) {}

VideoSource::~VideoSource() {
  // Nobody else holds the source now, so the lock is free.
  auto state = state_.try_lock();
  if (!state) return;
  auto worker = std::move((*state)->worker);
  (*state)->requests.reset();  // the worker's queue ends
  (*state)->buffer.clear();
  // The queue has to be closed before this join, or a worker asleep in blocking_recv would never
  // return.
  if (worker.joinable()) {
    try {
      worker.join();
    } catch (const std::exception&) {
      // A fatal stop of the worker was reported where it happened.
    }
  }
}

std::vector<double> VideoSource::buffered_times() {
  std::vector<double> out;
  if (auto state = state_.try_lock()) {
    for (const auto& sample : (*state)->buffer) out.push_back(seconds_of(sample));
  }
  return out;
}

tavmir_async::Task<VideoSamplePtr> VideoSource::frame_at(double t) {
  // Held across every wait below, so that the seeks and reads of two requests cannot mix and the
  // state reference stays valid.
  auto guard = co_await state_.lock();
  State& state = *guard;
  if (t < 0) {
    tavmir_log::warn(kTarget, "Time must be >= 0 for video source, but received {}", t);
    t = 0;
  }
  // First request, or an earlier one failed after its seek had emptied the buffer. The seek brings
  // a frame before t and load_until one after it, so the lookup has a pair to choose from.
  if (state.buffer.empty()) {
    co_await seek(state, t);
    co_await load_until(state, t);
  }

  ClosestSample first;
  try {
    first = closest_sample(state, t);
  } catch (const std::exception&) {
    throw Error::context_over(std::current_exception(), "Unable to find closest sample for frame_at");
  }
  if (auto* found = std::get_if<VideoSamplePtr>(&first.value)) co_return std::move(*found);

  const bool lagging = std::holds_alternative<ClosestSample::Lagging>(first.value);
  // Reading only moves forward, so a time before the buffer always needs a seek, while a small lag
  // is made up by the next reads.
  if (!lagging || std::get<ClosestSample::Lagging>(first.value).by > kMaxLag) co_await seek(state, t);
  co_await load_until(state, t);

  ClosestSample second;
  try {
    second = closest_sample(state, t);
  } catch (const std::exception&) {
    throw Error::context_over(std::current_exception(), lagging ? "Unable to get closest frame after lagging seek"
                                                                : "Unable to get closest frame after ahead seek");
  }
  if (auto* found = std::get_if<VideoSamplePtr>(&second.value)) co_return std::move(*found);
  debug_dump(state, "frame_at", t);
  throw Error(fmt::format("{}{}",
                          lagging ? "Unable to get frame after lagging seek: " : "Unable to get frame after ahead seek: ",
                          second.debug_text()));
}

tavmir_async::Task<void> VideoSource::seek(State& state, double t) {
  // A worker that ended (a decoding or seek error) gets a successor, at most once a second.
  if (state.requests->is_closed() && clock_() - state.started >= kRestartInterval) {
    tavmir_log::info(kTarget, "Restarting decode worker {}", thread_name_);
    auto old = std::move(state.worker);
    // The closed queue shows that the old worker is finishing, so this wait is for its last steps
    // only.
    if (old.joinable()) {
      try {
        old.join();
      } catch (const std::exception&) {
      }
    }
    // The fresh state also has an empty buffer. Within the first second after a start this branch
    // is skipped, and the send below fails with the closed channel instead.
    state = start_worker(options_, thread_name_, clock_());
  }
  for (const double offset : kSeekOffsets) {
    const double position = std::max(t - offset, 0.0);
    try {
      DecodeRequest request{DecodeRequest::Seek{position}};
      co_await state.requests->send(std::move(request));
    } catch (const tavmir_async::ChannelClosed&) {
      throw Error::context_over(std::current_exception(), "Decode worker seek request error")
          .context(fmt::format("Failed to seek to time {}", position));
    }
    // Each attempt starts from an empty buffer, which keeps frames of two positions from standing
    // side by side.
    state.buffer.clear();
    state.end_of_stream = false;
    const Read read = co_await read_next(state);
    if (read == Read::EndOfFile) co_return;
    // Landing exactly on t is not enough, because closest_sample reports an oldest frame at t as
    // ahead; the next, larger offset is tried.
    const double first = seconds_of(state.buffer.back());
    if (first < kZeroTime || first < t) co_return;
  }
  debug_dump(state, "seek_before", t);
  throw Error(fmt::format("Unable to seek before time {}", t));
}

// Reads at least one frame and stops strictly after t: with frames at 0.96, 1.00 and 1.04, time
// 1.00 reads up to 1.04. A newest frame equal to t would still count as lagging.
tavmir_async::Task<void> VideoSource::load_until(State& state, double t) {
  for (;;) {
    const Read read = co_await read_next(state);
    if (read == Read::EndOfFile || seconds_of(state.buffer.back()) > t) break;
  }
}

// Adds one video frame to the buffer, or marks the end of the stream and leaves the buffered
// frames in place. Samples of other kinds are skipped, each costing a request of its own.
tavmir_async::Task<VideoSource::Read> VideoSource::read_next(State& state) {
  for (;;) {
    auto [reply, answer] = tavmir_async::oneshot::channel<std::optional<DecodedSample>>();
    try {
      DecodeRequest request{DecodeRequest::ReadSample{std::move(reply)}};
      co_await state.requests->send(std::move(request));
    } catch (const tavmir_async::ChannelClosed&) {
      rethrow_read_error("Decode worker read sample request error");
    }
    std::optional<DecodedSample> sample;
    try {
      sample = co_await answer.recv();
    } catch (const tavmir_async::ChannelClosed&) {
      rethrow_read_error(nullptr);
    }
    if (!sample) {
      state.end_of_stream = true;
      co_return Read::EndOfFile;
    }
    auto* video = std::get_if<VideoSamplePtr>(&*sample);
    if (video == nullptr) continue;
    state.buffer.push_back(std::move(*video));
    // The oldest frame goes, so a long read forward keeps the frames nearest to the current
    // position.
    if (state.buffer.size() > kBufferedFrames) {
      const VideoSamplePtr dropped = std::move(state.buffer.front());
      state.buffer.pop_front();
      if (tavmir_log::level_enabled(tavmir_log::Level::Trace)) {
        tavmir_log::trace(kTarget,
                          "Dropped video sample in renderer source due to buffer overflow. Frame time: {}",
                          seconds_of(dropped));
      }
    }
    co_return Read::Sample;
  }
}

// Expects times in rising order. An empty buffer, or times that no pair encloses, ends in the dump
// and the error at the bottom.
ClosestSample VideoSource::closest_sample(const State& state, double x) const {
  const auto& buffer = state.buffer;
  if (!buffer.empty()) {
    const double oldest = seconds_of(buffer.front());
    if (oldest >= x) {
      if (oldest < kZeroTime) return {buffer.front()};
      return {ClosestSample::Ahead{oldest - x}};
    }
    const double newest = seconds_of(buffer.back());
    if (x >= newest) {
      // After the end no newer frame can come, so the last one answers every later time too.
      if (state.end_of_stream) return {buffer.back()};
      return {ClosestSample::Lagging{x - newest}};
    }
    for (std::size_t i = 0; i + 1 < buffer.size(); ++i) {
      const double a = seconds_of(buffer[i]);
      const double b = seconds_of(buffer[i + 1]);
      // A tie goes to the later frame: between 1.0 and 1.5, time 1.125 gives the first and 1.25
      // the second.
      if (a <= x && x <= b) return {b - x > x - a ? buffer[i] : buffer[i + 1]};
    }
  }
  debug_dump(state, "find_closest_sample", x);
  throw Error("Unable to find closest sample");
}

void VideoSource::debug_dump(const State& state, const char* request, double t) const {
  if (tavmir_log::level_enabled(tavmir_log::Level::Info)) {
    tavmir_log::info(kTarget,
                     "Dumping information to debug failed `{}` request (requested time: {}, EOF: {}, buffered "
                     "samples: {})",
                     request, t, state.end_of_stream, state.buffer.size());
    for (std::size_t i = 0; i < state.buffer.size(); ++i) {
      tavmir_log::info(kTarget, "-> {} at time {}", i, seconds_of(state.buffer[i]));
    }
  }
  DecodeRequest dump{DecodeRequest::Dump{}};
  // Sent without waiting, whatever the log level. A full or closed queue only loses the decoder's
  // diagnostics, and the caller's own error still goes out.
  if (state.requests) (void)state.requests->try_send(std::move(dump));
}

}  // namespace tavmir_render::video::pipeline::source

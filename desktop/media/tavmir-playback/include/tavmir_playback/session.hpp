#pragma once

// The playback session: plays a set of sample producers against a clock. It asks its
// providers for samples, takes them from their lanes, decides on every tick which frame is
// due and which audio may be handed on, and delivers both as events, with status and
// position. Its users steer it with play, pause and seek (a queue of 4).
//
// Each tick (1000 / frame rate ms, missed ticks delivered) asks for more when a lane is down
// to 15 of its 30 frames or 7 of its 15 blocks, waits while buffering for 3 frames and 7
// blocks, shows the frame in [t, t + 0.2 s], hands sound up to 0.1 s ahead, each block
// stamped with the instant it is `due` on the session's clock, and sends Time; Ended once
// per seek. The clock is a parameter (tests step it). A lane whose producer vanished is
// reported once and then counts as ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_playback/channel.hpp"

namespace tavmir_playback {

enum class ProviderKind : std::uint8_t { Video = 0, Audio = 1 };

// A producer the session drives. The futures are awaited inside the session's task: they
// only place a request with the producer, never wait long. Failures are thrown.
class SourceProvider {
 public:
  virtual ~SourceProvider() = default;
  virtual std::string name() const = 0;
  // Restart production at `time`; every later item carries `seek_id`.
  virtual tavmir_async::Task<void> seek(ProviderKind kind, double time, std::uint32_t seek_id) = 0;
  // The lane runs low: put more into it.
  virtual tavmir_async::Task<void> render(ProviderKind kind, double time) = 0;
};

class VideoSourceProvider : public virtual SourceProvider {
 public:
  virtual tavmir_async::Task<void> register_video_source(VideoSender regular, std::optional<VideoSender> urgent) = 0;
};

class AudioSourceProvider : public virtual SourceProvider {
 public:
  virtual tavmir_async::Task<void> register_audio_source(AudioSender sender) = 0;
};

struct PlaybackEvent {
  struct Playing {};
  struct Paused {};
  struct Ended {};
  struct AudioSample {
    std::string source;
    std::shared_ptr<const tavmir_sample::AudioSample> sample;
    // When the block's first frame is due on the session's clock: an output places it there.
    std::chrono::steady_clock::time_point due;
  };
  struct VideoSample {
    std::string source;
    std::shared_ptr<const tavmir_sample::VideoSample> sample;
    std::shared_ptr<const SampleMetadata> metadata;
  };
  struct Time {
    double time = 0;
  };
  struct Error {
    tavmir::Error error;
  };
  std::variant<Playing, Paused, Ended, AudioSample, VideoSample, Time, Error> value;
};

// The last frames a session's user sent on as pool references, held until `kHeld` more were
// sent; the pool then hands the buffer out again no sooner than its delay (a second) after
// that. A frame may wait longer than the delay in the lanes: counted from its hand-out, or
// let go at once, its buffer could be filled anew before the receiver opens it ("Shared
// buffer not found").
class SentFrames {
 public:
  static constexpr std::size_t kHeld = 4;
  void keep(std::shared_ptr<const tavmir_sample::VideoSample> frame) {
    frames_.push_back(std::move(frame));
    if (frames_.size() > kHeld) frames_.pop_front();
  }

 private:
  std::deque<std::shared_ptr<const tavmir_sample::VideoSample>> frames_;
};

// The session's clock: the monotonic clock in the product, a stepped one in tests.
using SessionClock = std::function<std::chrono::steady_clock::time_point()>;

struct SessionRequest {
  enum class Kind : std::uint8_t { Play, Pause, Seek };
  Kind kind = Kind::Play;
  double time = 0;
  std::uint64_t seek = 0;  // a seek's number, in the order they were asked for
};

// The seeks of a handle and its session's task. A seek that finds the queue full waits here
// in place of any older one that waits, and the task carries it out at its next tick; a
// queued seek older than what waits or was carried out is skipped.
struct SeekState {
  std::mutex mutex;
  std::uint64_t asked = 0;  // the number of the latest seek asked for
  std::uint64_t done = 0;   // the number of the latest seek carried out
  std::optional<SessionRequest> waiting;
};

class PlaybackSessionHandle {
 public:
  PlaybackSessionHandle(tavmir_async::CancellationToken cancel, tavmir_async::mpsc::Sender<SessionRequest> requests,
                        std::shared_ptr<SeekState> seeks);
  PlaybackSessionHandle(PlaybackSessionHandle&&) noexcept = default;
  PlaybackSessionHandle& operator=(PlaybackSessionHandle&&) noexcept = default;
  ~PlaybackSessionHandle() = default;

  // Never wait and never fail: a full queue or an ended session is logged and the request
  // dropped. A seek is never lost to a full queue: the latest such seek is carried out at
  // the session's next tick, after the seeks queued before it.
  void play() const;
  void pause() const;
  void seek(double time) const;

 private:
  void request(SessionRequest request, const char* what) const;
  // Raises the cancellation when the handle goes.
  struct State {
    State(tavmir_async::CancellationToken c, tavmir_async::mpsc::Sender<SessionRequest> r,
          std::shared_ptr<SeekState> s)
        : cancel(std::move(c)), requests(std::move(r)), seeks(std::move(s)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { cancel.cancel(); }
    tavmir_async::CancellationToken cancel;
    tavmir_async::mpsc::Sender<SessionRequest> requests;
    std::shared_ptr<SeekState> seeks;
  };
  std::unique_ptr<State> state_;
};

class PlaybackSession {
 public:
  using VideoProviders = std::vector<std::shared_ptr<VideoSourceProvider>>;
  using AudioProviders = std::vector<std::shared_ptr<AudioSourceProvider>>;

  // Registers lanes with every provider (video first, in order) and starts the session's
  // task on the current runtime. A registration failure is thrown and nothing keeps running.
  // `frame_rate` from 1 to 1000.
  static tavmir_async::Task<PlaybackSession> create(VideoProviders video, AudioProviders audio,
                                                    std::uint32_t frame_rate, SessionClock clock = {});

  // Once; then "events already taken".
  tavmir_async::mpsc::Receiver<PlaybackEvent> take_events();

  PlaybackSessionHandle handle;

 private:
  PlaybackSession(PlaybackSessionHandle handle, tavmir_async::mpsc::Receiver<PlaybackEvent> events);
  std::optional<tavmir_async::mpsc::Receiver<PlaybackEvent>> events_;
};

}  // namespace tavmir_playback

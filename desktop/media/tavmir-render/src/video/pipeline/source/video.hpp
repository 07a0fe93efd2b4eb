#pragma once

// The video source of one media file: a buffer of up to 10 decoded frames that answers
// requests for the frame nearest to a media time, reading forward or seeking when the
// buffer does not cover it. Decoding runs on a decode worker, a thread of its own
// ("decode-worker-<file name>") that owns the file's decoder and keeps up to 6 samples
// ahead. Requests of all layers that share a source are served one after the other.
//
// A worker that ended on a decoding or seek error is replaced by a new one (a new decoder)
// at the source's next seek, at most once a second, so a damaged stretch of a file does not
// fail the file for good.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_decode/decoder.hpp"
#include "video/pipeline/source/source.hpp"

namespace tavmir_render::video::pipeline::source {

struct DecodeRequest {
  struct Seek {
    double seconds;
  };
  struct ReadSample {
    tavmir_async::oneshot::Sender<std::optional<tavmir_decode::DecodedSample>> reply;
  };
  struct Dump {};
  std::variant<Seek, ReadSample, Dump> value;
};

// The answer of a buffer lookup.
struct ClosestSample {
  struct Lagging {
    double by;  // the requested time lies this far after the newest frame
  };
  struct Ahead {
    double by;  // the oldest frame lies this far after the requested time
  };
  std::variant<VideoSamplePtr, Lagging, Ahead> value;
  // "Found(...)", "Lagging(0.25)", "Ahead(0)"
  std::string debug_text() const;
};

inline constexpr std::size_t kRequestCapacity = 10;
inline constexpr std::size_t kBufferedFrames = 10;
inline constexpr std::size_t kWorkerAhead = 6;

class VideoSource final : public FrameSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the decode worker; the decoder is opened there, so a file that cannot be opened
  // shows as failing requests. Throws when the thread cannot be started.
  static std::shared_ptr<VideoSource> create(tavmir_decode::DecoderOptions options, Clock clock = {});
  // Closes the request queue and waits for the worker, which then ends at its next request.
  ~VideoSource() override;

  tavmir_async::Task<VideoSamplePtr> frame_at(double t) override;

  // The times of the buffered frames, oldest first (empty while a request runs).
  std::vector<double> buffered_times();

 private:
  struct State {
    // Empty only while the source is dropped.
    std::optional<tavmir_async::mpsc::Sender<DecodeRequest>> requests;
    std::deque<VideoSamplePtr> buffer;
    bool end_of_stream = false;
    tavmir::thread::JoinHandle<void> worker;
    std::chrono::steady_clock::time_point started;
  };
  enum class Read { Sample, EndOfFile };

  VideoSource(tavmir_decode::DecoderOptions options, Clock clock, State state);
  static State start_worker(const tavmir_decode::DecoderOptions& options, const std::string& thread_name,
                            std::chrono::steady_clock::time_point now);

  tavmir_async::Task<void> seek(State& state, double t);
  tavmir_async::Task<void> load_until(State& state, double t);
  tavmir_async::Task<Read> read_next(State& state);
  ClosestSample closest_sample(const State& state, double x) const;
  void debug_dump(const State& state, const char* request, double t) const;

  tavmir_decode::DecoderOptions options_;
  Clock clock_;
  std::string thread_name_;
  tavmir_async::Mutex<State> state_;
};

// The worker's body on its own thread: opens the decoder and serves requests until every
// sender is gone or a reply cannot be delivered; a decoder failure ends it with the error.
void run_decode_worker(const tavmir_decode::DecoderOptions& options,
                       tavmir_async::mpsc::Receiver<DecodeRequest> requests);

// "decode-worker-" and the file name of the path (lossy text, empty without one).
std::string decode_worker_name(const std::filesystem::path& path);

}  // namespace tavmir_render::video::pipeline::source

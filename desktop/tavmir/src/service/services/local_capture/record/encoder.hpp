#pragma once

// The encode worker: one thread per recorded source that writes its media file with an
// encoder (tavmir_encode), from re-timed video and audio samples (worker.hpp). At a pause
// the session asks it to flush: everything recorded so far reaches the file, so that a
// crash during the pause keeps it all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "service/services/local_capture/record/file_sync.hpp"
#include "service/services/local_capture/record/worker.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir::service::services::local_capture::record {

struct EncodeWorker;

// The pictures queued for an encode worker and the pace at which it takes them: what tells
// the capture that a source's pictures would wait too long for its encoder (handler.cpp), so
// that it leaves the next ones out before it copies them.
class PictureBacklog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct State;
  // A picture's place in the backlog, from its queuing until the worker takes it or its
  // request goes unread.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    // The worker begins on the picture: the time since the one before, if the worker has
    // been busy since, is its pace.
    void take();
    // The worker is done with the picture it took: the time since the take is what the
    // picture cost it (time_a_picture).
    void done();

   private:
    friend class PictureBacklog;
    Ticket(std::shared_ptr<State> state, std::chrono::steady_clock::time_point at);
    void leave(bool taken);
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point at_{};
    std::optional<std::chrono::steady_clock::time_point> taken_;
  };

  // The monotonic clock unless one is given (tests).
  explicit PictureBacklog(Clock clock = {});
  // A picture queued now.
  Ticket queued();
  // How long a picture queued now would wait: the longer of what the oldest waiting has
  // waited and the pictures waiting at the worker's pace (a tenth of a second each until
  // it is known); none when none waits.
  std::optional<std::chrono::nanoseconds> wait() const;
  // The pictures queued and not taken yet.
  std::size_t waiting() const;
  // The pictures queued so far.
  std::uint64_t queued_so_far() const;
  // What a picture costs the worker from its take until it is done with it, the mean of the
  // latest; none before one is done. Whatever waits or not: an encoder that keeps up costs
  // less than the time between its source's pictures, one behind more.
  std::optional<std::chrono::nanoseconds> time_a_picture() const;
  // The same of its usual pictures: one that costs more than twice the mean so far (a key
  // picture) counts as twice it, so that a few dear ones leave it as it was and a worker that
  // stays slow raises it within a few pictures.
  std::optional<std::chrono::nanoseconds> time_a_usual_picture() const;
  // Whether the worker is past its first picture: done with it, or let go of it. Until then
  // its pace is unknown, and its first picture may cost it much more than the others (its
  // codec opening).
  bool past_the_first() const;
  // The backlog's clock.
  std::chrono::steady_clock::time_point now() const;

 private:
  std::shared_ptr<State> state_;
};

struct EncodeWorkerRequest {
  struct Video {
    std::shared_ptr<const tavmir_sample::VideoSample> sample;
    // The picture's place in its worker's backlog, taken as the worker begins on it.
    std::shared_ptr<PictureBacklog::Ticket> queued;
  };
  struct Audio {
    std::shared_ptr<const tavmir_sample::AudioSample> sample;
  };
  struct Finalize {};
  // Everything sent so far into the file (the encoder drained, the fragment written).
  struct Flush {};
  std::variant<Video, Audio, Finalize, Flush> value;
};
using EncodeWorkerResponse = WorkerResponse;

// A running encode worker, as the session holds it. Dropping it detaches the thread and
// closes both queues: the worker then finishes its file on its own.
struct EncodeWorkerHandle {
  using Worker = EncodeWorker;
  tavmir::thread::JoinHandle<void> thread;
  std::string source_id;
  tavmir_async::mpsc::Sender<EncodeWorkerRequest> requests;
  tavmir_async::mpsc::Receiver<EncodeWorkerResponse> responses;
  // The pictures sent and not yet taken.
  std::shared_ptr<PictureBacklog> backlog = std::make_shared<PictureBacklog>();

  Offer send_video(std::shared_ptr<const tavmir_sample::VideoSample> sample) const;
  Offer send_audio(std::shared_ptr<const tavmir_sample::AudioSample> sample) const;
  Offer send_flush() const;
};

// The kind of the encode worker (worker.hpp). A sample that cannot be encoded ends the
// worker with "Failed to encode video sample" (or audio) and its cause, a failed flush with
// "Failed to flush the file", after finishing what the file holds where it can.
struct EncodeWorker {
  using Request = EncodeWorkerRequest;
  using Handle = EncodeWorkerHandle;
  using Options = tavmir_encode::EncoderOptions;
  using Output = std::unique_ptr<tavmir_encode::Encoder>;
  enum class ErrorKind { SkippedSample, WorkerCrashed, UnexpectedTermination, FinalizationError };
  static constexpr const char* kSkipped = "Skipped sample";
  static constexpr const char* kSkippedDebug = "SkippedSample";
  static constexpr const char* kThreadPrefix = "encode-worker-";
  static constexpr const char* kExitedEarly = "Encode worker thread exited before initialization response";
  static constexpr bool kLogsFinalization = true;

  static const std::filesystem::path& path(const Options& options) { return options.path; }
  static Output open(const Options& options);
  static void write(Output& encoder, Request request, const std::string& label);
  static std::optional<tavmir::Error> finish(Output& encoder);
  static std::optional<double> length(const Output& encoder) { return encoder->duration(); }
  static bool finish_after_failure(Output& encoder, const std::string& label);
  static void abandon(Output& encoder, const std::string& label);
  // A picture queued behind the one about to be sent is given to the encoder ahead
  // (Encoder::prepare_video), so that, where the options convert ahead, its conversion runs
  // while the codec works on the one before.
  static void ahead(Output& encoder, const Request& next);
  static const tavmir_async::mpsc::Sender<Request>& requests(const Handle& handle) { return handle.requests; }
};

// The session's errors of talking to an encode worker: "Skipped sample", "Worker crashed",
// "Unexpected termination", "Finalization error <cause>".
using EncodeWorkerError = WorkerError<EncodeWorker>;

// Starts an encode worker, its file in the syncs of `sync` (start_worker), and waits for its
// first answer; throws the worker's initialisation error, "Encode worker thread exited before
// initialization response", or "Unexpected response: <answer>".
tavmir_async::Task<EncodeWorkerHandle> start_encode_worker(tavmir_encode::EncoderOptions options, std::string id,
                                                           WorkerWaits waits = {},
                                                           std::shared_ptr<FileSync> sync = nullptr);

}  // namespace tavmir::service::services::local_capture::record

#pragma once

// The threads that write a recording's files, one thread per file: the encode worker of a
// recorded source's media file (encoder.hpp) and the cursor-encode worker of a cursor
// tracking file (cursor_encoder.hpp). Both are the one worker here, over a kind that says
// what it writes. Each is joined to the recording session by two bounded queues of
// kWorkerQueueCapacity (a sound file's requests kSoundWorkerQueueCapacity): requests in
// (samples or events, then Finalize) and answers out (initialisation, then finalisation).
// Samples are offered without waiting; a full queue loses the sample.
//
// Each worker creates its destination itself, exclusively and without following a link,
// before anything is written into it. A worker whose request queue closes before Finalize
// finishes its file on its own. A request that cannot be written (a full or failing drive)
// ends the worker: it finishes its file where it can, answers WriteFailed and closes its
// queues, and the session goes on with its other workers. The file is synced as it grows,
// off the worker's thread (file_sync.hpp), and by the worker with its folder once finished,
// whichever way it ends, before its last answer: a file told finished is on the drive, and
// a file whose last sync failed is told unfinished (to be repaired).
//
// A kind `W` gives:
// - `Request`, a variant holding `Finalize`; `Handle`, the session's end (`thread`,
//   `source_id`, the request sender, `responses`, in this order, and `using Worker = W`),
//   whose request sender `requests(handle)` returns;
// - `Options` and `path(options)`, the file; `Output`, what writes it, made by `open(options)`;
// - `write(output, request, label)` for every request but Finalize (throws when it cannot be
//   written), `finish(output)` (the failure of finishing, or none), `length(output)` (what
//   the finished file holds, in seconds, if the kind knows), `finish_after_failure(output,
//   label)` (after a failed write: whether the file could be finished) and `abandon(output,
//   label)` (the request queue closed before Finalize); and, if it has one, `ahead(output,
//   next)`: the request queued behind the one about to be written, shown before that write
//   (the worker takes it off the queue then, and writes it next), so that the kind may begin
//   on it while it writes the one before;
// - `ErrorKind` (its skip, then WorkerCrashed, UnexpectedTermination, FinalizationError),
//   `kSkipped` and `kSkippedDebug` (the skip's texts), `kThreadPrefix`, `kExitedEarly` (the
//   start's failure when the worker ends without an answer) and `kLogsFinalization` (whether
//   the session logs its wait for the worker and a fatal stop of it).

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/services/local_capture/record/file_sync.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir::service::services::local_capture::record {

// What a session gets when it offers a worker a sample or an event: the queue never waits.
using tavmir_async::mpsc::Offer;
using tavmir_async::mpsc::offer;

// A second of a screen's frames at 60 a second: an encoder held up that long loses nothing,
// as far as the screen's byte budget lets its frames wait here (the capture leaves pictures
// out past it: handler.hpp's capture_options), and as long as a picture queued would wait
// no more than the handler's bound (the encode worker's PictureBacklog).
inline constexpr std::size_t kWorkerQueueCapacity = 64;
// A sound file's worker: four seconds of a microphone's 20-ms blocks, as much as a
// microphone's lane holds (a sound server may hand over two seconds at once).
inline constexpr std::size_t kSoundWorkerQueueCapacity = 200;

// The encode workers' log target; the session's waits for its workers log there too.
inline constexpr std::string_view kEncoderLogTarget = "tavmir::service::services::local_capture::record::encoder";

// A worker's answers (both kinds of worker speak the same five). WriteFailed is its last,
// in place of the finalisation's: a request could not be written, and the worker has ended.
struct WorkerResponse {
  enum class Kind { InitializationSuccess, InitializationError, FinalizationSuccess, FinalizationError, WriteFailed };
  Kind kind = Kind::InitializationSuccess;
  std::optional<tavmir::Error> error;  // the three error kinds only
  // FinalizationSuccess, or WriteFailed of a file finished after the failure, of a worker
  // that knows it: what its finished file holds, in seconds.
  std::optional<double> duration = std::nullopt;
  // WriteFailed: whether the file was finished where the failure left it.
  bool finished = false;
};
// "InitializationSuccess", "FinalizationError(<the cause's debug text>)"
std::string debug_text(const WorkerResponse& response);

// How long the session waits for a worker's first answer and for each finalisation answer;
// past that the worker counts as crashed and is left to end on its own.
struct WorkerWaits {
  std::chrono::milliseconds initialization{10'000};
  std::chrono::milliseconds finalization{30'000};
};

// Creates the file exclusively, refusing a link or anything already there: "Destination
// already exists: <path>", or "<path>: <system error>". Gives it open for writing: the
// descriptor the file is synced through (file_sync.hpp).
int create_destination(const std::filesystem::path& path);

// The session's errors of talking to a worker of kind `W`; the texts are their display forms.
template <class W>
class WorkerError : public std::exception {
 public:
  using Kind = typename W::ErrorKind;
  explicit WorkerError(Kind kind, std::optional<tavmir::Error> cause = std::nullopt)
      : kind_(kind), cause_(std::move(cause)), text_(display(kind_, cause_)) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // "SkippedSample", ..., "FinalizationError(<the cause's debug text>)"
  std::string debug_text() const {
    switch (kind_) {
      case Kind::WorkerCrashed:
        return "WorkerCrashed";
      case Kind::UnexpectedTermination:
        return "UnexpectedTermination";
      case Kind::FinalizationError:
        return "FinalizationError(" + (cause_ ? cause_->long_form() : std::string()) + ")";
      default:
        return W::kSkippedDebug;
    }
  }

 private:
  static std::string display(Kind kind, const std::optional<tavmir::Error>& cause) {
    switch (kind) {
      case Kind::WorkerCrashed:
        return "Worker crashed";
      case Kind::UnexpectedTermination:
        return "Unexpected termination";
      case Kind::FinalizationError:
        return "Finalization error " + (cause ? cause->alternate_form() : std::string());
      default:
        return W::kSkipped;
    }
  }

  Kind kind_;
  std::optional<tavmir::Error> cause_;
  std::string text_;
};

// Starts a worker of kind `W` on the thread "<prefix><id>", its request queue of `capacity`,
// its file in the syncs of `sync` (a FileSync of its own when none is given), and waits for
// its first answer within `waits.initialization`: throws the worker's initialisation error,
// `kExitedEarly` (with the limit when no answer came in time), or "Unexpected response:
// <answer>".
template <class W>
tavmir_async::Task<typename W::Handle> start_worker(typename W::Options options, std::string id,
                                                    WorkerWaits waits, std::size_t capacity = kWorkerQueueCapacity,
                                                    std::shared_ptr<FileSync> sync = nullptr);

template <class Handle>
concept WorkerHandle = requires { typename Handle::Worker; };

// Finalisation in two halves, so that every worker finishes at the same time: ask (send
// Finalize, waiting for room), then wait for the answer and join the thread (on the
// blocking pool), which gives the finished file's length when the worker told it. Both
// throw the worker's WorkerError.
template <WorkerHandle Handle>
tavmir_async::Task<void> ask_to_finalize(Handle& handle, WorkerWaits waits = {});
template <WorkerHandle Handle>
tavmir_async::Task<std::optional<double>> await_finalization(Handle handle, WorkerWaits waits = {});

// What a worker answered before it ended on its own (WriteFailed), if it has: taken from its
// answers without waiting. None while it runs, or when it ended without an answer.
template <WorkerHandle Handle>
std::optional<WorkerResponse> failure_of(Handle& handle);
// Joins a worker that ended on its own (on the blocking pool); its fatal stop is logged.
template <WorkerHandle Handle>
tavmir_async::Task<void> await_end(Handle handle);

// All of them are defined in worker.cpp, for the two kinds.

}  // namespace tavmir::service::services::local_capture::record

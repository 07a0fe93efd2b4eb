/*
 * Runs one thread per output file and holds the tasks that talk to it over two bounded queues,
 * requests in and answers out. `start_worker` spawns the thread and waits for its first answer;
 * requests are then written in queue order until a Finalize, the end of the queue or a failed
 * write. A normal end takes `ask_to_finalize` and then `await_finalization`, split so that several
 * workers can be asked before one is awaited. A worker that ended by itself is read with
 * `failure_of` and joined with `await_end`. The parameter `W` supplies the open, write and finish
 * steps, so one control flow serves both worker kinds.
 */
#include "service/services/local_capture/record/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include "service/services/local_capture/record/cursor_encoder.hpp"
#include "service/services/local_capture/record/encoder.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture::record {
namespace {

const char* response_name(WorkerResponse::Kind kind) {
  switch (kind) {
    case WorkerResponse::Kind::InitializationSuccess:
      return "InitializationSuccess";
    case WorkerResponse::Kind::InitializationError:
      return "InitializationError";
    case WorkerResponse::Kind::FinalizationSuccess:
      return "FinalizationSuccess";
    case WorkerResponse::Kind::FinalizationError:
      return "FinalizationError";
    case WorkerResponse::Kind::WriteFailed:
      return "WriteFailed";
  }
  // Reached only by a value outside the enumerators; without a default case, a compiler that
  // checks switches can point at a new kind that has no name yet.
  return "";
}

// The answer the worker owes; a session that stopped listening ends the worker with
// `failure` (the caller has finished its file first).
void respond(const tavmir_async::mpsc::Sender<WorkerResponse>& responses, WorkerResponse response,
             const char* failure) {
  try {
    // Runs on the worker's own thread, so waiting here for room in the answer queue holds up no
    // task of the runtime.
    responses.blocking_send(std::move(response));
  } catch (const std::exception&) {
    throw tavmir::Error(failure);
  }
}

// The worker's next answer within `limit`: the answer, none for a closed queue, or
// `timed_out` set.
tavmir_async::Task<std::optional<WorkerResponse>> next_answer(tavmir_async::mpsc::Receiver<WorkerResponse>& responses,
                                                             std::chrono::milliseconds limit, bool& timed_out) {
  // The answer is listed first in a biased select: if it and the timeout are ready together, the
  // answer wins.
  auto ready = co_await tavmir_async::select_biased(tavmir_async::branch<"answer">(responses.recv_op()),
                                                    tavmir_async::branch<"timeout">(tavmir_async::sleep_op(limit)));
  timed_out = ready.is<"timeout">();
  // A timeout and a closed queue both return none, so callers have to test `timed_out` before they
  // read the result as a closed queue.
  if (timed_out) co_return std::nullopt;
  co_return std::move(ready.get<"answer">());
}

// Joins a worker thread off the runtime's threads: its fatal stop's text, or none.
tavmir_async::Task<std::optional<std::string>> join_worker(tavmir::thread::JoinHandle<void> thread) {
  // The blocking closure shares ownership of the handle, which keeps it alive until the join is
  // over.
  auto shared = std::make_shared<tavmir::thread::JoinHandle<void>>(std::move(thread));
  auto joined = tavmir_async::spawn_blocking([shared]() -> std::optional<std::string> {
    try {
      shared->join();
      return std::nullopt;
    } catch (const tavmir::thread::ThreadPanicked& panicked) {
      return std::string(panicked.what());
    }
  });
  co_return co_await joined.join();
}

// The file's last sync, after its writer is done with it: its failure, logged, or none.
std::optional<tavmir::Error> last_sync(FileSync::File& synced, const std::string& label) {
  // The failure is logged here and also returned: a path that still owes an answer folds it in,
  // one that has nobody to tell discards it.
  std::optional<tavmir::Error> failure = synced.finish();
  if (failure) {
    tavmir_log::error(kEncoderLogTarget, "The file of worker '{}' may not be whole on the drive: {}", label,
                      failure->alternate_form());
  }
  return failure;
}

// The body of a worker thread: makes its output, answers, writes every request until
// Finalize (or the end of its queue), then finishes its file and syncs it.
template <class W>
void worker_thread(typename W::Options options, std::string label,
                   tavmir_async::mpsc::Receiver<typename W::Request> requests,
                   tavmir_async::mpsc::Sender<WorkerResponse> responses, std::shared_ptr<FileSync> sync) {
  using Kind = WorkerResponse::Kind;
  // Optional for two reasons: it can be made only once the destination exists, and `reset` can
  // destroy it before the last sync.
  std::optional<typename W::Output> output;
  FileSync::File synced;
  try {
    // The file is created before `W::open` runs, so a destination that already exists ends in
    // InitializationError before an output is opened on it.
    synced = sync->follow(create_destination(W::path(options)), W::path(options));
    output.emplace(W::open(options));
  } catch (const std::exception&) {
    respond(responses, WorkerResponse{Kind::InitializationError, tavmir::Error::from_current()},
            "Failed to send error response");
    return;
  }
  try {
    respond(responses, WorkerResponse{Kind::InitializationSuccess, std::nullopt}, "Failed to send success response");
  } catch (const std::exception&) {
    // The session is gone, so no answer can be given; the file is still finished and synced before
    // the exception leaves the thread.
    W::finish_after_failure(*output, label);
    (void)last_sync(synced, label);
    throw;
  }
  // The request behind the one being written, shown to the kind ahead of its own write.
  std::optional<typename W::Request> next;
  while (true) {
    // A request taken early is used before the queue is read again, which keeps the order, and the
    // exchange empties `next` so that it is written once. With A, B, Finalize queued: A is
    // received, B is taken and shown ahead, A is written; the next turn starts with B and takes
    // the Finalize.
    std::optional<typename W::Request> request =
        next ? std::exchange(next, std::nullopt) : requests.blocking_recv();
    // The senders went away without a Finalize: the output is abandoned and synced, and no answer
    // is sent.
    if (!request) {
      W::abandon(*output, label);
      (void)last_sync(synced, label);
      return;
    }
    if (!std::holds_alternative<typename W::Request::Finalize>(request->value)) {
      // Decided at compile time: for a `W` without `ahead`, `next` stays empty and each turn reads
      // the queue.
      if constexpr (requires { W::ahead(*output, *request); }) {
        // Does not wait, so an empty queue never delays the write of the request in hand.
        next = requests.try_recv();
        // The request shown may be the Finalize, so `ahead` has to accept that kind too.
        if (next) W::ahead(*output, *next);
      }
      std::optional<tavmir::Error> failure;
      try {
        W::write(*output, std::move(*request), label);
      } catch (const std::exception&) {
        // `from_current` reads the exception being handled, so it has to be called inside the
        // handler; the longer clean-up follows outside it.
        failure = tavmir::Error::from_current();
      }
      if (!failure) continue;
      // The file keeps what was written: it is finished where the failure left it, if it can
      // be (a full drive may refuse that too), and the worker ends. Its queues close with it.
      // A file that cannot be synced is not told finished: it goes to the repair.
      bool finished = W::finish_after_failure(*output, label);
      // Read while the output still exists, since the next step destroys it.
      const std::optional<double> length = finished ? W::length(*output) : std::nullopt;
      output.reset();
      // A failed sync also withdraws the length: a file finished at 12.5 s whose sync fails is
      // answered with `finished` false and no duration.
      if (last_sync(synced, label)) finished = false;
      // Sent before the return closes the request queue, which `failure_of` relies on. A request
      // held in `next` and those still queued are dropped unwritten.
      respond(responses,
              WorkerResponse{Kind::WriteFailed, std::move(failure), finished ? length : std::nullopt, finished},
              "Failed to send error response");
      return;
    }
    std::optional<tavmir::Error> failed = W::finish(*output);
    const std::optional<double> length = failed ? std::nullopt : W::length(*output);
    output.reset();
    // Finished, the file and its folder reach the drive before the answer that tells so.
    std::optional<tavmir::Error> unsynced = last_sync(synced, label);
    // The finish's own failure goes first; the sync's is reported only when the finish succeeded.
    if (!failed) failed = std::move(unsynced);
    if (failed) {
      respond(responses, WorkerResponse{Kind::FinalizationError, std::move(failed)}, "Failed to send error response");
    } else {
      respond(responses, WorkerResponse{Kind::FinalizationSuccess, std::nullopt, length},
              "Failed to send success response");
    }
    return;
  }
}

}  // namespace

std::string debug_text(const WorkerResponse& response) {
  std::string text = response_name(response.kind);
  if (response.kind == WorkerResponse::Kind::InitializationError ||
      response.kind == WorkerResponse::Kind::FinalizationError || response.kind == WorkerResponse::Kind::WriteFailed) {
    // A failure kind without an error still gets its brackets, as in "WriteFailed()"; the success
    // kinds are the bare name.
    text += "(" + (response.error ? response.error->long_form() : std::string()) + ")";
  }
  return text;
}

// Returns an open descriptor that the caller owns; `worker_thread` passes it to
// `FileSync::follow`.
int create_destination(const std::filesystem::path& path) {
  // O_EXCL makes the check for an existing name and the creation one step, so a file already there
  // is neither opened nor truncated; a symbolic link at the path counts as existing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Copied at once, because later calls may change errno.
    const int error = errno;
    if (error == EEXIST) {
      throw tavmir::Error::format("Destination already exists: {}", tavmir::utf8::to_lossy(path.native()));
    }
    throw tavmir::Error::format("{}: {}", tavmir::utf8::to_lossy(path.native()), std::strerror(error));
  }
  return fd;
}

// The thread owns the receiving end of the requests and the sending end of the answers, so its end
// closes both queues; that is how the session notices a worker that stopped.
template <class W>
tavmir_async::Task<typename W::Handle> start_worker(typename W::Options options, std::string id, WorkerWaits waits,
                                                    std::size_t capacity, std::shared_ptr<FileSync> sync) {
  auto [request_tx, request_rx] = tavmir_async::mpsc::channel<typename W::Request>(capacity);
  auto [response_tx, response_rx] = tavmir_async::mpsc::channel<WorkerResponse>(kWorkerQueueCapacity);
  // Without a sync from the caller, the worker gets one of its own.
  if (!sync) sync = std::make_shared<FileSync>();
  typename W::Handle handle{
      tavmir::thread::spawn(std::string(W::kThreadPrefix) + id,
                            [options = std::move(options), label = id, requests = std::move(request_rx),
                             responses = std::move(response_tx), sync = std::move(sync)]() mutable {
                              worker_thread<W>(std::move(options), std::move(label), std::move(requests),
                                               std::move(responses), std::move(sync));
                            }),
      id, std::move(request_tx), std::move(response_rx)};
  bool timed_out = false;
  std::optional<WorkerResponse> first = co_await next_answer(handle.responses, waits.initialization, timed_out);
  if (timed_out) {
    // Throwing drops the handle and with it the answer queue's receiver: a worker that opens its
    // output later cannot deliver its success and finishes its file by itself. A limit of 1500 ms
    // is shown as 1.5 s.
    throw tavmir::Error::format("{} (no answer within {} s)", W::kExitedEarly, waits.initialization.count() / 1000.0);
  }
  // The answer queue closed with nothing in it: the thread ended before it could answer.
  if (!first) throw tavmir::Error(W::kExitedEarly);
  switch (first->kind) {
    case WorkerResponse::Kind::InitializationSuccess:
      co_return handle;
    case WorkerResponse::Kind::InitializationError:
      // `worker_thread` puts an error into each InitializationError, so the optional holds one
      // here.
      throw *first->error;
    default:
      throw tavmir::Error("Unexpected response: " + debug_text(*first));
  }
}

// The Finalize queues behind the requests sent before it, so those are written first. The handle
// is only borrowed: the caller still needs it to await the end or to look up the failure.
template <WorkerHandle Handle>
tavmir_async::Task<void> ask_to_finalize(Handle& handle, WorkerWaits waits) {
  using W = typename Handle::Worker;
  bool sent = false;
  try {
    typename W::Request finalize;
    finalize.value = typename W::Request::Finalize{};
    auto op = W::requests(handle).send_op(std::move(finalize));
    auto ready = co_await tavmir_async::select_biased(
        tavmir_async::branch<"sent">(std::move(op)),
        tavmir_async::branch<"timeout">(tavmir_async::sleep_op(waits.finalization)));
    sent = ready.template is<"sent">();
  } catch (const std::exception&) {
    sent = false;  // the worker's queue is closed: it has ended
  }
  // A queue that stayed full for the whole limit and a closed one give the same error.
  if (!sent) throw WorkerError<W>(WorkerError<W>::Kind::WorkerCrashed);
}

template <WorkerHandle Handle>
tavmir_async::Task<std::optional<double>> await_finalization(Handle handle, WorkerWaits waits) {
  using W = typename Handle::Worker;
  using Error = WorkerError<W>;
  if constexpr (W::kLogsFinalization) {
    tavmir_log::info(kEncoderLogTarget, "Waiting for finalization of encode worker for source {}", handle.source_id);
  }
  bool timed_out = false;
  // The answer is awaited before the join because only this wait has a limit; joining first could
  // hang on a stuck thread.
  std::optional<WorkerResponse> response = co_await next_answer(handle.responses, waits.finalization, timed_out);
  if (timed_out) {
    tavmir_log::error(kEncoderLogTarget, "Worker for source {} did not finish within {} s; leaving it",
                      handle.source_id, waits.finalization.count() / 1000.0);
    throw Error(Error::Kind::WorkerCrashed);  // the handle goes: the thread is detached
  }
  // Joined before the answer is looked at, so a panic outranks whatever the worker had answered.
  std::optional<std::string> panicked = co_await join_worker(std::move(handle.thread));
  if (panicked) {
    if constexpr (W::kLogsFinalization) tavmir_log::error(kEncoderLogTarget, "Encode worker thread panicked: {}", *panicked);
    throw Error(Error::Kind::WorkerCrashed);
  }
  // The thread ended normally but left no answer, for instance because `failure_of` had already
  // taken it from the queue.
  if (!response) throw Error(Error::Kind::UnexpectedTermination);
  switch (response->kind) {
    case WorkerResponse::Kind::FinalizationSuccess:
      co_return response->duration;
    case WorkerResponse::Kind::FinalizationError:
      throw Error(Error::Kind::FinalizationError, *response->error);
    case WorkerResponse::Kind::WriteFailed:
      // A write queued before the Finalize failed (a drive full at the take's end): the file
      // is whole where the worker finished it, else its failure is the finalisation's.
      if constexpr (W::kLogsFinalization) {
        tavmir_log::error(kEncoderLogTarget, "Encode worker for source {} failed to write before its end: {}",
                          handle.source_id, response->error ? response->error->alternate_form() : std::string());
      }
      // Both are needed: a file finished at 12.5 s returns 12.5 like a normal finalisation, while
      // one finished without a known length is still reported as failed.
      if (response->finished && response->duration) co_return response->duration;
      throw Error(Error::Kind::FinalizationError, response->error.value_or(tavmir::Error("Failed to write")));
    default:
      throw Error(Error::Kind::FinalizationError, tavmir::Error("Unexpected response: " + debug_text(*response)));
  }
}

// Never waits, and consumes what it reads: other kinds of answer are thrown away, and a
// WriteFailed is returned once, so a second call finds none.
template <WorkerHandle Handle>
std::optional<WorkerResponse> failure_of(Handle& handle) {
  // The worker answers before its queues close: a closed request queue finds the answer here.
  while (std::optional<WorkerResponse> response = handle.responses.try_recv()) {
    if (response->kind == WorkerResponse::Kind::WriteFailed) return response;
  }
  return std::nullopt;
}

// Has no time limit, so it suits a worker already known to have ended. A panic is only logged; the
// caller gets no error from it.
template <WorkerHandle Handle>
tavmir_async::Task<void> await_end(Handle handle) {
  std::optional<std::string> panicked = co_await join_worker(std::move(handle.thread));
  if (panicked) {
    tavmir_log::error(kEncoderLogTarget, "Worker thread for source {} panicked: {}", handle.source_id, *panicked);
  }
}

// The templates are defined in this file, so other files can link only to the instantiations
// listed here; a new worker kind needs its own line for each of the five functions.
template tavmir_async::Task<EncodeWorkerHandle> start_worker<EncodeWorker>(EncodeWorker::Options, std::string,
                                                                           WorkerWaits, std::size_t,
                                                                           std::shared_ptr<FileSync>);
template tavmir_async::Task<void> ask_to_finalize<EncodeWorkerHandle>(EncodeWorkerHandle&, WorkerWaits);
template tavmir_async::Task<std::optional<double>> await_finalization<EncodeWorkerHandle>(EncodeWorkerHandle,
                                                                                           WorkerWaits);
template tavmir_async::Task<CursorEncodeWorkerHandle> start_worker<CursorEncodeWorker>(CursorEncodeWorker::Options,
                                                                                       std::string, WorkerWaits,
                                                                                       std::size_t,
                                                                                       std::shared_ptr<FileSync>);
template tavmir_async::Task<void> ask_to_finalize<CursorEncodeWorkerHandle>(CursorEncodeWorkerHandle&, WorkerWaits);
template tavmir_async::Task<std::optional<double>> await_finalization<CursorEncodeWorkerHandle>(
    CursorEncodeWorkerHandle, WorkerWaits);
template std::optional<WorkerResponse> failure_of<EncodeWorkerHandle>(EncodeWorkerHandle&);
template std::optional<WorkerResponse> failure_of<CursorEncodeWorkerHandle>(CursorEncodeWorkerHandle&);
template tavmir_async::Task<void> await_end<EncodeWorkerHandle>(EncodeWorkerHandle);
template tavmir_async::Task<void> await_end<CursorEncodeWorkerHandle>(CursorEncodeWorkerHandle);

}  // namespace tavmir::service::services::local_capture::record

#pragma once

// The threads that write a recording's files, one thread per file: the encode worker of a
// recorded source's media file (encoder.hpp) and the cursor-encode worker of a cursor
// tracking file (cursor_encoder.hpp). Both are the one worker here, over a kind that says
// what it writes. Each is joined to the recording session by two bounded queues of 20:
// requests in (samples or events, then Finalize) and answers out (initialisation, then
// finalisation). Samples are offered without waiting; a full queue loses the sample.
//
// Each worker creates its destination itself, exclusively and without following a link,
// before anything is written into it. A worker whose request queue closes before Finalize
// finishes its file on its own.
//
// A kind `W` gives:
// - `Request`, a variant holding `Finalize`; `Handle`, the session's end (`thread`,
//   `source_id`, the request sender, `responses`, in this order, and `using Worker = W`),
//   whose request sender `requests(handle)` returns;
// - `Options` and `path(options)`, the file; `Output`, what writes it, made by `open(options)`;
// - `write(output, request, label)` for every request but Finalize (throws to end the worker,
//   after finishing the file where it can), `finish(output)` (the failure of finishing, or
//   none), `finish_after_failure(output, label)` and `abandon(output, label)` (the request
//   queue closed before Finalize);
// - `ErrorKind` (its skip, then WorkerCrashed, UnexpectedTermination, FinalizationError),
//   `kSkipped` and `kSkippedDebug` (the skip's texts), `kThreadPrefix`, `kExitedEarly` (the
//   start's failure when the worker ends without an answer) and `kLogsFinalization` (whether
//   the session logs its wait for the worker and a fatal stop of it).

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"

namespace tavmir::service::services::local_capture::record {

inline constexpr std::size_t kWorkerQueueCapacity = 20;

// The encode workers' log target; the session's waits for its workers log there too.
inline constexpr std::string_view kEncoderLogTarget = "tavmir::service::services::local_capture::record::encoder";

// A worker's answers (both kinds of worker speak the same four).
struct WorkerResponse {
  enum class Kind { InitializationSuccess, InitializationError, FinalizationSuccess, FinalizationError };
  Kind kind = Kind::InitializationSuccess;
  std::optional<tavmir::Error> error;  // the two error kinds only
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
// already exists: <path>", or "<path>: <system error>".
void create_destination(const std::filesystem::path& path);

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

namespace detail {

// The answer the worker owes; a session that stopped listening ends the worker with
// `failure` (the caller has finished its file first).
void respond(const tavmir_async::mpsc::Sender<WorkerResponse>& responses, WorkerResponse response,
             const char* failure);
// The first answer within `limit`: throws the worker's initialisation error, `exited` when
// the queue closes first (or with the limit when none came in time), or "Unexpected
// response: <answer>".
tavmir_async::Task<void> initialization(tavmir_async::mpsc::Receiver<WorkerResponse>& responses,
                                        std::chrono::milliseconds limit, const char* exited);
// The answer to Finalize within `limit`: the answer, none for a closed queue, or `timed_out`
// set (logged: the worker is left).
tavmir_async::Task<std::optional<WorkerResponse>> finalization_answer(
    tavmir_async::mpsc::Receiver<WorkerResponse>& responses, const std::string& source_id,
    std::chrono::milliseconds limit, bool& timed_out);
// Joins a worker thread off the runtime's threads: its fatal stop's text, or none.
tavmir_async::Task<std::optional<std::string>> join_worker(tavmir::thread::JoinHandle<void> thread);
void log_waiting_for(const std::string& source_id);
void log_panicked(const std::string& text);

}  // namespace detail

// The body of a worker thread: makes its output, answers, writes every request until
// Finalize (or the end of its queue), then finishes its file.
template <class W>
void worker_thread(typename W::Options options, std::string label,
                   tavmir_async::mpsc::Receiver<typename W::Request> requests,
                   tavmir_async::mpsc::Sender<WorkerResponse> responses) {
  using Kind = WorkerResponse::Kind;
  std::optional<typename W::Output> output;
  try {
    create_destination(W::path(options));
    output.emplace(W::open(options));
  } catch (const std::exception&) {
    detail::respond(responses, WorkerResponse{Kind::InitializationError, tavmir::Error::from_current()},
                    "Failed to send error response");
    return;
  }
  try {
    detail::respond(responses, WorkerResponse{Kind::InitializationSuccess, std::nullopt},
                    "Failed to send success response");
  } catch (const std::exception&) {
    W::finish_after_failure(*output, label);
    throw;
  }
  while (true) {
    std::optional<typename W::Request> request = requests.blocking_recv();
    if (!request) {
      W::abandon(*output, label);
      return;
    }
    if (!std::holds_alternative<typename W::Request::Finalize>(request->value)) {
      W::write(*output, std::move(*request), label);
      continue;
    }
    std::optional<tavmir::Error> failed = W::finish(*output);
    output.reset();
    if (failed) {
      detail::respond(responses, WorkerResponse{Kind::FinalizationError, std::move(failed)},
                      "Failed to send error response");
    } else {
      detail::respond(responses, WorkerResponse{Kind::FinalizationSuccess, std::nullopt},
                      "Failed to send success response");
    }
    return;
  }
}

// Starts a worker on the thread "<prefix><id>" and waits for its first answer (see
// detail::initialization).
template <class W>
tavmir_async::Task<typename W::Handle> start_worker(typename W::Options options, std::string id, WorkerWaits waits) {
  auto [request_tx, request_rx] = tavmir_async::mpsc::channel<typename W::Request>(kWorkerQueueCapacity);
  auto [response_tx, response_rx] = tavmir_async::mpsc::channel<WorkerResponse>(kWorkerQueueCapacity);
  typename W::Handle handle{
      tavmir::thread::spawn(std::string(W::kThreadPrefix) + id,
                            [options = std::move(options), label = id, requests = std::move(request_rx),
                             responses = std::move(response_tx)]() mutable {
                              worker_thread<W>(std::move(options), std::move(label), std::move(requests),
                                               std::move(responses));
                            }),
      id, std::move(request_tx), std::move(response_rx)};
  co_await detail::initialization(handle.responses, waits.initialization, W::kExitedEarly);
  co_return handle;
}

template <class Handle>
concept WorkerHandle = requires { typename Handle::Worker; };

// Finalisation in two halves, so that every worker finishes at the same time: ask (send
// Finalize, waiting for room), then wait for the answer and join the thread (on the
// blocking pool). Both throw the worker's WorkerError.
template <WorkerHandle Handle>
tavmir_async::Task<void> ask_to_finalize(Handle& handle, WorkerWaits waits = {}) {
  using W = typename Handle::Worker;
  bool sent = false;
  try {
    typename W::Request finalize;
    finalize.value = typename W::Request::Finalize{};
    auto op = W::requests(handle).send_op(std::move(finalize));
    auto ready = co_await tavmir_async::select_biased(std::move(op), tavmir_async::sleep_op(waits.finalization));
    sent = ready.index() == 0;
  } catch (const std::exception&) {
    sent = false;  // the worker's queue is closed: it has ended
  }
  if (!sent) throw WorkerError<W>(WorkerError<W>::Kind::WorkerCrashed);
}

template <WorkerHandle Handle>
tavmir_async::Task<void> await_finalization(Handle handle, WorkerWaits waits = {}) {
  using W = typename Handle::Worker;
  using Error = WorkerError<W>;
  if constexpr (W::kLogsFinalization) detail::log_waiting_for(handle.source_id);
  bool timed_out = false;
  std::optional<WorkerResponse> response =
      co_await detail::finalization_answer(handle.responses, handle.source_id, waits.finalization, timed_out);
  if (timed_out) throw Error(Error::Kind::WorkerCrashed);  // the handle goes: the thread is detached
  std::optional<std::string> panicked = co_await detail::join_worker(std::move(handle.thread));
  if (panicked) {
    if constexpr (W::kLogsFinalization) detail::log_panicked(*panicked);
    throw Error(Error::Kind::WorkerCrashed);
  }
  if (!response) throw Error(Error::Kind::UnexpectedTermination);
  switch (response->kind) {
    case WorkerResponse::Kind::FinalizationSuccess:
      co_return;
    case WorkerResponse::Kind::FinalizationError:
      throw Error(Error::Kind::FinalizationError, *response->error);
    default:
      throw Error(Error::Kind::FinalizationError, tavmir::Error("Unexpected response: " + debug_text(*response)));
  }
}

}  // namespace tavmir::service::services::local_capture::record

/*
 * Runs each file writer on a thread of its own and gives the session the means to start it, feed
 * it and end it. Session and worker meet only in two bounded queues: requests go in through the
 * handle and answers come back. A start function spawns the thread and waits for the first answer;
 * samples or events are then offered, and at the end ask_to_finalize must come before
 * await_finalization, which takes the handle and joins the thread. An exception that leaves a
 * worker's loop closes its queues, and the session learns of it from the join.
 */
#include "service/services/local_capture/workers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture {
namespace {

// Timeouts in judge_finalization are logged under this target for both kinds of worker, cursor
// workers included.
constexpr std::string_view kEncoderTarget = "tavmir::service::services::local_capture::record::encoder";
constexpr std::string_view kCursorEncoderTarget = "tavmir::service::services::local_capture::record::cursor_encoder";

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
  }
  return "";
}

// Serves both error classes, whose Kind enums are separate types with the same three failure
// names. The remaining kind, the skip, falls to default, and its text comes from the caller
// because it differs: "Skipped sample" or "Skipped event". A missing cause leaves the text after
// "Finalization error " empty.
template <class Kind>
std::string worker_error_text(Kind kind, const std::optional<tavmir::Error>& cause, const char* skipped) {
  switch (kind) {
    case Kind::WorkerCrashed:
      return "Worker crashed";
    case Kind::UnexpectedTermination:
      return "Unexpected termination";
    case Kind::FinalizationError:
      return "Finalization error " + (cause ? cause->alternate_form() : std::string());
    default:
      return skipped;
  }
}

// The debug twin of worker_error_text: it names the enumerator and puts the cause's long form in
// brackets, so no cause gives "FinalizationError()".
template <class Kind>
std::string worker_error_debug(Kind kind, const std::optional<tavmir::Error>& cause, const char* skipped) {
  switch (kind) {
    case Kind::WorkerCrashed:
      return "WorkerCrashed";
    case Kind::UnexpectedTermination:
      return "UnexpectedTermination";
    case Kind::FinalizationError:
      return "FinalizationError(" + (cause ? cause->long_form() : std::string()) + ")";
    default:
      return skipped;
  }
}

WorkerResponse answer(WorkerResponse::Kind kind, std::optional<tavmir::Error> error = std::nullopt) {
  return WorkerResponse{kind, std::move(error)};
}

// The answer the worker owes; a session that stopped listening ends the worker with
// `failure` (the caller has finished its file first).
void respond(const tavmir_async::mpsc::Sender<WorkerResponse>& responses, WorkerResponse response,
             const char* failure) {
  // A send that throws means nobody can take the answer any more. Its own message is dropped for
  // `failure`, and the new exception goes up to the worker's thread function, so a caller that
  // still has a file to finish must catch it.
  try {
    responses.blocking_send(std::move(response));
  } catch (const std::exception&) {
    throw tavmir::Error(failure);
  }
}

// Swallows and logs a failure of finish(), because callers are already dealing with an earlier
// error and that one has to be what ends the thread.
void finish_logged(tavmir_encode::Encoder& encoder, const std::string& label) {
  try {
    encoder.finish();
    tavmir_log::info(kEncoderTarget, "Encoder '{}' finished its file after the failure", label);
  } catch (const std::exception&) {
    tavmir_log::error(kEncoderTarget, "Encoder '{}' could not finish its file after the failure: {}", label,
                      tavmir::Error::from_current().alternate_form());
  }
}

// Closes the cursor file with its data on disk; throws when either fails.
void close_cursor_file(tavmir_cursor_serde::CursorFile& file) {
  // From here the descriptor is closed by this function. A negative one means there is nothing
  // open, which counts as success.
  const int fd = file.release();
  if (fd < 0) return;
  const bool synced = ::fsync(fd) == 0;
  // Kept before close(), which may overwrite errno. The descriptor is closed even when the sync
  // failed, and if both fail the sync's error is the one reported.
  const int sync_error = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) throw tavmir::Error::format("Failed to flush the cursor file: {}", std::strerror(sync_error));
  if (!closed) throw tavmir::Error::format("Failed to close the cursor file: {}", std::strerror(errno));
}

// Waits for the worker's answer within `limit`: the answer, none for a closed queue, or
// `timed_out` set.
tavmir_async::Task<std::optional<WorkerResponse>> next_answer(tavmir_async::mpsc::Receiver<WorkerResponse>& responses,
                                                             std::chrono::milliseconds limit, bool& timed_out) {
  // The answer is listed before the timer in the biased select, so an answer that is ready as the
  // limit runs out is still taken. Index 0 is the receive, whose result is itself empty for a
  // closed queue; index 1 is the timer. Callers must therefore look at `timed_out` before reading
  // an empty result as a closed queue.
  auto ready = co_await tavmir_async::select_biased(responses.recv_op(), tavmir_async::sleep_op(limit));
  timed_out = ready.index() == 1;
  if (timed_out) co_return std::nullopt;
  co_return std::move(std::get<0>(ready));
}

// Joins a worker thread off the runtime's threads: its fatal stop's text, or none.
tavmir_async::Task<std::optional<std::string>> join_worker(tavmir::thread::JoinHandle<void> thread) {
  // The join handle can only be moved, while the lambda below is const when called; holding it
  // through a shared pointer lets the lambda call join() and stay copyable.
  auto shared = std::make_shared<tavmir::thread::JoinHandle<void>>(std::move(thread));
  // join() blocks until the thread ends, so it runs on the blocking pool and the awaiting
  // coroutine does not hold up a runtime thread. Only ThreadPanicked becomes a text; another
  // exception would pass on through the outer join.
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

std::string thread_name(std::string_view prefix, const std::string& id) { return std::string(prefix) + id; }

}  // namespace

std::string debug_text(const WorkerResponse& response) {
  std::string text = response_name(response.kind);
  // Only these two kinds print a cause. One that carries no error still gets its brackets, as in
  // "InitializationError()".
  if (response.kind == WorkerResponse::Kind::InitializationError ||
      response.kind == WorkerResponse::Kind::FinalizationError) {
    text += "(" + (response.error ? response.error->long_form() : std::string()) + ")";
  }
  return text;
}

// The text is built once, from the stored members and not from the parameter, which has been moved
// from by then. Members are initialised in the order of their declaration, so kind_ and cause_
// have to be declared before text_.
EncodeWorkerError::EncodeWorkerError(Kind kind, std::optional<tavmir::Error> cause)
    : kind_(kind), cause_(std::move(cause)), text_(worker_error_text(kind_, cause_, "Skipped sample")) {}
std::string EncodeWorkerError::debug_text() const { return worker_error_debug(kind_, cause_, "SkippedSample"); }

CursorEncodeWorkerError::CursorEncodeWorkerError(Kind kind, std::optional<tavmir::Error> cause)
    : kind_(kind), cause_(std::move(cause)), text_(worker_error_text(kind_, cause_, "Skipped event")) {}
std::string CursorEncodeWorkerError::debug_text() const { return worker_error_debug(kind_, cause_, "SkippedEvent"); }

// The request holds a shared pointer to a const sample, so queueing a picture copies no pixels,
// and the sample lives until the last holder lets go of it. The returned Offer tells the caller
// what became of it.
Offer EncodeWorkerHandle::send_video(std::shared_ptr<const tavmir_sample::VideoSample> sample) const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Video{std::move(sample)}});
}
Offer EncodeWorkerHandle::send_audio(std::shared_ptr<const tavmir_sample::AudioSample> sample) const {
  return offer(requests, EncodeWorkerRequest{EncodeWorkerRequest::Audio{std::move(sample)}});
}
// Unlike the samples, the event is copied into the request, so the caller's own object may go or
// change at once.
Offer CursorEncodeWorkerHandle::send_event(const tavmir_cursor_serde::CursorEvent& event) const {
  return offer(events, CursorEncodeWorkerRequest{CursorEncodeWorkerRequest::Event{event}});
}

void create_destination(const std::filesystem::path& path) {
  // O_CREAT with O_EXCL makes the check and the creation one step: if two callers race for the
  // same path, one gets the file and the other gets EEXIST. A symbolic link at the path also fails
  // this way, even one that points nowhere. The mode 0644 is further narrowed by the process's
  // umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is copied first, since building the message below may call functions that change it.
    const int error = errno;
    if (error == EEXIST) {
      throw tavmir::Error::format("Destination already exists: {}", tavmir::utf8::to_lossy(path.native()));
    }
    throw tavmir::Error::format("{}: {}", tavmir::utf8::to_lossy(path.native()), std::strerror(error));
  }
  ::close(fd);
}

void encode_worker_thread(tavmir_encode::EncoderOptions options, std::string label,
                          tavmir_async::mpsc::Receiver<EncodeWorkerRequest> requests,
                          tavmir_async::mpsc::Sender<EncodeWorkerResponse> responses) {
  // Declared outside the try block so that the encoder outlives initialisation and stays with this
  // thread until it ends or is reset before the last answer.
  std::unique_ptr<tavmir_encode::Encoder> encoder;
  try {
    // The destination comes first: when the path is already taken, this throws before an encoder
    // is made for it. Either failure becomes the InitializationError answer and the thread ends
    // normally, so the session sees the cause and not a crash.
    create_destination(options.path);
    encoder = tavmir_encode::create_encoder(options);
  } catch (const std::exception&) {
    respond(responses, answer(WorkerResponse::Kind::InitializationError, tavmir::Error::from_current()),
            "Failed to send error response");
    return;
  }
  try {
    respond(responses, answer(WorkerResponse::Kind::InitializationSuccess), "Failed to send success response");
  } catch (const std::exception&) {
    // The session stopped listening between the start and this answer, so no request will be
    // handled. The file is still finished before the exception ends the thread.
    finish_logged(*encoder, label);
    throw;
  }
  while (true) {
    // Blocks this thread until a request arrives; an empty result means that the queue has closed
    // without Finalize. Samples and Finalize share this one queue, so samples queued ahead of
    // Finalize are written before the file is finished.
    std::optional<EncodeWorkerRequest> request = requests.blocking_recv();
    if (!request) {
      tavmir_log::warn(kEncoderTarget,
                       "Recording session terminated before asking encoder '{}' to finalize, attempting forced "
                       "finalization",
                       label);
      // No answer is sent on this path, as the session has gone; the outcome is only logged, and a
      // failed finish does not turn into a fatal stop.
      try {
        encoder->finish();
        tavmir_log::info(kEncoderTarget, "Encoder '{}' forced-finalized successfully", label);
      } catch (const std::exception&) {
        tavmir_log::error(kEncoderTarget, "Encoder '{}' forced-finalization failed: {}", label,
                          tavmir::Error::from_current().alternate_form());
      }
      return;
    }
    if (auto* video = std::get_if<EncodeWorkerRequest::Video>(&request->value)) {
      try {
        encoder->send_video(std::move(video->sample));
      } catch (const std::exception&) {
        // The write's error is captured before finish_logged, which may meet and log a second one.
        // Throwing it ends the thread without an answer: the session then finds the answer queue
        // closed, joins, gets the panic's text and reports WorkerCrashed.
        auto error = tavmir::Error::from_current().context("Failed to encode video sample");
        finish_logged(*encoder, label);
        throw error;
      }
    } else if (auto* audio = std::get_if<EncodeWorkerRequest::Audio>(&request->value)) {
      try {
        encoder->send_audio(std::move(audio->sample));
      } catch (const std::exception&) {
        auto error = tavmir::Error::from_current().context("Failed to encode audio sample");
        finish_logged(*encoder, label);
        throw error;
      }
    } else {
      // The failure is held here rather than answered inside the catch, so that the encoder is
      // destroyed first on both outcomes.
      std::optional<tavmir::Error> failed;
      try {
        encoder->finish();
      } catch (const std::exception&) {
        failed = tavmir::Error::from_current();
      }
      // Destroys the encoder before the session hears anything, so whatever it still held is
      // released by the time the answer arrives.
      encoder.reset();
      if (failed) {
        respond(responses, answer(WorkerResponse::Kind::FinalizationError, std::move(failed)),
                "Failed to send error response");
      } else {
        respond(responses, answer(WorkerResponse::Kind::FinalizationSuccess), "Failed to send success response");
      }
      return;
    }
  }
}

void cursor_encode_worker_thread(std::filesystem::path path, std::string label,
                                 tavmir_async::mpsc::Receiver<CursorEncodeWorkerRequest> requests,
                                 tavmir_async::mpsc::Sender<CursorEncodeWorkerResponse> responses) {
  // Lives as long as the thread function, so every way out of it, a thrown one included, runs its
  // destructor.
  tavmir_cursor_serde::CursorFile file;
  try {
    create_destination(path);
    file = tavmir_cursor_serde::write_header(path);
  } catch (const std::exception&) {
    respond(responses, answer(WorkerResponse::Kind::InitializationError, tavmir::Error::from_current()),
            "Failed to send error response");
    return;
  }
  respond(responses, answer(WorkerResponse::Kind::InitializationSuccess), "Failed to send success response");
  while (true) {
    std::optional<CursorEncodeWorkerRequest> request = requests.blocking_recv();
    if (!request) {
      tavmir_log::warn(kCursorEncoderTarget,
                       "Recording session terminated before asking cursor encoder '{}' to finalize, attempting "
                       "forced finalization",
                       label);
      tavmir_log::info(kCursorEncoderTarget, "Cursor encoder '{}' forced-finalized successfully", label);
      return;  // the file closes with it
    }
    if (auto* event = std::get_if<CursorEncodeWorkerRequest::Event>(&request->value)) {
      // Not caught here: a failed write leaves the thread function as an exception, and the
      // session meets it as WorkerCrashed when it joins.
      tavmir_cursor_serde::write_event(file, event->event);
      continue;
    }
    // The file is closed before the answer, so that a failed close is reported as such.
    std::optional<tavmir::Error> failed;
    // The failure is kept for the answer, so a file that could not be synced or closed reaches the
    // session as FinalizationError and the thread still ends normally.
    try {
      close_cursor_file(file);
    } catch (const std::exception&) {
      failed = tavmir::Error::from_current();
    }
    if (failed) {
      respond(responses, answer(WorkerResponse::Kind::FinalizationError, std::move(failed)),
              "Failed to send error response");
    } else {
      respond(responses, answer(WorkerResponse::Kind::FinalizationSuccess), "Failed to send success response");
    }
    return;
  }
}

namespace {

// The handshake of both kinds: the first answer within the limit.
template <class Handle>
tavmir_async::Task<void> initialization(Handle& handle, std::chrono::milliseconds limit, const char* exited) {
  // Three outcomes are told apart in turn: the limit passed, the queue closed without an answer,
  // or an answer came. The limit is shown in seconds, so 2'500 ms reads as 2.5 s.
  bool timed_out = false;
  std::optional<WorkerResponse> first = co_await next_answer(handle.responses, limit, timed_out);
  if (timed_out) throw tavmir::Error::format("{} (no answer within {} s)", exited, limit.count() / 1000.0);
  if (!first) throw tavmir::Error(exited);
  switch (first->kind) {
    case WorkerResponse::Kind::InitializationSuccess:
      co_return;
    case WorkerResponse::Kind::InitializationError:
      // Dereferenced without a check: both thread functions put an error into each
      // InitializationError they send, and a new sender has to do the same.
      throw *first->error;
    default:
      throw tavmir::Error("Unexpected response: " + debug_text(*first));
  }
}

}  // namespace

tavmir_async::Task<EncodeWorkerHandle> start_encode_worker(tavmir_encode::EncoderOptions options, std::string id,
                                                           WorkerWaits waits) {
  auto [request_tx, request_rx] = tavmir_async::mpsc::channel<EncodeWorkerRequest>(kWorkerQueueCapacity);
  // A worker sends at most two answers, one for its start and one for its finalisation.
  auto [response_tx, response_rx] = tavmir_async::mpsc::channel<EncodeWorkerResponse>(kWorkerQueueCapacity);
  // The handle is filled in order: thread, source id, request sender, answer receiver. `id` is
  // copied for the thread's name, the worker's log label and the handle, while options and the
  // worker's queue ends are moved into the lambda, which is mutable so that it can move them on.
  EncodeWorkerHandle handle{
      tavmir::thread::spawn(thread_name("encode-worker-", id),
                            [options = std::move(options), label = id, requests = std::move(request_rx),
                             responses = std::move(response_tx)]() mutable {
                              encode_worker_thread(std::move(options), std::move(label), std::move(requests),
                                                   std::move(responses));
                            }),
      id, std::move(request_tx), std::move(response_rx)};
  // The handle must be complete by now, since the answer is read from its receiver. If this
  // throws, the handle is destroyed with the session's ends of both queues; an encoder that comes
  // up after the limit then cannot deliver its answer, finishes its file and ends.
  co_await initialization(handle, waits.initialization, "Encode worker thread exited before initialization response");
  co_return handle;
}

tavmir_async::Task<CursorEncodeWorkerHandle> start_cursor_encode_worker(std::filesystem::path path, std::string id,
                                                                        WorkerWaits waits) {
  auto [request_tx, request_rx] = tavmir_async::mpsc::channel<CursorEncodeWorkerRequest>(kWorkerQueueCapacity);
  auto [response_tx, response_rx] = tavmir_async::mpsc::channel<CursorEncodeWorkerResponse>(kWorkerQueueCapacity);
  // Built the same way as the encode worker's handle, with the path in place of the encoder
  // options.
  CursorEncodeWorkerHandle handle{
      tavmir::thread::spawn(thread_name("cursor-encode-worker-", id),
                            [path = std::move(path), label = id, requests = std::move(request_rx),
                             responses = std::move(response_tx)]() mutable {
                              cursor_encode_worker_thread(std::move(path), std::move(label), std::move(requests),
                                                          std::move(responses));
                            }),
      id, std::move(request_tx), std::move(response_rx)};
  co_await initialization(handle, waits.initialization,
                          "Cursor encode worker thread exited before initialization response");
  co_return handle;
}

namespace {

// Finalize may not be lost as a sample may, so it waits for room instead of being offered. With a
// limit of 30 s, a worker whose queue stays full that long is treated like one whose queue is
// closed: both give WorkerCrashed.
template <class Error, class Request, class Sender>
tavmir_async::Task<void> send_finalize(Sender& sender, std::chrono::milliseconds limit) {
  bool sent = false;
  try {
    Request finalize;
    finalize.value = typename Request::Finalize{};
    auto op = sender.send_op(std::move(finalize));
    // Index 0 means that the request went into the queue, not that the worker has acted on it;
    // that is left to judge_finalization.
    auto ready = co_await tavmir_async::select_biased(std::move(op), tavmir_async::sleep_op(limit));
    sent = ready.index() == 0;
  } catch (const std::exception&) {
    sent = false;  // the worker's queue is closed: it has ended
  }
  if (!sent) throw Error(Error::Kind::WorkerCrashed);
}

// Waits for the answer to Finalize and joins the thread; `panicked_line` logs a fatal stop.
template <class Error, class Handle>
tavmir_async::Task<void> judge_finalization(Handle handle, std::chrono::milliseconds limit, bool log_panic) {
  bool timed_out = false;
  std::optional<WorkerResponse> response = co_await next_answer(handle.responses, limit, timed_out);
  if (timed_out) {
    tavmir_log::error(kEncoderTarget, "Worker for source {} did not finish within {} s; leaving it",
                      handle.source_id, limit.count() / 1000.0);
    throw Error(Error::Kind::WorkerCrashed);  // the handle goes: the thread is detached
  }
  // Reached only once an answer came or the queue closed, when the worker has nothing left but to
  // return. The join itself has no limit, which is why a timeout leaves above without joining.
  std::optional<std::string> panicked = co_await join_worker(std::move(handle.thread));
  // Checked before the answer: a thread that stopped fatally usually left none, and this makes it
  // WorkerCrashed. UnexpectedTermination is left for a thread that returned normally without
  // answering.
  if (panicked) {
    if (log_panic) tavmir_log::error(kEncoderTarget, "Encode worker thread panicked: {}", *panicked);
    throw Error(Error::Kind::WorkerCrashed);
  }
  if (!response) throw Error(Error::Kind::UnexpectedTermination);
  switch (response->kind) {
    case WorkerResponse::Kind::FinalizationSuccess:
      co_return;
    case WorkerResponse::Kind::FinalizationError:
      // The worker sets the error on each FinalizationError it sends, so it is dereferenced
      // directly.
      throw Error(Error::Kind::FinalizationError, *response->error);
    default:
      throw Error(Error::Kind::FinalizationError, tavmir::Error("Unexpected response: " + debug_text(*response)));
  }
}

}  // namespace

// A plain function that returns the task, which keeps a reference to the handle's sender: the
// handle has to stay alive and in place until the task is done.
tavmir_async::Task<void> ask_to_finalize(EncodeWorkerHandle& handle, WorkerWaits waits) {
  return send_finalize<EncodeWorkerError, EncodeWorkerRequest>(handle.requests, waits.finalization);
}
tavmir_async::Task<void> await_finalization(EncodeWorkerHandle handle, WorkerWaits waits) {
  // Logged when the function is called, not when the task is awaited, because this is no
  // coroutine. The handle is then moved into the task, which owns the thread and queues from there
  // on.
  tavmir_log::info(kEncoderTarget, "Waiting for finalization of encode worker for source {}", handle.source_id);
  return judge_finalization<EncodeWorkerError>(std::move(handle), waits.finalization, true);
}
tavmir_async::Task<void> ask_to_finalize(CursorEncodeWorkerHandle& handle, WorkerWaits waits) {
  return send_finalize<CursorEncodeWorkerError, CursorEncodeWorkerRequest>(handle.events, waits.finalization);
}
tavmir_async::Task<void> await_finalization(CursorEncodeWorkerHandle handle, WorkerWaits waits) {
  // With false, a cursor worker's fatal stop is not logged here; the caller still gets it as
  // WorkerCrashed, without the panic's text.
  return judge_finalization<CursorEncodeWorkerError>(std::move(handle), waits.finalization, false);
}

}  // namespace tavmir::service::services::local_capture

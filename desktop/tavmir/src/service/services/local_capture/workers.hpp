#pragma once

// The threads that write a recording's files: one encode worker per recorded source (its
// media file) and one cursor-encode worker per source whose media has a cursor tracking
// file. Each is joined to the recording session by two bounded queues of 20: requests in
// (samples or events, then Finalize) and answers out (initialisation, then finalisation).
// Samples are offered without waiting; a full queue loses the sample.
//
// Each worker creates its destination itself, exclusively and without following a link,
// before anything is written into it. A worker whose request queue closes before Finalize
// finishes its file on its own.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir::service::services::local_capture {

inline constexpr std::size_t kWorkerQueueCapacity = 20;

// A worker's answers (both kinds of worker speak the same four).
struct WorkerResponse {
  enum class Kind { InitializationSuccess, InitializationError, FinalizationSuccess, FinalizationError };
  Kind kind = Kind::InitializationSuccess;
  std::optional<tavmir::Error> error;  // the two error kinds only
};
using EncodeWorkerResponse = WorkerResponse;
using CursorEncodeWorkerResponse = WorkerResponse;
// "InitializationSuccess", "FinalizationError(<the cause's debug text>)"
std::string debug_text(const WorkerResponse& response);

struct EncodeWorkerRequest {
  struct Video {
    std::shared_ptr<const tavmir_sample::VideoSample> sample;
  };
  struct Audio {
    std::shared_ptr<const tavmir_sample::AudioSample> sample;
  };
  struct Finalize {};
  std::variant<Video, Audio, Finalize> value;
};

struct CursorEncodeWorkerRequest {
  struct Event {
    tavmir_cursor_serde::CursorEvent event;
  };
  struct Finalize {};
  std::variant<Event, Finalize> value;
};

// The session's errors of talking to a worker; the texts are their display forms.
class EncodeWorkerError : public std::exception {
 public:
  enum class Kind { SkippedSample, WorkerCrashed, UnexpectedTermination, FinalizationError };
  explicit EncodeWorkerError(Kind kind, std::optional<tavmir::Error> cause = std::nullopt);
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // "SkippedSample", ..., "FinalizationError(<the cause's debug text>)"
  std::string debug_text() const;

 private:
  Kind kind_;
  std::optional<tavmir::Error> cause_;
  std::string text_;
};

class CursorEncodeWorkerError : public std::exception {
 public:
  enum class Kind { SkippedEvent, WorkerCrashed, UnexpectedTermination, FinalizationError };
  explicit CursorEncodeWorkerError(Kind kind, std::optional<tavmir::Error> cause = std::nullopt);
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  std::string debug_text() const;

 private:
  Kind kind_;
  std::optional<tavmir::Error> cause_;
  std::string text_;
};

using tavmir_async::mpsc::Offer;

// A running encode worker, as the session holds it. Dropping it detaches the thread and
// closes both queues: the worker then finishes its file on its own.
struct EncodeWorkerHandle {
  tavmir::thread::JoinHandle<void> thread;
  std::string source_id;
  tavmir_async::mpsc::Sender<EncodeWorkerRequest> requests;
  tavmir_async::mpsc::Receiver<EncodeWorkerResponse> responses;

  Offer send_video(std::shared_ptr<const tavmir_sample::VideoSample> sample) const;
  Offer send_audio(std::shared_ptr<const tavmir_sample::AudioSample> sample) const;
};

struct CursorEncodeWorkerHandle {
  tavmir::thread::JoinHandle<void> thread;
  std::string source_id;
  tavmir_async::mpsc::Sender<CursorEncodeWorkerRequest> events;
  tavmir_async::mpsc::Receiver<CursorEncodeWorkerResponse> responses;

  Offer send_event(const tavmir_cursor_serde::CursorEvent& event) const;
};

// How long the session waits for a worker's first answer and for each finalisation answer;
// past that the worker counts as crashed and is left to end on its own.
struct WorkerWaits {
  std::chrono::milliseconds initialization{10'000};
  std::chrono::milliseconds finalization{30'000};
};

// The thread bodies.
void encode_worker_thread(tavmir_encode::EncoderOptions options, std::string label,
                          tavmir_async::mpsc::Receiver<EncodeWorkerRequest> requests,
                          tavmir_async::mpsc::Sender<EncodeWorkerResponse> responses);
void cursor_encode_worker_thread(std::filesystem::path path, std::string label,
                                 tavmir_async::mpsc::Receiver<CursorEncodeWorkerRequest> requests,
                                 tavmir_async::mpsc::Sender<CursorEncodeWorkerResponse> responses);

// Starts a worker and waits for its first answer; throws the worker's initialisation error,
// "Encode worker thread exited before initialization response" (or the cursor worker's
// text), or "Unexpected response: <answer>".
tavmir_async::Task<EncodeWorkerHandle> start_encode_worker(tavmir_encode::EncoderOptions options, std::string id,
                                                           WorkerWaits waits = {});
tavmir_async::Task<CursorEncodeWorkerHandle> start_cursor_encode_worker(std::filesystem::path path, std::string id,
                                                                        WorkerWaits waits = {});

// Finalisation in two halves, so that every worker finishes at the same time: ask (send
// Finalize, waiting for room), then wait for the answer and join the thread (on the
// blocking pool). Both throw EncodeWorkerError / CursorEncodeWorkerError.
tavmir_async::Task<void> ask_to_finalize(EncodeWorkerHandle& handle, WorkerWaits waits = {});
tavmir_async::Task<void> await_finalization(EncodeWorkerHandle handle, WorkerWaits waits = {});
tavmir_async::Task<void> ask_to_finalize(CursorEncodeWorkerHandle& handle, WorkerWaits waits = {});
tavmir_async::Task<void> await_finalization(CursorEncodeWorkerHandle handle, WorkerWaits waits = {});

// Creates the file exclusively, refusing a link or anything already there: "Destination
// already exists: <path>", or "<path>: <system error>".
void create_destination(const std::filesystem::path& path);

}  // namespace tavmir::service::services::local_capture

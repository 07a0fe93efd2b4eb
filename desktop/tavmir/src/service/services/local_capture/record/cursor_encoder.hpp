#pragma once

// The cursor-encode worker: one thread per source whose media has a cursor tracking file,
// writing its cursor events (tavmir_cursor_serde) as they come, re-timed (worker.hpp).

#include <filesystem>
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
#include "tavmir_cursor_serde/cursor.hpp"

namespace tavmir::service::services::local_capture::record {

struct CursorEncodeWorker;

struct CursorEncodeWorkerRequest {
  struct Event {
    tavmir_cursor_serde::CursorEvent event;
  };
  struct Finalize {};
  std::variant<Event, Finalize> value;
};
using CursorEncodeWorkerResponse = WorkerResponse;

// A running cursor-encode worker, as the session holds it; dropped like an encode worker's.
struct CursorEncodeWorkerHandle {
  using Worker = CursorEncodeWorker;
  tavmir::thread::JoinHandle<void> thread;
  std::string source_id;
  tavmir_async::mpsc::Sender<CursorEncodeWorkerRequest> events;
  tavmir_async::mpsc::Receiver<CursorEncodeWorkerResponse> responses;

  Offer send_event(const tavmir_cursor_serde::CursorEvent& event) const;
};

// The kind of the cursor-encode worker (worker.hpp). An event that cannot be written ends
// the worker with the write's error (the events before it are in the file); the file is
// closed before Finalize is answered, so that a failed close is reported as such.
struct CursorEncodeWorker {
  using Request = CursorEncodeWorkerRequest;
  using Handle = CursorEncodeWorkerHandle;
  using Options = std::filesystem::path;
  using Output = tavmir_cursor_serde::CursorFile;
  enum class ErrorKind { SkippedEvent, WorkerCrashed, UnexpectedTermination, FinalizationError };
  static constexpr const char* kSkipped = "Skipped event";
  static constexpr const char* kSkippedDebug = "SkippedEvent";
  static constexpr const char* kThreadPrefix = "cursor-encode-worker-";
  static constexpr const char* kExitedEarly = "Cursor encode worker thread exited before initialization response";
  static constexpr bool kLogsFinalization = false;

  static const std::filesystem::path& path(const Options& file) { return file; }
  static Output open(const Options& path);
  static void write(Output& file, Request request, const std::string& label);
  static std::optional<tavmir::Error> finish(Output& file);
  static std::optional<double> length(const Output&) { return std::nullopt; }
  static bool finish_after_failure(Output& file, const std::string& label);
  static void abandon(Output& file, const std::string& label);
  static const tavmir_async::mpsc::Sender<Request>& requests(const Handle& handle) { return handle.events; }
};

// "Skipped event", "Worker crashed", "Unexpected termination", "Finalization error <cause>".
using CursorEncodeWorkerError = WorkerError<CursorEncodeWorker>;

// Starts a cursor-encode worker and waits for its first answer, as start_encode_worker;
// "Cursor encode worker thread exited before initialization response".
tavmir_async::Task<CursorEncodeWorkerHandle> start_cursor_encode_worker(std::filesystem::path path, std::string id,
                                                                        WorkerWaits waits = {},
                                                                        std::shared_ptr<FileSync> sync = nullptr);

}  // namespace tavmir::service::services::local_capture::record

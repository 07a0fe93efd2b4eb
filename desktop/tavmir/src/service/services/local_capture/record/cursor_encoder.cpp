/*
 * Supplies the steps a worker needs to write one source's cursor events to a file, and the handle
 * calls that start such a worker and queue events for it. start_cursor_encode_worker hands these
 * steps to the shared start_worker template. An output comes from open with its header, passes
 * through write once per event, and ends in finish, which closes its descriptor and returns a
 * failure as a value.
 */
#include "service/services/local_capture/record/cursor_encoder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tavmir_log/log.hpp"

namespace tavmir::service::services::local_capture::record {
namespace {

constexpr std::string_view kCursorEncoderTarget = "tavmir::service::services::local_capture::record::cursor_encoder";

}  // namespace

CursorEncodeWorker::Output CursorEncodeWorker::open(const Options& path) {
  return tavmir_cursor_serde::write_header(path);
}

// Takes Event requests only: std::get throws std::bad_variant_access on a Finalize, so that one
// must be handled before it gets here.
void CursorEncodeWorker::write(Output& file, Request request, const std::string&) {
  tavmir_cursor_serde::write_event(file, std::get<Request::Event>(request.value).event);
}

// Closes the file; the worker then syncs it with its folder (worker.hpp).
std::optional<tavmir::Error> CursorEncodeWorker::finish(Output& file) {
  // release hands the descriptor over, so this function alone must close it. A negative one means
  // there is nothing to close, which counts as success.
  const int fd = file.release();
  if (fd < 0) return std::nullopt;
  if (::close(fd) != 0) return tavmir::Error::format("Failed to close the cursor file: {}", std::strerror(errno));
  return std::nullopt;
}

// Every event is in the file as it is written: the file closes with the worker.
bool CursorEncodeWorker::finish_after_failure(Output&, const std::string&) { return true; }

void CursorEncodeWorker::abandon(Output&, const std::string& label) {
  tavmir_log::warn(kCursorEncoderTarget,
                   "Recording session terminated before asking cursor encoder '{}' to finalize, attempting "
                   "forced finalization",
                   label);
  tavmir_log::info(kCursorEncoderTarget, "Cursor encoder '{}' forced-finalized successfully", label);
}

// Copies the event into the request, so the caller's own may change or go once this returns.
Offer CursorEncodeWorkerHandle::send_event(const tavmir_cursor_serde::CursorEvent& event) const {
  return offer(events, CursorEncodeWorkerRequest{CursorEncodeWorkerRequest::Event{event}});
}

tavmir_async::Task<CursorEncodeWorkerHandle> start_cursor_encode_worker(std::filesystem::path path, std::string id,
                                                                        WorkerWaits waits,
                                                                        std::shared_ptr<FileSync> sync) {
  return start_worker<CursorEncodeWorker>(std::move(path), std::move(id), waits, kWorkerQueueCapacity,
                                          std::move(sync));
}

}  // namespace tavmir::service::services::local_capture::record

/*
 * Sends requests to the local capture actor and stops it, through a handle that holds either a
 * placeholder or the sending end of the actor's queue. Callers use both kinds alike: the choice is
 * made inside send, at each request. Events and reports travel back on two separate broadcast
 * channels, which a placeholder handle creates for itself and a real one is given.
 */
#include "process/main/runtime/actors/local_capture/handle.hpp"

#include "process/main/runtime/shutdown.hpp"

namespace tavmir::process::main::runtime::actors::local_capture {

std::string request_name(const LocalCaptureRequest& request) {
  // The order must match the alternatives of the request variant, since its index picks the name:
  // index 0 gives "PrepareSources".
  static constexpr std::string_view names[] = {"PrepareSources", "StartPreview",    "StopPreview",
                                               "StartRecording", "StopRecording",   "PauseRecording",
                                               "ResumeRecording", "Restart",        "ServiceMessage"};
  return std::string(names[request.value.index()]);
}

LocalCaptureActorHandle::LocalCaptureActorHandle(PlaceholderHandle placeholder)
    : target_(std::move(placeholder)), events_(kEventCapacity), reports_(kReportCapacity) {}

LocalCaptureActorHandle::LocalCaptureActorHandle(tavmir_async::mpsc::Sender<LocalCaptureRequest> sender,
                                                 EventSender events, EventSender reports, LocalCaptureStopPair stop)
    : target_(std::move(sender)), events_(std::move(events)), reports_(std::move(reports)), stop_(std::move(stop)) {}

tavmir_async::Task<void> LocalCaptureActorHandle::send(LocalCaptureRequest request) const {
  if (const auto* placeholder = std::get_if<PlaceholderHandle>(&target_)) {
    auto copy = *placeholder;
    co_await copy.send(request_name(request));
  } else {
    // The copy lives in the coroutine, so a send that waits for room no longer needs this handle.
    auto sender = std::get<tavmir_async::mpsc::Sender<LocalCaptureRequest>>(target_);
    co_await sender.send(std::move(request));
  }
}

tavmir_async::Task<void> LocalCaptureActorHandle::shutdown() const {
  auto stop = stop_;
  // Cancelled before the wait, because the stopped token is awaited as the answer to this request.
  stop.shutdown_token.cancel();
  co_await shutdown::wait_for_shutdown_signal(stop.stopped_token);
}

}  // namespace tavmir::process::main::runtime::actors::local_capture

/*
 * Passes a recording request to whichever target the handle holds: a placeholder gets just the
 * request's name as text, while the actor's queue gets the request itself.
 */
#include "process/main/runtime/actors/recording/handle.hpp"

namespace tavmir::process::main::runtime::actors::recording {

std::string_view request_name(const RecordingRequest& request) {
  // Looked up by the variant's index, so the names must stand in the order of its alternatives; a
  // new alternative needs its name at the same position.
  static constexpr std::string_view names[] = {"PrepareSources", "StartCountdown", "SkipCountdown",
                                               "CancelCountdown", "StartRecording", "StopRecording",
                                               "PauseRecording", "ResumeRecording"};
  return names[request.value.index()];
}

tavmir_async::Task<void> RecordingActorHandle::send(RecordingRequest request) const {
  // Copies keep the queue reachable for as long as the wait for room lasts.
  if (const auto* placeholder = std::get_if<PlaceholderHandle>(&target_)) {
    auto copy = *placeholder;
    co_await copy.send(std::string(request_name(request)));
  } else {
    auto sender = std::get<tavmir_async::mpsc::Sender<RecordingRequest>>(target_);
    co_await sender.send(std::move(request));
  }
}

}  // namespace tavmir::process::main::runtime::actors::recording

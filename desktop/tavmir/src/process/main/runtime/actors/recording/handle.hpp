#pragma once

// The typed handle of the recording actor, with its requests. The command effects send
// through it; a handle made from a placeholder (tests of the effects) forwards only the
// request's name.

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/placeholders.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_store/model.hpp"

namespace tavmir::process::main::runtime::actors::recording {

struct RecordingRequest {
  struct PrepareSources {
    std::vector<tavmir_store::SourceSpec> sources;
  };
  struct StartCountdown {};
  struct SkipCountdown {};
  struct CancelCountdown {};
  struct StartRecording {
    std::vector<tavmir_store::SourceSpec> sources;
    tavmir::service::LocalCaptureRecordingOptions options;
  };
  struct StopRecording {};
  struct PauseRecording {};
  struct ResumeRecording {};

  using Variant = std::variant<PrepareSources, StartCountdown, SkipCountdown, CancelCountdown, StartRecording,
                               StopRecording, PauseRecording, ResumeRecording>;
  Variant value;
};

// "PrepareSources", "StartCountdown", ...
std::string_view request_name(const RecordingRequest& request);

inline constexpr std::size_t kRecordingQueueCapacity = 32;

// Cloneable; waits for room and throws tavmir_async::ChannelClosed once the actor has gone.
class RecordingActorHandle {
 public:
  explicit RecordingActorHandle(PlaceholderHandle placeholder) : target_(std::move(placeholder)) {}
  explicit RecordingActorHandle(tavmir_async::mpsc::Sender<RecordingRequest> sender) : target_(std::move(sender)) {}

  tavmir_async::Task<void> send(RecordingRequest request) const;
  tavmir_async::Task<void> request(RecordingRequest request) const { return send(std::move(request)); }
  tavmir_async::Task<void> start_countdown() const { return send(RecordingRequest{RecordingRequest::StartCountdown{}}); }

 private:
  std::variant<PlaceholderHandle, tavmir_async::mpsc::Sender<RecordingRequest>> target_;
};

}  // namespace tavmir::process::main::runtime::actors::recording

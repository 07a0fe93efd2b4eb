#pragma once

// The typed requests that the command effects send to the recording and local-capture
// actors. Until those actors land, a handle made from their placeholder forwards only the
// request's name, which the placeholder refuses in the log; nothing pretends to record.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/placeholders.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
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
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    std::map<std::string, std::string> destination_ids;  // detected source id to media id
    std::map<std::string, std::filesystem::path> destination_paths;  // media id to its file
    std::map<std::string, std::filesystem::path> destination_cursor_tracking_paths;  // screens only
    tavmir_store::VideoEncoderKind preferred_video_encoder{};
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


// Cloneable; waits for room and throws tavmir_async::ChannelClosed once the actor has gone.
class RecordingActorHandle {
 public:
  explicit RecordingActorHandle(PlaceholderHandle placeholder) : target_(std::move(placeholder)) {}
  explicit RecordingActorHandle(tavmir_async::mpsc::Sender<RecordingRequest> sender) : target_(std::move(sender)) {}

  tavmir_async::Task<void> send(RecordingRequest request) const;
  tavmir_async::Task<void> start_countdown() const { return send(RecordingRequest{RecordingRequest::StartCountdown{}}); }

 private:
  std::variant<PlaceholderHandle, tavmir_async::mpsc::Sender<RecordingRequest>> target_;
};

}  // namespace tavmir::process::main::runtime::actors::recording

namespace tavmir::process::main::runtime::actors::local_capture {

// The one request the command effects send: a new capture session like the last one,
// after the recording service has crashed.
struct LocalCaptureRequest {
  struct Restart {};
  using Variant = std::variant<Restart>;
  Variant value;
};

class LocalCaptureActorHandle {
 public:
  explicit LocalCaptureActorHandle(PlaceholderHandle placeholder) : target_(std::move(placeholder)) {}
  explicit LocalCaptureActorHandle(tavmir_async::mpsc::Sender<LocalCaptureRequest> sender)
      : target_(std::move(sender)) {}

  tavmir_async::Task<void> send(LocalCaptureRequest request) const;

 private:
  std::variant<PlaceholderHandle, tavmir_async::mpsc::Sender<LocalCaptureRequest>> target_;
};

}  // namespace tavmir::process::main::runtime::actors::local_capture

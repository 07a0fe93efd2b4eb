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
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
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

inline constexpr std::size_t kEventCapacity = 10;

// The requests of the command effects (a new capture session like the last one, after the
// recording service has crashed) and of the source preview actor (the complete set of
// sources that the windows preview, or none).
struct LocalCaptureRequest {
  struct StartPreview {
    std::vector<tavmir_store::SourceSpec> sources;
  };
  struct StopPreview {};
  struct Restart {};
  using Variant = std::variant<StartPreview, StopPreview, Restart>;
  Variant value;
};

// "StartPreview", "StopPreview", "Restart".
std::string_view request_name(const LocalCaptureRequest& request);

// What the actor publishes; samples are shared, so every subscriber gets the same object.
struct LocalCaptureEvent {
  struct PreviewVideoSample {
    std::string source;
    std::shared_ptr<const tavmir_sample::VideoSample> sample;
  };
  struct PreviewAudioSample {
    std::string source;
    std::shared_ptr<const tavmir_sample::AudioSample> sample;
  };
  // The service ended with a failure without having been asked to.
  struct ServiceCrashed {};
  std::variant<PreviewVideoSample, PreviewAudioSample, ServiceCrashed> value;
};

// Cloneable; every clone reaches the same actor and the same event broadcast (10 kept).
// Made from the placeholder, requests go to it by name (logged as not available yet) and
// nothing is ever published.
class LocalCaptureActorHandle {
 public:
  using EventSender = tavmir_async::broadcast::Sender<LocalCaptureEvent>;
  explicit LocalCaptureActorHandle(PlaceholderHandle placeholder, EventSender events = EventSender(kEventCapacity))
      : target_(std::move(placeholder)), events_(std::move(events)) {}
  explicit LocalCaptureActorHandle(tavmir_async::mpsc::Sender<LocalCaptureRequest> sender,
                                   EventSender events = EventSender(kEventCapacity))
      : target_(std::move(sender)), events_(std::move(events)) {}

  // Waits for room; throws tavmir_async::ChannelClosed once the actor has gone.
  tavmir_async::Task<void> send(LocalCaptureRequest request) const;
  // The events published after this call.
  tavmir_async::broadcast::Receiver<LocalCaptureEvent> subscribe() const { return events_.subscribe(); }
  const EventSender& events() const { return events_; }

 private:
  std::variant<PlaceholderHandle, tavmir_async::mpsc::Sender<LocalCaptureRequest>> target_;
  EventSender events_;
};

}  // namespace tavmir::process::main::runtime::actors::local_capture

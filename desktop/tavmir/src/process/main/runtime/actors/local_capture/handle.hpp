#pragma once

// The typed handle of the local capture actor, with its requests and events. The command
// effects send through it; a handle made from a placeholder (tests of the effects) forwards
// only the request's name.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/budget.hpp"
#include "process/main/runtime/actors/placeholders.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_store/model.hpp"

namespace tavmir_sample {
class VideoSample;
class AudioSample;
}  // namespace tavmir_sample

namespace tavmir::process::main::runtime::actors::local_capture {

// One request to the local capture actor. Its name is the variant's
// (tavmir::service::LocalCaptureRequestKind).
struct LocalCaptureRequest {
  struct PrepareSources {
    std::vector<tavmir_store::SourceSpec> sources;
  };
  struct StartPreview {
    std::vector<tavmir_store::SourceSpec> sources;
  };
  struct StopPreview {};
  struct StartRecording {
    std::vector<tavmir_store::SourceSpec> sources;
    tavmir::service::LocalCaptureRecordingOptions options;
  };
  struct StopRecording {};
  struct PauseRecording {};
  struct ResumeRecording {};
  // From the command effects: none of the fields below. From a session's watch task after
  // its service crashed: the session and whether the service had ever reported a status.
  struct Restart {
    std::optional<std::uint64_t> crashed_session{};
    bool crashed_after_ready = true;
  };
  // One message of a session's service; `session` names the session whose watch task
  // forwarded it, `ticket` holds its frame's bytes from the channel's budget until handled.
  struct ServiceMessage {
    tavmir::service::LocalCaptureServiceMessage message;
    std::uint64_t session = 0;
    std::shared_ptr<tavmir::ipc::FrameTicket> ticket{};
  };

  using Variant = std::variant<PrepareSources, StartPreview, StopPreview, StartRecording, StopRecording, PauseRecording,
                               ResumeRecording, Restart, ServiceMessage>;
  Variant value;
};

// "PrepareSources", "StartPreview", ...
std::string request_name(const LocalCaptureRequest& request);

// What the actor publishes. Samples and errors are shared: every subscriber gets the same
// object.
struct LocalCaptureEvent {
  struct PreviewVideoSample {
    std::string source;
    std::shared_ptr<const tavmir_sample::VideoSample> sample;
  };
  struct PreviewAudioSample {
    std::string source;
    std::shared_ptr<const tavmir_sample::AudioSample> sample;
  };
  // Absent: the session ended.
  struct StatusUpdate {
    std::optional<tavmir::service::LocalCaptureStatus> status;
  };
  struct MediasFinalized {
    std::vector<tavmir::service::MediaUpdate> updates;
    tavmir::service::LocalCaptureRecordingContext context;
  };
  struct ErrorPacket {
    std::optional<std::string> source;
    std::shared_ptr<const tavmir::service::LocalCaptureError> error;
  };
  struct ServiceCrashed {};

  using Variant =
      std::variant<PreviewVideoSample, PreviewAudioSample, StatusUpdate, MediasFinalized, ErrorPacket, ServiceCrashed>;
  Variant value;
};

inline constexpr std::size_t kLocalCaptureQueueCapacity = 8;
inline constexpr std::size_t kEventCapacity = 10;
// The reports without previews: a recording's status, media, errors and crashes survive a
// burst of preview frames.
inline constexpr std::size_t kReportCapacity = 256;

using EventSender = tavmir_async::broadcast::Sender<LocalCaptureEvent>;
using EventReceiver = tavmir_async::broadcast::Receiver<LocalCaptureEvent>;

// The runtime cancels `shutdown_token` to stop the actor; it cancels `stopped_token` when
// its loop has ended.
struct LocalCaptureStopPair {
  tavmir_async::CancellationToken shutdown_token;
  tavmir_async::CancellationToken stopped_token;
};

// Cloneable; all clones reach the same actor.
class LocalCaptureActorHandle {
 public:
  // A handle over a placeholder (tests of the effects): requests go by name, nothing is
  // ever published.
  explicit LocalCaptureActorHandle(PlaceholderHandle placeholder);
  LocalCaptureActorHandle(tavmir_async::mpsc::Sender<LocalCaptureRequest> sender, EventSender events,
                          EventSender reports, LocalCaptureStopPair stop);

  // Waits for room; throws tavmir_async::ChannelClosed once the actor has ended.
  tavmir_async::Task<void> send(LocalCaptureRequest request) const;
  // Every event published from now on (previews among them); 10 kept for a slow reader.
  EventReceiver subscribe() const { return events_.subscribe(); }
  // Every event but the previews, from now on; 256 kept.
  EventReceiver subscribe_reports() const { return reports_.subscribe(); }
  // Stops the actor and waits until its loop has ended.
  tavmir_async::Task<void> shutdown() const;

  const LocalCaptureStopPair& stop_pair() const { return stop_; }

 private:
  std::variant<PlaceholderHandle, tavmir_async::mpsc::Sender<LocalCaptureRequest>> target_;
  EventSender events_;
  EventSender reports_;
  LocalCaptureStopPair stop_;
};

// The name the source preview actor knows it by.
using LocalCaptureHandle = LocalCaptureActorHandle;

}  // namespace tavmir::process::main::runtime::actors::local_capture

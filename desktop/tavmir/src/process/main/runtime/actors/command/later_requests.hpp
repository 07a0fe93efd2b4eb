#pragma once

// The typed requests that the effects send to actors of later subsystems. Until an actor
// lands, its request travels to the actor's placeholder under a readable name (which the
// placeholder logs as not available yet); work that needs the task framework fails
// clearly instead of pretending to run.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/placeholders.hpp"
#include "tavmir_async/task.hpp"

// The permission a request names (tasks/payloads.hpp declares its variants); only its
// name here, so that the effects' headers stay clear of the payload records.
namespace tavmir::tasks::request_permissions {
enum class RequestPermissionsTaskArgs;
}

namespace tavmir::process::main::runtime::actors {

namespace permission {

using tavmir::tasks::request_permissions::RequestPermissionsTaskArgs;
const char* name_of(RequestPermissionsTaskArgs kind);

class PermissionActorHandle {
 public:
  explicit PermissionActorHandle(PlaceholderHandle requests) : requests_(std::move(requests)) {}
  // Queues one check signal, waiting for room; throws tavmir_async::ChannelClosed once the
  // actor has gone.
  tavmir_async::Task<void> refresh() const;
  const PlaceholderHandle& requests() const { return requests_; }

 private:
  PlaceholderHandle requests_;
};

// Runs the "request_permissions" task for `kind` and waits for its end. Without the task
// framework this fails with a message that names what is missing.
tavmir_async::Task<void> request_permission(const PermissionActorHandle& handle, RequestPermissionsTaskArgs kind);

}  // namespace permission

namespace player {

struct PlayerRequest {
  struct Play {
    std::string session_id;
  };
  struct Pause {
    std::string session_id;
  };
  struct Seek {
    std::string session_id;
    double time = 0;  // seconds, passed on as read
  };
  std::variant<Play, Pause, Seek> value;
};
std::string describe(const PlayerRequest& request);

// Waits for room; throws tavmir_async::ChannelClosed once the actor has gone.
tavmir_async::Task<void> send(const PlaceholderHandle& player, PlayerRequest request);

}  // namespace player

namespace transcription {

struct TranscriptionRequest {
  struct TranscribePendingMedias {
    std::string project_id;
  };
  struct TranscribeMedias {
    std::string project_id;
    std::vector<std::string> medias;
  };
  struct CancelAll {};
  struct CancelTranscriptions {
    std::string project_id;
    std::vector<std::string> medias;
  };
  std::variant<TranscribePendingMedias, TranscribeMedias, CancelAll, CancelTranscriptions> value;
};
std::string describe(const TranscriptionRequest& request);

// Waits for room; throws tavmir_async::ChannelClosed once the actor has gone.
tavmir_async::Task<void> send(const PlaceholderHandle& transcription, TranscriptionRequest request);

}  // namespace transcription

namespace task {

using TaskRequestId = std::uint64_t;

// Cancels a running task request and waits for the cancellation. Without the task
// framework no request runs, so this fails with a message that names what is missing.
tavmir_async::Task<void> cancel_task(const PlaceholderHandle& task, TaskRequestId id);

// The text of every operation that needs the task framework while it is not built.
std::string task_framework_missing(std::string_view what);

}  // namespace task

}  // namespace tavmir::process::main::runtime::actors

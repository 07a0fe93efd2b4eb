#pragma once

// The typed requests that the effects send to actors of later subsystems. Until an actor
// lands, its request travels to the actor's placeholder under a readable name (which the
// placeholder logs as not available yet); work that needs the task framework fails
// clearly instead of pretending to run.

#include <cstdint>
#include <memory>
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
  PermissionActorHandle(PlaceholderHandle requests, std::shared_ptr<const task::TaskActorHandle> tasks)
      : requests_(std::move(requests)), tasks_(std::move(tasks)) {}
  // Queues one check signal, waiting for room; throws tavmir_async::ChannelClosed once the
  // actor has gone.
  tavmir_async::Task<void> refresh() const;
  const PlaceholderHandle& requests() const { return requests_; }
  const std::shared_ptr<const task::TaskActorHandle>& tasks() const { return tasks_; }

 private:
  PlaceholderHandle requests_;
  std::shared_ptr<const task::TaskActorHandle> tasks_;
};

// Runs the "request_permissions" task for `kind` (Critical) through the task actor and waits
// for its end; its failure is the task's. Without a task actor: "The task actor is not
// available yet".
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

}  // namespace tavmir::process::main::runtime::actors

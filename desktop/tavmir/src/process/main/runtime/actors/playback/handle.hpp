#pragma once

// The playback actor's handle: its queue, the registration of projects that want playback
// and the playback state sent back to the store. The actor itself (actor.hpp)
// keeps a "playback" service for the registered project.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "process/main/runtime/actors/command_handle.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir_store::manager {
class StoreManager;
}

namespace tavmir::process::main::runtime::actors::playback {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::playback";

struct PlaybackRequest {
  struct Register {
    std::string project_id;
  };
  struct Unregister {
    std::string project_id;
  };
  struct Play {};
  struct Pause {};
  struct Seek {
    double time = 0;  // seconds, passed on as read
  };
  struct SetParameter {
    std::string key;
    std::string value;
  };
  // From the handle: the current session, at once. From a session's watcher: `channel`
  // names its service, and a restart that names a service no longer current is ignored;
  // `crashed` asks for the delayed restart after a crash.
  struct Restart {
    std::optional<std::uint32_t> channel;
    bool crashed = false;
  };
  struct ServiceMessage {
    tavmir::service::PlaybackServiceMessage message;
  };
  std::variant<Register, Unregister, Play, Pause, Seek, SetParameter, Restart, ServiceMessage> value;
};

// The request's name in log lines.
const char* name_of(const PlaybackRequest& request);

class PlaybackActorHandle {
 public:
  // `lifetime`, when given, is shared by every clone: the actor ends once the last goes.
  explicit PlaybackActorHandle(tavmir_async::mpsc::Sender<PlaybackRequest> sender,
                               std::shared_ptr<const void> lifetime = nullptr)
      : sender_(std::move(sender)), lifetime_(std::move(lifetime)) {}

  // Never wait: a full or closed queue refuses the request with its error ("register" is
  // a reserved word, hence the longer names).
  void register_project(std::string project_id) const;
  void unregister_project(std::string project_id) const;
  // Waits for room; throws tavmir_async::ChannelClosed ("channel closed") once the actor
  // has gone.
  tavmir_async::Task<void> send(PlaybackRequest request) const;
  tavmir_async::Task<void> restart() const;

  const tavmir_async::mpsc::Sender<PlaybackRequest>& sender() const { return sender_; }

 private:
  tavmir_async::mpsc::Sender<PlaybackRequest> sender_;
  std::shared_ptr<const void> lifetime_;
};

// What the playback service last reported, for the project that plays (none: nothing plays).
struct PlaybackState {
  std::optional<std::string> project_id;
  double time = 0;
  double duration = 0;
  tavmir_store::PlaybackStatus status{};
  std::optional<tavmir_store::VideoMetadata> video_metadata;
};

class PlaybackActor {
 public:
  // Offers one "playback.update" to the command actor without waiting; a refused offer is
  // logged and dropped, never retried. Nothing is sent without a project.
  static void send_playback_update(const PlaybackState& state, const command::CommandActorHandle& commands);
};

}  // namespace tavmir::process::main::runtime::actors::playback

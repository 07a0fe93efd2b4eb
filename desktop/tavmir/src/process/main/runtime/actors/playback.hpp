#pragma once

// The playback actor's handle: its queue, the registration of projects that want playback
// and the playback state sent back to the store. The actor's loop waits for the playback
// service; until then it answers every request as not available yet.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "process/main/runtime/actors/command_handle.hpp"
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
  struct Restart {};
  std::variant<Register, Unregister, Play, Pause, Seek, SetParameter, Restart> value;
};

// The request's name in log lines.
const char* name_of(const PlaybackRequest& request);

class PlaybackActorHandle {
 public:
  explicit PlaybackActorHandle(tavmir_async::mpsc::Sender<PlaybackRequest> sender) : sender_(std::move(sender)) {}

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

// Makes the queue and starts the actor detached on the current runtime. The store
// subscription is taken here, before the task starts, so no update after the start is
// missed.
PlaybackActorHandle spawn(const tavmir_store::manager::StoreManager& store, command::CommandActorHandle commands);

}  // namespace tavmir::process::main::runtime::actors::playback

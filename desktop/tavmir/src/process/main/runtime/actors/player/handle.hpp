#pragma once

// The player actor's handle: a session of single media played side by side, registered
// and driven by the pages. The actor itself is actor.hpp.

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "service/kinds.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::process::main::runtime::actors::player {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::player";

struct PlayerActorRequest {
  struct Register {
    std::string project_id;
    std::string session_id;
    std::vector<tavmir_store::PlayerMedia> medias;
    bool autoplay = false;
  };
  struct Unregister {
    std::string session_id;
  };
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
  struct CheckMediasReady {};
  struct ServiceMessage {
    tavmir::service::PlayerServiceMessage message;
  };
  std::variant<Register, Unregister, Play, Pause, Seek, CheckMediasReady, ServiceMessage> value;
};

// "Play { session_id: \"s1\" }", for the log and the tests; others by name.
std::string describe(const PlayerActorRequest& request);

struct PlayerStopPair {
  tavmir_async::CancellationToken shutdown_token;
  tavmir_async::CancellationToken stopped_token;
};

// Cloneable; every clone reaches the same actor.
class PlayerActorHandle {
 public:
  PlayerActorHandle(tavmir_async::mpsc::Sender<PlayerActorRequest> sender, PlayerStopPair stop)
      : sender_(std::move(sender)), stop_(std::move(stop)) {}

  // Never wait: a full or closed queue refuses with "Failed to register player actor,
  // channel is full" (or closed), and likewise "Failed to unregister player actor, ...".
  void register_session(std::string project_id, std::string session_id,
                        std::vector<tavmir_store::PlayerMedia> medias, bool autoplay) const;
  void unregister_session(std::string session_id) const;
  // Wait for room; throw tavmir_async::ChannelClosed once the actor has gone.
  tavmir_async::Task<void> play(std::string session_id) const;
  tavmir_async::Task<void> pause(std::string session_id) const;
  tavmir_async::Task<void> seek(std::string session_id, double time) const;
  tavmir_async::Task<void> send(PlayerActorRequest request) const;
  // Raises the stop signal and waits until the loop has ended.
  tavmir_async::Task<void> shutdown() const;

  const tavmir_async::mpsc::Sender<PlayerActorRequest>& sender() const { return sender_; }
  const PlayerStopPair& stop_pair() const { return stop_; }

 private:
  tavmir_async::mpsc::Sender<PlayerActorRequest> sender_;
  PlayerStopPair stop_;
};

}  // namespace tavmir::process::main::runtime::actors::player

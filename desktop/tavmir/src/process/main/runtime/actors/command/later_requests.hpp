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

namespace tavmir::process::main::runtime::actors {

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


}  // namespace tavmir::process::main::runtime::actors

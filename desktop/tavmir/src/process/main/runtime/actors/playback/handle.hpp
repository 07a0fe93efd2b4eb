#pragma once

// The playback actor's requests and handle (generated from playback.tvs), and the playback
// state sent back to the store. The actor itself (actor.hpp) keeps a "playback" service for
// the registered project.

#include <cstddef>
#include <optional>
#include <string>

#include "process/main/runtime/actors/command_handle.hpp"
#include "tavmir_playback_actor_model/playback_interface.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir::process::main::runtime::actors::playback {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::playback";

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

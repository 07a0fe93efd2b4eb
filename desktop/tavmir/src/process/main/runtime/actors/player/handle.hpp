#pragma once

// The player actor's requests and handle (generated from player.tvs): a session of single
// media played side by side, registered and driven by the pages. The actor itself is
// actor.hpp.

#include <cstddef>

#include "tavmir_player_actor_model/player_interface.hpp"

namespace tavmir::process::main::runtime::actors::player {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::player";

}  // namespace tavmir::process::main::runtime::actors::player

#pragma once

// The recording actor's handle and requests (recording.tvs). The command effects send
// through it; every method waits for room and throws tavmir_async::ChannelClosed once the
// actor has gone.

#include <cstddef>

#include "tavmir_recording_actor_model/recording_interface.hpp"

namespace tavmir::process::main::runtime::actors::recording {

inline constexpr std::size_t kRecordingQueueCapacity = 32;

}  // namespace tavmir::process::main::runtime::actors::recording

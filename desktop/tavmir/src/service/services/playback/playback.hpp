#pragma once

// The "playback" service: renders the open project's timeline for the preview. It keeps its
// own copy of the store from the snapshots and patches it is sent, hands the project's
// render timeline to two renderer threads paced by a playback session, sends each frame to
// the main process as a reference into its pool with the status, position, duration and
// layer boxes, and plays the mixed sound on the default output.

#include <filesystem>
#include <functional>
#include <optional>

#include "service/types.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_service_model/messages.hpp"

namespace tavmir::service::services::playback {

using HandOver = types::HandOver<PlaybackArgs, PlaybackMainMessage>;

// What the service finds beside the executable; tests point it elsewhere.
struct PlaybackOptions {
  std::optional<std::filesystem::path> executable;
};

// The drawing scale of a quality: 1, 1.5, 2, 3.
float quality_scale(tavmir_store::PlaybackQuality quality);

// Succeeds on Exit, at the end of the main process's messages or of the session's events;
// fails at start-up (the pool, no snapshot first, a renderer that cannot be made), on a gap
// in the patch sequence, a timeline that cannot be built, a failed send, or a session error.
tavmir_async::Task<void> run(HandOver hand_over, PlaybackOptions options = {});

}  // namespace tavmir::service::services::playback

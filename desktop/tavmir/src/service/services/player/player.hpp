#pragma once

// The "player" service: plays single media side by side on one clock, without a timeline.
// One decoder session per medium feeds one playback session; frames go to the main process
// as references into the service's pool with the player's status, and the sound plays on
// the default output.

#include "service/types.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_service_model/messages.hpp"
#include "tavmir_store/app.hpp"

namespace tavmir::service::services::player {

using HandOver = types::HandOver<tavmir_store::PlayerArgs, PlayerMainMessage>;

// Succeeds on Exit, at the end of the main process's messages or of the session's events;
// fails when the pool, a decoder thread, the session or the sink cannot be made, or when a
// send or a load fails.
tavmir_async::Task<void> run(HandOver hand_over);

}  // namespace tavmir::service::services::player

#pragma once

// The player and playback requests: each queues one request on its actor and ends; the
// actors decide what a request for another session, or without a session, means.

#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/player_handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// "request.player.play", "request.player.pause" and "request.player.seek".
tavmir_async::Task<void> request_player(player::PlayerActorHandle player, player::PlayerActorRequest request);
// "request.playback.play", ".pause", ".seek", ".set_parameter" and ".restart", and the
// restart after "settings.playback_quality.update" (the new quality reaches the service
// in its start arguments).
tavmir_async::Task<void> request_playback(playback::PlaybackActorHandle playback, playback::PlaybackRequest request);

// Starts the effect of a player or playback request; false for any other tag.
bool start_playback_effect(const CommandActorContext& context, std::string_view tag,
                           const tavmir_store::GenericCommand& command);
// The post-store restart after a new playback quality.
void start_settings_playback_quality_update(const CommandActorContext& context);

}  // namespace tavmir::process::main::runtime::actors::command::effects

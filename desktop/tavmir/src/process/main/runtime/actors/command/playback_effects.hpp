#pragma once

// The player and playback requests: each queues one request on its actor and ends; the
// actors decide what a request for another session, or without a session, means.

#include <string_view>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/player/handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/command.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

// "request.player.play", "request.player.pause" and "request.player.seek".
tavmir_async::Task<void> request_player(player::PlayerActorHandle player, player::PlayerActorRequest request);
// "request.playback.play", ".pause", ".seek", ".set_parameter" and ".restart", and the
// restart after "settings.playback_quality.update" (the new quality reaches the service
// in its start arguments).
tavmir_async::Task<void> request_playback(playback::PlaybackActorHandle playback, playback::PlaybackRequest request);

// The player's requests: register and unregister now (their refusal is the command's error;
// "The player actor is not available yet" without it), the others queued on it.
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerRegister& request);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerUnregister& request);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerPlay& request);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerPause& request);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerSeek& request);
// The playback's: register and unregister of the project of the scope now (the dispatch
// checked it; "The playback actor is not available yet" without the actor), the others queued.
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackRegister&);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackUnregister&);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackPlay&);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackPause&);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackSeek& request);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackSetParameter& request);
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackRestart&);
// After the store step: the restart after a new playback quality.
void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::SettingsPlaybackQualityUpdate&);

}  // namespace tavmir::process::main::runtime::actors::command::effects

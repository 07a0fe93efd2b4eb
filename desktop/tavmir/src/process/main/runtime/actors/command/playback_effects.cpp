/*
 * Routes player and playback commands to their two actors in one of two ways. Registering and
 * unregistering call the actor's handle directly, before the overload returns, so an exception
 * reaches the caller. The other commands are built into a request value and sent by a spawned
 * coroutine, after the overload has handed it over. A missing actor follows the same split: a
 * throw on the direct way, a spawned not_available effect on the queued one.
 */
#include "process/main/runtime/actors/command/playback_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using playback::PlaybackRequest;
using PlayerRequest = player::PlayerActorRequest;

// Handle and request are both parameters by value, so the coroutine's frame holds them while it is
// suspended and needs nothing from the command or its context.
tavmir_async::Task<void> request_player(player::PlayerActorHandle player, PlayerRequest request) {
  co_await player.send(std::move(request));
}

tavmir_async::Task<void> request_playback(playback::PlaybackActorHandle playback, PlaybackRequest request) {
  co_await playback.send(std::move(request));
}

namespace {

// Tests the handle before dereferencing it and never throws for a missing actor itself: that
// answer is an effect too, carrying the command's wire name.
void queue_player(const CommandActorContext& context, const GenericCommand& command, PlayerRequest request) {
  if (!context.player) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    spawn_effect(request_player(*context.player, std::move(request)));
  }
}

void queue_playback(const CommandActorContext& context, const GenericCommand& command, PlaybackRequest request) {
  if (!context.playback) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    spawn_effect(request_playback(*context.playback, std::move(request)));
  }
}

// Unlike queue_player, throws on the spot when there is no actor. The reference returned is into
// what the context holds, so use it only while the context lives.
const player::PlayerActorHandle& player_of(const CommandActorContext& context) {
  if (!context.player) throw tavmir::Error(not_available_text("player"));
  return *context.player;
}

const playback::PlaybackActorHandle& playback_of(const CommandActorContext& context) {
  if (!context.playback) throw tavmir::Error(not_available_text("playback"));
  return *context.playback;
}

}  // namespace

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerRegister& request) {
  // The command must carry a project scope, because the id is dereferenced without a test. The
  // missing-actor throw comes before that, as the object expression is evaluated ahead of the
  // arguments. An absent autoplay counts as false.
  player_of(context).register_session(*command_project_id(command), request.session_id, request.medias,
                                      request.autoplay.value_or(false));
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand&,
                           const CommandKind::RequestPlayerUnregister& request) {
  // The session id alone identifies what to remove, so the command's scope is not read.
  player_of(context).unregister_session(request.session_id);
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerPlay& request) {
  queue_player(context, command, PlayerRequest{PlayerRequest::Play{request.session_id}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerPause& request) {
  queue_player(context, command, PlayerRequest{PlayerRequest::Pause{request.session_id}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlayerSeek& request) {
  // A seek with session "a" and time 4 becomes Seek{"a", 4}; the session travels along so that the
  // actor can tell whose request it is.
  queue_player(context, command, PlayerRequest{PlayerRequest::Seek{request.session_id, request.time}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackRegister&) {
  playback_of(context).register_project(*command_project_id(command));
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackUnregister&) {
  // Takes the project from the command's scope, just as registering does, so both name the same
  // project when sent with the same scope.
  playback_of(context).unregister_project(*command_project_id(command));
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackPlay&) {
  queue_playback(context, command, PlaybackRequest{PlaybackRequest::Play{}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackPause&) {
  queue_playback(context, command, PlaybackRequest{PlaybackRequest::Pause{}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackSeek& request) {
  // Playback requests hold no project or session id, unlike the player's: the scope of the command
  // is not passed on to the actor.
  queue_playback(context, command, PlaybackRequest{PlaybackRequest::Seek{request.time}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackSetParameter& request) {
  queue_playback(context, command, PlaybackRequest{PlaybackRequest::SetParameter{request.key, request.value}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestPlaybackRestart&) {
  queue_playback(context, command, PlaybackRequest{PlaybackRequest::Restart{}});
}

void start_playback_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::SettingsPlaybackQualityUpdate&) {
  // Sends the same Restart as the explicit restart command and leaves the new quality out of it,
  // so the store has to hold that quality before this runs.
  queue_playback(context, command, PlaybackRequest{PlaybackRequest::Restart{}});
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

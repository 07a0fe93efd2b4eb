#include "process/main/runtime/actors/command/playback_effects.hpp"

#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/effects.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

using playback::PlaybackRequest;
using PlayerRequest = player::PlayerActorRequest;
using tavmir_store::CommandKind;

tavmir_async::Task<void> request_player(player::PlayerActorHandle player, PlayerRequest request) {
  co_await player.send(std::move(request));
}

tavmir_async::Task<void> request_playback(playback::PlaybackActorHandle playback, PlaybackRequest request) {
  co_await playback.send(std::move(request));
}

namespace {

std::optional<PlayerRequest> player_request(const tavmir_store::GenericCommand& command) {
  if (const auto* play = command.kind.get_if<CommandKind::RequestPlayerPlay>()) {
    return PlayerRequest{PlayerRequest::Play{play->session_id}};
  }
  if (const auto* pause = command.kind.get_if<CommandKind::RequestPlayerPause>()) {
    return PlayerRequest{PlayerRequest::Pause{pause->session_id}};
  }
  if (const auto* seek = command.kind.get_if<CommandKind::RequestPlayerSeek>()) {
    return PlayerRequest{PlayerRequest::Seek{seek->session_id, seek->time}};
  }
  return std::nullopt;
}

std::optional<PlaybackRequest> playback_request(const tavmir_store::GenericCommand& command) {
  if (command.kind.get_if<CommandKind::RequestPlaybackPlay>()) return PlaybackRequest{PlaybackRequest::Play{}};
  if (command.kind.get_if<CommandKind::RequestPlaybackPause>()) return PlaybackRequest{PlaybackRequest::Pause{}};
  if (const auto* seek = command.kind.get_if<CommandKind::RequestPlaybackSeek>()) {
    return PlaybackRequest{PlaybackRequest::Seek{seek->time}};
  }
  if (const auto* set = command.kind.get_if<CommandKind::RequestPlaybackSetParameter>()) {
    return PlaybackRequest{PlaybackRequest::SetParameter{set->key, set->value}};
  }
  if (command.kind.get_if<CommandKind::RequestPlaybackRestart>()) return PlaybackRequest{PlaybackRequest::Restart{}};
  return std::nullopt;
}

}  // namespace

bool start_playback_effect(const CommandActorContext& context, std::string_view tag,
                           const tavmir_store::GenericCommand& command) {
  if (auto request = player_request(command)) {
    if (!context.player) {
      spawn_effect(not_available(std::string(tag)));
    } else {
      spawn_effect(request_player(*context.player, std::move(*request)));
    }
    return true;
  }
  if (auto request = playback_request(command)) {
    if (!context.playback) {
      spawn_effect(not_available(std::string(tag)));
    } else {
      spawn_effect(request_playback(*context.playback, std::move(*request)));
    }
    return true;
  }
  return false;
}

void start_settings_playback_quality_update(const CommandActorContext& context) {
  if (!context.playback) {
    spawn_effect(not_available("settings.playback_quality.update"));
    return;
  }
  spawn_effect(request_playback(*context.playback, PlaybackRequest{PlaybackRequest::Restart{}}));
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

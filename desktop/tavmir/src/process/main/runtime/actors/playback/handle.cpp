/*
 * Packs the last reported time, duration, status and layer metadata into one command scoped to the
 * project. Each command carries the full state, so the next report makes up for a dropped one.
 */
#include "process/main/runtime/actors/playback/handle.hpp"

#include <utility>

#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"

namespace tavmir::process::main::runtime::actors::playback {

void PlaybackActor::send_playback_update(const PlaybackState& state, const command::CommandActorHandle& commands) {
  // The scope below dereferences project_id, so a state without one has to return first.
  if (!state.project_id) return;
  tavmir_store::GenericCommand command;
  command.kind = tavmir_store::CommandKind::PlaybackUpdate{state.time, state.duration, state.status,
                                                           state.video_metadata};
  command.scope = tavmir_store::Scope::Project{tavmir_store::ProjectScope{*state.project_id}};
  Offer outcome = commands.try_send(std::move(command));
  if (outcome != Offer::Sent) {
    tavmir_log::error(kLogTarget, "Failed to send playback update command to command actor: {}", offer_debug(outcome));
  }
}

}  // namespace tavmir::process::main::runtime::actors::playback

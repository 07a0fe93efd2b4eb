#include "process/main/runtime/actors/playback/handle.hpp"

#include <iterator>
#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::process::main::runtime::actors::playback {

namespace {

void offer_or_throw(const tavmir_async::mpsc::Sender<PlaybackRequest>& sender, PlaybackRequest request,
                    std::string_view what) {
  Offer outcome = offer(sender, std::move(request));
  if (outcome != Offer::Sent) throw refused(what, outcome);
}

}  // namespace

const char* name_of(const PlaybackRequest& request) {
  static constexpr const char* kNames[] = {"register", "unregister", "play",    "pause",
                                           "seek",     "set_parameter", "restart", "service_message"};
  static_assert(std::size(kNames) == std::variant_size_v<decltype(PlaybackRequest::value)>);
  return kNames[request.value.index()];
}

tavmir_async::Task<void> PlaybackActorHandle::send(PlaybackRequest request) const {
  // The sender copy keeps the queue reachable for as long as the wait lasts.
  auto sender = sender_;
  co_await sender.send(std::move(request));
}

tavmir_async::Task<void> PlaybackActorHandle::restart() const {
  PlaybackRequest request{PlaybackRequest::Restart{}};
  co_await send(std::move(request));
}

void PlaybackActorHandle::register_project(std::string project_id) const {
  offer_or_throw(sender_, PlaybackRequest{PlaybackRequest::Register{std::move(project_id)}},
                 "Failed to register playback actor");
}

void PlaybackActorHandle::unregister_project(std::string project_id) const {
  offer_or_throw(sender_, PlaybackRequest{PlaybackRequest::Unregister{std::move(project_id)}},
                 "Failed to unregister playback actor");
}

void PlaybackActor::send_playback_update(const PlaybackState& state, const command::CommandActorHandle& commands) {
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

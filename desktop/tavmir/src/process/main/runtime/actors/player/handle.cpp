#include "process/main/runtime/actors/player/handle.hpp"

#include <fmt/format.h>

#include <utility>

#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::process::main::runtime::actors::player {


std::string describe(const PlayerActorRequest& request) {
  using R = PlayerActorRequest;
  if (const auto* play = std::get_if<R::Play>(&request.value)) {
    return fmt::format("Play {{ session_id: {} }}", tavmir::utf8::debug_quoted(play->session_id));
  }
  if (const auto* pause = std::get_if<R::Pause>(&request.value)) {
    return fmt::format("Pause {{ session_id: {} }}", tavmir::utf8::debug_quoted(pause->session_id));
  }
  if (const auto* seek = std::get_if<R::Seek>(&request.value)) {
    return fmt::format("Seek {{ session_id: {}, time: {} }}", tavmir::utf8::debug_quoted(seek->session_id), seek->time);
  }
  static constexpr const char* kNames[] = {"Register", "Unregister", "Play", "Pause", "Seek", "CheckMediasReady",
                                           "ServiceMessage"};
  return kNames[request.value.index()];
}

void PlayerActorHandle::register_session(std::string project_id, std::string session_id,
                                         std::vector<tavmir_store::PlayerMedia> medias, bool autoplay) const {
  PlayerActorRequest request{
      PlayerActorRequest::Register{std::move(project_id), std::move(session_id), std::move(medias), autoplay}};
  Offer outcome = offer(sender_, std::move(request));
  if (outcome != Offer::Sent) throw refused("Failed to register player actor", outcome);
}

void PlayerActorHandle::unregister_session(std::string session_id) const {
  Offer outcome = offer(sender_, PlayerActorRequest{PlayerActorRequest::Unregister{std::move(session_id)}});
  if (outcome != Offer::Sent) throw refused("Failed to unregister player actor", outcome);
}

tavmir_async::Task<void> PlayerActorHandle::send(PlayerActorRequest request) const {
  // The copy keeps the queue reachable for as long as the wait lasts.
  auto sender = sender_;
  co_await sender.send(std::move(request));
}

tavmir_async::Task<void> PlayerActorHandle::play(std::string session_id) const {
  PlayerActorRequest request{PlayerActorRequest::Play{std::move(session_id)}};
  co_await send(std::move(request));
}

tavmir_async::Task<void> PlayerActorHandle::pause(std::string session_id) const {
  PlayerActorRequest request{PlayerActorRequest::Pause{std::move(session_id)}};
  co_await send(std::move(request));
}

tavmir_async::Task<void> PlayerActorHandle::seek(std::string session_id, double time) const {
  PlayerActorRequest request{PlayerActorRequest::Seek{std::move(session_id), time}};
  co_await send(std::move(request));
}

tavmir_async::Task<void> PlayerActorHandle::shutdown() const {
  auto stop = stop_;
  stop.shutdown_token.cancel();
  co_await stop.stopped_token.cancelled();
}

}  // namespace tavmir::process::main::runtime::actors::player

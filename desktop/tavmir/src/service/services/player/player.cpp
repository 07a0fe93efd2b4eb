/*
 * Runs the player as one coroutine. It makes a shared pool, starts a decoder session per medium
 * and hands these to a playback session as video or audio providers, before a file is loaded. A
 * loop then waits on cancellation, the main process's messages and the playback session's events.
 * Messages become decoder loads or calls on the playback handle; events change the reported state,
 * or carry sound to the sink and pictures to the client. The state is local to that coroutine, so
 * it needs no lock.
 */
#include "service/services/player/player.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/services/player/session.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_audio_sink/sink.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_playback/session.hpp"
#include "tavmir_shared_pool/producer.hpp"

namespace tavmir::service::services::player {

namespace {

constexpr std::string_view kPlayerTarget = "tavmir::service::services::player";
constexpr std::uint32_t kPlayerFrameRate = 30;

// Sent whole with each update, so the receiver never has to merge partial changes.
struct PlayerState {
  double time = 0;
  // The longest medium's playable length so far, in seconds; it grows and never shrinks.
  double duration = 0;
  tavmir_store::PlayerStatus status = tavmir_store::PlayerStatus::Loading;
};

// Holds both arguments by reference across the send, so a caller must await it while they live and
// not detach it.
tavmir_async::Task<void> send_update(const types::ServiceSender& sender, const PlayerState& state) {
  PlayerServiceMessage message = PlayerServiceMessage::UpdatePlayer{state.status, state.time, state.duration};
  co_await sender.send_player(std::move(message));
}

}  // namespace

tavmir_async::Task<void> run(HandOver hand_over) {
  tavmir_shared_pool::SharedPoolConfig pool_config;
  pool_config.scope = "player-" + std::string(tavmir_execution_scope::to_string(
                                      tavmir_execution_scope::current_execution_scope()));
  // An optional, so that construction can sit inside the try while the pool outlives that block.
  std::optional<tavmir_shared_pool::SharedPool> pool;
  try {
    pool.emplace(pool_config);
  } catch (const std::exception&) {
    throw tavmir::Error::from_current().context("Failed to create shared pool for player service");
  }

  tavmir_playback::PlaybackSession::VideoProviders video;
  tavmir_playback::PlaybackSession::AudioProviders audio;
  // A second owner beside the provider lists, kept to find a session by id when its file arrives.
  // Ids must differ: a repeated id would replace the entry, and the earlier session would get no
  // loads.
  std::map<std::string, std::shared_ptr<PlayerSession>> sessions;
  for (const auto& media : hand_over.args.medias) {
    auto session = PlayerSession::create(media.id, *pool, media.start_offset.value_or(0.0));
    if (media.kind == tavmir_store::MediaKind::Video) {
      video.push_back(session);
    } else {
      audio.push_back(session);
    }
    // Moved last, since the provider list above needed its own copy of the pointer.
    sessions[media.id] = std::move(session);
  }
  auto playback = co_await tavmir_playback::PlaybackSession::create(std::move(video), std::move(audio),
                                                                    kPlayerFrameRate);
  tavmir_audio_sink::AudioSink sink;
  PlayerState state;
  tavmir_playback::SentFrames sent;
  auto events = playback.take_events();
  types::ServiceSender sender(hand_over.client);

  while (true) {
    auto next = co_await tavmir_async::select(tavmir_async::branch<"cancel">(hand_over.token.cancelled_op()),
                                              tavmir_async::branch<"message">(hand_over.incoming.recv_op()),
                                              tavmir_async::branch<"event">(events.recv_op()));
    if (next.is<"cancel">()) {
      tavmir_log::debug(kPlayerTarget, "Player handler cancelled");
      co_return;
    }
    if (auto* received = next.get_if<"message">()) {
      auto& message = *received;
      if (!message) {
        tavmir_log::debug(kPlayerTarget, "Player handler terminated");
        co_return;
      }
      if (auto* update = std::get_if<PlayerMainMessage::MediaUpdate>(&message->value)) {
        // What is left after the start offset: a 12 s file starting at 2 s counts as 10 s, and
        // another medium of 8 s then leaves the total at 10.
        double d = update->duration - update->start_offset;
        if (d > state.duration) state.duration = d;
        auto found = sessions.find(update->id);
        if (found != sessions.end()) {
          // Waits for room in the request queue, not for the file. A file that cannot be opened
          // shows up in the decoder's log and as an end of stream.
          co_await found->second->load(update->location);
        } else {
          tavmir_log::warn(kPlayerTarget, "Received media update for unknown media id {}", update->id);
        }
        co_await send_update(sender, state);
      } else if (std::holds_alternative<PlayerMainMessage::Play>(message->value)) {
        // The status stays as it is until the playback session answers with its Playing event;
        // pausing works the same way.
        playback.handle.play();
      } else if (std::holds_alternative<PlayerMainMessage::Pause>(message->value)) {
        playback.handle.pause();
      } else if (auto* seek = std::get_if<PlayerMainMessage::Seek>(&message->value)) {
        // NaN has no place on the clock and becomes the start; other values pass unchanged.
        playback.handle.seek(std::isnan(seek->time) ? 0.0 : seek->time);
      }
      // The code below reads the event branch, which holds nothing when a message won the select.
      continue;
    }
    auto& event = next.get<"event">();
    if (!event) {
      tavmir_log::debug(kPlayerTarget, "Player session terminated");
      co_return;
    }
    using E = tavmir_playback::PlaybackEvent;
    if (std::holds_alternative<E::Playing>(event->value)) {
      state.status = tavmir_store::PlayerStatus::Playing;
      co_await send_update(sender, state);
    } else if (std::holds_alternative<E::Paused>(event->value)) {
      state.status = tavmir_store::PlayerStatus::Paused;
      co_await send_update(sender, state);
    } else if (std::holds_alternative<E::Ended>(event->value)) {
      state.status = tavmir_store::PlayerStatus::End;
      co_await send_update(sender, state);
    } else if (auto* block = std::get_if<E::AudioSample>(&event->value)) {
      // Each medium has its own queue in the sink: media that sound at once are mixed.
      co_await sink.push(std::move(block->sample), block->due, std::move(block->source));
    } else if (auto* frame = std::get_if<E::VideoSample>(&event->value)) {
      // Built before the sample is moved away below, as the packet is made from it.
      PlayerServiceMessage message =
          PlayerServiceMessage::VideoPacket{frame->source, tavmir_sample::VideoSamplePacket::from_sample(*frame->sample)};
      co_await sender.send_player(std::move(message));
      // The packet refers to a picture in the pool, so the frame is held on to after the message
      // has gone.
      sent.keep(std::move(frame->sample));
    } else if (auto* time = std::get_if<E::Time>(&event->value)) {
      state.time = time->time;
      co_await send_update(sender, state);
    } else if (auto* error = std::get_if<E::Error>(&event->value)) {
      // An error event is logged and the loop goes on; it does not end the service.
      tavmir_log::error(kPlayerTarget, "Player error: {}", error->error.alternate_form());
    }
  }
}

}  // namespace tavmir::service::services::player

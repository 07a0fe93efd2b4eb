/*
 * Runs one player service for the registered session in a loop that finishes one request before it
 * takes the next. Two detached tasks per session feed the same queue: one forwards the service's
 * messages, the other asks for checks of media that are not ready. A check reads the project from
 * the store and tells the service about media that have become ready; once none is left the checks
 * stop, and an autoplay session gets its Play. Reports become PlayerUpdate commands and frames go
 * to the window. Play, pause and seek name a session and are refused for any but the current one.
 */
#include "process/main/runtime/actors/player/actor.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/backlog.hpp"
#include "process/main/runtime/actors/window/frames.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::player {

namespace {

using tavmir::service::PlayerHandle;
using tavmir::service::PlayerMainMessage;
using tavmir::service::PlayerServiceMessage;
using tavmir_async::CancellationToken;
using tavmir_async::Task;

// One registered session with its service. The actor's loop alone changes it; the helper tasks
// hold only copies of the two tokens and a sender.
struct PlayerSession {
  std::string project_id;
  std::string session_id;
  std::vector<tavmir_store::PlayerMedia> medias;
  // Media that the service has not been told about yet; check_ready takes an id out after its
  // update was sent.
  std::vector<std::string> pending_media_ids;
  PlayerHandle service;
  // Cancelled when no media is pending any more, while session_signal is cancelled when the
  // session is released. Either one ends the ready checks, since copies of a token share one
  // state.
  CancellationToken ready_signal;
  CancellationToken session_signal;
  double time = 0;
  double duration = 0;
  bool autoplay = false;
  tavmir_store::PlayerStatus status = tavmir_store::PlayerStatus::Paused;
  // Pending ids that the project lacks and that were warned about once.
  std::set<std::string> warned_missing;

  PlayerSession(std::string project, std::string session, std::vector<tavmir_store::PlayerMedia> m,
                PlayerHandle handle, bool autoplay_flag)
      : project_id(std::move(project)),
        session_id(std::move(session)),
        medias(std::move(m)),
        service(std::move(handle)),
        autoplay(autoplay_flag) {
    // Reads the member, because the parameter `m` has been moved from. Every media starts out
    // pending, even one that is ready in the store already: the first check finds it.
    for (const auto& media : medias) pending_media_ids.push_back(media.id);
  }
};

Task<void> forward_player_messages(tavmir::service::handle::ServiceReceiver<PlayerServiceMessage> receiver,
                                   tavmir_async::mpsc::Sender<PlayerActorRequest> actor) {
  // Waits for room in the actor's queue, so messages are delayed rather than skipped when it is
  // full. The end of the stream is only logged; no restart follows from here.
  while (auto received = co_await receiver.recv()) {
    PlayerActorRequest request{PlayerActorRequest::ServiceMessage{std::move(received->message)}};
    try {
      co_await actor.send(std::move(request));
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to forward service message to player actor: {}", e.what());
      co_return;
    }
  }
  tavmir_log::debug(kLogTarget, "Player service handle closed");
}

// Asks the actor every `period` to check the pending media, until they are ready or the
// session ends.
Task<void> request_ready_checks(CancellationToken session_signal, CancellationToken ready_signal,
                                tavmir_async::mpsc::Sender<PlayerActorRequest> actor, std::chrono::milliseconds period) {
  for (;;) {
    using tavmir_async::branch;
    // The sleep begins anew on each turn, so `period` is the pause after a check was queued, not a
    // fixed rate; a full queue stretches it.
    auto next = co_await tavmir_async::select(branch<"session_ended">(session_signal.cancelled_op()),
                                              branch<"ready">(ready_signal.cancelled_op()),
                                              branch<"tick">(tavmir_async::sleep_op(period)));
    if (!next.is<"tick">()) co_return;
    PlayerActorRequest check{PlayerActorRequest::CheckMediasReady{}};
    try {
      co_await actor.send(std::move(check));
    } catch (const std::exception& e) {
      // A failed send does not end the task. It relies on session_signal, which release_session
      // also cancels when the actor's loop ends.
      tavmir_log::error(kLogTarget, "Failed to request medias ready check: {}", e.what());
    }
  }
}

// Keeps at most one session, which only its handlers change; run() awaits them one by one, so
// session_ stays the same across a handler's own awaits.
class PlayerActorLoop {
 public:
  PlayerActorLoop(tavmir::ipc::manager::IpcManagerHandle ipc, command::CommandActorHandle commands,
                  tavmir_shared_pool::ConsumerPool pool, window::WindowActorHandle window,
                  tavmir_store::manager::StoreManager store, PlayerActorOptions options,
                  tavmir_async::mpsc::Sender<PlayerActorRequest> own,
                  tavmir_async::mpsc::Receiver<PlayerActorRequest> requests, tavmir_async::StopPair stop)
      : ipc_(std::move(ipc)),
        commands_(std::move(commands)),
        pool_(std::move(pool)),
        window_(std::move(window)),
        store_(std::move(store)),
        options_(std::move(options)),
        backlog_(std::move(own)),
        requests_(std::move(requests)),
        stop_(std::move(stop)) {}

  Task<void> run() {
    for (;;) {
      // Deals with requests that the last handler pushed for the actor itself, such as the
      // autoplay Play, before the loop waits again.
      backlog_.flush();
      using tavmir_async::branch;
      // The actor holds a sender of its own queue, so dropping the handles does not close it; the
      // shutdown token is what ends the loop.
      auto next = co_await tavmir_async::select(branch<"request">(requests_.recv_op()),
                                                branch<"shutdown">(stop_.shutdown_token.cancelled_op()));
      if (next.is<"shutdown">()) break;
      auto& request = next.get<"request">();
      if (!request) break;
      try {
        co_await dispatch(*this, std::move(*request));
      } catch (const std::exception& e) {
        tavmir_log::error(kLogTarget, "Failed to handle player actor request: {}", e.what());
      }
    }
    stop_.stopped_token.cancel();
    requests_.close();
    // Needed on the way out too: without the cancelled session signal the ready checks would go on
    // ticking after the actor has ended.
    release_session();
  }

  // The requests (player.tvs), one member each.
  Task<void> register_session(std::string project_id, std::string session_id,
                              std::vector<tavmir_store::PlayerMedia> medias, bool autoplay) {
    // A repeat for the current session changes nothing, even if its media or its autoplay flag
    // differ.
    if (session_ && session_->session_id == session_id) co_return;
    // If this throws, the old session goes on unchanged and run() logs the error.
    auto started = co_await start_service(std::move(project_id), std::move(session_id), std::move(medias), autoplay);
    // The new service runs before the old one is told to exit.
    release_session();
    session_.emplace(std::move(started));
  }

  void unregister_session(const std::string& session_id) {
    if (!session_) return;
    // A late request for a session that was already replaced must not end its successor.
    if (session_->session_id != session_id) {
      tavmir_log::warn(kLogTarget, "Attempted to unregister session {} from player actor, but it is not registered",
                       session_id);
      return;
    }
    release_session();
  }

  Task<void> play(const std::string& session_id) {
    if (!addressed(session_id, "play")) co_return;
    // Play at the end begins again from 0. The status is the one last reported, and a failed seek
    // throws before Play is sent.
    if (session_->status == tavmir_store::PlayerStatus::End) {
      PlayerMainMessage seek{PlayerMainMessage::Seek{0.0}};
      co_await send_player(std::move(seek));
    }
    PlayerMainMessage message{PlayerMainMessage::Play{}};
    co_await send_player(std::move(message));
  }

  Task<void> pause(const std::string& session_id) {
    if (!addressed(session_id, "pause")) co_return;
    PlayerMainMessage message{PlayerMainMessage::Pause{}};
    co_await send_player(std::move(message));
  }

  Task<void> seek(const std::string& session_id, double time) {
    if (!addressed(session_id, "seek")) co_return;
    PlayerMainMessage message{PlayerMainMessage::Seek{time}};
    co_await send_player(std::move(message));
  }

  Task<void> check_medias_ready() { co_await check_ready(); }

  Task<void> service_message(PlayerServiceMessage message) {
    if (auto* update = std::get_if<PlayerServiceMessage::UpdatePlayer>(&message.value)) {
      if (!session_) co_return;
      session_->status = update->status;
      session_->time = update->time;
      session_->duration = update->duration;
      tavmir_store::GenericCommand command;
      command.kind = tavmir_store::CommandKind::PlayerUpdate{update->time, update->duration, update->status};
      command.scope = tavmir_store::Scope::Project{tavmir_store::ProjectScope{session_->project_id}};
      // Waits for room at the command actor, so a report is not dropped when that queue is full;
      // until there is room, this loop handles nothing else.
      co_await commands_.send(std::move(command));
      co_return;
    }
    auto& video = std::get<PlayerServiceMessage::VideoPacket>(message.value);
    // The media id serves as the frame channel, so each media has its own. The packet is passed on
    // with or without a session, with a flag that says which.
    window::push_frame(window_, pool_, std::move(video.media_id), std::move(video.packet), session_.has_value(),
                        kLogTarget, "Failed to deserialize video packet from player actor: ",
                        "Failed to update framebuffer data from player actor: ");
  }

 private:
  // The current session when `session_id` names it; a warning when another one is current.
  PlayerSession* addressed(const std::string& session_id, const char* verb) {
    // No session at all is refused silently; only a mismatch of ids is worth a warning.
    if (!session_) return nullptr;
    if (session_->session_id != session_id) {
      tavmir_log::warn(kLogTarget, "Attempted to {} session {} from player actor, but session is different", verb,
                       session_id);
      return nullptr;
    }
    return &*session_;
  }

  // Its ready checks stop first; the service is then told to exit with its handle.
  void release_session() {
    if (!session_) return;
    // The ready check task has its own copy of this token, so it learns of the end although the
    // session is destroyed on the next line.
    session_->session_signal.cancel();
    session_.reset();
  }

  // Needs a session; callers check first. A failed send throws through them to run().
  Task<void> send_player(PlayerMainMessage message) { co_await session_->service.send(std::move(message)); }

  Task<void> check_ready() {
    // Checks queued before the last media became ready still arrive here and end at once.
    if (!session_ || session_->pending_media_ids.empty()) co_return;
    auto project_id = session_->project_id;
    // Returns a copy of the project's media, so the sends below can await without holding on to
    // the store.
    auto read = [project_id](const tavmir_store::store::Store& s)
        -> std::optional<std::map<std::string, tavmir_store::Media>> {
      const tavmir_store::Project* project = tavmir_store::get_project(s.root, project_id);
      if (project == nullptr) return std::nullopt;
      return std::map<std::string, tavmir_store::Media>(project->medias.begin(), project->medias.end());
    };
    auto medias = co_await store_.view().read_with(read);
    // A project missing from the store leaves the pending list alone, and the next tick looks
    // again.
    if (!medias || !session_) co_return;
    // A copy, because the loop erases from the session's own list as it goes.
    const std::vector<std::string> pending = session_->pending_media_ids;
    for (const auto& id : pending) {
      auto found = medias->find(id);
      if (found == medias->end()) {
        // Said once per media: the check runs ten times a second for as long as it waits.
        if (session_->warned_missing.insert(id).second) {
          tavmir_log::warn(kLogTarget, "Media {} not found in project {}", id, session_->project_id);
        } else {
          tavmir_log::debug(kLogTarget, "Media {} not found in project {}", id, session_->project_id);
        }
        continue;
      }
      const tavmir_store::Media& media = found->second;
      const bool ready = std::holds_alternative<tavmir_store::MediaStatus::Ready>(media.status.value);
      // Ready alone is not enough: the update dereferences location and duration, so a media
      // lacking either stays pending until a later check.
      if (!ready || !media.location || !media.duration) continue;
      double start_offset = 0;
      // The offset comes from the media given at registration, not from the store; 0 is used when
      // none was set.
      for (const auto& m : session_->medias) {
        if (m.id == id) {
          start_offset = m.start_offset.value_or(0.0);
          break;
        }
      }
      PlayerMainMessage update{PlayerMainMessage::MediaUpdate{media.id, *media.location, start_offset, *media.duration}};
      // The id is erased only after this send, so a failure leaves it pending and the next check
      // tries again. With a and b pending and only a ready, a is sent and erased, and later checks
      // deal with b alone.
      co_await send_player(std::move(update));
      auto& ids = session_->pending_media_ids;
      ids.erase(std::remove(ids.begin(), ids.end(), media.id), ids.end());
    }
    if (!session_->pending_media_ids.empty()) co_return;
    // Stops the periodic checks; from here on the service knows every media of the session.
    session_->ready_signal.cancel();
    if (session_->autoplay) {
      // Cleared so that the session starts by itself only once. The Play carries the session id,
      // so if another session takes over before it is handled, addressed() refuses it.
      session_->autoplay = false;
      PlayerActorRequest play{PlayerActorRequest::Play{session_->session_id}};
      backlog_.push(std::move(play));
    }
  }

  // Does not touch session_, so the caller can keep the old session until this one exists. Both
  // helper tasks run before it is registered, but what they queue is handled only after the
  // current request.
  Task<PlayerSession> start_service(std::string project_id, std::string session_id,
                                    std::vector<tavmir_store::PlayerMedia> medias, bool autoplay) {
    // Made before `medias` is moved into the session below; the service and the session both need
    // the list.
    tavmir_store::PlayerArgs args{medias};
    auto service = co_await PlayerHandle::spawn(ipc_, std::move(args), false, options_.service);
    auto receiver = co_await service.take_receiver();
    tavmir_async::spawn(forward_player_messages(std::move(receiver), backlog_.sender())).detach();
    PlayerSession session(std::move(project_id), std::move(session_id), std::move(medias), std::move(service),
                          autoplay);
    // Takes copies of the tokens before the session is moved out to the caller; a later cancel on
    // the moved session still reaches the task.
    tavmir_async::spawn(request_ready_checks(session.session_signal, session.ready_signal, backlog_.sender(),
                                             options_.ready_check_period))
        .detach();
    co_return session;
  }

  tavmir::ipc::manager::IpcManagerHandle ipc_;
  command::CommandActorHandle commands_;
  tavmir_shared_pool::ConsumerPool pool_;
  window::WindowActorHandle window_;
  tavmir_store::manager::StoreManager store_;
  PlayerActorOptions options_;
  // Holds a sender of the actor's own queue, from which the helper tasks get theirs. Pushing here
  // spares a handler from waiting for room that only the loop can make.
  Backlog<PlayerActorRequest> backlog_;
  tavmir_async::mpsc::Receiver<PlayerActorRequest> requests_;
  tavmir_async::StopPair stop_;
  std::optional<PlayerSession> session_;
};

// The shared pointer in this coroutine's frame keeps the loop object alive for as long as the
// detached task runs.
Task<void> run_player_actor(std::shared_ptr<PlayerActorLoop> actor) { co_await actor->run(); }

}  // namespace

PlayerActorHandle spawn(tavmir::ipc::manager::IpcManagerHandle ipc, command::CommandActorHandle commands,
                        tavmir_shared_pool::ConsumerPool pool, window::WindowActorHandle window,
                        tavmir_store::manager::StoreManager store, PlayerActorOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<PlayerActorRequest>(kQueueCapacity);
  tavmir_async::StopPair stop;
  // The actor gets copies of the sender and the stop pair and the handle gets the originals, so
  // both sides see the same two tokens. There is no store subscription here: the store is read
  // only when pending media are checked.
  auto actor = std::make_shared<PlayerActorLoop>(std::move(ipc), std::move(commands), std::move(pool),
                                                 std::move(window), std::move(store), std::move(options), tx,
                                                 std::move(rx), stop);
  tavmir_async::spawn(run_player_actor(std::move(actor))).detach();
  return PlayerActorHandle(std::move(tx), std::move(stop));
}

}  // namespace tavmir::process::main::runtime::actors::player

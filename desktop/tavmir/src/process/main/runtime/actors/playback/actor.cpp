/*
 * Runs one playback service for the registered project inside a single coroutine loop. Requests
 * from handles, store updates and the service's own messages all end up in that loop, which
 * finishes one before it takes the next, so the session needs no lock. Starting a service reads
 * the project and the quality from the store, spawns it, sets a watcher task on its messages and
 * sends it a snapshot, after which patches follow. Watchers and restart timers never touch the
 * session: they put requests on the actor's queue, and the restarts they ask for name the
 * service's channel, so a late one can be ignored.
 */
#include "process/main/runtime/actors/playback/actor.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "process/main/runtime/actors/backlog.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/window/frames.hpp"
#include "process/main/runtime/actors/window/received.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::playback {

namespace {

using tavmir::service::PlaybackHandle;
using tavmir::service::PlaybackMainMessage;
using tavmir::service::PlaybackServiceMessage;
using tavmir_async::Task;
using Clock = std::chrono::steady_clock;

// Clamps before the cast, so a side too large for a signed 32-bit value becomes the largest one
// instead of a negative number: 1920 stays 1920, 3,000,000,000 becomes 2,147,483,647.
std::int32_t saturate_side(std::uint32_t v) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

std::string playback_status_text(const tavmir::service::handle::ServiceStatus& status) {
  return fmt::format("exited (success: {}, requested: {})", status.success, status.requested);
}

// A render target's width and height.
using RenderSize = std::pair<std::int32_t, std::int32_t>;

// What belongs to one service. After a crash it stays in place until the restart timer's request
// arrives, because that restart takes the project, the time and the channel to compare from it.
struct PlaybackSession {
  std::string project_id;
  PlaybackHandle service;
  // Seeded at the start with the project and Paused, then overwritten by each report; its time is
  // where a replacement service resumes.
  PlaybackState reported;
  Clock::time_point started;
  // The size the service renders at: its project's render target when it started, or the
  // target last seen that it could not be restarted for.
  RenderSize size;
};

// Whether a batch changes nothing but the playback's state (its reports, many a second).
bool only_playback_records(const std::vector<tavmir_store::store::GenericPatchRecord>& records) {
  // A record without a patch counts as some other change, which costs no more than a read of the
  // render target. An empty batch gives true.
  return std::all_of(records.begin(), records.end(), [](const auto& record) {
    return record.patch && std::holds_alternative<tavmir_store::PatchKind::Playback>(record.patch->kind.value);
  });
}

// Forwards the service's messages to the actor; at their end, a crash (a failure that was
// not asked for) asks for a restart naming this service.
Task<void> watch_playback_service(tavmir::service::handle::ServiceReceiver<PlaybackServiceMessage> receiver,
                                  tavmir_async::mpsc::Sender<PlaybackRequest> actor,
                                  tavmir::service::handle::SharedServiceState<tavmir::service::Playback> state,
                                  std::uint32_t channel) {
  // The parameters are taken by value because this task is detached and outlives the call that
  // started it. The send waits for room, so a full queue slows the reading down and no message is
  // skipped.
  while (auto received = co_await receiver.recv()) {
    PlaybackRequest request{PlaybackRequest::ServiceMessage{std::move(received->message)}};
    try {
      co_await actor.send(std::move(request));
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to forward service message to playback actor: {}", e.what());
      // Without the actor's queue nobody could act on a restart, so the exit status is not looked
      // at.
      co_return;
    }
  }
  tavmir_log::debug(kLogTarget, "Playback service handle closed");
  auto status = co_await tavmir::service::handle::read_status(std::move(state));
  // Goes on only for an exit with success false and requested false; a requested exit that failed
  // ends the watch quietly.
  if (!status.is_exited() || status.success || status.requested) co_return;
  tavmir_log::info(kLogTarget, "Detected that playback service has crashed, restarting...");
  PlaybackRequest restart{PlaybackRequest::RestartService{channel, true}};
  try {
    co_await actor.send(std::move(restart));
  } catch (const std::exception& e) {
    tavmir_log::error(kLogTarget, "Failed to request service restart from playback actor: {}", e.what());
  }
}

// Puts the restart of `channel` on the actor's queue after `delay` (this task may wait for
// room; the actor never does).
Task<void> restart_later(tavmir_async::mpsc::Sender<PlaybackRequest> actor, std::uint32_t channel,
                         std::chrono::milliseconds delay) {
  co_await tavmir_async::sleep(delay);
  // `crashed` is false because the crash was counted when the timer was set; true would count it a
  // second time and set another timer instead of restarting.
  PlaybackRequest restart{PlaybackRequest::RestartService{channel, false}};
  try {
    co_await actor.send(std::move(restart));
  } catch (const std::exception&) {
    // The actor has ended; nothing is left to restart.
  }
}

// Holds the session and the crash count. Both change only in handlers that run() awaits one at a
// time, so a handler suspended at a co_await finds session_ as it left it. A handler of a request
// may throw: run() logs it and goes on.
class PlaybackActorLoop {
 public:
  PlaybackActorLoop(tavmir::ipc::manager::IpcManagerHandle ipc, tavmir_shared_pool::ConsumerPool pool,
                    tavmir_store::manager::StoreManager store, command::CommandActorHandle commands,
                    window::WindowActorHandle window, PlaybackActorOptions options,
                    tavmir_async::mpsc::Sender<PlaybackRequest> own,
                    tavmir_async::mpsc::Receiver<PlaybackRequest> requests,
                    tavmir_store::manager::UpdateReceiver updates, tavmir_async::CancellationToken unreachable)
      : ipc_(std::move(ipc)),
        pool_(std::move(pool)),
        store_(std::move(store)),
        commands_(std::move(commands)),
        window_(std::move(window)),
        options_(std::move(options)),
        backlog_(std::move(own)),
        requests_(std::move(requests)),
        updates_(std::move(updates)),
        unreachable_(std::move(unreachable)) {}

  Task<void> run() {
    for (;;) {
      // Takes care of what the last handler pushed for the actor itself before the loop waits
      // again. The actor is the only reader of its queue, so a handler that waited there for room
      // would be waiting for itself.
      backlog_.flush();
      using tavmir_async::branch;
      // The actor keeps a sender of its own queue, as do watchers and timers, so the queue does
      // not close when the last handle goes; the token covers that case.
      auto next = co_await tavmir_async::select(branch<"request">(requests_.recv_op()),
                                                branch<"update">(window::detail::received(updates_)),
                                                branch<"unreachable">(unreachable_.cancelled_op()));
      // Every handle has gone: nothing can register or play any more.
      if (next.is<"unreachable">()) break;
      if (auto* request = next.get_if<"request">()) {
        if (!*request) {
          tavmir_log::debug(kLogTarget, "Playback actor request channel closed");
          break;
        }
        try {
          co_await dispatch(*this, std::move(**request));
        } catch (const std::exception& e) {
          tavmir_log::error(kLogTarget, "Failed to handle playback actor request: {}", e.what());
        }
      } else {
        auto& update = next.get<"update">();
        if (update.closed()) {
          tavmir_log::debug(kLogTarget, "Playback actor store update channel closed");
          break;
        }
        // Awaited outside the try above, so an exception leaving it would end the loop; that is
        // why failed sends are caught inside handle_update.
        co_await handle_update(update);
      }
    }
  }

  // The requests (playback.tvs), one member each.
  Task<void> register_project(std::string project_id) {
    // Cleared even when the same project is registered again: the repeat leaves the service
    // running but gives it its full allowance of crashes back.
    crashes_ = 0;
    given_up_.reset();
    if (session_ && session_->project_id == project_id) co_return;
    // A throw here, for instance for a project that is not in the store, leaves the old session
    // playing.
    auto started = co_await start_service(project_id);
    // The new service runs before the old one is told to exit.
    session_.reset();
    session_.emplace(std::move(started));
  }

  void unregister_project(const std::string& project_id) {
    if (!session_) return;
    // A late Unregister must not stop a successor: after Register A and Register B, Unregister A
    // finds B current and changes nothing.
    if (session_->project_id != project_id) {
      tavmir_log::warn(kLogTarget, "Attempted to unregister project {} from playback actor, but it is not registered",
                       project_id);
      return;
    }
    session_.reset();
  }

  Task<void> play() {
    if (!session_) co_return;
    // The status is that of the last report. The seek goes first so that Play starts from 0; if it
    // fails, the exception skips Play as well.
    if (session_->reported.status == tavmir_store::PlaybackStatus::End) {
      PlaybackMainMessage seek{PlaybackMainMessage::Seek{0.0}};
      co_await send_to_service(std::move(seek));
    }
    PlaybackMainMessage play{PlaybackMainMessage::Play{}};
    co_await send_to_service(std::move(play));
  }

  Task<void> pause() {
    if (!session_) co_return;
    PlaybackMainMessage pause{PlaybackMainMessage::Pause{}};
    co_await send_to_service(std::move(pause));
  }

  Task<void> seek(double time) {
    if (!session_) co_return;
    PlaybackMainMessage message{PlaybackMainMessage::Seek{time}};
    co_await send_to_service(std::move(message));
  }

  Task<void> set_parameter(std::string key, std::string value) {
    if (!session_) co_return;
    PlaybackMainMessage message{PlaybackMainMessage::SetParameter{std::move(key), std::move(value)}};
    co_await send_to_service(std::move(message));
  }

  Task<void> restart() { co_await handle_restart(std::nullopt, false); }

  Task<void> restart_service(std::uint32_t channel, bool crashed) { co_await handle_restart(channel, crashed); }

  void service_message(PlaybackServiceMessage message) {
    if (auto* update = std::get_if<PlaybackServiceMessage::UpdatePlayback>(&message.value)) {
      // A report that arrives after the session has ended has no project to be filed under.
      if (!session_) return;
      auto& reported = session_->reported;
      reported.status = update->status;
      reported.time = update->time;
      reported.duration = update->duration;
      // Each report replaces the metadata as a whole, so one without metadata clears the boxes of
      // the one before.
      reported.video_metadata.reset();
      if (update->metadata) reported.video_metadata = store_video_metadata(*update->metadata);
      PlaybackActor::send_playback_update(reported, commands_);
      return;
    }
    // Whatever is not a report is taken as a video packet; for any other kind std::get throws. The
    // packet is handed to push_frame with or without a session, along with a flag that says which.
    auto& packet = std::get<PlaybackServiceMessage::VideoPacket>(message.value).packet;
    window::push_frame(window_, pool_, "playback", std::move(packet), session_.has_value(), kLogTarget,
                        "Failed to deserialize video packet from playback actor: ",
                        "Failed to update framebuffer data from playback actor: ");
  }

 private:
  Task<void> handle_update(window::detail::Received<tavmir_store::manager::StoreUpdate>& update) {
    // No value means that the receiver fell behind and lost updates. Their patches cannot be sent
    // any more, so the service gets the whole store again, and the render target is checked in
    // every case because its change may have been among them.
    if (!update.value) {
      tavmir_log::warn(kLogTarget, "Playback actor store update lagged by {} messages, resending snapshot...",
                       update.lagged);
      auto snapshot = co_await store_.view().read();
      if (!session_) co_return;
      PlaybackMainMessage message{PlaybackMainMessage::StoreSnapshot{std::move(snapshot)}};
      try {
        co_await session_->service.send(std::move(message));
      } catch (const std::exception& e) {
        tavmir_log::error(kLogTarget, "Failed to send store snapshot to playback service: {}", e.what());
      }
      co_await follow_render_target();
      co_return;
    }
    const auto* records = update.value->patch_records();
    // Nothing is lost by skipping updates while no session is present: a service started later
    // begins with a snapshot.
    if (records == nullptr || !session_) co_return;
    PlaybackMainMessage message{PlaybackMainMessage::StorePatch{*records}};
    try {
      co_await session_->service.send(std::move(message));
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to handle store update in playback actor: {}", e.what());
    }
    // A failed send does not skip this step. Batches of the service's own reports do, which saves
    // a store read for each of them.
    if (!only_playback_records(*records)) co_await follow_render_target();
  }

  // The preview shows what an export of the project makes: when its render target's size
  // changes (an update, its undo), a service of the new size takes over where this one was,
  // paused. The new one is started first: one that cannot be leaves the old one playing.
  Task<void> follow_render_target() {
    try {
      if (!session_) co_return;
      const std::string project_id = session_->project_id;
      // The id is captured by value and the size returned as plain numbers, so nothing refers to
      // the store once the read is over.
      auto read = [project_id](const tavmir_store::store::Store& s) -> std::optional<RenderSize> {
        const tavmir_store::Project* project = tavmir_store::get_project(s.root, project_id);
        if (project == nullptr) return std::nullopt;
        return RenderSize{project->render_target.width, project->render_target.height};
      };
      const auto size = co_await store_.view().read_with(read);
      // A project that is gone from the store leaves the service as it is, just like an unchanged
      // size.
      if (!size || *size == session_->size) co_return;
      // Recorded before the start, so a size that cannot be served is tried once and not again for
      // each later patch. Going from 1920x1080 to 20000x1080, start_service throws, the old
      // service plays on, and only another change of size leads to a new try.
      session_->size = *size;
      tavmir_log::info(kLogTarget, "Restarting playback session...");
      auto started = co_await start_service(project_id);
      const double time = session_->reported.time;
      // Until the new service reports, this is the only record of the position; a further restart
      // before that report would otherwise resume at 0.
      started.reported.time = time;
      session_.reset();
      session_.emplace(std::move(started));
      PlaybackRequest seek{PlaybackRequest::Seek{time}};
      backlog_.push(std::move(seek));
    } catch (const std::exception& e) {
      tavmir_log::error(kLogTarget, "Failed to handle store update in playback actor: {}", e.what());
    }
  }

  // Callers must have checked session_ first; a failed send throws through them to run().
  Task<void> send_to_service(PlaybackMainMessage message) { co_await session_->service.send(std::move(message)); }

  // `channel`: from a session's watcher or its timer, naming its service; none: asked for
  // from outside, for the current session.
  Task<void> handle_restart(std::optional<std::uint32_t> channel, bool crashed) {
    // The request may have waited in the timer or the queue while its service was replaced or
    // unregistered. If the service on channel 7 crashed and the session now runs on channel 8, the
    // restart for 7 ends here.
    if (channel && (!session_ || session_->service.channel_id() != *channel)) {
      tavmir_log::debug(kLogTarget, "Ignoring the restart of a playback service that is no longer current");
      co_return;
    }
    // Giving up cleared the session, so the project comes from given_up_. The position went with
    // the session, so this service starts at 0 and gets no Seek.
    if (!session_ && !channel && given_up_) {
      // The service that kept crashing gets another chance when asked.
      crashes_ = 0;
      auto project_id = std::move(*given_up_);
      given_up_.reset();
      tavmir_log::info(kLogTarget, "Restarting playback session...");
      auto started = co_await start_service(project_id);
      session_.emplace(std::move(started));
      co_return;
    }
    if (!session_) {
      tavmir_log::warn(kLogTarget, "Requested to restart a playback session, but no session is present");
      co_return;
    }
    if (crashed) {
      // A spell of healthy running forgives the earlier crashes.
      if (Clock::now() - session_->started >= options_.restarts.healthy_after) crashes_ = 0;
      ++crashes_;
      // With the default of 5, crashes 1 to 4 each lead to a restart and the fifth ends the
      // session. The status and the project id are taken before the reset, which destroys the
      // session that holds them.
      if (crashes_ >= options_.restarts.max_crashes) {
        auto status = co_await session_->service.lock_state();
        tavmir_log::error(kLogTarget, "Playback service keeps crashing, not restarting: {}",
                          playback_status_text(status));
        given_up_ = session_->project_id;
        session_.reset();
        co_return;
      }
      auto delay = options_.restarts.first_delay;
      // Doubles once for each crash after the first: 500 ms, 1 s, 2 s and 4 s for crashes 1 to 4
      // by default. The loop stops once max_delay is reached, and the min below trims the last
      // step: with more crashes allowed, 16 s would double to 32 s and be cut to 30 s.
      for (int i = 1; i < crashes_ && delay < options_.restarts.max_delay; ++i) delay *= 2;
      delay = std::min(delay, options_.restarts.max_delay);
      // The pause runs in a task of its own, so the actor goes on serving its queue meanwhile. The
      // session is kept, since its channel must still match when the timer's request comes back.
      tavmir_async::spawn(restart_later(backlog_.sender(), session_->service.channel_id(), delay)).detach();
      co_return;
    }
    // A restart asked for from outside starts counting afresh.
    if (!channel) crashes_ = 0;
    tavmir_log::info(kLogTarget, "Restarting playback session...");
    // Copied out because the reset below destroys the session, while start_service holds a
    // reference to the id across its awaits.
    std::string project_id = session_->project_id;
    const double time = session_->reported.time;
    session_.reset();
    auto started = co_await start_service(project_id);
    started.reported.time = time;
    session_.emplace(std::move(started));
    // A service lost at 12.5 s is thus replaced by one that is paused and then moved to 12.5 s.
    // The seek is handled as an ordinary request, once the new session is in place.
    PlaybackRequest seek{PlaybackRequest::Seek{time}};
    backlog_.push(std::move(seek));
  }

  // Builds a session without touching session_, so the caller decides when the old one goes.
  // Throws when the project is missing, its size is out of range, or the spawn or the first send
  // fails.
  Task<PlaybackSession> start_service(const std::string& project_id) {
    auto read = [project_id](const tavmir_store::store::Store& s) -> std::optional<tavmir_store::RenderTarget> {
      const tavmir_store::Project* project = tavmir_store::get_project(s.root, project_id);
      if (project == nullptr) return std::nullopt;
      return project->render_target;
    };
    auto quality_of = [](const tavmir_store::store::Store& s) { return s.root.settings.playback_quality; };
    auto target = co_await store_.view().read_with(read);
    if (!target) throw tavmir::Error("Project " + project_id + " not found");
    auto quality = co_await store_.view().read_with(quality_of);
    // Tested while the sides are still signed: cast to unsigned as below, -1 would become
    // 4,294,967,295. A side of 1 or 16,384 passes, 0 and 16,385 do not.
    const auto in_range = [](std::int32_t side) { return side >= 1 && side <= kMaxRenderSide; };
    if (!in_range(target->width) || !in_range(target->height)) {
      throw tavmir::Error(fmt::format("Project render target size {}x{} is not supported", target->width,
                                      target->height));
    }
    tavmir::service::PlaybackArgs args{
        project_id,
        {static_cast<std::uint32_t>(target->width), static_cast<std::uint32_t>(target->height)},
        quality};
    auto service = co_await PlaybackHandle::spawn(ipc_, std::move(args), true, options_.service);
    auto receiver = co_await service.take_receiver();
    // Started before the snapshot is sent, so the service's messages are taken off from the
    // beginning. The shared state lets the watcher read the exit status without the session.
    tavmir_async::spawn(watch_playback_service(std::move(receiver), backlog_.sender(), service.shared_state(),
                                               service.channel_id()))
        .detach();
    tavmir_log::info(kLogTarget, "Sending store snapshot to playback actor...");
    auto snapshot = co_await store_.view().read();
    PlaybackMainMessage message{PlaybackMainMessage::StoreSnapshot{std::move(snapshot)}};
    // Patches go only to the service in session_, and this one is not there yet, so its snapshot
    // comes before any patch.
    co_await service.send(std::move(message));
    PlaybackSession session{project_id, std::move(service), {}, Clock::now(), {target->width, target->height}};
    // Without the id, send_playback_update would drop every report of this service.
    session.reported.project_id = project_id;
    session.reported.status = tavmir_store::PlaybackStatus::Paused;
    co_return session;
  }

  tavmir::ipc::manager::IpcManagerHandle ipc_;
  tavmir_shared_pool::ConsumerPool pool_;
  tavmir_store::manager::StoreManager store_;
  command::CommandActorHandle commands_;
  window::WindowActorHandle window_;
  PlaybackActorOptions options_;
  // Requests that the actor makes to itself, such as the Seek after a restart; also the source of
  // the senders given to watchers and timers.
  Backlog<PlaybackRequest> backlog_;
  tavmir_async::mpsc::Receiver<PlaybackRequest> requests_;
  tavmir_store::manager::UpdateReceiver updates_;
  tavmir_async::CancellationToken unreachable_;
  std::optional<PlaybackSession> session_;
  // Counts crashes since the last healthy spell, Register or restart asked for from outside.
  int crashes_ = 0;
  // The project whose service kept crashing, until a Register or Restart.
  std::optional<std::string> given_up_;
};

// The coroutine's frame holds the shared pointer and so keeps the loop object alive while the
// detached task runs; run() by itself has only a bare `this`.
Task<void> run_playback_actor(std::shared_ptr<PlaybackActorLoop> actor) { co_await actor->run(); }

}  // namespace

tavmir_store::VideoMetadata store_video_metadata(const tavmir_render::VideoMetadata& metadata) {
  tavmir_store::VideoMetadata out;
  out.layers.reserve(metadata.layers.size());
  for (const auto& box : metadata.layers) {
    tavmir_store::VideoLayerMetadata layer;
    layer.id = box.layer;
    layer.x = box.x;
    layer.y = box.y;
    // Only the unsigned sizes need clamping; the position is carried over as it is, and the layers
    // keep their order.
    layer.width = saturate_side(box.width);
    layer.height = saturate_side(box.height);
    layer.border_radius = saturate_side(box.border_radius);
    layer.hide_on_cursor_overlap = box.hide_on_cursor_overlap;
    out.layers.push_back(std::move(layer));
  }
  return out;
}

PlaybackActorHandle spawn(tavmir::ipc::manager::IpcManagerHandle ipc, tavmir_shared_pool::ConsumerPool pool,
                          tavmir_store::manager::StoreManager store, command::CommandActorHandle commands,
                          window::WindowActorHandle window, PlaybackActorOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<PlaybackRequest>(kQueueCapacity);
  // Has to come before `store` is moved into the actor. Updates made before the task first runs
  // are then waiting in the receiver.
  auto updates = store.subscribe();
  tavmir_async::CancellationToken unreachable;
  auto actor = std::make_shared<PlaybackActorLoop>(std::move(ipc), std::move(pool), std::move(store),
                                                   std::move(commands), std::move(window), std::move(options), tx,
                                                   std::move(rx), std::move(updates), unreachable);
  tavmir_async::spawn(run_playback_actor(std::move(actor))).detach();
  // The loop and the handle's lifetime object share this token, which is how run() learns that the
  // last handle has gone.
  return PlaybackActorHandle(std::move(tx), handle_lifetime(unreachable));
}

}  // namespace tavmir::process::main::runtime::actors::playback

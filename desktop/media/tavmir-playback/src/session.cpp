/*
 * Runs a session as one task that waits for a cancellation, a request or a tick and finishes that
 * piece of work before it waits again. A seek moves the clock and raises the seek number, which
 * makes older items in the regular and audio lanes stale. A tick refills the lanes, holds the
 * clock still until they are full enough and then sends out what is due. Once started, the task
 * alone touches the loop's fields; the seek bookkeeping is shared with the handle and guarded by
 * its mutex. Thrown errors become Error events and the loop goes on, while a closed event queue
 * ends it.
 */
#include "tavmir_playback/session.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_playback {

namespace {

constexpr std::string_view kSessionTarget = "tavmir_playback::session";
constexpr std::size_t kRegularLaneCapacity = 30;
constexpr std::size_t kUrgentLaneCapacity = 30;
constexpr std::size_t kAudioLaneCapacity = 15;
constexpr std::size_t kVideoRefillAt = 15;
constexpr std::size_t kAudioRefillAt = 7;
constexpr std::size_t kVideoReady = 3;
constexpr std::size_t kAudioReady = 7;
constexpr double kFrameWindow = 0.2;
constexpr double kAudioWindow = 0.1;
// How long after a seek a session that is not about to play holds back its video refill requests.
constexpr auto kSeekHold = std::chrono::milliseconds(200);

using Instant = std::chrono::steady_clock::time_point;

double seconds_of(const tavmir_time::Time& time) {
  // Divides in double, so a value of 1500 at a timescale of 600 gives 2.5 and not 2.
  return static_cast<double>(static_cast<std::int64_t>(time.value)) /
         static_cast<double>(static_cast<std::int32_t>(time.timescale));
}

double elapsed_seconds(Instant since, Instant now) {
  return std::chrono::duration<double>(now - since).count();
}

// The media time of the last item delivered, with the seek it belonged to: a stamp from another
// seek must not hold back new items.
struct Stamp {
  double time = 0;
  std::uint32_t seek_id = 0;
};

struct VideoSlot {
  // Set by frames of the regular lane only; urgent frames leave it alone.
  std::optional<Stamp> shown;
  VideoReceiver regular;
  // Frames sent here bypass both the clock and the seek number.
  VideoReceiver urgent;
  // None until the first seek, and then no refill is held back.
  std::optional<Instant> last_seek;
  std::shared_ptr<VideoSourceProvider> provider;
  // End of stream reached for the current seek, or producer gone. A seek resets it to `gone`, so a
  // vanished producer stays ended.
  bool ended = false;
  // The producer is gone: its lanes failed once and are not read again.
  bool gone = false;
};

struct AudioSlot {
  std::optional<Stamp> pushed;
  AudioReceiver lane;
  std::shared_ptr<AudioSourceProvider> provider;
  bool ended = false;
  bool gone = false;
};

struct Paused {};
struct Buffering {
  // Whether playback starts once the lanes are filled. After a seek while paused it is false, and
  // the state falls back to Paused.
  bool resume = false;
};
struct Playing {
  // The instant at which the clock read exactly `position`; the two are only meaningful together.
  Instant since;
};
using SessionState = std::variant<Paused, Buffering, Playing>;

// The event receiver is gone: nothing more can be reported.
struct EventsGone {};

class SessionLoop {
 public:
  std::vector<VideoSlot> video;
  std::vector<AudioSlot> audio;
  SessionState state = Paused{};
  tavmir_async::CancellationToken cancel;
  tavmir_async::mpsc::Sender<PlaybackEvent> events;
  tavmir_async::mpsc::Receiver<SessionRequest> requests;
  // The clock's value at `Playing::since`, or its standing value while paused or buffering.
  double position = 0;
  std::uint32_t frame_rate = 30;
  // Items carrying another number are stale. It starts at 0, so producers' items count before any
  // seek only if they carry 0.
  std::uint32_t seek_id = 0;
  // `Ended` went out for the current seek. The next seek clears it; play does not.
  bool ended = false;
  SessionClock clock;

  std::shared_ptr<SeekState> seeks;

  SessionLoop(tavmir_async::CancellationToken c, tavmir_async::mpsc::Sender<PlaybackEvent> e,
              tavmir_async::mpsc::Receiver<SessionRequest> r, std::shared_ptr<SeekState> s)
      : cancel(std::move(c)), events(std::move(e)), requests(std::move(r)), seeks(std::move(s)) {}

  tavmir_async::Task<void> run() {
    // Whole milliseconds: a rate of 30 gives 33 ms and 1000 gives 1 ms. A higher rate would give
    // 0, hence the limit in `create`.
    auto period = std::chrono::milliseconds(1000 / frame_rate);
    tavmir_async::Interval interval(period);
    while (true) {
      auto next = co_await tavmir_async::select(tavmir_async::branch<"cancel">(cancel.cancelled_op()),
                                                tavmir_async::branch<"request">(requests.recv_op()),
                                                tavmir_async::branch<"tick">(interval.tick_op()));
      // Carries the error out of the handler, because co_await is not allowed inside a catch
      // block.
      std::optional<tavmir::Error> failure;
      try {
        if (next.is<"cancel">()) {
          tavmir_log::debug(kSessionTarget, "Playback session terminated");
          co_return;
        }
        if (auto* received = next.get_if<"request">()) {
          auto& request = *received;
          if (!request) {
            tavmir_log::debug(kSessionTarget, "Playback request channel closed");
            co_return;
          }
          co_await handle(*request);
        } else {
          // The seek that found the queue full, once the queue had room for none.
          if (auto waiting = take_waiting_seek()) co_await seek(waiting->time);
          co_await tick();
        }
      } catch (const EventsGone&) {
        // Must be caught ahead of the catch-all, which would try to report it to a receiver that
        // no longer exists.
        co_return;
      } catch (...) {
        failure = tavmir::Error::from_current();
      }
      if (failure) {
        auto event = PlaybackEvent{PlaybackEvent::Error{std::move(*failure)}};
        bool sent = co_await send_quietly(std::move(event));
        if (!sent) co_return;
      }
    }
  }

 private:
  Instant now() const { return clock(); }

  // Waits while the event queue is full, so a slow receiver holds back the whole loop.
  tavmir_async::Task<bool> send_quietly(PlaybackEvent event) {
    try {
      co_await events.send(std::move(event));
      co_return true;
    } catch (const tavmir_async::ChannelClosed&) {
      co_return false;
    }
  }

  // Turns a closed queue into an exception, so that nested steps such as a tick inside `run`
  // unwind at once without passing a flag up.
  tavmir_async::Task<void> emit(PlaybackEvent event) {
    bool sent = co_await send_quietly(std::move(event));
    if (!sent) throw EventsGone{};
    co_return;
  }

  bool is_playing() const { return std::holds_alternative<Playing>(state); }

  double clock_reading() const {
    // With position 12.0 and `since` 1.5 s ago this reads 13.5. In the other states the clock
    // stands still.
    if (auto* playing = std::get_if<Playing>(&state)) return position + elapsed_seconds(playing->since, now());
    return position;
  }

  tavmir_async::Task<void> handle(SessionRequest request) {
    switch (request.kind) {
      case SessionRequest::Kind::Play: {
        if (is_playing()) co_return;
        // Goes through Buffering, so the clock starts only when a tick finds the lanes full
        // enough. The event goes out right away, before that.
        state = Buffering{true};
        auto event = PlaybackEvent{PlaybackEvent::Playing{}};
        co_await emit(std::move(event));
        co_return;
      }
      case SessionRequest::Kind::Pause:
        if (auto* playing = std::get_if<Playing>(&state)) {
          // Folds the played time into `position` while `since` still exists; the next assignment
          // destroys it. Position 10 after 2.5 s of play becomes 12.5.
          position += elapsed_seconds(playing->since, now());
          state = Paused{};
          auto event = PlaybackEvent{PlaybackEvent::Paused{}};
          co_await emit(std::move(event));
        }
        co_return;
      case SessionRequest::Kind::Seek:
        if (!take_queued_seek(request)) co_return;
        co_await seek(request.time);
        co_return;
    }
  }

  // Whether the queued seek is still to be carried out: not when a later one waits or was
  // carried out already.
  bool take_queued_seek(const SessionRequest& request) {
    std::lock_guard lock(seeks->mutex);
    // Numbers start at 1 and `done` at 0, so the first seek passes. If seeks 3 to 6 are queued
    // while 7 waits, all four are skipped and the next tick carries out 7.
    if (request.seek <= seeks->done || (seeks->waiting && seeks->waiting->seek > request.seek)) return false;
    seeks->done = request.seek;
    return true;
  }

  std::optional<SessionRequest> take_waiting_seek() {
    std::lock_guard lock(seeks->mutex);
    // Empties the place even if the seek turns out to be stale: if 7 waited but 8 found room and
    // was carried out first, 7 is dropped here.
    auto waiting = std::exchange(seeks->waiting, std::nullopt);
    if (!waiting || waiting->seek <= seeks->done) return std::nullopt;
    seeks->done = waiting->seek;
    return waiting;
  }

  bool resume_flag() const {
    if (std::holds_alternative<Paused>(state)) return false;
    if (auto* buffering = std::get_if<Buffering>(&state)) return buffering->resume;
    return true;
  }

  tavmir_async::Task<void> seek(double time) {
    // The receiver last heard `Ended`, so it is told again which state holds. That is Paused,
    // unless play was requested after the end.
    if (ended) {
      if (resume_flag()) {
        auto event = PlaybackEvent{PlaybackEvent::Playing{}};
        co_await emit(std::move(event));
      } else {
        auto event = PlaybackEvent{PlaybackEvent::Paused{}};
        co_await emit(std::move(event));
      }
    }
    position = time;
    // `resume_flag` reads the old state before the assignment replaces it, so a seek during
    // playback plays on and a seek while paused stays paused.
    state = Buffering{resume_flag()};
    ended = false;
    // Must come before the purges and provider calls below: the purge compares with the new
    // number, and producers must stamp their items with it.
    ++seek_id;
    for (auto& slot : video) {
      slot.shown.reset();
      slot.ended = slot.gone;
      // No producer knows the new number yet, so this clears what waits and makes room for the new
      // items.
      purge(slot.regular);
      co_await slot.provider->seek(ProviderKind::Video, time, seek_id);
      slot.last_seek = now();
    }
    for (auto& slot : audio) {
      slot.pushed.reset();
      slot.ended = slot.gone;
      purge(slot.lane);
      co_await slot.provider->seek(ProviderKind::Audio, time, seek_id);
    }
    // Reports the target at once, since ticks send no Time while the lanes are still filling.
    auto event = PlaybackEvent{PlaybackEvent::Time{time}};
    co_await emit(std::move(event));
  }

  // Drops items from the head until one of the current seek. The disconnect error is swallowed
  // because a seek also purges lanes already known to be gone; for a live slot the next tick
  // reports it.
  template <typename Receiver>
  void purge(Receiver& lane) {
    try {
      while (auto head = lane.peek()) {
        if (head->seek_id == seek_id) break;
        lane.try_recv();
      }
    } catch (const tavmir::Error&) {
      // A lane whose producer is gone has nothing to purge.
    }
  }

  // Also true with no slots at all, which is why `tick` asks separately whether there is anything
  // to play.
  bool all_ended() const {
    for (const auto& slot : video)
      if (!slot.ended) return false;
    for (const auto& slot : audio)
      if (!slot.ended) return false;
    return true;
  }

  // A lane operation of a live slot; a vanished producer is reported once, then the slot
  // counts as ended.
  template <typename Slot, typename F>
  static void lane_op(Slot& slot, F&& op) {
    try {
      op();
    } catch (const tavmir::Error&) {
      // Both flags are set before the rethrow. The error leaves the tick and `run` sends it as one
      // Error event; later ticks pass the slot by.
      slot.gone = true;
      slot.ended = true;
      throw;
    }
  }

  tavmir_async::Task<void> tick() {
    // Ended for this seek (or nothing to play): nothing to do until the next seek. A slot
    // that ends because its producer vanished still gets its `Ended`.
    if (all_ended() && (ended || (video.empty() && audio.empty()))) co_return;
    // Read once, so every slot in this tick is measured against the same time even though the
    // awaits below take some.
    const double t = clock_reading();

    for (auto& slot : video) {
      if (slot.gone) continue;
      std::vector<VideoItem> drained;
      // Drained in every state, paused included. Of several waiting frames only the newest is
      // sent, and nothing if the last item is an end of stream.
      lane_op(slot, [&] { drained = slot.urgent.drain(); });
      if (!drained.empty() && !drained.back().is_eof()) {
        auto& newest = *drained.back().sample;
        auto event = PlaybackEvent{PlaybackEvent::VideoSample{slot.provider->name(), newest.sample, newest.metadata}};
        co_await emit(std::move(event));
      }
    }

    for (auto& slot : video) {
      if (slot.ended) continue;
      // Stale items at the head go first, so that they do not count as supply in the length check.
      lane_op(slot, [&] { slot.regular.skip_until(seek_id); });
      if (slot.regular.len() <= kVideoRefillAt) {
        // The seek has already told the producer to restart, so while nothing is about to play a
        // quick run of seeks adds no render requests. When playback is to resume, the request goes
        // out without delay.
        bool holding = std::holds_alternative<Paused>(state) ||
                       (std::holds_alternative<Buffering>(state) && !std::get<Buffering>(state).resume);
        if (holding && slot.last_seek && now() - *slot.last_seek < kSeekHold) {
          tavmir_log::debug(kSessionTarget, "Skipping buffer request for video source {}, as seek is recent",
                            slot.provider->name());
        } else {
          co_await slot.provider->render(ProviderKind::Video, t);
        }
      }
    }

    for (auto& slot : audio) {
      if (slot.ended) continue;
      lane_op(slot, [&] { slot.lane.skip_until(seek_id); });
      if (slot.lane.len() <= kAudioRefillAt) co_await slot.provider->render(ProviderKind::Audio, t);
    }

    if (auto* buffering = std::get_if<Buffering>(&state)) {
      bool ready = true;
      // Ended slots are not waited for, otherwise a finished or vanished source would keep the
      // others from starting.
      for (auto& slot : video)
        if (!slot.ended && slot.regular.len() < kVideoReady) ready = false;
      for (auto& slot : audio)
        if (!slot.ended && slot.lane.len() < kAudioReady) ready = false;
      if (!ready) {
        tavmir_log::debug(kSessionTarget, "Waiting for samples...");
        co_return;
      }
      if (buffering->resume) {
        // The clock stood at `position` while buffering, so `t` equals it and time runs on from
        // there without a jump.
        state = Playing{now()};
      } else {
        // Carries on below instead of returning, so a seek while paused still shows the frame at
        // its new position.
        state = Paused{};
      }
    }

    for (auto& slot : video) co_await video_frame(slot, t);
    for (auto& slot : audio) co_await audio_blocks(slot, t);

    auto event = PlaybackEvent{PlaybackEvent::Time{t}};

    co_await emit(std::move(event));

    // The end of stream items were taken by the two loops above, so `Ended` follows the last
    // samples and the last Time.
    if (!ended && all_ended()) {
      auto event = PlaybackEvent{PlaybackEvent::Ended{}};
      co_await emit(std::move(event));
      state = Paused{};
      ended = true;
    }
  }

  void lagging(double t) {
    // Sets the clock back to this tick's reading, so waiting costs no media time: a stall at 8.2
    // resumes at 8.2 however long it lasts.
    position = t;
    state = Buffering{true};
  }

  tavmir_async::Task<void> video_frame(VideoSlot& slot, double t) {
    // A frame stays up until the clock has passed its own time: one of 2.04 is not replaced at t =
    // 2.03.
    if (slot.shown && !(t > slot.shown->time) && slot.shown->seek_id == seek_id) co_return;
    while (true) {
      std::optional<VideoItem> head;
      try {
        // Leaves the item in the lane, since a frame that is too early must still be there at the
        // next tick. A disconnect looks like an empty lane here and is reported by the next tick's
        // `lane_op`.
        head = slot.regular.peek();
      } catch (const tavmir::Error&) {
      }
      if (!head) {
        if (is_playing() && !slot.ended) {
          tavmir_log::debug(kSessionTarget, "Video source is lagging, waiting for samples... {}", slot.ended);
          lagging(t);
        }
        co_return;
      }
      if (head->is_eof()) {
        slot.regular.try_recv();
        // Set before the next look at the lane, so the emptiness after the end is not mistaken for
        // lagging. An end that answers an older seek is just dropped.
        if (head->seek_id == seek_id) slot.ended = true;
        continue;
      }
      if (head->seek_id != seek_id) {
        slot.regular.try_recv();
        continue;
      }
      double ft = seconds_of(head->sample->sample->time());
      // Late means the clock passed the frame by more than half a tick. A tick that wakes a
      // millisecond late would otherwise drop the very frame it came for and show the next
      // one a whole frame early: a skipped frame on a machine that kept up.
      if (t > ft + 0.5 / frame_rate) {
        // At 30 frames a second the margin is about 0.017 s: at t = 2.02 a frame of 2.00 is
        // dropped, at t = 2.01 it is still shown.
        slot.regular.try_recv();
        continue;
      }
      // At t = 5.0 a frame of 5.3 stays in the lane, while one of 5.1 is shown now.
      if (ft > t + kFrameWindow) co_return;
      slot.shown = Stamp{ft, seek_id};
      // `head` is a copy, so it stays usable after the item is removed.
      slot.regular.try_recv();
      auto event =
          PlaybackEvent{PlaybackEvent::VideoSample{slot.provider->name(), head->sample->sample, head->sample->metadata}};
      co_await emit(std::move(event));
      co_return;
    }
  }

  tavmir_async::Task<void> audio_blocks(AudioSlot& slot, double t) {
    // Nothing to do while the last block still reaches past the window: after one of 4.12 the lane
    // is left alone until t exceeds 4.02.
    if (slot.pushed && !(t + kAudioWindow > slot.pushed->time) && slot.pushed->seek_id == seek_id) co_return;
    while (true) {
      std::optional<AudioItem> item;
      try {
        item = slot.lane.try_recv();
      } catch (const tavmir::Error&) {
      }
      if (!item) {
        if (is_playing() && !slot.ended) {
          tavmir_log::debug(kSessionTarget, "Audio source is lagging, waiting for samples...");
          lagging(t);
        }
        co_return;
      }
      if (item->is_eof()) {
        if (item->seek_id == seek_id) slot.ended = true;
        continue;
      }
      if (item->seek_id != seek_id) continue;
      double st = seconds_of((*item->sample)->time());
      // At t = 4.0 a block of 3.85 is dropped, while one of 3.95 is still handed on.
      if (st < t - kAudioWindow) {
        tavmir_log::debug(kSessionTarget, "Skipping old audio sample, delta = {}", t - st);
        continue;
      }
      slot.pushed = Stamp{st, seek_id};
      if (auto* playing = std::get_if<Playing>(&state)) {
        // Counted from `since` and `position`, not from the tick, so late ticks do not shift the
        // sound. With position 10, a block of 10.08 is due 80 ms after `since`.
        const Instant due = playing->since + std::chrono::duration_cast<Instant::duration>(
                                                 std::chrono::duration<double>(st - position));
        auto event = PlaybackEvent{PlaybackEvent::AudioSample{slot.provider->name(), std::move(*item->sample), due}};
        co_await emit(std::move(event));
      }
      // Checked after sending, so the first block beyond the window goes out too. At t = 4.0
      // blocks of 4.00, 4.04, 4.08 and 4.12 are all sent, then it stops.
      if (st > t + kAudioWindow) co_return;
    }
  }
};

}  // namespace

// The state sits behind a unique_ptr, so moving a handle passes on the duty to cancel and the
// emptied one cancels nothing when destroyed.
PlaybackSessionHandle::PlaybackSessionHandle(tavmir_async::CancellationToken cancel,
                                             tavmir_async::mpsc::Sender<SessionRequest> requests,
                                             std::shared_ptr<SeekState> seeks)
    : state_(std::make_unique<State>(std::move(cancel), std::move(requests), std::move(seeks))) {}

void PlaybackSessionHandle::request(SessionRequest request, const char* what) const {
  // A handle that was moved from has no state and ignores requests.
  if (!state_) return;
  auto sent = state_->requests.try_send(request);
  if (sent.ok()) return;
  if (sent.is_full()) {
    tavmir_log::error(kSessionTarget, "Playback session channel is full, cannot {}", what);
  } else {
    tavmir_log::error(kSessionTarget, "Playback session closed, cannot {}", what);
  }
}

void PlaybackSessionHandle::play() const { request(SessionRequest{SessionRequest::Kind::Play, 0}, "play"); }
void PlaybackSessionHandle::pause() const { request(SessionRequest{SessionRequest::Kind::Pause, 0}, "pause"); }
void PlaybackSessionHandle::seek(double time) const {
  if (!state_) return;
  auto& seeks = *state_->seeks;
  // Numbered and queued under the lock, so that the queue holds them in their order.
  std::lock_guard lock(seeks.mutex);
  const SessionRequest request{SessionRequest::Kind::Seek, time, ++seeks.asked};
  // Does not wait, so the lock is held only briefly. The task takes the same mutex before judging
  // a seek, so it cannot do so until this call has finished.
  auto sent = state_->requests.try_send(request);
  if (sent.ok()) return;
  if (sent.is_full()) {
    // Edits that each move the position come faster than seeks are carried out: the
    // latest of them waits for the next tick.
    seeks.waiting = request;
    return;
  }
  tavmir_log::error(kSessionTarget, "Playback session closed, cannot seek");
}

PlaybackSession::PlaybackSession(PlaybackSessionHandle h, tavmir_async::mpsc::Receiver<PlaybackEvent> events)
    : handle(std::move(h)), events_(std::move(events)) {}

tavmir_async::mpsc::Receiver<PlaybackEvent> PlaybackSession::take_events() {
  if (!events_) throw tavmir::Error("events already taken");
  auto events = std::move(*events_);
  // A moved-from receiver would still leave the optional filled; the reset is what makes a second
  // call throw.
  events_.reset();
  return events;
}

tavmir_async::Task<PlaybackSession> PlaybackSession::create(VideoProviders video_providers,
                                                            AudioProviders audio_providers,
                                                            std::uint32_t frame_rate, SessionClock clock) {
  if (frame_rate < 1 || frame_rate > 1000) throw tavmir::Error("Playback frame rate must lie between 1 and 1000");
  tavmir_async::CancellationToken cancel;
  auto [event_tx, event_rx] = tavmir_async::mpsc::channel<PlaybackEvent>(16);
  auto [request_tx, request_rx] = tavmir_async::mpsc::channel<SessionRequest>(4);
  auto seeks = std::make_shared<SeekState>();
  auto loop = std::make_unique<SessionLoop>(cancel, std::move(event_tx), std::move(request_rx), seeks);
  loop->frame_rate = frame_rate;
  // An empty function means the caller wants the real monotonic clock.
  loop->clock = clock ? std::move(clock) : SessionClock([] { return std::chrono::steady_clock::now(); });

  for (auto& provider : video_providers) {
    auto [regular_tx, regular_rx] = bounded<VideoSourceSample>(kRegularLaneCapacity);
    auto [urgent_tx, urgent_rx] = bounded<VideoSourceSample>(kUrgentLaneCapacity);
    std::optional<VideoSender> urgent(std::move(urgent_tx));
    // Awaited before the task is spawned: if a provider throws, the loop is destroyed with this
    // call and nothing was started.
    co_await provider->register_video_source(std::move(regular_tx), std::move(urgent));
    VideoSlot slot{std::nullopt, std::move(regular_rx), std::move(urgent_rx), std::nullopt, provider, false, false};
    loop->video.push_back(std::move(slot));
  }
  for (auto& provider : audio_providers) {
    auto [lane_tx, lane_rx] = bounded<std::shared_ptr<const tavmir_sample::AudioSample>>(kAudioLaneCapacity);
    co_await provider->register_audio_source(std::move(lane_tx));
    AudioSlot slot{std::nullopt, std::move(lane_rx), provider, false, false};
    loop->audio.push_back(std::move(slot));
  }

  // The loop is passed as a parameter, so the coroutine itself owns it; a capture would die with
  // the lambda object while the task still runs.
  auto body = [](std::unique_ptr<SessionLoop> loop) -> tavmir_async::Task<void> { co_await loop->run(); };
  // Detached, so the task lives on after this call until it is cancelled, its request channel
  // closes or the event receiver is gone.
  tavmir_async::spawn(body(std::move(loop))).detach();
  co_return PlaybackSession(PlaybackSessionHandle(std::move(cancel), std::move(request_tx), std::move(seeks)),
                           std::move(event_rx));
}

}  // namespace tavmir_playback

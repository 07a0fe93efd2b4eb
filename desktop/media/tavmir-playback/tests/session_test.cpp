/*
 * Drives a whole playback session on a single-threaded runtime, with a scripted producer for media
 * and a session clock that moves when a test adds to now. Items put into the provider's lanes and
 * requests made on the session's handle go in; the events that come out are turned into strings
 * and compared. The session's task runs while a helper such as until, ticks or quiet blocks on the
 * runtime, so a test queues its input first and then waits. Those waits are timed by the runtime's
 * own clock, not by now.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_playback/session.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"

namespace session_test {

using namespace std::chrono_literals;
using tavmir_playback::AudioItem;
using tavmir_playback::PlaybackEvent;
using tavmir_playback::PlaybackSession;
using tavmir_playback::ProviderKind;
using tavmir_playback::VideoItem;
using Instant = std::chrono::steady_clock::time_point;

// Makes a 1x1 BGRA frame whose time is in milliseconds: 0.15 s becomes 150/1000, rounded because
// the product of doubles may miss the whole number. The pixel vector is handed over along with the
// plane, since the plane's span merely points into it.
std::shared_ptr<const tavmir_sample::VideoSample> frame_at(double seconds) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(4, 0);
  tavmir_sample::VideoSamplePlane plane{std::span<const std::uint8_t>(*pixels), 4};
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 1, 1,
                                                 tavmir_time::Time{std::llround(seconds * 1000), 1000},
                                                 {plane}, pixels);
}

// Times are built as in frame_at, in thousandths, which describe relies on when it divides by
// 1000. The samples are all zero because the tests look at a block's time and due instant, not at
// its sound.
std::shared_ptr<const tavmir_sample::AudioSample> block_at(double seconds) {
  return tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout(
                                                     tavmir_sample::AudioSampleChannelLayout::Mono{}),
                                                 1000, tavmir_time::Time{std::llround(seconds * 1000), 1000},
                                                 std::vector<float>(10, 0.f));
}

// A producer the test scripts by hand: it records the session's calls and keeps the lanes
// for the test to fill.
struct Provider : tavmir_playback::VideoSourceProvider, tavmir_playback::AudioSourceProvider {
  explicit Provider(std::string n) : provider_name(std::move(n)) {}
  std::string provider_name;
  // Empty until the session registers its lanes, so frame, block and direct sends need a start()
  // with that kind of source first. Resetting them plays a producer that vanished.
  std::optional<tavmir_playback::VideoSender> regular, urgent;
  std::optional<tavmir_playback::AudioSender> audio;
  std::vector<std::string> calls;
  bool fail_render = false;
  bool fail_register = false;

  std::string name() const override { return provider_name; }
  // Records for example "seek video 5 1": the time asked for, then the id that items answering
  // this seek must carry.
  tavmir_async::Task<void> seek(ProviderKind kind, double time, std::uint32_t seek_id) override {
    calls.push_back(fmt::format("seek {} {} {}", kind == ProviderKind::Video ? "video" : "audio", time, seek_id));
    co_return;
  }
  // The call is recorded before the failure is thrown, so count includes failed renders too.
  tavmir_async::Task<void> render(ProviderKind kind, double) override {
    calls.push_back(kind == ProviderKind::Video ? "render video" : "render audio");
    if (fail_render) throw tavmir::Error("render failed");
    co_return;
  }
  // Throws before taking the lanes, so after a failed registration both stay empty.
  tavmir_async::Task<void> register_video_source(tavmir_playback::VideoSender r,
                                                 std::optional<tavmir_playback::VideoSender> u) override {
    if (fail_register) throw tavmir::Error("no lanes today");
    regular.emplace(std::move(r));
    urgent = std::move(u);
    co_return;
  }
  tavmir_async::Task<void> register_audio_source(tavmir_playback::AudioSender s) override {
    audio.emplace(std::move(s));
    co_return;
  }
  // Feeds the regular lane; tests that need the urgent one send to it directly.
  void frame(std::uint32_t seek_id, double t) { regular->try_send(VideoItem::of(seek_id, {nullptr, frame_at(t)})); }
  void block(std::uint32_t seek_id, double t) { audio->try_send(AudioItem::of(seek_id, block_at(t))); }
  int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Gives each event a short text that tests can compare whole. A sample's time goes back to
// seconds, so 100/1000 from provider p reads "video p 0.1", and whole seconds print without a
// fraction, as in "time 5".
std::string describe(const PlaybackEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PlaybackEvent::Playing>) return "Playing";
        if constexpr (std::is_same_v<E, PlaybackEvent::Paused>) return "Paused";
        if constexpr (std::is_same_v<E, PlaybackEvent::Ended>) return "Ended";
        if constexpr (std::is_same_v<E, PlaybackEvent::AudioSample>)
          return fmt::format("audio {} {}", e.source, e.sample->time().value / 1000.0);
        if constexpr (std::is_same_v<E, PlaybackEvent::VideoSample>)
          return fmt::format("video {} {}", e.source, e.sample->time().value / 1000.0);
        if constexpr (std::is_same_v<E, PlaybackEvent::Time>) return fmt::format("time {}", e.time);
        if constexpr (std::is_same_v<E, PlaybackEvent::Error>) return fmt::format("error {}", e.error.what());
      },
      event.value);
}

// One session over one provider serving video and audio, on a clock the test steps.
class SessionFixture : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the events and the session go before the runtime they
  // were made on.
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  // The session's clock. Starting well away from the origin makes due times easy to tell from
  // media times: 1000 s here is 1'000'000 ms in the audio due test.
  Instant now = Instant{} + 1000s;
  std::shared_ptr<Provider> provider = std::make_shared<Provider>("p");
  std::optional<PlaybackSession> session;
  std::optional<tavmir_async::mpsc::Receiver<PlaybackEvent>> events;

  // Registers the same provider for the kinds asked for and runs creation to its end, so the lanes
  // are in place on return. The clock lambda reads now through the fixture, so a later change to
  // now is what the session sees next. At the default rate a tick comes every 10 ms.
  void start(bool video = true, bool audio = true, std::uint32_t frame_rate = 100) {
    PlaybackSession::VideoProviders v;
    PlaybackSession::AudioProviders a;
    if (video) v.push_back(provider);
    if (audio) a.push_back(provider);
    session.emplace(runtime.block_on(
        PlaybackSession::create(std::move(v), std::move(a), frame_rate, [this] { return now; })));
    events.emplace(session->take_events());
  }

  // Events until `pred` holds for one (included), at most 2 s.
  std::vector<std::string> until(const std::function<bool(const std::string&)>& pred) {
    return runtime.block_on([](tavmir_async::mpsc::Receiver<PlaybackEvent>& rx,
                               std::function<bool(const std::string&)> pred) -> tavmir_async::Task<std::vector<std::string>> {
      std::vector<std::string> seen;
      // Set once before the loop, so the 2 s cover the whole wait; a steady stream of other events
      // cannot prolong it.
      auto deadline = tavmir_async::Clock::now() + 2s;
      while (true) {
        auto next = co_await tavmir_async::select(tavmir_async::branch<"event">(rx.recv_op()),
                                                  tavmir_async::branch<"timeout">(tavmir_async::sleep_until_op(deadline)));
        auto* event = next.get_if<"event">();
        // A closed event channel ends the wait just as the deadline does, with the same marker.
        // Something is pushed before either return, so callers may use back() on the result.
        if (!event || !*event) {
          seen.push_back("<timeout>");
          co_return seen;
        }
        seen.push_back(describe(**event));
        if (pred(seen.back())) co_return seen;
      }
    }(*events, pred));
  }
  // Events that come within `wait`.
  std::vector<std::string> quiet(std::chrono::milliseconds wait) {
    // Keeps the session running for the given time and collects what comes. Unlike until, it adds
    // no marker at the end, so an empty result means that no event arrived.
    return runtime.block_on([](tavmir_async::mpsc::Receiver<PlaybackEvent>& rx,
                               std::chrono::milliseconds wait) -> tavmir_async::Task<std::vector<std::string>> {
      std::vector<std::string> seen;
      auto deadline = tavmir_async::Clock::now() + wait;
      while (true) {
        auto next = co_await tavmir_async::select(tavmir_async::branch<"event">(rx.recv_op()),
                                                  tavmir_async::branch<"timeout">(tavmir_async::sleep_until_op(deadline)));
        auto* event = next.get_if<"event">();
        if (!event || !*event) co_return seen;
        seen.push_back(describe(**event));
      }
    }(*events, wait));
  }
  std::vector<std::string> until_event(const std::string& event) {
    return until([&](const std::string& e) { return e == event; });
  }
  // Events of the next `n` ticks (each tick ends with its time).
  std::vector<std::string> ticks(int n) {
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) {
      // An error ends a round as well as a time does, so a failing tick does not have to wait for
      // the 2 s deadline.
      auto seen = until([](const std::string& e) { return e.rfind("time", 0) == 0 || e.rfind("error", 0) == 0; });
      all.insert(all.end(), seen.begin(), seen.end());
    }
    return all;
  }
  // Compares whole strings: "video p 2" does not match "video p 2.1".
  static bool has(const std::vector<std::string>& seen, const std::string& event) {
    return std::find(seen.begin(), seen.end(), event) != seen.end();
  }
  static bool has_prefix(const std::vector<std::string>& seen, const std::string& prefix) {
    for (const auto& e : seen)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(SessionFixture, NewSessionIsPausedAtZeroButShowsTheFirstFrame) {
  start();
  provider->frame(0, 0.1);
  provider->frame(0, 0.3);
  for (int i = 0; i < 8; ++i) provider->block(0, i * 0.01);
  auto seen = until_event("video p 0.1");
  EXPECT_FALSE(has_prefix(seen, "audio")) << fmt::format("{}", fmt::join(seen, ", "));
  // The clock stands at 0 throughout these ticks, so neither the frame at 0.3 nor the queued sound
  // may come out, yet the provider is still asked to render.
  auto more = ticks(3);
  EXPECT_TRUE(has(more, "time 0"));
  EXPECT_FALSE(has_prefix(more, "video")) << "a frame 0.3 s ahead waits";
  EXPECT_FALSE(has_prefix(more, "audio"));
  EXPECT_GE(provider->count("render video"), 1);
  EXPECT_GE(provider->count("render audio"), 1);
}

TEST_F(SessionFixture, PlayStartsTheClockOnceBufferedAndPauseStopsIt) {
  start();
  session->handle.play();
  EXPECT_EQ(until_event("Playing").back(), "Playing");
  // Pause while buffering does not stop the coming start.
  session->handle.pause();
  session->handle.play();
  EXPECT_EQ(until_event("Playing").back(), "Playing") << "Play while buffering announces again";
  // About ten tick lengths of real time with both lanes empty: playing was announced, but the
  // clock has not started.
  auto waiting = quiet(100ms);
  EXPECT_FALSE(has_prefix(waiting, "time")) << "no time while buffering";
  for (int i = 0; i < 3; ++i) provider->frame(0, i * 0.1);
  // Blocks run from 0 to 0.35. At time 0 the block at 0.1 is not yet past the 0.1 s limit, so 0.15
  // still goes out and 0.2 stays behind.
  for (int i = 0; i < 8; ++i) provider->block(0, i * 0.05);
  auto seen = until_event("time 0");
  EXPECT_TRUE(has(seen, "video p 0"));
  EXPECT_TRUE(has(seen, "audio p 0"));
  EXPECT_TRUE(has(seen, "audio p 0.1"));
  EXPECT_TRUE(has(seen, "audio p 0.15")) << "audio runs up to the first block past 0.1 s ahead";
  EXPECT_FALSE(has(seen, "audio p 0.2"));

  session->handle.play();  // already playing: nothing
  // At 0.15 the frame at 0.1 is 50 ms behind, far over half a tick of 5 ms, so the tick goes on to
  // 0.2.
  now += 150ms;
  seen = until([](const std::string& e) { return e == "time 0.15"; });
  SCOPED_TRACE(fmt::format("{}", fmt::join(seen, ", ")));
  EXPECT_TRUE(has(seen, "video p 0.2")) << "0.1 is late at 0.15 and dropped";
  EXPECT_FALSE(has(seen, "video p 0.1"));
  EXPECT_FALSE(has(seen, "Playing"));

  session->handle.pause();
  seen = until_event("Paused");
  // This second falls after the pause and must not count; otherwise the ticks would report 1.15.
  now += 1s;
  auto after = ticks(2);
  EXPECT_TRUE(has(after, "time 0.15")) << "the clock stopped at the pause: " << fmt::format("{}", fmt::join(after, ", "));
}

TEST_F(SessionFixture, ATickThatWakesALittleLateStillShowsItsFrame) {
  start();  // 100 ticks a second: half a tick is 5 ms
  for (int i = 0; i <= 6; ++i) provider->frame(0, i * 0.01);
  for (int i = 0; i < 8; ++i) provider->block(0, i * 0.05);
  session->handle.play();
  auto seen = until_event("video p 0");
  // Returns the first video event from here on and discards the events before it, so a frame shown
  // in between would be caught.
  const auto next_frame = [&] {
    return until([](const std::string& e) { return e.rfind("video", 0) == 0; }).back();
  };
  now += 12ms;
  EXPECT_EQ(next_frame(), "video p 0.01") << "2 ms past its time is not late";
  now += 10ms;
  EXPECT_EQ(next_frame(), "video p 0.02");
  // The steps add up to 12 + 10 + 17 = 39 ms. The frame at 0.03 is past the 5 ms allowance, and
  // 0.04 is 1 ms ahead.
  now += 17ms;
  EXPECT_EQ(next_frame(), "video p 0.04") << "0.03 is 9 ms past at 0.039: late, and dropped";
}

TEST_F(SessionFixture, EmptyVideoLaneWhilePlayingGoesBackToBuffering) {
  start();
  session->handle.play();
  until_event("Playing");
  provider->frame(0, 0);
  provider->frame(0, 0.02);
  provider->frame(0, 0.04);
  for (int i = 0; i < 8; ++i) provider->block(0, i * 0.05);
  until_event("time 0");
  now += 30ms;
  until_event("time 0.03");  // frame 0.04 shown, the lane is empty
  // No frame is left for 0.06. The tick still reports its time, and the session then falls back to
  // buffering.
  now += 30ms;
  auto seen = until_event("time 0.06");
  EXPECT_EQ(seen.back(), "time 0.06") << fmt::format("{}", fmt::join(seen, ", "));
  // The clock stands while buffering: more time passes, no tick gets through.
  now += 500ms;
  EXPECT_FALSE(has_prefix(quiet(50ms), "time"));
  provider->frame(0, 0.1);
  provider->frame(0, 0.12);
  provider->frame(0, 0.14);
  // Sound goes on at 0.4, right after the first batch, which ended at 0.35. With both lanes
  // refilled the clock resumes at 0.06, without the 500 ms that passed meanwhile.
  for (int i = 8; i < 16; ++i) provider->block(0, i * 0.05);
  seen = until_event("time 0.06");
  EXPECT_TRUE(has(seen, "video p 0.1"));
}

TEST_F(SessionFixture, SeekWhilePausedHoldsVideoRequestsAndShowsTheNewestUrgentFrame) {
  start();
  tavmir_test_log::Capture log;
  session->handle.seek(5);
  EXPECT_EQ(until_event("time 5").back(), "time 5");
  // The first seek has id 1, so both frames are current; of the two, the newer one is shown and
  // 4.9 is passed over.
  provider->urgent->try_send(VideoItem::of(1, {nullptr, frame_at(4.9)}));
  provider->urgent->try_send(VideoItem::of(1, {nullptr, frame_at(5)}));
  auto seen = until([](const std::string& e) { return e.rfind("video", 0) == 0; });
  EXPECT_EQ(seen.back(), "video p 5");
  EXPECT_FALSE(has(seen, "video p 4.9"));
  // The count is taken while now still stands where it was at the seek, so on the session's clock
  // the seek stays recent however long quiet runs. Adding 200 ms below lets the requests through
  // again.
  int video_renders = provider->count("render video");
  quiet(100ms);
  EXPECT_EQ(provider->count("render video"), video_renders) << "held back for 200 ms";
  EXPECT_TRUE(has(log.messages(), "Skipping buffer request for video source p, as seek is recent"));
  now += 200ms;
  quiet(100ms);
  EXPECT_GT(provider->count("render video"), video_renders);
  EXPECT_TRUE(has(provider->calls, "seek video 5 1"));
  EXPECT_TRUE(has(provider->calls, "seek audio 5 1"));
}

TEST_F(SessionFixture, SecondSeekThrowsAwayTheFirstSeeksItems) {
  start();
  session->handle.seek(1);
  session->handle.seek(2);
  until_event("time 2");
  // Its time fits the second seek exactly, but its id belongs to the first. The id decides, so the
  // first frame shown must be 2.1.
  provider->frame(1, 2.0);
  provider->frame(2, 2.1);
  provider->frame(2, 2.15);
  provider->frame(2, 2.2);
  for (int i = 0; i < 8; ++i) provider->block(2, 2 + i * 0.05);
  session->handle.play();
  auto seen = until_event("video p 2.1");
  EXPECT_FALSE(has(seen, "video p 2"));
  EXPECT_TRUE(has(provider->calls, "seek video 2 2"));
}

TEST_F(SessionFixture, OldAudioIsDroppedWithItsLine) {
  start(false, true);
  session->handle.seek(1);
  until_event("time 1");
  session->handle.play();
  until_event("Playing");
  tavmir_test_log::Capture log;
  // Carries the current seek id, so it is not stale; it is dropped because its time lies 0.5 s
  // before the position of 1.
  provider->block(1, 0.5);
  for (int i = 0; i < 7; ++i) provider->block(1, 1 + i * 0.02);
  auto seen = until_event("audio p 1");
  EXPECT_FALSE(has(seen, "audio p 0.5"));
  EXPECT_FALSE(has(seen, "audio p 0"));
  EXPECT_TRUE(has(log.messages(), "Skipping old audio sample, delta = 0.5"));
}

// Each block handed on carries when it is due on the session's clock, across a pause.
TEST_F(SessionFixture, AudioIsDueWhereTheClockReachesItsTime) {
  start(false, true);
  session->handle.seek(1);
  until_event("time 1");
  session->handle.play();
  until_event("Playing");
  // Block time -> milliseconds from the clock's origin at which its first frame is due,
  // up to the first block at or past `last`.
  auto dues_until = [this](double last) {
    return runtime.block_on([](tavmir_async::mpsc::Receiver<PlaybackEvent>& rx,
                               double last) -> tavmir_async::Task<std::map<double, double>> {
      std::map<double, double> dues;
      auto deadline = tavmir_async::Clock::now() + 2s;
      while (true) {
        auto next = co_await tavmir_async::select(tavmir_async::branch<"event">(rx.recv_op()),
                                                  tavmir_async::branch<"timeout">(tavmir_async::sleep_until_op(deadline)));
        auto* event = next.get_if<"event">();
        if (!event || !*event) co_return dues;
        // Other events, such as times, are read and ignored until a late enough block or the
        // deadline ends the loop.
        if (auto* a = std::get_if<PlaybackEvent::AudioSample>(&(*event)->value)) {
          const double t = static_cast<double>(a->sample->time().value) / 1000.0;
          // Measured from the steady clock's origin, the same origin that now is counted from.
          dues[t] = std::chrono::duration<double, std::milli>(a->due - Instant{}).count();
          if (t >= last) co_return dues;
        }
      }
    }(*events, last));
  };
  // The clock starts at 1000 s, the session at 1 s.
  for (int i = 0; i < 8; ++i) provider->block(1, 1 + i * 0.05);
  auto dues = dues_until(1.1);
  ASSERT_TRUE(dues.count(1.1));
  // Position 1 falls on the clock's 1000 s, which is 1'000'000 ms, and the block at 1.1 comes 100
  // ms later.
  EXPECT_NEAR(dues[1.0], 1'000'000, 0.01);
  EXPECT_NEAR(dues[1.1], 1'000'100, 0.01);

  // Moves the session to 1.04 at clock time 1000.04 s. After the pause of 1 s, position 1.04 falls
  // on 1001.04 s, or 1'001'040 ms, so a block at 1.4 is due at 1'001'400.
  now += 40ms;
  ticks(1);
  session->handle.pause();
  until_event("Paused");
  now += 1s;  // paused at 1.04: the clock goes on from there a second later
  session->handle.play();
  until_event("Playing");
  for (int i = 0; i < 8; ++i) provider->block(1, 1.4 + i * 0.05);
  ticks(1);
  now += 30ms;
  // Blocks up to 1.1 were already received above, so the first block to arrive now ends the wait.
  dues = dues_until(1.1);
  ASSERT_FALSE(dues.empty());
  for (auto [t, due] : dues) EXPECT_NEAR(due, 1'001'040 + (t - 1.04) * 1000, 0.01) << "block " << t;
}

TEST_F(SessionFixture, EndedOnceThenASeekReannouncesAndRestarts) {
  start();
  // Both lanes must carry their end marker, under the current seek id 0, before the session counts
  // as ended.
  provider->regular->try_send(VideoItem::eof(0));
  provider->audio->try_send(AudioItem::eof(0));
  auto seen = until_event("Ended");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "time 0");
  // Counts all recorded calls, seeks included, so the comparison below shows that the provider was
  // left alone.
  int renders = static_cast<int>(provider->calls.size());
  EXPECT_TRUE(quiet(100ms).empty()) << "ticks do nothing once ended";
  EXPECT_EQ(static_cast<int>(provider->calls.size()), renders);
  session->handle.play();
  // A size of 1 means that Playing came with no tick before it: playing after the end is announced
  // but does not restart the ticks.
  EXPECT_EQ(until_event("Playing").size(), 1u);
  session->handle.seek(0);
  seen = until_event("time 0");
  EXPECT_EQ(seen, (std::vector<std::string>{"Playing", "time 0"}));
}

TEST_F(SessionFixture, SessionWithoutProvidersOnlyAnswersSeeks) {
  start(false, false);
  session->handle.seek(3.5);
  // The whole sequence is compared, so no tick may report a time ahead of the seek's answer.
  EXPECT_EQ(until_event("time 3.5"), std::vector<std::string>{"time 3.5"});
}

TEST_F(SessionFixture, FifthRequestFindsTheQueueFull) {
  start();
  tavmir_test_log::Capture log;
  // The session's task does not run until the runtime is driven again; one request may go
  // straight to the task's waiting receive, four fill the queue.
  for (int i = 0; i < 6; ++i) session->handle.play();
  // Six plays against at most five places: at least one is refused, whether or not the first went
  // straight to the waiting receive.
  EXPECT_TRUE(has(log.messages(), "Playback session channel is full, cannot play"));
  EXPECT_EQ(until_event("Playing").back(), "Playing");
}

// Seeks faster than the session takes them (an edit reseeks after every change): none is
// refused for a full queue, and the session lands on the last one.
TEST_F(SessionFixture, SeeksThatFindTheQueueFullBecomeTheLatestSeek) {
  start(false, false);
  tavmir_test_log::Capture log;
  // The runtime is not driven during the loop, so the seeks pile up. The last one asks for 12 *
  // 0.5 = 6, the time expected below.
  for (int i = 1; i <= 12; ++i) session->handle.seek(i * 0.5);
  EXPECT_FALSE(has(log.messages(), "Playback session channel is full, cannot seek"));
  const auto seen = until_event("time 6");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "time 6");
  // Plays and pauses are still refused when the queue is full: they are not coalesced.
  for (int i = 0; i < 6; ++i) session->handle.pause();
  EXPECT_TRUE(has(log.messages(), "Playback session channel is full, cannot pause"));
}

TEST_F(SessionFixture, FailingRenderIsReportedEveryTickAndTheSessionGoesOn) {
  start(true, false);
  provider->fail_render = true;
  until_event("error render failed");
  // The first wait consumed its error, so this one needs a fresh report from a later render.
  EXPECT_EQ(until_event("error render failed").back(), "error render failed");
  provider->fail_render = false;
  // No seek was made, so the frame carries id 0. Showing it proves that the failures did not end
  // the session's task.
  provider->urgent->try_send(VideoItem::of(0, {nullptr, frame_at(0)}));
  EXPECT_EQ(until_event("video p 0").back(), "video p 0");
}

TEST_F(SessionFixture, VanishedProducerIsReportedOnceAndTheSlotEnds) {
  start(true, false);
  // Drops the senders of both video lanes, which the session meets as a disconnected channel. The
  // one error must come before Ended, since until stops there.
  provider->regular.reset();
  provider->urgent.reset();
  auto seen = until_event("Ended");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error channel disconnected"), 1);
}

TEST_F(SessionFixture, DroppingTheSessionEndsItsTaskAndClosesTheLanes) {
  start();
  tavmir_test_log::Capture log;
  session.reset();
  // No event reads "never", so this just drives the runtime until the event channel closes or 2 s
  // are over; both give the same marker. The task needs that run to notice that its session is
  // gone.
  auto seen = until_event("never");
  EXPECT_EQ(seen.back(), "<timeout>");
  EXPECT_TRUE(provider->regular->is_closed());
  auto messages = log.messages();
  // Either message is accepted, as both tell that the task ended.
  EXPECT_TRUE(has(messages, "Playback session terminated") || has(messages, "Playback request channel closed"));
}

TEST(PlaybackSession, RegistrationFailureFailsCreate) {
  auto runtime = tavmir_async::Runtime::current_thread();
  auto provider = std::make_shared<Provider>("p");
  provider->fail_register = true;
  PlaybackSession::VideoProviders v{provider};
  // The provider's own message must come out of create unchanged. No clock is passed here, unlike
  // in the fixture, because nothing in this test depends on time.
  EXPECT_EQ(tavmir_test_support::error_of([&] { runtime.block_on(PlaybackSession::create(v, {}, 30)); }),
            "no lanes today");
  auto ok = runtime.block_on(PlaybackSession::create({}, {}, 30));
  // The first call hands the receiver over, so a second one has nothing to give and throws.
  ok.take_events();
  EXPECT_EQ(tavmir_test_support::error_of([&] { ok.take_events(); }), "events already taken");
}

}  // namespace session_test

// Recordings of a real capture session, without the service: a desktop of the test's own
// (Xvfb under openbox, a window of another process repainted after every frame, a private
// PulseAudio with a 440-Hz sine source, xdotool for the pointer), its packets and cursor
// events handed to the recording by the test as the service's handler hands them, on the
// monotonic clock that the test puts forward before the stop; the files checked with
// ffprobe against what the recording reports.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "service/services/local_capture/handler.hpp"
#include "service/services/local_capture/record/mod.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/microphone.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace record_capture_test {

namespace fs = std::filesystem;
namespace lc = tavmir::service::services::local_capture;
namespace rec = lc::record;
namespace capture = tavmir_capture::capture;
using namespace std::chrono_literals;
using tavmir_async::Task;

constexpr const char* kSine = "tavmir_sine";

double seconds(const tavmir_time::Time& time) { return static_cast<double>(time.value) / time.timescale; }

double probed_duration(const fs::path& path) {
  auto probed = nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-show_format"}));
  return std::stod(probed["format"]["duration"].get<std::string>());
}

// The monotonic clock, put forward when told.
struct TestClock {
  std::shared_ptr<std::chrono::nanoseconds> ahead = std::make_shared<std::chrono::nanoseconds>(0);
  rec::Clock clock() const {
    return [ahead = ahead] { return std::chrono::steady_clock::now() + *ahead; };
  }
  void advance(std::chrono::nanoseconds d) const { *ahead += d; }
};

// The presentation times of a file's video packets, in seconds, in order.
std::vector<double> video_times(const fs::path& path) {
  auto probed = nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-select_streams", "v", "-show_packets"}));
  std::vector<double> times;
  for (const auto& packet : probed["packets"]) times.push_back(std::stod(packet["pts_time"].get<std::string>()));
  std::sort(times.begin(), times.end());
  return times;
}

// One runtime for the whole file: a worker thread may release the last hold on a finished
// wait (and its timer) a moment after block_on has returned.
template <class T>
T run(tavmir_async::Task<T> task) {
  static auto* runtime = new tavmir_async::Runtime(tavmir_async::Runtime::current_thread());
  return runtime->block_on(std::move(task));
}

// The lanes of a capture session and what the test has handed the recording from them.
struct Route {
  capture::PacketReceiver screen;
  capture::PacketReceiver sound;
  tavmir_async::broadcast::Receiver<capture::CursorEvent> cursor;
  std::function<void()> repaint;
  int frames = 0;
  int presses = 0;
  bool last_was_frame = false;
  tavmir_time::Time last_frame{};
  // When the last frame was handed over: from just before to just after.
  std::chrono::steady_clock::time_point handing_last_frame{}, handed_last_frame{};
  double sound_recorded = 0;  // seconds of sound handed over while not paused
  double last_sound_end = 0;  // where the latest of them ends, less the pauses before it
  int lags = 0;               // lane losses
  std::vector<std::pair<double, double>> blocks{};  // each block's stamp and end, in seconds
  std::vector<std::int64_t> frame_stamps{};         // each frame's, in nanoseconds
};

// Hands every packet and cursor event to `session` until `done` holds after one; each frame
// repaints the window, so that the display keeps changing.
Task<void> route(Route& r, rec::RecordingSession& session, std::function<bool()> done) {
  while (!done()) {
    try {
      auto ready = co_await tavmir_async::select(tavmir_async::branch<"screen">(r.screen.recv_op()),
                                                 tavmir_async::branch<"sound">(r.sound.recv_op()),
                                                 tavmir_async::branch<"cursor">(r.cursor.recv_op()));
      r.last_was_frame = false;
      if (auto* cursor = ready.get_if<"cursor">()) {
        const capture::CursorEvent& event = *cursor;
        if (event.kind == static_cast<uint8_t>(capture::CursorEventKind::Pressed)) ++r.presses;
        rec::RecordingSession::process_cursor_event(&session, event);
        continue;
      }
      capture::CapturePacket packet =
          ready.is<"screen">() ? std::move(ready.get<"screen">()) : std::move(ready.get<"sound">());
      if (auto* video = std::get_if<capture::CapturePacket::Video>(&packet.value)) {
        r.last_frame = video->sample->time();
        r.frame_stamps.push_back(r.last_frame.value);
        r.handing_last_frame = std::chrono::steady_clock::now();
        session.process_video_sample(video->source->id(), std::move(video->sample));
        r.handed_last_frame = std::chrono::steady_clock::now();
        ++r.frames;
        r.last_was_frame = true;
        r.repaint();
      } else {
        auto& audio = std::get<capture::CapturePacket::Audio>(packet.value);
        const double length = static_cast<double>(audio.sample->samples()) / audio.sample->sample_rate();
        if (!session.paused()) {
          const tavmir_time::Duration paused = session.paused_duration();
          r.sound_recorded += length;
          r.last_sound_end = std::max(r.last_sound_end,
                                      seconds(audio.sample->time()) + length - paused.seconds - paused.nanoseconds / 1e9);
        }
        r.blocks.emplace_back(seconds(audio.sample->time()), seconds(audio.sample->time()) + length);
        session.process_audio_sample(audio.source->id(), std::move(audio.sample));
      }
    } catch (const tavmir_async::Lagged&) {
      // Packets lost on the way are lost to a recording in the service too.
      ++r.lags;
    }
  }
}

class RecordCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms(0700));
    env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    if (!xvfb_.display()) GTEST_SKIP() << xvfb_.reason();
    env_.set("DISPLAY", *xvfb_.display());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    pulse_.emplace();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
    pulse_->load_module(std::string("module-sine-source source_name=") + kSine + " rate=48000 frequency=440");
    windows_.emplace(TEST_WINDOWS);
    window_ = windows_->open(tavmir_test_support::TestWindows::Kind::Normal, "Paint");
  }
  void TearDown() override {
    windows_.reset();
    pulse_.reset();
    wm_.reset();
  }

  static tavmir_capture::SharedSource display() {
    for (auto& source : tavmir_capture::screen::enumerate_screens()) {
      if (source->kind() == tavmir_capture::SourceKind::display()) return source;
    }
    throw std::runtime_error("no display listed");
  }
  static tavmir_capture::SharedSource sine() {
    for (auto& source : tavmir_capture::microphone::enumerate_microphones()) {
      if (source->id() == kSine) return source;
    }
    throw std::runtime_error("no sine source listed");
  }
  // The options the service gives a display and a microphone.
  static capture::CaptureOptions capture_options(tavmir_capture::SharedSource screen,
                                                 tavmir_capture::SharedSource microphone) {
    capture::CaptureOptions options;
    options.pool_delay_ms = 100;
    options.video_formats = {tavmir_sample::VideoSampleFormat::NV12, tavmir_sample::VideoSampleFormat::BGRA,
                             tavmir_sample::VideoSampleFormat::RGBA};
    capture::ScreenCaptureConfig entry;
    entry.source = std::move(screen);
    entry.max_frame_rate = 60;
    options.screens.push_back(std::move(entry));
    options.microphones.push_back(capture::MicrophoneCaptureConfig{std::move(microphone), false});
    options.high_priority_capacity = 20;
    options.normal_priority_capacity = 8;
    options.low_priority_capacity = 6;
    return options;
  }
  void repaint() { windows_->set_color(window_, ++paints_ % 2 ? 0xff0000 : 0x00ff00); }

  tavmir_test_support::TempDir dir_;
  EnvGuard env_;
  tavmir_test_support::Xvfb xvfb_{"320x240x24"};
  std::optional<tavmir_test_support::WindowManager> wm_;
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
  std::optional<tavmir_test_support::TestWindows> windows_;
  uint32_t window_ = 0;
  uint32_t paints_ = 0;
};

// What one recording gave, for the checks after the runtime.
struct Recorded {
  std::vector<rec::MediaUpdate> offsets;
  std::vector<rec::MediaUpdate> finished;
  std::map<std::string, double> started;  // seconds of each source's first sample
  double paused = 0;                      // seconds, as the recording took them out
  double last_frame = 0;                  // seconds of the last frame handed over
  // How long after the last frame was handed over the stop came (from just after it and
  // from just before it), besides the half second the clock was put forward.
  double least_to_stop = 0, most_to_stop = 0;
};

TEST_F(RecordCaptureTest, ADisplayAndTheSineAreRecordedWithoutThePauseAndUpToTheStop) {
  const tavmir_capture::SharedSource screen = display();
  const tavmir_capture::SharedSource microphone = sine();
  const std::string screen_id = screen->id();
  auto session = std::make_unique<capture::CaptureSession>(capture_options(screen, microphone));
  Route r{session->subscribe_low_priority(), session->subscribe_high_priority(), session->subscribe_extras(),
          [this] { repaint(); }};
  session->start();

  rec::RecordingOptions options;
  options.destination_ids = {{screen_id, "video"}, {kSine, "sound"}};
  options.destination_paths = {{"video", dir_ / "video.mp4"}, {"sound", dir_ / "sound.wav"}};
  options.destination_cursor_tracking_paths = {{"video", dir_ / "video.cursor"}};
  TestClock clock;
  Recorded recorded;
  run(tavmir_async::timeout(
      30s, [](Route& r, std::vector<tavmir_capture::SharedSource> sources, rec::RecordingOptions options,
              TestClock clock, Recorded& recorded) -> Task<void> {
        auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
        rec::Clock session_clock = clock.clock();
        rec::RecordingSession recording = co_await rec::RecordingSession::start(
            std::move(sources), std::move(options), updates_tx, std::move(session_clock));
        co_await route(r, recording, [&] { return recording.start_times().size() == 2 && r.frames >= 10; });
        while (auto update = updates_rx.try_recv()) recorded.offsets.push_back(*update);
        for (const auto& [id, start] : recording.start_times()) recorded.started[id] = seconds(start);

        // Samples and events that come while paused are left out, and so is the pause's time.
        recording.pause();
        int frames = r.frames;
        co_await route(r, recording, [&] { return r.frames >= frames + 10; });
        recording.resume();
        recorded.paused = static_cast<double>(recording.paused_duration().seconds) +
                          static_cast<double>(recording.paused_duration().nanoseconds) / 1e9;

        // Pointer moves two frames apart (moves are sampled at most every 30 ms), then a click.
        for (int i = 0; i < 4; ++i) {
          tavmir_test_support::xdotool({"mousemove_relative", "--", "20", "10"});
          frames = r.frames;
          co_await route(r, recording, [&] { return r.frames >= frames + 2; });
        }
        tavmir_test_support::xdotool({"click", "1"});
        frames = r.frames;
        co_await route(r, recording, [&] { return r.frames >= frames + 10 && r.presses > 0 && r.last_was_frame; });
        // Stopped half a second after the last frame: the stop extends the screen to itself.
        clock.advance(500ms);
        recorded.last_frame = seconds(r.last_frame);
        const auto stop = std::chrono::steady_clock::now();
        recorded.least_to_stop = std::chrono::duration<double>(stop - r.handed_last_frame).count();
        recorded.most_to_stop = std::chrono::duration<double>(stop - r.handing_last_frame).count();
        recorded.finished = co_await rec::RecordingSession::finalize(std::move(recording));
      }(r, {screen, microphone}, std::move(options), clock, recorded)));
  session->stop();
  session.reset();

  // Offsets once both had started: the later one 0, the earlier one by how much earlier.
  ASSERT_EQ(recorded.offsets.size(), 2u);
  const double difference = recorded.started.at(screen_id) - recorded.started.at(kSine);
  for (const auto& update : recorded.offsets) {
    ASSERT_TRUE(update.offset) << update.source_id;
    EXPECT_FALSE(update.duration);
    const bool earlier = (update.source_id == screen_id) == (difference < 0);
    EXPECT_DOUBLE_EQ(*update.offset, earlier ? std::abs(difference) : 0.0) << update.source_id;
  }

  ASSERT_EQ(recorded.finished.size(), 2u);
  std::map<std::string, rec::MediaUpdate> finished;
  for (const auto& update : recorded.finished) finished.emplace(update.source_id, update);
  // The screen: from its first frame to the last, less the pause, then on to the stop (the
  // time the test took to stop, and the half second) and the last frame's own length in the
  // file (a 120th of a second).
  const rec::MediaUpdate& video = finished.at(screen_id);
  ASSERT_TRUE(video.duration);
  EXPECT_EQ(video.media_id, "video");
  EXPECT_GT(recorded.paused, 0.0);
  const double frame = 1.0 / 120;
  const double to_last = recorded.last_frame - recorded.started.at(screen_id) - recorded.paused;
  EXPECT_GE(*video.duration, to_last + 0.5 + recorded.least_to_stop + frame - 1.0 / 120);  // the file's ticks
  EXPECT_LE(*video.duration, to_last + 0.5 + recorded.most_to_stop + frame + 0.005);
  // The file's last frame is the one made at the stop.
  const std::vector<double> times = video_times(dir_ / "video.mp4");
  ASSERT_GE(times.size(), 2u);
  EXPECT_NEAR(times.back() - times.front(), *video.duration - frame, 1.0 / 120);  // the file's time base
  // The sound: the file's length, which is its stamps' from the first block to the end of
  // the latest, less the pause, within the few milliseconds that the file may follow them
  // by (the sound server hands over seconds of sound at once, stamped as captured: what the
  // pause left out is written as silence or left out of the file, as the stamps say).
  const rec::MediaUpdate& sound = finished.at(kSine);
  ASSERT_TRUE(sound.duration);
  EXPECT_NEAR(*sound.duration, r.last_sound_end - recorded.started.at(kSine), 0.006);
  EXPECT_NEAR(probed_duration(dir_ / "sound.wav"), *sound.duration, 0.006);
  EXPECT_GT(r.sound_recorded, 0.0);
  auto stream = nlohmann::json::parse(tavmir_test_support::ffprobe(dir_ / "sound.wav", {"-show_streams"}));
  EXPECT_EQ(stream["streams"][0]["sample_rate"], "48000");

  // The cursor track: relative to the screen's first frame, the click among the moves.
  auto reader = tavmir_cursor_serde::read_header(tavmir_cursor_serde::open_cursor_file(dir_ / "video.cursor"));
  int downs = 0, moves = 0;
  while (auto e = tavmir_cursor_serde::read_event(reader)) {
    EXPECT_GE(seconds(e->time), -0.05);
    EXPECT_LE(seconds(e->time), *video.duration);
    if (e->kind == tavmir_cursor_serde::CursorEventKind::Down) ++downs;
    if (e->kind == tavmir_cursor_serde::CursorEventKind::Move) ++moves;
  }
  EXPECT_EQ(downs, 1);
  EXPECT_GE(moves, 1);
}

// The service's handler held up (its loop busy elsewhere) while the screen keeps changing and
// a microphone played in real time keeps sounding: its lanes, of the service's own sizes,
// hold all that came meanwhile, and none of it is lost. The hold-up is a second of what the
// capture made, by its own stamps, as a second receiver of the same lanes sees it (the
// handler double reads nothing meanwhile, and each picture seen repaints the window, so the
// screen changes at every tick the capture can take): slow machine or fast, it is the same
// second of sound and of pictures, and the test checks that each of them reached the handler.
TEST_F(RecordCaptureTest, AHandlerHeldUpForASecondLosesNeitherSoundNorPictures) {
  pulse_->load_module("module-remap-source source_name=tavmir_mic master=" +
                      tavmir_test_support::PrivatePulse::monitor_source() + " channels=2 rate=44100");
  std::string tone(44100 * 20 * 2 * sizeof(float), '\0');  // 20 s of stereo at 440 Hz
  for (std::size_t i = 0; i < tone.size() / sizeof(float); ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i / 2) / 44100));
    std::memcpy(tone.data() + i * sizeof(float), &v, sizeof v);
  }
  tavmir_test_support::write_file(dir_ / "tone.raw", tone);
  tavmir_test_support::Child player({"pacat", "--raw", "--format=float32le", "--rate=44100", "--channels=2",
                                     "--latency-msec=20", "-d", std::string(tavmir_test_support::PrivatePulse::kSink),
                                     (dir_ / "tone.raw").string()});
  tavmir_capture::SharedSource microphone;
  for (auto& source : tavmir_capture::microphone::enumerate_microphones()) {
    if (source->id() == "tavmir_mic") microphone = source;
  }
  ASSERT_TRUE(microphone);
  const tavmir_capture::SharedSource screen = display();
  const std::string screen_id = screen->id();
  tavmir::service::LocalCaptureArgs args;
  args.queue_configuration = tavmir::service::LocalCaptureQueueConfiguration::Balanced;  // the main process's
  const std::vector<lc::SelectedCaptureSource> selected = {
      {screen, tavmir_capture::SourceStatus::Connected, true, std::nullopt},
      {microphone, tavmir_capture::SourceStatus::Connected, true, std::nullopt}};
  auto session = std::make_unique<capture::CaptureSession>(
      lc::capture_options(selected, args, tavmir_execution_scope::ExecutionScope::Dev));
  Route r{session->subscribe_low_priority(), session->subscribe_high_priority(), session->subscribe_extras(),
          [this] { repaint(); }};
  session->start();

  rec::RecordingOptions options;
  options.destination_ids = {{screen_id, "video"}, {"tavmir_mic", "sound"}};
  options.destination_paths = {{"video", dir_ / "video.mp4"}, {"sound", dir_ / "sound.wav"}};
  // What the second receiver saw while the handler double read nothing.
  struct Seen {
    std::vector<std::int64_t> frames;               // stamps, in nanoseconds
    std::vector<std::pair<double, double>> blocks;  // stamp and end, in seconds
    int lags = 0;
  } seen;
  run(tavmir_async::timeout(
      60s, [](Route& r, std::vector<tavmir_capture::SharedSource> sources, rec::RecordingOptions options,
              Seen& seen) -> Task<void> {
        auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<rec::MediaUpdate>(16);
        rec::RecordingSession recording =
            co_await rec::RecordingSession::start(std::move(sources), std::move(options), updates_tx);
        co_await route(r, recording, [&] { return recording.start_times().size() == 2 && r.frames >= 10; });
        {
          capture::PacketReceiver screen = r.screen.resubscribe(), sound = r.sound.resubscribe();
          auto span = [](double first, double last) { return last - first; };
          while (seen.frames.empty() || seen.blocks.empty() ||
                 span(seen.blocks.front().first, seen.blocks.back().second) < 1.0 ||
                 span(static_cast<double>(seen.frames.front()) / 1e9, static_cast<double>(seen.frames.back()) / 1e9) < 1.0) {
            try {
              auto ready = co_await tavmir_async::select(tavmir_async::branch<"screen">(screen.recv_op()),
                                                         tavmir_async::branch<"sound">(sound.recv_op()));
              if (auto* packet = ready.get_if<"screen">()) {
                seen.frames.push_back(std::get<capture::CapturePacket::Video>(packet->value).sample->time().value);
                r.repaint();
              } else {
                const auto& audio = std::get<capture::CapturePacket::Audio>(ready.get<"sound">().value);
                const double at = seconds(audio.sample->time());
                seen.blocks.emplace_back(at, at + static_cast<double>(audio.sample->samples()) / audio.sample->sample_rate());
              }
            } catch (const tavmir_async::Lagged&) {
              ++seen.lags;
            }
          }
        }
        // The handler double reads again, up to the last of what the other one saw.
        const std::int64_t last_frame = seen.frames.back();
        const double last_block = seen.blocks.back().first;
        co_await route(r, recording, [&] {
          return !r.frame_stamps.empty() && r.frame_stamps.back() >= last_frame && !r.blocks.empty() &&
                 r.blocks.back().first >= last_block;
        });
        co_await rec::RecordingSession::finalize(std::move(recording));
      }(r, {screen, microphone}, std::move(options), seen)));
  session->stop();
  session.reset();
  player.kill(SIGTERM);
  player.wait();

  EXPECT_EQ(seen.lags, 0);
  EXPECT_EQ(r.lags, 0);
  // Every picture and every block of the held-up second reached the handler.
  std::size_t frames_missing = 0, blocks_missing = 0;
  for (std::int64_t stamp : seen.frames) {
    if (std::find(r.frame_stamps.begin(), r.frame_stamps.end(), stamp) == r.frame_stamps.end()) ++frames_missing;
  }
  for (const auto& block : seen.blocks) {
    if (std::find(r.blocks.begin(), r.blocks.end(), block) == r.blocks.end()) ++blocks_missing;
  }
  EXPECT_EQ(frames_missing, 0u) << "of " << seen.frames.size() << " pictures";
  EXPECT_EQ(blocks_missing, 0u) << "of " << seen.blocks.size() << " blocks";
  // The sound: every block after the one before, none missing, across the hold-up.
  double worst = 0;
  for (std::size_t i = 1; i < r.blocks.size(); ++i) worst = std::max(worst, r.blocks[i].first - r.blocks[i - 1].second);
  EXPECT_LT(worst, 0.001) << "a hole of " << worst << " s in the sound";
}

}  // namespace record_capture_test

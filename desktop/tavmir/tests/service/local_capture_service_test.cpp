// The local capture service of the real executable on a desktop of the test's own (Xvfb
// with openbox, a private PulseAudio with a 440-Hz sine source, xdotool for the pointer):
// readiness, previews by reference, a recording with a pause, an Exit during a recording,
// and a recording killed midway; and takes of a remote desktop's screen (Xvnc) while a
// viewer changes its layout.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/kinds.hpp"
#include "service/service_support.hpp"
#include "service/services/local_capture/handler.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_recovery/recovery.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_test_support/xvnc.hpp"

namespace local_capture_service_test {

using namespace service_test;
using namespace std::chrono_literals;
using tavmir::ipc::manager::IpcManagerHandle;
using tavmir_async::Task;
using namespace tavmir::service;
namespace fs = std::filesystem;

constexpr const char* kSine = "tavmir_sine";

LocalCaptureArgs capture_args(std::vector<std::string> ids) {
  LocalCaptureArgs a;
  for (auto& id : ids) a.sources.push_back({std::move(id), std::nullopt});
  a.queue_configuration = LocalCaptureQueueConfiguration::Balanced;
  return a;
}

// A start of `ids` into the folder `media`: "m-<n>.mp4" or ".wav" in their order, and each
// display's cursor track "m-<n>.cursor", as the program asks for one with every display.
LocalCaptureMainMessage start_message(const std::vector<std::string>& ids, const fs::path& media) {
  LocalCaptureRecordingOptions o;
  o.context = {"p", "s", "t"};
  for (const auto& id : ids) {
    const std::string name = "m-" + std::to_string(o.destination_ids.size());
    o.destination_ids[id] = name;
    o.destination_paths[name] = media / (name + (id == kSine ? ".wav" : ".mp4"));
    if (id != kSine) o.destination_cursor_tracking_paths[name] = media / (name + ".cursor");
  }
  o.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
  return LocalCaptureMainMessage::StartRecording{ids, o};
}

class LocalCaptureServiceTest : public ServiceTest {
 public:
  using ServiceTest::main_socket;

 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (!xvfb_.display()) GTEST_SKIP() << xvfb_.reason();
    env_.set("DISPLAY", *xvfb_.display());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    pulse_.emplace();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
    pulse_->load_module(std::string("module-sine-source source_name=") + kSine + " rate=48000 frequency=440");
    fs::create_directories(tmp_ / "media");
  }
  void TearDown() override {
    pulse_.reset();
    wm_.reset();
    ServiceTest::TearDown();
  }

 public:
  LocalCaptureArgs args(std::vector<std::string> ids) const { return capture_args(std::move(ids)); }
  LocalCaptureMainMessage start(const std::vector<std::string>& ids) const { return start_message(ids, tmp_ / "media"); }

 protected:
  tavmir_test_support::Xvfb xvfb_{"320x240x24"};
  std::optional<tavmir_test_support::WindowManager> wm_;
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
};

// What the test saw of the service, in order.
struct Seen {
  std::vector<std::string> events;  // "ready <id>", "status <debug>", "error <id> <error>"
  std::map<std::string, int> previews;
  std::size_t largest_preview = 0;
  bool previews_by_reference = true;
  std::vector<MediaUpdate> offsets;
  std::optional<LocalCaptureServiceMessage::MediaUpdates> finished;
  double recorded = 0;        // the latest status's recorded seconds
  double paused_at = 0;       // the latest Paused status's recorded seconds
  double sound_recorded = 0;  // seconds of sound previewed while the status said Recording
  std::map<std::string, double> first_at;  // the test's clock, in seconds, when each event first came

  void note(const LocalCaptureServiceMessage& m) {
    const std::size_t before = events.size();
    note_event(m);
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    for (std::size_t i = before; i < events.size(); ++i) first_at.emplace(events[i], now);
  }

  void note_event(const LocalCaptureServiceMessage& m) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::SourceReady>) events.push_back("ready " + v.source);
          if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::StatusUpdate>) {
            if (const auto* r = std::get_if<LocalCaptureStatus::Recording>(&v.status.value)) recorded = r->time;
            if (const auto* p = std::get_if<LocalCaptureStatus::Paused>(&v.status.value)) paused_at = p->time;
            const std::string text = tavmir_serde::debug_string(v.status);
            if (events.empty() || events.back() != "status " + text.substr(0, text.find(' '))) {
              events.push_back("status " + text.substr(0, text.find(' ')));
            }
          }
          if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::ErrorPacket>) {
            events.push_back("error " + v.source.value_or("") + " " + tavmir_serde::debug_string(v.error));
          }
          if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::PreviewVideoPacket> ||
                        std::is_same_v<V, LocalCaptureServiceMessage::PreviewAudioPacket>) {
            if (previews[v.source]++ == 0) events.push_back("preview " + v.source);
            if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::PreviewAudioPacket>) {
              const double seconds = static_cast<double>(v.packet.samples) / v.packet.sample_rate;
              if (!events.empty() && events.back() == "status Recording") sound_recorded += seconds;
            }
            const std::string text = tavmir_serde::to_json_value(v.packet).get().dump() + v.source;
            largest_preview = std::max(largest_preview, text.size());
            if (text.find("\"Shared\"") == std::string::npos || text.find("capture-") == std::string::npos) {
              previews_by_reference = false;
            }
          }
          if constexpr (std::is_same_v<V, LocalCaptureServiceMessage::MediaUpdates>) {
            if (!v.updates.empty() && v.updates[0].offset) {
              offsets.insert(offsets.end(), v.updates.begin(), v.updates.end());
            } else {
              finished = v;
            }
          }
        },
        m.value);
  }
};

// A window of another process repainted every 20 ms, so that the display keeps changing.
class Painter {
 public:
  Painter() : windows_(TEST_WINDOWS), window_(windows_.open(tavmir_test_support::TestWindows::Kind::Normal, "Paint")) {
    thread_ = std::thread([this] {
      for (uint32_t i = 0; !stop_; ++i) {
        windows_.set_color(window_, i % 2 ? 0xff0000 : 0x00ff00);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  tavmir_test_support::TestWindows windows_;
  uint32_t window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Raw pointer events (a warp makes none): moves, then a click.
void pointer_moves_and_click() {
  for (int i = 0; i < 4; ++i) {
    tavmir_test_support::xdotool({"mousemove_relative", "--", "20", "10"});
    std::this_thread::sleep_for(40ms);  // moves are sampled at most every 30 ms
  }
  tavmir_test_support::xdotool({"click", "1"});
}

// Takes messages until `done` holds (or the service ends).
Task<bool> until(handle::ServiceReceiver<LocalCaptureServiceMessage>& rx, Seen& seen, std::function<bool()> done) {
  while (!done()) {
    auto m = co_await rx.recv();
    if (!m) co_return false;
    seen.note(m->message);
  }
  co_return true;
}

// Takes messages for `d`.
Task<void> for_a_while(handle::ServiceReceiver<LocalCaptureServiceMessage>& rx, Seen& seen, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    auto r = co_await tavmir_async::select_biased(tavmir_async::branch<"message">(rx.recv_op()),
                                                  tavmir_async::branch<"deadline">(tavmir_async::sleep_until_op(end)));
    if (r.is<"deadline">()) break;
    auto& m = r.get<"message">();
    if (!m) break;
    seen.note(m->message);
  }
}

// The dominant frequency of a mono float WAV by its zero crossings.
double frequency_of(const fs::path& wav) {
  const std::string bytes = tavmir_test_support::read_file(wav);
  const auto data = bytes.find("data");
  if (data == std::string::npos) return 0;
  const std::size_t begin = data + 8;
  const std::size_t count = (bytes.size() - begin) / 4;
  int crossings = 0;
  float previous = 0;
  for (std::size_t i = 0; i < count; ++i) {
    float v;
    std::memcpy(&v, bytes.data() + begin + i * 4, 4);
    if (i > 0 && ((previous < 0) != (v < 0))) ++crossings;
    previous = v;
  }
  return crossings / 2.0 / (count / 48000.0);
}

// The test's own clock, in seconds, at what it asked of the service and saw of it.
struct Moments {
  double start_sent = 0, recording_seen = 0, pause_sent = 0, paused_seen = 0, resume_sent = 0, resumed_seen = 0,
         finished_seen = 0;
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double probed_duration(const fs::path& path) {
  auto j = nlohmann::json::parse(tavmir_test_support::ffprobe(path, {"-show_format"}));
  return std::stod(j["format"]["duration"].get<std::string>());
}

TEST_F(LocalCaptureServiceTest, RecordsADisplayAndTheSineWithAPause) {
  Seen seen;
  // Made outside the coroutine: GCC 12 cannot keep a braced list's array in its frame.
  Painter painter;
  LocalCaptureArgs arguments = args({"screen", kSine});
  LocalCaptureMainMessage start_both = start({"screen", kSine});
  LocalCaptureMainMessage start_one = start({"screen"});
  Moments m;
  block_on(tavmir_async::timeout(60s, [](LocalCaptureServiceTest& t, Seen& seen, LocalCaptureArgs arguments,
                                         LocalCaptureMainMessage start_both, LocalCaptureMainMessage start_one,
                                         Moments& m) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(t.main_socket());
    handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await LocalCaptureHandle::spawn(manager, std::move(arguments), false, options);
    auto rx = co_await handle.take_receiver();
    co_await until(rx, seen, [&] { return seen.previews["screen"] > 0 && seen.previews[kSine] > 0; });
    // Named messages only around co_await (GCC 12 mishandles temporaries there).
    m.start_sent = now_seconds();
    co_await handle.send(std::move(start_both));
    co_await until(rx, seen, [&] { return seen.events.back() == "status Recording"; });
    m.recording_seen = now_seconds();
    co_await handle.send(std::move(start_one));  // a second start while recording: refused
    LocalCaptureMainMessage message;
    pointer_moves_and_click();
    // The sound server hands over blocks in bursts: some of them in each stretch.
    int blocks = seen.previews[kSine];
    co_await until(rx, seen, [&] { return seen.previews[kSine] >= blocks + 3; });
    co_await for_a_while(rx, seen, 300ms);
    message = LocalCaptureMainMessage::PauseRecording{};
    m.pause_sent = now_seconds();
    co_await handle.send(std::move(message));
    // Paused once the service says so, however late it read the message: the pause then
    // lasts half a second at least.
    co_await until(rx, seen, [&] { return seen.events.back() == "status Paused"; });
    m.paused_seen = now_seconds();
    co_await for_a_while(rx, seen, 500ms);
    message = LocalCaptureMainMessage::ResumeRecording{};
    m.resume_sent = now_seconds();
    co_await handle.send(std::move(message));
    co_await until(rx, seen, [&] { return seen.events.back() == "status Recording"; });
    m.resumed_seen = now_seconds();
    blocks = seen.previews[kSine];
    co_await until(rx, seen, [&] { return seen.previews[kSine] >= blocks + 3; });
    co_await for_a_while(rx, seen, 300ms);
    message = LocalCaptureMainMessage::StopRecording{};
    co_await handle.send(std::move(message));
    co_await until(rx, seen, [&] { return seen.finished.has_value(); });
    m.finished_seen = now_seconds();
    co_await handle.terminate(5s);
  }(*this, seen, std::move(arguments), std::move(start_both), std::move(start_one), m)));

  // Each source announces itself before its previews; Ready once both have.
  auto index = [&](const std::string& event) {
    return std::find(seen.events.begin(), seen.events.end(), event) - seen.events.begin();
  };
  for (const std::string& id : {std::string("screen"), std::string(kSine)}) {
    EXPECT_LT(index("ready " + id), index("preview " + id)) << id;
    EXPECT_LT(index("ready " + id), index("status Ready")) << id;
  }
  EXPECT_LT(index("status Ready"), std::max(index("preview screen"), index(std::string("preview ") + kSine)));
  EXPECT_TRUE(seen.previews_by_reference);
  EXPECT_LT(seen.largest_preview, 1024u);
  EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "status Paused"), seen.events.end());

  ASSERT_TRUE(seen.finished);
  EXPECT_EQ(seen.finished->context, (LocalCaptureRecordingContext{"p", "s", "t"}));
  ASSERT_EQ(seen.finished->updates.size(), 2u);
  EXPECT_EQ(seen.offsets.size(), 2u);
  // The service acts on a message when it reads it. Its running time is what its Paused
  // status said, and then at most the time from the resume's send to the finished recording.
  const double running_at_most = seen.paused_at + (m.finished_seen - m.resume_sent);
  for (const auto& u : seen.finished->updates) {
    ASSERT_TRUE(u.duration);
    EXPECT_GT(*u.duration, 0.4) << u.source_id;
    const fs::path file = tmp_ / "media" / (u.media_id + (u.source_id == kSine ? ".wav" : ".mp4"));
    if (u.source_id == kSine) {
      // The sine source hands over two seconds at once, each block stamped when it was
      // taken: the first block recorded may begin up to that long before the start. Sound
      // that comes during the pause is dropped, whenever it was taken; the file keeps to
      // the stamps less the pause (silence where they leave a gap, a skipped block's too),
      // so that it is as long as the duration.
      EXPECT_LT(*u.duration, running_at_most + 2.1) << u.source_id;
      EXPECT_NEAR(probed_duration(file), *u.duration, 0.006) << file;
    } else {
      // The pause is left out. Pictures taken as the recording started (the capture queue
      // holds a few) may come first.
      EXPECT_LT(*u.duration, running_at_most + (m.recording_seen - m.start_sent) + 0.1) << u.source_id;
      EXPECT_NEAR(probed_duration(file), *u.duration, 0.05) << file;  // within a frame
    }
  }
  EXPECT_NEAR(frequency_of(tmp_ / "media" / "m-1.wav"), 440, 20);

  auto reader = tavmir_cursor_serde::read_header(tavmir_cursor_serde::open_cursor_file(tmp_ / "media" / "m-0.cursor"));
  int downs = 0, moves = 0;
  while (auto e = tavmir_cursor_serde::read_event(reader)) {
    EXPECT_GE(e->time.value, -50'000'000) << "relative to the first frame";
    if (e->kind == tavmir_cursor_serde::CursorEventKind::Down) ++downs;
    if (e->kind == tavmir_cursor_serde::CursorEventKind::Move) ++moves;
  }
  EXPECT_EQ(downs, 1);
  EXPECT_GE(moves, 1);
  EXPECT_NE(service_output().find("Requested to start recording, but a recording session is already active"),
            std::string::npos);
}

// The pictures of a video at four a second, each as rows of RGB.
std::vector<std::vector<std::uint8_t>> pictures(const fs::path& video, const fs::path& raw, std::size_t width,
                                                std::size_t height) {
  tavmir_test_support::ffmpeg({"-i", video.string(), "-vf", "fps=4", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = tavmir_test_support::read_file(raw);
  const std::size_t size = width * height * 3;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) out.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
  return out;
}

// One take of the display `source` through the service, into `media`: a second, then each of
// `steps` followed by a second more and until `settled` holds (10 s at most); then a stop, or with
// `exit_while_recording` the service is asked to end at once. `ended_well` says whether it
// ended with success.
struct Take {
  Seen seen;
  bool recorded = false;  // the take started (not when an error came first)
  bool ended_well = false;
};
Take record_screen(const tavmir::ipc::IpcName& socket, const fs::path& media, std::vector<std::function<void()>> steps,
                   bool exit_while_recording = false, const std::string& source = "screen",
                   std::function<bool(const Seen&)> settled = [](const Seen&) { return true; }) {
  Take take;
  LocalCaptureArgs arguments = capture_args({source});
  LocalCaptureMainMessage start_one = start_message({source}, media);
  block_on(tavmir_async::timeout(60s, [](tavmir::ipc::IpcName socket, Take& take, LocalCaptureArgs arguments,
                                         LocalCaptureMainMessage start_one, std::vector<std::function<void()>> steps,
                                         bool exit_while_recording, std::function<bool(const Seen&)> settled) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(std::move(socket));
    handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await LocalCaptureHandle::spawn(manager, std::move(arguments), false, options);
    auto rx = co_await handle.take_receiver();
    Seen& seen = take.seen;
    co_await handle.send(std::move(start_one));  // waits for the source to be ready
    co_await until(rx, seen, [&] {
      return !seen.events.empty() && (seen.events.back() == "status Recording" || seen.events.back().starts_with("error "));
    });
    take.recorded = !seen.events.empty() && seen.events.back() == "status Recording";
    if (take.recorded) co_await for_a_while(rx, seen, 1s);
    for (auto& step : steps) {
      if (!take.recorded) break;
      step();
      co_await for_a_while(rx, seen, 1s);
      for (auto end = std::chrono::steady_clock::now() + 10s; !settled(seen) && std::chrono::steady_clock::now() < end;) {
        co_await for_a_while(rx, seen, 100ms);
      }
    }
    if (take.recorded && !exit_while_recording) {
      LocalCaptureMainMessage stop = LocalCaptureMainMessage::StopRecording{};
      co_await handle.send(std::move(stop));
      co_await until(rx, seen, [&] { return seen.finished.has_value(); });
    }
    co_await handle.terminate(10s);
    while (auto m = co_await rx.recv()) seen.note(m->message);
    take.ended_well = (co_await handle.lock_state()).success;
  }(socket, take, std::move(arguments), std::move(start_one), std::move(steps), exit_while_recording,
    std::move(settled))));
  return take;
}

// The service on an X server of the test's own with three screens, and nothing else.
class LocalCaptureScreensTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (!screens_.display()) GTEST_SKIP() << screens_.reason();
  }
  tavmir_test_support::Xvfb screens_{{"320x240x24", "320x240x16", "320x240x30"}};
};

// A take of the second and the third X screen of a server (the program started with
// DISPLAY=:N.1 or :N.2), 5-6-5 and 10-10-10 pixels deep beside a first screen of another
// colour: each records its own screen's colour bars, within the bars' tolerance.
TEST_F(LocalCaptureScreensTest, TheChosenXScreenIsRecordedInItsColoursAtDepths16And30) {
  const tavmir_test_support::Xvfb& screens = screens_;
  const std::vector<std::array<std::uint16_t, 3>> bars = {{0xbfbf, 0xbfbf, 0xbfbf}, {0xbfbf, 0xbfbf, 0}, {0, 0xbfbf, 0xbfbf},
                                                          {0, 0xbfbf, 0},           {0xbfbf, 0, 0xbfbf}, {0xbfbf, 0, 0},
                                                          {0, 0, 0xbfbf},           {0, 0, 0}};
  tavmir_test_support::ColourStripes first(*screens.display() + ".0", {{0xffff, 0xffff, 0xffff}});
  for (const std::string screen : {".1", ".2"}) {
    SCOPED_TRACE("screen " + screen);
    const std::string display = *screens.display() + screen;
    tavmir_test_support::ColourStripes stripes(display, bars);
    ASSERT_EQ(stripes.shown.size(), bars.size());
    env_.set("DISPLAY", display);
    fs::remove_all(tmp_ / "media");
    fs::create_directories(tmp_ / "media");
    const Take take = record_screen(main_socket(), tmp_ / "media", {});
    ASSERT_TRUE(take.recorded) << testing::PrintToString(take.seen.events);
    EXPECT_TRUE(take.ended_well);
    const auto all = pictures(tmp_ / "media" / "m-0.mp4", tmp_ / "bars.rgb", 320, 240);
    ASSERT_FALSE(all.empty());
    const auto& last = all.back();
    for (std::size_t bar = 0; bar < bars.size(); ++bar) {
      const std::uint8_t* p = &last[(120 * 320 + bar * 40 + 20) * 3];
      const auto& shown = stripes.shown[bar];  // B, G, R
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], shown[2 - c], 4) << "bar " << bar << " channel " << c;
    }
  }
}

// A missing source is reported at once; the others go on and get ready without it.
TEST_F(LocalCaptureServiceTest, AMissingSourceIsReportedAndTheOthersGetReadyWithoutIt) {
  Seen seen;
  LocalCaptureArgs arguments = args({"nope", "screen"});
  block_on(tavmir_async::timeout(60s, [](LocalCaptureServiceTest& t, Seen& seen, LocalCaptureArgs arguments) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(t.main_socket());
    handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await LocalCaptureHandle::spawn(manager, std::move(arguments), false, options);
    auto rx = co_await handle.take_receiver();
    co_await until(rx, seen, [&] { return seen.previews["screen"] > 0; });
    co_await for_a_while(rx, seen, 1200ms);  // a status tick or more
    co_await handle.terminate(5s);
  }(*this, seen, std::move(arguments))));
  ASSERT_GE(seen.events.size(), 3u);
  EXPECT_EQ(seen.events[0], "error nope SourceNotFound");
  const auto ready = std::find(seen.events.begin(), seen.events.end(), "ready screen");
  EXPECT_NE(ready, seen.events.end());
  EXPECT_GT(std::find(seen.events.begin(), seen.events.end(), "status Ready"), ready);
  EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "status Ready"), seen.events.end());
  EXPECT_TRUE(seen.previews_by_reference);
}

// A session follows the microphones as the sound server lists them: one unloaded from the
// server ends (told as its error), and once it is loaded again it is announced again; one
// that was not there when the session began keeps nobody waiting and is captured once it is
// loaded. The take after that records the sound of both.
TEST_F(LocalCaptureServiceTest, AMicrophoneThatComesBackIsCapturedAgainAndRecorded) {
  const std::string back = "tavmir_back", later = "tavmir_later";
  const std::string sine = " rate=48000 frequency=440";
  const int loaded = pulse_->load_module("module-sine-source source_name=" + back + sine);
  Seen seen;
  LocalCaptureRecordingOptions o;
  o.context = {"p", "s", "t"};
  for (const auto& id : {back, later}) {
    o.destination_ids[id] = "m-" + id;
    o.destination_paths["m-" + id] = tmp_ / "media" / (id + ".wav");
  }
  o.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
  LocalCaptureMainMessage take = LocalCaptureMainMessage::StartRecording{{back, later}, o};
  const auto count = [&seen](const std::string& event) { return std::ranges::count(seen.events, event); };
  const auto ended = [&seen, &back] {
    return std::ranges::any_of(seen.events, [&](const std::string& e) { return e.starts_with("error " + back + " Other("); });
  };
  block_on(tavmir_async::timeout(90s, [](LocalCaptureServiceTest& t, tavmir_test_support::PrivatePulse& pulse, Seen& seen,
                                         LocalCaptureArgs arguments, LocalCaptureMainMessage take, int loaded,
                                         std::string back, std::string later, std::string sine, auto count,
                                         auto ended) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(t.main_socket());
    handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await LocalCaptureHandle::spawn(manager, std::move(arguments), false, options);
    auto rx = co_await handle.take_receiver();
    co_await until(rx, seen, [&] { return count("status Ready") > 0 && count("ready " + back) == 1; });
    pulse.unload_module(loaded);
    co_await until(rx, seen, ended);
    pulse.load_module("module-sine-source source_name=" + back + sine);
    pulse.load_module("module-sine-source source_name=" + later + sine);
    co_await until(rx, seen, [&] { return count("ready " + back) == 2 && count("ready " + later) == 1; });
    co_await handle.send(std::move(take));
    co_await until(rx, seen, [&] { return seen.recorded >= 1.0; });
    LocalCaptureMainMessage stop = LocalCaptureMainMessage::StopRecording{};
    co_await handle.send(std::move(stop));
    co_await until(rx, seen, [&] { return seen.finished.has_value(); });
    co_await handle.terminate(5s);
  }(*this, *pulse_, seen, args({"screen", back, later}), std::move(take), loaded, back, later, sine, count, ended)));

  SCOPED_TRACE(testing::PrintToString(seen.events));
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events[0], "error " + later + " SourceNotFound");
  EXPECT_TRUE(ended());
  ASSERT_TRUE(seen.finished);
  ASSERT_EQ(seen.finished->updates.size(), 2u);
  for (const auto& update : seen.finished->updates) {
    SCOPED_TRACE(update.source_id);
    EXPECT_GT(update.duration.value_or(0), 0.5);
    EXPECT_FALSE(update.failure.has_value());
    EXPECT_NEAR(frequency_of(tmp_ / "media" / (update.source_id + ".wav")), 440, 20);
  }
}

// The handler's messages into a channel of the test.
struct ChannelSink final : services::local_capture::MessageSink {
  explicit ChannelSink(tavmir_async::mpsc::Sender<LocalCaptureServiceMessage> tx) : tx(std::move(tx)) {}
  bool try_send(const LocalCaptureServiceMessage& message) override { return tx.try_send(message).ok(); }
  Task<void> send(LocalCaptureServiceMessage message) override { co_await tx.send(std::move(message)); }
  tavmir_async::mpsc::Sender<LocalCaptureServiceMessage> tx;
};

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (tavmir_test_support::read_file(task.path() / "comm").starts_with(prefix)) ++count;
  }
  return count;
}

// The service's loop in this process over a real capture session: a source without access
// is left out of the capture and keeps the service from getting ready; a source named twice
// is captured twice and announced once.
TEST_F(LocalCaptureServiceTest, InTheLoopAnUnauthorizedSourceIsNeverReadyAndATwiceNamedOneIsAnnouncedOnce) {
  namespace lc = services::local_capture;
  const struct {
    std::vector<std::string> ids;
    bool microphone_access;
  } cases[] = {{{"screen", "screen", kSine}, false}, {{"screen", kSine, "screen"}, true}};
  for (const auto& c : cases) {
    tavmir_test_log::sink().take();
    Seen seen;
    int screen_threads = 0, microphone_threads = 0;
    LocalCaptureArgs arguments = args(c.ids);
    lc::HandlerOptions options;
    if (!c.microphone_access) options.sources.enumerators.microphone_access = [] { return false; };
    block_on(tavmir_async::timeout(30s, [](Seen& seen, int& screen_threads, int& microphone_threads,
                                           LocalCaptureArgs arguments, lc::HandlerOptions options) -> Task<void> {
      auto service = tavmir_async::mpsc::channel<LocalCaptureServiceMessage>(100'000);
      auto main = tavmir_async::mpsc::channel<LocalCaptureMainMessage>(32);
      tavmir_async::CancellationToken token;
      std::shared_ptr<lc::MessageSink> sink = std::make_shared<ChannelSink>(std::move(service.first));
      auto loop = tavmir_async::spawn(
          lc::run_with(std::move(arguments), std::move(sink), std::move(main.second), token, std::move(options)));
      while (seen.previews["screen"] == 0) {
        auto m = co_await service.second.recv();
        if (!m) break;
        seen.note(*m);
      }
      // A status tick or more after the screen's first frame.
      const auto end = std::chrono::steady_clock::now() + 1200ms;
      for (;;) {
        auto r = co_await tavmir_async::select_biased(tavmir_async::branch<"message">(service.second.recv_op()),
                                                      tavmir_async::branch<"deadline">(tavmir_async::sleep_until_op(end)));
        auto* m = r.get_if<"message">();
        if (!m || !*m) break;
        seen.note(**m);
      }
      screen_threads = threads_named("screen-capture");
      microphone_threads = threads_named("microphone-ses");
      token.cancel();
      co_await loop.join();
    }(seen, screen_threads, microphone_threads, std::move(arguments), std::move(options))));

    const auto count = [&](const std::string& event) { return std::count(seen.events.begin(), seen.events.end(), event); };
    EXPECT_EQ(count("ready screen"), 1) << c.microphone_access;
    EXPECT_EQ(screen_threads, 2) << c.microphone_access;
    EXPECT_EQ(microphone_threads, c.microphone_access ? 1 : 0);
    EXPECT_EQ(count(std::string("ready ") + kSine), c.microphone_access ? 1 : 0);
    EXPECT_EQ(count("status Ready") > 0, c.microphone_access);
    EXPECT_GE(count("status Initializing"), 1) << c.microphone_access;
    EXPECT_EQ(seen.previews[kSine] > 0, c.microphone_access);
    const auto lines = tavmir_test_log::sink().take("tavmir::service::services::local_capture");
    // Made once: g++ 12 at -O2 warns (falsely) about the concatenation inside the lambda.
    const std::string skip_line = std::string("Source not authorized, skipping it: ") + kSine;
    const bool skipped =
        std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message == skip_line; });
    EXPECT_EQ(skipped, !c.microphone_access);
  }
}

// A start whose destination the service cannot use is an error said at once, and records
// nothing; the next start records, and one more while it records is refused the same way.
TEST_F(LocalCaptureServiceTest, AStartItCannotUseOrOneWhileRecordingIsReportedAtOnce) {
  Seen seen;
  Painter painter;
  LocalCaptureArgs arguments = args({"screen"});
  const struct {
    fs::path destination;
    std::string error;
  } cases[] = {
      {"m-0.mp4", "Destination path of media m-0 is not absolute: m-0.mp4"},
      {tmp_ / "nowhere" / "m-0.mp4", "Destination folder of media m-0 does not exist: " + (tmp_ / "nowhere" / "m-0.mp4").string()},
  };
  std::vector<LocalCaptureMainMessage> starts;
  for (const auto& c : cases) {
    starts.push_back(start({"screen"}));
    std::get<LocalCaptureMainMessage::StartRecording>(starts.back().value)._1.destination_paths["m-0"] = c.destination;
  }
  starts.push_back(start({"screen"}));
  starts.push_back(start({"screen"}));
  auto& second = std::get<LocalCaptureMainMessage::StartRecording>(starts.back().value)._1;
  second.context.take_id = "t2";
  second.destination_paths["m-0"] = tmp_ / "media" / "second.mp4";
  const std::string refused =
      "error  Other(\"Requested to start recording, but a recording session is already active\")";
  block_on(tavmir_async::timeout(60s, [](LocalCaptureServiceTest& t, Seen& seen, LocalCaptureArgs arguments,
                                         std::vector<LocalCaptureMainMessage> starts,
                                         std::string refused) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(t.main_socket());
    handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await LocalCaptureHandle::spawn(manager, std::move(arguments), false, options);
    auto rx = co_await handle.take_receiver();
    // Ready first: a start that waits for its sources goes behind the ones sent after it.
    co_await until(rx, seen, [&] { return !seen.events.empty() && seen.events.back() == "status Ready"; });
    for (auto& message : starts) co_await handle.send(std::move(message));
    co_await until(rx, seen, [&] { return std::ranges::count(seen.events, refused) > 0; });
    // Frames that reached the recording as well: a file without any would not finish.
    const int frames = seen.previews["screen"];
    co_await until(rx, seen, [&] { return seen.previews["screen"] >= frames + 2; });
    LocalCaptureMainMessage stop = LocalCaptureMainMessage::StopRecording{};
    co_await handle.send(std::move(stop));
    co_await until(rx, seen, [&] { return seen.finished.has_value(); });
    co_await handle.terminate(5s);
  }(*this, seen, std::move(arguments), std::move(starts), refused)));

  const auto recording = std::find(seen.events.begin(), seen.events.end(), "status Recording");
  for (const auto& c : cases) {
    const std::string error = "error  Other(\"Failed to start recording session: " + c.error + "\")";
    EXPECT_LT(std::find(seen.events.begin(), seen.events.end(), error), recording)
        << error << "\n" << testing::PrintToString(seen.events);
  }
  EXPECT_GT(std::find(seen.events.begin(), seen.events.end(), refused), recording);
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
  EXPECT_FALSE(fs::exists(tmp_ / "media" / "second.mp4"));
  ASSERT_TRUE(seen.finished);
  EXPECT_EQ(seen.finished->updates.size(), 1u);
  EXPECT_EQ(seen.finished->context.take_id, "t");
}

// A take across a change of the screen's size (as a monitor unplugged, or a VNC viewer's
// window resized, changes it), then an Exit while it records: the pictures keep the take's
// first size, black where the smaller screen no longer reaches, and show it all again once
// it is back, with no hole over a second and nothing told of the screen; the file is
// finished before the service ends, and it ends cleanly.
TEST_F(LocalCaptureServiceTest, ATakeGoesOnThroughAChangeOfTheScreensSizeAndAnExitFinishesItsFilesFirst) {
  const std::string display = *xvfb_.display();
  tavmir_test_support::ColourStripes stripes(display, {{0xffff, 0, 0}, {0, 0xffff, 0}});
  bool shrunk = false, grown = false;
  const Take take =
      record_screen(main_socket(), tmp_ / "media",
                    {[&] { shrunk = tavmir_test_support::resize_screen(display, 200, 150); },
                     [&] { grown = tavmir_test_support::resize_screen(display, 320, 240); }},
                    true);
  ASSERT_TRUE(take.recorded) << testing::PrintToString(take.seen.events);
  ASSERT_TRUE(shrunk && grown);
  EXPECT_TRUE(take.ended_well);
  for (const auto& event : take.seen.events) EXPECT_FALSE(event.starts_with("error ")) << event;
  ASSERT_TRUE(take.seen.finished) << testing::PrintToString(take.seen.events);
  ASSERT_EQ(take.seen.finished->updates.size(), 1u);
  const fs::path video = tmp_ / "media" / "m-0.mp4";
  EXPECT_NEAR(probed_duration(video), *take.seen.finished->updates[0].duration, 0.1);
  const auto probed = nlohmann::json::parse(
      tavmir_test_support::ffprobe(video, {"-select_streams", "v", "-show_entries", "packet=pts_time"}));
  std::vector<double> times;
  for (const auto& packet : probed["packets"]) times.push_back(std::stod(packet["pts_time"].get<std::string>()));
  std::sort(times.begin(), times.end());
  ASSERT_GE(times.size(), 2u);
  double hole = 0;
  for (std::size_t i = 1; i < times.size(); ++i) hole = std::max(hole, times[i] - times[i - 1]);
  EXPECT_LE(hole, 1.0);
  // To the end of the take: its last picture (the one the Exit finishes it with) within a
  // second of the file's end, whenever the steps came.
  EXPECT_GE(times.back(), probed_duration(video) - 1.0) << "pictures to the end of the take";

  // Before, during and after: the right stripe's lower part (outside the smaller screen)
  // green, black, green; the left stripe's upper part red throughout.
  auto at = [](const std::vector<std::uint8_t>& p, std::size_t x, std::size_t y) {
    const std::uint8_t* v = &p[(y * 320 + x) * 3];
    return std::array<int, 3>{v[0], v[1], v[2]};
  };
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(got[c] - want[c]) > 24) return false;
    }
    return true;
  };
  std::string phases;
  for (const auto& p : pictures(video, tmp_ / "take.rgb", 320, 240)) {
    EXPECT_TRUE(near(at(p, 80, 60), {255, 0, 0}));
    const auto corner = at(p, 280, 200);
    const char phase = near(corner, {0, 255, 0}) ? 'g' : near(corner, {0, 0, 0}) ? 'b' : '?';
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, "gbg");
}

// A take of the monitor A (set through RandR, as `xrandr --setmonitor A ... none` sets it)
// while the layout changes under it: a monitor L added to its left moves it, then it shrinks,
// goes and comes back. Every picture of A's file shows A where it is then, and nothing of L
// nor of a place A left; A's going is told within 2 s, once, as an error of A (what raises the
// recording-error box), and the take records A again when it is back, to its stop.
TEST_F(LocalCaptureServiceTest, AMonitorsTakeFollowsItsMonitorMovedShrunkGoneAndBack) {
  const std::string display = *xvfb_.display();
  // Four stripes of 80 pixels across the 320x240 screen.
  tavmir_test_support::ColourStripes stripes(display, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_TRUE(tavmir_test_support::change_monitors(display, {{"A", {{0, 0, 160, 240}}}}));
  const std::vector<std::vector<tavmir_test_support::MonitorChange>> changes = {
      {{"L", {{0, 0, 160, 240}}}, {"A", {{160, 0, 160, 240}}}},  // L plugged in left of A
      {{"A", {{160, 0, 80, 120}}}},                              // A shrunk
      {{"A", std::nullopt}},                                     // A removed
      {{"A", {{0, 0, 160, 240}}}},                               // and back where L is
  };
  bool changed = true;
  double removed_at = 0;
  std::vector<std::function<void()>> steps;
  for (const auto& change : changes) {
    steps.push_back([&, change] {
      if (!change.back().place) removed_at = now_seconds();
      changed = tavmir_test_support::change_monitors(display, change) && changed;
    });
  }
  const std::string gone = "error A Other(\"The monitor A is gone: its pictures are black until it comes back\")";
  const Take take = record_screen(main_socket(), tmp_ / "media", steps, false, "A",
                                  [&](const Seen& seen) { return removed_at == 0 || seen.first_at.contains(gone); });
  ASSERT_TRUE(take.recorded) << testing::PrintToString(take.seen.events);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(take.ended_well);
  std::vector<std::string> errors;
  for (const auto& event : take.seen.events) {
    if (event.starts_with("error ")) errors.push_back(event);
  }
  EXPECT_EQ(errors, std::vector<std::string>{gone});
  if (take.seen.first_at.contains(gone)) {
    const double told = take.seen.first_at.at(gone) - removed_at;
    RecordProperty("removal_told_after_seconds", std::to_string(told));
    EXPECT_LE(told, 2.0);
  }
  ASSERT_TRUE(take.seen.finished) << testing::PrintToString(take.seen.events);
  ASSERT_EQ(take.seen.finished->updates.size(), 1u);
  const fs::path video = tmp_ / "media" / "m-0.mp4";
  EXPECT_NEAR(probed_duration(video), *take.seen.finished->updates[0].duration, 0.1);

  // What A shows at three points of its 160x240 pictures in each layout: '0' where it began
  // (red, green, red), '1' moved (blue, yellow, blue), '2' shrunk to 80x120 (blue, then black
  // past it), '3' gone (black). Anything else is a place that is not A.
  using Rgb = std::array<int, 3>;
  const std::pair<char, std::array<Rgb, 3>> layouts[] = {
      {'0', {Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{255, 0, 0}}},
      {'1', {Rgb{0, 0, 255}, Rgb{255, 255, 0}, Rgb{0, 0, 255}}},
      {'2', {Rgb{0, 0, 255}, Rgb{0, 0, 0}, Rgb{0, 0, 0}}},
      {'3', {Rgb{0, 0, 0}, Rgb{0, 0, 0}, Rgb{0, 0, 0}}},
  };
  auto near = [](const std::uint8_t* got, const Rgb& want) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(got[c] - want[c]) > 24) return false;
    }
    return true;
  };
  std::string phases;
  const auto all = pictures(video, tmp_ / "take.rgb", 160, 240);
  for (const auto& p : all) {
    const std::uint8_t* points[] = {&p[(40 * 160 + 40) * 3], &p[(40 * 160 + 120) * 3], &p[(200 * 160 + 40) * 3]};
    char phase = '?';
    for (const auto& [name, colours] : layouts) {
      if (near(points[0], colours[0]) && near(points[1], colours[1]) && near(points[2], colours[2])) phase = name;
    }
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, "01230") << all.size() << " pictures";
}

// The service on a remote desktop of the test's own: Xvnc, whose layout a viewer of the test
// changes as a viewer with several monitors does.
class LocalCaptureVncTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (!xvnc_.display()) GTEST_SKIP() << xvnc_.reason();
    env_.set("DISPLAY", *xvnc_.display());
    fs::create_directories(tmp_ / "media");
  }
  tavmir_test_support::Xvnc xvnc_{640, 240};
};

// A take of the viewer's screen VNC-0 while the viewer adds a narrower screen left of it, then
// removes that one: Xvnc brings the recorded screen back to 0,0 on the output VNC-1, which
// showed the narrower one. The take follows it there (nothing told, no black), records what
// is painted on it then, and is finished at its stop.
TEST_F(LocalCaptureVncTest, AScreensTakeFollowsItOntoAnotherOutputThroughAViewersLayouts) {
  const std::string display = *xvnc_.display();
  // Stripes of 160 pixels over the first 640 of the desktop, there whatever its width.
  tavmir_test_support::ColourStripes stripes(display, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_EQ(stripes.shown.size(), 4u);
  tavmir_test_support::VncViewer viewer(xvnc_.socket());
  ASSERT_TRUE(viewer.connected()) << viewer.reason();
  ASSERT_EQ(viewer.screens().size(), 1u);
  const std::uint32_t recorded = viewer.screens()[0].id;
  ASSERT_TRUE(viewer.set_layout(320, 240, {{recorded, 0, 0, 320, 240}})) << viewer.reason();

  // Each step, and the service's word that the take has the screen where the step put it
  // (none for a painting); the next step comes once pictures taken since have come too.
  std::optional<tavmir_test_support::ColourStripes> painted;
  bool laid_out = true;
  const std::pair<std::function<void()>, std::string> steps[] = {
      {[&] { laid_out = viewer.set_layout(480, 240, {{7, 0, 0, 160, 240}, {recorded, 160, 0, 320, 240}}) && laid_out; },
       " at 320x240+160+0;"},
      {[&] { laid_out = viewer.set_layout(320, 240, {{recorded, 0, 0, 320, 240}}) && laid_out; }, " at 320x240+0+0;"},
      {[&] {
         painted.emplace(display, std::vector<std::array<std::uint16_t, 3>>{{0xffff, 0, 0xffff}, {0, 0xffff, 0xffff}});
       },
       ""},
  };
  std::size_t step = 0;
  std::optional<int> previews_then;  // when the service's word of the step came
  const std::vector<std::function<void()>> doing(std::size(steps), [&] {
    steps[step++].first();
    previews_then.reset();
  });
  const std::string source = "VNC-0";
  auto settled = [&](const Seen& seen) {
    const int previews = seen.previews.contains(source) ? seen.previews.at(source) : 0;
    if (!previews_then && service_output().find(steps[step - 1].second) != std::string::npos) previews_then = previews;
    return previews_then && previews >= *previews_then + 2;
  };
  const Take take = record_screen(main_socket(), tmp_ / "media", doing, false, source, settled);
  ASSERT_TRUE(take.recorded) << testing::PrintToString(take.seen.events);
  ASSERT_TRUE(laid_out) << viewer.reason();
  ASSERT_TRUE(painted && painted->shown.size() == 2u);
  EXPECT_TRUE(take.ended_well);
  for (const auto& event : take.seen.events) EXPECT_FALSE(event.starts_with("error ")) << event;
  ASSERT_TRUE(take.seen.finished) << testing::PrintToString(take.seen.events);
  ASSERT_EQ(take.seen.finished->updates.size(), 1u);
  ASSERT_TRUE(take.seen.finished->updates[0].duration);
  const fs::path video = tmp_ / "media" / "m-0.mp4";
  EXPECT_NEAR(probed_duration(video), *take.seen.finished->updates[0].duration, 0.1);

  // What the 320x240 pictures show at (80, 120) and (240, 120): '0' the screen where it began
  // (red, green), '1' moved right of the added one (green, blue), '2' painted once back
  // (magenta, cyan), 'b' black. Anything else is a place that is not the screen.
  using Rgb = std::array<int, 3>;
  auto rgb = [](const std::array<std::uint8_t, 4>& bgra) { return Rgb{bgra[2], bgra[1], bgra[0]}; };
  const std::pair<char, std::array<Rgb, 2>> layouts[] = {
      {'0', {rgb(stripes.shown[0]), rgb(stripes.shown[1])}},
      {'1', {rgb(stripes.shown[1]), rgb(stripes.shown[2])}},
      {'2', {rgb(painted->shown[0]), rgb(painted->shown[1])}},
      {'b', {Rgb{0, 0, 0}, Rgb{0, 0, 0}}},
  };
  auto near = [](const std::uint8_t* got, const Rgb& want) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(got[c] - want[c]) > 24) return false;
    }
    return true;
  };
  std::string phases;
  const auto all = pictures(video, tmp_ / "take.rgb", 320, 240);
  for (const auto& p : all) {
    const std::uint8_t* points[] = {&p[(120 * 320 + 80) * 3], &p[(120 * 320 + 240) * 3]};
    char phase = '?';
    for (const auto& [name, colours] : layouts) {
      if (near(points[0], colours[0]) && near(points[1], colours[1])) phase = name;
    }
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, "0102") << all.size() << " pictures";
}

TEST_F(LocalCaptureServiceTest, AKilledRecordingIsReportedAndItsFilesAreRecovered) {
  Seen seen;
  Painter painter;
  LocalCaptureArgs arguments = args({"screen", kSine});
  LocalCaptureMainMessage start_both = start({"screen", kSine});
  block_on(tavmir_async::timeout(60s, [](LocalCaptureServiceTest& t, Seen& seen, LocalCaptureArgs arguments,
                                         LocalCaptureMainMessage start_both) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(t.main_socket());
    handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await LocalCaptureHandle::spawn(manager, std::move(arguments), false, options);
    auto rx = co_await handle.take_receiver();
    co_await handle.send(std::move(start_both));
    co_await until(rx, seen, [&] { return !seen.events.empty() && seen.events.back() == "status Recording"; });
    pointer_moves_and_click();
    co_await until(rx, seen, [&] { return seen.recorded >= 3.0; });
    ::kill(static_cast<pid_t>(handle.pid()), SIGKILL);
    while (auto m = co_await rx.recv()) seen.note(m->message);
    auto status = co_await handle.lock_state();
    EXPECT_TRUE(status.is_exited());
    EXPECT_FALSE(status.success);
  }(*this, seen, std::move(arguments), std::move(start_both))));
  EXPECT_FALSE(seen.finished);

  // The recovery makes both files playable up to the cut. The sound keeps every whole frame
  // that was on disk: what the writer had not yet taken from its queue when the kill came
  // is lost, as much as the machine's pace let pile up, so the bound is the file's own size.
  // It holds no more than the service previewed, and one block more at most: the one
  // written as the kill came, whose preview was still queued (the sine source hands over
  // up to two seconds at once). A video fragment is on disk once the next one starts (about
  // a second later), and the encoder holds back a few pictures: at most two seconds are
  // lost, and nothing past the kill, which came just after the latest status (and the
  // delivery of one, half a second at most here) is kept.
  const auto sound = nlohmann::json::parse(
      tavmir_test_support::ffprobe(tmp_ / "media" / "m-1.wav", {"-show_streams"}))["streams"][0];
  const double bytes_per_second = std::stod(sound["sample_rate"].get<std::string>()) *
                                  sound["channels"].get<double>() * sound["bits_per_sample"].get<double>() / 8;
  const double sound_on_disk = static_cast<double>(fs::file_size(tmp_ / "media" / "m-1.wav")) / bytes_per_second;
  const struct {
    std::string name;
    double min, max;
  } files[] = {{"m-0.mp4", 1.0, seen.recorded + 0.5}, {"m-1.wav", sound_on_disk - 0.05, seen.sound_recorded + 2.35}};
  for (const auto& f : files) {
    const fs::path recovered = tmp_ / "media" / ("recovered-" + f.name);
    const double length = tavmir_recovery::recover_media(
        tavmir_recovery::RecoverMediaArgs{tmp_ / "media" / f.name, recovered, std::nullopt});
    const double probed = probed_duration(recovered);
    EXPECT_NEAR(length, probed, 0.1) << f.name;
    EXPECT_GE(probed, f.min) << f.name;
    EXPECT_LE(probed, f.max) << f.name;
  }
  EXPECT_NEAR(probed_duration(tmp_ / "media" / "recovered-m-1.wav"), sound_on_disk, 0.05);
  EXPECT_GT(seen.sound_recorded, 1.0);
  EXPECT_NEAR(frequency_of(tmp_ / "media" / "recovered-m-1.wav"), 440, 20);
  // The cursor track reads up to the cut.
  auto reader = tavmir_cursor_serde::read_header(tavmir_cursor_serde::open_cursor_file(tmp_ / "media" / "m-0.cursor"));
  int events = 0;
  while (tavmir_cursor_serde::read_event(reader)) ++events;
  EXPECT_GE(events, 5);
}

}  // namespace local_capture_service_test

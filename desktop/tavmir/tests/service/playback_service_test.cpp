// The "playback" and "player" services of the real executable, on a sound server of the
// test's own: frames come as references into the service's pool, with the status.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service/kinds.hpp"
#include "service/service_support.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/sweep.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"

namespace playback_service_test {

using namespace service_test;
using namespace std::chrono_literals;
using tavmir::ipc::manager::IpcManagerHandle;
using tavmir_async::Task;

// What the main process saw, as short lines: "update Paused 0 2 null", "frame 64x36", "end".
template <class Message>
using Describe = std::function<std::string(Message&)>;

class ServiceFixture : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    pulse_.emplace();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=1", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                 "aac", "-shortest", (tmp_ / "clip.mp4").string()});
  }
  void TearDown() override {
    pulse_.reset();
    // A service that died leaves its pool's objects: they go with the dead pool's lock.
    tavmir_shared_pool::sweep_dead_pools();
    ServiceTest::TearDown();
  }
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
  tavmir_shared_pool::ConsumerPool consumer_;
};

std::string number(double v) { return fmt::format("{}", v); }

std::string frame_text(tavmir_sample::VideoSamplePacket packet, const tavmir_shared_pool::ConsumerPool& pool) {
  bool shared = std::holds_alternative<tavmir_sample::VideoSamplePacketData::Shared>(packet.data.value);
  auto sample = std::move(packet).into_sample(pool);
  return fmt::format("frame {}x{}{}", sample->width(), sample->height(), shared ? "" : " inline");
}

// ---------------------------------------------------------------- playback

using PlaybackMessage = tavmir::service::PlaybackServiceMessage;

std::string describe(PlaybackMessage& m, const tavmir_shared_pool::ConsumerPool& pool) {
  if (auto* u = std::get_if<PlaybackMessage::UpdatePlayback>(&m.value)) {
    const char* status = u->status == tavmir_store::PlaybackStatus::Playing  ? "Playing"
                         : u->status == tavmir_store::PlaybackStatus::Paused ? "Paused"
                                                                             : "End";
    return fmt::format("update {} {} {} {}", status, number(u->time), number(u->duration),
                       u->metadata ? fmt::format("{} layers", u->metadata->layers.size()) : "null");
  }
  return frame_text(std::move(std::get<PlaybackMessage::VideoPacket>(m.value).packet), pool);
}

// A project "p" whose one scene shows the clip on the screen layer for its second.
tavmir_store::store::Store store_with_clip(const std::filesystem::path& clip) {
  using namespace tavmir_store;
  store::Store s;
  Project& p = s.root.projects["p"];
  p.id = "p";
  Scene& scene = p.scenes["s"];
  scene.id = "s";
  scene.takes["take"].id = "take";
  Media& m = p.medias["m"];
  m.id = "m";
  m.location = clip.string();
  m.hidden_cursor = false;
  Clip& c = scene.takes["take"].clips["c"];
  c.id = "c";
  c.media = "m";
  SceneTimelineSegment& seg = scene.timeline.segments["v"];
  seg.id = "v";
  seg.start = 0;
  seg.duration = 1;
  seg.kind = SceneTimelineSegmentKind::VideoClip{"s", "take", "c", 0, std::nullopt, VideoContentKind::Screen};
  return s;
}

struct PlaybackRun {
  tavmir::service::PlaybackArgs args{"p", {192, 108}, tavmir_store::PlaybackQuality::Fastest};
  std::vector<tavmir::service::PlaybackMainMessage> first;
  // Next messages to send once the service said `after`.
  std::vector<std::pair<std::string, tavmir::service::PlaybackMainMessage>> then;
  std::string until;  // the line that ends the run
  int frames_until = 0;  // or this many frames
  std::vector<std::string> seen;
  // The nice value of each of the service's threads by name, when its first frame came.
  std::map<std::string, int> nice;
};

std::map<std::string, int> thread_nice_values(std::uint32_t pid) {
  std::map<std::string, int> out;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    // After the name in parentheses: the state is the 3rd field, the nice value the 19th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) out[name] = std::stoi(field);
    }
  }
  return out;
}

Task<void> run_playback(tavmir::ipc::IpcName address, PlaybackRun& run, const tavmir_shared_pool::ConsumerPool& pool) {
  auto manager = co_await IpcManagerHandle::create(std::move(address));
  tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
  auto handle = co_await tavmir::service::PlaybackHandle::spawn(manager, run.args, false, options);
  auto receiver = co_await handle.take_receiver();
  for (auto& m : run.first) co_await handle.send(std::move(m));
  std::size_t next = 0;
  while (true) {
    auto m = co_await receiver.recv();
    if (!m) {
      run.seen.push_back("<ended>");
      break;
    }
    run.seen.push_back(describe(m->message, pool));
    if (run.nice.empty() && run.seen.back().rfind("frame", 0) == 0) run.nice = thread_nice_values(handle.pid());
    if (next < run.then.size() && run.seen.back().rfind(run.then[next].first, 0) == 0) {
      co_await handle.send(std::move(run.then[next].second));
      ++next;
    }
    if (!run.until.empty() && run.seen.back().rfind(run.until, 0) == 0) break;
    if (run.frames_until > 0 && run.seen.back().rfind("frame", 0) == 0 && --run.frames_until == 0) break;
  }
  co_await handle.terminate(3s);
}

bool has(const std::vector<std::string>& seen, const std::string& prefix) {
  for (const auto& s : seen)
    if (s.rfind(prefix, 0) == 0) return true;
  return false;
}

using Main = tavmir::service::PlaybackMainMessage;

TEST_F(ServiceFixture, PlaybackNeedsTheSnapshotFirst) {
  PlaybackRun run;
  run.first.push_back(Main{Main::Play{}});
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  EXPECT_EQ(run.seen, std::vector<std::string>{"<ended>"});
  EXPECT_TRUE(wait_for_output("Expected StoreSnapshot message"));
}

TEST_F(ServiceFixture, PlaybackOfAnUnknownProjectStartsEmpty) {
  PlaybackRun run;
  run.args.project_id = "elsewhere";
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  run.until = "update";
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  EXPECT_EQ(run.seen, std::vector<std::string>{"update Paused 0 0 null"});
}

TEST_F(ServiceFixture, PlaybackRendersTheProjectAtTheQualitysSizeAndPlaysToTheEnd) {
  PlaybackRun run;
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  // Paused at 0 the first frame still comes; then play to the end.
  run.then.push_back({"frame", Main{Main::Play{}}});
  run.until = "update End";
  block_on(tavmir_async::timeout(60s, run_playback(main_socket(), run, consumer_)));
  ASSERT_FALSE(run.seen.empty());
  EXPECT_EQ(run.seen[0], "update Paused 0 1 null");
  EXPECT_TRUE(has(run.seen, "frame 64x36")) << fmt::format("{}", fmt::join(run.seen, "\n"));
  EXPECT_FALSE(has(run.seen, "frame 64x36 inline")) << "frames travel as pool references";
  EXPECT_TRUE(has(run.seen, "update Playing"));
  EXPECT_TRUE(has(run.seen, "update End"));
  // The layer boxes of the last frame ride along.
  EXPECT_TRUE(has(run.seen, "update Playing 0 1 1 layers") || has(run.seen, "update Paused 0 1 1 layers"));
  // The thread of the session's ticks comes before the renderers, which come before the
  // rest (where the system lets a process lower its nice values).
  if (geteuid() == 0) {
    EXPECT_EQ(run.nice["runtime"], -15);
    EXPECT_EQ(run.nice["video_renderer"], -10);
    EXPECT_EQ(run.nice["audio_renderer"], -10);
  }
}

// A later snapshot that brings the project publishes its timeline at once.
TEST_F(ServiceFixture, PlaybackPublishesTheTimelineOfALaterSnapshot) {
  PlaybackRun run;
  run.first.push_back(Main{Main::StoreSnapshot{tavmir_store::store::Store{}}});
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  run.until = "frame";
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  ASSERT_FALSE(run.seen.empty());
  EXPECT_EQ(run.seen[0], "update Paused 0 0 null");
  EXPECT_TRUE(has(run.seen, "update Paused 0 1")) << fmt::format("{}", fmt::join(run.seen, "\n"));
  EXPECT_EQ(run.seen.back(), "frame 64x36");
}

// A machine without a sound server still gets its preview, without sound: its ordinary
// state, told as a warning, not an error.
TEST_F(ServiceFixture, PlaybackWithoutASoundServerShowsThePicture) {
  env_.set("PULSE_SERVER", "unix:" + (tmp_ / "no-server").string());
  PlaybackRun run;
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  run.until = "frame";
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  EXPECT_EQ(run.seen.back(), "frame 64x36");
  const std::string said = "Playing without sound: Default output device is not available";
  ASSERT_TRUE(wait_for_output(said));
  std::istringstream lines(service_output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(said) != std::string::npos) {
      EXPECT_NE(line.find(" [WARN"), std::string::npos) << line;
    }
  }
}

tavmir_store::store::GenericPatchRecord record_of(std::uint32_t sequence, tavmir_store::PatchKind kind,
                                                 tavmir_store::Scope scope) {
  return {sequence, std::make_shared<const tavmir_store::GenericPatch>(tavmir_store::GenericPatch{kind, scope})};
}

// The service's own reports coming back, and a patch that changes nothing the timeline
// reads: applied in sequence, nothing sent; the service goes on.
TEST_F(ServiceFixture, PlaybackPatchesThatLeaveTheTimelineSendNothing) {
  using namespace tavmir_store;
  PlaybackPatch report;
  report.time = 4.0;
  PlaybackRun run;
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  run.first.push_back(Main{Main::StorePatch{{record_of(1, PatchKind::Playback{report}, Scope::Playback{PlaybackScope{"p"}}),
                                             record_of(2, PatchKind::Playback{report}, Scope::Playback{PlaybackScope{"p"}})}}});
  run.first.push_back(Main{Main::StorePatch{{record_of(3, PatchKind::Project{ProjectPatch{}}, Scope::Project{ProjectScope{"p"}})}}});
  run.first.push_back(Main{Main::Seek{0.5}});
  run.until = "update Paused 0.5";
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  EXPECT_EQ(run.seen.back().rfind("update Paused 0.5 1", 0), 0u) << fmt::format("{}", fmt::join(run.seen, "\n"));
  EXPECT_FALSE(has(run.seen, "update Paused 4")) << "a report's time is not the service's";
  EXPECT_EQ(service_output().find("Patch sequence is not contiguous"), std::string::npos);
}

// While paused, a change of the selection and a parameter each render the position again.
TEST_F(ServiceFixture, PlaybackRendersAgainOnASelectionChangeAndAParameter) {
  using namespace tavmir_store;
  ProjectPatch select;
  select.timeline_selection_lappend.push_back(TimelineSelection{"s", "v"});
  PlaybackRun run;
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  run.then.push_back({"frame", Main{Main::StorePatch{{record_of(1, PatchKind::Project{select}, Scope::Project{ProjectScope{"p"}})}}}});
  run.then.push_back({"frame", Main{Main::SetParameter{"skip_transitions", "true"}}});
  run.frames_until = 3;
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  EXPECT_EQ(std::count(run.seen.begin(), run.seen.end(), "frame 64x36"), 3) << fmt::format("{}", fmt::join(run.seen, "\n"));
}

TEST_F(ServiceFixture, PlaybackEndsOnAPatchGap) {
  PlaybackRun run;
  run.first.push_back(Main{Main::StoreSnapshot{store_with_clip(tmp_ / "clip.mp4")}});
  tavmir_store::store::GenericPatchRecord record{5, std::make_shared<const tavmir_store::GenericPatch>()};
  run.first.push_back(Main{Main::StorePatch{{record}}});
  block_on(tavmir_async::timeout(30s, run_playback(main_socket(), run, consumer_)));
  EXPECT_EQ(run.seen.back(), "<ended>");
  EXPECT_TRUE(wait_for_output("Patch sequence is not contiguous"));
}

// A take of a screen, a camera and a microphone, each `seconds` long, on one scene.
tavmir_store::store::Store store_with_take(const std::filesystem::path& dir, double seconds) {
  using namespace tavmir_store;
  store::Store s;
  Project& p = s.root.projects["p"];
  p.id = "p";
  Scene& scene = p.scenes["s"];
  scene.id = "s";
  scene.takes["take"].id = "take";
  for (const char* id : {"screen", "camera", "microphone"}) {
    Media& m = p.medias[id];
    m.id = id;
    m.location = (dir / (std::string(id) + (id == std::string("microphone") ? ".wav" : ".mp4"))).string();
    m.hidden_cursor = false;
    Clip& c = scene.takes["take"].clips[id];
    c.id = id;
    c.media = id;
    SceneTimelineSegment& seg = scene.timeline.segments[id];
    seg.id = id;
    seg.start = 0;
    seg.duration = seconds;
  }
  scene.timeline.segments["screen"].kind =
      SceneTimelineSegmentKind::VideoClip{"s", "take", "screen", 0, std::nullopt, VideoContentKind::Screen};
  scene.timeline.segments["camera"].kind =
      SceneTimelineSegmentKind::VideoClip{"s", "take", "camera", 0, std::nullopt, VideoContentKind::Camera};
  scene.timeline.segments["microphone"].kind =
      SceneTimelineSegmentKind::AudioClip{"s", "take", "microphone", 0, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, AudioContentKind::Microphone};
  return s;
}

// The mean of the frame's green bytes (BGRA or RGBA) or of its luma (NV12), 0 to 255.
double brightness(const tavmir_sample::VideoSample& frame) {
  auto view = frame.data()->view();
  auto planes = view->planes();
  const auto& plane = planes.at(0);
  const bool packed = view->format() != tavmir_sample::VideoSampleFormat::NV12;
  const std::size_t step = packed ? 4 : 1, offset = packed ? 1 : 0;
  double sum = 0;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < frame.height(); ++y) {
    const std::uint8_t* row = plane.data.data() + static_cast<std::size_t>(y) * plane.bytes_per_row;
    for (std::uint32_t x = 0; x < frame.width(); ++x, ++n) sum += row[x * step + offset];
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

// A playback service of the real executable at `args`, sent `store` as its snapshot.
struct PlaybackProcess {
  IpcManagerHandle manager;
  tavmir::service::PlaybackHandle handle;
  tavmir::service::handle::ServiceReceiver<PlaybackMessage> receiver;
};
Task<PlaybackProcess> start_playback(tavmir::ipc::IpcName address, tavmir::service::PlaybackArgs args,
                                     tavmir_store::store::Store store) {
  auto manager = co_await IpcManagerHandle::create(std::move(address));
  tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
  auto handle = co_await tavmir::service::PlaybackHandle::spawn(manager, std::move(args), false, options);
  auto receiver = co_await handle.take_receiver();
  Main snapshot = Main{Main::StoreSnapshot{std::move(store)}};
  co_await handle.send(std::move(snapshot));
  co_return PlaybackProcess{std::move(manager), std::move(handle), std::move(receiver)};
}

// A white flash and a click every second of a 10 s take: each flash, as its frame reaches
// the main process, and its click, as the sound server plays it, lie within 60 ms. Clicks
// come from the null sink's monitor, which places sound only once its latency is a clock
// (some seconds after it starts): those clicks are compared, and there must be several.
TEST_F(ServiceFixture, PlaybackKeepsPictureAndSoundTogether) {
  constexpr double kSeconds = 10;
  const std::string length = fmt::format("{}", kSeconds);
  const std::string flash = "drawbox=color=white:t=fill:enable='lt(mod(t+0.5,1),0.1)'";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "color=black:size=320x180:rate=30:duration=" + length, "-vf", flash,
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                               (tmp_ / "screen.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "color=black:size=160x120:rate=30:duration=" + length, "-vf", flash,
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                               (tmp_ / "camera.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i",
                               "aevalsrc=if(lt(mod(t+0.5\\,1)\\,0.01)\\,0.8*sin(2*PI*2000*t)\\,0):s=48000:d=" + length,
                               "-c:a", "pcm_s16le", (tmp_ / "microphone.wav").string()});
  tavmir_test_support::MonitorRecorder monitor;

  struct Frame {
    double at = 0;
    double brightness = 0;
  };
  std::vector<Frame> frames;
  auto body = [](tavmir::ipc::IpcName address, tavmir_store::store::Store store, std::vector<Frame>& frames,
                 const tavmir_shared_pool::ConsumerPool& pool) -> Task<void> {
    tavmir::service::PlaybackArgs args{"p", {160, 90}, tavmir_store::PlaybackQuality::Best};
    auto service = co_await start_playback(std::move(address), std::move(args), std::move(store));
    auto& [manager, handle, receiver] = service;
    bool playing = false;
    while (auto m = co_await receiver.recv()) {
      if (auto* u = std::get_if<PlaybackMessage::UpdatePlayback>(&m->message.value)) {
        if (u->status == tavmir_store::PlaybackStatus::End) break;
        continue;
      }
      auto& packet = std::get<PlaybackMessage::VideoPacket>(m->message.value).packet;
      const double at = tavmir_test_support::monotonic_seconds();
      auto frame = std::move(packet).into_sample(pool);
      // The paused first frame: now play.
      if (!playing) {
        playing = true;
        Main play = Main{Main::Play{}};
        co_await handle.send(std::move(play));
        continue;
      }
      frames.push_back(Frame{at, brightness(*frame)});
    }
    co_await handle.terminate(3s);
  };
  block_on(tavmir_async::timeout(60s, body(main_socket(), store_with_take(tmp_.path(), kSeconds), frames, consumer_)));
  ASSERT_FALSE(frames.empty());
  monitor.wait_past(frames.back().at + 0.3);
  auto clicks = monitor.onsets(0.1f, 0.3);

  std::vector<double> flashes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].brightness > 128 && (i == 0 || frames[i - 1].brightness <= 128)) flashes.push_back(frames[i].at);
  }
  std::string trace;
  for (double f : flashes) trace += fmt::format("flash {:.3f}\n", f);
  for (double c : clicks) trace += fmt::format("click {:.3f}\n", c);
  SCOPED_TRACE(trace);
  EXPECT_GE(flashes.size(), 9u) << "a flash a second";
  ASSERT_GE(clicks.size(), 4u);
  ASSERT_LE(clicks.size(), flashes.size());
  // A player behind its clock drops late frames: under load a flash's three frames can all
  // go, and its click then has no flash within half a second. That is a dropped flash (one
  // is allowed, as above), not a shift; every flash shown lies within 60 ms of its click.
  int without_flash = 0;
  for (double click : clicks) {
    auto nearest = std::min_element(flashes.begin(), flashes.end(),
                                     [&](double a, double b) { return std::abs(a - click) < std::abs(b - click); });
    if (std::abs(click - *nearest) > 0.5) {
      ++without_flash;
      continue;
    }
    EXPECT_NEAR(click - *nearest, 0.0, 0.060) << fmt::format("click at {:.3f}", click);
  }
  EXPECT_LE(without_flash, 1) << "clicks whose flash was not shown";
}

// Opens each frame only when two more have come, as a main process that fell behind would.
class LateOpener {
 public:
  explicit LateOpener(const tavmir_shared_pool::ConsumerPool& pool) : pool_(pool) {}
  void add(tavmir_sample::VideoSamplePacket packet) {
    waiting_.push_back(std::move(packet));
    if (waiting_.size() <= 2) return;
    const auto at = waiting_.front().time.value;
    try {
      auto frame = std::move(waiting_.front()).into_sample(pool_);
      ++opened;
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("frame {}: {}", at, e.what()));
    }
    waiting_.pop_front();
  }
  int opened = 0;
  std::vector<std::string> failures;

 private:
  const tavmir_shared_pool::ConsumerPool& pool_;
  std::deque<tavmir_sample::VideoSamplePacket> waiting_;
};

// Takes the service's frames into `opener` until it reports its end; after the first one
// (sent while paused, the lanes filling) waits 1.5 s, past the pool's delay, then plays.
template <class Update, class Packet, class Handle, class Receiver, class Main>
Task<void> open_frames_late_after_a_pause(Handle& handle, Receiver& receiver, Main play, LateOpener& opener) {
  bool played = false;
  while (auto m = co_await receiver.recv()) {
    if (auto* u = std::get_if<Update>(&m->message.value)) {
      if (u->status == decltype(u->status)::End) break;
      continue;
    }
    opener.add(std::get<Packet>(m->message.value).packet);
    if (!played) {
      played = true;
      co_await tavmir_async::sleep(1500ms);
      co_await handle.send(std::move(play));
    }
  }
  co_await handle.terminate(3s);
}

// Paused with full lanes past the pool's delay, then played: the frames sent are older than
// the delay, so their buffers could be handed out again at once. A main process that opens
// each frame only when two more have come still finds every one.
TEST_F(ServiceFixture, PlaybackFramesStayOpenWhileTwoMoreCome) {
  for (const char* name : {"screen", "camera"}) {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=3", "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p", (tmp_ / fmt::format("{}.mp4", name)).string()});
  }
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "3", "-c:a", "pcm_s16le",
                               (tmp_ / "microphone.wav").string()});
  LateOpener opener(consumer_);
  auto body = [](tavmir::ipc::IpcName address, tavmir_store::store::Store store, LateOpener& opener) -> Task<void> {
    tavmir::service::PlaybackArgs args{"p", {64, 36}, tavmir_store::PlaybackQuality::Best};
    auto service = co_await start_playback(std::move(address), std::move(args), std::move(store));
    auto& [manager, handle, receiver] = service;
    Main play = Main{Main::Play{}};
    co_await open_frames_late_after_a_pause<PlaybackMessage::UpdatePlayback, PlaybackMessage::VideoPacket>(
        handle, receiver, std::move(play), opener);
  };
  block_on(tavmir_async::timeout(60s, body(main_socket(), store_with_take(tmp_.path(), 3), opener)));
  EXPECT_GE(opener.opened, 60);
  EXPECT_EQ(opener.failures, std::vector<std::string>{});
}

// ---------------------------------------------------------------- player

using PlayerMessage = tavmir::service::PlayerServiceMessage;
using PlayerMain = tavmir::service::PlayerMainMessage;

std::string describe(PlayerMessage& m, const tavmir_shared_pool::ConsumerPool& pool) {
  if (auto* u = std::get_if<PlayerMessage::UpdatePlayer>(&m.value)) {
    static const char* kNames[] = {"Idle", "Loading", "Playing", "Paused", "End"};
    return fmt::format("update {} {} {}", kNames[static_cast<int>(u->status)], number(u->time), number(u->duration));
  }
  auto& packet = std::get<PlayerMessage::VideoPacket>(m.value);
  return packet.media_id + " " + frame_text(std::move(packet.packet), pool);
}

TEST_F(ServiceFixture, PlayerPlaysMediaOnceTheirFilesAreKnown) {
  tavmir_store::PlayerArgs args;
  args.medias.push_back({"v", tavmir_store::MediaKind::Video, 0.5});
  args.medias.push_back({"a", tavmir_store::MediaKind::Audio, std::nullopt});
  std::vector<std::string> seen;
  auto body = [](tavmir::ipc::IpcName address, tavmir_store::PlayerArgs args, std::filesystem::path clip,
                 std::vector<std::string>& seen, const tavmir_shared_pool::ConsumerPool& pool) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await tavmir::service::PlayerHandle::spawn(manager, std::move(args), false, options);
    auto receiver = co_await handle.take_receiver();
    auto next = [&]() -> Task<std::string> {
      auto m = co_await receiver.recv();
      co_return m ? describe(m->message, pool) : std::string("<ended>");
    };
    // An unknown id, then a file that is not there: the service goes on.
    {
      PlayerMain message = PlayerMain{PlayerMain::MediaUpdate{"x", clip.string(), 0, 9}};
      co_await handle.send(std::move(message));
    }
    {
      PlayerMain message = PlayerMain{PlayerMain::MediaUpdate{"v", (clip.parent_path() / "none.mp4").string(), 0, 1}};
      co_await handle.send(std::move(message));
    }
    {
      PlayerMain message = PlayerMain{PlayerMain::MediaUpdate{"v", clip.string(), 0.5, 1}};
      co_await handle.send(std::move(message));
    }
    {
      PlayerMain message = PlayerMain{PlayerMain::MediaUpdate{"a", clip.string(), 0, 1}};
      co_await handle.send(std::move(message));
    }
    // The failed load ended the medium for this generation: a seek starts the next.
    {
      PlayerMain message = PlayerMain{PlayerMain::Seek{0}};
      co_await handle.send(std::move(message));
    }
    {
      PlayerMain message = PlayerMain{PlayerMain::Play{}};
      co_await handle.send(std::move(message));
    }
    while (true) {
      auto line = co_await next();
      seen.push_back(line);
      if (line == "<ended>" || line.rfind("update End", 0) == 0) break;
    }
    co_await handle.terminate(3s);
  };
  block_on(tavmir_async::timeout(60s, body(main_socket(), args, tmp_ / "clip.mp4", seen, consumer_)));
  ASSERT_FALSE(seen.empty());
  SCOPED_TRACE(fmt::format("{}", fmt::join(seen, "\n")));
  // The duration only grows: 9 of the unknown id; 1 − 0.5 and 1 stay below it.
  EXPECT_TRUE(has(seen, "update Loading 0 9"));
  for (const auto& line : seen) {
    if (line.rfind("update", 0) != 0) continue;
    auto duration = line.substr(line.rfind(' ') + 1);
    EXPECT_TRUE(duration == "0" || duration == "9") << line;
  }
  EXPECT_TRUE(has(seen, "update Playing"));
  EXPECT_TRUE(has(seen, "v frame 64x36"));
  EXPECT_FALSE(has(seen, "v frame 64x36 inline"));
  EXPECT_EQ(seen.back().rfind("update End", 0), 0u);
  EXPECT_TRUE(wait_for_output("Received media update for unknown media id x"));
  EXPECT_TRUE(wait_for_output("Input file does not exist"));
}

// Two audio media of the same instants, a tone each: the sink plays them together.
TEST_F(ServiceFixture, PlayerMixesTheSoundOfItsAudioMedia) {
  for (auto [name, frequency] : {std::pair{"low", 440}, std::pair{"high", 1000}}) {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration=4", frequency), "-c:a",
                                 "pcm_f32le", (tmp_ / fmt::format("{}.wav", name)).string()});
  }
  tavmir_test_support::MonitorRecorder monitor;
  tavmir_store::PlayerArgs args;
  args.medias.push_back({"low", tavmir_store::MediaKind::Audio, std::nullopt});
  args.medias.push_back({"high", tavmir_store::MediaKind::Audio, std::nullopt});
  auto body = [](tavmir::ipc::IpcName address, tavmir_store::PlayerArgs args,
                 std::filesystem::path dir) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await tavmir::service::PlayerHandle::spawn(manager, std::move(args), false, options);
    auto receiver = co_await handle.take_receiver();
    for (const char* name : {"low", "high"}) {
      PlayerMain message = PlayerMain{PlayerMain::MediaUpdate{name, (dir / fmt::format("{}.wav", name)).string(), 0, 4}};
      co_await handle.send(std::move(message));
    }
    PlayerMain play = PlayerMain{PlayerMain::Play{}};
    co_await handle.send(std::move(play));
    while (auto m = co_await receiver.recv()) {
      auto* u = std::get_if<PlayerMessage::UpdatePlayer>(&m->message.value);
      if (u != nullptr && u->status == tavmir_store::PlayerStatus::End) break;
    }
    co_await handle.terminate(3s);
  };
  block_on(tavmir_async::timeout(60s, body(main_socket(), args, tmp_.path())));
  monitor.wait_past(tavmir_test_support::monotonic_seconds() + 0.3);
  auto recorded = monitor.values();
  // A fresh stream on a null sink may lose its first seconds (see the sink): what is heard
  // holds both tones (each at ffmpeg's amplitude of 1/8).
  auto windows = tavmir_test_support::tones_together(recorded, tavmir_test_support::MonitorRecorder::kRate, 440,
                                                     1000, 480, 0.06);
  EXPECT_GE(windows.sounding, 50u);
  EXPECT_GE(windows.both, windows.sounding * 9 / 10) << windows.both << " of " << windows.sounding << " windows";
}

// A medium paused at 0 with full lanes past the pool's delay, then played: as for playback.
TEST_F(ServiceFixture, PlayerFramesStayOpenWhileTwoMoreCome) {
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=3", "-c:v", "libx264",
                               "-pix_fmt", "yuv420p", (tmp_ / "long.mp4").string()});
  tavmir_store::PlayerArgs args;
  args.medias.push_back({"v", tavmir_store::MediaKind::Video, std::nullopt});
  LateOpener opener(consumer_);
  auto body = [](tavmir::ipc::IpcName address, tavmir_store::PlayerArgs args, std::filesystem::path clip,
                 LateOpener& opener) -> Task<void> {
    auto manager = co_await IpcManagerHandle::create(std::move(address));
    tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
    auto handle = co_await tavmir::service::PlayerHandle::spawn(manager, std::move(args), false, options);
    auto receiver = co_await handle.take_receiver();
    PlayerMain update = PlayerMain{PlayerMain::MediaUpdate{"v", clip.string(), 0, 3}};
    co_await handle.send(std::move(update));
    PlayerMain play = PlayerMain{PlayerMain::Play{}};
    co_await open_frames_late_after_a_pause<PlayerMessage::UpdatePlayer, PlayerMessage::VideoPacket>(
        handle, receiver, std::move(play), opener);
  };
  block_on(tavmir_async::timeout(60s, body(main_socket(), args, tmp_ / "long.mp4", opener)));
  EXPECT_GE(opener.opened, 60);
  EXPECT_EQ(opener.failures, std::vector<std::string>{});
}

}  // namespace playback_service_test

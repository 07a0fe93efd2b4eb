// The source preview actor between a local capture handle and a window actor that are the
// test's own queues and broadcasts; the source detect actor over the real executable's
// "source_detect" on a desktop of the test's own (Xvfb with openbox, a private PulseAudio,
// windows of another process).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process/main/runtime/actors/source_detect/actor.hpp"
#include "process/main/runtime/actors/source_preview/actor.hpp"
#include "service/service_support.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace source_actors_test {

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)     \
  if (!(cond)) {            \
    ADD_FAILURE() << #cond; \
    co_return;              \
  }                         \
  (void)0

using namespace std::chrono_literals;
namespace actors = tavmir::process::main::runtime::actors;
namespace window = actors::window;
namespace preview = actors::source_preview;
using actors::local_capture::LocalCaptureEvent;
using actors::local_capture::LocalCaptureRequest;
using tavmir_async::Task;

// A width of 0 leaves the configuration unset; otherwise the source gets a camera configuration
// with half the width as its height, so 640 gives 640 by 320 at 30.
tavmir_store::SourceSpec spec(std::string source, int width = 0) {
  tavmir_store::SourceSpec s;
  s.source = std::move(source);
  if (width > 0) s.configuration = tavmir_store::SourceConfiguration::Camera{width, width / 2, 30};
  return s;
}

// "Start cam:640 mic" (sources sorted, a camera's width after it) or "Stop".
std::string told(const LocalCaptureRequest& r) {
  // A stop carries no sources, so it is told apart before the std::get below, which throws on any
  // other kind of request.
  if (std::holds_alternative<LocalCaptureRequest::StopPreview>(r.value)) return "Stop";
  // The set sorts the names and drops equal ones, so the text does not depend on the order of the
  // request. The width is part of the string: one camera sent with two widths would show as two
  // entries and fail the comparison.
  std::set<std::string> names;
  for (const auto& s : std::get<LocalCaptureRequest::StartPreview>(r.value).sources) {
    std::string name = s.source;
    if (s.configuration) {
      name += ":" + std::to_string(std::get<tavmir_store::SourceConfiguration::Camera>(s.configuration->value).width);
    }
    names.insert(name);
  }
  std::string out = "Start";
  for (const auto& n : names) out += " " + n;
  return out;
}

// Stands in for the two neighbours of the preview actor: the test reads the requests of both
// queues and sends the events of both broadcasts. Members are initialised in order of declaration,
// so the channels come before the handles built from them, and the actor, which needs both
// handles, comes last.
struct PreviewRig {
  std::pair<tavmir_async::mpsc::Sender<LocalCaptureRequest>, tavmir_async::mpsc::Receiver<LocalCaptureRequest>> capture =
      tavmir_async::mpsc::channel<LocalCaptureRequest>(8);
  actors::local_capture::EventSender events{actors::local_capture::kEventCapacity};
  actors::local_capture::LocalCaptureActorHandle local_capture{
      capture.first, events, actors::local_capture::EventSender(actors::local_capture::kReportCapacity), {}};
  std::pair<tavmir_async::mpsc::Sender<window::WindowActorRequest>, tavmir_async::mpsc::Receiver<window::WindowActorRequest>>
      windows = tavmir_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
  tavmir_async::broadcast::Sender<window::WindowActorEvent> window_events{window::kEventCapacity};
  window::WindowActorHandle window{windows.first, window_events, window::StopPair{}};
  preview::SourcePreviewActorHandle actor = preview::spawn(local_capture, window);

  // Waits for the next request to the local capture actor. A closed queue becomes the text
  // "closed", so it shows up as a failed comparison instead of reading an empty optional.
  Task<std::string> next_told() {
    auto r = co_await capture.second.recv();
    co_return r ? told(*r) : "closed";
  }
  // Takes the next request without testing for a closed queue: the rig keeps a sender of its own
  // in windows.first for as long as it lives.
  Task<window::WindowActorRequest> next_window_request() {
    auto r = co_await windows.second.recv();
    co_return std::move(*r);
  }
  void closed(std::uint32_t id) {
    window::WindowActorEvent event{window::WindowActorEvent::WindowClosed{id}};
    window_events.send(std::move(event));
  }
};

preview::SourcePreviewKey key(std::uint32_t window_id, std::string tag) { return {window_id, std::move(tag)}; }

// Each register or unregister call is followed by one awaited request, so every expected text
// belongs to the call just before it.
TEST(SourcePreviewActor, RegistryTellsLocalCaptureExactlyWhatIsPreviewed) {
  block_on([]() -> Task<void> {
    PreviewRig rig;
    auto& a = rig.actor;
    // (what the page did, what the local capture actor is told after it)
    a.register_sources({spec("cam", 640), spec("mic")}, key(1, "main"));
    // A source without a configuration is told by its bare name, here "mic".
    EXPECT_EQ(co_await rig.next_told(), "Start cam:640 mic");
    // Another window's configuration wins for both.
    a.register_sources({spec("cam", 1280)}, key(2, "side"));
    // The request is the union over all keys: "mic" is still there through window 1, and "cam"
    // appears once, with the width of window 2.
    EXPECT_EQ(co_await rig.next_told(), "Start cam:1280 mic");
    // The same again: one registration, told again.
    a.register_sources({spec("cam", 1280)}, key(2, "side"));
    EXPECT_EQ(co_await rig.next_told(), "Start cam:1280 mic");
    // Nothing registered under that key or source: told again all the same.
    a.unregister_sources({"cam", "nope"}, key(3, "main"));
    EXPECT_EQ(co_await rig.next_told(), "Start cam:1280 mic");
    a.unregister_sources({"cam", "mic"}, key(1, "main"));
    // Only the registrations of window 1 go. "cam" stays because window 2 still holds it, while
    // "mic" had no other holder.
    EXPECT_EQ(co_await rig.next_told(), "Start cam:1280");
    a.unregister_sources({"cam"}, key(2, "side"));
    // With the last registration gone the actor sends a stop, not a start with an empty list.
    EXPECT_EQ(co_await rig.next_told(), "Stop");
  }());
}

// Registers "mic" under two tags and "cam" under one tag of window 7, then follows one packet of
// each source to the window queue.
TEST(SourcePreviewActor, PacketsReachTheWindowsThatAskedForThem) {
  block_on([]() -> Task<void> {
    PreviewRig rig;
    rig.actor.register_sources({spec("mic"), spec("cam", 640)}, key(7, "a"));
    rig.actor.register_sources({spec("mic")}, key(7, "b"));
    // Reading both answers before any event is sent makes sure that the actor has taken both
    // registrations; a packet that came earlier could find nobody registered.
    EXPECT_EQ(co_await rig.next_told(), "Start cam:640 mic");
    EXPECT_EQ(co_await rig.next_told(), "Start cam:640 mic");
    tavmir_sample::AudioSampleChannelLayout mono{tavmir_sample::AudioSampleChannelLayout::Mono{}};
    // The peak is the largest absolute value, so the negative sample counts: of 0.25, -0.5 and
    // 0.125 it is 0.5.
    auto audio = tavmir_sample::make_memory_audio_sample(mono, 48000, {}, {0.25f, -0.5f, 0.125f});
    // Two rows of two BGRA pixels at 4 bytes each give a stride of 8 and 16 bytes in all. The span
    // passed to the sample owns nothing, so the shared pointer goes along with it.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(16, 0);
    auto frame = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 2, 2, {},
                                                         {{std::span<const std::uint8_t>(*pixels), 8}}, pixels);
    auto& events = rig.events;
    // Nobody registered "other": dropped.
    events.send(LocalCaptureEvent{LocalCaptureEvent::PreviewAudioSample{"other", audio}});
    // One sound packet for a source with two keys: the window is told once for each tag, which is
    // why two levels are read below.
    events.send(LocalCaptureEvent{LocalCaptureEvent::PreviewAudioSample{"mic", audio}});
    events.send(LocalCaptureEvent{LocalCaptureEvent::PreviewVideoSample{"cam", frame}});
    // Two tags of one window: two levels, then the frame once.
    for (int i = 0; i < 2; ++i) {
      auto request = co_await rig.next_window_request();
      auto* stats = std::get_if<window::WindowActorRequest::SendAudioStats>(&request.value);
      CO_ASSERT((stats) != (nullptr));
      EXPECT_EQ(stats->window_id, 7u);
      EXPECT_EQ(stats->source_id, "mic");
      EXPECT_EQ(stats->peak, 0.5f);
    }
    // The frame comes after the levels because it was sent after them. Its source has a single
    // key, so there is one push with one frame.
    auto request = co_await rig.next_window_request();
    auto* push = std::get_if<window::WindowActorRequest::PushChannelData>(&request.value);
    CO_ASSERT((push) != (nullptr));
    CO_ASSERT((push->frames.size()) == (1u));
    EXPECT_EQ(push->frames[0].channel, "cam");
    EXPECT_EQ(push->frames[0].sample.get(), frame.get());  // shared, not copied
    // An empty queue here shows that the packet of "other" caused no request and that the frame
    // was pushed only once.
    EXPECT_FALSE(rig.windows.second.try_recv());
  }());
}

// Sends the sound blocks (peak, time in 48 kHz frames) of "mic", then a frame of "cam": the
// levels that come before the frame.
Task<std::vector<float>> levels_of(PreviewRig& rig, actors::local_capture::VideoSamplePtr frame,
                                   std::vector<std::pair<float, std::int64_t>> blocks) {
  tavmir_sample::AudioSampleChannelLayout mono{tavmir_sample::AudioSampleChannelLayout::Mono{}};
  for (const auto& [peak, at] : blocks) {
    // The second value is smaller in size than any peak used here, so the block's peak is the
    // given one.
    std::vector<float> values{peak, -0.0625f};
    // The time of the block is a count of 48 kHz frames: at 120 it lies 2.5 ms into the sound. The
    // limit on levels is checked against this time, not against the speed at which the test sends.
    auto sample = tavmir_sample::make_memory_audio_sample(mono, 48000, tavmir_time::Time{at, 48000}, std::move(values));
    LocalCaptureEvent event{LocalCaptureEvent::PreviewAudioSample{"mic", std::move(sample)}};
    rig.events.send(std::move(event));
  }
  LocalCaptureEvent shown{LocalCaptureEvent::PreviewVideoSample{"cam", std::move(frame)}};
  rig.events.send(std::move(shown));
  std::vector<float> out;
  for (;;) {
    auto request = co_await rig.next_window_request();
    // The push of the marker frame ends the collection and is itself not part of the result.
    if (std::holds_alternative<window::WindowActorRequest::PushChannelData>(request.value)) break;
    if (auto* stats = std::get_if<window::WindowActorRequest::SendAudioStats>(&request.value)) out.push_back(stats->peak);
  }
  co_return out;
}

// A capture's blocks of 2.5 ms become at most 60 levels a second of sound, each the largest
// peak since the one before: a second of them with three peaks that stand out, each reported
// once, and a clock that starts again (a new capture) reports at once.
TEST(SourcePreviewActor, SoundLevelsComeAtMostSixtyASecondWithTheLargestPeakSinceTheLast) {
  block_on([]() -> Task<void> {
    PreviewRig rig;
    rig.actor.register_sources({spec("mic"), spec("cam", 640)}, key(4, "a"));
    // The answer is awaited so that both sources are registered before the first block is sent.
    EXPECT_EQ(co_await rig.next_told(), "Start cam:640 mic");
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(16, 0);
    auto frame = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 2, 2, {},
                                                         {{std::span<const std::uint8_t>(*pixels), 8}}, pixels);
    // Block number to peak; the other blocks have 0.125. Blocks 3, 101 and 250 start at frames
    // 360, 12120 and 30000, far enough apart that no two of them fall into the same level.
    const std::map<int, float> loud = {{3, 0.9f}, {101, 0.8f}, {250, 0.7f}};
    std::vector<float> levels;
    // 400 blocks of 120 frames, eight at a time (what the broadcast holds).
    for (int turn = 0; turn < 50; ++turn) {
      std::vector<std::pair<float, std::int64_t>> blocks;
      for (int i = turn * 8; i < turn * 8 + 8; ++i) blocks.emplace_back(loud.contains(i) ? loud.at(i) : 0.125f, i * 120);
      // Collecting the levels of a turn before the next one starts lets the actor empty the
      // broadcast, so that no block is lost to a lag.
      auto got = co_await levels_of(rig, frame, std::move(blocks));
      levels.insert(levels.end(), got.begin(), got.end());
    }
    // A 60th of a second is 800 frames, or 6.67 blocks of 120. A level that waits for a full
    // interval therefore comes every 7 blocks, about 57 times in 400 blocks, which the bounds
    // enclose with some room.
    EXPECT_GE(levels.size(), 55u);
    EXPECT_LE(levels.size(), 61u);
    // A count of 0 would mean that a peak between two levels was lost, a count of 2 that it was
    // carried over into the next level. The values pass through unchanged, so exact comparison
    // works.
    for (float peak : {0.9f, 0.8f, 0.7f}) EXPECT_EQ(std::count(levels.begin(), levels.end(), peak), 1) << peak;
    // Apart from the three loud ones, each level is exactly 0.125: none is reported as zero or
    // from a block's smaller sample.
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 0.125f), static_cast<long>(levels.size()) - 3);
    // The clock starts again: the first block is reported at once.
    std::vector<std::pair<float, std::int64_t>> first{{0.25f, 0}};
    // The last block was at frame 47880, so a time of 0 is a step back. Without special care the
    // limiter would hold levels back until the clock had caught up.
    auto again = co_await levels_of(rig, frame, std::move(first));
    EXPECT_EQ(again, std::vector<float>{0.25f});
  }());
}

TEST(SourcePreviewActor, ClosedWindowsLoseTheirRegistrationsEvenAfterALag) {
  block_on([]() -> Task<void> {
    PreviewRig rig;
    rig.actor.register_sources({spec("cam", 640), spec("mic")}, key(1, "t"));
    rig.actor.register_sources({spec("screen")}, key(2, "t"));
    rig.actor.register_sources({spec("window")}, key(3, "t"));
    // Takes the answers to the three registrations off the queue, so that the next text read
    // belongs to the closing of window 1.
    for (int i = 0; i < 3; ++i) co_await rig.next_told();
    // One key over two sources: two identical unregistrations, the second finds nothing.
    rig.closed(1);
    EXPECT_EQ(co_await rig.next_told(), "Start screen window");
    EXPECT_EQ(co_await rig.next_told(), "Start screen window");
    // A window that registered nothing queues nothing.
    rig.closed(9);
    // Closings lost to a lag: the windows still open say which registrations go.
    for (int i = 0; i < 40; ++i) rig.closed(100 + i);
    // After a lag the actor cannot know which closings it missed, so it asks the window actor for
    // the windows that are open.
    auto request = co_await rig.next_window_request();
    auto* list = std::get_if<window::WindowActorRequest::ListWindows>(&request.value);
    CO_ASSERT((list) != (nullptr));
    // Window 2 is absent from the answer though no closing was ever sent for it, so its "screen"
    // can go only by way of this list.
    std::vector<window::WindowId> open{3};
    list->reply.send(std::move(open));
    EXPECT_EQ(co_await rig.next_told(), "Start window");
    // Nothing more is queued: the closings of windows 9 and 100 to 139, which had no
    // registrations, caused no requests.
    EXPECT_FALSE(rig.capture.second.try_recv());
  }());
}

// ---------------------------------------------------------------- source detect

TEST(SourceDetectUpdates, OnlyADisconnectedWindowIsARemoval) {
  namespace detected = tavmir_store::service;
  // Builds the metadata as the service reports it; what varies between the sources is the id, the
  // kind and the status.
  auto source = [](std::string id, detected::SourceKind kind, detected::SourceStatus status) {
    detected::SourceMetadata m;
    m.id = std::move(id);
    m.name = "n";
    m.kind = std::move(kind);
    m.status = status;
    m.authorized = true;
    m.supported_configurations.push_back(detected::SupportedSourceConfiguration::Camera{{640, 480}, 29.97f});
    return m;
  };
  const auto off = detected::SourceStatus::Disconnected;
  const auto on = detected::SourceStatus::Connected;
  // The flag of a screen marks a window. The four cover a disconnected camera, window and display,
  // and a window that is still connected.
  std::vector<detected::SourceMetadata> listed{source("cam", detected::SourceKind::Camera{}, off),
                                               source("win", detected::SourceKind::Screen{true}, off),
                                               source("display", detected::SourceKind::Screen{false}, off),
                                               source("open", detected::SourceKind::Screen{true}, on)};
  std::vector<tavmir_store::SourceUpdate> updates;
  for (const auto& m : listed) updates.push_back(actors::source_detect::source_update_from_metadata(m));
  auto [sources, removals] = actors::source_detect::split_source_updates(updates);
  // A closed window does not come back, whereas a camera or display that is off stays listed with
  // its status.
  EXPECT_EQ(removals, std::vector<std::string>{"win"});
  std::vector<std::string> ids;
  for (const auto& s : sources) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cam", "display", "open"}));
  EXPECT_EQ(sources[0].status, tavmir_store::SourceStatus::Disconnected);
  const auto& camera = std::get<tavmir_store::SupportedSourceConfiguration::Camera>(
      sources[0].supported_configurations.at(0).value);
  EXPECT_EQ(camera.width, 640);
  EXPECT_EQ(camera.height, 480);
  // The frame rate is cast back to float before the comparison, which allows for rounding in the
  // last places.
  EXPECT_FLOAT_EQ(static_cast<float>(camera.framerate), 29.97f);
}

class SourceDetectActorTest : public service_test::ServiceTest {
 protected:
  // The order matters: DISPLAY must be set before the window manager starts, and the log is
  // emptied last so that the test sees only lines from its own run. A skip returns from here, but
  // TearDown still runs.
  void SetUp() override {
    ServiceTest::SetUp();
    if (!xvfb_.display()) GTEST_SKIP() << xvfb_.reason();
    env_.set("DISPLAY", *xvfb_.display());
    wm_.emplace();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    pulse_.emplace();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
    tavmir_test_log::sink().take();
  }
  // Takes things down in reverse order. After a skip the optionals may be empty, for which reset
  // does nothing.
  void TearDown() override {
    pulse_.reset();
    wm_.reset();
    ServiceTest::TearDown();
  }
  tavmir_test_support::Xvfb xvfb_{"1024x768x24"};
  std::optional<tavmir_test_support::WindowManager> wm_;
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
};

// The pid of this process's child that runs `service`, or 0.
pid_t service_child(const std::string& service) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only directories with an all-digit name are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      std::string stat = tavmir_test_support::read_file(entry.path() / "stat");
      // The command name stands in parentheses and may itself contain spaces or a closing
      // parenthesis, so the fields are counted from the last one: in "12 (a) b) S 7" the rest
      // starts at "S 7", the state and the parent's pid.
      auto close = stat.rfind(')');
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // A killed child stays in /proc as a zombie until it is reaped, and must not count as
      // running.
      if (ppid != ::getpid() || state == "Z") continue;
      std::string cmdline = tavmir_test_support::read_file(entry.path() / "cmdline");
      if (cmdline.find(service) != std::string::npos) return std::stoi(name);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

Task<void> detect_sources(tavmir::ipc::manager::IpcManagerHandle manager, tavmir_test_support::TestWindows& windows,
                          std::string editor);

TEST_F(SourceDetectActorTest, SourcesReachTheStoreAndADeadServiceIsReplaced) {
  tavmir_test_support::TestWindows windows(TEST_WINDOWS);
  // The window's id as decimal text is also the id under which the source is listed, so updates
  // can be searched for it.
  const std::string editor = std::to_string(windows.open(tavmir_test_support::TestWindows::Kind::Normal, "Secret plan"));
  // The coroutine gets what it needs as parameters, not captures: those are kept in its frame,
  // while captures would go with the temporary lambda. The timeout bounds all the open-ended waits
  // in detect_sources.
  block_on(tavmir_async::timeout(60s, [](tavmir::ipc::IpcName address, tavmir_test_support::TestWindows& windows,
                                         std::string editor) -> Task<void> {
    auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
    co_await detect_sources(manager, windows, editor);
    // The actor has gone with its handle, and its service with it.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         service_child("source_detect") != 0 && std::chrono::steady_clock::now() < end;) {
      co_await tavmir_async::sleep(10ms);
    }
    co_await tavmir_async::sleep(150ms);
  }(main_socket(), windows, editor)));
}

Task<void> detect_sources(tavmir::ipc::manager::IpcManagerHandle manager, tavmir_test_support::TestWindows& windows,
                          std::string editor) {
  {
    // The test holds the receiving end itself, so it reads the commands that would otherwise go to
    // the store.
    auto [commands, receiver] = actors::command::command_channel();
    actors::source_detect::SourceDetectActorOptions options;
    options.service.program = TAVMIR_EXE;
    // A short first delay keeps the wait for the replacement service brief.
    options.restarts.first_delay = 20ms;
    auto actor = actors::source_detect::spawn(manager, commands, options);
    // The next "sources.update": (hard refresh, ids listed, ids removed, the window's name).
    struct Update {
      bool hard = false;
      std::set<std::string> ids, removals;
      std::string editor_name;
    };
    // Each command must be a "sources.update", as the pointer is read without a test. The name
    // stays empty when the window is not in the list, which the first loop below relies on.
    auto next = [&]() -> Task<Update> {
      auto command = co_await receiver.recv();
      const auto& update = *command->kind.get_if<tavmir_store::CommandKind::SourcesUpdate>();
      Update out;
      out.hard = update.hard_refresh.value_or(false);
      for (const auto& s : update.sources) {
        out.ids.insert(s.id);
        if (s.id == editor) out.editor_name = s.name;
      }
      out.removals.insert(update.removals.begin(), update.removals.end());
      co_return out;
    };
    auto first = co_await next();
    EXPECT_TRUE(first.hard);
    // The window manager takes the window in its own time.
    while (first.editor_name.empty()) first = co_await next();
    EXPECT_EQ(first.editor_name, "Secret plan");
    windows.close(static_cast<std::uint32_t>(std::stoul(editor)));
    // Other changes may come before the removal, so updates are read until one names the window.
    // None of them may be a hard refresh, since the service has been running all along.
    for (;;) {
      auto change = co_await next();
      EXPECT_FALSE(change.hard);
      if (change.removals.count(editor)) break;
    }
    // The title must appear in no log line of the actor, and the window must still be found by its
    // id with the name replaced; without this second check an actor that logged nothing would
    // pass.
    bool redacted = false;
    for (const auto& line : tavmir_test_log::sink().take(actors::source_detect::kLogTarget)) {
      EXPECT_EQ(line.message.find("Secret plan"), std::string::npos) << line.message;
      if (line.message.find("(name=Redacted, id=" + editor + ",") != std::string::npos) redacted = true;
    }
    EXPECT_TRUE(redacted);

    const pid_t pid = service_child("source_detect");
    // This has to stop the test: a pid of 0 passed to kill would send the signal to the test's
    // whole process group.
    CO_ASSERT((pid) != (0));
    ::kill(pid, SIGKILL);
    // The new service starts from nothing, so its first update is a full list again, marked as a
    // hard refresh.
    auto after = co_await next();
    EXPECT_TRUE(after.hard);
    EXPECT_NE(service_child("source_detect"), pid);
  }
}

}  // namespace source_actors_test

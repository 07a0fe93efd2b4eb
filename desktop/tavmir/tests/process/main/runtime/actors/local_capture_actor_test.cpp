// The local capture actor over scripted "local_capture" services of the test build (see
// test_services.cpp), a real store, and the command queue read by the test: sessions that
// follow previews and recordings, service reports as events and diagnostics, and how the
// end of a service is told from a crash.

#include "process/main/runtime/actors/local_capture/actor.hpp"

#include <fmt/format.h>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "service/service_support.hpp"
#include "store_support.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace local_capture_actor_test {

using namespace service_test;
using namespace std::chrono_literals;
namespace actors = tavmir::process::main::runtime::actors;
namespace lc = actors::local_capture;
namespace svc = tavmir::service;
using tavmir_async::Task;
using tavmir_store::CommandKind;
using tavmir_store::SourceSpec;
using Request = lc::LocalCaptureRequest;
using E = lc::LocalCaptureEvent;

const std::string kLog = lc::kLocalCaptureLogTarget;

// A request built before its co_await: g++ 12 destroys temporaries of a co_await expression
// twice.
#define SEND(...)                            \
  do {                                       \
    Request request_to_send = __VA_ARGS__;   \
    co_await h.send(std::move(request_to_send)); \
  } while (false)

std::string describe(const E& e) {
  if (const auto* s = std::get_if<E::StatusUpdate>(&e.value)) {
    return s->status ? "status " + tavmir_serde::debug_string(*s->status).substr(0, 9) : "status none";
  }
  if (const auto* err = std::get_if<E::ErrorPacket>(&e.value)) {
    return "error " + tavmir_serde::debug_string(err->source) + " " + tavmir_serde::debug_string(*err->error);
  }
  if (std::holds_alternative<E::ServiceCrashed>(e.value)) return "crashed";
  if (std::holds_alternative<E::MediasFinalized>(e.value)) return "medias";
  if (const auto* sent = std::get_if<E::RecordingStartSent>(&e.value)) return "start sent " + sent->context.take_id;
  return "preview";
}

std::string describe(const tavmir_store::GenericCommand& c) {
  if (const auto* v = c.kind.get_if<CommandKind::CaptureDiagnosticsClear>()) {
    return fmt::format("clear {}", fmt::join(v->sources, ","));
  }
  if (const auto* v = c.kind.get_if<CommandKind::CaptureDiagnosticsError>()) return "error " + v->source + " " + v->error;
  if (const auto* v = c.kind.get_if<CommandKind::CaptureDiagnosticsReady>()) return "ready " + v->source;
  if (const auto* v = c.kind.get_if<CommandKind::NotificationCreate>()) {
    return "notification " + v->notification.title + ": " + v->notification.description.value_or("");
  }
  return std::string(actors::command::wire_name(c.kind));
}

std::vector<SourceSpec> specs(std::vector<std::string> ids) {
  std::vector<SourceSpec> out;
  for (auto& id : ids) out.push_back(SourceSpec{std::move(id), std::nullopt});
  return out;
}

// One actor over the test services, driven from a coroutine.
struct Harness {
  lc::LocalCaptureActorHandle actor;
  lc::EventReceiver reports;
  tavmir_async::mpsc::Receiver<tavmir_store::GenericCommand> commands;
  tavmir_test_log::Capture& log;

  Task<void> send(Request r) {
    auto handle = actor;
    co_await handle.send(std::move(r));
  }
  // The next report, "" after 5 s.
  Task<std::string> next_event(tavmir_async::Duration limit = 5s) {
    try {
      auto e = co_await tavmir_async::timeout(limit, reports.recv());
      co_return describe(e);
    } catch (const tavmir_async::Elapsed&) {
      co_return "";
    }
  }
  Task<std::string> next_command() {
    try {
      auto c = co_await tavmir_async::timeout(5s, commands.recv());
      co_return c ? describe(*c) : "closed";
    } catch (const tavmir_async::Elapsed&) {
      co_return "";
    }
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      if (line.target == kLog) out.push_back(line.message);
    }
    return out;
  }
  // Waits (at most 20 s: a crash loop starts four services, slow on a loaded machine) for a
  // line of the actor's that starts with `text`.
  Task<bool> line(std::string text) {
    for (int i = 0; i < 10000; ++i) {
      for (const auto& l : lines()) {
        if (l.starts_with(text)) co_return true;
      }
      co_await tavmir_async::sleep(2ms);
    }
    ADD_FAILURE() << "no line " << text;
    co_return false;
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(text) ? 1 : 0;
    return n;
  }
};

class LocalCaptureActorTest : public ServiceTest {
 protected:
  template <class F>
  void run(F body, std::chrono::milliseconds stop_limit = lc::LocalCaptureOptions{}.stop_limit,
           std::function<void(lc::LocalCaptureOptions&)> adjust = {}) {
    tavmir_test_log::Capture log;
    block_on([](F body, tavmir::ipc::IpcName address, tavmir_test_log::Capture& log,
                std::chrono::milliseconds stop_limit, std::function<void(lc::LocalCaptureOptions&)> adjust) -> Task<void> {
      auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
      auto store = store_test::test_manager();
      tavmir_store::RootPatch settings;
      tavmir_store::Settings values;
      values.preserve_original_cursor = true;
      values.show_screen_capture_overlay = true;
      values.use_source_timestamps_synchronization = true;
      settings.settings = values;
      std::vector<tavmir_store::GenericPatch> patches;
      patches.push_back(tavmir_store::GenericPatch{tavmir_store::PatchKind::Root{std::move(settings)}, tavmir_store::Scope::Root{}});
      auto set_settings = store_test::patches_command(std::move(patches), std::nullopt);
      co_await store.apply_command(std::move(set_settings));
      auto channel = actors::command::command_channel(64);
      lc::LocalCaptureOptions options;
      options.spawn.program = std::filesystem::path(std::string(TEST_SERVICES));
      options.stop_limit = stop_limit;
      if (adjust) adjust(options);
      auto actor = lc::spawn(manager, tavmir_shared_pool::ConsumerPool(), channel.first, store, options);
      Harness h{actor, actor.subscribe_reports(), std::move(channel.second), log};
      co_await body(h);
      co_await actor.shutdown();
    }(std::move(body), main_socket(), log, stop_limit, std::move(adjust)));
  }
  // The number of scripted services started with these sources.
  std::size_t started(const std::string& sources) const {
    const std::string text = "local_capture started with " + sources + " ";
    std::size_t n = 0;
    const auto output = service_output();
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(LocalCaptureActorTest, SessionsFollowWhatIsPreviewedAndRecorded) {
  run([this](Harness& h) -> Task<void> {
    // The first preview starts a session over exactly its sources, with the store's settings.
    SEND(Request{Request::StartPreview{specs({"ready_a"})}});
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(co_await h.next_command(), "clear ready_a");
    EXPECT_TRUE(wait_for_output("local_capture started with ready_a preserve_original_cursor=true"));
    EXPECT_TRUE(co_await h.line("Starting new local capture session (descriptor: SessionDescriptor { sources: "));
    // What it captures already keeps it.
    SEND(Request{Request::StartPreview{specs({"ready_a"})}});
    EXPECT_TRUE(co_await h.line("Existing local capture session is compatible, preserving the current one"));
    // Another source replaces it.
    SEND(Request{Request::StartPreview{specs({"ready_b"})}});
    EXPECT_EQ(co_await h.next_event(), "status none");
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(co_await h.next_command(), "clear ready_b");
    EXPECT_EQ(started("ready_b"), 1u);

    // Recording: the options reach the service; a busy session is kept whatever is asked.
    svc::LocalCaptureRecordingOptions options;
    options.context = {"p1", "s1", "t1"};
    options.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
    SEND(Request{Request::StartRecording{specs({"ready_b"}), options}});
    EXPECT_EQ(co_await h.next_event(), "start sent t1");
    EXPECT_EQ(co_await h.next_event(), "status Recording");
    EXPECT_TRUE(wait_for_output("local_capture got StartRecording ready_b take t1"));
    SEND(Request{Request::StartRecording{specs({"elsewhere"}), options}});
    EXPECT_TRUE(co_await h.line("Failed to handle local capture preview actor request: Can't start recording, "
                                "session does not have the required sources"));
    // Said as the service says a start it refuses: the recording actor waits for an answer.
    EXPECT_EQ(co_await h.next_event(),
              "error None Other(\"Can't start recording, session does not have the required sources\")");
    SEND(Request{Request::StopPreview{}});
    EXPECT_TRUE(co_await h.line("Local capture session is busy, not dropping"));
    SEND(Request{Request::Restart{}});
    EXPECT_TRUE(co_await h.line(
        "Failed to handle local capture preview actor request: Can't terminate a busy session that is still going"));
    SEND(Request{Request::PauseRecording{}});
    EXPECT_EQ(co_await h.next_event(), "status Paused { ");
    SEND(Request{Request::ResumeRecording{}});
    EXPECT_EQ(co_await h.next_event(), "status Recording");
    SEND(Request{Request::StopRecording{}});
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(started("ready_b"), 1u);
    // Idle and previewing nothing: the next request drops it.
    SEND(Request{Request::StopPreview{}});
    EXPECT_TRUE(co_await h.line("Dropping expired local capture session"));
    EXPECT_EQ(co_await h.next_event(), "status none");

    // Without a session.
    SEND(Request{Request::StopRecording{}});
    SEND(Request{Request::PauseRecording{}});
    SEND(Request{Request::ResumeRecording{}});
    SEND(Request{Request::StopPreview{}});
    SEND(Request{Request::Restart{}});
    EXPECT_TRUE(co_await h.line(
        "Failed to handle local capture preview actor request: Can't restart session after crash, no previous session found"));
    const std::vector<std::string> warnings = {"Requested to stop recording, but no session is running",
                                               "Requested to pause recording, but no session is running",
                                               "Requested to resume recording, but no session is running",
                                               "Requested to stop preview for sources, but no session is running"};
    for (const auto& warning : warnings) {
      EXPECT_EQ(h.count(warning), 1u) << warning;
    }
    // Sources prepared with nothing previewed: a session that expires in the same request.
    SEND(Request{Request::PrepareSources{specs({"ready_c"})}});
    EXPECT_EQ(co_await h.next_event(), "status none");
    EXPECT_EQ(co_await h.next_command(), "clear ready_c");
    EXPECT_EQ(h.count("Dropping expired local capture session"), 2u);
    EXPECT_EQ(started("ready_a"), 1u);
  });
}

// A whole screen is one source to capture whether its configuration is absent or a screen
// without a region; a region, a camera's format or another id makes another.
TEST(LocalCaptureSpecs, AWholeScreenIsTheSameWithOrWithoutAConfiguration) {
  using C = tavmir_store::SourceConfiguration;
  const SourceSpec none{"screen", std::nullopt};
  const SourceSpec whole{"screen", C::Screen{std::nullopt}};
  const SourceSpec region{"screen", C::Screen{tavmir_store::ScreenRegion{0, 0, 640, 480}}};
  const struct {
    SourceSpec a, b;
    bool same;
  } cases[] = {
      {none, whole, true},
      {whole, whole, true},
      {region, region, true},
      {region, whole, false},
      {region, none, false},
      {SourceSpec{"cam", C::Camera{1280, 720, 30}}, SourceSpec{"cam", std::nullopt}, false},
      {SourceSpec{"cam", C::Camera{1280, 720, 30}}, SourceSpec{"cam", C::Camera{1280, 720, 30}}, true},
      {none, SourceSpec{"other", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tavmir_serde::debug_string(c.a) + " " + tavmir_serde::debug_string(c.b));
    EXPECT_EQ(lc::same_spec(c.a, c.b), c.same);
    EXPECT_EQ(lc::same_spec(c.b, c.a), c.same);
    EXPECT_EQ(lc::sources_contain_spec({c.a}, c.b), c.same);
  }
}

// The recorder's session: the sources it prepares, a whole screen without a configuration,
// are those of the preview of that screen without a region (no second service); once nothing
// previews them it lives on while the recorder is open, and ends at its service's next status
// once the recorder has closed.
TEST_F(LocalCaptureActorTest, ThePreparedSessionLivesWhileTheRecorderIsOpen) {
  auto open = std::make_shared<std::atomic<bool>>(true);
  run(
      [this, open](Harness& h) -> Task<void> {
        const SourceSpec whole{"ticking", tavmir_store::SourceConfiguration::Screen{std::nullopt}};
        SEND(Request{Request::StartPreview{{whole}}});
        EXPECT_EQ(co_await h.next_event(), "status Ready");
        SEND(Request{Request::PrepareSources{specs({"ticking"})}});
        EXPECT_TRUE(co_await h.line("Existing local capture session is compatible, preserving the current one"));
        SEND(Request{Request::StopPreview{}});
        EXPECT_TRUE(co_await h.line("Local capture session serves the open recorder, not dropping"));
        // Its statuses go on, and so does it.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await h.next_event(), "status Ready");
        EXPECT_EQ(h.count("Dropping expired local capture session"), 0u);
        // Closed: the service's next status ends it.
        open->store(false);
        std::string event;
        for (int i = 0; i < 3 && event != "status none"; ++i) event = co_await h.next_event();
        EXPECT_EQ(event, "status none");
        EXPECT_EQ(h.count("Dropping expired local capture session"), 1u);
        EXPECT_EQ(started("ticking"), 1u);
      },
      lc::LocalCaptureOptions{}.stop_limit,
      [open](lc::LocalCaptureOptions& options) { options.recorder_open = [open] { return open->load(); }; });
}

// A start sent to a session that nothing previews keeps it until the service answers: its
// status says Ready until the recording has begun.
TEST_F(LocalCaptureActorTest, ARecordingWithNothingPreviewedKeepsItsSession) {
  run([this](Harness& h) -> Task<void> {
    svc::LocalCaptureRecordingOptions options;
    options.context = {"p1", "s1", "t1"};
    options.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
    SEND(Request{Request::StartRecording{specs({"ready_a"}), options}});
    EXPECT_EQ(co_await h.next_event(), "start sent t1");
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(co_await h.next_event(), "status Recording");
    EXPECT_TRUE(wait_for_output("local_capture got StartRecording ready_a take t1"));
    EXPECT_EQ(h.count("Dropping expired local capture session"), 0u);
    SEND(Request{Request::StopRecording{}});
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(started("ready_a"), 1u);
  });
}

TEST_F(LocalCaptureActorTest, ReportsBecomeEventsAndDiagnostics) {
  run([](Harness& h) -> Task<void> {
    SEND(Request{Request::StartPreview{specs({"errors", "second"})}});
    EXPECT_EQ(co_await h.next_event(), "error None SourceNotFound");
    for (int i = 0; i < 21; ++i) {
      EXPECT_EQ(co_await h.next_event(), "error Some(\"errors\") ReadySourcePacketTimeout");
    }
    EXPECT_EQ(co_await h.next_event(), "error Some(\"second\") Other(\"Failed to read the screen image\")");
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    // The diagnostics hold the text itself, or the watchdog's finding by its name.
    std::vector<std::string> commands;
    for (int i = 0; i < 3; ++i) commands.push_back(co_await h.next_command());
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::string>{"clear errors,second", "error errors ReadySourcePacketTimeout",
                                                  "error second Failed to read the screen image"}));
    // The repeats of a silent source's error make no further diagnostics command.
    EXPECT_FALSE(h.commands.try_recv().has_value());
    // The preview in a buffer that cannot be opened is dropped with a warning.
    EXPECT_TRUE(co_await h.line("Failed to deserialize video packet from local capture preview actor: "));
    EXPECT_EQ(h.count("Failed to handle local capture preview actor request"), 0u);
  });
}

// A preview block whose buffer its service shrinks once the main process has it: the block
// was read when it arrived, and its level is what the service sent.
TEST_F(LocalCaptureActorTest, APreviewBlockOutlivesItsShrunkBuffer) {
  run([](Harness& h) -> Task<void> {
    auto events = h.actor.subscribe();
    // The next event that `pick` takes, within 5 s.
    auto next = [&events](auto pick) -> Task<bool> {
      for (;;) {
        try {
          if (pick(co_await tavmir_async::timeout(5s, events.recv()))) co_return true;
        } catch (const tavmir_async::Elapsed&) {
          co_return false;
        }
      }
    };
    SEND(Request{Request::StartPreview{specs({"shrinking_preview"})}});
    std::shared_ptr<const tavmir_sample::AudioSample> block;
    EXPECT_TRUE(co_await next([&](const E& e) {
      if (auto* audio = std::get_if<E::PreviewAudioSample>(&e.value)) block = audio->sample;
      return block != nullptr;
    })) << ::testing::PrintToString(h.lines());
    if (!block) co_return;
    EXPECT_TRUE(co_await next([](const E& e) { return describe(e) == "status Ready"; }));
    svc::LocalCaptureRecordingOptions options;
    options.context = {"p1", "s1", "t1"};
    options.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
    SEND(Request{Request::StartRecording{specs({"shrinking_preview"}), options}});
    // The service shrinks the buffer before it reports Recording.
    EXPECT_TRUE(co_await next([](const E& e) { return describe(e) == "status Recording"; }));
    EXPECT_EQ(block->peak(), 0.5f);
    SEND(Request{Request::StopRecording{}});
    EXPECT_TRUE(co_await next([](const E& e) { return describe(e) == "status Ready"; }));
  });
}

// Previews that arrive while the actor is held up (here on its full command queue) do not
// queue behind each other: of those its service has let go of for newer ones, none is opened,
// and the newest is the one shown.
TEST_F(LocalCaptureActorTest, APreviewSupersededBeforeTheActorTakesItIsNeverOpened) {
  run([this](Harness& h) -> Task<void> {
    auto events = h.actor.subscribe();
    SEND(Request{Request::StartPreview{specs({"superseded_previews"})}});
    for (int i = 0; i < 2000 && service_output().find("let go of 4 previews") == std::string::npos; ++i) {
      co_await tavmir_async::sleep(5ms);
    }
    EXPECT_NE(service_output().find("let go of 4 previews"), std::string::npos);
    for (int ready = 0; ready < 70;) {
      const std::string command = co_await h.next_command();
      if (command.empty()) break;
      if (command.starts_with("ready ")) ++ready;
    }
    std::vector<std::int64_t> shown;
    while (shown.empty() || shown.back() != 8000) {
      auto e = co_await tavmir_async::timeout(5s, events.recv());
      if (auto* video = std::get_if<E::PreviewVideoSample>(&e.value)) shown.push_back(video->sample->time().value);
    }
    EXPECT_EQ(shown, std::vector<std::int64_t>{8000});
    EXPECT_EQ(h.count("Failed to deserialize video packet"), 0u);
  });
}

// A take short of memory is told in a notification, in the same words whatever the road: a
// service's texts that tell of it (once each a session), and a service that a SIGKILL ended
// while its group's count of kills for memory rose and that held half the memory given or
// more (300 MiB of 512), its last status read after its end. Another end, a SIGKILL while the
// count stays, or one of a service that held little while the count rose (another process of
// the group was the one killed) tells nothing of memory.
TEST_F(LocalCaptureActorTest, ATakeShortOfMemoryIsToldInANotification) {
  const std::string words = "This program may use 1.5 GiB of memory, the limit of its control group /slice: record "
                            "fewer or smaller screens and cameras, or give the program more memory.";
  const std::string given_words = "This program may use 512 MiB of memory, the limit of its control group /slice: "
                                  "record fewer or smaller screens and cameras, or give the program more memory.";
  auto given = [](std::shared_ptr<std::uint64_t> kills, bool rising) {
    return [kills, rising](lc::LocalCaptureOptions& options) {
      options.oom_kills = [kills, rising]() -> std::optional<std::uint64_t> { return rising ? ++*kills : *kills; };
      options.machine = [] {
        tavmir_machine::Machine m;
        m.memory.physical = std::uint64_t{16} << 30;
        m.memory.group = tavmir_machine::GroupLimit{std::uint64_t{512} << 20, "/slice", "memory.max"};
        return m;
      };
    };
  };
  auto notifications = [](Harness& h, std::size_t least) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 200 && out.size() < least; ++i) {
      while (auto c = h.commands.try_recv()) {
        const std::string text = describe(*c);
        if (text.starts_with("notification ")) out.push_back(text);
      }
      if (out.size() < least) co_await tavmir_async::sleep(25ms);
    }
    co_await tavmir_async::sleep(300ms);
    while (auto c = h.commands.try_recv()) {
      const std::string text = describe(*c);
      if (text.starts_with("notification ")) out.push_back(text);
    }
    co_return out;
  };
  // Built outside the coroutines: g++ 12 cannot keep a braced list's array in their frames.
  const std::vector<std::string> left_out = {
      "notification Not enough memory to record: Leaving out pictures of screen S: none of them has been recorded for "
      "3 s. " + words,
      "notification Not enough memory to record: Leaving out pictures of screen S: its 2 frames of 128 MiB do not "
      "fit. " + words};
  const std::vector<std::string> killed = {
      "notification Not enough memory to record: The system ended the recording service: it ran out of memory. " +
      given_words};
  const std::vector<std::string> none;
  svc::LocalCaptureRecordingOptions take;
  take.context = {"p1", "s1", "t1"};
  take.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
  auto kills = std::make_shared<std::uint64_t>(0);
  run([&](Harness& h) -> Task<void> {
    SEND(Request{Request::StartPreview{specs({"short_of_memory"})}});
    EXPECT_EQ(co_await notifications(h, 2), left_out);
  }, lc::LocalCaptureOptions{}.stop_limit, given(kills, false));
  run([&](Harness& h) -> Task<void> {
    SEND(Request{Request::StartPreview{specs({"sigkill_holding"})}});
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    // Past the 100 ms between two reads of its memory: the status it sends as it dies is read.
    co_await tavmir_async::sleep(150ms);
    SEND(Request{Request::StartRecording{specs({"sigkill_holding"}), take}});
    EXPECT_EQ(co_await notifications(h, 1), killed);
  }, lc::LocalCaptureOptions{}.stop_limit, given(kills, true));
  const std::vector<std::pair<std::string, bool>> others = {{"exit1", true}, {"sigkill", false}, {"sigkill", true}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.first + (other.second ? " while the kills rise" : ""));
    run([&](Harness& h) -> Task<void> {
      SEND(Request{Request::StartPreview{specs({other.first})}});
      EXPECT_TRUE(co_await h.line("Local capture service crashed 4 times within 60 s, not restarting it"));
      EXPECT_EQ(co_await notifications(h, 0), none);
      if (other.first == "sigkill" && other.second) {
        EXPECT_GE(h.count("A process of the memory group was killed for memory while the recording service held "), 1u);
      }
    }, lc::LocalCaptureOptions{}.stop_limit, given(kills, other.second));
  }
}

svc::LocalCaptureRecordingOptions take_options() {
  svc::LocalCaptureRecordingOptions options;
  options.context = {"p1", "s1", "t1"};
  options.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
  return options;
}

TEST_F(LocalCaptureActorTest, AStatusOfAReplacedSessionIsDropped) {
  run([](Harness& h) -> Task<void> {
    SEND(Request{Request::StartPreview{specs({"late_status"})}});
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    // The old service reports Ready as it exits, after the new session has started.
    SEND(Request{Request::StartPreview{specs({"ready_new"})}});
    EXPECT_TRUE(co_await h.line("Dropping status update of a replaced local capture session"));
    EXPECT_EQ(co_await h.next_event(), "status none");
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(co_await h.next_event(500ms), "");
    // A start that replaces the session: the end of the one it replaced comes before the
    // start is sent, and what comes after is of the start's session.
    SEND(Request{Request::StartRecording{specs({"ready_start"}), take_options()}});
    EXPECT_EQ(co_await h.next_event(), "status none");
    EXPECT_EQ(co_await h.next_event(), "start sent t1");
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    EXPECT_EQ(co_await h.next_event(), "status Recording");
  });
}

TEST_F(LocalCaptureActorTest, TellsACrashFromAnEndThatWasAskedFor) {
  struct Case {
    std::string script;
    std::size_t starts;    // services started in all
    std::size_t crashes;   // ServiceCrashed events
    std::string last_line;
  };
  const std::vector<Case> cases = {
      // An end nobody asked for ends the session, whatever its status: it is started again
      // as after a crash, though an idle one's clean exit is no crash report.
      {"exit0", 4, 0, "Local capture service crashed 4 times within 60 s, not restarting it"},
      // A service that fails before its first report is not started again.
      {"fail_setup", 1, 1, "Local capture service failed before it was ready, not restarting it"},
      // A crash loop: three restarts, then it is left dead.
      {"exit1", 4, 4, "Local capture service crashed 4 times within 60 s, not restarting it"},
      {"sigkill", 4, 4, "Local capture service crashed 4 times within 60 s, not restarting it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    run([&](Harness& h) -> Task<void> {
      SEND(Request{Request::StartPreview{specs({c.script})}});
      EXPECT_TRUE(co_await h.line(c.last_line));
      co_await tavmir_async::sleep(200ms);
      std::size_t crashes = 0;
      for (std::string e = co_await h.next_event(100ms); !e.empty(); e = co_await h.next_event(100ms)) {
        crashes += e == "crashed" ? 1 : 0;
      }
      EXPECT_EQ(crashes, c.crashes);
      EXPECT_EQ(started(c.script), c.starts);
      if (c.crashes > 0) {
        EXPECT_EQ(h.count("Local capture preview service crashed"), c.crashes);
      }
    });
  }
  // Ended by a kill after the 2-s limit: asked for, so no crash.
  run([&](Harness& h) -> Task<void> {
    SEND(Request{Request::StartPreview{specs({"ignore_exit"})}});
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    SEND(Request{Request::StopPreview{}});
    EXPECT_EQ(co_await h.next_event(), "status none");
    EXPECT_TRUE(co_await h.line("Local capture preview service handle closed"));
    EXPECT_EQ(co_await h.next_event(300ms), "");
    EXPECT_EQ(h.count("Local capture preview service crashed"), 0u);
  });
}

// A recording whose service is gone, having exited with status 0 or been cut off by the main
// process (a frame it cannot read), is a crash: the recording actor stops it and recovers
// its media, and a new service comes up. The one cut off ends by itself once it sees its
// connection go, as the real one does.
TEST_F(LocalCaptureActorTest, ARecordingWhoseServiceExitsOrIsCutOffIsACrash) {
  for (const std::string script : {"exit0_recording", "cut_off"}) {
    SCOPED_TRACE(script);
    run([&](Harness& h) -> Task<void> {
      SEND(Request{Request::StartPreview{specs({script})}});
      EXPECT_EQ(co_await h.next_event(), "status Ready");
      SEND(Request{Request::StartRecording{specs({script}), take_options()}});
      EXPECT_EQ(co_await h.next_event(), "start sent t1");
      EXPECT_EQ(co_await h.next_event(), "status Recording");
      EXPECT_EQ(co_await h.next_event(10s), "crashed");
      EXPECT_EQ(co_await h.next_event(), "status none");
      EXPECT_EQ(co_await h.next_event(), "status Ready");
      EXPECT_EQ(started(script), 2u);
      EXPECT_EQ(h.count("Local capture preview service crashed"), 1u);
    });
  }
}

// A stop bounds the recording: answered, nothing follows (neither for the next recording of
// the session); unanswered within the limit, the session is ended as after a crash (its
// service killed, a crash report for the recording actor's recovery) and a new service makes
// the recorder usable again.
TEST_F(LocalCaptureActorTest, AStopThatIsNeverAnsweredEndsTheSessionAsACrash) {
  run(
      [&](Harness& h) -> Task<void> {
        SEND(Request{Request::StartPreview{specs({"ready_stop"})}});
        EXPECT_EQ(co_await h.next_event(), "status Ready");
        SEND(Request{Request::StartRecording{specs({"ready_stop"}), take_options()}});
        EXPECT_EQ(co_await h.next_event(), "start sent t1");
        EXPECT_EQ(co_await h.next_event(), "status Recording");
        SEND(Request{Request::StopRecording{}});
        EXPECT_EQ(co_await h.next_event(), "status Ready");
        SEND(Request{Request::StartRecording{specs({"ready_stop"}), take_options()}});
        EXPECT_EQ(co_await h.next_event(), "start sent t1");
        EXPECT_EQ(co_await h.next_event(), "status Recording");
        EXPECT_EQ(co_await h.next_event(1500ms), "");
        SEND(Request{Request::StopRecording{}});
        EXPECT_EQ(co_await h.next_event(), "status Ready");

        SEND(Request{Request::StartPreview{specs({"ignore_stop"})}});
        EXPECT_EQ(co_await h.next_event(), "status none");
        EXPECT_EQ(co_await h.next_event(), "status Ready");
        SEND(Request{Request::StartRecording{specs({"ignore_stop"}), take_options()}});
        EXPECT_EQ(co_await h.next_event(), "start sent t1");
        EXPECT_EQ(co_await h.next_event(), "status Recording");
        SEND(Request{Request::StopRecording{}});
        EXPECT_TRUE(wait_for_output("local_capture got StopRecording"));
        EXPECT_EQ(co_await h.next_event(), "crashed");
        EXPECT_EQ(co_await h.next_event(), "status none");
        EXPECT_EQ(co_await h.next_event(), "status Ready");
        EXPECT_EQ(h.count("Local capture service did not finish the recording within 1000 ms of its stop, ending it"),
                  1u);
        EXPECT_EQ(started("ready_stop"), 1u);
        EXPECT_EQ(started("ignore_stop"), 2u);
        // The new session records and stops like any other.
        SEND(Request{Request::StartRecording{specs({"ignore_stop"}), take_options()}});
        EXPECT_EQ(co_await h.next_event(), "start sent t1");
        EXPECT_EQ(co_await h.next_event(), "status Recording");
      },
      1s);
}

// A service that fails before it is ready is not started again: its sources' diagnostics
// carry the error (which refuses a start into them) until a new session of theirs clears it.
TEST_F(LocalCaptureActorTest, AServiceThatFailsBeforeItIsReadyLeavesItsSourcesInError) {
  run([&](Harness& h) -> Task<void> {
    SEND(Request{Request::StartPreview{specs({"fail_setup"})}});
    EXPECT_EQ(co_await h.next_command(), "clear fail_setup");
    EXPECT_EQ(co_await h.next_command(), "error fail_setup " + std::string(lc::kFailedBeforeReadyError));
    EXPECT_EQ(co_await h.next_event(), "crashed");
    EXPECT_EQ(co_await h.next_event(), "status none");
    EXPECT_EQ(started("fail_setup"), 1u);
    SEND(Request{Request::StartPreview{specs({"ready_again", "fail_setup"})}});
    EXPECT_EQ(co_await h.next_command(), "clear ready_again,fail_setup");
    EXPECT_EQ(co_await h.next_event(), "status Ready");
    // A source that said why it cannot be captured keeps its reason beside the service's.
    SEND(Request{Request::StartPreview{specs({"fail_told", "beside"})}});
    std::vector<std::string> commands;
    for (int i = 0; i < 4; ++i) commands.push_back(co_await h.next_command());
    std::sort(commands.begin(), commands.end());
    const std::string failed(lc::kFailedBeforeReadyError);
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "clear fail_told,beside", "error beside " + failed,
                            "error fail_told " + failed + ": Unsupported X visual depth 8 for screen capture",
                            "error fail_told Unsupported X visual depth 8 for screen capture"}));
    EXPECT_FALSE(h.commands.try_recv().has_value());
  });
}

// The real service of the executable on a desktop of the test's own (Xvfb with openbox, a
// private PulseAudio with a sine source): previews through the actor, and a recording whose
// media come back finished.
class RealLocalCaptureTest : public ServiceTest {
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
    pulse_->load_module("module-sine-source source_name=tavmir_sine rate=48000 frequency=440");
    std::filesystem::create_directories(tmp_ / "media");
  }
  void TearDown() override {
    pulse_.reset();
    wm_.reset();
    ServiceTest::TearDown();
  }
  tavmir_test_support::Xvfb xvfb_{"320x240x24"};
  std::optional<tavmir_test_support::WindowManager> wm_;
  std::optional<tavmir_test_support::PrivatePulse> pulse_;
};

TEST_F(RealLocalCaptureTest, PreviewsAndRecordsThroughTheActor) {
  tavmir_test_log::Capture log;
  // Made outside the coroutine: GCC 12 cannot keep a braced list's array in its frame.
  const auto sources = specs({"screen", "tavmir_sine"});
  svc::LocalCaptureRecordingOptions options;
  options.context = {"p1", "s1", "t1"};
  options.destination_ids = {{"screen", "m-screen"}, {"tavmir_sine", "m-sine"}};
  options.destination_paths = {{"m-screen", tmp_ / "media" / "m-screen.mp4"}, {"m-sine", tmp_ / "media" / "m-sine.wav"}};
  options.preferred_video_encoder = tavmir_store::VideoEncoderKind::HardwareLegacy;
  std::map<std::string, int> previews;
  std::vector<svc::MediaUpdate> finished;
  block_on(tavmir_async::timeout(
      60s, [](RealLocalCaptureTest& t, tavmir_test_log::Capture& /*log*/, std::vector<SourceSpec> sources,
              svc::LocalCaptureRecordingOptions options, std::map<std::string, int>& previews,
              std::vector<svc::MediaUpdate>& finished) -> Task<void> {
        auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(t.main_socket());
        auto store = store_test::test_manager();
        auto channel = actors::command::command_channel(256);
        lc::LocalCaptureOptions spawn_options;
        spawn_options.spawn.program = std::filesystem::path(std::string(TAVMIR_EXE));
        auto actor = lc::spawn(manager, tavmir_shared_pool::ConsumerPool(), channel.first, store, spawn_options);
        auto events = actor.subscribe();
        auto reports = actor.subscribe_reports();
        Request preview{Request::StartPreview{sources}};
        co_await actor.send(std::move(preview));
        // Previews arrive as samples opened from their buffers; a slow reader only loses old ones.
        while (previews["screen"] == 0 || previews["tavmir_sine"] == 0) {
          try {
            auto e = co_await events.recv();
            if (const auto* v = std::get_if<E::PreviewVideoSample>(&e.value)) previews[v->source] += v->sample ? 1 : 0;
            if (const auto* a = std::get_if<E::PreviewAudioSample>(&e.value)) previews[a->source] += a->sample ? 1 : 0;
          } catch (const tavmir_async::Lagged&) {
          }
        }
        auto status_is = [&](std::string_view wanted) -> Task<void> {
          for (;;) {
            auto e = co_await reports.recv();
            if (const auto* s = std::get_if<E::StatusUpdate>(&e.value)) {
              if (s->status && tavmir_serde::debug_string(*s->status).starts_with(wanted)) co_return;
            }
          }
        };
        co_await status_is("Ready");
        Request start{Request::StartRecording{sources, options}};
        co_await actor.send(std::move(start));
        co_await status_is("Recording");
        // Samples captured while recording: a fresh subscription holds none of the previews
        // queued before the start, and a sample previewed now also reaches the encoders.
        // The sound server hands blocks over in bursts: some of them while recording.
        auto fresh = actor.subscribe();
        for (int frames = 0, blocks = 0; frames < 2 || blocks < 3;) {
          try {
            auto e = co_await fresh.recv();
            if (const auto* v = std::get_if<E::PreviewVideoSample>(&e.value)) frames += v->sample ? 1 : 0;
            if (const auto* a = std::get_if<E::PreviewAudioSample>(&e.value)) blocks += a->sample ? 1 : 0;
          } catch (const tavmir_async::Lagged&) {
          }
        }
        co_await tavmir_async::sleep(300ms);
        Request stop{Request::StopRecording{}};
        co_await actor.send(std::move(stop));
        for (;;) {
          auto e = co_await reports.recv();
          if (auto* m = std::get_if<E::MediasFinalized>(&e.value)) {
            bool screen = false;
            for (auto& u : m->updates) {
              if (u.duration) finished.push_back(u);
              screen = screen || (u.duration && u.media_id == "m-screen");
            }
            // The last report of the stop holds the screen's length; under load the sound
            // server may have handed over no block while recording, and the WAV is then
            // reported as failed by the service.
            if (screen) break;
          }
        }
        co_await actor.shutdown();
      }(*this, log, sources, options, previews, finished)));
  EXPECT_GT(previews["screen"], 0);
  EXPECT_GT(previews["tavmir_sine"], 0);
  ASSERT_FALSE(finished.empty());
  for (const auto& u : finished) {
    EXPECT_GT(*u.duration, 0.1) << u.media_id;
    EXPECT_LT(*u.duration, 30.0) << u.media_id;
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "media" / "m-screen.mp4"));
}

}  // namespace local_capture_actor_test

// The recording actor with its countdown against a real store, the command queue read by the
// test, and doubles of the local capture, recovery and sound effect actors and of the message
// boxes. The countdown runs on a clock of the test's own: virtual seconds, no waiting.

#include "process/main/runtime/actors/recording/actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "capture_support.hpp"
#include "env_guard.hpp"
#include "process/main/runtime/actors/command/recording_effects.hpp"
#include "process/main/runtime/actors/effect_outcome.hpp"
#include "process/main/runtime/actors/local_capture/actor.hpp"
#include "process/main/runtime/actors/project/handle.hpp"
#include "process/main/runtime/actors/recording/start.hpp"
#include "service/recording_errors.hpp"
#include "tavmir_test_support/process.hpp"

namespace recording_actor_test {

using namespace capture_test;
using command_test::lines_of;
namespace rec = actors::recording;
namespace lc = actors::local_capture;
namespace dialog = actors::dialog;
namespace svc = tavmir::service;
namespace fs = std::filesystem;
using R = rec::RecordingRequest;
using E = lc::LocalCaptureEvent;

const std::string kLog = rec::kRecordingLogTarget;

// Virtual time; every pause may run a hook inside the countdown (a request, a store change).
class TestClock final : public tavmir::util::wait::WaitClock {
 public:
  tavmir_async::Instant now() const override { return start_ + elapsed(); }
  // The hook runs at the time the pause starts.
  tavmir_async::Task<void> sleep(tavmir_async::Duration d) const override {
    int pause = 0;
    {
      std::lock_guard lock(mutex_);
      pause = ++pauses;
    }
    if (on_pause) co_await on_pause(pause);
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  tavmir_async::Duration elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  mutable std::atomic<int> pauses = 0;
  std::function<tavmir_async::Task<void>(int)> on_pause;

 private:
  mutable std::mutex mutex_;
  tavmir_async::Instant start_ = tavmir_async::Clock::now();
  mutable tavmir_async::Duration elapsed_{};
};

class TestDialogs final : public dialog::Dialogs {
 public:
  tavmir_async::Task<dialog::MessageDialogChoice> show_message_dialog(dialog::MessageDialog box) const override {
    std::lock_guard lock(mutex);
    shown.push_back(box);
    dialog::MessageDialogChoice choice;
    choice.kind = answer;
    co_return choice;
  }
  mutable std::mutex mutex;
  mutable std::vector<dialog::MessageDialog> shown;
  dialog::MessageDialogChoice::Kind answer = dialog::MessageDialogChoice::Kind::No;
};

// "recorder.countdown.update 3", "media.duration.update 12.5 p1/m1", ...
std::string describe(const GenericCommand& c) {
  std::string text(command::wire_name(c.kind));
  if (const auto* v = c.kind.get_if<CommandKind::RecorderCountdownUpdate>()) {
    text += v->countdown ? " " + std::to_string(*v->countdown) : " null";
  } else if (const auto* v = c.kind.get_if<CommandKind::RecorderStatusUpdate>()) {
    text += " " + tavmir_serde::debug_string(v->status);
  } else if (const auto* v = c.kind.get_if<CommandKind::ClipStartOffsetUpdateAllForMedia>()) {
    text += fmt::format(" {} {}", v->media_id, v->start_offset);
  } else if (const auto* v = c.kind.get_if<CommandKind::MediaStatusUpdate>()) {
    text += " " + tavmir_serde::debug_string(v->status);
  } else if (const auto* v = c.kind.get_if<CommandKind::MediaDurationUpdate>()) {
    text += fmt::format(" {}", *v->duration);
  } else if (const auto* v = c.kind.get_if<CommandKind::RecorderActiveTakeUpdate>()) {
    text += " " + v->take.value_or("null");
  } else if (const auto* v = c.kind.get_if<CommandKind::NotificationCreate>()) {
    text += " " + v->notification.title + ": " + v->notification.description.value_or("");
  } else if (const auto* v = c.kind.get_if<CommandKind::NotificationUpdate>()) {
    text += " " + v->update.title.value_or("") + ": " + v->update.description.value_or("");
  } else if (const auto* v = c.kind.get_if<CommandKind::RequestRecorderStopRecording>()) {
    text += fmt::format(" preview={} close={}", *v->show_preview, *v->close_recorder);
  }
  if (c.scope) {
    if (const auto* p = std::get_if<Scope::Project>(&c.scope->value)) text += " @" + p->value.project_id;
    if (const auto* m = std::get_if<Scope::Media>(&c.scope->value)) {
      text += " @" + m->value.project_id + "/" + m->value.media_id;
    }
  }
  return text;
}

struct Fixture {
  manager::StoreManager store = test_manager();
  std::optional<command::CommandReceiver> commands_rx;
  std::optional<tavmir_async::mpsc::Receiver<lc::LocalCaptureRequest>> capture_rx;
  std::optional<tavmir_async::mpsc::Receiver<actors::recovery::RecoveryActorRequest>> recovery_rx;
  std::optional<tavmir_async::mpsc::Receiver<actors::sound_effect::SoundEffectRequest>> sound_rx;
  lc::EventSender events{lc::kEventCapacity};
  lc::EventSender reports{lc::kReportCapacity};
  std::shared_ptr<TestDialogs> dialogs = std::make_shared<TestDialogs>();
  TestClock clock;
  std::mutex usage_mutex;
  std::vector<std::string> usage;
  std::optional<rec::RecordingActorHandle> handle;
  tavmir_test_log::Capture log;
  // Whether a recorder window is open; open unless a test says otherwise.
  std::shared_ptr<std::atomic<bool>> recorder_open = std::make_shared<std::atomic<bool>>(true);

  explicit Fixture(std::size_t command_capacity = 256, std::shared_ptr<const dialog::Dialogs> boxes = nullptr) {
    auto [ctx, crx] = command::command_channel(command_capacity);
    commands_rx.emplace(std::move(crx));
    auto [ltx, lrx] = tavmir_async::mpsc::channel<lc::LocalCaptureRequest>(8);
    capture_rx.emplace(std::move(lrx));
    auto [rtx, rrx] = tavmir_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(8);
    recovery_rx.emplace(std::move(rrx));
    auto [stx, srx] = tavmir_async::mpsc::channel<actors::sound_effect::SoundEffectRequest>(8);
    sound_rx.emplace(std::move(srx));
    rec::RecordingActorParts parts{ctx, lc::LocalCaptureActorHandle(ltx, events, reports, {}), store,
                                   actors::recovery::RecoveryActorHandle(rtx),
                                   actors::sound_effect::SoundEffectActorHandle(stx)};
    parts.dialogs = boxes ? boxes : dialogs;
    parts.capture_usage = [this](const command::UsageEvent& e) {
      std::lock_guard lock(usage_mutex);
      usage.push_back(e.name);
    };
    parts.clock = &clock;
    parts.recorder_open = [open = recorder_open] { return open->load(); };
    handle = run([](rec::RecordingActorParts p) -> tavmir_async::Task<rec::RecordingActorHandle> {
      co_return rec::spawn(std::move(p));
    }(std::move(parts)));
  }

  void set(const Root& root) { run(store.apply_command(set_state(root))); }
  void status(RecorderStatus s) { run(store.apply_command(recorder_status(std::move(s)))); }
  void request(R r) { run(handle->send(std::move(r))); }
  // As the local capture actor publishes a report: on both broadcasts.
  void publish(E e) {
    try {
      events.send(e);
    } catch (const std::exception&) {
    }
    reports.send(std::move(e));
  }

  // The next command, waiting at most 5 s ("" when none came).
  std::string next_command(tavmir_async::Duration limit = 5s) {
    auto got = run([](command::CommandReceiver& rx, tavmir_async::Duration limit)
                       -> tavmir_async::Task<std::optional<GenericCommand>> {
      try {
        co_return co_await tavmir_async::timeout(limit, rx.recv());
      } catch (const tavmir_async::Elapsed&) {
        co_return std::nullopt;
      }
    }(*commands_rx, limit));
    return got ? describe(*got) : "";
  }
  std::vector<std::string> next_commands(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_command());
    return out;
  }
  // What is queued now, after letting the actor settle briefly.
  std::vector<std::string> queued_commands() {
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> out;
    while (auto c = commands_rx->try_recv()) out.push_back(describe(*c));
    return out;
  }
  std::string next_capture_request() {
    auto got = run([](tavmir_async::mpsc::Receiver<lc::LocalCaptureRequest>& rx)
                       -> tavmir_async::Task<std::optional<lc::LocalCaptureRequest>> {
      try {
        co_return co_await tavmir_async::timeout(5s, rx.recv());
      } catch (const tavmir_async::Elapsed&) {
        co_return std::nullopt;
      }
    }(*capture_rx));
    return got ? lc::request_name(*got) : "";
  }
  std::vector<std::string> usage_events() {
    std::lock_guard lock(usage_mutex);
    return usage;
  }
  // This fixture's lines: an earlier fixture's actor may still be logging its end.
  std::vector<std::string> lines() {
    auto all = lines_of(log, kLog);
    std::erase(all, "Recording actor request channel closed");
    return all;
  }
  std::vector<std::string> wait_lines(std::size_t n) {
    auto lines = this->lines();
    for (int i = 0; i < 5000 && lines.size() < n; ++i) {
      std::this_thread::sleep_for(1ms);
      lines = this->lines();
    }
    return lines;
  }
  std::size_t beeps() {
    std::size_t n = 0;
    while (sound_rx->try_recv()) ++n;
    return n;
  }
};

// What the machine lacks for the recorder is told once, as the recorder opens or a take
// starts: a microphone whatever the target, with why (here no sound server), and another kind
// of source where the target wants one; again only once it has had one since.
TEST(RecordingActor, WhatTheMachineLacksIsToldOnceUntilItHasIt) {
  tavmir_test_support::TempDir nowhere;
  EnvGuard env;
  env.set("PULSE_SERVER", "unix:" + (nowhere / "pa.sock").string());
  Fixture f;
  Root root;
  root.projects["p1"] = project_with("p1", {project_source("scr", "a", kDisplay, "d1"),
                                            project_source("cam", "b", kCamera)});
  add_sources(root, {detected("d1", kDisplay, true, "Screen 1")});
  root.recorder.active_target = RecorderTarget{"p1", "s1", {"scr"}};
  f.set(root);
  const R prepare{R::PrepareSources{{SourceSpec{"d1", std::nullopt}}}};
  f.request(prepare);
  const std::string told = f.next_command();
  EXPECT_TRUE(told.starts_with("notification.create No microphone: There is no microphone: no sound server answers ("))
      << told;
  EXPECT_TRUE(told.ends_with("). Takes are recorded without sound until there is one.")) << told;
  EXPECT_EQ(f.next_capture_request(), "PrepareSources");
  f.request(prepare);
  EXPECT_EQ(f.next_capture_request(), "PrepareSources");
  EXPECT_EQ(f.queued_commands(), std::vector<std::string>{});

  // The camera that the target wants, and no camera: told once too, the microphone not again.
  root.recorder.active_target->sources = {"scr", "cam"};
  f.set(root);
  f.request(prepare);
  EXPECT_EQ(f.next_command(), "notification.create No camera: There is no camera: none is connected. Takes are "
                              "recorded without it until there is one.");
  EXPECT_EQ(f.next_capture_request(), "PrepareSources");

  // A microphone plugged in and pulled out again: told again.
  add_sources(root, {detected("mic1", kMicrophone)});
  f.set(root);
  f.request(prepare);
  EXPECT_EQ(f.next_capture_request(), "PrepareSources");
  root.app.sources["mic1"].status = SourceStatus::Disconnected;
  f.set(root);
  f.request(prepare);
  EXPECT_TRUE(f.next_command().starts_with("notification.create No microphone: ")) << told;
  EXPECT_EQ(f.next_capture_request(), "PrepareSources");
  EXPECT_EQ(f.queued_commands(), std::vector<std::string>{});
}

TEST(RecordingActor, PassesRequestsOnWithTheirUsageEvents) {
  Fixture f;
  struct Case {
    R request;
    std::string forwarded;
    std::string usage;
  };
  svc::LocalCaptureRecordingOptions options;
  options.context = {"p1", "s1", "t1"};
  std::vector<Case> cases;
  cases.push_back({R{R::PrepareSources{{SourceSpec{"d1", std::nullopt}}}}, "PrepareSources", ""});
  cases.push_back({R{R::StartRecording{{SourceSpec{"d1", std::nullopt}}, options}}, "StartRecording", "recording.started"});
  cases.push_back({R{R::PauseRecording{}}, "PauseRecording", "recording.paused"});
  cases.push_back({R{R::ResumeRecording{}}, "ResumeRecording", "recording.resumed"});
  cases.push_back({R{R::StopRecording{}}, "StopRecording", "recording.stopped"});
  std::vector<std::string> expected_usage;
  for (auto& c : cases) {
    SCOPED_TRACE(c.forwarded);
    f.request(std::move(c.request));
    EXPECT_EQ(f.next_capture_request(), c.forwarded);
    if (!c.usage.empty()) expected_usage.push_back(c.usage);
  }
  // The start's options reach the local capture actor unchanged.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.usage_events(), expected_usage);

  // Once the local capture actor has gone a request fails, and records nothing.
  f.capture_rx.reset();
  f.request(R{R::StopRecording{}});
  auto lines = f.wait_lines(1);
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to handle Recording actor request: channel closed"}));
  EXPECT_EQ(f.usage_events(), expected_usage);
}

TEST(RecordingActor, TurnsEveryStatusReportIntoTheRecorderStatus) {
  Fixture f;
  using S = svc::LocalCaptureStatus;
  const std::vector<std::pair<std::optional<S>, std::string>> cases = {
      {std::nullopt, "Initializing"}, {S{S::Initializing{}}, "Initializing"}, {S{S::Ready{}}, "Ready"},
      {S{S::Ready{}}, "Ready"},  // repeated: sent again
      {S{S::Recording{2.5}}, "Recording { time: 2.5 }"}, {S{S::Paused{3.0}}, "Paused { time: 3.0 }"}};
  for (const auto& [status, recorder] : cases) {
    SCOPED_TRACE(recorder);
    f.publish(E{E::StatusUpdate{status}});
    EXPECT_EQ(f.next_command(), "recorder.status.update " + recorder);
  }
  // Previews change nothing.
  f.publish(E{E::PreviewVideoSample{"d1", nullptr}});
  EXPECT_TRUE(f.queued_commands().empty());
}

// A preview alone reports once a second as well: until the recorder opens, only a status that
// differs from the one before reaches the store; from its opening on every report does, also
// those of a service started again after a crash. Each step ends on a report that goes on,
// so that the actor has handled the step before the recorder opens or closes.
TEST(RecordingActor, UntilTheRecorderOpensOnlyTheStatusChangesReachTheStore) {
  using S = svc::LocalCaptureStatus;
  struct Step {
    bool open;
    std::vector<E> reports;
    std::vector<std::string> sent;
  };
  const auto report = [](std::optional<S> status) { return E{E::StatusUpdate{std::move(status)}}; };
  const S initializing{S::Initializing{}};
  const S ready{S::Ready{}};
  const std::vector<Step> steps = {
      {false,
       {report(initializing), report(initializing), report(ready), report(ready), report(ready), report(std::nullopt),
        report(initializing), report(ready)},
       {"Initializing", "Ready", "Initializing", "Ready"}},
      {true,
       {report(ready), report(ready), E{E::ServiceCrashed{}}, report(std::nullopt), report(initializing),
        report(initializing), report(ready), report(ready)},
       {"Ready", "Ready", "Initializing", "Initializing", "Initializing", "Ready", "Ready"}},
      // Closed again; a recording's time moves on with every report.
      {false,
       {report(ready), report(S{S::Recording{1.0}}), report(S{S::Recording{2.0}}), report(S{S::Paused{2.5}}),
        report(S{S::Paused{2.5}}), report(ready)},
       {"Recording { time: 1.0 }", "Recording { time: 2.0 }", "Paused { time: 2.5 }", "Ready"}},
  };
  Fixture f;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    f.recorder_open->store(steps[i].open);
    for (const auto& event : steps[i].reports) f.publish(event);
    std::vector<std::string> expected;
    for (const auto& status : steps[i].sent) expected.push_back("recorder.status.update " + status);
    EXPECT_EQ(f.next_commands(expected.size()), expected);
  }
}

// A recorder recording take t1 of scene s1 of project p1, whose three clips show m1, m2, m3,
// with a source d1 named "Screen 1" and a microphone (the machine lacks nothing).
Root recording_state(RecorderStatus status, bool with_take = true) {
  Root root;
  add_sources(root, {detected("d1", kDisplay, true, "Screen 1"), detected("mic1", kMicrophone, true, "Desk mic")});
  Project p = project_with("p1", {});
  Scene scene;
  scene.id = "s1";
  Take take;
  take.id = "t1";
  for (int i = 1; i <= 3; ++i) {
    Clip clip;
    clip.id = "c" + std::to_string(i);
    clip.media = "m" + std::to_string(i);
    take.clips.emplace(clip.id, clip);
  }
  scene.takes.emplace(take.id, take);
  p.scenes.emplace(scene.id, scene);
  root.projects.emplace(p.id, p);
  root.recorder.status = std::move(status);
  root.recorder.active_target = RecorderTarget{"p1", "s1", {}};
  if (with_take) root.recorder.active_take = "t1";
  return root;
}

// The next start-recovery request's media id, waiting at most 5 s ("" when none came).
std::string next_recovered(tavmir_async::mpsc::Receiver<actors::recovery::RecoveryActorRequest>& requests) {
  auto got = run([](tavmir_async::mpsc::Receiver<actors::recovery::RecoveryActorRequest>& rx)
                     -> tavmir_async::Task<std::optional<actors::recovery::RecoveryActorRequest>> {
    try {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    } catch (const tavmir_async::Elapsed&) {
      co_return std::nullopt;
    }
  }(requests));
  if (!got) return "";
  const auto& start = std::get<actors::recovery::RecoveryActorRequest::StartRecovery>(got->value);
  return start.project_id + "/" + start.media_id;
}

TEST(RecordingActor, FinishedMediaBecomeReadyWithDurationsAndSynchronisedOffsets) {
  using U = svc::MediaUpdate;
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    bool synchronise;
    std::vector<U> updates;
    std::vector<std::string> commands;
    std::vector<std::string> lines;
    bool held = true;  // the store holds the take
    std::vector<std::string> recovered = {};
    // Media whose stored file is there, media whose file went while it was written, and
    // media whose file no sample reached.
    std::vector<std::string> written = {};
    std::vector<std::string> removed = {};
    std::vector<std::string> empty = {};
  };
  const std::vector<Case> cases = {
      {"empty", true, {}, {}, {}},
      {"offset and duration",
       true,
       {{"d1", "m1", 0.25, 12.5, none}},
       {"clip.start_offset.update_all_for_media m1 0.25 @p1", "media.status.update Ready @p1/m1",
        "media.duration.update 12.5 @p1/m1"},
       {"Received media offset 0.25 for media m1", "Received media duration 12.5 for media m1"}},
      {"synchronisation off",
       false,
       {{"d1", "m1", 0.25, 12.5, none}},
       {"media.status.update Ready @p1/m1", "media.duration.update 12.5 @p1/m1"},
       {"Received media offset 0.25 for media m1",
        "Not using source timestamp offset for sync as it's disabled in settings",
        "Received media duration 12.5 for media m1"}},
      {"offset only", true, {{"d1", "m1", 0.25, std::nullopt, none}},
       {"clip.start_offset.update_all_for_media m1 0.25 @p1"}, {}},
      {"offset only, off", false, {{"d1", "m1", 0.25, std::nullopt, none}}, {}, {}},
      {"duration only", true, {{"d1", "m2", std::nullopt, 3.0, none}},
       {"media.status.update Ready @p1/m2", "media.duration.update 3 @p1/m2"}, {}},
      // A failure: the service could not finish its file, which keeps what was written; the
      // medium is over, and its file is repaired (not made an error).
      {"a file that could not be finished", true,
       {{"d1", "m2", 0.5, 3.0, none}, {"d2", "m3", std::nullopt, std::nullopt, "the drive is full"}},
       {"clip.start_offset.update_all_for_media m2 0.5 @p1", "media.status.update Ready @p1/m2",
        "media.duration.update 3 @p1/m2"},
       {"Received media offset 0.5 for media m2", "Received media duration 3 for media m2",
        "The file of media m3 could not be finished (the drive is full): it is repaired from what it holds"},
       true, {"p1/m3"}},
      // A take that a command took out of the store: its updates are sent all the same
      // (the store drops them), and said; nothing is repaired.
      {"take no longer held", true,
       {{"d1", "m1", std::nullopt, 3.0, none}, {"d2", "m3", std::nullopt, std::nullopt, "the drive is full"}},
       {"media.status.update Ready @p1/m1", "media.duration.update 3 @p1/m1"},
       {"Received media updates for take t1 of scene s1 in project p1, which the store no longer holds",
        "Received media duration 3 for media m1"}, false},
      // Its length is of a file that is no more: never `Ready`.
      {"a file removed while it was written", true,
       {{"d1", "m1", std::nullopt, 3.0, none}, {"d2", "m2", std::nullopt, 2.0, none}},
       {"media.status.update Error { error: \"No media file found for media: m1\" } @p1/m1",
        "media.status.update Ready @p1/m2", "media.duration.update 2 @p1/m2"},
       {"No media file found for media: m1", "Received media duration 2 for media m2"}, true, {}, {"m2"}, {"m1"}},
      // A failed medium without its file (a source whose capture had ended) or with an empty
      // one (a take stopped before its first picture): nothing to repair, it is an error that
      // says why.
      {"a failure without a file", true,
       {{"d1", "m1", std::nullopt, std::nullopt, "its source could not be captured"},
        {"d2", "m2", std::nullopt, std::nullopt, "no sample came"}},
       {"media.status.update Error { error: \"Nothing of media m1 was recorded: its source could not be captured\" } "
        "@p1/m1",
        "media.status.update Error { error: \"Nothing of media m2 was recorded: no sample came\" } @p1/m2"},
       {"Nothing of media m1 was recorded: its source could not be captured",
        "Nothing of media m2 was recorded: no sample came"},
       true, {}, {}, {"m1"}, {"m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Root root = recording_state(RecorderStatus::Recording{1.0});
    if (!c.held) root.projects.at("p1").scenes.at("s1").takes.clear();
    root.settings.use_source_timestamps_synchronization = c.synchronise;
    tavmir_test_support::TempDir medias;
    for (const auto* ids : {&c.written, &c.removed, &c.empty}) {
      for (const auto& id : *ids) {
        const auto file = medias / (id + ".mp4");
        if (ids == &c.written) tavmir_test_support::write_file(file, "a recording");
        if (ids == &c.empty) tavmir_test_support::write_file(file, "");
        Media& media = root.projects.at("p1").medias[id];
        media.id = id;
        media.location = file.string();
      }
    }
    f.set(root);
    f.publish(E{E::MediasFinalized{c.updates, {"p1", "s1", "t1"}}});
    EXPECT_EQ(f.next_commands(c.commands.size()), c.commands);
    std::vector<std::string> recovered;
    for (std::size_t i = 0; i < c.recovered.size(); ++i) recovered.push_back(next_recovered(*f.recovery_rx));
    EXPECT_EQ(recovered, c.recovered);
    EXPECT_TRUE(f.queued_commands().empty());
    EXPECT_FALSE(f.recovery_rx->try_recv().has_value());
    if (!c.lines.empty()) {
      EXPECT_EQ(f.lines(), c.lines);
    }
  }
}

// A take whose bundle folder was not at its path when it ended (renamed, its drive unmounted
// lazily), its files written whole all the same: its media are `Recovering`, the finished
// one with its length, the user is told, and the files are looked for again once a second.
// Back, the finished one is `Ready` and the failed one repaired, and the notice says so;
// not back within the minute, both are errors of a missing file (which the next open looks
// at again); a close meanwhile leaves them as they are, for its next open to repair, and so
// does a close and an open of the project between two looks.
TEST(RecordingActor, AFileWhoseFolderWentIsLookedForAgain) {
  const std::string error = "media.status.update Error { error: \"No media file found for media: ";
  struct Case {
    std::string name;
    int back_at = 0;     // the folder comes back in this pause
    int closing_at = 0;  // the project's close begins in this pause (-1: before the stop)
    int reopened_at = 0;  // the project is closed and opened again in this pause
    std::vector<std::string> after;
    std::vector<std::string> recovered;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"back", 3, 0, 0, {"media.status.update Ready @p1/m1", "notification.update Project folder is back: \"P\" is back at "},
       {"p1/m2"}, 3},
      {"never back", 0, 0, 0, {error + "m1\" } @p1/m1", error + "m2\" } @p1/m2"}, {}, 60},
      {"closed meanwhile", 0, 2, 0, {}, {}, 2},
      {"closing at the stop", 0, -1, 0, {}, {}, 0},  // told all the same
      {"closed and opened again between two looks, then back", 2, 0, 2, {}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    tavmir_test_support::TempDir tmp;
    const fs::path bundle = tmp / "P.tvprojbundle";
    const fs::path moved = tmp / "moved";
    Root root = recording_state(RecorderStatus::Recording{1.0});
    Project& project = root.projects.at("p1");
    project.name = "P";
    for (const char* id : {"m1", "m2"}) {
      tavmir_test_support::write_file(bundle / "medias" / (std::string(id) + ".mp4"), "a recording");
      project.medias[id].id = id;
      project.medias[id].location = (bundle / "medias" / (std::string(id) + ".mp4")).string();
    }
    fs::rename(bundle, moved);
    project.closing = c.closing_at < 0;
    f.set(root);
    f.clock.on_pause = [&](int pause) -> tavmir_async::Task<void> {
      if (pause == c.back_at) fs::rename(moved, bundle);
      if (pause == c.closing_at) {
        Root closing = root;
        closing.projects.at("p1").closing = true;
        GenericCommand command = set_state(closing);
        co_await f.store.apply_command(std::move(command));
      }
      if (pause == c.reopened_at) {
        RootPatch closed;
        closed.projects_mremove.push_back("p1");
        RootPatch opened;
        opened.projects_minsert.emplace("p1", root.projects.at("p1"));
        for (auto* change : {&closed, &opened}) {
          GenericCommand command = patches_command({GenericPatch{PatchKind::Root{*change}, Scope::Root{}}}, std::nullopt);
          co_await f.store.apply_command(std::move(command));
        }
      }
    };
    f.publish(E{E::MediasFinalized{{{"d1", "m1", std::nullopt, 3.0, std::nullopt}, {"d2", "m2", std::nullopt, std::nullopt,
                                                                                    "the drive is full"}},
                                   {"p1", "s1", "t1"}}});
    EXPECT_EQ(f.next_commands(4),
              (std::vector<std::string>{
                  "media.status.update Recovering { progress: 0.0 } @p1/m1", "media.duration.update 3 @p1/m1",
                  "media.status.update Recovering { progress: 0.0 } @p1/m2",
                  "notification.create Project folder moved during a recording: \"P\" was not at " + bundle.string() +
                      " when its take ended (moved, or its drive unmounted). Its recordings are kept once it is back "
                      "there, at the latest when the project is opened again."}));
    std::vector<std::string> after = f.next_commands(c.after.size());
    // The notice's end names the folder.
    for (auto& command : after) {
      if (command.starts_with("notification.update")) {
        EXPECT_EQ(command, c.after.back() + bundle.string() + ", with the recordings of its take.");
        command = c.after.back();
      }
    }
    EXPECT_EQ(after, c.after);
    std::vector<std::string> recovered;
    for (std::size_t i = 0; i < c.recovered.size(); ++i) recovered.push_back(next_recovered(*f.recovery_rx));
    EXPECT_EQ(recovered, c.recovered);
    EXPECT_TRUE(f.queued_commands().empty());
    EXPECT_FALSE(f.recovery_rx->try_recv().has_value());
    EXPECT_EQ(f.clock.pauses, c.pauses);
  }
}

TEST(RecordingActor, AClosedCommandQueueEndsTheUpdatesOfThatEvent) {
  Fixture f(1);
  f.set(recording_state(RecorderStatus::Recording{1.0}));
  f.publish(E{E::MediasFinalized{{{"d1", "m1", 0.5, 1.0, std::nullopt},
                                  {"d2", "m2", 0.5, 2.0, std::nullopt},
                                  {"d3", "m3", 0.5, 3.0, std::nullopt}},
                                 {"p1", "s1", "t1"}}});
  EXPECT_EQ(f.next_commands(3),
            (std::vector<std::string>{"clip.start_offset.update_all_for_media m1 0.5 @p1",
                                      "media.status.update Ready @p1/m1", "media.duration.update 1 @p1/m1"}));
  f.commands_rx.reset();
  auto lines = f.wait_lines(5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to handle local capture actor event: channel closed"), 1);
  for (const auto& line : lines) EXPECT_EQ(line.find("m3"), std::string::npos) << line;
}

TEST(RecordingActor, MediaReportsSurviveAFloodOfPreviews) {
  // The command queue is full, so the actor is held up while 200 previews go by; the
  // finished media still arrive, and falling behind on the previews is not even seen.
  Fixture f(1);
  f.set(recording_state(RecorderStatus::Recording{1.0}));
  auto previews = f.events.subscribe();  // a preview reader, as the source preview actor
  f.publish(E{E::StatusUpdate{std::nullopt}});
  f.publish(E{E::StatusUpdate{std::nullopt}});
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 200; ++i) f.events.send(E{E::PreviewVideoSample{"d1", nullptr}});
  f.publish(E{E::MediasFinalized{{{"d1", "m1", std::nullopt, 4.0, std::nullopt}}, {"p1", "s1", "t1"}}});
  EXPECT_EQ(f.next_commands(4), (std::vector<std::string>{"recorder.status.update Initializing",
                                                          "recorder.status.update Initializing",
                                                          "media.status.update Ready @p1/m1",
                                                          "media.duration.update 4 @p1/m1"}));
  EXPECT_TRUE(f.lines().size() == 1);  // the duration line only
}

TEST(RecordingActor, FallingBehindTheReportsIsLoggedWithTheLoss) {
  // The actor is held up by a full command queue while 300 reports go by; what it lost is
  // logged (once, or twice when it took one in the middle of the burst) and it goes on.
  Fixture f(1);
  for (int i = 0; i < 300; ++i) f.publish(E{E::StatusUpdate{std::nullopt}});
  std::size_t received = 0;
  while (!f.next_command(300ms).empty()) ++received;
  const std::string prefix = "Local capture actor packet channel lagged by ";
  std::size_t lost = 0;
  const auto lines = f.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(" packets")) << line;
    lost += std::stoul(line.substr(prefix.size()));
  }
  EXPECT_LE(lines.size(), 2u);
  EXPECT_EQ(received + lost, 300u);
}


E error_event(std::optional<std::string> source) {
  return E{E::ErrorPacket{std::move(source), std::make_shared<const svc::LocalCaptureError>(
                                                 svc::LocalCaptureError{svc::LocalCaptureError::ReadySourcePacketTimeout{}})}};
}

TEST(RecordingActor, AnErrorDuringARecordingAsksOnceWhetherToStop) {
  const std::string named =
      "An error occurred while recording 'Screen 1'. We recommend stopping the recording to avoid data loss. Do you "
      "want to stop the recording?";
  const std::string general =
      "An error occurred while recording. We recommend stopping the recording to avoid data loss. Do you want to "
      "stop the recording?";
  struct Case {
    std::string name;
    std::optional<std::string> source;
    dialog::MessageDialogChoice::Kind answer;
    std::string text;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"named, Yes", "d1", dialog::MessageDialogChoice::Kind::Yes, named,
       {"request.recorder.stop_recording preview=true close=true"}},
      {"unknown source, No", "nowhere", dialog::MessageDialogChoice::Kind::No, general, {}},
      {"no source, closed", std::nullopt, dialog::MessageDialogChoice::Kind::Cancel, general, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dialogs->answer = c.answer;
    f.set(recording_state(RecorderStatus::Recording{1.0}));
    f.publish(error_event(c.source));
    f.publish(error_event(c.source));  // the second of the same recording is dropped
    EXPECT_EQ(f.next_commands(c.commands.size()), c.commands);
    EXPECT_TRUE(f.queued_commands().empty());
    std::lock_guard lock(f.dialogs->mutex);
    ASSERT_EQ(f.dialogs->shown.size(), 1u);
    const auto& box = f.dialogs->shown[0];
    EXPECT_EQ(box, (dialog::MessageDialog{"Tavmir recording error", c.text, true, dialog::MessageDialogLevel::Error,
                                          dialog::DialogButtons::YesNo}));
    EXPECT_EQ(f.usage_events(), std::vector<std::string>{"recording.local_capture.error"});
    const std::string source_text = c.source ? "Some(\"" + *c.source + "\")" : "None";
    EXPECT_EQ(f.lines(), std::vector<std::string>{"Recording error occurred (source: " + source_text +
                                                  "): ReadySourcePacketTimeout"});
  }

  // Paused or Ready: nothing at all. A new recording asks again.
  Fixture f;
  for (auto status : {RecorderStatus{RecorderStatus::Paused{1.0}}, RecorderStatus{RecorderStatus::Ready{}}}) {
    f.set(recording_state(status));
    f.publish(error_event("d1"));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.lines().empty());
  EXPECT_TRUE(f.usage_events().empty());
  f.set(recording_state(RecorderStatus::Recording{1.0}));
  f.publish(error_event("d1"));
  f.publish(error_event("d1"));
  for (int i = 0; i < 500 && f.usage_events().empty(); ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  svc::LocalCaptureRecordingOptions options;
  f.request(R{R::StartRecording{{}, options}});
  EXPECT_EQ(f.next_capture_request(), "StartRecording");
  f.publish(error_event("d1"));
  for (int i = 0; i < 500 && f.usage_events().size() < 3; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.usage_events(), (std::vector<std::string>{"recording.local_capture.error", "recording.started",
                                                        "recording.local_capture.error"}));
}

// Boxes that stay open until the test answers them Yes; `closable` ones also go when the
// program closes them (answering Cancel), as the native ones do.
class HeldDialogs final : public dialog::Dialogs {
 public:
  explicit HeldDialogs(bool closable) : closable_(closable) {}
  tavmir_async::Task<dialog::MessageDialogChoice> show_message_dialog(dialog::MessageDialog box) const override {
    co_return co_await show_closable_message_dialog(std::move(box), tavmir_async::CancellationToken());
  }
  tavmir_async::Task<dialog::MessageDialogChoice> show_closable_message_dialog(
      dialog::MessageDialog, tavmir_async::CancellationToken closed) const override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(closed);
    }
    const tavmir_async::CancellationToken never;
    using tavmir_async::branch;
    auto next = co_await tavmir_async::select(branch<"closed">((closable_ ? closed : never).cancelled_op()),
                                              branch<"yes">(yes.cancelled_op()));
    dialog::MessageDialogChoice choice;
    choice.kind = next.is<"yes">() ? dialog::MessageDialogChoice::Kind::Yes : dialog::MessageDialogChoice::Kind::Cancel;
    std::lock_guard lock(mutex_);
    ++answered_;
    co_return choice;
  }
  // The tokens of the boxes shown, in order.
  std::vector<tavmir_async::CancellationToken> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  tavmir_async::CancellationToken yes;  // answers every box open Yes

 private:
  bool closable_;
  mutable std::mutex mutex_;
  mutable std::vector<tavmir_async::CancellationToken> shown_;
  mutable std::size_t answered_ = 0;
};

// A take's error box is about that take: it closes when the take ends, and a Yes stops only
// that take. A box that could not be closed (or was answered just as its take ended),
// answered Yes during the next take, leaves that take recording.
TEST(RecordingActor, AnErrorBoxIsAboutOneTake) {
  using S = svc::LocalCaptureStatus;
  for (const bool closable : {true, false}) {
    SCOPED_TRACE(closable ? "closable" : "left open");
    auto boxes = std::make_shared<HeldDialogs>(closable);
    Fixture f(256, boxes);
    auto& handle = *f.handle;
    auto record = [&](const std::string& take) {
      Root root = recording_state(RecorderStatus::Ready{});
      root.recorder.active_take = take;
      f.set(root);
      ASSERT_TRUE(handle.start_gate()->try_claim());
      svc::LocalCaptureRecordingOptions options;
      options.context = {"p1", "s1", take};
      run(handle.send(R{R::StartRecording{{}, options}}));
      EXPECT_EQ(f.next_capture_request(), "StartRecording");
      f.publish(E{E::RecordingStartSent{options.context}});
      f.publish(E{E::StatusUpdate{S{S::Recording{0.5}}}});
      EXPECT_EQ(f.next_command(), "recorder.status.update Recording { time: 0.5 }");
      f.status(RecorderStatus::Recording{0.5});
    };
    ASSERT_NO_FATAL_FAILURE(record("t1"));
    f.publish(error_event("d1"));
    for (int i = 0; i < 2500 && boxes->shown().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(boxes->shown().size(), 1u);
    // The take is stopped without an answer: its box closes (where it can be closed).
    f.publish(E{E::StatusUpdate{S{S::Ready{}}}});
    EXPECT_EQ(f.next_command(), "recorder.status.update Ready");
    for (int i = 0; i < 2500 && !boxes->shown()[0].is_cancelled(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(boxes->shown()[0].is_cancelled());
    if (closable) {
      for (int i = 0; i < 2500 && boxes->answered() < 1; ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(boxes->answered(), 1u);
    }
    // The next take records; the old box, still open where it could not be closed, is
    // answered Yes: nothing stops the next take.
    ASSERT_NO_FATAL_FAILURE(record("t2"));
    boxes->yes.cancel();
    for (int i = 0; i < 2500 && boxes->answered() < 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(f.queued_commands().empty());
    const auto lines = f.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The take that the recording error asked about (t1) has ended: nothing to stop"),
              closable ? 0 : 1);
    // The next take's own box, answered Yes, stops it.
    f.publish(error_event("d1"));
    EXPECT_EQ(f.next_command(), "request.recorder.stop_recording preview=true close=true");
    EXPECT_EQ(boxes->shown().size(), 2u);
  }
}

// A source whose file cannot be written (a full drive) is an error of that source, which the
// box names with why; the recording of the others goes on until the user stops it.
TEST(RecordingActor, AFileThatCannotBeWrittenIsToldWithWhy) {
  Fixture f;
  f.dialogs->answer = dialog::MessageDialogChoice::Kind::Yes;
  f.set(recording_state(RecorderStatus::Recording{1.0}));
  const std::string why = svc::recording_file_failure_text("the drive is full");
  f.publish(E{E::ErrorPacket{"d1", std::make_shared<const svc::LocalCaptureError>(
                                       svc::LocalCaptureError{svc::LocalCaptureError::Other{why}})}});
  EXPECT_EQ(f.next_command(), "request.recorder.stop_recording preview=true close=true");
  std::lock_guard lock(f.dialogs->mutex);
  ASSERT_EQ(f.dialogs->shown.size(), 1u);
  EXPECT_EQ(f.dialogs->shown[0].text,
            "An error occurred while recording 'Screen 1': its file could not be written, the drive is full. We "
            "recommend stopping the recording to avoid data loss. Do you want to stop the recording?");
  EXPECT_EQ(rec::recording_error_text(std::nullopt, "the drive is full"),
            "An error occurred while recording: its file could not be written, the drive is full. We recommend "
            "stopping the recording to avoid data loss. Do you want to stop the recording?");
}

// A source that leaves pictures out for its budget still records: that notice goes to its
// diagnostics only, and the first real error of the recording is the one that asks.
TEST(RecordingActor, PicturesLeftOutForTheBudgetAskNothing) {
  Fixture f;
  f.dialogs->answer = dialog::MessageDialogChoice::Kind::No;
  f.set(recording_state(RecorderStatus::Recording{1.0}));
  f.publish(E{E::ErrorPacket{"d1", std::make_shared<const svc::LocalCaptureError>(svc::LocalCaptureError{
                                       svc::LocalCaptureError::Other{"Leaving out pictures of screen Display: its "
                                                                     "frames hold their budget (110 of 153 left out in "
                                                                     "3.017 s)"}})}});  // as the service sends it
  f.publish(error_event("d1"));  // handled after the notice: once it has asked, the notice is behind it
  for (int i = 0; i < 2500 && f.usage_events().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(f.usage_events(), std::vector<std::string>{"recording.local_capture.error"});
  EXPECT_EQ(f.lines(), std::vector<std::string>{"Recording error occurred (source: Some(\"d1\")): ReadySourcePacketTimeout"});
  for (int i = 0; i < 2500; ++i) {
    {
      std::lock_guard lock(f.dialogs->mutex);
      if (!f.dialogs->shown.empty()) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard lock(f.dialogs->mutex);
  EXPECT_EQ(f.dialogs->shown.size(), 1u);
}

TEST(RecordingActor, ACrashDuringARecordingStopsItAndRecoversTheTakesMedia) {
  struct Case {
    std::string name;
    RecorderStatus status;
    bool with_take;
    bool recovery_open;
    std::vector<std::string> recovered;
    std::vector<std::string> lines;
    bool moved = false;  // the recorder's target points at another project
  };
  const std::string crashed =
      "Local capture service crashed while recording is in progress, stopping recording and attempting recovery";
  const std::vector<Case> cases = {
      {"recording", RecorderStatus::Recording{1.0}, true, true, {"m1", "m2", "m3"}, {crashed}},
      // The take is recovered where it is, wherever the target points.
      {"the target moved", RecorderStatus::Recording{1.0}, true, true, {"m1", "m2", "m3"}, {crashed}, true},
      // Paused counts: the recording would otherwise never stop nor its media be recovered.
      {"paused", RecorderStatus::Paused{1.0}, true, true, {"m1", "m2", "m3"}, {crashed}},
      {"recovery gone", RecorderStatus::Recording{1.0}, true, false, {},
       {crashed, "Failed to start recovery for media m1: channel closed",
        "Failed to start recovery for media m2: channel closed", "Failed to start recovery for media m3: channel closed"}},
      {"no active take", RecorderStatus::Recording{1.0}, false, true, {},
       {crashed, "Unable to start recovery process, no active target found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.recovery_open) f.recovery_rx.reset();
    Root root = recording_state(c.status, c.with_take);
    if (c.moved) root.recorder.active_target = RecorderTarget{"p2", "s9", {}};
    f.set(root);
    f.publish(E{E::ServiceCrashed{}});
    EXPECT_EQ(f.next_command(), "request.recorder.stop_recording preview=true close=true");
    std::vector<std::string> recovered;
    if (c.recovery_open) {
      for (std::size_t i = 0; i < c.recovered.size(); ++i) {
        auto got = run([](tavmir_async::mpsc::Receiver<actors::recovery::RecoveryActorRequest>& rx)
                           -> tavmir_async::Task<std::optional<actors::recovery::RecoveryActorRequest>> {
          co_return co_await tavmir_async::timeout(5s, rx.recv());
        }(*f.recovery_rx));
        if (got) {
          auto& start = std::get<actors::recovery::RecoveryActorRequest::StartRecovery>(got->value);
          EXPECT_EQ(start.project_id, "p1");
          recovered.push_back(start.media_id);
        }
      }
    }
    EXPECT_EQ(recovered, c.recovered);
    EXPECT_EQ(f.wait_lines(c.lines.size()), c.lines);
    EXPECT_EQ(f.usage_events(), std::vector<std::string>{"recording.local_capture.crashed"});
  }

  // Ready: nothing.
  Fixture f;
  f.set(recording_state(RecorderStatus::Ready{}));
  f.publish(E{E::ServiceCrashed{}});
  EXPECT_TRUE(f.queued_commands().empty());
  EXPECT_TRUE(f.lines().empty());
  EXPECT_FALSE(f.recovery_rx->try_recv().has_value());
}

// The stop clears the active take before the service has finished the files: a crash then
// recovers the take being stopped, but for the media the service reported finished, and
// asks for no second stop.
TEST(RecordingActor, ACrashDuringTheStopRecoversTheTakeBeingStopped) {
  struct Case {
    std::vector<std::string> finished;
    std::vector<std::string> recovered;
  };
  const std::vector<Case> cases = {
      {{"m2"}, {"m1", "m3"}},
      {{"m1", "m2", "m3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recovered.size());
    Fixture f;
    f.set(recording_state(RecorderStatus::Recording{1.0}));
    svc::LocalCaptureRecordingOptions options;
    options.context = {"p1", "s1", "t1"};
    f.request(R{R::StartRecording{{SourceSpec{"d1", std::nullopt}}, options}});
    EXPECT_EQ(f.next_capture_request(), "StartRecording");
    // The stop's effect has cleared the active take; the service reports some media.
    f.set(recording_state(RecorderStatus::Recording{2.0}, false));
    std::vector<svc::MediaUpdate> updates;
    for (const auto& media : c.finished) {
      updates.push_back(svc::MediaUpdate{"d1", media, std::nullopt, 2.5, std::nullopt});
    }
    f.publish(E{E::MediasFinalized{updates, {"p1", "s1", "t1"}}});
    EXPECT_EQ(f.next_commands(2 * updates.size()).size(), 2 * updates.size());
    f.publish(E{E::ServiceCrashed{}});
    std::vector<std::string> recovered;
    for (std::size_t i = 0; i < c.recovered.size(); ++i) {
      auto got = run([](tavmir_async::mpsc::Receiver<actors::recovery::RecoveryActorRequest>& rx)
                         -> tavmir_async::Task<std::optional<actors::recovery::RecoveryActorRequest>> {
        co_return co_await tavmir_async::timeout(5s, rx.recv());
      }(*f.recovery_rx));
      if (got) recovered.push_back(std::get<actors::recovery::RecoveryActorRequest::StartRecovery>(got->value).media_id);
    }
    EXPECT_EQ(recovered, c.recovered);
    auto lines = f.wait_lines(c.finished.size() + 1);
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("Received media duration "); });
    EXPECT_EQ(lines, std::vector<std::string>{"Local capture service crashed while recording is in progress, stopping "
                                              "recording and attempting recovery"});
    EXPECT_TRUE(f.queued_commands().empty());
    EXPECT_FALSE(f.recovery_rx->try_recv().has_value());
  }
}

// Every event in every state of a start: where it goes, and why a start that it refuses did
// not start. What a state does not expect leaves it (the end of the session a start
// replaced, a crash of an older service, a status before the answer).
TEST(RecordingStart, EveryEventInEveryState) {
  using S = rec::StartState;
  using Ev = rec::StartEvent;
  struct Row {
    S state;
    std::vector<std::pair<Ev, std::string>> next;  // "<state>" or "Refused: <reason>"
  };
  const std::string unanswered = "Refused: " + std::string(rec::kUnanswered);
  const std::vector<Row> table = {
      {S::Waiting,
       {{Ev::Sent, "Sent"}, {Ev::Refused, "Refused"}, {Ev::Records, "Waiting"}, {Ev::NotRecording, "Waiting"},
        {Ev::SessionEnded, "Waiting"}, {Ev::ServiceCrashed, "Waiting"}, {Ev::Superseded, unanswered}}},
      {S::Sent,
       {{Ev::Sent, "Sent"}, {Ev::Refused, "Refused"}, {Ev::Records, "Recording"}, {Ev::NotRecording, "Sent"},
        {Ev::SessionEnded, "Refused: " + std::string(rec::kSessionEndedBeforeStart)},
        {Ev::ServiceCrashed, "Refused: " + std::string(rec::kServiceGoneBeforeStart)}, {Ev::Superseded, unanswered}}},
      {S::Recording,
       {{Ev::Sent, "Recording"}, {Ev::Refused, "Recording"}, {Ev::Records, "Recording"}, {Ev::NotRecording, "Ended"},
        {Ev::SessionEnded, "Ended"}, {Ev::ServiceCrashed, "Ended"}, {Ev::Superseded, "Recording"}}},
  };
  const std::vector<Ev> events = {Ev::Sent,         Ev::Refused,        Ev::Records,   Ev::NotRecording,
                                  Ev::SessionEnded, Ev::ServiceCrashed, Ev::Superseded};
  for (const auto& row : table) {
    ASSERT_EQ(row.next.size(), events.size());
    for (const auto& [event, expected] : row.next) {
      SCOPED_TRACE(std::string(rec::name_of(row.state)) + " on " + std::string(rec::name_of(event)));
      const rec::StartStep step = rec::next_step(row.state, event);
      std::string got(rec::name_of(step.next));
      if (step.reason) got += ": " + std::string(*step.reason);
      EXPECT_EQ(got, expected);
    }
  }
  for (const auto over : {S::Refused, S::Ended}) {
    EXPECT_TRUE(rec::is_over(over));
    for (const auto event : events) EXPECT_EQ(rec::next_step(over, event).next, over);
  }
}

// A start holds the gate of the starts from the effect's claim until it is over, and every
// road out of it ends on its take. Refused (its service's refusal, the end of its session or
// of its service once it was sent, a stop before it was handed over, the local capture actor
// gone): its media are errors with the reason, it is no longer the active take, the gate
// opens. Answered with a recording (or a report on its media), the gate stays closed until a
// status of no recording. The end of the session it replaced, before it was sent, is no
// answer. A stop that reached it before it recorded leaves the take's end to the actor.
TEST(RecordingActor, EveryRoadOutOfAStartEndsOnItsTake) {
  using S = svc::LocalCaptureStatus;
  const std::string busy = "Requested to start recording, but a recording session is already active";
  const auto failed = [](const std::string& why, const std::string& media) {
    return "media.status.update Error { error: \"" + why + "\" } @p1/" + media;
  };
  // Its media say why, and so does a notification, but for the user's own stop.
  const auto refused_with = [&](const std::string& why, bool active = true) {
    const std::string error = "Recording did not start: " + why;
    std::vector<std::string> out{failed(error, "m1"), failed(error, "m2")};
    if (why != rec::kStoppedBeforeStart) out.push_back("notification.create Recording did not start: " + why);
    if (active) out.push_back("recorder.active_take.update null");
    return out;
  };
  const auto status = [](std::optional<S> s) { return E{E::StatusUpdate{std::move(s)}}; };
  const E sent{E::RecordingStartSent{{"p1", "s1", "t1"}}};
  struct Case {
    std::string name;
    std::vector<E> events;  // none and `gone`: the local capture actor has gone
    std::vector<std::string> commands;
    bool answered = true;
    bool records = false;  // answered with a recording
    std::string active_take = "t1";
    bool stopped = false;  // a stop reached it in the gate before its hand-over
    bool gone = false;
    bool stopped_while_sent = false;  // the stop came after its hand-over
  };
  const auto refusal = E{E::ErrorPacket{std::nullopt, std::make_shared<const svc::LocalCaptureError>(
                                                          svc::LocalCaptureError{svc::LocalCaptureError::Other{busy}})}};
  const std::vector<Case> cases = {
      {"recording", {sent, status(S{S::Recording{0.1}})}, {"recorder.status.update Recording { time: 0.1 }"}, true,
       true},
      {"paused", {sent, status(S{S::Paused{0.1}})}, {"recorder.status.update Paused { time: 0.1 }"}, true, true},
      {"its media reported", {sent, E{E::MediasFinalized{{}, {"p1", "s1", "t1"}}}}, {}, true, true},
      {"another take's media reported", {sent, E{E::MediasFinalized{{}, {"p1", "s1", "t0"}}}}, {}, false},
      {"refused", {sent, refusal}, refused_with(busy)},
      {"refused before it was sent", {refusal}, refused_with(busy)},
      {"refused, another take active", {sent, refusal}, refused_with(busy, false), true, false, "t2"},
      // The previewing session that the start replaced ends, then its own comes up.
      {"the session it replaced ends",
       {status(std::nullopt), E{E::ServiceCrashed{}}, sent, status(S{S::Initializing{}})},
       {"recorder.status.update Initializing", "recorder.status.update Initializing"}, false},
      {"its session ends", {sent, status(std::nullopt)},
       [&] {
         auto out = refused_with(std::string(rec::kSessionEndedBeforeStart));
         out.push_back("recorder.status.update Initializing");
         return out;
       }()},
      {"its service crashes", {sent, E{E::ServiceCrashed{}}}, refused_with(std::string(rec::kServiceGoneBeforeStart))},
      // The stop left the take's end to its start.
      {"stopped before its hand-over", {},
       [&] {
         auto out = refused_with(std::string(rec::kStoppedBeforeStart));
         out.push_back("take.ended_at.update");
         return out;
       }(),
       true, false, "t1", true},
      {"local capture actor gone", {}, refused_with("channel closed"), true, false, "t1", false, true},
      {"a ready status is no answer", {sent, status(S{S::Ready{}})}, {"recorder.status.update Ready"}, false},
      {"a source's error is no answer", {sent, error_event("d1")}, {}, false},
      // Stopped on its way, it recorded all the same: its recording's end is the take's.
      {"stopped, then it records", {sent, status(S{S::Recording{0.1}})},
       {"recorder.status.update Recording { time: 0.1 }"}, true, true, "t1", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Root root = recording_state(RecorderStatus::Ready{});
    root.recorder.active_take = c.active_take;
    f.set(root);
    const auto& gate = f.handle->start_gate();
    const auto claim = gate->try_claim();
    ASSERT_TRUE(claim);
    if (c.stopped) {
      EXPECT_TRUE(gate->stop_start());
    }
    svc::LocalCaptureRecordingOptions options;
    options.context = {"p1", "s1", "t1"};
    options.destination_ids = {{"d1", "m1"}, {"m-source", "m2"}};
    if (c.gone) f.capture_rx.reset();
    f.request(R{R::StartRecording{{}, options}});
    auto expected = c.commands;
    if (!c.stopped && !c.gone) {
      EXPECT_EQ(f.next_capture_request(), "StartRecording");
      if (c.stopped_while_sent) {
        EXPECT_TRUE(gate->stop_start());
        f.request(R{R::StopRecording{}});
        EXPECT_EQ(f.next_capture_request(), "StopRecording");
      }
      for (const auto& event : c.events) f.publish(event);
      // Handled after the answer: once its command is there, the answer has been taken. A
      // recording's marker is of a recording still.
      f.publish(E{E::StatusUpdate{c.records ? S{S::Recording{0.2}} : S{S::Initializing{}}}});
      expected.push_back(c.records ? "recorder.status.update Recording { time: 0.2 }"
                                   : "recorder.status.update Initializing");
    } else {
      EXPECT_FALSE(f.capture_rx && f.capture_rx->try_recv().has_value());
    }
    EXPECT_EQ(f.next_commands(expected.size()), expected);
    const bool opens = c.answered && !c.records;
    for (int i = 0; i < 2500 && opens && gate->holder(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(gate->holder(), opens ? std::nullopt : claim);
    EXPECT_EQ(gate->records(), c.records);
    if (c.records) {
      // The recording is over once the service is ready again; a take whose start was
      // stopped on its way is ended then.
      f.publish(E{E::StatusUpdate{S{S::Ready{}}}});
      std::vector<std::string> over;
      if (c.stopped_while_sent) over = {"recorder.active_take.update null", "take.ended_at.update"};
      over.push_back("recorder.status.update Ready");
      EXPECT_EQ(f.next_commands(over.size()), over);
      for (int i = 0; i < 2500 && gate->holder(); ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(gate->holder(), std::nullopt);
      EXPECT_FALSE(gate->records());
    }
    EXPECT_TRUE(f.queued_commands().empty());
    std::lock_guard lock(f.dialogs->mutex);
    EXPECT_TRUE(f.dialogs->shown.empty());
  }
}

// Two starts in one go, the second after the service has answered the first with a
// recording but before the command actor has put that status into the store, which still
// shows the recorder ready: the second is refused before it makes anything, and a start
// goes again once the service no longer records.
TEST(RecordingActor, ASecondStartBeforeTheStoreHasTheRecordingMakesNoTake) {
  using S = svc::LocalCaptureStatus;
  Fixture f;
  f.set(recording_state(RecorderStatus::Ready{}, false));
  const auto& gate = f.handle->start_gate();
  const auto claim = gate->try_claim();
  ASSERT_TRUE(claim);
  svc::LocalCaptureRecordingOptions options;
  options.context = {"p1", "s1", "t1"};
  options.destination_ids = {{"d1", "m1"}};
  f.request(R{R::StartRecording{{}, options}});
  EXPECT_EQ(f.next_capture_request(), "StartRecording");
  f.publish(E{E::RecordingStartSent{options.context}});
  f.publish(E{E::StatusUpdate{S{S::Recording{0.1}}}});
  // The actor has taken the answer; the status waits in the command queue, unapplied.
  EXPECT_EQ(f.next_commands(1), std::vector<std::string>{"recorder.status.update Recording { time: 0.1 }"});

  auto [ptx, prx] = tavmir_async::mpsc::channel<actors::project::ProjectActorRequest>(1);
  const actors::project::ProjectActorHandle projects(ptx, std::make_shared<tavmir_async::RwLock<actors::project::ProjectTable>>());
  auto [ctx, crx] = command::command_channel();
  auto second = [&] {
    return effect_outcome(command::effects::start_recording(f.store, *f.handle, projects, ctx, {&f.clock}));
  };
  EXPECT_EQ(second(), "Requested to start recording while a recording is in progress");
  EXPECT_FALSE(crx.try_recv().has_value());
  EXPECT_FALSE(f.capture_rx->try_recv().has_value());

  f.publish(E{E::StatusUpdate{S{S::Ready{}}}});
  EXPECT_EQ(f.next_commands(1), std::vector<std::string>{"recorder.status.update Ready"});
  for (int i = 0; i < 2500 && gate->holder(); ++i) std::this_thread::sleep_for(2ms);
  // Through the gate now: it goes on to the project, which this test has not opened.
  EXPECT_EQ(second(), "Project not found");
}

// The countdown's commands with the virtual time they were queued at: "0 countdown 3", ...
// Drained both by the test and from the actor's clock, so under a lock.
struct Timeline {
  explicit Timeline(Fixture& fixture) : f(fixture) {}
  Fixture& f;
  std::vector<std::string> kept;
  std::mutex mutex;
  void drain() {
    std::lock_guard lock(mutex);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.elapsed()).count();
    for (auto beeps = f.beeps(); beeps > 0; --beeps) kept.push_back(std::to_string(ms) + " beep");
    while (auto c = f.commands_rx->try_recv()) kept.push_back(std::to_string(ms) + " " + describe(*c));
  }
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    kept.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return kept;
  }
  // Drains until there are `n` entries, at most 5 s.
  void wait_for(std::size_t n) {
    for (int i = 0; i < 2500 && entries().size() < n; ++i) {
      std::this_thread::sleep_for(2ms);
      drain();
    }
  }
};

tavmir_async::Task<void> await_command(command::CommandReceiver& rx, Timeline& timeline, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto c = co_await tavmir_async::timeout(5s, rx.recv());
    if (c) timeline.add("actor " + describe(*c));
  }
}

TEST(RecordingCountdown, CountsDownWithBeepsThenStarts) {
  struct Case {
    std::string name;
    int ready_at_pause;  // 0: ready from the start; -1: never
    std::vector<std::string> timeline;
    std::vector<std::string> lines;
  };
  const std::string start = "request.recorder.start_recording";
  const std::vector<Case> cases = {
      {"ready",
       0,
       {"0 beep", "0 recorder.countdown.update 3", "1000 beep", "1000 recorder.countdown.update 2", "2000 beep",
        "2000 recorder.countdown.update 1", "3000 recorder.countdown.update null", "3000 " + start},
       {"Waiting for recorder to be ready...", "Recording starting in 3 seconds...",
        "Recording starting in 2 seconds...", "Recording starting in 1 seconds..."}},
      {"ready after 1.5 s",
       15,
       {"1500 beep", "1500 recorder.countdown.update 3", "2500 beep", "2500 recorder.countdown.update 2", "3500 beep",
        "3500 recorder.countdown.update 1", "4500 recorder.countdown.update null", "4500 " + start},
       {}},
      // Nothing counted down, nothing started: the user is told why.
      {"never ready", -1, {"3000 notification.create Recording did not start: The recorder was not ready within 3 s"},
       {"Waiting for recorder to be ready...", "Recorder not ready, cannot start countdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Timeline timeline{f};
    f.status(c.ready_at_pause == 0 ? RecorderStatus{RecorderStatus::Ready{}} : RecorderStatus{RecorderStatus::Initializing{}});
    tavmir_async::CancellationToken done;
    f.clock.on_pause = [&](int pause) -> tavmir_async::Task<void> {
      if (pause == c.ready_at_pause) co_await f.store.apply_command(recorder_status(RecorderStatus::Ready{}));
      timeline.drain();
    };
    f.request(R{R::StartCountdown{}});
    if (c.ready_at_pause < 0) {
      f.wait_lines(2);
      EXPECT_EQ(f.clock.pauses, 30);
    }
    timeline.wait_for(c.timeline.size());
    std::this_thread::sleep_for(20ms);
    timeline.drain();
    EXPECT_EQ(timeline.entries(), c.timeline);
    if (!c.lines.empty()) {
      EXPECT_EQ(f.lines(), c.lines);
    }
  }
}

TEST(RecordingCountdown, SkipCancelAndASecondStart) {
  const std::string start = "request.recorder.start_recording";
  // Cancel in the second tick: the actor's null at once; the task's own null after that
  // tick, and no start from anyone.
  {
    Fixture f;
    Timeline timeline{f};
    f.status(RecorderStatus::Ready{});
    f.clock.on_pause = [&](int pause) -> tavmir_async::Task<void> {
      timeline.drain();
      if (pause == 2) {
        auto handle = *f.handle;
        R cancel{R::CancelCountdown{}};
        co_await handle.send(std::move(cancel));
        co_await await_command(*f.commands_rx, timeline, 1);
      }
    };
    f.request(R{R::StartCountdown{}});
    f.wait_lines(4);
    timeline.wait_for(6);
    std::this_thread::sleep_for(20ms);
    timeline.drain();
    EXPECT_EQ(timeline.entries(),
              (std::vector<std::string>{"0 beep", "0 recorder.countdown.update 3", "1000 beep",
                                        "1000 recorder.countdown.update 2", "actor recorder.countdown.update null",
                                        "2000 recorder.countdown.update null"}));
    EXPECT_EQ(f.lines().back(), "Countdown cancelled, skipping");
  }
  // Skip while waiting for the recorder: null and start from the actor; the task, once the
  // recorder is ready, sends only a null.
  {
    Fixture f;
    Timeline timeline{f};
    f.status(RecorderStatus::Initializing{});
    f.clock.on_pause = [&](int pause) -> tavmir_async::Task<void> {
      if (pause == 3) {
        auto handle = *f.handle;
        R skip{R::SkipCountdown{}};
        co_await handle.send(std::move(skip));
        co_await await_command(*f.commands_rx, timeline, 2);
      }
      if (pause == 5) co_await f.store.apply_command(recorder_status(RecorderStatus::Ready{}));
    };
    f.request(R{R::StartCountdown{}});
    f.wait_lines(2);
    timeline.wait_for(3);
    std::this_thread::sleep_for(20ms);
    timeline.drain();
    EXPECT_EQ(timeline.entries(), (std::vector<std::string>{"actor recorder.countdown.update null", "actor " + start,
                                                          "500 recorder.countdown.update null"}));
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"Waiting for recorder to be ready...", "Countdown cancelled, skipping"}));
  }
  // A second start while one runs: one warning, one countdown. Skip and cancel without a
  // countdown: only warnings.
  {
    Fixture f;
    Timeline timeline{f};
    f.request(R{R::SkipCountdown{}});
    f.request(R{R::CancelCountdown{}});
    f.status(RecorderStatus::Ready{});
    f.clock.on_pause = [&](int pause) -> tavmir_async::Task<void> {
      timeline.drain();
      if (pause == 1) {
        auto handle = *f.handle;
        R again{R::StartCountdown{}};
        co_await handle.send(std::move(again));
        // The countdown waits here, holding the guard, until the actor has refused.
        const std::string refused = "Countdown already in progress, skipping";
        for (int i = 0; i < 500; ++i) {
          const auto lines = f.lines();
          if (std::find(lines.begin(), lines.end(), refused) != lines.end()) break;
          co_await tavmir_async::sleep(2ms);
        }
      }
    };
    f.request(R{R::StartCountdown{}});
    f.wait_lines(7);
    timeline.wait_for(8);
    std::this_thread::sleep_for(20ms);
    timeline.drain();
    EXPECT_EQ(std::ranges::count(timeline.entries(), "3000 " + start), 1);
    EXPECT_EQ(timeline.entries().size(), 8u) << testing::PrintToString(timeline.entries()) << testing::PrintToString(f.lines());
    const auto lines = f.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{"Skip countdown requested but no cancellation token found",
                                        "Countdown cancellation requested but no cancellation token found"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Countdown already in progress, skipping"), 1);
  }
}

// A start or a stop during a countdown ends it at once: no start command from it afterwards,
// whatever the recorder does next. A start after a countdown that ended by itself sends
// nothing of it.
TEST(RecordingCountdown, AStartOrAStopEndsARunningCountdown) {
  const std::string start = "request.recorder.start_recording";
  for (const bool starting : {true, false}) {
    SCOPED_TRACE(starting ? "start" : "stop");
    Fixture f;
    Timeline timeline{f};
    f.status(RecorderStatus::Ready{});
    f.clock.on_pause = [&](int pause) -> tavmir_async::Task<void> {
      timeline.drain();
      if (pause != 2) co_return;
      auto handle = *f.handle;
      R request = starting ? R{R::StartRecording{{}, {}}} : R{R::StopRecording{}};
      co_await handle.send(std::move(request));
      co_await await_command(*f.commands_rx, timeline, 1);
    };
    f.request(R{R::StartCountdown{}});
    EXPECT_EQ(f.next_capture_request(), starting ? "StartRecording" : "StopRecording");
    f.wait_lines(4);
    timeline.wait_for(6);
    std::this_thread::sleep_for(20ms);
    timeline.drain();
    EXPECT_EQ(timeline.entries(),
              (std::vector<std::string>{"0 beep", "0 recorder.countdown.update 3", "1000 beep",
                                        "1000 recorder.countdown.update 2", "actor recorder.countdown.update null",
                                        "2000 recorder.countdown.update null"}));
    EXPECT_EQ(f.lines().back(), "Countdown cancelled, skipping");
  }

  Fixture f;
  f.status(RecorderStatus::Ready{});
  f.request(R{R::StartCountdown{}});
  EXPECT_EQ(f.next_commands(5).back(), start);
  f.request(R{R::StartRecording{{}, {}}});
  EXPECT_EQ(f.next_capture_request(), "StartRecording");
  EXPECT_TRUE(f.queued_commands().empty());
}

TEST(RecordingCountdown, RunsOnWithoutTheSoundEffectActor) {
  Fixture f;
  f.sound_rx.reset();
  f.status(RecorderStatus::Ready{});
  f.request(R{R::StartCountdown{}});
  EXPECT_EQ(f.next_commands(5).back(), "request.recorder.start_recording");
  const auto lines = f.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to play countdown tick sound effect: channel closed"), 3);
}

}  // namespace recording_actor_test

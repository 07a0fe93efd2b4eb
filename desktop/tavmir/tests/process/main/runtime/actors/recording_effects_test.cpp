// The recorder's effects against a real store, a real project table (with its SQLite
// database), the command queue read by the test, and doubles of the recording, local-capture
// and window actors. Store waits run on a clock of the test's own, so time-outs take no time.

#include "process/main/runtime/actors/command/recording_effects.hpp"

#include <filesystem>

#include "capture_support.hpp"
#include "process/main/runtime/actors/local_capture/actor.hpp"
#include "process/main/runtime/actors/effect_outcome.hpp"
#include "process/main/runtime/actors/project/handle.hpp"
#include "process/main/runtime/actors/recording/start_gate.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "tavmir_test_support/process.hpp"
#include "util/wait.hpp"

namespace recording_effects_test {

using namespace capture_test;
using command_test::request;
namespace effects = command::effects;
namespace rec = actors::recording;
namespace window = actors::window;
namespace dialog = actors::dialog;
using R = rec::RecordingRequest;

// Virtual time: each pause advances it at once, and may run a hook (a change of the store
// while the effect waits).
class TestClock final : public tavmir::util::wait::WaitClock {
 public:
  // The time moves only when something sleeps on this clock, so code that waits against a deadline
  // reaches it by its own pauses and the real duration of a test has no effect on the result.
  tavmir_async::Instant now() const override { return start_ + elapsed_; }
  tavmir_async::Task<void> sleep(tavmir_async::Duration d) const override {
    // The time and the count are advanced before the hook runs, so the hook sees the pause as
    // already over and gets 1 for the first one. A hook that compares its argument with 0
    // therefore does nothing.
    elapsed_ += d;
    ++pauses;
    // The hook is awaited inside the sleep, so a store change it makes is complete before the
    // waiting effect looks at the store again. That makes "ready at pause 3" exact and not a race.
    if (on_pause) co_await on_pause(pauses);
  }
  // Mutable because the interface's sleep is const, yet the pauses have to be counted. The count
  // runs over the whole life of the clock, so several effects run on one fixture add up in it.
  mutable int pauses = 0;
  std::function<tavmir_async::Task<void>(int)> on_pause;

 private:
  tavmir_async::Instant start_ = tavmir_async::Clock::now();
  mutable tavmir_async::Duration elapsed_{};
};

// Stands in for the actors around the effects: what an effect sends stays in the two queues until
// a test drains it, and nothing sent reaches the store unless the test applies it. A test that
// needs the result of a command has to apply that command itself.
struct Fixture {
  manager::StoreManager store = test_manager();
  std::pair<command::CommandActorHandle, command::CommandReceiver> queue = command::command_channel();
  std::pair<tavmir_async::mpsc::Sender<R>, tavmir_async::mpsc::Receiver<R>> recording =
      tavmir_async::mpsc::channel<R>(32);
  tavmir_test_support::TempDir tmp;
  // Taken from tmp, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path dir = tmp.path();
  actors::project::SharedProjects table = std::make_shared<tavmir_async::RwLock<actors::project::ProjectTable>>();
  // One gate for the whole fixture. The handles made by recording_handle() share it, which is how
  // two starts, or a start and a stop, find out about each other.
  rec::StartGatePtr gate = std::make_shared<rec::StartGate>();
  TestClock clock;

  Fixture() { std::filesystem::create_directories(dir / "medias"); }

  // Tests edit their own Root and call this again to bring the store to the next situation,
  // without going through the commands that would lead there.
  void set(const Root& root) { run(store.apply_command(set_state(root))); }
  void status(RecorderStatus s) { run(store.apply_command(recorder_status(std::move(s)))); }

  // Registers project `id` as open, with its database in the fixture's folder.
  void open_project(const std::string& id) {
    // The lambda captures nothing and takes the fixture and the id as parameters, because
    // parameters are kept in the coroutine's frame while captures would live in the lambda object.
    run([](Fixture& f, std::string id) -> tavmir_async::Task<void> {
      // The database is opened before the table's write lock is taken, so the lock is not held
      // across the file work.
      auto database = co_await tavmir_store_persistence::project::open_database(f.dir / (id + ".db"));
      auto guard = co_await f.table->write();
      // The media folder given here is the one the expected media locations are built from, so the
      // two must agree.
      guard->emplace(id, actors::project::ProjectHandle{f.dir, f.dir / "project.tavmir", f.dir / "medias",
                                                        std::move(database), false});
    }(*this, id));
  }
  // The receiver is dropped when this returns, so nobody answers requests sent to the actor. What
  // a start learns of a project has to come from the shared table, and a project that open_project
  // did not register is reported as not found.
  actors::project::ProjectActorHandle projects() {
    auto [tx, rx] = tavmir_async::mpsc::channel<actors::project::ProjectActorRequest>(1);
    return actors::project::ProjectActorHandle(tx, table);
  }
  rec::RecordingActorHandle recording_handle() { return rec::RecordingActorHandle(recording.first, gate); }
  // Gives an empty string when the start succeeded and the error's text when it failed, so success
  // and failure are compared in the same way.
  std::string start() {
    return outcome(effects::start_recording(store, recording_handle(), projects(), queue.first, waits()));
  }
  // The same start through the variant that also sends a notification about a refusal. The error
  // still comes back as the outcome.
  std::string start_told() {
    return outcome(effects::start_recording_told(store, recording_handle(), projects(), queue.first, waits()));
  }
  // Holds a pointer to the fixture's clock, so the fixture must outlive the effects that were
  // given it.
  effects::RecorderWaits waits() { return effects::RecorderWaits{&clock}; }

  std::string outcome(tavmir_async::Task<void> effect) { return effect_outcome(std::move(effect)); }

  // Takes what is in the queue now and does not wait, so it has to be called after the effect has
  // finished. The queue is emptied: a second call gives just the commands sent since the first.
  std::vector<GenericCommand> sent() {
    std::vector<GenericCommand> out;
    while (auto c = queue.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Drains like sent(). A start found here has been handed over but not answered, so the gate
  // stays held until the test releases it.
  std::vector<R> requests() {
    std::vector<R> out;
    while (auto r = recording.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

// Reduces commands to their wire names, so one comparison checks which commands were sent, how
// many and in which order.
std::vector<std::string> tags(const std::vector<GenericCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.emplace_back(command::wire_name(c.kind));
  return out;
}

// A project "p" with scene "s", a microphone, a camera and a display bound to detected
// sources, and the recorder ready for them.
Root recording_root(std::vector<std::string> target = {"mic", "cam", "scr"}) {
  // The project holds more than the default target uses: "cam2" shares the device c1 with "cam",
  // and "free" has no device. Tests name them in the target to provoke the duplicate and the
  // unbound case; "nowhere" is not in the project at all.
  Root root;
  root.projects["p"] = project_with("p", {project_source("mic", "a", kMicrophone, "m1"),
                                          project_source("cam", "b", kCamera, "c1"),
                                          project_source("scr", "c", kDisplay, "d1"),
                                          project_source("cam2", "d", kCamera, "c1"),
                                          project_source("free", "e", kCamera)});
  // Only "cam" has a preferred configuration, so a test can see that it travels with its device
  // while the other sources are asked for with none.
  root.projects["p"].sources["cam"].preferred_source_configuration = SourceConfiguration::Camera{1280, 720, 30};
  add_sources(root, {detected("m1", kMicrophone), detected("c1", kCamera), detected("d1", kDisplay)});
  Scene scene;
  scene.id = "s";
  root.projects["p"].scenes.emplace(scene.id, scene);
  root.recorder.status = RecorderStatus::Ready{};
  root.recorder.active_target = RecorderTarget{"p", "s", std::move(target)};
  return root;
}

// Follows one start from the state to its two results, the take.create command and the request to
// the recording actor, and checks that both name the same take, media ids and paths. If they
// differed, files would be written that the project does not know.
TEST(StartRecording, CreatesTheTakeItsMediaAndAsksTheRecordingActor) {
  // Both encoders run because the video container depends on them: Hardware gives .mov and
  // HardwareLegacy gives .mp4, while the microphone's file is .wav with either.
  for (const auto encoder : {VideoEncoderKind::HardwareLegacy, VideoEncoderKind::Hardware}) {
    Fixture f;
    Root root = recording_root();
    root.settings.preferred_video_encoder = encoder;
    // With the original cursor not preserved, the display is recorded with its cursor hidden and
    // the cursor's track goes to a file of its own. The checks below expect this for the third
    // media and nothing for the microphone and the camera.
    root.settings.preserve_original_cursor = false;
    f.set(root);
    f.open_project("p");
    ASSERT_EQ(f.outcome(effects::start_recording(f.store, f.recording_handle(), f.projects(), f.queue.first, f.waits())),
              "");
    const std::string video = encoder == VideoEncoderKind::Hardware ? ".mov" : ".mp4";
    auto commands = f.sent();
    ASSERT_EQ(tags(commands), std::vector<std::string>{"take.create"});
    EXPECT_EQ(commands[0].scope, Scope(Scope::Scene{SceneScope{"p", "s"}}));
    const auto& create = *commands[0].kind.get_if<CommandKind::TakeCreate>();
    ASSERT_EQ(create.medias.size(), 3u);
    // These lists follow the order of the target, mic, cam, scr, and so do the medias. Index 0 is
    // the audio, 1 the camera and 2 the display.
    const std::vector<std::string> extensions = {".wav", video, video};
    const std::vector<std::string> devices = {"m1", "c1", "d1"};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& m = create.medias[i];
      // The id is made by the start, so its value can't be foreseen. Its length is checked, and
      // the id found is then used to build the expected file names.
      EXPECT_EQ(m.id.size(), 36u);
      // A media names the device it is captured from, such as "m1", and separately the project's
      // source, such as "mic". The clip further down is matched with the second of these.
      EXPECT_EQ(m.source, devices[i]);
      EXPECT_EQ(m.status, MediaStatus(MediaStatus::Recording{}));
      EXPECT_EQ(m.kind, i == 0 ? MediaKind::Audio : MediaKind::Video);
      EXPECT_EQ(m.location, (f.dir / "medias" / (m.id + extensions[i])).string());
      EXPECT_EQ(m.hidden_cursor, i == 2 ? std::optional<bool>(true) : std::nullopt);
      EXPECT_EQ(m.cursor_tracking_location,
                i == 2 ? std::optional<std::string>((f.dir / "medias" / (m.id + ".cursor")).string()) : std::nullopt);
      // The clips are looked up by their media because the test does not know the keys they are
      // stored under.
      const auto clip = std::find_if(create.take.clips.begin(), create.take.clips.end(),
                                     [&](const auto& entry) { return entry.second.media == m.id; });
      ASSERT_NE(clip, create.take.clips.end());
      EXPECT_EQ(clip->second.source, m.project_source);
    }
    EXPECT_EQ(create.take.clips.size(), 3u);
    // A wall-clock time in seconds since the Unix epoch is above this bound, while a time counted
    // from the start of the process would not be.
    EXPECT_GT(create.take.started_at, 1.7e9);
    // The take.create makes the active take too, and puts back the target the start read
    // should a retarget have come between.
    Root retargeted = root;
    // The store's target is narrowed to the microphone before the take.create is applied.
    // Afterwards the target must again be mic, cam, scr, the one the medias were made for, or the
    // recorder would show another target than the take records.
    retargeted.recorder.active_target->sources = {"mic"};
    f.set(retargeted);
    // The test plays the command actor here: it applies the command that the effect had only
    // queued.
    run(f.store.apply_command(commands[0]));
    const Root started = run(f.store.view().read()).root;
    EXPECT_EQ(started.recorder.active_take, create.take.id);
    EXPECT_EQ(started.recorder.active_target, root.recorder.active_target);

    auto requests = f.requests();
    ASSERT_EQ(requests.size(), 1u);
    // std::get throws when the request is of another kind, so this line also checks that the one
    // request is a start.
    const auto& start = std::get<R::StartRecording>(requests[0].value);
    EXPECT_EQ(start.options.context.take_id, create.take.id);
    EXPECT_EQ(start.options.context.project_id, "p");
    EXPECT_EQ(start.options.context.scene_id, "s");
    EXPECT_EQ(start.options.preferred_video_encoder, encoder);
    EXPECT_EQ(start.sources, (std::vector<SourceSpec>{{"m1", std::nullopt},
                                                      {"c1", SourceConfiguration::Camera{1280, 720, 30}},
                                                      {"d1", std::nullopt}}));
    // The ids are found by device and the paths by media id. To get from "c1" to its file the
    // reader goes through both maps, so they have to be filled from the same medias.
    EXPECT_EQ(start.options.destination_ids.at("c1"), create.medias[1].id);
    EXPECT_EQ(start.options.destination_paths.size(), 3u);
    EXPECT_EQ(start.options.destination_paths.at(create.medias[0].id).string(), *create.medias[0].location);
    // One entry, for the display: a source without a cursor track has no path here, not an empty
    // one.
    EXPECT_EQ(start.options.destination_cursor_tracking_paths.size(), 1u);
    EXPECT_TRUE(start.options.destination_cursor_tracking_paths.contains(create.medias[2].id));
  }
}

// A refusal must leave nothing behind, so besides the error each case checks both queues, the
// number of pauses and the gate. The second half shows the opposite, a wait that ends well, and
// what the gate does after a start has been handed over.
TEST(StartRecording, WaitsForTheRecorderAndRefusesBeforeCreatingAnything) {
  struct Case {
    std::string name;
    std::vector<std::string> target;
    // Whether the project is registered in the table. The store holds it in either case, so a
    // false here shows a project that is known but not open.
    bool open = true;
    RecorderStatus status = RecorderStatus::Ready{};
    std::string scene = "s";
    bool claimed = false;  // another start holds the gate
    std::string error;
    // The sleeps expected on the test clock: 0 when the answer is known at the first look, and 50
    // when the wait runs into its limit, that is 5 s in steps of 100 ms.
    int pauses = 0;
    // The diagnostics of the microphone's source: its service failed before it was ready
    // (and what the source said of itself first).
    std::string service_failed{};
    bool targeted = true;  // a recorder open came before
  };
  // Several faults come twice, with the recorder ready and not ready. A missing scene or a shared
  // device gives the same answer in both, but an unbound source fails at once when the recorder is
  // ready and costs the full 50 pauses when it is not.
  const std::vector<Case> cases = {
      {"never ready", {"mic"}, true, RecorderStatus::Initializing{}, "s", false,
       "Unable to wait for condition, timed out", 50},
      // Refused at the first look: no service comes before the previews ask again.
      {"service failed", {"mic", "cam"}, true, RecorderStatus::Initializing{}, "s", false,
       "Can't start recording: " + std::string(actors::local_capture::kFailedBeforeReadyError), 0,
       std::string(actors::local_capture::kFailedBeforeReadyError)},
      {"service failed after its source said why", {"mic", "cam"}, true, RecorderStatus::Initializing{}, "s", false,
       "Can't start recording: " + std::string(actors::local_capture::kFailedBeforeReadyError) + ": it is gone", 0,
       std::string(actors::local_capture::kFailedBeforeReadyError) + ": it is gone"},
      // Refused at once: waiting would start it after the stop of the recording.
      {"recording", {"mic"}, true, RecorderStatus::Recording{1.0}, "s", false,
       "Requested to start recording while a recording is in progress"},
      {"paused", {"mic"}, true, RecorderStatus::Paused{1.0}, "s", false,
       "Requested to start recording while a recording is in progress"},
      {"another start on its way", {"mic"}, true, RecorderStatus::Initializing{}, "s", true,
       "Requested to start recording while another start is on its way"},
      {"scene gone", {"mic"}, true, RecorderStatus::Ready{}, "gone", false,
       "Requested to start recording with an invalid scene target"},
      {"unbound", {"mic", "free", "nowhere"}, true, RecorderStatus::Ready{}, "s", false, "unbinded source"},
      {"not open", {"mic"}, false, RecorderStatus::Ready{}, "s", false, "Project not found"},
      {"two on one device", {"cam", "mic", "cam2"}, true, RecorderStatus::Ready{}, "s", false,
       "Requested to start recording with two target sources bound to the source 'c1'"},
      // What the target lacks is told at once, ready recorder or not; only a binding that
      // may still come is waited for.
      {"no target, not ready", {"mic"}, true, RecorderStatus::Initializing{}, "s", false,
       "Requested to start recording without an active target", 0, "", false},
      {"two on one device, not ready", {"cam", "mic", "cam2"}, true, RecorderStatus::Initializing{}, "s", false,
       "Requested to start recording with two target sources bound to the source 'c1'"},
      {"scene gone, not ready", {"mic"}, true, RecorderStatus::Initializing{}, "gone", false,
       "Requested to start recording with an invalid scene target"},
      {"unbound, not ready", {"mic", "free"}, true, RecorderStatus::Initializing{}, "s", false,
       "Unable to wait for condition, timed out", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Root root = recording_root(c.target);
    root.recorder.status = c.status;
    root.recorder.active_target->scene_id = c.scene;
    if (!c.targeted) root.recorder.active_target.reset();
    // The failure is put on the device m1, not on the project's source "mic", because diagnostics
    // are kept by capture source. The start has to go through the binding to find it.
    if (!c.service_failed.empty()) root.capture.diagnostics["m1"] = CaptureDiagnostics{std::nullopt, c.service_failed};
    f.set(root);
    if (c.open) f.open_project("p");
    // Claims the gate before the start when the case asks for it. When it does not, this is empty,
    // so the comparison with the holder at the end fits both: still the other start's claim, or
    // nobody's.
    const auto other = c.claimed ? f.gate->try_claim() : std::nullopt;
    EXPECT_EQ(f.start(), c.error);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(f.requests().empty());
    // A refusal is final at the first look at a ready recorder; the time-out looks for 5 s.
    EXPECT_EQ(f.clock.pauses, c.pauses);
    // A refused start leaves the gate as it found it.
    EXPECT_EQ(f.gate->holder(), other);
  }

  // Ready during the wait: the next look proceeds, with an empty target an empty take.
  Fixture f;
  // An empty target is valid. It gives a take without medias and a request without destinations,
  // and it keeps this part about the wait alone.
  Root root = recording_root({});
  root.recorder.status = RecorderStatus::Initializing{};
  f.set(root);
  f.open_project("p");
  // The recorder becomes ready inside the third pause. The start looks again after that pause and
  // goes on, so exactly three pauses are counted.
  f.clock.on_pause = [&f](int pause) -> tavmir_async::Task<void> {
    if (pause == 3) co_await f.store.apply_command(recorder_status(RecorderStatus::Ready{}));
  };
  EXPECT_EQ(f.start(), "");
  EXPECT_EQ(f.clock.pauses, 3);
  auto commands = f.sent();
  ASSERT_EQ(tags(commands), std::vector<std::string>{"take.create"});
  EXPECT_TRUE(commands[0].kind.get_if<CommandKind::TakeCreate>()->medias.empty());
  auto requests = f.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(std::get<R::StartRecording>(requests[0].value).options.destination_ids.empty());

  // The recording actor has the start now and holds the gate until it is answered: a second
  // start meanwhile creates nothing; once it is answered the next one goes.
  const auto held = f.gate->holder();
  // Nothing here answers the request, so the claim made by the successful start is still in place.
  ASSERT_TRUE(held);
  // The take.create was not applied, so the store still shows a ready recorder without an active
  // take. The gate alone refuses this second start.
  EXPECT_EQ(f.start(), "Requested to start recording while another start is on its way");
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.requests().empty());
  // Releasing takes the claim that was read from the gate, as the recording actor would do once it
  // has answered the start.
  f.gate->release(*held);
  EXPECT_EQ(f.start(), "");
  // The earlier requests were drained above, so the single one counted here belongs to the start
  // just made.
  EXPECT_EQ(f.requests().size(), 1u);
}

// The recorder's microphone, unbound, where the machine lists none (no sound server): the take
// records the other sources; a target of nothing but it is refused at once, recorder ready or
// not.
TEST(StartRecording, ASourceTheMachineLacksIsLeftOutAndATakeOfNoneIsRefused) {
  // Both steps are needed for a source that the machine lacks. With m1 still listed, an unbound
  // "mic" would be one whose binding may yet come, and a recorder that is not ready would be
  // waited for.
  auto lacking = [](std::vector<std::string> target) {
    Root root = recording_root(std::move(target));
    root.app.sources.erase("m1");
    root.projects["p"].sources["mic"].binded_source.reset();
    return root;
  };
  {
    Fixture f;
    f.set(lacking({"mic", "cam", "scr"}));
    f.open_project("p");
    ASSERT_EQ(f.start(), "");
    auto commands = f.sent();
    ASSERT_EQ(tags(commands), std::vector<std::string>{"take.create"});
    const auto& create = *commands[0].kind.get_if<CommandKind::TakeCreate>();
    // The microphone is left out of the medias as well as out of the request, so the take has no
    // media that nobody would write.
    ASSERT_EQ(create.medias.size(), 2u);
    EXPECT_EQ(create.medias[0].source, "c1");
    EXPECT_EQ(create.medias[1].source, "d1");
    auto requests = f.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::get<R::StartRecording>(requests[0].value).sources,
              (std::vector<SourceSpec>{{"c1", SourceConfiguration::Camera{1280, 720, 30}}, {"d1", std::nullopt}}));
  }
  for (const RecorderStatus& status : {RecorderStatus(RecorderStatus::Ready{}), RecorderStatus(RecorderStatus::Initializing{})}) {
    Fixture f;
    Root root = lacking({"mic"});
    root.recorder.status = status;
    f.set(root);
    f.open_project("p");
    EXPECT_EQ(f.start(), "None of the recorder's sources can be recorded: no microphone is connected");
    // No pause even with the recorder initializing: no binding can come for a kind of source the
    // machine does not list, so waiting could not change the answer.
    EXPECT_EQ(f.clock.pauses, 0);
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(f.requests().empty());
  }
}

// A start that cannot begin is told in a notification saying why (a recorder not ready in
// time, with what its sources' capture said), and fails as before; one refused for another
// start is not told.
TEST(StartRecording, ARefusedStartIsToldUnlessAnotherStartRefusedIt) {
  struct Case {
    std::string name;
    RecorderStatus status;
    std::string scene;
    bool claimed;
    std::string error;
    // The description of the expected notification; none means that no notification is sent. It
    // can differ from the error: for the time-out the error is the bare wait message, and the
    // notification adds which sources reported what.
    std::optional<std::string> told;
  };
  const std::vector<Case> cases = {
      {"scene gone", RecorderStatus::Ready{}, "gone", false, "Requested to start recording with an invalid scene target",
       "Requested to start recording with an invalid scene target"},
      {"never ready", RecorderStatus::Initializing{}, "s", false, "Unable to wait for condition, timed out",
       "The recorder was not ready within 5 s (m1-name: Failed to open the microphone; d1-name: "
       "InitializationSourceTimeout)"},
      {"another start on its way", RecorderStatus::Initializing{}, "s", true,
       "Requested to start recording while another start is on its way", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Root root = recording_root({"mic", "cam", "scr"});
    root.recorder.status = c.status;
    root.recorder.active_target->scene_id = c.scene;
    // Two of the three sources report an error and the camera reports none, so the time-out's text
    // names m1 and d1, in the order of the target, and leaves c1 out. The refusal for the missing
    // scene ignores these reports, since they are not its reason.
    root.capture.diagnostics["m1"] = CaptureDiagnostics{std::nullopt, "Failed to open the microphone"};
    root.capture.diagnostics["d1"] = CaptureDiagnostics{true, "InitializationSourceTimeout"};
    root.capture.diagnostics["c1"] = CaptureDiagnostics{true, std::nullopt};
    f.set(root);
    f.open_project("p");
    if (c.claimed) {
      // The claim stays in place although the returned value is not kept. It ends with a call to
      // release, not with the value's lifetime.
      ASSERT_TRUE(f.gate->try_claim());
    }
    EXPECT_EQ(f.start_told(), c.error);
    std::vector<std::string> told;
    // The whole queue is checked, so a take.create sent by a refused start would fail the test
    // here as a command that is no notification.
    for (const auto& command : f.sent()) {
      const auto* created = command.kind.get_if<CommandKind::NotificationCreate>();
      ASSERT_NE(created, nullptr) << command::wire_name(command.kind);
      EXPECT_EQ(created->notification.title, effects::kStartRefusedTitle);
      EXPECT_EQ(created->notification.kind, NotificationKind::Failure);
      told.push_back(created->notification.description.value_or(""));
    }
    EXPECT_EQ(told, c.told ? std::vector<std::string>{*c.told} : std::vector<std::string>{});
    EXPECT_TRUE(f.requests().empty());
  }
}

// A stop that comes while a start holds the gate ends that start, wherever it is: one still
// waiting for the recorder makes no take; one that has handed its take over is refused by
// the recording actor, which the stop reaches after the start (the take's end is the
// recording actor's then). The stop itself succeeds, and closes the recorder once the start
// has left nothing recording.
TEST(StopRecording, AStopWhileAStartHoldsTheGateEndsThatStart) {
  {
    Fixture f;
    Root root = recording_root();
    root.recorder.status = RecorderStatus::Initializing{};
    f.set(root);
    f.open_project("p");
    // Starts as a text that is neither success nor a real error, so a hook that did not run is
    // told apart from a stop that succeeded, which leaves it empty.
    std::string stopped = "not run";
    // The stop runs inside the second pause of the start's own wait. The start is then certain to
    // hold the gate and to be still short of making its take.
    f.clock.on_pause = [&f, &stopped](int pause) -> tavmir_async::Task<void> {
      if (pause != 2) co_return;
      auto stop = effects::request_recorder_stop_recording(f.queue.first, f.store, f.recording_handle(), false, false,
                                                            f.waits());
      stopped.clear();
      try {
        co_await std::move(stop);
      } catch (const tavmir::Error& e) {
        stopped = e.text();
      }
      // The recorder becomes ready after the stop, so the start's next look finds what it was
      // waiting for. It must still end, because of the stop, and not go on to record.
      co_await f.store.apply_command(recorder_status(RecorderStatus::Ready{}));
    };
    EXPECT_EQ(f.start(), "The recording was stopped before it started");
    EXPECT_EQ(stopped, "");
    EXPECT_TRUE(f.sent().empty());
    // The stop is passed on to the recording actor even though no start reached it, and it is the
    // single request.
    auto requests = f.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<R::StopRecording>(requests[0].value));
    // This start was not handed over, so it has to give the gate back itself. Otherwise later
    // starts would be refused.
    EXPECT_EQ(f.gate->holder(), std::nullopt);
  }
  // Handed over, its take made: the stop reaches the recording actor after the start and
  // leaves the take to it; with close_recorder the recorder closes once that take is over.
  Fixture f;
  Root root = recording_root();
  f.set(root);
  f.open_project("p");
  EXPECT_EQ(f.start(), "");
  auto commands = f.sent();
  ASSERT_EQ(tags(commands), std::vector<std::string>{"take.create"});
  // Applied so that the store has the active take, which is the state a stop finds after a start
  // has gone through.
  run(f.store.apply_command(commands[0]));
  const auto held = f.gate->holder();
  ASSERT_TRUE(held);
  // The claim is captured by value. The hook acts at the second pause, so the stop must really be
  // waiting for the take to be over before it closes the recorder.
  f.clock.on_pause = [&f, held](int pause) -> tavmir_async::Task<void> {
    if (pause != 2) co_return;
    // The stop has marked the claim before it began to wait. This mark is what lets the recording
    // actor refuse the start when it gets to it.
    EXPECT_TRUE(f.gate->stopped(*held));
    // As the recording actor ends the refused start.
    RecorderPatch cleared;
    // The empty optional is itself the patch's value and sets the active take to none; a field
    // left alone would not change it.
    cleared.active_take = std::optional<std::string>();
    auto command = patches_command({GenericPatch{PatchKind::Recorder{std::move(cleared)}, Scope::Recorder{}}},
                                   std::nullopt);
    co_await f.store.apply_command(std::move(command));
  };
  EXPECT_EQ(f.outcome(effects::request_recorder_stop_recording(f.queue.first, f.store, f.recording_handle(), true,
                                                               true, f.waits())),
            "");
  // No change to the active take, no end time and no preview, although a preview was asked for:
  // that take is the recording actor's to end, and the stop just closes the recorder.
  EXPECT_EQ(tags(f.sent()), std::vector<std::string>{"request.recorder.close"});
  auto requests = f.requests();
  // The order matters: the stop queued behind the start is what guarantees that the recording
  // actor has seen the start when the stop arrives.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<R::StartRecording>(requests[0].value));
  EXPECT_TRUE(std::holds_alternative<R::StopRecording>(requests[1].value));
}

// The take is ended in the store first, then the recording actor is told, and closing comes last
// because it waits for the recorder to be ready. A close that times out therefore still leaves the
// take ended.
TEST(StopRecording, StampsTheTakeAndClosesOnceTheRecorderIsReady) {
  struct Case {
    bool close;
    bool preview;
    RecorderStatus status;
    std::vector<std::string> sent;
    std::string error;
  };
  // The second case shows the full order with preview and close. The third never becomes ready:
  // its two commands for the take are sent all the same, and the close is missing.
  const std::vector<Case> cases = {
      {false, false, RecorderStatus::Recording{2.0}, {"recorder.active_take.update", "take.ended_at.update"}, ""},
      {true, true, RecorderStatus::Ready{},
       {"recorder.active_take.update", "take.ended_at.update", "project.take_preview_dialog.open",
        "request.recorder.close"},
       ""},
      {true, false, RecorderStatus::Paused{2.0}, {"recorder.active_take.update", "take.ended_at.update"},
       "Unable to wait for condition, timed out"},
  };
  // The take "t" of scene "s" records; the target may point elsewhere (moved before the take
  // became the active one): the take ends, and is previewed, where it is.
  const std::vector<RecorderTarget> targets = {{"p", "s", {"mic"}}, {"p", "s2", {"mic"}}, {"q", "s", {"mic"}}};
  for (const auto& c : cases) {
    for (const auto& target : targets) {
      SCOPED_TRACE(target.project_id + "/" + target.scene_id);
      Fixture f;
      Root root = recording_root();
      Scene other;
      other.id = "s2";
      root.projects["p"].scenes.emplace(other.id, other);
      root.projects["p"].scenes["s"].takes["t"].id = "t";
      // Project "q" also has a scene "s", but without the take. A stop that went by the target's
      // ids would find a scene there and address the wrong project.
      root.projects["q"] = project_with("q", {});
      root.projects["q"].scenes.emplace("s", Scene{});
      root.recorder.status = c.status;
      root.recorder.active_target = target;
      root.recorder.active_take = "t";
      f.set(root);
      EXPECT_EQ(f.outcome(effects::request_recorder_stop_recording(f.queue.first, f.store, f.recording_handle(),
                                                                   c.close, c.preview, f.waits())),
                c.error);
      auto commands = f.sent();
      EXPECT_EQ(tags(commands), c.sent);
      // Guards the indexing below: the first two commands are read by position in each case.
      ASSERT_GE(commands.size(), 2u);
      EXPECT_EQ(commands[0].kind.get_if<CommandKind::RecorderActiveTakeUpdate>()->take, std::nullopt);
      // The scope is p, s and t for all three targets, so it comes from where the active take is
      // found and not from the target.
      EXPECT_EQ(tavmir_serde::debug_string(commands[1].scope),
                tavmir_serde::debug_string(std::optional<Scope>(Scope::Take{TakeScope{"p", "t", "s"}})));
      EXPECT_GT(commands[1].kind.get_if<CommandKind::TakeEndedAtUpdate>()->ended_at, 1.7e9);
      if (c.preview) {
        EXPECT_EQ(tavmir_serde::debug_string(commands[2].scope),
                  tavmir_serde::debug_string(std::optional<Scope>(Scope::Project{ProjectScope{"p"}})));
        const auto& dialog = commands[2].kind.get_if<CommandKind::ProjectTakePreviewDialogOpen>()->dialog;
        EXPECT_EQ(tavmir_serde::debug_string(dialog),
                  tavmir_serde::debug_string(TakePreviewDialog{"s", "t", std::nullopt}));
        // The stop asks for the focus on its own: this call has no parameter for it.
        EXPECT_EQ(commands[3].kind.get_if<CommandKind::RequestRecorderClose>()->focus_window, true);
      }
      auto requests = f.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<R::StopRecording>(requests[0].value));
      // 30 pauses for the recorder that stays paused. The others need none, either because no
      // close was asked for or because the recorder is ready at the first look.
      EXPECT_EQ(f.clock.pauses, c.error.empty() ? 0 : 30);
    }
  }

  Fixture f;
  Root root = recording_root();
  f.set(root);
  // The target exists here but no take is active. The call after it lacks both and reports the
  // target, so the target is checked first.
  EXPECT_EQ(f.outcome(effects::request_recorder_stop_recording(f.queue.first, f.store, f.recording_handle(), true,
                                                               true, f.waits())),
            "Requested to stop recording without an active take");
  root.recorder.active_target.reset();
  f.set(root);
  EXPECT_EQ(f.outcome(effects::request_recorder_stop_recording(f.queue.first, f.store, f.recording_handle(), true,
                                                               true, f.waits())),
            "Requested to stop recording without an active target");
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.requests().empty());
}

// Quitting has to end a running take and give its files time to be finished, but must not hang on
// them. The outcome is a success even when the time runs out, so an exit is not held up by an
// error.
TEST(FinishRecordingBeforeExit, StopsTheTakeAndWaitsBoundedForItsFilesOnlyWhileItRecords) {
  struct Case {
    const char* name;
    RecorderStatus status;
    bool active_take;
    // Compared with the number of the pause, which starts at 1, so 0 never matches.
    int finished_at_pause;  // 0: never
    std::vector<std::string> sent;
    std::size_t stops;
    int pauses;
  };
  // The third case has no active take because an earlier stop cleared it: no second stop is sent,
  // but the files are still waited for. The last has a media marked as recording beside an idle
  // recorder, perhaps for good, so neither a stop nor a wait follows.
  const std::vector<Case> cases = {
      {"recording, its files finished at the third look", RecorderStatus::Recording{2.0}, true, 3,
       {"recorder.active_take.update", "take.ended_at.update"}, 1, 3},
      {"paused, its files never finished: 5 s of looks", RecorderStatus::Paused{2.0}, true, 0,
       {"recorder.active_take.update", "take.ended_at.update"}, 1, 50},
      {"a stop on its way already (a second quit)", RecorderStatus::Recording{2.0}, false, 2, {}, 0, 2},
      {"idle beside a media left recording: nothing waited for", RecorderStatus::Ready{}, true, 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Root root = recording_root();
    root.recorder.status = c.status;
    root.projects["p"].scenes["s"].takes["t"].id = "t";
    if (c.active_take) root.recorder.active_take = "t";
    Media media;
    media.id = "m";
    // This status is what the wait looks at. The recorder's own status stays as it was when the
    // hook finishes the media.
    media.status = MediaStatus::Recording{};
    root.projects["p"].medias["m"] = media;
    f.set(root);
    // Finishes the media by replacing the state with a copy of the first one in which the media is
    // ready. The stop's own commands were queued and not applied, so nothing is lost by that.
    f.clock.on_pause = [&](int pauses) -> tavmir_async::Task<void> {
      if (pauses != c.finished_at_pause) co_return;
      Root finished = root;
      finished.projects["p"].medias["m"].status = MediaStatus::Ready{};
      GenericCommand command = set_state(finished);
      co_await f.store.apply_command(std::move(command));
    };
    // The limit is given by the caller. 5 s give the 50 pauses of the paused case, while a media
    // finished in the third pause ends the wait after 3.
    EXPECT_EQ(f.outcome(effects::finish_recording_before_exit(f.queue.first, f.store, f.recording_handle(),
                                                              std::chrono::seconds(5), f.waits())),
              "");
    EXPECT_EQ(tags(f.sent()), c.sent);
    EXPECT_EQ(f.requests().size(), c.stops);
    EXPECT_EQ(f.clock.pauses, c.pauses);
  }
}

// A window actor double: answers each recorder opening with `id`, or drops the reply.
struct WindowDouble {
  std::pair<tavmir_async::mpsc::Sender<window::WindowActorRequest>,
            tavmir_async::mpsc::Receiver<window::WindowActorRequest>>
      queue = tavmir_async::mpsc::channel<window::WindowActorRequest>(8);
  tavmir_async::broadcast::Sender<window::WindowActorEvent> events{4};

  window::WindowActorHandle handle() { return window::WindowActorHandle(queue.first, events, window::StopPair{}); }

  // The requests' variant indices; answers or drops the openings' replies, noting `floating`.
  std::vector<std::string> serve(bool answer, std::optional<bool>* floating = nullptr) {
    // Takes the requests already queued and does not wait for more, so it is called once the
    // effect is over. An effect that waits for a reply has to be served while it runs, as the
    // opening tests do.
    std::vector<std::string> out;
    while (auto r = queue.second.try_recv()) {
      if (auto* open = std::get_if<window::WindowActorRequest::OpenRecorderWindow>(&r->value)) {
        if (floating != nullptr) *floating = open->floating;
        // The number is just an id for the window. Without an answer the reply's sender goes away
        // with the request, and the waiting side sees a closed channel.
        if (answer) open->reply.send(7);
        out.emplace_back("OpenRecorderWindow");
      } else if (std::holds_alternative<window::WindowActorRequest::CloseRecorderWindows>(r->value)) {
        out.push_back("CloseRecorderWindows");
      } else if (std::holds_alternative<window::WindowActorRequest::ActivateMainWindow>(r->value)) {
        out.push_back("ActivateMainWindow");
      }
    }
    return out;
  }
};

// Closing must not end a recording unasked. With a take active the user is asked, and a yes hands
// the closing over to the stop command; without one the windows are closed directly.
TEST(RecorderClose, AsksBeforeStoppingARecordingAndClosesOtherwise) {
  struct Case {
    RecorderStatus status;
    // Three states: yes, no, and no way to ask. The last makes the close fail while a take
    // records, since going on would stop it without consent, but does not matter when there is
    // nothing to ask.
    std::optional<bool> answer;  // none: no dialog service
    bool focus;
    std::vector<std::string> sent;
    std::vector<std::string> window;
    std::string error;
    bool active_take = true;  // false: stopped, its files being finished
  };
  // In the first case no window request is expected although the answer is yes: closing now would
  // come before the stop. A no still cancels a countdown and leaves the window open.
  const std::vector<Case> cases = {
      {RecorderStatus::Recording{1}, true, false, {"request.recorder.stop_recording", "request.recorder.countdown.cancel"},
       {}, ""},
      {RecorderStatus::Paused{1}, false, true, {"request.recorder.countdown.cancel"}, {}, ""},
      {RecorderStatus::Recording{1}, std::nullopt, false, {}, {}, "The message dialog is not available yet"},
      {RecorderStatus::Ready{}, std::nullopt, false, {"request.recorder.countdown.cancel"}, {"CloseRecorderWindows"}, ""},
      {RecorderStatus::Initializing{}, std::nullopt, true, {"request.recorder.countdown.cancel"},
       {"CloseRecorderWindows", "ActivateMainWindow"}, ""},
      // Right after the stop the status still says so while the files are finished: nothing
      // is left to stop, and the recorder closes without a question.
      {RecorderStatus::Recording{1}, true, true, {"request.recorder.countdown.cancel"},
       {"CloseRecorderWindows", "ActivateMainWindow"}, "", false},
      {RecorderStatus::Paused{1}, true, false, {"request.recorder.countdown.cancel"}, {"CloseRecorderWindows"}, "",
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    WindowDouble w;
    Root root = recording_root({"mic"});
    root.recorder.status = c.status;
    if (c.active_take) root.recorder.active_take = "t";
    f.set(root);
    std::vector<effects::ConfirmDialog> asked;
    // Left empty when the case has no answer; the empty function is how the effect learns that it
    // can't ask.
    effects::Confirm confirm;
    if (c.answer) {
      // The coroutine reads its captures through the lambda object, so the function holding it
      // must live until the answer has been given.
      confirm = [&asked, answer = *c.answer](effects::ConfirmDialog d) -> tavmir_async::Task<bool> {
        asked.push_back(d);
        co_return answer;
      };
    }
    EXPECT_EQ(f.outcome(effects::request_recorder_close(f.queue.first, f.store, w.handle(), confirm, c.focus)), c.error);
    auto commands = f.sent();
    EXPECT_EQ(tags(commands), c.sent);
    // With a yes the stop comes first in the queue, and it carries the request to close and to
    // show the preview. That is why the windows are not closed here.
    if (!commands.empty() && c.answer == true && c.active_take) {
      const auto* stop = commands[0].kind.get_if<CommandKind::RequestRecorderStopRecording>();
      EXPECT_EQ(stop->close_recorder, true);
      EXPECT_EQ(stop->show_preview, true);
    }
    // Serving after the effect has returned works because closing and activating need no reply;
    // the requests simply wait in the queue.
    EXPECT_EQ(w.serve(true), c.window);
    // Even where a way to ask exists, it is not used once the take has been stopped.
    EXPECT_EQ(asked.size(), c.answer && c.active_take ? 1u : 0u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].title, "Recording in progress");
      EXPECT_EQ(asked[0].text, "Closing the recorder will stop the recording. Do you want to proceed?");
    }
  }
}

// Checks the link between the close and the real dialog interface: the box that is shown, and that
// an answer other than Ok counts as a no.
TEST(RecorderClose, TheQuestionIsASystemModalWarningBoxWhereOnlyOkStops) {
  struct Boxes : dialog::Dialogs {
    dialog::MessageDialogChoice::Kind answer;
    // Mutable because the method it records in is const in the interface.
    mutable std::vector<dialog::MessageDialog> shown;
    tavmir_async::Task<dialog::MessageDialogChoice> show_message_dialog(dialog::MessageDialog box) const override {
      shown.push_back(box);
      co_return dialog::MessageDialogChoice{answer, ""};
    }
  };
  // Without a dialog service the result is an empty function, the same "can't ask" that the close
  // refuses with during a recording.
  EXPECT_FALSE(effects::confirm_with_box(nullptr));
  using Kind = dialog::MessageDialogChoice::Kind;
  for (const auto& [answer, stops] : std::vector<std::pair<Kind, bool>>{{Kind::Ok, true}, {Kind::Cancel, false}}) {
    Fixture f;
    WindowDouble w;
    Root root = recording_root({"mic"});
    root.recorder.status = RecorderStatus::Recording{1};
    root.recorder.active_take = "t";
    f.set(root);
    auto boxes = std::make_shared<Boxes>();
    boxes->answer = answer;
    EXPECT_EQ(f.outcome(effects::request_recorder_close(f.queue.first, f.store, w.handle(),
                                                        effects::confirm_with_box(boxes), false)),
              "");
    // A yes puts the stop in front of the countdown's cancel; a no leaves the cancel alone.
    std::vector<std::string> expected{"request.recorder.countdown.cancel"};
    if (stops) expected.insert(expected.begin(), "request.recorder.stop_recording");
    EXPECT_EQ(tags(f.sent()), expected);
    EXPECT_EQ(boxes->shown, (std::vector<dialog::MessageDialog>{
                                {"Recording in progress",
                                 "Closing the recorder will stop the recording. Do you want to proceed?", true,
                                 dialog::MessageDialogLevel::Warning, dialog::DialogButtons::OkCancel}}));
  }
}

// The order of the opening shows in how far the failing cases get: the target is sent and the
// window requested first, then the sources are looked up and prepared, and the countdown comes
// last. A failure later on does not take back the earlier steps.
TEST(RecorderOpen, SetsTheTargetOpensTheWindowPreparesAndCountsDown) {
  struct Case {
    std::string name;
    std::vector<std::string> target;
    std::string project = "p";
    bool countdown = false;
    bool answer = true;
    // At 0 the binding never comes, because pauses count from 1. At 5 the effect has looked in
    // vain several times before it finds the device.
    int bind_at_pause = 0;  // binds "free" to c1 at that pause
    std::optional<bool> floating;
    std::vector<std::string> sent;
    std::vector<SourceSpec> prepared;
    std::string error;
    bool counted = false;
    bool no_microphone = false;  // the machine lists none, and the project's is unbound
  };
  const std::vector<std::string> target_and_prepare = {"recorder.active_target.update", "request.sources.prepare"};
  // "floating" is true where the target holds a display of the project. It is false for the
  // unknown project although its target names "scr", because the source can't be found there.
  const std::vector<Case> cases = {
      {"camera and microphone", {"cam", "mic"}, "p", true, true, 0, false, target_and_prepare,
       {{"c1", SourceConfiguration::Camera{1280, 720, 30}}, {"m1", std::nullopt}}, "", true},
      {"a screen among them", {"nowhere", "mic", "scr"}, "p", false, true, 0, true,
       {"recorder.active_target.update"}, {}, "Requested to start recording with an invalid source target"},
      {"unknown project", {"scr"}, "q", false, true, 0, false, {"recorder.active_target.update"}, {},
       "Requested to start recording with an invalid project target"},
      {"empty target", {}, "p", false, true, 0, false, target_and_prepare, {}, ""},
      {"bound while waiting", {"free"}, "p", true, true, 5, false, target_and_prepare, {{"c1", std::nullopt}}, "", true},
      {"never bound", {"free"}, "p", true, true, 0, false, {"recorder.active_target.update"}, {},
       "Unable to wait for condition, timed out"},
      {"window not opened", {"mic"}, "p", true, false, 0, false, {"recorder.active_target.update"}, {},
       "channel closed"},
      // Two project sources on one capture source: it is prepared once.
      {"two on one device", {"cam", "mic", "cam2"}, "p", false, true, 0, false, target_and_prepare,
       {{"c1", SourceConfiguration::Camera{1280, 720, 30}}, {"m1", std::nullopt}}, ""},
      // Not waited for: no binding can come.
      {"no microphone here", {"scr", "mic"}, "p", false, true, 0, true, target_and_prepare, {{"d1", std::nullopt}}, "",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WindowDouble w;
    const RecorderTarget target{c.project, "s", c.target};
    Root root = recording_root();
    // The effect's own "recorder.active_target.update" is applied by the command actor;
    // here the store holds that target from the start.
    root.recorder.active_target = target;
    // Drops the device and the binding together, so the opening leaves the microphone out and
    // prepares just the display, without a pause for a binding.
    if (c.no_microphone) {
      root.app.sources.erase("m1");
      root.projects["p"].sources["mic"].binded_source.reset();
    }
    f.set(root);
    f.clock.on_pause = [&f, &c](int pause) -> tavmir_async::Task<void> {
      if (pause != c.bind_at_pause) co_return;
      GenericCommand bind;
      // The binding comes without a configuration, which is why c1 is then prepared with none,
      // unlike when it is reached through "cam".
      bind.kind = CommandKind::ProjectSourceBindingUpdate{"c1", std::nullopt};
      bind.scope = Scope::ProjectSource{ProjectSourceScope{"p", "free"}};
      co_await f.store.apply_command(bind);
    };
    std::optional<bool> floating;
    std::string error = f.outcome([](Fixture& f, WindowDouble& w, const Case& c, RecorderTarget target,
                                     std::optional<bool>& floating) -> tavmir_async::Task<void> {
      // The effect is spawned because it waits for the window's reply, and this same coroutine has
      // to give it. Awaiting the effect directly would leave both waiting for ever.
      auto effect = tavmir_async::spawn(effects::request_recorder_open(f.queue.first, f.store, w.handle(),
                                                                       f.recording_handle(), c.countdown, target,
                                                                       f.waits()));
      // Serve the window's opening while the effect waits for it.
      auto request = co_await w.queue.second.recv();
      // The request is the first thing in the window's queue; std::get throws if it is anything
      // but an opening.
      auto& open = std::get<window::WindowActorRequest::OpenRecorderWindow>(request->value);
      floating = open.floating;
      if (c.answer) open.reply.send(3);
      // Must come before the join. It destroys an unanswered reply, and that is what ends the
      // effect with "channel closed"; while the request lived, the effect would go on waiting.
      request.reset();
      // Passes on the error of the spawned effect, which is how it reaches the outcome compared
      // below.
      co_await effect.join();
    }(f, w, c, target, floating));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(floating, c.floating);
    auto commands = f.sent();
    EXPECT_EQ(tags(commands), c.sent);
    // This holds for the failing cases too, since the target is sent before anything can go wrong
    // with the window or the sources.
    EXPECT_EQ(commands[0].kind.get_if<CommandKind::RecorderActiveTargetUpdate>()->target, target);
    if (commands.size() > 1) {
      EXPECT_EQ(commands[1].kind.get_if<CommandKind::RequestSourcesPrepare>()->sources, c.prepared);
    }
    auto requests = f.requests();
    // The countdown is requested when it was asked for and the preparation was reached: "never
    // bound" asks for it too but gets none.
    EXPECT_EQ(requests.size(), c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_TRUE(std::holds_alternative<R::StartCountdown>(requests[0].value));
    }
  }
}

// While a take records, the recorder opens only for the target it records: another one is
// refused before anything is sent or opened, and the store refuses it too when it comes
// from elsewhere. Once the take has ended (at its stop, while its files are still being
// finished) the target moves again.
TEST(RecorderOpen, DuringATakeTheTargetStaysUntilTheTakeHasEnded) {
  Fixture f;
  WindowDouble w;
  Root root = recording_root({"mic"});
  Scene other;
  other.id = "s2";
  root.projects["p"].scenes.emplace(other.id, other);
  // The take has to exist in its scene, not just be named as active, for the state to be one in
  // which a recording runs.
  root.projects["p"].scenes["s"].takes["t"].id = "t";
  root.recorder.status = RecorderStatus::Recording{1.5};
  root.recorder.active_take = "t";
  f.set(root);
  auto open = [&](RecorderTarget target) {
    return f.outcome([](Fixture& f, WindowDouble& w, RecorderTarget target) -> tavmir_async::Task<void> {
      // Spawned for the same reason as in the test above: the opening waits for a reply that is
      // given here.
      auto effect = tavmir_async::spawn(effects::request_recorder_open(f.queue.first, f.store, w.handle(),
                                                                       f.recording_handle(), false, target, f.waits()));
      auto request = co_await w.queue.second.recv();
      std::get<window::WindowActorRequest::OpenRecorderWindow>(request->value).reply.send(3);
      request.reset();
      co_await effect.join();
    }(f, w, std::move(target)));
  };
  // Each of these differs from the recorded target in one part, the scene, the project or the list
  // of sources, so a comparison that left one out would be noticed.
  for (const RecorderTarget& moved : {RecorderTarget{"p", "s2", {"mic"}}, RecorderTarget{"q", "s", {"mic"}},
                                      RecorderTarget{"p", "s", {"mic", "cam"}}}) {
    SCOPED_TRACE(moved.project_id + "/" + moved.scene_id);
    // Bounded: an opening that went ahead would wait for its window for ever.
    EXPECT_EQ(f.outcome(tavmir_async::timeout(5s, effects::request_recorder_open(f.queue.first, f.store, w.handle(),
                                                                                 f.recording_handle(), true, moved,
                                                                                 f.waits()))),
              "Requested to open the recorder for another target while a take is being recorded");
    EXPECT_TRUE(f.sent().empty());
    // No opening was requested, so the refusal comes before the window would have appeared.
    EXPECT_TRUE(w.queue.second.try_recv() == std::nullopt);
    EXPECT_TRUE(f.requests().empty());
    // Sent by another road, the store keeps the target as well.
    GenericCommand update;
    // Applied straight to the store, past the effect's own check, to show that the store holds the
    // rule by itself.
    update.kind = CommandKind::RecorderActiveTargetUpdate{moved};
    EXPECT_EQ(effect_outcome(f.store.apply_command(update)),
              "Can't change the recorder's target while a take is being recorded");
    EXPECT_EQ(run(f.store.view().read()).root.recorder.active_target, root.recorder.active_target);
  }
  // Its own target: the recorder opens as ever.
  EXPECT_EQ(open(*root.recorder.active_target), "");
  EXPECT_EQ(tags(f.sent()), (std::vector<std::string>{"recorder.active_target.update", "request.sources.prepare"}));

  // Stopped, its files still being finished (the status still says it records): the take
  // has ended where it is, and the target, which says where the next one goes, moves.
  root.recorder.active_take.reset();
  // The status is still Recording here, so what frees the target is the active take being gone and
  // not the status.
  f.set(root);
  const RecorderTarget finishing{"p", "s2", {"mic"}};
  EXPECT_EQ(open(finishing), "");
  auto moved = f.sent();
  ASSERT_EQ(tags(moved), (std::vector<std::string>{"recorder.active_target.update", "request.sources.prepare"}));
  // Applying the command shows that the store accepts the move as well; the effect's success alone
  // would not prove it.
  run(f.store.apply_command(moved[0]));
  EXPECT_EQ(run(f.store.view().read()).root.recorder.active_target, finishing);

  // The take has ended: the next one may go elsewhere.
  root.recorder.status = RecorderStatus::Ready{};
  // This replaces the state and with it the moved target, so the target is the recorded one again
  // and the next opening is a real change.
  f.set(root);
  const RecorderTarget next{"p", "s2", {"mic"}};
  EXPECT_EQ(open(next), "");
  auto commands = f.sent();
  ASSERT_EQ(tags(commands), (std::vector<std::string>{"recorder.active_target.update", "request.sources.prepare"}));
  run(f.store.apply_command(commands[0]));
  EXPECT_EQ(run(f.store.view().read()).root.recorder.active_target, next);
}

// These requests are passed on to other actors. Were they treated as state commands, the patch
// sequence would grow, so it is read before and compared at the end.
TEST(RecordingControls, EachRequestReachesItsActorAndNeverTheStore) {
  Actor actor;
  const auto before = actor.state().patch_sequence;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"request.recorder.countdown.start", "StartCountdown"},   {"request.recorder.countdown.skip", "SkipCountdown"},
      {"request.recorder.countdown.cancel", "CancelCountdown"}, {"request.recorder.pause_recording", "PauseRecording"},
      {"request.recorder.resume_recording", "ResumeRecording"},
  };
  for (const auto& [tag, name] : cases) {
    actor.send(request(tag));
    // Waits for the request before the next one is sent, so a wrong name is blamed on the tag that
    // caused it.
    EXPECT_EQ(actor.next_recording(), name) << tag;
  }
  actor.send(request("request.capture.restart"));
  EXPECT_EQ(actor.next_local_capture(), "Restart");

  // Without the project actor a start cannot name its files.
  tavmir_test_log::Capture log;
  // The log capture above exists before this is sent, so the failure's line can't be missed. A
  // start that can't be dispatched is seen only there, since a sent request gives no result back.
  actor.send(request("request.recorder.start_recording"));
  EXPECT_EQ(wait_lines(log, 1),
            std::vector<std::string>{"Failed to dispatch command: The project actor is not available yet"});
  // Covers the failed start too: it has not touched the state either.
  EXPECT_EQ(actor.state().patch_sequence, before);
}

}  // namespace recording_effects_test

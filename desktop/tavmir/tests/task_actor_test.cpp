// The task actor over real "task_worker" processes: this binary is its own worker (its main
// runs the service role when started as one), so the test kinds of task_test_kinds.hpp run
// in separate processes exactly as the program's kinds would.

#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli.hpp"
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/permission/actor.hpp"
#include "process/main/runtime/actors/task/cache.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "process/main/runtime/actors/transcription/actor.hpp"
#include "process/service/start.hpp"
#include "service/kinds.hpp"
#include "service/service_support.hpp"
#include "store_support.hpp"
#include "task_test_kinds.hpp"
#include "tasks/transcribe_media.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_test_graphs/graphs.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_whisper/whisper.hpp"

// The workers run graphs on ONNX Runtime (transcription).
extern "C" const char* __lsan_default_suppressions() { return tavmir_test_graphs::kOnnxRuntimeLeakSuppressions; }

namespace task_actor_test {

using namespace std::chrono_literals;
using service_test::ended;
using task_test_kinds::TestTask;
using tavmir::process::main::runtime::actors::task::TaskActorHandle;
using tavmir_async::Task;
using tavmir_task::TaskPriority;

// The log of a worker process, installed by main in the service role. Its lines go to stderr, and
// the tests find them again in service_output(), so the layout of a line is part of what they
// match.
class StderrSink final : public tavmir_log::Sink {
 public:
  // Takes every record. The level is limited by set_max_level in main.
  bool enabled(const tavmir_log::Metadata&) const override { return true; }
  void log(const tavmir_log::Record& r) override {
    // The line is put together first and written by one call, so that lines logged by several
    // threads do not mix within a line.
    std::string line = fmt::format("{} {}: {}\n", tavmir_log::level_name(r.metadata.level), r.metadata.target, r.message);
    std::fputs(line.c_str(), stderr);
  }
  void flush() override { std::fflush(stderr); }
};

// Counts overlapping matches too, as the search goes on one character after each hit: "aa" is
// found twice in "aaa". The messages counted in these tests do not overlap themselves.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sets the modification time to 1000 s after the epoch and the access time to now. A file
// rewritten within one tick of the clock could otherwise keep the time it had, and the change
// would not show.
void set_old_time(const std::filesystem::path& path) {
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The status of the media that project_store() makes, copied out while the store is being read. It
// blocks on a runtime of its own, so it is called from the plain test body after run(), not from a
// coroutine. at() throws if the project or the media is missing.
std::optional<tavmir_store::TranscriptionStatus> stored_speech_status(const tavmir_store::manager::StoreManager& store) {
  auto runtime = tavmir_async::Runtime::current_thread();
  return runtime.block_on(store.view().read_with([](const tavmir_store::store::Store& s) {
    return s.root.projects.at("p").medias.at("speech").transcription_status;
  }));
}

// Runs test bodies against an actor whose workers are real processes. service_output() and
// output_shows() are public because some bodies are coroutines that get the fixture as a
// TaskActorTest&, and a test class derived from it may not use protected members through such a
// reference.
class TaskActorTest : public service_test::ServiceTest {
 public:
  using service_test::ServiceTest::service_output;

 protected:
  // Awaits body(actor) on a runtime of the calling thread, without a result cache unless one is
  // given. A failed ASSERT cannot be used inside a body, since it returns without co_return, so
  // bodies use EXPECT.
  template <class F>
  void run(F body, std::shared_ptr<tavmir_task::TaskCache> cache = nullptr) {
    tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
    // Everything is passed as a parameter and not captured: parameters are moved into the
    // coroutine's frame and live as long as it does. That also keeps the closure of the test's
    // body, with its captures, alive while the body is suspended.
    runtime.block_on([](F body, tavmir::ipc::IpcName address, std::shared_ptr<tavmir_task::TaskCache> cache) -> Task<void> {
      auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
      TaskActorHandle actor = tavmir::process::main::runtime::actors::task::spawn(manager, std::move(cache));
      co_await body(actor);
    }(std::move(body), main_socket(), std::move(cache)));
  }

  // Creates a request and runs it in one go, for tests that need neither its id nor its hash. The
  // mode tells the worker's body what to do. With "pid" the result's duration carries the process
  // id of the worker, which is how the tests tell one process from the next.
  static Task<std::shared_ptr<const TestTask::Result>> run_mode(const TaskActorHandle& actor, std::string mode) {
    TestTask::Args args{std::move(mode)};
    auto request = co_await actor.create_request<TestTask>(std::move(args), TaskPriority::Normal);
    co_return co_await actor.run<TestTask>(std::move(request));
  }

  // The short form of the error with which the run ends, or "" if it succeeds, so that a
  // comparison with "crashed" also fails on a normal end.
  static Task<std::string> failure_of(const TaskActorHandle& actor, std::string mode) {
    try {
      co_await run_mode(actor, std::move(mode));
    } catch (const std::exception&) {
      co_return tavmir::Error::from_current().short_form();
    }
    co_return "";
  }

 public:
  // Waits on the runtime until the services have written `text`.
  Task<bool> output_shows(std::string text, std::size_t times = 1) const {
    // At most 1000 looks 10 ms apart, about ten seconds. The sleep is awaited because the actor's
    // loops share this thread in most tests, and a blocking sleep would stop the work being waited
    // for. The output grows over the whole test, so a message that was already seen needs a higher
    // count in times.
    for (int i = 0; i < 1000; ++i) {
      if (count_of(service_output(), text) >= times) co_return true;
      co_await tavmir_async::sleep(10ms);
    }
    co_return false;
  }
};

TEST_F(TaskActorTest, UpdatesReachTheSubscriberInOrderThenItsChannelEnds) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    TestTask::Args args{"updates"};
    auto request = co_await actor.create_request<TestTask>(std::move(args), TaskPriority::Normal);
    // A new actor numbers its requests from 1, which other tests rely on when they look for ids in
    // the log.
    EXPECT_EQ(request->id, 1u);
    // Subscribed before the run starts, as the first update could otherwise be sent while nobody
    // listens.
    auto updates = co_await actor.subscribe_task_updates(request->id);
    auto result = co_await actor.run<TestTask>(request);
    EXPECT_GT(result->duration, 0);
    std::vector<float> shares;
    // The run is already over here: the updates wait in the channel and can still be read after
    // the result.
    for (int i = 0; i < 3; ++i) {
      auto update = tavmir_task::downcast_update<TestTask>(co_await updates.recv());
      shares.push_back(std::get<TestTask::Update::Progress>(update.value).value);
    }
    // These shares are exact in binary, so comparing floats for equality is sound.
    EXPECT_EQ(shares, (std::vector<float>{0.25f, 0.5f, 0.75f}));
    bool closed = false;
    // After the last update the channel reports its end by throwing, not by an empty value.
    // Another kind of exception would leave the body and fail the test.
    try {
      co_await updates.recv();
    } catch (const tavmir_async::ChannelClosed&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  });
}

// The permission kinds' bodies in a worker, on a display and sound server of the test's own
// (the worker inherits DISPLAY and PULSE_SERVER).
TEST_F(TaskActorTest, PermissionTasksRunInAWorker) {
  // The display and the sound server must be up before the actor starts a worker, since a process
  // gets its environment when it is started.
  tavmir_test_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.display()) << xvfb.reason();
  xvfb.use();
  tavmir_test_support::PrivatePulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.reason();
  namespace check = tavmir::tasks::check_permissions;
  namespace request = tavmir::tasks::request_permissions;
  run([&](TaskActorHandle& actor) -> Task<void> {
    auto checking = co_await actor.create_request<check::CheckPermissionsTask>(check::CheckPermissionsTaskArgs{},
                                                                                TaskPriority::Critical);
    auto checked = co_await actor.run<check::CheckPermissionsTask>(checking);
    EXPECT_TRUE(checked->screen);
    EXPECT_TRUE(checked->microphone);
    EXPECT_TRUE(checked->accessibility);
    using Kind = request::RequestPermissionsTaskArgs;
    // Asking differs from checking: the checks above find the screen and the microphone usable,
    // yet here a request is granted for accessibility alone.
    for (Kind kind : {Kind::Screen, Kind::Camera, Kind::Microphone, Kind::Accessibility}) {
      auto asking = co_await actor.create_request<request::RequestPermissionsTask>(Kind(kind), TaskPriority::Critical);
      auto answer = co_await actor.run<request::RequestPermissionsTask>(asking);
      EXPECT_EQ(answer->granted, kind == Kind::Accessibility);
    }
  });
}

// espeak-ng speech after 0.5 s of silence, with a picture track.
std::filesystem::path make_speech(const std::filesystem::path& dir) {
  // The test picture has no end, so "-shortest" cuts the file at the end of the speech. The delay
  // is given in milliseconds, and the sound is stored as uncompressed floats, so encoding does not
  // alter the speech.
  auto wav = (dir / "speech.wav").string();
  auto spoken = tavmir_test_support::run({"espeak-ng", "-w", wav, "Start the recording and speak clearly"});
  EXPECT_EQ(spoken.exit_code, 0) << spoken.err;
  auto media = dir / "speech.mkv";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-i", wav, "-af", "adelay=500",
                               "-shortest", "-c:v", "mjpeg", "-c:a", "pcm_f32le", media.string()});
  return media;
}

// "transcribe_media" in a worker: a cancel during the speech-to-text pass, a missing model.
TEST_F(TaskActorTest, TranscribeMediaRunsInAWorker) {
  namespace transcribe = tavmir::tasks::transcribe_media;
  tavmir_test_support::TempDir dir;
  auto media = make_speech(dir.path());
  transcribe::TranscribeMediaTaskArgs args{media, TAVMIR_TEST_WHISPER_MODEL, TAVMIR_SILERO_MODEL};
  // Takes any awaitable by value, so it lives in this coroutine's frame until it is done. It is
  // used both for a spawned task's join and for a run awaited directly.
  auto failure = [](auto body) -> Task<std::string> {
    try {
      co_await std::move(body);
    } catch (const std::exception&) {
      co_return tavmir::Error::from_current().short_form();
    }
    co_return "";
  };
  run([&](TaskActorHandle& actor) -> Task<void> {
    using transcribe::TranscribeMediaTask;
    auto cancelled = co_await actor.create_request<TranscribeMediaTask>(args, TaskPriority::Low);
    auto updates = co_await actor.subscribe_task_updates(cancelled->id);
    // Spawned so that this body can go on to cancel it. Awaiting the run here would return only
    // after the transcription had finished.
    auto running = tavmir_async::spawn(actor.run<TranscribeMediaTask>(cancelled));
    (void)co_await updates.recv();  // the speech-to-text pass has begun
    co_await actor.cancel_task(cancelled->id);
    EXPECT_EQ(co_await failure(running.join()), "cancelled");

    auto no_model_args = args;
    // Changes one path in a copy, so the failure can come from the whisper model and not from the
    // media or the speech detector.
    no_model_args.whisper_model_path = dir / "missing.bin";
    auto no_model = co_await actor.create_request<TranscribeMediaTask>(no_model_args, TaskPriority::Low);
    // A failure that is neither a cancel nor a crash keeps its message, with "other" in front.
    EXPECT_EQ(co_await failure(actor.run<TranscribeMediaTask>(no_model)),
              "other Transcription failed: Failed to create transcriber: Failed to create a new whisper context.");

  });
  // Exactly once: the cancelled request logs it, and the one that failed for its model does not.
  EXPECT_EQ(count_of(service_output(), "Transcribe media task cancelled, updating abort atomic"), 1u);
}

// A store with the project "p" whose scene has a microphone clip of the media "speech" at
// `media_path`.
store_test::manager::StoreManager project_store(const std::filesystem::path& media_path) {
  using namespace store_test;
  // Filled through a runtime of this function, so it is called before run() and not from within a
  // coroutine.
  manager::StoreManager store = test_manager();
  tavmir_store::Project project;
  project.id = "p";
  tavmir_store::Media media;
  media.id = "speech";
  media.location = media_path.string();
  project.medias.emplace("speech", media);
  auto& take = project.scenes["s"].takes["t"];
  take.clips["c"].id = "c";
  take.clips["c"].media = "speech";
  // The chain from timeline to file: the segment names scene "s", take "t" and clip "c", the clip
  // names the media "speech", and the media has the path. The microphone kind on the segment marks
  // this sound as one to transcribe.
  tavmir_store::SceneTimelineSegmentKind::AudioClip audio{};
  audio.scene_id = "s";
  audio.take_id = "t";
  audio.clip_id = "c";
  audio.content_kind = tavmir_store::AudioContentKind::Microphone;
  project.scenes["s"].timeline.segments["g"].kind = audio;
  // The whole project goes in by one patch at the root, so the store does not pass through a state
  // with half of it.
  RootPatch root;
  root.projects_minsert.emplace("p", project);
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  return store;
}

// The transcription actor over `actor`, with a module actor that answers the generated
// model, asked for project "p"'s pending medias: every status it sends, applied to the store,
// until one that is not `Pending`. Returns once the actor and its progress forwarder have
// ended.
Task<std::vector<tavmir_store::TranscriptionStatus>> transcribe_pending(TaskActorHandle& actor,
                                                                         store_test::manager::StoreManager& store,
                                                                         tavmir_test_log::Capture& log) {
  namespace ta = tavmir::process::main::runtime::actors::transcription_actor;
  namespace module = tavmir::process::main::runtime::actors::module;
  // One entry for each status command, in the order received, including the final one.
  std::vector<tavmir_store::TranscriptionStatus> statuses;
  // Its queue closes once the transcription actor has ended.
  auto [module_tx, module_rx] = tavmir_async::mpsc::channel<module::ModuleActorRequest>(8);
  tavmir_async::CancellationToken actor_ended;
  tavmir_async::spawn([](tavmir_async::mpsc::Receiver<module::ModuleActorRequest> rx,
                         tavmir_async::CancellationToken ended) -> Task<void> {
    // Answers each request with the same model path. A request of another kind would make std::get
    // throw. The loop ends with an empty value once the sender is dropped.
    while (auto request = co_await rx.recv()) {
      std::get<module::ModuleActorRequest::GetModulePath>(request->value).reply->send(TAVMIR_TEST_WHISPER_MODEL);
    }
    ended.cancel();
  }(std::move(module_rx), actor_ended)).detach();
  auto [commands, received] = tavmir::process::main::runtime::actors::command::command_channel();
  ta::TranscriptionOptions options;
  options.vad_model_path = [] { return std::filesystem::path(TAVMIR_SILERO_MODEL); };
  // Optional, so that the handle can be dropped below while this coroutine is still running and
  // watching the actor end.
  std::optional<ta::TranscriptionActorHandle> transcription =
      ta::spawn(store, module::ModuleActorHandle(std::move(module_tx)), actor, commands, options);
  ta::TranscriptionRequest pending{ta::TranscriptionRequest::TranscribePendingMedias{"p"}};
  co_await transcription->send(std::move(pending));
  for (;;) {
    auto command = co_await received.recv();
    // Applied before the status is noted, so the store already holds the last status when the loop
    // ends. The callers compare the two.
    co_await store.apply_command(*command);
    statuses.push_back(*command->kind.get_if<tavmir_store::CommandKind::MediaTranscriptionStatusUpdate>()->status);
    if (!std::holds_alternative<tavmir_store::TranscriptionStatus::Pending>(statuses.back().value)) break;
  }
  // Nothing of the transcription is left running: the progress forwarder has seen its
  // subscription close, and the actor has ended with its handle.
  transcription.reset();
  // Throws if the actor has not ended within 5 s, which fails the test instead of hanging it.
  co_await tavmir_async::timeout(5s, actor_ended.cancelled());
  // The forwarder has no handle to wait for, so its log line is the sign that it has ended. The
  // caller's Capture must therefore have been made before the actor was started.
  for (int i = 0; i < 1000; ++i) {
    bool ended = false;
    for (const auto& line : log.records()) ended |= line.message.starts_with("Failed to receive transcription task update");
    if (ended) break;
    co_await tavmir_async::sleep(10ms);
  }
  co_return statuses;
}

// The transcription actor over task workers, the real models and a store: a project's
// microphone media goes from `Pending` through its progress to `Success`, its words inside
// the speech.
TEST_F(TaskActorTest, TheTranscriptionActorTranscribesAProjectsMicrophoneMedia) {
  using tavmir_store::TranscriptionStatus;
  tavmir_test_support::TempDir dir;
  // Made outside run(), because it blocks on a runtime of its own.
  auto store = project_store(make_speech(dir.path()));
  std::vector<TranscriptionStatus> statuses;
  tavmir_test_log::Capture log;
  run([&](TaskActorHandle& actor) -> Task<void> { statuses = co_await transcribe_pending(actor, store, log); });
  // At least three: pending without progress, one or more progress values, and the end.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), TranscriptionStatus{TranscriptionStatus::Pending{std::nullopt}});
  double last = 0;
  // Walks the statuses between the first and the last: with four of them, i is 1 and 2. Writing i
  // + 1 < size avoids a subtraction on an unsigned size.
  for (std::size_t i = 1; i + 1 < statuses.size(); ++i) {
    auto progress = std::get<TranscriptionStatus::Pending>(statuses[i].value).progress;
    ASSERT_TRUE(progress);
    // Progress may repeat a value but not go back, and it stays within 1.0.
    EXPECT_TRUE(*progress >= last && *progress <= 1.0) << *progress;
    last = *progress;
  }
  const auto* done = std::get_if<TranscriptionStatus::Success>(&statuses.back().value);
  ASSERT_TRUE(done) << service_output();
  // Counted so that a transcription without tokens fails below. The checks inside the loops would
  // pass on it without having looked at anything.
  std::size_t words = 0;
  for (const auto& segment : done->transcription.segments) {
    for (const auto& token : segment.tokens) {
      ++words;
      // The speech begins after 0.5 s; the detector widens it by 0.05 s.
      EXPECT_GE(token.start, 0.4);
      EXPECT_LE(token.start, token.end);
    }
  }
  EXPECT_GT(words, 0u);
  // What the store holds must be the very status that the actor sent last.
  auto stored = stored_speech_status(store);
  EXPECT_EQ(stored, statuses.back());
}

// A worker that finds no whisper.cpp: the media ends `Failed` with the library's error, and
// the worker goes on to answer the next request.
TEST_F(TaskActorTest, WithoutTheSpeechLibraryTheMediaFailsAndWorkGoesOn) {
  // Set before the actor starts a worker, since main reads it in the new process. The folder
  // "missing" is not created, so loading from this path fails.
  env_.set("TASK_ACTOR_TEST_WHISPER_LIBRARY", (tmp_ / "missing" / "libwhisper.so").string());
  tavmir_test_support::TempDir dir;
  auto store = project_store(make_speech(dir.path()));
  std::vector<tavmir_store::TranscriptionStatus> statuses;
  tavmir_test_log::Capture log;
  // Both requests go through the same actor: the permission check comes after the failed
  // transcription to show that the failure has not stopped the work.
  run([&](TaskActorHandle& actor) -> Task<void> {
    statuses = co_await transcribe_pending(actor, store, log);
    namespace check = tavmir::tasks::check_permissions;
    auto checking = co_await actor.create_request<check::CheckPermissionsTask>(check::CheckPermissionsTaskArgs{},
                                                                                TaskPriority::Critical);
    auto checked = co_await actor.run<check::CheckPermissionsTask>(checking);
    EXPECT_TRUE(checked->accessibility);
  });
  // Guards the call to back() that follows, which needs at least one element.
  ASSERT_FALSE(statuses.empty());
  const auto* failed = std::get_if<tavmir_store::TranscriptionStatus::Failed>(&statuses.back().value);
  ASSERT_NE(failed, nullptr) << service_output();
  // The message goes on with the places searched, which depend on the machine and the temporary
  // folder, so its parts are looked for instead of the whole text.
  EXPECT_NE(failed->error.find("Speech-to-text library could not be loaded. Looked at "), std::string::npos)
      << failed->error;
  EXPECT_NE(failed->error.find("missing/libwhisper.so"), std::string::npos) << failed->error;
  EXPECT_EQ(stored_speech_status(store), statuses.back());
}

TEST_F(TaskActorTest, ACancelReachesTheBodyAndAnUnknownIdIsNotFound) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    TestTask::Args args{"wait_cancel"};
    auto request = co_await actor.create_request<TestTask>(std::move(args), TaskPriority::Normal);
    // Spawned, as this run ends only by the cancel that comes later in the same body.
    auto running = tavmir_async::spawn(actor.run<TestTask>(request));
    // Waits until the worker has taken the request, so that the cancel meets a running body and
    // not a request still on its way. The text stops at "hash=", as the value itself is of no
    // interest.
    EXPECT_TRUE(co_await output_shows("Received task request: [kind=test_task, id=1, priority=Normal, hash="));
    std::string unknown;
    try {
      // An unknown id is an error for the caller and leaves the running request alone, as the
      // later cancel of the real id shows.
      co_await actor.cancel_task(77);
    } catch (const std::exception&) {
      unknown = tavmir::Error::from_current().short_form();
    }
    EXPECT_EQ(unknown, "Task not found: 77");
    co_await actor.cancel_task(request->id);
    std::string text;
    try {
      co_await running.join();
    } catch (const std::exception&) {
      text = tavmir::Error::from_current().short_form();
    }
    EXPECT_EQ(text, "cancelled");
  });
}

TEST_F(TaskActorTest, AnAbortedWorkerAnswersCrashedAndTheNextRequestGetsANewProcess) {
  // Records the log of this process, where the actor reports the crash. The worker's own log is in
  // service_output().
  tavmir_test_log::Capture log;
  run([&](TaskActorHandle& actor) -> Task<void> {
    // Run first to learn the process id of the worker that the next request will bring down.
    auto first = co_await run_mode(actor, "pid");
    EXPECT_EQ(co_await failure_of(actor, "abort"), "crashed");
    auto next = co_await run_mode(actor, "pid");
    EXPECT_NE(next->duration, first->duration);
    // The old process must be gone, not merely replaced.
    EXPECT_TRUE(ended(static_cast<pid_t>(first->duration)));
  });
  bool crash_line = false;
  for (const auto& line : log.records()) {
    crash_line |= line.message.starts_with("Process task worker crashed, affinity [Process ({\"test_task\": \"true\"})]");
  }
  EXPECT_TRUE(crash_line);
}

TEST_F(TaskActorTest, AnUnreadableWorkerMessageFailsTheRequestAndTheWorkerIsDropped) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    auto first = co_await run_mode(actor, "pid");
    std::string text = co_await failure_of(actor, "unreadable");
    // Just the beginning is compared: it shows that reading the message failed, and the rest of
    // the text is left open.
    EXPECT_TRUE(text.starts_with("other unknown variant `SourceThumbnailTaskArgs`")) << text;
    auto next = co_await run_mode(actor, "pid");
    // The worker did not die by itself, yet the actor gives it up after a message it cannot read,
    // so the next answer comes from another process.
    EXPECT_NE(next->duration, first->duration);
  });
}

TEST_F(TaskActorTest, AFatalStopOrStrayExceptionInABodyIsACrashWhileTheProcessLives) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    auto first = co_await run_mode(actor, "pid");
    // The caller gets the same answer as for a process that aborted. The difference is that the
    // worker catches these two and lives on, which the equal process ids below show.
    EXPECT_EQ(co_await failure_of(actor, "fatal"), "crashed");
    EXPECT_EQ(co_await failure_of(actor, "throw"), "crashed");
    auto after = co_await run_mode(actor, "pid");
    EXPECT_EQ(after->duration, first->duration);
  });
  // The ids follow from the order of the runs: "pid" was 1, "fatal" 2 and "throw" 3. The second
  // text stands for a thrown object that is not an error the worker can describe.
  std::string output = service_output();
  EXPECT_NE(output.find("Task '2' panicked: the body gave up"), std::string::npos);
  EXPECT_NE(output.find("Task '3' panicked: not an error value"), std::string::npos);
}

TEST_F(TaskActorTest, EqualRequestsShareOneRunAndAnAbandonedOneRunsAgain) {
  tavmir_test_log::Capture log;
  run([&](TaskActorHandle& actor) -> Task<void> {
    // Both have the same arguments, and the first is still asleep when the second arrives, so the
    // second can join it.
    auto a = tavmir_async::spawn(run_mode(actor, "sleep:200"));
    auto b = tavmir_async::spawn(run_mode(actor, "sleep:200"));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    EXPECT_EQ(ra->duration, rb->duration);
    // The worker saw one request although two callers were answered.
    EXPECT_EQ(count_of(service_output(), "Received task request:"), 1u);

    bool elapsed = false;
    try {
      // The timeout drops the waiting caller after 50 ms while the worker is still busy with the
      // 300 of the mode.
      co_await tavmir_async::timeout(50ms, run_mode(actor, "sleep:300"));
    } catch (const tavmir_async::Elapsed&) {
      elapsed = true;
    }
    EXPECT_TRUE(elapsed);
    // The equal request runs afresh instead of joining the abandoned one.
    auto again = co_await run_mode(actor, "sleep:300");
    EXPECT_GT(again->duration, 0);
    // One for the shared pair, one for the abandoned run and one for the run after it.
    EXPECT_EQ(count_of(service_output(), "Received task request:"), 3u);
  });
  // The abandoned run still ends in the worker, and its result finds nobody waiting. That is
  // logged and otherwise ignored.
  bool unsent = false;
  for (const auto& line : log.records()) unsent |= line.message == "Failed to send result to request: test_task";
  EXPECT_TRUE(unsent);
}

// The permission actor's task requests: two checks at once, and two requests of one kind at
// once; each pair shares one run.
TEST_F(TaskActorTest, PermissionRequestsOfOneKindShareARun) {
  namespace pa = tavmir::process::main::runtime::actors::permission_actor;
  run([&](TaskActorHandle& actor) -> Task<void> {
    pa::PermissionTasks tasks = pa::task_requests(actor);
    // Both checks are started before either is joined. Awaiting them one after the other would
    // give the second nothing to share.
    auto first_check = tavmir_async::spawn(tasks.check());
    auto second_check = tavmir_async::spawn(tasks.check());
    EXPECT_TRUE((co_await first_check.join()).accessibility);
    EXPECT_TRUE((co_await second_check.join()).accessibility);
    auto first = tavmir_async::spawn(tasks.request(pa::RequestPermissionsTaskArgs::Camera));
    auto second = tavmir_async::spawn(tasks.request(pa::RequestPermissionsTaskArgs::Camera));
    EXPECT_FALSE((co_await first.join()).granted);
    EXPECT_FALSE((co_await second.join()).granted);
  });
  std::string output = service_output();
  EXPECT_EQ(count_of(output, "Received task request: [kind=check_permissions, id=1, priority=Critical, hash="), 1u);
  // One line in the worker's log for the two camera requests, though each caller got an answer of
  // its own.
  EXPECT_EQ(count_of(output, "Received task request: [kind=request_permissions"), 1u);
}

TEST_F(TaskActorTest, TheCacheFolderServesCachedKindsOnlyAndForgetsChangedMedia) {
  using task_test_kinds::TestCached;
  const auto folder = tmp_ / "cache" / "tasks";
  std::filesystem::create_directories(folder);  // the cache actor makes it
  const auto media = tmp_ / "a.wav";
  std::ofstream(media) << "ab";
  auto cache = std::make_shared<tavmir::process::main::runtime::actors::task::FolderTaskCache>(folder);
  // An entry is on the drive once written: its folder synced with its name in it.
  std::mutex synced_mutex;
  // Filled by the sync hook and read by the test body. The mutex allows the hook to be called on
  // another thread.
  std::vector<std::string> synced;
  tavmir::detail::set_sync_hook([&](int fd, tavmir::detail::SyncStep step) {
    std::error_code error;
    // The hook is given a descriptor, so the folder is found through /proc/self/fd and compared as
    // a file, not by its spelling. The names noted are those present at the time of the sync, so
    // an entry put there afterwards would be missing from the list.
    if (step == tavmir::detail::SyncStep::Folder &&
        std::filesystem::equivalent(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)), folder, error)) {
      std::lock_guard lock(synced_mutex);
      for (const auto& entry : std::filesystem::directory_iterator(folder)) synced.push_back(entry.path().filename());
    }
    return 0;
  });
  // Removes the hook however the test is left. It is declared after the objects that the hook
  // refers to, so it is destroyed before them and no call can reach a dead list or mutex.
  struct Unhook {
    ~Unhook() { tavmir::detail::set_sync_hook({}); }
  } unhook;
  run(
      [&](TaskActorHandle& actor) -> Task<void> {
        // A coroutine with captures: they live in the closure, not in the frame, so the closure
        // has to stay alive while a call is suspended. Here it is a local of the body that awaits
        // each call.
        auto waveform = [&]() -> Task<std::vector<std::uint8_t>> {
          TestCached::Args args{media};
          auto request = co_await actor.create_request<TestCached>(std::move(args), TaskPriority::Normal);
          co_return (co_await actor.run<TestCached>(std::move(request)))->waveform;
        };
        const std::vector<std::uint8_t> ab{'a', 'b'};
        const std::vector<std::uint8_t> cd{'c', 'd'};
        auto first = co_await waveform();
        EXPECT_EQ(first, ab);
        // Exactly one file, so nothing temporary is left beside the entry.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
        {
          const std::string entry = std::filesystem::directory_iterator(folder)->path().filename();
          // Held within a block without co_await, so the coroutine is not suspended with the mutex
          // locked.
          std::lock_guard lock(synced_mutex);
          EXPECT_NE(std::find(synced.begin(), synced.end(), entry), synced.end()) << entry;
        }
        auto second = co_await waveform();
        EXPECT_EQ(second, ab);
        // Still one request at the worker: the second answer came from the folder.
        EXPECT_EQ(count_of(service_output(), "Received task request: [kind=test_cached"), 1u);

        // The file changed under its path (same size): computed again.
        std::ofstream(media) << "cd";
        // "cd" is as long as "ab", so the size cannot reveal the change. The modification time has
        // to, and this makes sure that it differs.
        set_old_time(media);
        auto third = co_await waveform();
        EXPECT_EQ(third, cd);
        EXPECT_EQ(count_of(service_output(), "Received task request: [kind=test_cached"), 2u);

        // A result planted under a request hash of a kind that is never cached is not read.
        TestTask::Args args{"pid"};
        auto planted = co_await actor.create_request<TestTask>(std::move(args), TaskPriority::Normal);
        // Cache entries are files named by the request's hash, so this is where a result for the
        // request would be looked up. The planted duration of -1 would fail the check below, while
        // a real process id is above zero.
        std::ofstream(folder / planted->hash) << R"({"type":"RecoverMediaTaskResult","duration":-1.0})";
        auto result = co_await actor.run<TestTask>(planted);
        EXPECT_GT(result->duration, 0);
      },
      cache);
}

// The service alone, through its handle: cancels of ids it does not run, Exit, and a kind
// that is not in its table, which ends it as failed.
TEST_F(TaskActorTest, TheWorkerServiceOverItsChannel) {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  // The fixture and the address come in as parameters, which are kept in the coroutine's frame.
  runtime.block_on([](TaskActorTest& test, tavmir::ipc::IpcName address) -> Task<void> {
    using tavmir::service::TaskWorkerHandle;
    auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
    {
      tavmir::service::handle::SpawnOptions options;
      auto handle = co_await TaskWorkerHandle::spawn(manager, tavmir_task::TaskWorkerArgs{}, false, std::move(options));
      auto incoming = co_await handle.take_receiver();
      // No task runs here, so 5 is unknown. The service logs that and goes on, as its orderly
      // shutdown afterwards shows.
      tavmir_task::TaskWorkerMainMessage cancel = tavmir_task::TaskWorkerMainMessage::CancelTask{5};
      co_await handle.send(std::move(cancel));
      EXPECT_TRUE(co_await test.output_shows("Received task cancellation for unknown request ID: 5"));
      // Gives the service up to three seconds to end after being asked.
      co_await handle.terminate(std::chrono::seconds(3));
      EXPECT_TRUE(co_await test.output_shows("Task worker service received shutdown request, terminating"));
      auto status = co_await handle.lock_state();
      EXPECT_EQ(status, tavmir::service::handle::ServiceStatus::exited(true, true));
    }
    tavmir::service::handle::SpawnOptions options;
    auto handle = co_await TaskWorkerHandle::spawn(manager, tavmir_task::TaskWorkerArgs{}, false, std::move(options));
    auto incoming = co_await handle.take_receiver();
    // Filled in by hand, as there is no actor here to create it. The arguments are well formed, so
    // the kind is the one thing that cannot be resolved.
    tavmir_task::TaskRequest request;
    request.id = 9;
    request.kind = "no_such_kind";
    request.args = tavmir_task::make_args(TestTask::Args{"x"});
    request.hash = "h";
    tavmir_task::TaskWorkerMainMessage run = tavmir_task::TaskWorkerMainMessage::TaskRequest{std::move(request)};
    co_await handle.send(std::move(run));
    // No answer: the stream ends with the process, which failed.
    EXPECT_FALSE((co_await incoming.recv()).has_value());
    auto status = co_await handle.lock_state();
    // Both flags are false, unlike after the requested shutdown above: this process ended by its
    // own failure.
    EXPECT_EQ(status, tavmir::service::handle::ServiceStatus::exited(false, false));
    EXPECT_NE(test.service_output().find("Failed to find task for kind: no_such_kind"), std::string::npos);
  }(*this, main_socket()));
}

TEST_F(TaskActorTest, AnIdleWorkerLosesItsProcessAfterASecond) {
  run([&](TaskActorHandle& actor) -> Task<void> {
    // The run is over here, so from now on the worker has nothing to do.
    auto result = co_await run_mode(actor, "pid");
    auto pid = static_cast<pid_t>(result->duration);
    auto start = std::chrono::steady_clock::now();
    while (!ended(pid) && std::chrono::steady_clock::now() - start < 5s) co_await tavmir_async::sleep(20ms);
    EXPECT_TRUE(ended(pid));
    // A little under one second, because the worker became idle shortly before its result arrived
    // and the clock was started here. The lower bound shows that the process is kept for a while
    // and not ended at once.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 900ms);
  });
}

TEST_F(TaskActorTest, AtShutdownAWorkerStuckInABlockingBodyIsKilled) {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([](TaskActorTest& test, tavmir::ipc::IpcName address) -> Task<void> {
    auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
    // Optional, so that the last handle can be dropped in the middle of the body while the worker
    // is still blocked.
    std::optional<TaskActorHandle> actor(tavmir::process::main::runtime::actors::task::spawn(manager, nullptr));
    TestTask::Args args{"block"};
    auto request = co_await actor->create_request<TestTask>(std::move(args), TaskPriority::Normal);
    auto running = tavmir_async::spawn(actor->run<TestTask>(request));
    EXPECT_TRUE(co_await test.output_shows("blocking in process "));
    std::smatch match;
    // Kept in a variable because the match holds iterators into the string, which a temporary
    // would leave dangling.
    std::string output = test.service_output();
    pid_t pid = 0;
    if (std::regex_search(output, match, std::regex("blocking in process (\\d+)"))) pid = std::stoi(match[1]);
    EXPECT_GT(pid, 0);
    // What the runtime's stop does: the callers are stopped and the handles dropped.
    running.abort();
    // Joining an aborted task throws, and that is expected here. The join makes sure that the task
    // has let go of its copy of the handle before the actor is dropped.
    try {
      co_await running.join();
    } catch (const std::exception&) {
    }
    actor.reset();
    auto start = std::chrono::steady_clock::now();
    while (pid > 0 && !ended(pid) && std::chrono::steady_clock::now() - start < 5s) co_await tavmir_async::sleep(20ms);
    EXPECT_TRUE(pid > 0 && ended(pid));
    // The body does not return by itself, so an end within four seconds means that the process was
    // stopped from outside.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }(*this, main_socket()));
}

// A worker process that the quit ends while it runs a task (here killed once the quit's
// token is cancelled, as the quit's end of the services kills it) is no crash: its request
// answers `Crashed` without a word. The runtime's shutdown then ends the rest (a few times
// over, as the order in which it ends them varies): no crash, and no fatal stop of the
// task that waited for the worker.
TEST_F(TaskActorTest, AWorkerEndedByTheQuitIsNoCrashNorAPanic) {
  tavmir_test_log::Capture log;
  // The runtime below has four worker threads, and the hook may be called on each of them.
  std::mutex mutex;
  std::vector<std::string> panics;
  tavmir::set_panic_hook([&](const tavmir::PanicInfo& info) {
    std::lock_guard lock(mutex);
    panics.push_back(tavmir::format_panic_line(info));
  });
  // Round 0 kills the worker after the quit. Rounds 1 and 2 leave a waiting task to the runtime's
  // shutdown. The panics and the log are gathered over all three.
  for (int round = 0; round < 3; ++round) {
    tavmir_async::Runtime runtime = tavmir_async::Runtime::multi_thread({.workers = 4});
    runtime.block_on([](TaskActorTest& test, tavmir::ipc::IpcName address, int round) -> Task<void> {
      auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
      tavmir::process::main::runtime::actors::task::TaskActorOptions options;
      // A copy of the token, taken before the options are moved into the actor. Copies share their
      // state, so cancelling this one reaches the actor.
      const tavmir_async::CancellationToken quit = options.quit;
      TaskActorHandle actor = tavmir::process::main::runtime::actors::task::spawn(manager, nullptr, std::move(options));
      if (round == 0) {
        TestTask::Args args{"block"};
        auto request = co_await actor.create_request<TestTask>(std::move(args), TaskPriority::Normal);
        auto running = tavmir_async::spawn(actor.run<TestTask>(request));
        EXPECT_TRUE(co_await test.output_shows("blocking in process "));
        std::smatch match;
        const std::string output = test.service_output();
        pid_t pid = 0;
        if (std::regex_search(output, match, std::regex("blocking in process (\\d+)"))) pid = std::stoi(match[1]);
        EXPECT_GT(pid, 0);
        // Cancelled before the kill: the actor must already know of the quit when it sees the
        // process end, or it would report a crash.
        quit.cancel();
        // With a pid of 0 the signal would go to the whole process group of the test, so a failed
        // search must not get this far.
        if (pid > 0) ::kill(pid, SIGKILL);
        std::string text;
        try {
          co_await running.join();
        } catch (const std::exception&) {
          text = tavmir::Error::from_current().short_form();
        }
        // The caller still learns that its worker is gone. What must be missing is the crash line
        // in the log, checked after the rounds.
        EXPECT_EQ(text, "crashed");
        co_return;
      }
      // As an export's runner waits for its task, detached.
      tavmir_async::spawn([](tavmir::ipc::manager::IpcManagerHandle, TaskActorHandle actor) -> Task<void> {
        // Nobody cancels this task, so it is still waiting when the body returns. Its copies of
        // the manager and the actor keep both alive until the runtime is shut down.
        co_await run_mode(actor, "wait_cancel");
      }(manager, actor)).detach();
      // The output holds the requests of the earlier rounds too: round 1 waits for the second such
      // line and round 2 for the third.
      EXPECT_TRUE(co_await test.output_shows("Received task request: [kind=test_task", static_cast<std::size_t>(round + 1)));
    }(*this, main_socket(), round));
    // Ends the detached tasks while they wait, which is the moment at which a panic or a crash
    // report could appear.
    runtime.shutdown();
  }
  // The hook refers to locals of this test, so it is taken out before they go.
  tavmir::reset_panic_hook();
  for (const auto& line : log.records()) {
    EXPECT_FALSE(line.message.starts_with("Process task worker crashed")) << line.message;
    EXPECT_FALSE(line.message.starts_with("Failed to handle worker crash")) << line.message;
  }
  std::lock_guard lock(mutex);
  // The message is built only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(panics.empty()) << panics.front();
}

}  // namespace task_actor_test

// Serves two roles: with "service" as its first argument it is a worker started by the actor,
// otherwise it runs the tests. The kinds are registered before the choice, as the tests create
// requests of them and the workers look them up by name.
int main(int argc, char** argv) {
  task_test_kinds::register_all();
  if (argc > 1 && std::string_view(argv[1]) == "service") {
    // Set up before anything else in the worker, so that its start is logged as well.
    tavmir_log::set_sink(std::make_unique<task_actor_test::StderrSink>());
    // The tests search the worker's output for log lines, so lines down to Debug are let through.
    tavmir_log::set_max_level(tavmir_log::LevelFilter::Debug);
    tavmir_test_graphs::use_bundled_runtime();
    tavmir_whisper::LibraryOptions whisper;
    whisper.library = TAVMIR_WHISPER_LIBRARY;
    // A test may leave its workers without the library: only a path that does not load.
    if (const char* library = std::getenv("TASK_ACTOR_TEST_WHISPER_LIBRARY")) {
      // The other places to look are closed as well. With the bundled folder or the system's
      // library still allowed, the worker could load one of those and the failure would not occur.
      whisper.library = library;
      whisper.bundled_dir = "/nonexistent";
      whisper.system = false;
    }
    // Has to come before the service starts, since tasks may need the library from then on.
    tavmir_whisper::configure(whisper);
    return tavmir::run_main([&]() -> int {
      tavmir::Cli cli = tavmir::parse_command_line(argc, argv);
      const auto* service = std::get_if<tavmir::Service>(&cli.command);
      // The first argument alone does not settle the role: if the parsed command is not a service,
      // the process ends with code 2.
      if (service == nullptr) return 2;
      tavmir::process::service::service_role_start(*service);
      return 0;
    });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

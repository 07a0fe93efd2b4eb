// The transcription actor over the real task manager with a scripted executor of
// "transcribe_media" (by the media's file name), a module actor double, and the command
// queue read by the test, whose commands then go to a real store.

#include "process/main/runtime/actors/transcription/actor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "process/main/runtime/actors/command_support.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "store_support.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"

namespace transcription_actor_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace ta = actors::transcription_actor;
namespace module = actors::module;
using namespace std::chrono_literals;
using namespace store_test;
using tavmir::tasks::transcribe_media::TranscribeMediaTaskArgs;
using tavmir::tasks::transcribe_media::TranscribeMediaTaskResult;
using tavmir::tasks::transcribe_media::TranscribeMediaTaskUpdate;
using tavmir_store::TranscriptionStatus;
using R = ta::TranscriptionRequest;

// One runtime serves all tests in this file. It is made on first use and lives until the process
// ends, so it outlasts every fixture.
tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "transcription-test"});
  return r;
}

// Bridges plain test code to coroutines. The 20 s limit keeps a message that never comes from
// hanging the test run.
template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(20s, std::move(task)));
}

// "progress.wav": two progress updates, then waits for `proceed`; "wait.wav": waits for its
// cancel; "fail.wav": fails; anything else succeeds at once with one word.
class ScriptedExecutor final : public tavmir_task::TaskExecutor {
 public:
  std::weak_ptr<actors::task::TaskActorHandle::Shared> shared;  // it holds this executor
  // Used as a gate, not as a cancel: cancelling it lets "progress.wav" go on to its success.
  tavmir_async::CancellationToken proceed;
  // execute and cancel can run on different worker threads, and both take this lock to touch the
  // running map.
  std::mutex mutex;
  // Entries stay after a run has ended, so a late cancel still finds its token.
  std::map<tavmir_task::TaskRequestId, tavmir_async::CancellationToken> running;
  std::vector<TranscribeMediaTaskArgs> seen;

  bool accepts(const tavmir_task::TaskRequest& request) const override { return request.kind == "transcribe_media"; }

  tavmir_async::Task<tavmir_task::TaskOutcome> execute(tavmir_task::SharedTaskRequest request) override {
    // The arguments are copied out, so what is kept in `seen` does not depend on the request's
    // lifetime. The dereference relies on accepts having let through this kind of task alone.
    const auto args = *tavmir_task::payload_as<TranscribeMediaTaskArgs>(*request->args);
    // The copy put into the map shares its state with this one, which is how cancel wakes the wait
    // below.
    tavmir_async::CancellationToken cancelled;
    {
      // The inner block gives the lock back before the first co_await. A coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      seen.push_back(args);
      running[request->id] = cancelled;
    }
    const std::string name = args.media_path.filename().string();
    if (name == "progress.wav") {
      // Both shares are exact in binary, so they still compare equal after widening from float to
      // double.
      for (float share : {0.25f, 0.5f}) co_await publish(request->id, share);
      co_await proceed.cancelled();
    } else if (name == "wait.wav") {
      co_await cancelled.cancelled();
      co_return tavmir_task::err_outcome(tavmir_task::TaskError::Cancelled{});
    } else if (name == "fail.wav") {
      // The test sees this as the status text "other engine broke", the error's kind followed by
      // the message.
      co_return tavmir_task::err_outcome(tavmir_task::TaskError::Other{"engine broke"});
    }
    TranscribeMediaTaskResult result;
    // The word's text is the file name, so a stored transcription shows which media it came from.
    result.transcription.segments.push_back(tavmir_store::TranscriptionSegment{{{name, 1.0, 1.5}}});
    co_return tavmir_task::ok_outcome(tavmir_task::make_result(std::move(result)));
  }
  tavmir_async::Task<void> reprioritize(tavmir_task::TaskRequestId, tavmir_task::TaskPriority) override { co_return; }
  // Only signals the token; the outcome still comes from execute. "progress.wav" does not look at
  // its token, so a cancel would not end it before `proceed`.
  tavmir_async::Task<void> cancel(tavmir_task::TaskRequestId id) override {
    std::lock_guard lock(mutex);
    // Throws for an id that has never reached execute.
    running.at(id).cancel();
    co_return;
  }

 private:
  // Plays the part of a running task that reports progress: the update goes straight to the task's
  // entry in the task actor's subscription table. It is dropped silently when the actor is gone or
  // nobody is subscribed.
  tavmir_async::Task<void> publish(tavmir_task::TaskRequestId id, float share) {
    // Holding the shared pointer to the end of the method keeps the table alive across the wait
    // for its lock.
    auto owner = shared.lock();
    if (!owner) co_return;
    auto table = co_await owner->subscriptions->lock();
    auto it = table->find(id);
    if (it != table->end()) {
      it->second.send(tavmir_task::make_update(TranscribeMediaTaskUpdate{TranscribeMediaTaskUpdate::Progress{share}}));
    }
  }
};

// The module actor answers with the model's path, or keeps the request unanswered.
struct ModuleDouble {
  // Atomic because the test thread flips it while the receiving coroutine reads it on a worker.
  std::atomic<bool> answer{true};
  // Keeping the request keeps its reply sender alive, so the actor runs into its own time limit
  // and does not see a closed reply.
  std::vector<module::ModuleActorRequest> unanswered;

  module::ModuleActorHandle spawn() {
    auto [tx, rx] = tavmir_async::mpsc::channel<module::ModuleActorRequest>(8);
    // The pointer and the receiver are passed as parameters, not captured: parameters are moved
    // into the coroutine's frame, while captures would die with the temporary lambda as soon as
    // this statement ends.
    tavmir_async::spawn([](ModuleDouble* self, tavmir_async::mpsc::Receiver<module::ModuleActorRequest> rx)
                            -> tavmir_async::Task<void> {
      while (auto request = co_await rx.recv()) {
        // Throws on any other kind of request; this double knows the path question alone.
        auto& get = std::get<module::ModuleActorRequest::GetModulePath>(request->value);
        if (self->answer) {
          get.reply->send("/models/ggml-small-q5_1.bin");
        } else {
          self->unanswered.push_back(std::move(*request));
        }
      }
    }(this, std::move(rx))).detach();
    return module::ModuleActorHandle(std::move(tx));
  }
};

// Wires a real store, task manager and transcription actor to the doubles. Status commands stop at
// `commands` until a test takes them with next_status, so a test decides when the store learns of
// a status.
struct Fixture {
  tavmir_store::manager::StoreManager store = test_manager();
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::optional<actors::task::TaskActorHandle> tasks;
  ModuleDouble modules;
  std::optional<actors::command::CommandReceiver> commands;
  std::optional<ta::TranscriptionActorHandle> actor;
  // As a member it is capturing before the constructor's body spawns the actor, so the actor's
  // first lines are caught too.
  tavmir_test_log::Capture log;

  explicit Fixture(ta::TranscriptionOptions options = vad_beside(), int many = 0) {
    // Runs once per fixture, and one test makes two, so registering the same kinds again must be
    // harmless.
    tavmir::tasks::register_kinds();
    auto shared = std::make_shared<actors::task::TaskActorHandle::Shared>(
        tavmir_task::TaskManager(nullptr, {executor}));
    // Set before the actor exists and so before any task can run; with an empty pointer, publish
    // would drop the progress updates.
    executor->shared = shared;
    tasks.emplace(shared);
    auto [handle, receiver] = actors::command::command_channel();
    commands.emplace(std::move(receiver));
    // Both spawns are made from inside a coroutine, so they happen within the shared runtime and
    // not on the bare test thread. Blocking on it also makes the pointer to this fixture valid
    // throughout.
    actor = run([](Fixture* f, actors::command::CommandActorHandle handle,
                   ta::TranscriptionOptions options) -> tavmir_async::Task<ta::TranscriptionActorHandle> {
      co_return ta::spawn(f->store, f->modules.spawn(), *f->tasks, std::move(handle), std::move(options));
    }(this, handle, std::move(options)));
    // The actor starts over a store without the project. Tests send their requests after the
    // constructor returns, when the project is in place.
    add_project(many);
  }

  // The path is a fixed text that the scripted executor records and never opens, so no such file
  // has to exist.
  static ta::TranscriptionOptions vad_beside() {
    ta::TranscriptionOptions options;
    options.vad_model_path = [] { return std::filesystem::path("/resources/silero_vad.onnx"); };
    return options;
  }

  // Project "p": medias of the names below at "/media/<name>.wav" (but "no-location"),
  // "progress" and "no-location" on microphone segments, "progress" twice.
  void add_project(int many) {
    tavmir_store::Project project;
    project.id = "p";
    auto& scene = project.scenes["s"];
    scene.id = "s";
    auto& take = scene.takes["t"];
    take.id = "t";
    for (std::string name : {"progress", "wait", "fail", "ok", "no-location"}) {
      tavmir_store::Media media;
      media.id = name;
      if (name != "no-location") media.location = "/media/" + name + ".wav";
      project.medias.emplace(name, media);
      // A timeline segment names a clip and the clip names its media. "wait", "fail" and "ok" have
      // clips but no segment, so a request for pending medias does not pick them up and they must
      // be listed by id.
      take.clips["c-" + name].id = "c-" + name;
      take.clips["c-" + name].media = name;
    }
    // The repeated clip makes one request meet "progress" twice, which must schedule it once.
    for (std::string clip : {"c-progress", "c-no-location", "c-progress"}) {
      tavmir_store::SceneTimelineSegmentKind::AudioClip audio{};
      audio.scene_id = "s";
      audio.take_id = "t";
      audio.clip_id = clip;
      audio.content_kind = tavmir_store::AudioContentKind::Microphone;
      // Numbered by the current size, giving g0, g1 and g2, so the two segments of the same clip
      // stay apart.
      std::string id = "g" + std::to_string(scene.timeline.segments.size());
      scene.timeline.segments[id].id = id;
      scene.timeline.segments[id].kind = audio;
    }
    // These have neither clip nor segment and are reached by id alone.
    for (int i = 0; i < many; ++i) {
      tavmir_store::Media media;
      media.id = "many-" + std::to_string(i);
      media.location = "/media/" + media.id + ".wav";
      project.medias.emplace(media.id, media);
    }
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    // Goes through the store's own command path and waits until it is applied.
    run(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }

  // Returns once the send is done, which says nothing about the request being handled. Tests wait
  // for a status or a log line to see its effect.
  void send(R request) { run(actor->send(std::move(request))); }

  // The next status command, applied to the store: (media, status).
  std::pair<std::string, TranscriptionStatus> next_status() {
    auto command = run([](actors::command::CommandReceiver& rx) -> tavmir_async::Task<tavmir_store::GenericCommand> {
      co_return *co_await rx.recv();
    }(*commands));
    // The actor only emits commands, and the test stands in for whoever applies them. Without this
    // the store would keep no status, and a later request for pending medias would find "progress"
    // pending again.
    run(store.apply_command(command));
    // Throws if the command is not scoped to a media, so an unexpected command ends the test here.
    const auto& scope = std::get<tavmir_store::Scope::Media>(command.scope->value).value;
    EXPECT_EQ(scope.project_id, "p");
    return {scope.media_id, *command.kind.get_if<tavmir_store::CommandKind::MediaTranscriptionStatusUpdate>()->status};
  }

  // Empty when the media never got a status; throws for an unknown media.
  std::optional<TranscriptionStatus> stored(const std::string& media) {
    return run(store.view().read_with([media](const tavmir_store::store::Store& s) {
      return s.root.projects.at("p").medias.at(media).transcription_status;
    }));
  }

  // The first line of the actor that starts with `prefix`, once there.
  std::string line_starting(const std::string& prefix) {
    // Log lines come from worker threads, so they are polled for, up to 10 s.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      for (const auto& line : command_test::lines_of(log, ta::kLogTarget)) {
        if (line.starts_with(prefix)) return line;
      }
      std::this_thread::sleep_for(1ms);
    }
    // The empty string returned after this makes the caller's own checks fail as well.
    ADD_FAILURE() << "no line " << prefix;
    return "";
  }

  // Waits until the actor has logged `line`; then all its lines but the forwarders' ends
  // (which come when they come).
  std::vector<std::string> lines_until(const std::string& line) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto all = command_test::lines_of(log, ta::kLogTarget);
      // Dropped because their timing differs from run to run and would upset counts and exact
      // comparisons.
      std::erase_if(all, [](const std::string& l) { return l.starts_with("Failed to receive transcription task update"); });
      if (std::find(all.begin(), all.end(), line) != all.end()) return all;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no line " << line;
    return command_test::lines_of(log, ta::kLogTarget);
  }
};

// No value means queued; a value is the share reported by a running task.
TranscriptionStatus pending(std::optional<double> progress) { return TranscriptionStatus::Pending{progress}; }

TEST(TranscriptionActor, PendingMediasGoFromQueuedThroughProgressToSuccess) {
  Fixture f;
  f.send(R{R::TranscribePendingMedias{"p"}});
  using Pair = std::pair<std::string, TranscriptionStatus>;
  EXPECT_EQ(f.next_status(), (Pair{"progress", pending(std::nullopt)}));
  EXPECT_EQ(f.next_status(), (Pair{"progress", pending(0.25)}));
  EXPECT_EQ(f.next_status(), (Pair{"progress", pending(0.5)}));
  // Until here the executor is held after 0.5, so a success could not have overtaken the progress
  // updates.
  f.executor->proceed.cancel();
  // The same single word that the executor builds from the file name.
  tavmir_store::Transcription words{{tavmir_store::TranscriptionSegment{{{"progress.wav", 1.0, 1.5}}}}};
  EXPECT_EQ(f.next_status(), (Pair{"progress", TranscriptionStatus::Success{words}}));
  EXPECT_EQ(f.stored("progress"), TranscriptionStatus{TranscriptionStatus::Success{words}});
  // A media without a location gets a log line and no status command.
  EXPECT_EQ(f.stored("no-location"), std::nullopt);

  auto lines = f.lines_until("Transcription for media 'progress' completed");
  for (const char* line : {"Scheduling transcription for media 'progress'...",
                           "Media progress is already queued or being transcribed",
                           "Unable to transcribe media, no-location has no location"}) {
    // Exactly one of each: the second segment of "progress" leads to the "already queued" line and
    // not to a second run.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  ASSERT_EQ(f.executor->seen.size(), 1u);
  EXPECT_EQ(f.executor->seen[0].media_path, "/media/progress.wav");
  EXPECT_EQ(f.executor->seen[0].whisper_model_path, "/models/ggml-small-q5_1.bin");
  EXPECT_EQ(f.executor->seen[0].silero_vad_model_path, "/resources/silero_vad.onnx");

  // Succeeded: no longer pending, but a listed media runs again.
  f.send(R{R::TranscribePendingMedias{"p"}});
  // Had the request before this one started "progress" again, its status would come first and the
  // next check would fail.
  f.send(R{R::TranscribeMedias{"p", {"ok"}}});
  EXPECT_EQ(f.next_status(), (Pair{"ok", pending(std::nullopt)}));
  EXPECT_EQ(f.next_status().first, "ok");
  // The executor records its arguments before it returns an outcome, so after the last status of
  // "ok" both runs are counted.
  EXPECT_EQ(f.executor->seen.size(), 2u);
}

TEST(TranscriptionActor, FailuresCancelsAndMissingThings) {
  Fixture f;
  using Pair = std::pair<std::string, TranscriptionStatus>;
  f.send(R{R::TranscribePendingMedias{"nope"}});
  // The unknown "gone" in the middle is skipped with a log line and does not stop "wait" after it.
  f.send(R{R::TranscribeMedias{"p", {"fail", "gone", "wait"}}});
  EXPECT_EQ(f.next_status(), (Pair{"fail", pending(std::nullopt)}));
  EXPECT_EQ(f.next_status(), (Pair{"wait", pending(std::nullopt)}));
  EXPECT_EQ(f.next_status(), (Pair{"fail", TranscriptionStatus::Failed{"other engine broke"}}));
  // An empty list means no media, not all of them: "wait" must keep running after this and after
  // the request for project q.
  f.send(R{R::CancelTranscriptions{"p", {}}});
  f.send(R{R::CancelTranscriptions{"q", {"wait"}}});  // another project's
  // This one does match. The log names task 2, since "fail" took the first id and "gone" never
  // became a task.
  f.send(R{R::CancelTranscriptions{"p", {"wait"}}});
  EXPECT_EQ(f.next_status(), (Pair{"wait", TranscriptionStatus::Cancelled{}}));
  // Nothing is left to cancel, yet both of its log lines are still expected.
  f.send(R{R::CancelAllTranscriptions{}});
  // No task has id 99. As the last request sent, its log line also marks that the actor has got
  // through the ones before it.
  f.send(R{R::UpdateTaskStatus{99, {ta::TranscriptionTaskStatus::Running{0.5}}}});
  auto lines = f.lines_until("Transcription task 99 not found");
  // The runs log beside the actor: compared in any order.
  std::vector<std::string> expected = {
      "Failed to get medias to be transcribed: Project nope not found",
      "Media gone not found in project for transcription",
      "Scheduling transcription for media 'fail'...",
      "Scheduling transcription for media 'wait'...",
      "Transcription for media 'fail' failed: other engine broke",
      "Cancelling transcription tasks for project p",
      "Cancelling transcription tasks for project q",
      "Cancelling transcription tasks for project p",
      "Cancelling transcription task 2 for media wait",
      "Transcription for media 'wait' failed: cancelled",
      "Cancelling all transcription tasks...",
      "All transcription tasks cancelled",
      "Transcription task 99 not found",
  };
  // Sorting keeps duplicates, so the line for project p must appear exactly twice and any extra
  // line fails the test.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(TranscriptionActor, AMissingModelOrResourceFailsTheRequestAndTheNextRuns) {
  const std::string failed = "Failed to handle transcription actor request: ";
  {
    Fixture f(ta::TranscriptionOptions{});  // the resource beside this binary, which has none
    f.send(R{R::TranscribeMedias{"p", {"ok"}}});
    std::string line = f.line_starting(failed);
    // The directory depends on where the binary lies, so the start of the message and the end of
    // the path are checked separately.
    EXPECT_TRUE(line.starts_with(failed + "Resource not found: ")) << line;
    EXPECT_NE(line.find("resources/silero_vad.onnx"), std::string::npos) << line;
  }
  ta::TranscriptionOptions options = Fixture::vad_beside();
  // Short, so that the unanswered model request below fails quickly.
  options.model_wait_limit = 50ms;
  Fixture f(options);
  f.modules.answer = false;
  f.send(R{R::TranscribeMedias{"p", {"ok"}}});
  f.lines_until(failed + "Speech-to-text model is not ready: whisper-model-ggml-small-q5_1.bin");
  // The request failed while waiting for the model, before any task reached the executor.
  EXPECT_TRUE(f.executor->seen.empty());
  // The same actor is asked again, to show that a failed request does not end its loop.
  f.modules.answer = true;
  f.send(R{R::TranscribeMedias{"p", {"ok"}}});
  using Pair = std::pair<std::string, TranscriptionStatus>;
  EXPECT_EQ(f.next_status(), (Pair{"ok", pending(std::nullopt)}));
}

// One request of 600 medias: the actor never waits on its own queue of 512.
TEST(TranscriptionActor, SixHundredMediasInOneRequest) {
  Fixture f(Fixture::vad_beside(), 600);
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back("many-" + std::to_string(i));
  // No status is read until the whole request has been sent, so nothing drains the commands in the
  // meantime.
  f.send(R{R::TranscribeMedias{"p", ids}});
  std::size_t queued = 0, succeeded = 0;
  // Stops at the first recorded failure. A media that ended in another status would leave the
  // count short, and next_status would then run into its time limit.
  while (succeeded < 600 && !::testing::Test::HasFailure()) {
    auto [media, status] = f.next_status();
    // The comparison adds 0 or 1. The executor reports no progress for these names, so 600 medias
    // give 600 queued statuses and 600 successes.
    queued += status == pending(std::nullopt);
    succeeded += std::holds_alternative<TranscriptionStatus::Success>(status.value);
  }
  EXPECT_EQ(queued, 600u);
  // The last id of the list, far past the queue's size, has reached the store as well.
  EXPECT_TRUE(f.stored("many-599").has_value());
}

}  // namespace transcription_actor_test

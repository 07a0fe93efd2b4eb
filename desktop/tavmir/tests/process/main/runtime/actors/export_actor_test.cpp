// The export actor over a real store and its reducers, with a task manager double whose
// requests the test answers and whose updates it publishes: the notification of each export
// from start to its final state.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "process/main/runtime/actors/notification.hpp"
#include "process/main/runtime/actors/export/actor.hpp"
#include "store_support.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/partial_files.hpp"
#include "tavmir_test_support/process.hpp"

namespace export_actor_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace tasks = tavmir::tasks;
using namespace tavmir_store;
using namespace std::chrono_literals;
using tavmir_async::Task;

// Holds each request until the test answers it.
class ExportExecutor final : public tavmir_task::TaskExecutor {
 public:
  // execute, cancel, answer and next_request take this lock around their access to the containers.
  // On a runtime with several workers the exporter's tasks run beside the test's own, so an access
  // to the containers while exports run needs the lock too.
  std::mutex mutex;
  // Grows in order of arrival and is never trimmed, which is what lets next_request count from the
  // first export of the rig.
  std::vector<tavmir_task::SharedTaskRequest> requests;
  // The sending ends of the executions still open. answer removes the entry it used, so an id
  // found here has not been answered yet.
  std::map<tavmir_task::TaskRequestId, tavmir_async::oneshot::Sender<tavmir_task::TaskOutcome>> waiting;

  bool accepts(const tavmir_task::TaskRequest&) const override { return true; }
  // Records the request and its sender under one lock, then suspends until answer sends the
  // outcome. Whoever sees the request in `requests` can therefore answer it at once, because its
  // sender is already in `waiting`. The lock's block ends before the co_await: held across it, the
  // lock would block answer, the very call that ends the wait.
  Task<tavmir_task::TaskOutcome> execute(tavmir_task::SharedTaskRequest request) override {
    auto [tx, rx] = tavmir_async::oneshot::channel<tavmir_task::TaskOutcome>();
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      waiting.emplace(request->id, std::move(tx));
    }
    co_return co_await rx.recv();
  }
  Task<void> reprioritize(tavmir_task::TaskRequestId, tavmir_task::TaskPriority) override { co_return; }
  // The ids whose Cancel reached it; with `answer_cancels`, each is answered Cancelled then, as
  // a worker does once its body has stopped.
  std::vector<tavmir_task::TaskRequestId> cancels;
  bool answer_cancels = false;
  // Notes the id even when nothing waits under it, so `cancels` shows what arrived and not what
  // had an effect. With `answer_cancels` off the execution stays open, like a worker that does not
  // react, until the test calls answer itself.
  Task<void> cancel(tavmir_task::TaskRequestId id) override {
    bool answering = false;
    {
      std::lock_guard lock(mutex);
      cancels.push_back(id);
      answering = answer_cancels && waiting.contains(id);
    }
    // Called only after the block above has released the mutex: answer locks the same one, and a
    // std::mutex must not be locked twice by one thread.
    if (answering) answer(id, tavmir_task::err_outcome(tavmir_task::TaskError::Cancelled{}));
    co_return;
  }
  // Ends the execution of `id` with `outcome`. The id must be waiting: map::at throws for one that
  // never reached execute or was answered before. Callers must not hold the mutex.
  void answer(tavmir_task::TaskRequestId id, tavmir_task::TaskOutcome outcome) {
    std::lock_guard lock(mutex);
    waiting.at(id).send(std::move(outcome));
    waiting.erase(id);
  }
};

// Everything one test needs, joined in a loop: the exporter sends its commands into the channel,
// apply_commands moves them from there into the store, and notification reads the result from the
// store's state. On the other side the exporter's tasks end in the executor, where the test
// answers them. The members are initialised in the order they are declared, and `exporter` is
// built from `shared`, `store` and `commands`, so it has to stay below them.
struct Rig {
  manager::StoreManager store = store_test::test_manager();
  std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> commands =
      actors::command::command_channel(256);
  // Shared with the task manager below: the manager hands requests to it while the test answers
  // through this pointer.
  std::shared_ptr<ExportExecutor> executor = std::make_shared<ExportExecutor>();
  // Kept beside the handle made from it, so that publish can reach the same subscriptions the
  // exporter's updates come through.
  std::shared_ptr<actors::task::TaskActorHandle::Shared> shared =
      std::make_shared<actors::task::TaskActorHandle::Shared>(tavmir_task::TaskManager(nullptr, {executor}));
  actors::export_::ExportActorHandle exporter{std::make_shared<const actors::task::TaskActorHandle>(shared), store,
                                              commands.first};
  std::size_t applied = 0;

  // Puts project "p" into the store before a test body runs. The command goes straight to the
  // store, not through the channel, as no task is reading the channel yet. It blocks on the
  // runtime, so a rig is made outside block_on.
  explicit Rig(tavmir_async::Runtime& runtime) {
    Project project;
    project.id = "p";
    // A clip on the timeline: something to export.
    Scene& scene = project.scenes["s"];
    scene.id = "s";
    SceneTimelineSegment& segment = scene.timeline.segments["v"];
    segment.id = "v";
    segment.duration = 1;
    segment.kind = SceneTimelineSegmentKind::VideoClip{"s", "t", "c", 0, std::nullopt, VideoContentKind::Screen};
    RootPatch root;
    root.projects_minsert.emplace("p", project);
    runtime.block_on(
        store.apply_command(store_test::patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }

  // Stands in for the command actor: takes one command at a time and applies it before it receives
  // the next, so the store sees them in the order they were sent. Each test spawns it before its
  // first export, for without it no notification ever reaches the store, and aborts it at the end.
  Task<void> apply_commands() {
    while (auto command = co_await commands.second.recv()) {
      co_await store.apply_command(std::move(*command));
      ++applied;
    }
  }

  // Waits for the n-th request since the rig was made, counted from 1 and not from the last call:
  // after two exports the next one is number 3. A request already there is returned at once and
  // stays in the list. The wait is 5000 rounds of 1 ms, after which it throws and so fails the
  // test instead of hanging it.
  Task<tavmir_task::SharedTaskRequest> next_request(std::size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        // Released before the sleep below, so that execute can add the request this loop waits
        // for.
        std::lock_guard lock(executor->mutex);
        if (executor->requests.size() >= n) co_return executor->requests[n - 1];
      }
      co_await tavmir_async::sleep(1ms);
    }
    throw std::runtime_error("no request");
  }

  // Plays the worker's part in reporting progress: sends the update to the subscription of `id`.
  // Without a subscription the update is dropped silently, so a test that depends on it has to
  // wait for its effect.
  Task<void> publish(tavmir_task::TaskRequestId id, tavmir_task::TaskUpdatePtr update) {
    auto guard = co_await shared->subscriptions->lock();
    auto found = guard->find(id);
    if (found != guard->end()) found->second.send(std::move(update));
  }

  // The one notification, once `ready` holds for it.
  Task<Notification> notification(std::function<bool(const Notification&)> ready) {
    // Polls the store and returns a copy of the first match in the map's order. When a test has
    // several notifications, `ready` must tell them apart. Each round takes the read guard anew
    // and drops it before the sleep, which leaves the applying task room to change the state.
    // Throws when no round finds a match.
    for (int i = 0; i < 5000; ++i) {
      {
        auto guard = co_await store.state().read();
        for (const auto& [id, n] : guard->root.app.notifications) {
          if (ready(n)) co_return n;
        }
      }
      co_await tavmir_async::sleep(1ms);
    }
    throw std::runtime_error("no such notification");
  }
};

// Turns an action into one line that a test can compare whole: the label, the command's wire name,
// its path or task id, and "delete" if the action also removes the notification. A finished video
// gives "Open in Explorer request.open_file_in_folder /videos/out.mp4 delete".
std::string action_text(const NotificationAction& action) {
  std::string text = action.label;
  if (action.command) {
    const GenericCommand& c = **action.command;
    text += " " + std::string(actors::command::wire_name(c.kind));
    // At most one of these three matches, as a command has one kind. A kind not listed adds its
    // name alone, which is why the cancels of recordings and timeline exports appear without an
    // id.
    if (const auto* f = c.kind.get_if<CommandKind::RequestOpenFileInFolder>()) text += " " + f->path;
    if (const auto* f = c.kind.get_if<CommandKind::RequestOpenFolder>()) text += " " + f->path;
    if (const auto* v = c.kind.get_if<CommandKind::RequestProjectExportVideoCancel>()) text += " " + std::to_string(v->task_id);
  }
  if (action.delete_) text += " delete";
  return text;
}

std::vector<std::string> actions_of(const Notification& n) {
  std::vector<std::string> out;
  for (const auto& a : n.actions) out.push_back(action_text(a));
  return out;
}

// `time` is how far the export has come and `total` its whole length: 1 of 2 shows as a progress
// of 0.5.
tavmir_task::TaskUpdatePtr video_progress(double time, double total) {
  return tavmir_task::make_update(tasks::export_video::ExportVideoTaskUpdate{
      tasks::export_video::ExportVideoTaskUpdate::Progress{time, total}});
}

// Takes one export through its whole life, waiting after each step for the notification to show
// it. The updates include two that must be refused with a warning and one past the end.
TEST(ExportActor, AVideoExportShowsItsProgressThenItsEnd) {
  tasks::register_payloads();
  auto runtime = tavmir_async::Runtime::current_thread();
  Rig rig(runtime);
  tavmir_test_log::Capture log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::string> started, ended;
  std::optional<double> first, second;
  runtime.block_on([&]() -> Task<void> {
    auto applying = tavmir_async::spawn(rig.apply_commands());
    co_await rig.exporter.export_video("p", "/videos/out.mp4");
    auto request = co_await rig.next_request(1);
    EXPECT_EQ(request->kind, "export_video");
    EXPECT_EQ(request->priority, tavmir_task::TaskPriority::High);
    std::function<bool(const Notification&)> exporting = [](const Notification& n) { return n.title == "Exporting video..."; };
    auto shown = co_await rig.notification(exporting);
    started = actions_of(shown);
    EXPECT_EQ(shown.progress, std::optional<double>(0.0));
    EXPECT_EQ(shown.kind, NotificationKind::Info);
    co_await rig.publish(request->id, video_progress(1, 2));
    // An empty progress differs from 0.0 as well, so this also stops at a notification that lost
    // its progress; the comparison of `first` with 0.5 then fails.
    std::function<bool(const Notification&)> moved = [](const Notification& n) { return n.progress != 0.0; };
    first = (co_await rig.notification(moved)).progress;
    // A total of 0 cannot be divided by, and the NaN after it gives no usable fraction. Each must
    // leave a warning and no change of progress. 5 of 4 is accepted as it is: 1.25 is not cut down
    // to 1. As the updates are handled in order, a progress of 1.25 means the two bad ones have
    // been dealt with.
    co_await rig.publish(request->id, video_progress(1, 0));
    co_await rig.publish(request->id, video_progress(nan, 2));
    co_await rig.publish(request->id, video_progress(5, 4));
    std::function<bool(const Notification&)> over = [](const Notification& n) { return n.progress == 1.25; };
    second = (co_await rig.notification(over)).progress;
    rig.executor->answer(request->id, tavmir_task::ok_outcome(tavmir_task::make_result(tasks::export_video::ExportVideoTaskResult())));
    std::function<bool(const Notification&)> finished = [](const Notification& n) { return n.title != "Exporting video..."; };
    auto done = co_await rig.notification(finished);
    EXPECT_EQ(done.title, "Export complete");
    EXPECT_EQ(done.kind, NotificationKind::Success);
    // The final state has to clear the progress, not leave the last 1.25 standing.
    EXPECT_FALSE(done.progress);
    ended = actions_of(done);
    applying.abort();
  }());
  // The id in the command is the task's own, 1 for the first export of a new rig.
  EXPECT_EQ(started, std::vector<std::string>{"Cancel request.project.export_video.cancel 1"});
  EXPECT_EQ(first, std::optional<double>(0.5));
  EXPECT_EQ(second, std::optional<double>(1.25));
  EXPECT_EQ(ended, std::vector<std::string>{"Open in Explorer request.open_file_in_folder /videos/out.mp4 delete"});
  std::vector<std::string> warnings;
  for (const auto& line : log.records()) {
    if (line.level <= tavmir_log::Level::Warn && line.target == actors::export_::kExportActorTarget) {
      warnings.push_back(line.message);
    }
  }
  // The whole list is compared, so the order of the two bad updates counts, and a further warning,
  // such as one for 1.25, would fail the test.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Received invalid total time for export video task update",
                                                "Received invalid progress for export video task update"}));
}

// Runs one export for each case on a fresh runtime and rig, answers it with the case's outcome,
// and compares the final notification and the usage events.
TEST(ExportActor, EachExportEndsInItsOwnState) {
  tasks::register_payloads();
  struct Case {
    // Also chooses the export and its outcome in the branches below. A name that none of them
    // knows runs the dev export, so a new case needs a branch of its own.
    std::string name;
    std::string title;
    NotificationKind kind;
    std::vector<std::string> actions;
    std::vector<std::string> usage;  // the usage events, in their order
    // Left out, it means that the notification must have no description. "recordings failed"
    // relies on this: its error "no space left" is not one of the texts that name the drive as the
    // cause, so nothing of it is shown.
    std::optional<std::string> description = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"timeline", "Export complete", NotificationKind::Success,
       {"Open in Explorer request.open_folder /result/timeline delete"},
       {"project.export_timeline.started", "project.export_timeline.succeeded"}},
      {"recordings failed", "Export failed", NotificationKind::Failure, {"Cancel request.project.export_recordings.cancel"},
       {"project.export_recordings.started", "project.export_recordings.failed"}},
      // A failure that the drive caused says so (the body's message starts with it).
      {"recordings on a full drive", "Export failed", NotificationKind::Failure,
       {"Cancel request.project.export_recordings.cancel"},
       {"project.export_recordings.started", "project.export_recordings.failed"},
       "The recordings could not be exported. The drive is full."},
      {"timeline on a gone drive", "Export failed", NotificationKind::Failure,
       {"Cancel request.project.export_timeline.cancel"},
       {"project.export_timeline.started", "project.export_timeline.failed"},
       "The timeline could not be exported. The drive is gone."},
      {"video cancelled", "Export cancelled", NotificationKind::Failure, {"Cancel request.project.export_video.cancel 1"},
       {"project.export_video.started", "project.export_video.failed"}},
      {"dev", "Render timeline export complete", NotificationKind::Success,
       {"Open in Explorer request.open_file_in_folder /dev/out.json delete"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = tavmir_async::Runtime::current_thread();
    Rig rig(runtime);
    tavmir_test_log::Capture log;
    Notification done;
    // Neither of the expected counts, 0 and 1, so a value that was never set cannot pass.
    std::size_t start_actions = 99;
    runtime.block_on([&]() -> Task<void> {
      auto applying = tavmir_async::spawn(rig.apply_commands());
      // The outcome of "video cancelled", the one branch that does not replace it.
      tavmir_task::TaskOutcome outcome = tavmir_task::err_outcome(tavmir_task::TaskError::Cancelled{});
      if (c.name == "timeline") {
        ExportTimelineOptions options;
        co_await rig.exporter.export_timeline("p", "/chosen", std::move(options));
        tasks::export_timeline::ExportTimelineTaskResult result;
        // Differs from the chosen folder on purpose of the check: the action must open the folder
        // named by the result, not the one the export was asked for.
        result.export_dir = "/result/timeline";
        outcome = tavmir_task::ok_outcome(tavmir_task::make_result(std::move(result)));
      } else if (c.name == "timeline on a gone drive") {
        ExportTimelineOptions options;
        co_await rig.exporter.export_timeline("p", "/chosen", std::move(options));
        // Only the part before the colon reaches the user: the description ends in "The drive is
        // gone." and leaves out the system's own text.
        outcome = tavmir_task::err_outcome(tavmir_task::TaskError::Other{"The drive is gone: No such device"});
      } else if (c.name.starts_with("recordings")) {
        ExportRecordingsOptions options;
        co_await rig.exporter.export_recordings("p", "/chosen", std::move(options));
        outcome = tavmir_task::err_outcome(tavmir_task::TaskError::Other{
            c.name == "recordings failed" ? "no space left" : "The drive is full: No space left on device"});
      } else if (c.name == "video cancelled") {
        co_await rig.exporter.export_video("p", "/videos/out.mp4");
      } else {
        co_await rig.exporter.dev_export_render_timeline("p", "/dev/out.json");
        outcome = tavmir_task::ok_outcome(
            tavmir_task::make_result(tasks::dev_export_render_timeline::DevExportRenderTimelineTaskResult{}));
      }
      auto request = co_await rig.next_request(1);
      // Every rig starts without exports and this one runs a single export, so whichever
      // notification appears first is the right one.
      std::function<bool(const Notification&)> any = [](const Notification&) { return true; };
      auto shown = co_await rig.notification(any);
      // Read before the answer goes out, as the final state may replace the actions. A dev export
      // offers no Cancel while it runs; the others offer exactly one action.
      start_actions = shown.actions.size();
      rig.executor->answer(request->id, std::move(outcome));
      // A title that starts with "Exporting" marks an export still under way, whatever its kind.
      std::function<bool(const Notification&)> ended = [](const Notification& n) { return !n.title.starts_with("Exporting"); };
      done = co_await rig.notification(ended);
      applying.abort();
    }());
    EXPECT_EQ(done.title, c.title);
    EXPECT_EQ(done.kind, c.kind);
    EXPECT_EQ(done.description, c.description);
    EXPECT_FALSE(done.progress);
    auto actions = actions_of(done);
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(start_actions, c.name == "dev" ? 0u : 1u);
    // Analytics is not started in tests: each event shows as the line that drops it.
    const std::string dropped = "Trying to send event before analytics was initialized: ";
    std::vector<std::string> usage;
    // Cuts the fixed prefix off and keeps the event's name, in the order the lines were logged.
    // The started event must therefore come before the one for the end, and the dev export must
    // log none.
    for (const auto& line : log.records())
      if (line.message.starts_with(dropped)) usage.push_back(line.message.substr(dropped.size()));
    EXPECT_EQ(usage, c.usage);
  }
}

// An export whose worker died: what the dead writer left goes before the failure shows,
// beside the video's path, or in the folders a recordings or timeline export made inside the
// chosen one (known by their mark); a living writer's hidden file, the user's files (one of
// the very form of a hidden file too) and the user's folders stay.
TEST(ExportActor, AnExportWhoseWorkerDiedLeavesNoHiddenFileBehind) {
  tasks::register_payloads();
  // Written below as an ordinary file. A clean-up that went by the name alone would delete it.
  const std::string users = ".out.mp4.0123456789abcdef.part";
  struct Case {
    std::string kind;
    std::string folder;  // where the files lie, inside the chosen folder
  };
  // The folder is empty for a video because its hidden file lies right beside the chosen path. The
  // timeline case goes one level deeper, to show that the folders inside an export's own folder
  // are searched too.
  const std::vector<Case> cases = {{"video", ""}, {"recordings", "Demo"}, {"timeline", "Demo/medias"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    tavmir_test_support::TempDir dir;
    // The export's folders are recognised by marks kept in extended attributes. Where the file
    // system does not keep them, the test is skipped as a whole.
    if (!tavmir_test_support::keeps_marks(dir.path())) GTEST_SKIP() << "No extended attributes here";
    const std::filesystem::path folder = dir / c.folder;
    // These folders must exist before the files are written into them, and must be made by
    // create_own_folder to carry the mark. "Demo" comes first, as "medias" lies inside it. A video
    // needs neither: its folder is the temporary one itself.
    if (c.kind != "video") {
      ASSERT_TRUE(tavmir::create_own_folder(dir / "Demo"));
      if (c.kind == "timeline") {
        ASSERT_TRUE(tavmir::create_own_folder(dir / "Demo" / "medias"));
      }
    }
    for (const auto& name : {users, std::string("out.mp4"), std::string("out.mp4.part")}) {
      tavmir_test_support::write_file(folder / name, "x");
    }
    // Lives until the end of the loop's round, so its writer counts as alive during the whole
    // export and its hidden file has to stay.
    auto living = tavmir::PartialFile::create(folder / "living.mp4");
    const std::filesystem::path dead = tavmir_test_support::leave_killed_writer(folder / "out.mp4", "left");
    // Deeper down is not an export's, nor is a folder of the user's.
    std::filesystem::create_directories(folder / "a" / "b");
    std::filesystem::create_directories(dir / "Photos");
    // Both are leftovers of dead writers like `dead`, and differ only in where they lie. They show
    // that the place decides and not just the state of the writer.
    const std::vector<std::filesystem::path> kept = {
        tavmir_test_support::leave_killed_writer(folder / "a" / "b" / "out.mp4", "deeper"),
        tavmir_test_support::leave_killed_writer(dir / "Photos" / "holiday.jpg", "a user's folder")};
    auto runtime = tavmir_async::Runtime::current_thread();
    Rig rig(runtime);
    Notification done;
    runtime.block_on([&]() -> Task<void> {
      auto applying = tavmir_async::spawn(rig.apply_commands());
      if (c.kind == "video") {
        co_await rig.exporter.export_video("p", dir / "out.mp4");
      } else if (c.kind == "recordings") {
        ExportRecordingsOptions options;
        co_await rig.exporter.export_recordings("p", dir.path(), std::move(options));
      } else {
        ExportTimelineOptions options;
        co_await rig.exporter.export_timeline("p", dir.path(), std::move(options));
      }
      auto request = co_await rig.next_request(1);
      // Reports the death of the worker, which is what makes the exporter look for leftovers
      // before it shows the failure.
      rig.executor->answer(request->id, tavmir_task::err_outcome(tavmir_task::TaskError::Crashed{}));
      std::function<bool(const Notification&)> ended = [](const Notification& n) { return !n.title.starts_with("Exporting"); };
      // Since the removal comes before the failure is shown, the files can be checked right after
      // this wait, without a further pause.
      done = co_await rig.notification(ended);
      applying.abort();
    }());
    EXPECT_EQ(done.title, "Export failed");
    EXPECT_FALSE(done.description);
    EXPECT_FALSE(std::filesystem::exists(dead));
    std::vector<std::string> left;
    // Lists this folder alone, not the ones inside it, and in no fixed order; hence the sorting of
    // both lists.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {living.hidden_path().filename(), users, "a", "out.mp4", "out.mp4.part"};
    // For a video the folder listed is the chosen one, where "Photos" lies. In the other cases it
    // is "Demo" or "Demo/medias", and "Photos" is outside it.
    if (c.kind == "video") expected.push_back("Photos");
    std::sort(expected.begin(), expected.end());
    // Comparing the full list catches both errors: a file of the user's that was removed and a
    // hidden one that was left.
    EXPECT_EQ(left, expected);
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}

// The quit ends the exports under way as their Cancel does, and waits for each worker's
// answer (by then it has removed what it wrote): the exports show as cancelled. One whose
// worker does not answer holds the quit up no longer than the limit.
TEST(ExportActor, EndingTheExportsCancelsEachAndWaitsForItsAnswerWithinTheLimit) {
  tasks::register_payloads();
  tavmir_test_support::TempDir dir;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 2});
  Rig rig(runtime);
  tavmir_test_log::Capture log;
  runtime.block_on([&]() -> Task<void> {
    auto applying = tavmir_async::spawn(rig.apply_commands());
    // With nothing to wait for it must return at once; if it sat out its limit, the test would
    // stand still for an hour.
    co_await rig.exporter.end_exports(1h);  // none under way
    co_await rig.exporter.export_video("p", dir / "out.mp4");
    ExportRecordingsOptions options;
    co_await rig.exporter.export_recordings("p", dir.path(), std::move(options));
    auto video = co_await rig.next_request(1);
    auto recordings = co_await rig.next_request(2);
    // From here on a Cancel is answered as soon as it arrives, so the call below can return long
    // before its limit of an hour.
    rig.executor->answer_cancels = true;
    co_await rig.exporter.end_exports(1h);
    std::vector<tavmir_task::TaskRequestId> cancels;
    {
      std::lock_guard lock(rig.executor->mutex);
      cancels = rig.executor->cancels;
    }
    // The exports may be cancelled in either order. Sorted, the ids can be compared with those of
    // the two requests, where the video, started first, has the lower one.
    std::sort(cancels.begin(), cancels.end());
    EXPECT_EQ(cancels, (std::vector<tavmir_task::TaskRequestId>{video->id, recordings->id}));
    std::vector<std::string> cancelled;
    for (int i = 0; i < 5000 && cancelled.size() < 2; ++i) {
      // Each round counts from nothing; otherwise a notification seen twice would be taken for
      // two.
      cancelled.clear();
      {
        auto guard = co_await rig.store.state().read();
        for (const auto& [id, n] : guard->root.app.notifications) {
          if (n.title == "Export cancelled") cancelled.push_back(id);
        }
      }
      co_await tavmir_async::sleep(1ms);
    }
    EXPECT_EQ(cancelled.size(), 2u);
    // A failed EXPECT does not end the test. The resize makes sure that the two elements read
    // further down exist even if fewer were found.
    cancelled.resize(2);

    rig.executor->answer_cancels = false;
    co_await rig.exporter.export_video("p", dir / "stuck.mp4");
    auto stuck = co_await rig.next_request(3);
    // The worker stays silent now, so this returns only because 20 ms are over, and it must leave
    // one log line that names the export.
    co_await rig.exporter.end_exports(20ms);
    const std::vector<std::string> lines = log.messages();
    const std::string late = "The export " + std::to_string(stuck->id) + " did not end in time: it ends with its worker";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), late), 1) << ::testing::PrintToString(lines);
    // The answer comes after end_exports has given up. The export must still reach its cancelled
    // state, so giving up the wait does not give up the export.
    rig.executor->answer(stuck->id, tavmir_task::err_outcome(tavmir_task::TaskError::Cancelled{}));
    // Two notifications already bear this title, so their ids are ruled out to find the third.
    std::function<bool(const Notification&)> over = [&](const Notification& n) {
      return n.title == "Export cancelled" && n.id != cancelled[0] && n.id != cancelled[1];
    };
    co_await rig.notification(over);
    // Its end awaited: on the other worker it would still run as the test's frame goes.
    applying.abort();
    // Joining an aborted task throws JoinError, which is the expected end here and no failure.
    try {
      co_await applying.join();
    } catch (const tavmir_async::JoinError&) {
    }
  }());
}

// Two equal exports at once share one execution; the Cancel of the one that joined the other
// ends its own notification as cancelled, and the other goes on to its end.
TEST(ExportActor, TheCancelOfAnExportJoinedToAnEqualOneEndsItsOwn) {
  tasks::register_payloads();
  auto runtime = tavmir_async::Runtime::current_thread();
  Rig rig(runtime);
  Notification first, second;
  std::string refused;
  runtime.block_on([&]() -> Task<void> {
    auto applying = tavmir_async::spawn(rig.apply_commands());
    co_await rig.exporter.export_video("p", "/videos/out.mp4");
    // Waits until the first export has reached the executor, so that there is an execution under
    // way for the second one to join.
    auto request = co_await rig.next_request(1);
    co_await rig.exporter.export_video("p", "/videos/out.mp4");
    // Tells the two notifications apart by the task id in their Cancel action, as their titles are
    // equal while both run. A cancelled export keeps that action, so the test also works after its
    // end.
    auto cancel_of = [](const Notification& n, const std::string& id) {
      const auto actions = actions_of(n);
      return std::find(actions.begin(), actions.end(), "Cancel request.project.export_video.cancel " + id) != actions.end();
    };
    std::function<bool(const Notification&)> joined = [&](const Notification& n) { return cancel_of(n, "2"); };
    co_await rig.notification(joined);
    // The joiner is known once it waits for the execution.
    refused = "Task not found: 2";
    // Tries the Cancel again until the task is known. `refused` starts out filled so that the loop
    // is entered, is emptied by the first success, and otherwise keeps the last error for the
    // check at the end.
    for (int i = 0; i < 5000 && !refused.empty(); ++i) {
      try {
        co_await rig.exporter.task->cancel_task(2);
        refused.clear();
      } catch (const std::exception& e) {
        refused = e.what();
      }
      // Stands after the handler because C++ does not allow co_await inside a catch block.
      if (!refused.empty()) co_await tavmir_async::sleep(1ms);
    }
    std::function<bool(const Notification&)> cancelled = [&](const Notification& n) {
      return cancel_of(n, "2") && n.title == "Export cancelled";
    };
    second = co_await rig.notification(cancelled);
    rig.executor->answer(request->id,
                         tavmir_task::ok_outcome(tavmir_task::make_result(tasks::export_video::ExportVideoTaskResult())));
    std::function<bool(const Notification&)> complete = [](const Notification& n) { return n.title == "Export complete"; };
    first = co_await rig.notification(complete);
    // Leaves time for a late change. The joined export is then read again, to show that the
    // success of the shared execution did not overwrite its cancelled state.
    co_await tavmir_async::sleep(20ms);
    auto guard = co_await rig.store.state().read();
    for (const auto& [id, n] : guard->root.app.notifications) {
      if (cancel_of(n, "2")) second = n;
    }
    applying.abort();
  }());
  EXPECT_EQ(refused, "");
  // One request for two exports: the second never reached the executor.
  EXPECT_EQ(rig.executor->requests.size(), 1u);
  EXPECT_EQ(second.title, "Export cancelled");
  EXPECT_EQ(second.kind, NotificationKind::Failure);
  EXPECT_EQ(first.title, "Export complete");
}

// The unknown project must be refused with an error before the executor gets anything. The export
// after it loses its progress updates half-way and must still come to its proper end.
TEST(ExportActor, AMissingProjectStartsNothingAndALaggingForwarderStops) {
  tasks::register_payloads();
  auto runtime = tavmir_async::Runtime::current_thread();
  Rig rig(runtime);
  tavmir_test_log::Capture log;
  std::string refused;
  Notification done;
  bool closed = false;
  runtime.block_on([&]() -> Task<void> {
    auto applying = tavmir_async::spawn(rig.apply_commands());
    try {
      co_await rig.exporter.export_video("absent", "/videos/out.mp4");
    } catch (const std::exception& e) {
      refused = e.what();
    }
    co_await rig.exporter.export_video("p", "/videos/out.mp4");
    auto request = co_await rig.next_request(1);
    // 20 updates before the forwarder reads one: it lags, says so and stops.
    {
      // The sends follow each other without a suspension, and the runtime has one thread, so the
      // forwarder cannot read in between and falls behind. at() throws if the export has no
      // subscription, so the burst cannot be lost unnoticed.
      auto guard = co_await rig.shared->subscriptions->lock();
      for (int i = 1; i <= 20; ++i) guard->at(request->id).send(video_progress(i, 40));
    }
    for (int i = 0; i < 5000 && !closed; ++i) {
      for (const auto& line : log.records()) closed |= line.message == "Export video task updates channel closed";
      co_await tavmir_async::sleep(1ms);
    }
    // The end of an export comes with its outcome and not through the updates, so it must still
    // show after the forwarder has stopped.
    rig.executor->answer(request->id, tavmir_task::ok_outcome(tavmir_task::make_result(tasks::export_video::ExportVideoTaskResult())));
    std::function<bool(const Notification&)> complete = [](const Notification& n) { return n.title == "Export complete"; };
    done = co_await rig.notification(complete);
    // A late progress update would show up within this pause; the notification is read again after
    // it for that reason.
    co_await tavmir_async::sleep(20ms);
    auto guard = co_await rig.store.state().read();
    done = guard->root.app.notifications.begin()->second;
    applying.abort();
  }());
  EXPECT_EQ(refused, "Project not found for export video command");
  EXPECT_TRUE(closed);
  EXPECT_EQ(done.title, "Export complete");
  EXPECT_FALSE(done.progress);  // no progress after the final state
  EXPECT_EQ(rig.executor->requests.size(), 1u);
}

// What an update sends for each choice of its members; the clear flags are always there.
TEST(Notifications, UpdatesCarryBothClearFlagsAndIdsAreVersion4) {
  namespace notification = actors::notification;
  // `changes` goes in; the four members after it are what the update must carry.
  struct Case {
    std::string name;
    notification::NotificationChanges changes;
    std::optional<std::string> description;
    bool clear_description;
    std::optional<double> progress;
    bool clear_progress;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", {}, std::nullopt, false, std::nullopt, false});
  Case progress{"progress only", {}, std::nullopt, false, 0.5, false};
  // A member of the changes has two layers. Unset means leave the value alone, set to a value
  // means send it, and set to an empty optional means clear it. So 0.5 gives a progress with the
  // clear flag false.
  progress.changes.progress = std::optional<double>(0.5);
  cases.push_back(progress);
  Case cleared{"both cleared", {}, std::nullopt, true, std::nullopt, true};
  // Set, but to an empty optional: no value is sent and the clear flag becomes true. The "nothing"
  // case, where the member is not set at all, gives the flag false.
  cleared.changes.progress = std::optional<double>();
  cleared.changes.description = std::optional<std::string>();
  cases.push_back(cleared);
  Case described{"a description", {}, std::string("d"), false, std::nullopt, false};
  described.changes.description = std::optional<std::string>("d");
  cases.push_back(described);
  for (auto& c : cases) {
    const auto update = notification::notification_update(c.changes);
    EXPECT_EQ(update.description, c.description) << c.name;
    EXPECT_EQ(update.clear_description, std::optional<bool>(c.clear_description)) << c.name;
    EXPECT_EQ(update.progress, c.progress) << c.name;
    EXPECT_EQ(update.clear_progress, std::optional<bool>(c.clear_progress)) << c.name;
    // No case touches the title, so it must stay out of the update.
    EXPECT_FALSE(update.title) << c.name;
  }

  auto runtime = tavmir_async::Runtime::current_thread();
  std::vector<std::string> ids;
  std::vector<GenericCommand> sent;
  std::string closed_error;
  runtime.block_on([&]() -> Task<void> {
    auto [tx, rx] = actors::command::command_channel(8);
    for (int i = 0; i < 2; ++i) {
      notification::NewNotification shown;
      shown.title = "t";
      ids.push_back(co_await notification::create_notification(tx, std::move(shown)));
    }
    notification::NotificationChanges changes;
    co_await notification::update_notification(tx, ids[0], std::move(changes));
    while (auto c = rx.try_recv()) sent.push_back(std::move(*c));
    { auto gone = std::move(rx); }
    // The receiver was destroyed just above, so the send inside create_notification has nowhere to
    // go and must report that as an error.
    try {
      notification::NewNotification shown;
      co_await notification::create_notification(tx, std::move(shown));
    } catch (const std::exception& e) {
      closed_error = e.what();
    }
  }());
  // The 4 at the head of the third group is the UUID version, and 8, 9, a or b at the head of the
  // fourth is its variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_NE(ids[0], ids[1]);
  // An ASSERT, because the lines below index into the list: two creations, then the update at
  // index 2.
  ASSERT_EQ(sent.size(), 3u);
  const auto* created = sent[0].kind.get_if<CommandKind::NotificationCreate>();
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(created->notification.closed);
  EXPECT_NE(created->notification.created_at, std::floor(created->notification.created_at));
  // The update names its notification in the command's scope, so this is where the id handed to
  // update_notification must turn up.
  const auto* scope = std::get_if<Scope::Notification>(&sent[2].scope->value);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->value.notification_id, ids[0]);
  EXPECT_EQ(closed_error, "channel closed");
}

// Cancel commands carry 32-bit ids: a request id past that range keeps the export from starting.
TEST(ExportActor, CancelIdsFitThirtyTwoBits) {
  EXPECT_EQ(actors::export_::cancel_command_id(1), 1);
  // The largest signed 32-bit value still passes; the next one, 2147483648, must throw and not
  // wrap round to a negative id.
  EXPECT_EQ(actors::export_::cancel_command_id(2147483647), 2147483647);
  try {
    actors::export_::cancel_command_id(2147483648);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
  }
}

}  // namespace export_actor_test

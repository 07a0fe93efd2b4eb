// The media actor and the recovery actor over a real store, its reducers and a bundle's
// "medias" folder: the commands they send, in order, read from the command queue and applied
// to the store as the command actor would; recoveries run on a task manager double.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "process/main/runtime/actors/media/actor.hpp"
#include "process/main/runtime/actors/recovery/actor.hpp"
#include "store_support.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace media_actor_test {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
using namespace tavmir_store;
using namespace std::chrono_literals;
using store_test::patches_command;
using tavmir::tasks::recover_media::RecoverMediaTask;
using tavmir_async::Task;

// A wait clock whose pauses pass at once (a millisecond of real time lets the rest run).
class FastClock final : public tavmir::util::wait::WaitClock {
 public:
  tavmir_async::Instant now() const override { return start_ + passed_; }
  Task<void> sleep(tavmir_async::Duration d) const override {
    passed_ += d;
    co_await tavmir_async::sleep(1ms);
  }

 private:
  tavmir_async::Instant start_ = tavmir_async::Clock::now();
  mutable tavmir_async::Duration passed_{};
};

// "recover_media" answered by the test: a duration by the file's name ("fail" fails, "full"
// finds no room for its copy while `drive_full`, "crash" is a worker that died), once the
// test lets it go when `hold` is set.
class RecoveryExecutor final : public tavmir_task::TaskExecutor {
 public:
  std::mutex mutex;
  std::vector<std::string> ran;  // file names
  bool hold = false;
  std::atomic<bool> drive_full = true;
  // Each repair writes a copy of its file beside it and swaps it in, as the task does: the
  // drive's own answer says whether there was room.
  bool copies = false;
  std::vector<tavmir_async::oneshot::Sender<bool>> held;

  bool accepts(const tavmir_task::TaskRequest& request) const override { return request.kind == "recover_media"; }
  Task<tavmir_task::TaskOutcome> execute(tavmir_task::SharedTaskRequest request) override {
    const auto* args = tavmir_task::payload_as<RecoverMediaTask::Args>(*request->args);
    std::optional<tavmir_async::oneshot::Receiver<bool>> wait;
    {
      std::lock_guard lock(mutex);
      ran.push_back(args->path.filename().string());
      if (hold) {
        auto [tx, rx] = tavmir_async::oneshot::channel<bool>();
        held.push_back(std::move(tx));
        wait.emplace(std::move(rx));
      }
    }
    if (wait) co_await wait->recv();
    if (args->path.stem() == "fail") {
      co_return tavmir_task::err_outcome(tavmir_task::TaskError::Other{"Expected a single stream, found 2"});
    }
    if (args->path.stem() == "crash") co_return tavmir_task::err_outcome(tavmir_task::TaskError::Crashed{});
    if (copies && !co_await copy_in_place(args->path)) {
      co_return tavmir_task::err_outcome(tavmir_task::TaskError::Other{std::strerror(ENOSPC)});
    }
    if (args->path.stem() == "full" && drive_full) {
      co_return tavmir_task::err_outcome(tavmir_task::TaskError::Other{"No space left on device"});
    }
    co_return tavmir_task::ok_outcome(tavmir_task::make_result(RecoverMediaTask::Result{12.5}));
  }
  Task<void> reprioritize(tavmir_task::TaskRequestId, tavmir_task::TaskPriority) override { co_return; }
  Task<void> cancel(tavmir_task::TaskRequestId) override { co_return; }
  // False when the drive had no room for the copy (which goes then). Written in two halves
  // with a pause between, as the repairs of workers run side by side.
  static Task<bool> copy_in_place(fs::path file) {
    const fs::path copy = file.string() + ".part";
    const std::string bytes = tavmir_test_support::read_file(file);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::size_t half = bytes.size() / 2;
    bool written = fd >= 0 && write_all(fd, bytes.data(), half);
    co_await tavmir_async::sleep(5ms);
    written = written && write_all(fd, bytes.data() + half, bytes.size() - half) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written) {
      fs::remove(copy);
      co_return false;
    }
    fs::rename(copy, file);
    co_return true;
  }
  static bool write_all(int fd, const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      const ssize_t n = ::write(fd, data + at, size - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  void release_all() {
    std::lock_guard lock(mutex);
    for (auto& tx : held) tx.send(true);
    held.clear();
  }
};

Media media_with(const std::string& id, MediaStatus::Variant status) {
  Media media;
  media.id = id;
  media.status.value = std::move(status);
  return media;
}

struct Rig {
  tavmir_test_support::TempDir dir;
  manager::StoreManager store = store_test::test_manager();
  std::pair<actors::command::CommandActorHandle, actors::command::CommandReceiver> commands =
      actors::command::command_channel(256);
  std::vector<std::string> sent;
  bool apply = true;
  std::shared_ptr<RecoveryExecutor> executor = std::make_shared<RecoveryExecutor>();
  actors::task::TaskActorHandle tasks{std::make_shared<actors::task::TaskActorHandle::Shared>(
      tavmir_task::TaskManager(nullptr, {executor}))};
  FastClock clock;

  fs::path bundle(const std::string& project_id) const { return dir / project_id; }

  // A project whose bundle holds `files` in its "medias" folder (a name ending in "/" is a
  // folder), with `scene` if given.
  void add_project(const std::string& project_id, std::vector<Media> medias, std::vector<std::string> files,
                   tavmir_async::Runtime& runtime, std::optional<Scene> scene = std::nullopt) {
    fs::create_directories(bundle(project_id) / "medias");
    for (const auto& file : files) {
      if (file.ends_with("/")) {
        fs::create_directories(bundle(project_id) / "medias" / file);
      } else {
        std::ofstream(bundle(project_id) / "medias" / file) << "x";
      }
    }
    Project project;
    project.id = project_id;
    for (auto& media : medias) project.medias.emplace(media.id, media);
    if (scene) project.scenes.emplace(scene->id, *scene);
    RootPatch root;
    root.projects_minsert.emplace(project_id, project);
    runtime.block_on(store.apply_command(patches_command({GenericPatch{PatchKind::Root{root}, Scope::Root{}}}, std::nullopt)));
  }

  // What each command says, in order, as "<tag> <media id>: <detail>".
  Task<void> take_commands() {
    while (auto command = co_await commands.second.recv()) {
      std::string line(actors::command::wire_name(command->kind));
      if (command->scope) {
        if (const auto* m = std::get_if<Scope::Media>(&command->scope->value)) line += " " + m->value.media_id;
      }
      if (const auto* k = command->kind.get_if<CommandKind::MediaLocationUpdate>()) {
        line += ": " + fs::path(k->location).filename().string();
        if (k->cursor_tracking_location) line += " + " + fs::path(*k->cursor_tracking_location).filename().string();
      } else if (const auto* s = command->kind.get_if<CommandKind::MediaStatusUpdate>()) {
        if (std::holds_alternative<MediaStatus::Ready>(s->status.value)) line += ": Ready";
        if (const auto* r = std::get_if<MediaStatus::Recovering>(&s->status.value)) line += ": Recovering " + std::to_string(r->progress);
        if (const auto* e = std::get_if<MediaStatus::Error>(&s->status.value)) line += ": Error " + e->error;
      } else if (const auto* d = command->kind.get_if<CommandKind::MediaDurationUpdate>()) {
        line += ": " + std::to_string(d->duration.value_or(-1));
      } else if (const auto* a = command->kind.get_if<CommandKind::ProjectRecoveryDialogMediasAdd>()) {
        line += ": " + a->medias.at(0);
      } else if (const auto* e = command->kind.get_if<CommandKind::TakeEndedAtUpdate>()) {
        const auto* take = command->scope ? std::get_if<Scope::Take>(&command->scope->value) : nullptr;
        line += " " + (take ? take->value.take_id : std::string("?")) + ": " + std::to_string(e->ended_at);
      }
      sent.push_back(line);
      if (apply) {
        try {
          co_await store.apply_command(std::move(*command));
        } catch (const std::exception&) {
        }
      }
    }
  }

  // Waits until `count` commands were sent (or 5 s passed).
  Task<void> wait_for(std::size_t count) {
    for (int i = 0; i < 5000 && sent.size() < count; ++i) co_await tavmir_async::sleep(1ms);
  }
};

std::vector<std::string> errors_of(tavmir_test_log::Capture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.records()) {
    if (line.level <= tavmir_log::Level::Warn) lines.push_back(line.message);
  }
  return lines;
}

TEST(MediaActor, FindsFilesAndHandsInterruptedRecordingsOver) {
  using Status = MediaStatus;
  struct Case {
    std::string name;
    std::vector<Media> medias;
    std::vector<std::string> files;
    bool apply;                         // the store shows the locations
    bool recovery_gone;
    std::vector<std::string> commands;  // without the project id
    std::vector<std::string> recovered;
    std::vector<std::string> problems;  // warnings and errors, their start
    // A scene with a take per media, "t-<media id>", started at 1000000 s (without an end),
    // the files last written 7 s later; the take of media "live" is the one recording (the
    // project opened again while it does).
    bool takes = false;
  };
  const std::vector<Case> cases = {
      {"extension order and the cursor file",
       {media_with("a", Status::Ready{}), media_with("b", Status::Ready{})},
       {"a.wav", "a.mp4", "a.cursor", "b.m4a", "b.mov/"},
       true, false,
       {"media.location.update a: a.mp4 + a.cursor", "media.location.update b: b.m4a"}, {}, {}},
      {"no file: an error status, never a recovery",
       {media_with("gone", Status::Recording{}), media_with("../x", Status::Ready{})},
       {},
       true, false,
       {"media.status.update gone: Error No media file found for media: gone",
        "media.status.update ../x: Error No media file found for media: ../x"},
       {}, {"Error finding media file for media: ../x", "Error finding media file for media: gone"}},
      {"a recording is handed over once its location shows",
       {media_with("rec", Status::Recording{}), media_with("mid", Status::Recovering{0.5})},
       {"rec.mp4", "mid.wav"},
       true, false,
       {"media.location.update mid: mid.wav", "media.location.update rec: rec.mp4"}, {"mid", "rec"},
       {"Found 2 corrupted medias, attempting recovery..."}},
      {"or after the time-out",
       {media_with("rec", Status::Recording{})},
       {"rec.mp4"},
       false, false,
       {"media.location.update rec: rec.mp4"}, {"rec"},
       {"Found 1 corrupted medias, attempting recovery...",
        "Error while waiting for medias to be resolved: Unable to wait for condition, timed out"}},
      {"the recovery actor gone",
       {media_with("rec", Status::Recording{})},
       {"rec.mp4"},
       true, true,
       {"media.location.update rec: rec.mp4"}, {},
       {"Found 1 corrupted medias, attempting recovery...", "Error resolving medias: channel closed"}},
      {"a take that a recording still writes is left to it; one cut short ends where its files do",
       {media_with("live", Status::Recording{}), media_with("old", Status::Recording{}),
        media_with("early", Status::Recording{})},
       {"live.wav", "old.mp4"},
       true, false,
       {"media.location.update live: live.wav", "media.location.update old: old.mp4",
        "media.status.update early: Error No media file found for media: early",
        "take.ended_at.update t-old: 1000007.000000", "take.ended_at.update t-early: 1000000.000000"},
       {"old"},
       {"Error finding media file for media: early", "Found 1 corrupted medias, attempting recovery..."}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.apply = c.apply;
    auto runtime = tavmir_async::Runtime::current_thread();
    std::optional<Scene> scene;
    if (c.takes) {
      scene.emplace();
      scene->id = "s";
      for (const auto& medium : c.medias) {
        Take& take = scene->takes["t-" + medium.id];
        take.id = "t-" + medium.id;
        take.started_at = 1'000'000;
        take.clips["c"].id = "c";
        take.clips["c"].media = medium.id;
      }
    }
    rig.add_project("p", c.medias, c.files, runtime, scene);
    if (c.takes) {
      for (const auto& file : c.files) {
        const timespec written[2] = {{1'000'007, 0}, {1'000'007, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (rig.bundle("p") / "medias" / file).c_str(), written, 0), 0);
      }
      RecorderPatch recording;
      recording.status = RecorderStatus::Recording{2.0};
      recording.active_target.emplace(RecorderTarget{"p", "s", {}});
      recording.active_take.emplace("t-live");
      runtime.block_on(rig.store.apply_command(
          patches_command({GenericPatch{PatchKind::Recorder{recording}, Scope::Recorder{}}}, std::nullopt)));
    }
    tavmir_test_log::Capture log;
    std::vector<std::string> recovered;
    runtime.block_on([&]() -> Task<void> {
      auto taking = tavmir_async::spawn(rig.take_commands());
      auto [recovery_tx, recovery_rx] = tavmir_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(32);
      if (c.recovery_gone) { auto dropped = std::move(recovery_rx); }
      auto handle = actors::media::spawn(rig.store, rig.tasks, actors::recovery::RecoveryActorHandle(recovery_tx),
                                         rig.commands.first, rig.clock);
      co_await handle.resolve_medias("p", rig.bundle("p"));
      co_await rig.wait_for(c.commands.size());
      for (std::size_t i = 0; i < c.recovered.size(); ++i) {
        auto request = co_await tavmir_async::timeout(5s, recovery_rx.recv());
        if (request) {
          recovered.push_back(std::get<actors::recovery::RecoveryActorRequest::StartRecovery>(request->value).media_id);
        }
      }
      // Nothing more is handed over.
      co_await tavmir_async::sleep(20ms);
      if (!c.recovery_gone) {
        EXPECT_FALSE(recovery_rx.try_recv());
      }
      taking.abort();
    }());
    std::vector<std::string> sorted = rig.sent;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected = c.commands;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    std::sort(recovered.begin(), recovered.end());
    EXPECT_EQ(recovered, c.recovered);
    std::vector<std::string> problems;
    for (const auto& line : errors_of(log)) {
      for (const auto& start : c.problems) {
        if (line.starts_with(start)) problems.push_back(start);
      }
    }
    EXPECT_EQ(problems, c.problems) << ::testing::PrintToString(errors_of(log));
  }
}

TEST(MediaActor, FailuresEndOneRequestAndTheNextProjectFollows) {
  Rig rig;
  auto runtime = tavmir_async::Runtime::current_thread();
  rig.add_project("p", {media_with("a", MediaStatus::Ready{})}, {"a.wav"}, runtime);
  rig.add_project("q", {media_with("b", MediaStatus::Ready{})}, {"b.wav"}, runtime);
  rig.add_project("nomedias", {}, {}, runtime);
  fs::remove(rig.bundle("nomedias") / "medias");
  tavmir_test_log::Capture log;
  runtime.block_on([&]() -> Task<void> {
    auto taking = tavmir_async::spawn(rig.take_commands());
    auto [recovery_tx, recovery_rx] = tavmir_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(32);
    auto handle = actors::media::spawn(rig.store, rig.tasks, actors::recovery::RecoveryActorHandle(recovery_tx),
                                       rig.commands.first, rig.clock);
    co_await handle.resolve_medias("absent", rig.bundle("p"));
    co_await handle.resolve_medias("nomedias", rig.bundle("nomedias"));
    co_await handle.resolve_medias("p", rig.bundle("p"));
    co_await handle.resolve_medias("q", rig.bundle("q"));
    co_await rig.wait_for(2);
    taking.abort();
  }());
  EXPECT_EQ(rig.sent, (std::vector<std::string>{"media.location.update a: a.wav", "media.location.update b: b.wav"}));
  const auto lines = errors_of(log);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Error resolving medias: Project not found for media resolution");
  EXPECT_TRUE(lines[1].starts_with("Error resolving medias: Medias folder not found in path: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("nomedias/medias")) << lines[1];
}

struct RecoveryRig : Rig {
  // A "medias" folder with `name`, a media "m" whose location is it.
  void add_media_file(const std::string& name, tavmir_async::Runtime& runtime, bool link_out = false) {
    Media media = media_with("m", MediaStatus::Recording{});
    media.location = (bundle("p") / "medias" / name).string();
    Media other = media_with("other", MediaStatus::Recording{});
    other.location = (bundle("p") / "medias" / "other.mp4").string();
    add_project("p", {media, other}, {"other.mp4"}, runtime);
    if (link_out) {
      std::ofstream(dir / "precious.mp4") << "keep";
      fs::create_symlink(dir / "precious.mp4", bundle("p") / "medias" / name);
    } else {
      std::ofstream(bundle("p") / "medias" / name) << "x";
    }
  }
};

TEST(RecoveryActor, ReportsEachRecoveryInOrder) {
  struct Case {
    std::string file;
    bool link_out;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"m.mp4", false,
       {"project.recovery_dialog.medias.add: m", "media.status.update m: Recovering 0.000000",
        "media.status.update m: Ready", "media.duration.update m: 12.500000"}},
      {"fail.mp4", false,
       {"project.recovery_dialog.medias.add: m", "media.status.update m: Recovering 0.000000",
        "media.status.update m: Error Expected a single stream, found 2"}},
      // A worker that died says nothing of the file: the media stays `Recovering`, for the
      // next open; so does a repair that the drive has no room for.
      {"crash.mp4", false,
       {"project.recovery_dialog.medias.add: m", "media.status.update m: Recovering 0.000000"}},
      {"full.mp4", false,
       {"project.recovery_dialog.medias.add: m", "media.status.update m: Recovering 0.000000"}},
      // A link in the bundle's medias is not repaired: it could lead to any file of the user.
      {"m.mp4", true,
       {"project.recovery_dialog.medias.add: m", "media.status.update m: Recovering 0.000000",
        "media.status.update m: Error media location is not a regular file of the project's medias folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.link_out ? " (link)" : ""));
    RecoveryRig rig;
    auto runtime = tavmir_async::Runtime::current_thread();
    rig.add_media_file(c.file, runtime, c.link_out);
    runtime.block_on([&]() -> Task<void> {
      auto taking = tavmir_async::spawn(rig.take_commands());
      auto handle = actors::recovery::spawn(rig.store, rig.tasks, rig.commands.first, true);
      co_await handle.start_recovery("p", "m");
      co_await rig.wait_for(c.commands.size());
      co_await tavmir_async::sleep(10ms);
      taking.abort();
    }());
    EXPECT_EQ(rig.sent, c.commands);
    EXPECT_EQ(rig.executor->ran.size(), c.link_out ? 0u : 1u);
    if (c.link_out) {
      EXPECT_EQ(tavmir_test_support::read_file(rig.dir / "precious.mp4"), "keep");
    }
  }
}

// One recovery per media of a project at a time; a copy of the project holds media of the
// same ids, and its own recoveries keep none of the original's out.
TEST(RecoveryActor, OneRecoveryPerMediaAtATime) {
  RecoveryRig rig;
  auto runtime = tavmir_async::Runtime::current_thread();
  rig.add_media_file("m.mp4", runtime);
  Media copied = media_with("m", MediaStatus::Recording{});
  copied.location = (rig.bundle("copy") / "medias" / "copied.mp4").string();
  rig.add_project("copy", {copied}, {"copied.mp4"}, runtime);
  rig.executor->hold = true;
  tavmir_test_log::Capture log;
  runtime.block_on([&]() -> Task<void> {
    auto taking = tavmir_async::spawn(rig.take_commands());
    auto handle = actors::recovery::spawn(rig.store, rig.tasks, rig.commands.first, true);
    co_await handle.start_recovery("copy", "m");
    co_await handle.start_recovery("p", "m");
    co_await handle.start_recovery("p", "m");
    co_await handle.start_recovery("p", "other");
    co_await rig.wait_for(6);  // the three dialogs and Recovering
    for (int i = 0; i < 5000 && rig.executor->held.size() < 3; ++i) co_await tavmir_async::sleep(1ms);
    EXPECT_EQ(rig.executor->held.size(), 3u);
    rig.executor->release_all();
    co_await rig.wait_for(12);
    // Ended: the same media is accepted again. A media or project that is not there sends
    // only the dialog command and leaves its id free.
    rig.executor->hold = false;
    co_await handle.start_recovery("p", "m");
    co_await rig.wait_for(16);
    co_await handle.start_recovery("p", "absent");
    co_await handle.start_recovery("nowhere", "m2");
    co_await rig.wait_for(18);
    co_await tavmir_async::sleep(10ms);
    taking.abort();
  }());
  EXPECT_EQ(rig.executor->ran, (std::vector<std::string>{"copied.mp4", "m.mp4", "other.mp4", "m.mp4"}));
  EXPECT_EQ(rig.sent.size(), 18u) << ::testing::PrintToString(rig.sent);
  std::vector<std::string> warnings;
  for (const auto& line : errors_of(log)) warnings.push_back(line);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Recovery already in progress for media_id: m",
                                                "Failed to get media path in recovery actor: media not found",
                                                "Failed to get media path in recovery actor: project not found"}));
}

// A repair that found the drive full waits for a save of its project; one that finds the
// drive still full then waits again, and one that finds room ends `Ready`, without the
// dialog or `Recovering` sent a second time. A save of another project is nothing to it.
TEST(RecoveryActor, ARepairThatFoundNoRoomRunsAgainOnceASaveShowsRoom) {
  RecoveryRig rig;
  auto runtime = tavmir_async::Runtime::current_thread();
  rig.add_media_file("full.mp4", runtime);
  tavmir_test_log::Capture log;
  auto ran = [&] {
    std::lock_guard lock(rig.executor->mutex);
    return rig.executor->ran.size();
  };
  auto told = [&](const std::string& start) {
    std::size_t count = 0;
    for (const auto& line : log.records()) count += line.message.starts_with(start) ? 1 : 0;
    return count;
  };
  const std::string waits = "Recovery did not finish for media_id: m, it is tried again once the drive has room";
  runtime.block_on([&]() -> Task<void> {
    auto taking = tavmir_async::spawn(rig.take_commands());
    // The drive is looked at by the saves alone here.
    auto handle = actors::recovery::spawn(rig.store, rig.tasks, rig.commands.first, true, {.look_every = 1h});
    co_await handle.start_recovery("p", "m");
    for (int i = 0; i < 5000 && told(waits) < 1; ++i) co_await tavmir_async::sleep(1ms);
    EXPECT_EQ(told(waits), 1u);
    co_await handle.room_again("p");
    for (int i = 0; i < 5000 && told(waits) < 2; ++i) co_await tavmir_async::sleep(1ms);
    EXPECT_EQ(told(waits), 2u);
    rig.executor->drive_full = false;
    co_await handle.room_again("other project");
    co_await handle.room_again("p");
    co_await rig.wait_for(4);
    co_await tavmir_async::sleep(10ms);
    taking.abort();
  }());
  EXPECT_EQ(ran(), 3u);
  EXPECT_EQ(rig.sent, (std::vector<std::string>{"project.recovery_dialog.medias.add: m",
                                                "media.status.update m: Recovering 0.000000",
                                                "media.status.update m: Ready", "media.duration.update m: 12.500000"}));
  EXPECT_EQ(told("The drive has room again: recovering media_id: m again"), 2u);
  EXPECT_EQ(told("Recovery successful for media_id: m"), 1u);
}

// Runs `body` in a child with a mount namespace of its own where `at` is a tmpfs of `size`:
// a small real drive, which can fill. Its exit code; 77 where no such drive can be had here.
template <typename Body>
int on_small_drive(const fs::path& at, const char* size, Body body) {
  const pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    if (::geteuid() == 0 ? ::unshare(CLONE_NEWNS) != 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    if (::mount("tavmir-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(77);
    body();
    ::umount2(at.c_str(), MNT_DETACH);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Fills the drive of `file` to its last byte.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs drive {};
  return ::statvfs(folder.c_str(), &drive) == 0 ? std::uint64_t{drive.f_bavail} * drive.f_frsize : 0;
}

// Room for repairs is room for copies of their files, counted together on each drive, each
// with the margin left free besides.
TEST(RecoveryActor, RoomForCopiesCountedTogetherWithAMargin) {
  tavmir_test_support::TempDir dir;
  const int code = on_small_drive(dir / "drive", "4m", [&] {
    const fs::path drive = dir / "drive";
    const std::uint64_t free = free_bytes(drive);
    constexpr std::uint64_t kMargin = 256 << 10;
    struct Case {
      const char* name;
      std::vector<std::int64_t> sizes;  // sparse files; negative: none; "elsewhere": on another drive
      std::vector<bool> room;
    };
    const auto third = static_cast<std::int64_t>(free / 3);
    const auto all = static_cast<std::int64_t>(free);
    const std::vector<Case> cases = {
        {"a small file", {1}, {true}},
        {"a file and the margin beyond the room", {all - static_cast<std::int64_t>(kMargin) + 1}, {false}},
        {"a file and the margin that fill the room", {all - static_cast<std::int64_t>(kMargin)}, {true}},
        {"no file", {-1}, {false}},
        {"two of three fit together", {third, third, third}, {true, true, false}},
        {"one that does not fit leaves its room to the next", {all, third}, {false, true}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<fs::path> files;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        files.push_back(drive / ("f" + std::to_string(i) + ".mp4"));
        if (c.sizes[i] < 0) continue;
        std::ofstream(files.back()).close();
        ASSERT_EQ(::truncate(files.back().c_str(), c.sizes[i]), 0) << std::strerror(errno);
      }
      EXPECT_EQ(actors::recovery::room_for_copies(files, kMargin), c.room);
      for (const auto& file : files) fs::remove(file);
    }
    // A margin larger than a sixteenth of the drive is that sixteenth (256 KiB of 4 MiB).
    std::ofstream(drive / "f.mp4").close();
    ASSERT_EQ(::truncate((drive / "f.mp4").c_str(), all - static_cast<std::int64_t>(kMargin)), 0);
    EXPECT_EQ(actors::recovery::room_for_copies({drive / "f.mp4"}, std::uint64_t{1} << 30), std::vector<bool>{true});
    ASSERT_EQ(::truncate((drive / "f.mp4").c_str(), all - static_cast<std::int64_t>(kMargin) + 1), 0);
    EXPECT_EQ(actors::recovery::room_for_copies({drive / "f.mp4"}, std::uint64_t{1} << 30), std::vector<bool>{false});
    fs::remove(drive / "f.mp4");
    // Another drive's room is its own: two thirds of this drive's room fit on it and on /tmp.
    std::ofstream(dir / "elsewhere.mp4").close();
    ASSERT_EQ(::truncate((dir / "elsewhere.mp4").c_str(), 2 * third), 0);
    std::ofstream(drive / "here.mp4").close();
    ASSERT_EQ(::truncate((drive / "here.mp4").c_str(), 2 * third), 0);
    EXPECT_EQ(actors::recovery::room_for_copies({drive / "here.mp4", dir / "elsewhere.mp4"}, 0),
              (std::vector<bool>{true, true}));
  });
  if (code == 77) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
  EXPECT_EQ(code, 0);
}

// Two repairs that found the drive full, no save after: once room comes they are woken by the
// drive's own look, counted together against the room with a margin each, so that with room
// for one of them one runs and then the other, none failing for room again; both end `Ready`.
TEST(RecoveryActor, WaitingRepairsLookAtTheDriveAndFitTogether) {
  tavmir_test_support::TempDir outer;
  const int code = on_small_drive(outer / "drive", "8m", [&] {
    RecoveryRig rig;
    auto runtime = tavmir_async::Runtime::current_thread();
    constexpr std::uint64_t kMargin = 256 << 10;
    constexpr std::size_t kFile = 1 << 20;
    const fs::path medias = outer / "drive" / "p" / "medias";
    fs::create_directories(medias);
    Media a = media_with("a", MediaStatus::Recording{});
    a.location = (medias / "a.mp4").string();
    Media b = media_with("b", MediaStatus::Recording{});
    b.location = (medias / "b.mp4").string();
    rig.add_project("p", {a, b}, {}, runtime);
    tavmir_test_support::write_file(medias / "a.mp4", std::string(kFile, 'a'));
    tavmir_test_support::write_file(medias / "b.mp4", std::string(kFile, 'b'));
    fill(outer / "drive" / "filler");
    rig.executor->copies = true;
    tavmir_test_log::Capture log;
    auto told = [&](const std::string& start) {
      std::size_t count = 0;
      for (const auto& line : log.records()) count += line.message.starts_with(start) ? 1 : 0;
      return count;
    };
    auto ready = [&](const std::string& media_id) {
      return std::ranges::count(rig.sent, "media.status.update " + media_id + ": Ready") == 1;
    };
    const std::string waits = "Recovery did not finish for media_id: ";
    runtime.block_on([&]() -> Task<void> {
      auto taking = tavmir_async::spawn(rig.take_commands());
      auto handle = actors::recovery::spawn(rig.store, rig.tasks, rig.commands.first, true,
                                            {.look_every = 10ms, .margin = kMargin});
      co_await handle.start_recovery("p", "a");
      co_await handle.start_recovery("p", "b");
      for (int i = 0; i < 5000 && told(waits) < 2; ++i) co_await tavmir_async::sleep(1ms);
      EXPECT_EQ(told(waits), 2u);
      // Room for one copy and its margin, not for two.
      const auto filler = static_cast<off_t>(fs::file_size(outer / "drive" / "filler"));
      const auto room = static_cast<off_t>(kFile + kMargin + kFile / 8);
      EXPECT_EQ(::truncate((outer / "drive" / "filler").c_str(), filler - room), 0);
      for (int i = 0; i < 10000 && !(ready("a") && ready("b")); ++i) co_await tavmir_async::sleep(1ms);
      taking.abort();
    }());
    EXPECT_TRUE(ready("a"));
    EXPECT_TRUE(ready("b"));
    EXPECT_EQ(told(waits), 2u) << "a woken repair found no room again";
    EXPECT_EQ(told("The drive has room again: recovering media_id: "), 2u);
    EXPECT_EQ(tavmir_test_support::read_file(medias / "b.mp4"), std::string(kFile, 'b'));
    EXPECT_FALSE(fs::exists(medias / "a.mp4.part"));
  });
  if (code == 77) GTEST_SKIP() << "no tmpfs of the test's own can be mounted here";
  EXPECT_EQ(code, 0);
}

TEST(RecoveryActor, SwitchedOffNothingReachesTheStoreAndAFullQueueWaits) {
  RecoveryRig rig;
  auto runtime = tavmir_async::Runtime::current_thread();
  rig.add_media_file("m.mp4", runtime);
  tavmir_test_log::Capture log;
  runtime.block_on([&]() -> Task<void> {
    auto taking = tavmir_async::spawn(rig.take_commands());
    auto handle = actors::recovery::spawn(rig.store, rig.tasks, rig.commands.first, false);
    co_await handle.start_recovery("p", "m");
    co_await tavmir_async::sleep(20ms);
    taking.abort();

    // 32 wait in the queue; the next sender waits for room.
    auto [tx, rx] = tavmir_async::mpsc::channel<actors::recovery::RecoveryActorRequest>(actors::recovery::kRecoveryQueueCapacity);
    actors::recovery::RecoveryActorHandle queued(tx);
    for (int i = 0; i < 32; ++i) co_await queued.start_recovery("p", std::to_string(i));
    auto waiting = tavmir_async::spawn(queued.start_recovery("p", "last"));
    co_await tavmir_async::sleep(10ms);
    EXPECT_FALSE(waiting.is_finished());
    co_await rx.recv();
    co_await tavmir_async::timeout(5s, waiting.join());
  }());
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_EQ(errors_of(log), std::vector<std::string>{"Media recovery is not part of this build yet, media_id: m"});
  auto state = rig.store.state().blocking_read();
  EXPECT_TRUE(std::holds_alternative<MediaStatus::Recording>(state->root.projects.at("p").medias.at("m").status.value));
}

}  // namespace media_actor_test

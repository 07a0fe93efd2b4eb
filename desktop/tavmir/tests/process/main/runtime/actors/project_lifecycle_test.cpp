// The command actor's project effects with the real project actor on temporary folders:
// the preparation of created, opened and duplicated projects, quitting, and what comes while
// a project closes or its media go.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/recording/start_gate.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "project_support.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/project.hpp"

namespace project_lifecycle_test {

using namespace project_test;
namespace window = actors::window;

const std::string kCommandTarget = "tavmir::process::main::runtime::actors::command";

tavmir_store::GenericCommand page_command(tavmir_store::CommandKind kind,
                                          std::optional<tavmir_store::Scope> scope = std::nullopt) {
  tavmir_store::GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  return c;
}

// A queue standing in for an actor whose requests the test reads.
template <class T>
struct Queue {
  std::pair<tavmir_async::mpsc::Sender<T>, tavmir_async::mpsc::Receiver<T>> channel =
      tavmir_async::mpsc::channel<T>(32);
  std::optional<T> next(Rig& rig) {
    return rig.run([](tavmir_async::mpsc::Receiver<T>& rx) -> tavmir_async::Task<std::optional<T>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(channel.second));
  }
};

// A message box answered OK at once; the titles shown are kept.
class OkBoxes final : public actors::dialog::Dialogs {
 public:
  tavmir_async::Task<actors::dialog::MessageDialogChoice> show_message_dialog(
      actors::dialog::MessageDialog box) const override {
    {
      std::lock_guard lock(mutex_);
      titles_.push_back(box.title);
    }
    co_return actors::dialog::MessageDialogChoice{actors::dialog::MessageDialogChoice::Kind::Ok, {}};
  }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> titles_;
};

struct Doubles {
  Queue<actors::media::ResolveMedias> media;
  Queue<window::WindowActorRequest> windows;
  window::WindowActorHandle window{windows.channel.first, tavmir_async::broadcast::Sender<window::WindowActorEvent>(32),
                                   window::StopPair{}};
  std::function<void(command::CommandActorContext&)> install(bool with_media = true) {
    return [this, with_media](command::CommandActorContext& context) {
      if (with_media) {
        actors::task::TaskActorHandle tasks(
            std::make_shared<actors::task::TaskActorHandle::Shared>(tavmir_task::TaskManager(nullptr, {})));
        context.media.emplace(context.store, std::move(tasks), media.channel.first);
      }
      context.window = window;
    };
  }
  // Also a recording actor, which `recording` receives, with the gate of its starts, and
  // every box answered OK.
  std::shared_ptr<actors::recording::StartGate> gate = std::make_shared<actors::recording::StartGate>();
  std::shared_ptr<OkBoxes> boxes = std::make_shared<OkBoxes>();
  std::function<void(command::CommandActorContext&)> install_recording(
      Queue<actors::recording::RecordingRequest>& recording) {
    return [this, install = install(), &recording](command::CommandActorContext& context) {
      install(context);
      context.recording.emplace(recording.channel.first, gate);
      context.dialogs = boxes;
    };
  }
  // The recording actor has answered the start it holds.
  void answer_start() {
    if (const auto holder = gate->holder()) gate->release(*holder);
  }
};

std::optional<tavmir_store::RecentProject> recent(Rig& rig, const std::string& id) {
  const auto store = rig.snapshot();
  auto found = store.root.app.activity.recent_projects.find(id);
  if (found == store.root.app.activity.recent_projects.end()) return std::nullopt;
  return found->second;
}

TEST(ProjectLifecycle, CreateSelectsTheIntentsToolAndPreparesTheProject) {
  Doubles doubles;
  Rig rig(1h, true, doubles.install());
  rig.send(page_command(
      tavmir_store::CommandKind::RequestProjectCreate{std::nullopt, tavmir_store::NewProjectIntent::QuickRecording}));
  std::string id = rig.only_project();
  auto resolve = doubles.media.next(rig);
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->project_id, id);
  EXPECT_EQ(resolve->project_path, rig.home.bundle());
  // The commands sent before the hand-over may still be on the command actor's queue.
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.app.activity.recent_projects.contains(id) &&
           root.projects.at(id).active_tool == tavmir_store::ActiveProjectTool::Record;
  }));
  const auto entry = recent(rig, id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, rig.home.bundle().string());
  EXPECT_EQ(entry->name, std::optional<std::string>("Untitled"));
  const double now = static_cast<double>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  EXPECT_NEAR(entry->last_opened_at, now, 60);
  EXPECT_NE(entry->last_opened_at, std::floor(entry->last_opened_at));  // a fraction of a second
  EXPECT_TRUE(rig.logged("Project registered by the store", kCommandTarget));

  // Without an intent the tool stays the project's own; "Structured" picks the script.
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectCreate{std::nullopt, std::nullopt}));
  rig.send(page_command(
      tavmir_store::CommandKind::RequestProjectCreate{std::nullopt, tavmir_store::NewProjectIntent::Structured}));
  ASSERT_TRUE(doubles.media.next(rig));
  ASSERT_TRUE(doubles.media.next(rig));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.app.activity.recent_projects.size() == 3;
  }));
  const tavmir_store::store::Store store = rig.snapshot();
  ASSERT_EQ(store.root.projects.size(), 3u);
  const tavmir_store::Project* plain = nullptr;
  const tavmir_store::Project* structured = nullptr;
  for (const auto& [pid, project] : store.root.projects) {
    if (pid == id) continue;
    (project.active_tool == tavmir_store::ActiveProjectTool::Script && structured == nullptr ? structured : plain) =
        &project;
  }
  ASSERT_TRUE(plain && structured);
  project::ProjectMetadata bare = rig.create();
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(bare.id); }));
  EXPECT_EQ(plain->active_tool, rig.snapshot().root.projects.at(bare.id).active_tool);
}

TEST(ProjectLifecycle, WithoutTheMediaActorThePreparationEndsAfterTheRecentEntry) {
  Doubles doubles;
  Rig rig(1h, true, doubles.install(false));
  fs::path empty = rig.home.temp / "empty";
  fs::create_directories(empty);
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectOpen{empty.string(), std::nullopt, true}));
  std::string id = rig.only_project();
  EXPECT_TRUE(rig.logged("Failed to dispatch command: The media actor is not available yet", kCommandTarget));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.app.activity.recent_projects.contains(id);
  }));
  EXPECT_EQ(recent(rig, id)->path, empty.string());

  // Duplicate with neither key: the actor's error, no preparation.
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectDuplicate{std::nullopt, std::nullopt}));
  ASSERT_TRUE(rig.logged("Failed to dispatch command: Failed to duplicate project", kCommandTarget));
  std::size_t preparations = 0;
  for (const auto& line : rig.lines(kCommandTarget)) preparations += line.starts_with("Preparing project: ");
  EXPECT_EQ(preparations, 1u);

  // Duplicate by id: the copy is prepared too.
  rig.send(page_command(tavmir_store::CommandKind::RequestProjectDuplicate{std::nullopt, id}));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.app.activity.recent_projects.size() == 2; }));
}

TEST(ProjectLifecycle, QuitSavesAndClosesEveryProjectBeforeTheExitRequest) {
  Doubles doubles;
  Rig rig(1h, true, doubles.install());
  project::ProjectMetadata a = rig.create();
  project::ProjectMetadata b = rig.create();
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.size() == 2; }));
  rig.send(rename(a.id, "First"));
  rig.send(rename(b.id, "Second"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(b.id).name == "Second"; }));
  rig.send(page_command(tavmir_store::CommandKind::RequestExit{}));
  auto exit = doubles.windows.next(rig);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(std::holds_alternative<window::WindowActorRequest::Exit>(exit->value));
  // By the time the exit is asked for, both are closed and their changes on disk.
  EXPECT_TRUE(rig.run(rig.actor->open_project_ids()).empty());
  auto stored = [&](const fs::path& root) {
    auto read = [](fs::path file) -> tavmir_async::Task<std::string> {
      auto database = co_await tavmir_store_persistence::project::open_database(file);
      auto transaction = co_await database.manager.begin();
      auto row = co_await transaction.fetch_one("SELECT name FROM projects");
      co_return row.text("name");
    };
    return rig.run(read(root / "project.tvproj"));
  };
  EXPECT_EQ(stored(a.path), "First");
  EXPECT_EQ(stored(b.path), "Second");
}

// While a take records into a project, wherever the recorder's target points (moved to
// another project before the take became the active one): an open of the project's own
// path only focuses it and leaves its media alone; a delete of the project is refused; and a
// close stops the recording first, the take's end saved with the project. Once the take is
// over, the media and their files go as asked. (A deletion of its media answered OK while it
// records waits for the take's end: EveryBoxAnsweredOkWhileATakeRecordsIsDoneAtItsEndOrTold.)
TEST(ProjectLifecycle, ClosingTheProjectBeingRecordedIntoStopsTheRecordingAndKeepsItsEnd) {
  using K = tavmir_store::CommandKind;
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the target on another project" : "the target on the take's scene");
    Doubles doubles;
    Queue<actors::recording::RecordingRequest> recording;
    Rig rig(1h, true, doubles.install_recording(recording));
    project::ProjectMetadata a = rig.create();
    project::ProjectMetadata b = rig.create();
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.projects.contains(a.id) && root.projects.contains(b.id);
    }));
    tavmir_store::Scene scene;
    scene.id = "scene-rec";
    K::ProjectSceneCreate create{scene, std::nullopt, std::nullopt, true};
    const auto snapshot = rig.snapshot();  // held: its scenes are read below
    const auto& scenes = snapshot.root.projects.at(a.id).scenes;
    if (!scenes.empty()) create.after = scenes.begin()->first;
    rig.send(page_command(std::move(create), project::project_scope(a.id)));
    tavmir_store::Take take;
    take.id = "take-rec";
    take.started_at = 1.7e9;
    const tavmir_store::RecorderTarget target =
        moved ? tavmir_store::RecorderTarget{b.id, "elsewhere", {}} : tavmir_store::RecorderTarget{a.id, scene.id, {}};
    rig.send(page_command(K::RecorderActiveTargetUpdate{target}));
    rig.send(page_command(K::TakeCreate{take, {}},
                          tavmir_store::Scope::Scene{tavmir_store::SceneScope{a.id, scene.id}}));
    rig.send(page_command(K::RecorderActiveTakeUpdate{take.id}));
    rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Recording{3.0}}));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.recorder.active_take == take.id && root.projects.at(a.id).scenes.contains(scene.id) &&
             root.projects.at(a.id).scenes.at(scene.id).takes.contains(take.id);
    }));
    // The files of an earlier take and of this one.
    tavmir_test_support::write_file(a.path / "medias" / "earlier.mp4", "an earlier take's");
    tavmir_test_support::write_file(a.path / "medias" / "being-written.wav", "this take's");
    const std::vector<std::string> files = {"being-written.wav", "earlier.mp4"};

    // Opened again from its path: focused, its media neither looked for nor recovered.
    rig.send(page_command(K::RequestProjectOpen{a.path.string(), std::nullopt, false}));
    EXPECT_TRUE(rig.logged("Requested to open project that is already open, focusing it instead"));
    EXPECT_TRUE(rig.logged("Project was open already, its medias stay as they are", kCommandTarget));
    EXPECT_FALSE(doubles.media.channel.second.try_recv());

    EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project(std::nullopt, a.id); }),
              "error: Failed to delete project: Can't delete a project while a take is being recorded into it");
    EXPECT_TRUE(fs::exists(a.path / "project.tvproj"));
    // It stays, and is not left closing.
    EXPECT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return !root.projects.at(a.id).closing; }));

    EXPECT_EQ(rig.outcome([&] { return rig.actor->close_project(a.id); }), "ok");
    auto stop = recording.next(rig);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<actors::recording::RecordingRequest::StopRecording>(stop->value));
    EXPECT_EQ(rig.run(rig.actor->open_project_ids()), std::vector<std::string>{b.id});
    EXPECT_FALSE(rig.snapshot().root.recorder.active_take);

    rig.open(a.path);
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(a.id); }));
    const auto reopened = rig.snapshot().root.projects.at(a.id);
    ASSERT_TRUE(reopened.scenes.contains(scene.id));
    ASSERT_TRUE(reopened.scenes.at(scene.id).takes.contains(take.id));
    EXPECT_TRUE(reopened.scenes.at(scene.id).takes.at(take.id).ended_at.has_value());

    // Nothing records now: the records go, then their files.
    EXPECT_EQ(entries(a.path / "medias"), files);
    rig.send(page_command(K::RequestProjectContentsDelete{true, false}, project::project_scope(a.id)));
    EXPECT_TRUE(eventually([&] { return entries(a.path / "medias").empty(); }));
  }
}

// A take stopped while the service still finishes its files (the finish held back here: the
// recorder's status still says it records, the medium still `Recording`): until the
// service reports them, nothing takes the take or its files away (the boxes answered OK
// meanwhile wait for them: EveryBoxAnsweredOkWhileATakeRecordsIsDoneAtItsEndOrTold), a
// delete of the project is refused, and a close waits for them, so that its save keeps
// their ends. Once the files are whole, the project goes as asked.
TEST(ProjectLifecycle, TheFilesOfAStoppedTakeStayWholeUntilTheyAreFinished) {
  using K = tavmir_store::CommandKind;
  Doubles doubles;
  Queue<actors::recording::RecordingRequest> recording;
  Rig rig(1h, true, doubles.install_recording(recording));
  project::ProjectMetadata a = rig.create();
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(a.id); }));
  tavmir_store::Scene scene;
  scene.id = "scene-rec";
  K::ProjectSceneCreate create{scene, std::nullopt, std::nullopt, true};
  {
    const auto snapshot = rig.snapshot();
    const auto& scenes = snapshot.root.projects.at(a.id).scenes;
    if (!scenes.empty()) create.after = scenes.begin()->first;
  }
  rig.send(page_command(std::move(create), project::project_scope(a.id)));
  const fs::path file = a.path / "medias" / "media-rec.wav";
  tavmir_store::Media media;
  media.id = "media-rec";
  media.kind = tavmir_store::MediaKind::Audio;
  media.status = tavmir_store::MediaStatus::Recording{};
  media.location = file.string();
  tavmir_store::Take take;
  take.id = "take-rec";
  take.started_at = 1.7e9;
  take.clips["clip-rec"].id = "clip-rec";
  take.clips["clip-rec"].media = media.id;
  rig.send(page_command(K::RecorderActiveTargetUpdate{tavmir_store::RecorderTarget{a.id, scene.id, {}}}));
  rig.send(page_command(K::TakeCreate{take, {media}},
                        tavmir_store::Scope::Scene{tavmir_store::SceneScope{a.id, scene.id}}));
  rig.send(page_command(K::RecorderActiveTakeUpdate{take.id}));
  rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Recording{3.0}}));
  tavmir_test_support::write_file(a.path / "medias" / "earlier.mp4", "an earlier take's");
  tavmir_test_support::write_file(file, "this take's");
  const std::vector<std::string> files = {"earlier.mp4", "media-rec.wav"};

  rig.send(page_command(K::RequestRecorderStopRecording{false, false}));
  auto stop = recording.next(rig);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<actors::recording::RecordingRequest::StopRecording>(stop->value));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    const auto* ended = tavmir_store::get_take(root, a.id, scene.id, take.id);
    return !root.recorder.active_take && ended != nullptr && ended->ended_at.has_value();
  }));
  const auto kept = [&] {
    const auto root = rig.snapshot().root;
    return tavmir_store::get_take(root, a.id, scene.id, take.id) != nullptr &&
           tavmir_store::get_media(root, a.id, media.id) != nullptr && entries(a.path / "medias") == files;
  };

  EXPECT_TRUE(kept());
  EXPECT_EQ(rig.outcome([&] { return rig.actor->delete_project(std::nullopt, a.id); }),
            "error: Failed to delete project: Can't delete a project while a take is being recorded into it");
  rig.send(page_command(K::RequestProjectOpen{a.path.string(), std::nullopt, false}));
  EXPECT_TRUE(rig.logged("Project was open already, its medias stay as they are", kCommandTarget));
  EXPECT_FALSE(doubles.media.channel.second.try_recv());

  // The close waits for the files; the service then sends their ends, as the recording
  // actor passes them on, and its status.
  auto closing = rig.rt.spawn(rig.actor->close_project(a.id));
  EXPECT_TRUE(rig.logged("Waiting for the files of the take recorded into the project before closing it"));
  EXPECT_FALSE(closing.is_finished());
  EXPECT_TRUE(kept());
  const tavmir_store::Scope media_scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{media.id, a.id}};
  rig.send(page_command(K::MediaStatusUpdate{tavmir_store::MediaStatus::Ready{}}, media_scope));
  rig.send(page_command(K::MediaDurationUpdate{4.25}, media_scope));
  rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Ready{}}));
  closing.blocking_join();
  EXPECT_EQ(rig.run(rig.actor->open_project_ids()), std::vector<std::string>{});

  rig.open(a.path);
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(a.id); }));
  const auto reopened = rig.snapshot().root;
  const auto* finished = tavmir_store::get_media(reopened, a.id, media.id);
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(std::holds_alternative<tavmir_store::MediaStatus::Ready>(finished->status.value));
  EXPECT_EQ(finished->duration, std::optional<double>(4.25));
  rig.send(page_command(K::RequestProjectContentsDelete{true, true}, project::project_scope(a.id)));
  EXPECT_TRUE(eventually([&] { return entries(a.path / "medias").empty(); }));
  EXPECT_EQ(tavmir_store::get_take(rig.snapshot().root, a.id, scene.id, take.id), nullptr);
}

// A message box that stays up until the test answers it.
class HeldBoxes final : public actors::dialog::Dialogs {
 public:
  tavmir_async::Task<actors::dialog::MessageDialogChoice> show_message_dialog(
      actors::dialog::MessageDialog box) const override {
    auto [answer, answered] = tavmir_async::oneshot::channel<bool>();
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(std::move(box));
      answers_.push_back(std::move(answer));
    }
    co_await answered.recv();
    co_return actors::dialog::MessageDialogChoice{actors::dialog::MessageDialogChoice::Kind::Ok, {}};
  }
  std::vector<actors::dialog::MessageDialog> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void answer() const {
    std::lock_guard lock(mutex_);
    for (auto& sender : answers_) sender.send(true);
    answers_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<actors::dialog::MessageDialog> shown_;
  mutable std::vector<tavmir_async::oneshot::Sender<bool>> answers_;
};

// The first close fails: the others are closed all the same, and before the windows go
// one box names the project whose changes were not saved and why; a close that failed with
// its changes saved is not named. A second quit while the box stands is the same quit.
TEST(ProjectLifecycle, QuitClosesTheOthersAfterAFailedCloseAndSaysWhatWasNotSaved) {
  Doubles doubles;
  Rig rig(1h, true);
  for (int i = 0; i < 3; ++i) rig.create();
  const std::vector<std::string> ids = rig.run(rig.actor->open_project_ids());
  ASSERT_EQ(ids.size(), 3u);
  rig.send(rename(ids[0], "Interview"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.at(ids[0]).name == "Interview"; }));
  // The actor's table of open projects behind a queue that the test serves.
  Queue<project::ProjectActorRequest> requests;
  project::ProjectActorHandle served(requests.channel.first, rig.actor->projects());
  auto [handle, receiver] = command::command_channel();
  command::CommandActorContext context{handle, rig.store, std::nullopt, {}, {}, served};
  context.window = doubles.window;
  auto boxes = std::make_shared<HeldBoxes>();
  context.dialogs = boxes;
  auto stop = rig.run(command_test::spawn_command_actor(std::move(context), std::move(receiver)));
  rig.run(handle.send(page_command(tavmir_store::CommandKind::RequestExit{})));

  std::vector<std::string> closed;
  for (int i = 0; i < 3; ++i) {
    auto request = requests.next(rig);
    ASSERT_TRUE(request);
    auto* close = std::get_if<project::ProjectActorRequest::Close>(&request->value);
    ASSERT_NE(close, nullptr);
    closed.push_back(close->project_id);
    // The second fails once its changes are saved (its recording did not stop): nothing of
    // it to ask about.
    if (i == 0) close->reply.send(project::DoneOutcome(tavmir::Error("Failed to close project: disk full")));
    if (i == 1) {
      close->reply.send(
          project::DoneOutcome(tavmir::Error("Failed to close project: The recording into the project did not stop")));
    }
    if (i == 2) close->reply.send(project::DoneOutcome());
  }
  EXPECT_EQ(closed, ids);
  // Then it waits for the closes still under way.
  auto waited = requests.next(rig);
  ASSERT_TRUE(waited);
  auto* closes = std::get_if<project::ProjectActorRequest::AwaitCloses>(&waited->value);
  ASSERT_NE(closes, nullptr);
  EXPECT_TRUE(boxes->shown().empty());
  closes->reply.send(std::monostate{});
  ASSERT_TRUE(eventually([&] { return !boxes->shown().empty(); }));
  EXPECT_FALSE(doubles.windows.channel.second.try_recv()) << "the windows went before the box was answered";
  const auto shown = boxes->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Changes not saved");
  EXPECT_EQ(shown[0].text, "The changes to \"Interview\" since its last save were not saved: disk full.");
  EXPECT_EQ(shown[0].level, actors::dialog::MessageDialogLevel::Warning);
  EXPECT_EQ(shown[0].buttons, actors::dialog::DialogButtons::Ok);
  // Quit pressed again while the box stands: it joins the quit under way, which closes
  // nothing again and asks nothing again.
  rig.run(handle.send(page_command(tavmir_store::CommandKind::RequestExit{})));
  EXPECT_TRUE(rig.logged("A quit is under way already: this one joins it", kCommandTarget));
  EXPECT_EQ(boxes->shown().size(), 1u);
  EXPECT_FALSE(requests.channel.second.try_recv());
  boxes->answer();
  auto exit = doubles.windows.next(rig);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(std::holds_alternative<window::WindowActorRequest::Exit>(exit->value));
  EXPECT_FALSE(doubles.windows.channel.second.try_recv());
  std::size_t failures = 0;
  for (const auto& line : rig.lines(kCommandTarget)) failures += line.starts_with("Failed to close project: ");
  EXPECT_EQ(failures, 2u);
  stop.shutdown_token.cancel();
  stop.stopped_token.blocking_wait();
}

// A scene in the project and the recorder ready on it for `sources` (ids of project
// sources); the scene's id.
std::string ready_to_record(Rig& rig, const std::string& project_id, std::vector<std::string> sources = {}) {
  using K = tavmir_store::CommandKind;
  tavmir_store::Scene scene;
  scene.id = "scene-rec";
  K::ProjectSceneCreate create{scene, std::nullopt, std::nullopt, true};
  // A create or an open has sent the project to the store: it is there once applied.
  EXPECT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(project_id); }));
  {
    const auto snapshot = rig.snapshot();
    const auto& scenes = snapshot.root.projects.at(project_id).scenes;
    if (!scenes.empty()) create.after = scenes.begin()->first;
  }
  rig.send(page_command(std::move(create), project::project_scope(project_id)));
  rig.send(page_command(K::RecorderActiveTargetUpdate{tavmir_store::RecorderTarget{project_id, scene.id, sources}}));
  rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Ready{}}));
  EXPECT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.at(project_id).scenes.contains(scene.id) &&
           std::holds_alternative<tavmir_store::RecorderStatus::Ready>(root.recorder.status.value);
  }));
  return scene.id;
}

std::size_t count_lines(Rig& rig, const std::string& start, const std::string& target = kTarget) {
  std::size_t count = 0;
  for (const auto& line : rig.lines(target)) count += line.starts_with(start);
  return count;
}

// What the user was told, as "title: description".
std::vector<std::string> told(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& [id, notification] : rig.snapshot().root.app.notifications) {
    out.push_back(notification.title + ": " + notification.description.value_or(""));
  }
  return out;
}

// A take's delete answered Yes while the take records, or once it is stopped while its files
// are still finished: the user is told that it goes at its end, and it goes then. A delete
// that the store refuses is told in its words.
TEST(ProjectLifecycle, ALiveTakesDeleteIsDoneAtItsEndAndARefusedOneIsTold) {
  using K = tavmir_store::CommandKind;
  for (const bool after_stop : {false, true}) {
    SCOPED_TRACE(after_stop ? "Yes after the stop" : "Yes while it records");
    Doubles doubles;
    Queue<actors::recording::RecordingRequest> recording;
    Rig rig(1h, true, doubles.install_recording(recording));
    project::ProjectMetadata a = rig.create();
    const std::string scene_id = ready_to_record(rig, a.id);
    tavmir_store::Media media;
    media.id = "media-rec";
    media.kind = tavmir_store::MediaKind::Audio;
    media.status = tavmir_store::MediaStatus::Recording{};
    media.location = (a.path / "medias" / "media-rec.wav").string();
    tavmir_store::Take take;
    take.id = "take-rec";
    take.started_at = 1.7e9;
    take.clips["clip-rec"].id = "clip-rec";
    take.clips["clip-rec"].media = media.id;
    rig.send(page_command(K::TakeCreate{take, {media}},
                          tavmir_store::Scope::Scene{tavmir_store::SceneScope{a.id, scene_id}}));
    rig.send(page_command(K::RecorderActiveTakeUpdate{take.id}));
    rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Recording{3.0}}));
    const auto held = [&] { return tavmir_store::get_take(rig.snapshot().root, a.id, scene_id, take.id) != nullptr; };
    ASSERT_TRUE(eventually(held));
    const std::vector<std::string> waits = {"Delete take: The take is still recording: it is deleted when it ends"};

    const auto stop = [&] {
      rig.send(page_command(K::RequestRecorderStopRecording{false, false}));
      auto stopping = recording.next(rig);
      ASSERT_TRUE(stopping);
      ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
        const auto* ended = tavmir_store::get_take(root, a.id, scene_id, take.id);
        return !root.recorder.active_take && ended != nullptr && ended->ended_at.has_value();
      }));
    };
    if (after_stop) stop();
    const tavmir_store::Scope take_scope = tavmir_store::Scope::Take{tavmir_store::TakeScope{a.id, take.id, scene_id}};
    rig.send(page_command(K::RequestTakeDelete{true}, take_scope));
    ASSERT_TRUE(eventually([&] { return told(rig) == waits; })) << ::testing::PrintToString(told(rig));
    if (!after_stop) stop();
    EXPECT_TRUE(held());
    // The service finishes the files: the take has ended, and goes.
    const tavmir_store::Scope media_scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{media.id, a.id}};
    rig.send(page_command(K::MediaStatusUpdate{tavmir_store::MediaStatus::Ready{}}, media_scope));
    rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Ready{}}));
    EXPECT_TRUE(eventually([&] { return !held(); }));
    EXPECT_EQ(told(rig), waits);
    EXPECT_EQ(count_lines(rig, "Failed to handle command", kCommandTarget), 0u);

    if (after_stop) continue;
    // Refused (the scope names no take): the user is told why, not only the log.
    const tavmir_store::Scope scene_scope = tavmir_store::Scope::Scene{tavmir_store::SceneScope{a.id, scene_id}};
    rig.send(page_command(K::RequestTakeDelete{}, scene_scope));
    EXPECT_TRUE(eventually([&] { return told(rig).size() == 2; }));
    auto now = told(rig);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (std::vector<std::string>{waits[0],
                                             "Take was not deleted: No take id in scope for take delete command."}));
  }
}

// Each box answered OK while a take records into what its answer would take away: the user
// is told, in words, that it waits for the take's end or why it was not done, and after the
// stop and the finish of the take's files the project holds what the answer asked for. The
// undo's box comes before the take begins (a step that would take a live take away is
// refused before it asks); the take's creation ends the redo history, so a redo while it
// records is only ever of a step from after it, and goes.
TEST(ProjectLifecycle, EveryBoxAnsweredOkWhileATakeRecordsIsDoneAtItsEndOrTold) {
  using K = tavmir_store::CommandKind;
  using tavmir_store::Project;
  enum class Ask { SceneDelete, ContentsDelete, Merge, Undo, Redo, TakeDelete, ProjectDelete };
  struct Case {
    const char* name;
    Ask ask;
    std::vector<std::string> told;
    std::function<bool(const Project&)> after;  // once the take's files are whole
  };
  const auto takes_of = [](const Project& p, const std::string& scene) {
    std::vector<std::string> out;
    if (!p.scenes.contains(scene)) return out;
    for (const auto& [id, take] : p.scenes.at(scene).takes) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> both = {"take-old", "take-rec"};
  const Case cases[] = {
      {"scene delete", Ask::SceneDelete,
       {"Delete scene: A take is still recording into the scene: it is deleted when the take ends"},
       [](const Project& p) { return !p.scenes.contains("made"); }},
      {"contents delete", Ask::ContentsDelete,
       {"Delete ALL medias and takes: A take is still recording into the project: the medias and takes are deleted "
        "when it ends"},
       [](const Project& p) {
         return p.medias.empty() && std::ranges::all_of(p.scenes, [](const auto& s) { return s.second.takes.empty(); });
       }},
      {"merge", Ask::Merge, {"Merge scene: A take is still recording into the scene: it is merged when the take ends"},
       [&](const Project& p) { return !p.scenes.contains("made") && takes_of(p, "scene-rec").empty(); }},
      {"undo", Ask::Undo, {"Nothing was undone: Can't undo this while a take is being recorded into it."},
       [&](const Project& p) { return takes_of(p, "made") == both; }},
      {"redo", Ask::Redo, {}, [&](const Project& p) { return p.name == "Renamed" && takes_of(p, "made") == both; }},
      {"take delete", Ask::TakeDelete, {"Delete take: The take is still recording: it is deleted when it ends"},
       [&](const Project& p) { return takes_of(p, "made") == std::vector<std::string>{"take-old"}; }},
      {"project delete", Ask::ProjectDelete,
       {"Project was not deleted: Can't delete a project while a take is being recorded into it."},
       [&](const Project& p) { return takes_of(p, "made") == both; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doubles doubles;
    Queue<actors::recording::RecordingRequest> recording;
    auto boxes = std::make_shared<HeldBoxes>();
    Rig rig(1h, true, [&, install = doubles.install_recording(recording)](command::CommandActorContext& context) {
      install(context);
      context.dialogs = boxes;
    });
    project::ProjectMetadata a = rig.create();
    ready_to_record(rig, a.id);
    // A scene of the undo history after "scene-rec", and an earlier take in it.
    tavmir_store::Scene scene;
    scene.id = "made";
    tavmir_store::GenericCommand made =
        page_command(K::ProjectSceneCreate{scene, std::string("scene-rec"), std::nullopt, true},
                     project::project_scope(a.id));
    made.interaction = 1;
    rig.send(made);
    const tavmir_store::Scope in_made = tavmir_store::Scope::Scene{tavmir_store::SceneScope{a.id, "made"}};
    const auto recorded = [&](const std::string& id, tavmir_store::MediaStatus status) {
      tavmir_store::Media media;
      media.id = "media-" + id;
      media.kind = tavmir_store::MediaKind::Audio;
      media.status = std::move(status);
      tavmir_store::Take take;
      take.id = id;
      take.started_at = 1.7e9;
      take.clips["clip-" + id].id = "clip-" + id;
      take.clips["clip-" + id].media = media.id;
      rig.send(page_command(K::TakeCreate{take, {media}}, in_made));
    };
    // A take made with the recorder ready is the active one, its scene the target: ended here.
    recorded("take-old", tavmir_store::MediaStatus::Ready{});
    rig.send(page_command(K::RecorderActiveTakeUpdate{std::nullopt}));
    const auto start = [&] {
      recorded("take-rec", tavmir_store::MediaStatus::Recording{});
      rig.send(page_command(K::RecorderActiveTakeUpdate{std::string("take-rec")}));
      rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Recording{3.0}}));
      ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
        return tavmir_store::get_take(root, a.id, "made", "take-rec") != nullptr && root.recorder.active_take;
      }));
    };
    const auto project_now = [&] { return rig.snapshot().root.projects.at(a.id); };

    tavmir_store::GenericCommand request;
    switch (c.ask) {
      case Ask::SceneDelete: request = page_command(K::RequestProjectSceneDelete{}, in_made); break;
      case Ask::ContentsDelete:
        request = page_command(K::RequestProjectContentsDelete{true, true}, project::project_scope(a.id));
        break;
      case Ask::Merge: request = page_command(K::RequestProjectSceneMergeWithPrevious{}, in_made); break;
      case Ask::Undo: request = page_command(K::RequestUndo{}, project::project_scope(a.id)); break;
      case Ask::Redo: request = page_command(K::RequestRedo{}, project::project_scope(a.id)); break;
      case Ask::TakeDelete:
        request = page_command(K::RequestTakeDelete{},
                               tavmir_store::Scope::Take{tavmir_store::TakeScope{a.id, "take-rec", "made"}});
        break;
      case Ask::ProjectDelete: request = page_command(K::RequestProjectDelete{a.id, std::nullopt}); break;
    }
    if (c.ask == Ask::Undo) {
      // Asked before the take begins, answered once it records.
      rig.send(request);
      ASSERT_TRUE(eventually([&] { return boxes->shown().size() == 1; }));
      start();
      boxes->answer();
    } else {
      start();
      if (c.ask == Ask::Redo) {
        // A step from after the take's creation, undone.
        tavmir_store::GenericCommand renamed = rename(a.id, "Renamed");
        renamed.interaction = 2;
        rig.send(renamed);
        rig.send(page_command(K::RequestUndo{}, project::project_scope(a.id)));
        ASSERT_TRUE(eventually([&] { return project_now().name != "Renamed" && boxes->shown().empty(); }));
        // The take recorded since keeps the redo from asking.
        rig.send(request);
      } else {
        rig.send(request);
        ASSERT_TRUE(eventually([&] { return boxes->shown().size() == 1; }));
        boxes->answer();
      }
    }
    const auto told_sorted = [&] {
      auto out = told(rig);
      std::sort(out.begin(), out.end());
      return out;
    };
    if (c.told.empty()) {
      ASSERT_TRUE(eventually([&] { return project_now().name == "Renamed"; }));
    } else {
      ASSERT_TRUE(eventually([&] { return told_sorted() == c.told; })) << ::testing::PrintToString(told(rig));
    }
    EXPECT_EQ(takes_of(project_now(), "made"), both);

    // The stop, then the files' end: nothing goes before they are whole.
    rig.send(page_command(K::RequestRecorderStopRecording{false, false}));
    ASSERT_TRUE(recording.next(rig));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      const auto* ended = tavmir_store::get_take(root, a.id, "made", "take-rec");
      return !root.recorder.active_take && ended != nullptr && ended->ended_at.has_value();
    }));
    EXPECT_EQ(takes_of(project_now(), "made"), both);
    const tavmir_store::Scope media_scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{"media-take-rec", a.id}};
    rig.send(page_command(K::MediaStatusUpdate{tavmir_store::MediaStatus::Ready{}}, media_scope));
    rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Ready{}}));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return std::holds_alternative<tavmir_store::RecorderStatus::Ready>(root.recorder.status.value);
    }));
    EXPECT_TRUE(eventually([&] { return c.after(project_now()); })) << ::testing::PrintToString(project_now());
    EXPECT_EQ(told_sorted(), c.told);
    EXPECT_EQ(boxes->shown().size(), c.ask == Ask::Redo ? 0u : 1u);
  }
}

// A take whose start is on its way (the active take, the recorder still ready) when its
// project closes: the close stops it, and once it is no longer live nothing records its media
// (here no recording actor answers): the close waits for none of them. They end as after a
// crash: one without a file is an error now, one with a file stays to be repaired at the next
// open. A take that records and never stops fails the close after the limit, which says so
// in a notification, and its edits are saved all the same.
TEST(ProjectLifecycle, ACloseWaitsOnlyForMediaThatALiveRecordingWrites) {
  using K = tavmir_store::CommandKind;
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "a recording that never stops" : "no recording behind the take");
    Doubles doubles;
    Queue<actors::recording::RecordingRequest> recording;
    Rig rig(1h, true, doubles.install_recording(recording), 300ms);
    project::ProjectMetadata a = rig.create();
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(a.id); }));
    const std::string scene = ready_to_record(rig, a.id);
    tavmir_store::Take take;
    take.id = "take-rec";
    take.started_at = 1.7e9;
    std::vector<tavmir_store::Media> medias;
    for (const std::string id : {"with-file", "without-file"}) {
      tavmir_store::Media media;
      media.id = id;
      media.kind = tavmir_store::MediaKind::Audio;
      media.status = tavmir_store::MediaStatus::Recording{};
      media.location = (a.path / "medias" / (id + ".wav")).string();
      medias.push_back(media);
      take.clips["clip-" + id].id = "clip-" + id;
      take.clips["clip-" + id].media = id;
    }
    tavmir_test_support::write_file(a.path / "medias" / "with-file.wav", "what a crash left");
    rig.send(page_command(K::TakeCreate{take, medias},
                          tavmir_store::Scope::Scene{tavmir_store::SceneScope{a.id, scene}}));
    if (live) rig.send(page_command(K::RecorderStatusUpdate{tavmir_store::RecorderStatus::Recording{1.0}}));
    rig.send(rename(a.id, "Edited"));
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return root.recorder.active_take == take.id && root.projects.at(a.id).name == "Edited";
    }));

    const std::string outcome = rig.outcome([&] { return rig.actor->close_project(a.id); });
    auto stop = recording.next(rig);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<actors::recording::RecordingRequest::StopRecording>(stop->value));
    if (live) {
      EXPECT_EQ(outcome, "error: Failed to close project: The recording into the project did not stop");
      ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
        for (const auto& [id, notification] : root.app.notifications) {
          if (notification.title == "Project was not closed") {
            return notification.description == "\"Edited\" stays open: The recording into the project did not stop.";
          }
        }
        return false;
      }));
      auto read = [](fs::path file) -> tavmir_async::Task<std::string> {
        auto database = co_await tavmir_store_persistence::project::open_database(file);
        auto transaction = co_await database.manager.begin();
        auto row = co_await transaction.fetch_one("SELECT name FROM projects");
        co_return row.text("name");
      };
      EXPECT_EQ(rig.run(read(a.path / "project.tvproj")), "Edited");
      EXPECT_EQ(rig.run(rig.actor->open_project_ids()), std::vector<std::string>{a.id});
      continue;
    }
    EXPECT_EQ(outcome, "ok");
    EXPECT_TRUE(rig.logged("were left unfinished with no recording behind them"));
    rig.open(a.path);
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(a.id); }));
    const auto reopened = rig.snapshot().root;
    EXPECT_EQ(reopened.projects.at(a.id).name, "Edited");
    const auto* ended = tavmir_store::get_take(reopened, a.id, scene, take.id);
    ASSERT_NE(ended, nullptr);
    EXPECT_TRUE(ended->ended_at);
    const auto* repaired = tavmir_store::get_media(reopened, a.id, "with-file");
    const auto* gone = tavmir_store::get_media(reopened, a.id, "without-file");
    ASSERT_TRUE(repaired && gone);
    EXPECT_TRUE(std::holds_alternative<tavmir_store::MediaStatus::Recording>(repaired->status.value));
    EXPECT_EQ(tavmir_serde::debug_string(gone->status),
              tavmir_serde::debug_string(
                  tavmir_store::MediaStatus{tavmir_store::MediaStatus::Error{"No media file found for media: without-file"}}));
  }
}

// A close under way (held here at its save, as a slow disk holds it) takes its project out
// whatever comes meanwhile: a start into it is refused before it makes anything, and an open
// of its bundle waits for the close to end, then opens what it saved. A start still handing
// its take over as a close is asked for (the recording actor's queue full) holds the close
// up until it has, and the close then stops that take, waits for its end and saves it.
TEST(ProjectLifecycle, AStartOrAnOpenDuringACloseIsRefusedOrWaitsForIt) {
  using K = tavmir_store::CommandKind;
  using R = actors::recording::RecordingRequest;
  Doubles doubles;
  Queue<R> recording;
  Rig rig(1h, true, doubles.install_recording(recording));
  project::ProjectMetadata a = rig.create();
  const std::string scene = ready_to_record(rig, a.id);
  {
    FileHold hold(a.path / "project.tvproj");
    auto closing = rig.rt.spawn(rig.actor->close_project(a.id));
    ASSERT_TRUE(rig.logged("Saving project... (" + a.id + ")"));
    rig.send(rename(a.id, "Renamed during the close"));
    rig.send(page_command(K::RequestRecorderStartRecording{}));
    EXPECT_TRUE(rig.logged("Failed to dispatch command: Requested to start recording into a project that is closing",
                           kCommandTarget));
    auto opening = rig.rt.spawn(rig.actor->open_project(a.path, std::nullopt));
    EXPECT_TRUE(rig.logged("Waiting for the close of the project before opening it again (" + a.id + ")"));
    EXPECT_FALSE(opening.is_finished());
    hold.release();
    closing.blocking_join();
    const project::ProjectMetadata reopened = opening.blocking_join();
    EXPECT_FALSE(reopened.focused);
    EXPECT_EQ(reopened.name, "Renamed during the close");
  }
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.contains(a.id) && root.projects.at(a.id).name == "Renamed during the close";
  }));
  EXPECT_TRUE(rig.snapshot().root.projects.at(a.id).scenes.at(scene).takes.empty());
  EXPECT_FALSE(recording.channel.second.try_recv());

  doubles.answer_start();
  for (int i = 0; i < 32; ++i) rig.run(recording.channel.first.send(R{R::CancelCountdown{}}));
  rig.send(page_command(K::RequestRecorderStartRecording{}));
  std::string take;
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    if (root.recorder.active_take) take = *root.recorder.active_take;
    return root.recorder.active_take.has_value();
  }));
  auto closing = rig.rt.spawn(rig.actor->close_project(a.id));
  std::vector<std::string> handed;
  for (int i = 0; i < 34; ++i) {
    auto request = recording.next(rig);
    ASSERT_TRUE(request);
    if (std::holds_alternative<R::StartRecording>(request->value)) handed.emplace_back("start");
    if (std::holds_alternative<R::StopRecording>(request->value)) handed.emplace_back("stop");
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"start", "stop"}));
  // The stop reached a start on its way: the recording actor ends that take (here as it does
  // once the service has refused the start), and the close goes on.
  EXPECT_FALSE(closing.is_finished());
  rig.send(page_command(K::TakeEndedAtUpdate{1.7e9 + 1},
                        tavmir_store::Scope::Take{tavmir_store::TakeScope{a.id, take, scene}}));
  rig.send(page_command(K::RecorderActiveTakeUpdate{std::nullopt}));
  doubles.answer_start();
  closing.blocking_join();
  rig.open(a.path);
  // The open has sent the project to the store: it is there once applied.
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) { return root.projects.contains(a.id); }));
  const auto root = rig.snapshot().root;
  const auto* stopped = tavmir_store::get_take(root, a.id, scene, take);
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(stopped->ended_at.has_value());
}

// A quit while a project closes (held at its save) does not close it a second time: it waits
// for that close and takes its outcome, so that nothing is told as unsaved, and the program
// ends only after it, with what came during the close saved.
TEST(ProjectLifecycle, AQuitDuringACloseWaitsForItAndClosesNothingTwice) {
  using K = tavmir_store::CommandKind;
  Doubles doubles;
  Queue<actors::recording::RecordingRequest> recording;
  Rig rig(1h, true, doubles.install_recording(recording));
  project::ProjectMetadata first = rig.create();
  project::ProjectMetadata second = rig.create();
  // The quit closes them in the table's order: the last one is the one closing already.
  const bool in_order = rig.run(rig.actor->open_project_ids()).front() == first.id;
  const project::ProjectMetadata& a = in_order ? second : first;
  const project::ProjectMetadata& other = in_order ? first : second;
  // A change before the close, which it saves (held up on the file).
  rig.send(rename(a.id, "Renamed before the close"));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.projects.at(a.id).name == "Renamed before the close";
  }));
  {
    FileHold hold(a.path / "project.tvproj");
    rig.send(page_command(K::RequestProjectClose{}, project::project_scope(a.id)));
    ASSERT_TRUE(rig.logged("Saving project... (" + a.id + ")"));
    auto waiting = rig.rt.spawn(rig.actor->await_closes());
    rig.send(rename(a.id, "Renamed during the close"));
    rig.send(page_command(K::RequestExit{}));
    // The other one is closed (unchanged: nothing is written); then the quit waits for the
    // close under way.
    ASSERT_TRUE(rig.logged("Nothing to save before closing the project (" + other.id + ")"));
    EXPECT_TRUE(eventually([&] { return rig.run(rig.actor->open_project_ids()) == std::vector<std::string>{a.id}; }));
    EXPECT_FALSE(doubles.windows.channel.second.try_recv());
    EXPECT_FALSE(waiting.is_finished());
    hold.release();
    waiting.blocking_join();
  }
  auto exit = doubles.windows.next(rig);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(std::holds_alternative<window::WindowActorRequest::Exit>(exit->value));
  EXPECT_TRUE(rig.run(rig.actor->open_project_ids()).empty());
  EXPECT_EQ(count_lines(rig, "Failed to close project", kCommandTarget), 0u);
  EXPECT_TRUE(doubles.boxes->titles().empty()) << ::testing::PrintToString(doubles.boxes->titles());
  auto read = [](fs::path file) -> tavmir_async::Task<std::string> {
    auto database = co_await tavmir_store_persistence::project::open_database(file);
    auto transaction = co_await database.manager.begin();
    auto row = co_await transaction.fetch_one("SELECT name FROM projects");
    co_return row.text("name");
  };
  EXPECT_EQ(rig.run(read(a.path / "project.tvproj")), "Renamed during the close");
}

// The project's media deleted, the box answered, and a take started at once while the walk
// of a folder full of stray files goes on: the take's files, written once the store holds
// its media (as the service writes them), stay, and the rest goes. In rounds: whether the
// walk comes upon a file made after it began is the file system's.
TEST(ProjectLifecycle, ATakeStartedDuringADeletionOfTheMediasKeepsItsFiles) {
  using K = tavmir_store::CommandKind;
  using R = actors::recording::RecordingRequest;
  Doubles doubles;
  Queue<R> recording;
  Rig rig(1h, true, doubles.install_recording(recording));
  project::ProjectMetadata a = rig.create();
  const tavmir_store::SourceUpdate detected{"mic-1", "Microphone 1", tavmir_store::SourceKind::Microphone{},
                                            tavmir_store::SourceStatus::Connected, true, {}};
  rig.send(page_command(K::SourcesUpdate{{detected}, {}, std::nullopt}));
  std::string microphone;
  const auto snapshot = rig.snapshot();  // held: its sources are read below
  for (const auto& [id, source] : snapshot.root.projects.at(a.id).sources) {
    if (std::holds_alternative<tavmir_store::SourceKind::Microphone>(source.kind.value)) microphone = id;
  }
  ASSERT_FALSE(microphone.empty());
  rig.send(page_command(K::ProjectSourceBindingUpdate{detected.id, std::nullopt},
                        tavmir_store::Scope::ProjectSource{tavmir_store::ProjectSourceScope{a.id, microphone}}));
  ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
    return root.app.sources.contains(detected.id) &&
           root.projects.at(a.id).sources.at(microphone).binded_source == std::optional<std::string>(detected.id);
  }));
  ready_to_record(rig, a.id, {microphone});
  const fs::path medias = a.path / "medias";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3000; ++i) {
      tavmir_test_support::write_file(medias / ("stray-" + std::to_string(i) + ".mp4"), "x");
    }
    rig.send(page_command(K::RequestProjectContentsDelete{true, false}, project::project_scope(a.id)));
    ASSERT_TRUE(eventually([&] { return count_lines(rig, "Deleting project medias from path") > std::size_t(round); }));
    rig.send(page_command(K::RequestRecorderStartRecording{}));
    auto start = recording.next(rig);
    ASSERT_TRUE(start);
    const auto* started = std::get_if<R::StartRecording>(&start->value);
    ASSERT_NE(started, nullptr);
    const auto paths = started->options.destination_paths;
    ASSERT_EQ(paths.size(), 1u);
    ASSERT_TRUE(rig.store_holds([&](const tavmir_store::Root& root) {
      return tavmir_store::get_media(root, a.id, paths.begin()->first) != nullptr;
    }));
    std::vector<std::string> written;
    for (const auto& [media, path] : paths) {
      tavmir_test_support::write_file(path, "recorded");
      written.push_back(path.filename().string());
    }
    doubles.answer_start();
    EXPECT_TRUE(eventually([&] { return entries(medias) == written; })) << entries(medias).size();
    rig.send(page_command(K::RequestRecorderStopRecording{false, false}));
    auto stop = recording.next(rig);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(std::holds_alternative<R::StopRecording>(stop->value));
    ASSERT_TRUE(rig.store_holds([](const tavmir_store::Root& root) { return !root.recorder.active_take; }));
  }
}

}  // namespace project_lifecycle_test

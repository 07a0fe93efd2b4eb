// The effects that hand requests to the other actors: permissions, player and
// playback, transcription, and the cancels of exports. Each actor is a recording double:
// the test holds the receiving end of its queue.

#include <gtest/gtest.h>

#include "process/main/runtime/actors/task/mod.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/export_effects.hpp"
#include "process/main/runtime/actors/command_support.hpp"
#include "process/main/runtime/actors/effect_outcome.hpp"
#include "process/main/runtime/actors/permission/actor.hpp"
#include "process/main/runtime/actors/transcription/actor.hpp"
#include "store_support.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/model.hpp"
#include "tavmir_test_support/process.hpp"

namespace command_effects_later_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
using namespace store_test;
using actors::playback::PlaybackRequest;
using command_test::request;
using command_test::wait_lines;
using namespace std::chrono_literals;


// The two ends of a request queue with room for eight. The handle under test gets a copy of `tx`,
// and the test reads `rx` to see what was asked.
template <typename T>
struct Double {
  tavmir_async::mpsc::Sender<T> tx;
  tavmir_async::mpsc::Receiver<T> rx;
  // The channel hands out both ends at once, so the pair passes through a second constructor that
  // splits it between the members.
  Double() : Double(tavmir_async::mpsc::channel<T>(8)) {}
  template <typename Pair>
  explicit Double(Pair pair) : tx(std::move(std::get<0>(pair))), rx(std::move(std::get<1>(pair))) {}
  // The next request, waiting at most 5 s.
  T next() {
    // The receiver is a parameter, not a capture: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object.
    auto got = run([](tavmir_async::mpsc::Receiver<T>& rx) -> tavmir_async::Task<std::optional<T>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(rx));
    // Not every request has an empty form to stand for a missing one.
    if (!got) throw std::runtime_error("no request within 5 s");
    return std::move(*got);
  }
};

// A command actor whose player, preview, transcription, permission and playback handles lead to
// doubles. A test sends a command and then reads from the matching double what was passed on, or
// from the log why nothing was.
struct Later {
  manager::StoreManager store = test_manager();
  Double<actors::player::PlayerActorRequest> player;
  Double<actors::source_preview::SourcePreviewRequest> preview;
  Double<actors::transcription_actor::TranscriptionRequest> transcription;
  Double<actors::permission_actor::Refresh> permission;
  Double<PlaybackRequest> playback;
  command::CommandActorHandle commands;
  command::StopPair stop;
  // Guards `usage`, which the actor's callback fills while a test may be reading it.
  std::mutex mutex;
  std::vector<std::string> usage;

  Later() : Later(command::command_channel()) {}
  template <typename Pair>
  explicit Later(Pair channel) : commands(std::get<0>(channel)) {
    // The receiver goes to the actor, while `commands` keeps a copy of the sending handle.
    auto receiver = std::move(std::get<1>(channel));
    command::CommandActorContext context{commands, store, actors::playback::PlaybackActorHandle(playback.tx),
                                         {},       {},    {}};
    context.player = actors::player::PlayerActorHandle(player.tx, {});
    context.source_preview = actors::source_preview::SourcePreviewActorHandle(preview.tx);
    context.transcription =
        std::make_shared<const actors::transcription_actor::TranscriptionActorHandle>(transcription.tx);
    // A task actor with no executor: nothing runs, and no id is found to cancel.
    auto tasks = std::make_shared<const actors::task::TaskActorHandle>(
        std::make_shared<actors::task::TaskActorHandle::Shared>(tavmir_task::TaskManager(nullptr, {})));
    // The permission handle's requests run through that task actor; its refreshes reach the double.
    context.permission = std::make_shared<const actors::permission_actor::PermissionActorHandle>(
        std::make_shared<const actors::permission_actor::PermissionTasks>(actors::permission_actor::task_requests(*tasks)),
        permission.tx);
    // The export handle gets this actor's own command handle, so what an export sends comes back
    // through the same queue.
    context.export_ = actors::export_::ExportActorHandle(tasks, store, commands);
    // Keeps the name alone; the properties of the event are dropped.
    context.capture_usage = [this](const command::UsageEvent& e) {
      std::lock_guard lock(mutex);
      usage.push_back(e.name);
    };
    stop = run(command_test::spawn_command_actor(std::move(context), std::move(receiver)));
  }
  ~Later() {
    // The usage callback holds `this`, so the loop has to end before the members are destroyed.
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
  }
  void send(GenericCommand c) { run(commands.send(std::move(c))); }
};

// Stays 0 until a patch is applied, so the tests use it to show that an effect left the store
// untouched.
std::uint32_t sequence(const manager::StoreManager& m) { return run(m.view().read()).patch_sequence; }

TEST(LaterActorEffects, PermissionRefreshSignalsTheActorAndRequestsRunTheirTask) {
  Later later;
  tavmir_test_log::Capture log;
  later.send(request("request.app.permissions.refresh"));
  // The call is the check: next() throws when no signal arrives within its time.
  later.permission.next();

  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"request.app.permissions.screen.request", "Screen"},
      {"request.app.permissions.camera.request", "Camera"},
      {"request.app.permissions.microphone.request", "Microphone"},
      {"request.app.permissions.accessibility.request", "Accessibility"},
  };
  // The task manager has no executor, so each request fails at its start. The line names the task
  // and not the permission, so all four commands log the same text and the number of lines shows
  // that each one ran.
  const std::string refused = "Failed to dispatch command: No executor found for task request_permissions";
  std::vector<std::string> expected;
  for (const auto& [tag, kind] : kinds) {
    log.records();
    later.send(request(tag));
    // One at a time, so the lines come in order.
    auto lines = wait_lines(log, expected.size() + 1);
    expected.push_back(refused);
    EXPECT_EQ(lines, expected);
  }
  // Nothing pretends: no patch, and the permission queue saw only the refresh.
  EXPECT_EQ(sequence(later.store), 0u);
  EXPECT_EQ(later.permission.rx.len(), 0u);
}

TEST(LaterActorEffects, PlayerAndPlaybackRequestsArePassedOnAsRead) {
  Later later;
  // Fills in whichever of the three player commands the tag stands for. get_if is null for the
  // other two, and `time` matters to a seek alone.
  auto player = [](const std::string& tag, const std::string& session, double time = 0) {
    GenericCommand c = request(tag, project_scope("p"));
    c.source_window = 3;  // neither the scope nor the window matters
    if (auto* play = c.kind.get_if<CommandKind::RequestPlayerPlay>()) play->session_id = session;
    if (auto* pause = c.kind.get_if<CommandKind::RequestPlayerPause>()) pause->session_id = session;
    if (auto* seek = c.kind.get_if<CommandKind::RequestPlayerSeek>()) {
      seek->session_id = session;
      seek->time = time;
    }
    return c;
  };
  later.send(player("request.player.play", "s1"));
  EXPECT_EQ(tavmir_serde::debug_string(later.player.next()), R"(Play { session_id: "s1" })");
  later.send(player("request.player.pause", "other \"one\""));
  // The debug form escapes the quotes inside the id, which shows that the id arrived unchanged.
  EXPECT_EQ(tavmir_serde::debug_string(later.player.next()), R"(Pause { session_id: "other \"one\"" })");
  later.send(player("request.player.seek", "s1", 12.5));
  EXPECT_EQ(tavmir_serde::debug_string(later.player.next()), R"(Seek { session_id: "s1", time: 12.5 })");
  later.send(player("request.player.seek", "s1", -3));  // no range check here
  EXPECT_EQ(tavmir_serde::debug_string(later.player.next()), R"(Seek { session_id: "s1", time: -3.0 })");

  // The playback commands carry no scope at all and are still passed on.
  later.send(request("request.playback.play"));
  EXPECT_TRUE(std::holds_alternative<PlaybackRequest::Play>(later.playback.next().value));
  later.send(request("request.playback.pause"));
  EXPECT_TRUE(std::holds_alternative<PlaybackRequest::Pause>(later.playback.next().value));
  GenericCommand seek = request("request.playback.seek");
  seek.kind.get_if<CommandKind::RequestPlaybackSeek>()->time = 7.25;
  later.send(seek);
  EXPECT_EQ(std::get<PlaybackRequest::Seek>(later.playback.next().value).time, 7.25);
  GenericCommand set = request("request.playback.set_parameter");
  set.kind.get_if<CommandKind::RequestPlaybackSetParameter>()->value = " x ";  // empty key, untrimmed value
  later.send(set);
  auto parameter = std::get<PlaybackRequest::SetParameter>(later.playback.next().value);
  EXPECT_EQ(parameter.key, "");
  EXPECT_EQ(parameter.value, " x ");
  later.send(request("request.playback.restart"));
  EXPECT_TRUE(std::holds_alternative<PlaybackRequest::Restart>(later.playback.next().value));

  // After a new quality, the session restarts (the post-store step).
  run([](Later& l) -> tavmir_async::Task<void> {
    // The post-store step is called directly with a context of its own that leads to the same
    // playback queue. The command doesn't pass through the store, so the quality itself isn't
    // changed here.
    command::CommandActorContext context{l.commands, l.store, actors::playback::PlaybackActorHandle(l.playback.tx),
                                         {},         {},      {}};
    command::dispatch_post_store_effect(context, request("settings.playback_quality.update"));
    co_return;
  }(later));
  EXPECT_TRUE(std::holds_alternative<PlaybackRequest::Restart>(later.playback.next().value));
  // None of the requests above made a patch; they went to the queues and nowhere else.
  EXPECT_EQ(sequence(later.store), 0u);
}

// What the pre-store step refuses `c` with ("" when it takes it).
std::string refusal(Later& l, const GenericCommand& c) {
  // Building a context here lets the caller get the refusal as text without reading the log. Its
  // handles lead to the same doubles, so a command that is accepted lands in their queues and has
  // to be taken out there.
  command::CommandActorContext context{l.commands, l.store, actors::playback::PlaybackActorHandle(l.playback.tx),
                                       {},         {},      {}};
  context.player = actors::player::PlayerActorHandle(l.player.tx, {});
  context.source_preview = actors::source_preview::SourcePreviewActorHandle(l.preview.tx);
  try {
    command::dispatch_effect(context, c);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LaterActorEffects, PlayerAndPreviewRegistrationsAreMadeOnTheSpot) {
  using actors::player::PlayerActorRequest;
  using actors::source_preview::SourcePreviewRequest;
  Later later;
  GenericCommand reg = request("request.player.register", project_scope("p"));
  // A reference into `reg`. send() takes a copy of the command, so `fields` still holds the values
  // that the request is compared with below.
  auto& fields = *reg.kind.get_if<CommandKind::RequestPlayerRegister>();
  fields.session_id = "s";
  fields.medias.push_back(tavmir_store::PlayerMedia{"m", tavmir_store::MediaKind::Audio, 2.0});
  later.send(reg);
  // std::get throws on another alternative, so this also checks that the request is a
  // registration.
  auto registered = std::get<PlayerActorRequest::Register>(later.player.next().value);
  EXPECT_EQ(registered.project_id, "p");
  EXPECT_EQ(registered.session_id, "s");
  EXPECT_EQ(registered.medias, fields.medias);
  EXPECT_FALSE(registered.autoplay);  // absent
  GenericCommand unreg = request("request.player.unregister");
  unreg.kind.get_if<CommandKind::RequestPlayerUnregister>()->session_id = "s";
  later.send(unreg);
  EXPECT_EQ(std::get<PlayerActorRequest::Unregister>(later.player.next().value).session_id, "s");

  // The last argument is the source window. It becomes half of the key, so window 4 with the tag
  // "cards" is registered as {4, "cards"}.
  GenericCommand preview = request("request.sources.preview.register", std::nullopt, 4);
  auto& wanted = *preview.kind.get_if<CommandKind::RequestSourcesPreviewRegister>();
  wanted.tag = "cards";
  wanted.sources.push_back(tavmir_store::SourceSpec{"cam", std::nullopt});
  later.send(preview);
  auto added = std::get<SourcePreviewRequest::Register>(later.preview.next().value);
  EXPECT_EQ(added.key, (actors::source_preview::SourcePreviewKey{4, "cards"}));
  EXPECT_EQ(added.sources, wanted.sources);
  // No tag is set, so the key ends in an empty one. That is passed on and not refused, and it
  // differs from the key registered above.
  GenericCommand unpreview = request("request.sources.preview.unregister", std::nullopt, 4);
  unpreview.kind.get_if<CommandKind::RequestSourcesPreviewUnregister>()->sources = {"cam"};
  later.send(unpreview);
  auto removed = std::get<SourcePreviewRequest::Unregister>(later.preview.next().value);
  EXPECT_EQ(removed.key, (actors::source_preview::SourcePreviewKey{4, ""}));
  EXPECT_EQ(removed.sources, std::vector<std::string>{"cam"});
  // Refused before they reach an actor: no window, no project scope.
  EXPECT_EQ(refusal(later, request("request.sources.preview.register")),
            "No window scope in sources preview register command");
  EXPECT_EQ(refusal(later, request("request.player.register")), "No scope for player register command");
  // Both queues were emptied by the next() calls above, so a length of 0 means that the refused
  // commands added nothing.
  EXPECT_EQ(later.preview.rx.len(), 0u);
  EXPECT_EQ(later.player.rx.len(), 0u);
}

TEST(LaterActorEffects, AClosedActorQueueIsLoggedAndDropped) {
  Later later;
  tavmir_test_log::Capture log;
  // With the receiving end closed a send fails at once, where a full queue would be a different
  // case.
  later.player.rx.close();
  later.playback.rx.close();
  later.transcription.rx.close();
  later.permission.rx.close();
  GenericCommand play = request("request.player.play");
  later.send(play);
  later.send(request("request.playback.restart"));
  later.send(request("request.cancel_all_transcriptions"));
  later.send(request("request.app.permissions.refresh"));
  // The four effects log the same text, so the comparison holds whatever order they finish in.
  // After a closed queue the loop goes on to the next command, or there would be fewer lines.
  EXPECT_EQ(wait_lines(log, 4), std::vector<std::string>(4, "Failed to dispatch command: channel closed"));
}

TEST(LaterActorEffects, TranscriptionRequestsCarryTheProjectOfTheScope) {
  using actors::transcription_actor::describe;
  Later later;
  tavmir_test_log::Capture log;
  // A scene scope is enough, because the project id is read out of it.
  later.send(request("request.project.transcribe_pending_medias", Scope::Scene{SceneScope{"p", "s"}}));
  EXPECT_EQ(describe(later.transcription.next()), R"(TranscribePendingMedias { project_id: "p" })");

  GenericCommand medias = request("request.project.transcribe_medias", project_scope("p"));
  // The repeated id and the order have to survive: this step neither sorts the list nor removes
  // duplicates.
  medias.kind.get_if<CommandKind::RequestProjectTranscribeMedias>()->medias = {"m2", "m1", "m2"};
  later.send(medias);
  EXPECT_EQ(describe(later.transcription.next()), R"(TranscribeMedias { project_id: "p", media_ids: ["m2", "m1", "m2"] })");
  // An empty list isn't refused here; it is handed over as an empty list.
  later.send(request("request.project.transcribe_medias", project_scope("p")));
  EXPECT_EQ(describe(later.transcription.next()), R"(TranscribeMedias { project_id: "p", media_ids: [] })");

  // The scope names project "q", yet the request carries no project: this cancel isn't limited to
  // one.
  later.send(request("request.cancel_all_transcriptions", project_scope("q")));
  EXPECT_EQ(describe(later.transcription.next()), "CancelAllTranscriptions");
  // The media scope lists the media first and its project second, so "p" is what reaches the
  // request.
  GenericCommand cancel = request("request.cancel_transcriptions", Scope::Media{MediaScope{"m1", "p"}});
  cancel.kind.get_if<CommandKind::RequestCancelTranscriptions>()->medias = {"m1"};
  later.send(cancel);
  EXPECT_EQ(describe(later.transcription.next()), R"(CancelTranscriptions { project_id: "p", media_ids: ["m1"] })");

  // Without a project nothing is sent.
  later.send(request("request.project.transcribe_pending_medias"));
  later.send(request("request.project.transcribe_medias", Scope::App{}));
  later.send(request("request.cancel_transcriptions"));
  // Unlike a closed queue, a missing project is found by the check before the effect, hence
  // "Failed to handle" and not "Failed to dispatch".
  EXPECT_EQ(wait_lines(log, 3),
            (std::vector<std::string>{
                "Failed to handle command: No project scope in project transcribe pending medias command",
                "Failed to handle command: No project scope in project transcribe medias command",
                "Failed to handle command: No project scope in project cancel transcriptions command"}));
  EXPECT_EQ(later.transcription.rx.len(), 0u);
  EXPECT_EQ(sequence(later.store), 0u);
}

TEST(LaterActorEffects, ExportCancelsRecordTheirEventOnlyAfterACancellation) {
  Later later;
  tavmir_test_log::Capture log;
  // Sets the id on whichever of the three cancel commands the tag stands for.
  auto cancel = [](const std::string& tag, std::int32_t id) {
    GenericCommand c = request(tag);
    if (auto* v = c.kind.get_if<CommandKind::RequestProjectExportVideoCancel>()) v->task_id = id;
    if (auto* r = c.kind.get_if<CommandKind::RequestProjectExportRecordingsCancel>()) r->task_id = id;
    if (auto* t = c.kind.get_if<CommandKind::RequestProjectExportTimelineCancel>()) t->task_id = id;
    return c;
  };
  // The command's id is signed, but a request id can't be negative: -1 fails in the conversion,
  // before any task is looked up. The other ids convert, including 0 and the largest 32-bit value,
  // and then match no task.
  later.send(cancel("request.project.export_video.cancel", -1));
  later.send(cancel("request.project.export_video.cancel", 7));
  later.send(cancel("request.project.export_recordings.cancel", 2147483647));
  later.send(cancel("request.project.export_timeline.cancel", 0));
  auto lines = wait_lines(log, 4);
  // The cancels may finish in any order, so the lines are sorted first. The order is by character:
  // 2147483647 comes before 7, and the capital T before the small u.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to dispatch command: Task not found: 0",
                       "Failed to dispatch command: Task not found: 2147483647",
                       "Failed to dispatch command: Task not found: 7",
                       "Failed to dispatch command: unable to convert task id from command to TaskRequestId"}));
  // The usage callback runs on the actor's side, so the list is read under its lock.
  std::lock_guard lock(later.mutex);
  EXPECT_TRUE(later.usage.empty());
}

// The pickers' double: answers each request with `answer` and keeps the requests.
class Pickers final : public actors::dialog::FileDialogs {
 public:
  // Left empty, it stands for a user who cancelled the picker.
  std::optional<std::filesystem::path> answer;
  // Mutable because the interface's methods are const, yet the double has to note what it was
  // asked.
  mutable std::vector<actors::dialog::SaveFileRequest> saves;
  mutable std::vector<actors::dialog::PickFolderRequest> folders;
  // Runs between the question and the answer, as the user would take their time.
  std::function<void()> meanwhile;

  tavmir_async::Task<std::optional<std::filesystem::path>> pick_save_file(
      actors::dialog::SaveFileRequest request) const override {
    // The request is kept first, so it is on record whatever `meanwhile` does. The answer is read
    // last, so `meanwhile` could still change it.
    saves.push_back(std::move(request));
    if (meanwhile) meanwhile();
    co_return answer;
  }
  tavmir_async::Task<std::optional<std::filesystem::path>> pick_folder(
      actors::dialog::PickFolderRequest request) const override {
    folders.push_back(std::move(request));
    if (meanwhile) meanwhile();
    co_return answer;
  }
  tavmir_async::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
      actors::dialog::OpenFilesRequest) const override {
    // Answers as if cancelled, and the request isn't kept.
    co_return std::nullopt;
  }
};

// Puts scene "s" with one video clip into project "p". The segment's key equals its id, "v", and
// without_clip() relies on these names to take it away again.
GenericPatch scene_with_clip() {
  Scene scene;
  scene.id = "s";
  // The index operator creates the entry. The reference is used up before the scene is moved into
  // the patch below.
  SceneTimelineSegment& segment = scene.timeline.segments["v"];
  segment.id = "v";
  segment.duration = 1;
  segment.kind = SceneTimelineSegmentKind::VideoClip{"s", "t", "c", 0, std::nullopt, VideoContentKind::Screen};
  ProjectPatch patch;
  patch.scenes_minsert.emplace("s", std::move(scene));
  return project_patch("p", std::move(patch));
}

// Removes the one segment and leaves the scene with an empty timeline, so an export finds the
// project but nothing to export.
GenericPatch without_clip() {
  SceneTimelinePatch patch;
  patch.segments_mremove.push_back("v");
  return GenericPatch{PatchKind::SceneTimeline{std::move(patch)}, Scope::SceneTimeline{SceneTimelineScope{"p", "s"}}};
}

// A home of its own with a Videos folder, and the export's parts over a store that holds
// project "p" (with a clip, unless told); the commands that the export sends stay in `sent`.
struct Exports {
  // Declared before `home`, which is initialised from it.
  tavmir_test_support::TempDir tmp;
  std::filesystem::path home = tmp.path();
  EnvGuard env;
  manager::StoreManager store = test_manager();
  std::shared_ptr<Pickers> pickers = std::make_shared<Pickers>();
  // The channel is made in the constructor body and hands out both ends together, so the two
  // members start empty and are filled there.
  std::optional<command::CommandActorHandle> commands;
  std::optional<command::CommandReceiver> sent;

  explicit Exports(const std::string& name = "Demo", bool with_clip = true) {
    // The folder has to be there before an export asks for its start directory.
    std::filesystem::create_directories(home / "Videos");
    env.set("HOME", home.string());
    // Set along with HOME because a value inherited from the environment would take precedence
    // over the .config folder in this home.
    env.set("XDG_CONFIG_HOME", (home / ".config").string());
    // Applied straight to the store, as no command actor runs in this fixture.
    run(store.apply_command(patches_command({open_projects({"p"}), project_name("p", name)}, Scope::App{})));
    // A scene with a clip on its timeline: something to export.
    if (with_clip) run(store.apply_command(patches_command({scene_with_clip()}, Scope::App{})));
    auto [handle, receiver] = command::command_channel(8);
    commands.emplace(handle);
    sent.emplace(std::move(receiver));
  }
  // Leaves out the export actor, so an export gets through its pickers and then fails with
  // kMissing.
  command::effects::ExportParts parts() { return {store, *commands, pickers}; }
  // With an export actor over a task actor that runs nothing: the export starts, and its
  // runner then fails for want of an executor.
  command::effects::ExportParts parts_with_exporter() {
    auto tasks = std::make_shared<const actors::task::TaskActorHandle>(
        std::make_shared<actors::task::TaskActorHandle::Shared>(tavmir_task::TaskManager(nullptr, {})));
    // The exporter sends through the same command handle, so its notifications also end up in
    // `sent`.
    return {store, *commands, pickers, actors::export_::ExportActorHandle(tasks, store, *commands)};
  }
  // Runs the effect to its end and returns its error text, or "" when it finished without an
  // error.
  std::string outcome(tavmir_async::Task<void> effect) { return effect_outcome(std::move(effect)); }
  // Takes what is there now and doesn't wait. That is enough for what the effect sent before
  // outcome() returned; what an export's runner sends later needs sent_until().
  std::vector<GenericCommand> drain_sent() {
    std::vector<GenericCommand> out;
    while (auto c = sent->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // The commands sent until `done` holds for them, waiting at most 5 s for each.
  std::vector<GenericCommand> sent_until(const std::function<bool(const std::vector<GenericCommand>&)>& done) {
    // `done` is asked before the first wait. When no further command comes, the list collected so
    // far is returned, so the caller has to check it and can't take the return as success.
    std::vector<GenericCommand> out;
    while (!done(out)) {
      auto next = run([](command::CommandReceiver& rx) -> tavmir_async::Task<std::optional<GenericCommand>> {
        co_return co_await tavmir_async::timeout(5s, rx.recv());
      }(*sent));
      if (!next) break;
      out.push_back(std::move(*next));
    }
    return out;
  }
};

// The error that an export ends in when its parts hold no export actor.
const std::string kMissing = "The export actor is not available yet";

TEST(ExportEffects, VideoProposesTheProjectNameInTheVideosFolderAndEndsInAFailureNotification) {
  // An empty project name is proposed as "Untitled". A slash or a colon in the name goes to the
  // picker as it stands.
  for (const auto& [name, proposed] : std::vector<std::pair<std::string, std::string>>{
           {"Demo", "Demo.mp4"}, {"", "Untitled.mp4"}, {"a/b:c", "a/b:c.mp4"}}) {
    Exports exports(name);
    tavmir_test_log::Capture log;
    exports.pickers->answer = exports.home / "out";  // no extension: used as chosen
    // The export actor is missing, but that shows after the picker has answered, so the question
    // to the user can be checked as well.
    EXPECT_EQ(exports.outcome(command::effects::request_project_export_video(exports.parts(), "p")),
              kMissing);
    ASSERT_EQ(exports.pickers->saves.size(), 1u);
    const auto& asked = exports.pickers->saves[0];
    EXPECT_EQ(asked.title, "Export Video");
    EXPECT_EQ(asked.filters, (std::vector<actors::dialog::FileTypeFilter>{{"MP4 Video", {"mp4"}}}));
    EXPECT_EQ(asked.start_dir, exports.home / "Videos");
    EXPECT_EQ(asked.file_name, proposed);

    auto sent = exports.drain_sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* create = sent[0].kind.get_if<CommandKind::NotificationCreate>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->notification.title, "Export failed");
    EXPECT_EQ(create->notification.kind, NotificationKind::Failure);
    // The notification wraps the error text in a sentence and adds the full stop, which kMissing
    // therefore lacks.
    EXPECT_EQ(create->notification.description,
              "The video could not be exported. " + kMissing + ".");
    EXPECT_FALSE(create->notification.id.empty());
    EXPECT_TRUE(create->notification.actions.empty());
    bool started = false;
    // The start line is logged before the failure, with the path exactly as picked. Other lines
    // may stand around it, so the loop searches for it.
    for (const auto& line : log.records()) {
      started |= line.message == "Starting video export for project p in path " + (exports.home / "out").string();
    }
    EXPECT_TRUE(started);
  }
}

// A timeline without a clip has nothing to export: the video and the timeline export say so
// alike, before their pickers ask where, and again when the clips went while they asked.
TEST(ExportEffects, ATimelineWithoutAClipIsRefusedInWords) {
  struct Case {
    std::string what;
    // A function and not a task, because each case runs its effect twice with different parts.
    std::function<tavmir_async::Task<void>(command::effects::ExportParts)> effect;
  };
  const std::vector<Case> cases = {
      {"video",
       [](command::effects::ExportParts parts) {
         return command::effects::request_project_export_video(std::move(parts), "p");
       }},
      {"timeline",
       [](command::effects::ExportParts parts) {
         return command::effects::request_project_export_timeline(std::move(parts), "p", {});
       }},
  };
  // A failed ASSERT inside a lambda leaves the lambda, not the test, so the loop goes on to the
  // next case.
  auto refused = [](Exports& exports, const std::string& what) {
    auto sent = exports.drain_sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* create = sent[0].kind.get_if<CommandKind::NotificationCreate>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->notification.title, "Export failed");
    EXPECT_EQ(create->notification.kind, NotificationKind::Failure);
    EXPECT_EQ(create->notification.description,
              "The " + what + " could not be exported. There is no clip on the timeline.");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The error text and the notification word the same refusal differently: this one goes to the
    // log's reader, the other to the user.
    const std::string reason = "Requested to export the " + c.what + " of a timeline without a clip";
    {
      Exports exports("Demo", false);
      // The pickers could answer, so the empty lists below show that they weren't asked, not that
      // they were cancelled.
      exports.pickers->answer = exports.home / "Videos";
      EXPECT_EQ(exports.outcome(c.effect(exports.parts_with_exporter())), reason);
      EXPECT_TRUE(exports.pickers->saves.empty());
      EXPECT_TRUE(exports.pickers->folders.empty());
      refused(exports, c.what);
    }
    Exports exports;
    exports.pickers->answer = exports.home / "Videos";
    // The clip is there for the first check and is gone when the picker answers, so it takes a
    // second check after the picker to refuse this export.
    exports.pickers->meanwhile = [&] { run(exports.store.apply_command(patches_command({without_clip()}, Scope::App{}))); };
    EXPECT_EQ(exports.outcome(c.effect(exports.parts_with_exporter())), reason);
    refused(exports, c.what);  // and no export was started
  }
}

TEST(ExportEffects, CancelledPickersLeaveNoTrace) {
  Exports exports;
  tavmir_test_log::Capture log;
  ExportRecordingsOptions options;
  // No answer is set, so each picker reports a cancel. For the effect that is an ordinary end and
  // not an error, hence "".
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_video(exports.parts(), "p")), "");
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_recordings(exports.parts(), "p", options)), "");
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_timeline(exports.parts(), "p", {})), "");
  EXPECT_EQ(exports.outcome(command::effects::request_dev_export_render_timeline(exports.parts(), "p")), "");
  EXPECT_TRUE(exports.drain_sent().empty());
  std::vector<std::string> lines;
  for (const auto& line : log.records()) lines.push_back(line.message);
  // Of the four, the dev export alone mentions the cancel in the log.
  EXPECT_EQ(lines, std::vector<std::string>{"No output path in dev export render timeline command"});
  // The recordings and the timeline ask for a folder, the video and the dev export for a file.
  // Each list keeps the order of the calls above.
  ASSERT_EQ(exports.pickers->folders.size(), 2u);
  EXPECT_EQ(exports.pickers->folders[0],
            (actors::dialog::PickFolderRequest{"Export Recordings", exports.home / "Videos"}));
  EXPECT_EQ(exports.pickers->folders[1],
            (actors::dialog::PickFolderRequest{"Export Timeline", exports.home / "Videos"}));
  ASSERT_EQ(exports.pickers->saves.size(), 2u);
  // The dev export proposes nothing: no filter, no start folder and no file name.
  EXPECT_EQ(exports.pickers->saves[1], (actors::dialog::SaveFileRequest{"Export Dev Render Timeline", {}, {}, {}}));
}

TEST(ExportEffects, FolderExportsAndTheDevExportFailWithTheirNotification) {
  Exports exports;
  exports.pickers->answer = exports.home / "Videos";
  ExportRecordingsOptions options;  // unset merge: passed on as it is
  struct Case {
    // Holds the task itself, which can be run once, so it is moved out in the loop. The cases are
    // added one by one because an initialiser list would have to copy them.
    tavmir_async::Task<void> effect;
    std::string what, task;
  };
  std::vector<Case> cases;
  cases.push_back({command::effects::request_project_export_recordings(exports.parts(), "p", options), "recordings",
                   "export_recordings"});
  cases.push_back(
      {command::effects::request_project_export_timeline(exports.parts(), "p", {}), "timeline", "export_timeline"});
  cases.push_back({command::effects::request_dev_export_render_timeline(exports.parts(), "p"), "render timeline",
                   "dev_export_render_timeline"});
  for (auto& c : cases) {
    const std::string& missing = kMissing;
    // The pickers have answered by now; it is the missing export actor that stops the export.
    EXPECT_EQ(exports.outcome(std::move(c.effect)), missing);
    auto sent = exports.drain_sent();
    // Only the failure notification: the front end's dialog stays open.
    ASSERT_EQ(sent.size(), 1u);
    const auto* create = sent[0].kind.get_if<CommandKind::NotificationCreate>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->notification.description, "The " + c.what + " could not be exported. " + missing + ".");
  }
}

TEST(ExportEffects, AProjectClosedWhileThePickerIsOpenFailsTheExport) {
  Exports exports;
  exports.pickers->answer = exports.home / "x";
  // Closes the project during the first picker. It isn't opened again, so the three exports that
  // follow find it missing from their start and end in the same kind of error.
  exports.pickers->meanwhile = [&] {
    RootPatch close;
    close.projects_mremove.push_back("p");
    run(exports.store.apply_command(
        patches_command({GenericPatch{PatchKind::Root{close}, Scope::Root{}}}, Scope::App{})));
  };
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_video(exports.parts(), "p")),
            "Project not found for export video command");
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_recordings(exports.parts(), "p", {})),
            "Project not found for export recordings command");
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_timeline(exports.parts(), "p", {})),
            "Project not found for export timeline command");
  EXPECT_EQ(exports.outcome(command::effects::request_dev_export_render_timeline(exports.parts(), "p")),
            "Project not found for dev render timeline export command");
  // A project that has gone produces an error but no notification, unlike an export that couldn't
  // be started.
  EXPECT_TRUE(exports.drain_sent().empty());
}

// A started folder export closes its dialog once its notification is up; a cancelled
// picker or a start that fails leaves the dialog open.
TEST(ExportEffects, AStartedFolderExportClosesItsDialog) {
  struct Case {
    std::string what;
    std::function<tavmir_async::Task<void>(command::effects::ExportParts)> effect;
    // Recognises the close command of this case's own dialog, as the two exports close different
    // ones.
    std::function<bool(const GenericCommand&)> closes;
  };
  const std::vector<Case> cases = {
      {"recordings",
       [](command::effects::ExportParts parts) {
         return command::effects::request_project_export_recordings(std::move(parts), "p", {});
       },
       [](const GenericCommand& c) { return c.kind.get_if<CommandKind::ProjectExportRecordingsDialogClose>() != nullptr; }},
      {"timeline",
       [](command::effects::ExportParts parts) {
         return command::effects::request_project_export_timeline(std::move(parts), "p", {});
       },
       [](const GenericCommand& c) { return c.kind.get_if<CommandKind::ProjectExportTimelineDialogClose>() != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exports exports;
    tavmir_test_log::Capture log;
    // Cancelled: nothing is sent.
    EXPECT_EQ(exports.outcome(c.effect(exports.parts_with_exporter())), "");
    EXPECT_TRUE(exports.drain_sent().empty());

    // Started: the progress notification, then the close; the runner's end comes in its own
    // time, before or after the close.
    exports.pickers->answer = exports.home / "Videos";
    // An empty outcome means that the export was started. Its runner fails afterwards for want of
    // an executor, and that shows in a notification update and not here.
    EXPECT_EQ(exports.outcome(c.effect(exports.parts_with_exporter())), "");
    // Waits for both the close and the runner's failure, since either may come first. Stopping at
    // the first of them would leave the other in the queue and upset the last check of this case.
    auto sent = exports.sent_until([&](const std::vector<GenericCommand>& got) {
      return std::any_of(got.begin(), got.end(), c.closes) &&
             std::any_of(got.begin(), got.end(), [](const GenericCommand& g) {
               const auto* update = g.kind.get_if<CommandKind::NotificationUpdate>();
               return update != nullptr && update->update.title == std::optional<std::string>("Export failed");
             });
    });
    ASSERT_FALSE(sent.empty());
    // The progress notification is the one message with a fixed place: it comes before the close
    // and before the runner's end.
    const auto* create = sent[0].kind.get_if<CommandKind::NotificationCreate>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->notification.title, "Exporting " + c.what + "...");
    ASSERT_EQ(std::count_if(sent.begin(), sent.end(), c.closes), 1);
    const auto close = std::find_if(sent.begin(), sent.end(), c.closes);
    EXPECT_EQ(close->scope, std::optional<Scope>(project_scope("p")));
    // Without an interaction id the close isn't recorded, so it adds no step to the project's undo
    // history.
    EXPECT_EQ(close->transaction, std::nullopt);
    EXPECT_EQ(close->interaction, std::nullopt);
    EXPECT_EQ(close->source_window, std::nullopt);

    // A start that fails (the project closed while the picker was open) sends nothing.
    exports.pickers->meanwhile = [&] {
      RootPatch gone;
      gone.projects_mremove.push_back("p");
      run(exports.store.apply_command(patches_command({GenericPatch{PatchKind::Root{gone}, Scope::Root{}}}, Scope::App{})));
    };
    EXPECT_EQ(exports.outcome(c.effect(exports.parts_with_exporter())),
              "Project not found for export " + c.what + " command");
    EXPECT_TRUE(exports.drain_sent().empty());
  }
}

TEST(ExportEffects, DialogsOpenWithTheirDefaults) {
  Exports exports;
  // Opening needs no more than the command handle: the effect sends an update that carries the
  // dialog's options and reads neither the store nor a picker.
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_recordings_dialog_open(*exports.commands, "p")),
            "");
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_timeline_dialog_open(*exports.commands, "p")), "");
  auto sent = exports.drain_sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto* recordings = sent[0].kind.get_if<CommandKind::ProjectExportRecordingsDialogUpdate>();
  ASSERT_NE(recordings, nullptr);
  // The dialog starts with the merge switched on, whereas the ExportRecordingsOptions built in the
  // folder export test leaves it unset.
  EXPECT_EQ(recordings->dialog.options.merge_audio_and_video, std::optional<bool>(true));
  EXPECT_EQ(sent[0].scope, std::optional<Scope>(project_scope("p")));
  const auto* timeline = sent[1].kind.get_if<CommandKind::ProjectExportTimelineDialogUpdate>();
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(timeline->options.format, ExportTimelineFormat::DaVinciXML);
  EXPECT_TRUE(timeline->options.export_layouts);
}

TEST(ExportEffects, WithoutPickersTheRequestFailsAsNotAvailable) {
  Exports exports;
  // Two fixtures for two failures: this one has a running actor over an empty store, while
  // `exports` holds project "p" and is called directly.
  Later later;
  tavmir_test_log::Capture log;
  // The command actor's store has no project "p": the export fails before any picker.
  later.send(request("request.project.export_video", project_scope("p")));
  EXPECT_EQ(wait_lines(log, 1),
            std::vector<std::string>{"Failed to dispatch command: Project not found for export video command"});
  auto parts = exports.parts();
  // The project and its clip are in place here, so the export gets as far as the pickers before it
  // fails.
  parts.dialogs = nullptr;
  EXPECT_EQ(exports.outcome(command::effects::request_project_export_video(parts, "p")),
            "Native file dialogs are not available yet");
}

}  // namespace command_effects_later_test

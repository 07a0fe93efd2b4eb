// The effects that hand requests to actors of later subsystems: permissions, player and
// playback, transcription, and the cancels of exports. Each actor is a recording double:
// the test holds the receiving end of its queue.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "store_support.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/model.hpp"

namespace {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
using namespace store_test;
using actors::PlaceholderHandle;
using actors::PlaceholderRequest;
using actors::playback::PlaybackRequest;
using namespace std::chrono_literals;

const std::string kTarget = "tavmir::process::main::runtime::actors::command";

template <typename T>
struct Double {
  tavmir_async::mpsc::Sender<T> tx;
  tavmir_async::mpsc::Receiver<T> rx;
  Double() : Double(tavmir_async::mpsc::channel<T>(8)) {}
  template <typename Pair>
  explicit Double(Pair pair) : tx(std::move(std::get<0>(pair))), rx(std::move(std::get<1>(pair))) {}
  // The next request, waiting at most 5 s.
  T next() {
    auto got = run([](tavmir_async::mpsc::Receiver<T>& rx) -> tavmir_async::Task<std::optional<T>> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(rx));
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : T{};
  }
};

struct Later {
  manager::StoreManager store = test_manager();
  Double<PlaceholderRequest> permission, player, transcription, task;
  Double<PlaybackRequest> playback;
  command::CommandActorHandle commands;
  command::StopPair stop;
  std::mutex mutex;
  std::vector<std::string> usage;

  Later() : Later(command::command_channel()) {}
  template <typename Pair>
  explicit Later(Pair channel) : commands(std::get<0>(channel)) {
    auto receiver = std::move(std::get<1>(channel));
    command::CommandActorContext context{commands, store, actors::playback::PlaybackActorHandle(playback.tx),
                                         {}, {}, {}};
    context.permission = PlaceholderHandle("permission", permission.tx);
    context.player = PlaceholderHandle("player", player.tx);
    context.transcription = PlaceholderHandle("transcription", transcription.tx);
    context.export_ = actors::export_::ExportActorHandle{PlaceholderHandle("task", task.tx), commands};
    context.capture_usage = [this](const command::UsageEvent& e) {
      std::lock_guard lock(mutex);
      usage.push_back(e.name);
    };
    stop = run([](command::CommandActorContext c, command::CommandReceiver r) -> tavmir_async::Task<command::StopPair> {
      co_return command::spawn(std::move(c), std::move(r));
    }(std::move(context), std::move(receiver)));
  }
  ~Later() {
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
  }
  void send(GenericCommand c) { run(commands.send(std::move(c))); }
};

GenericCommand request(const std::string& tag, std::optional<Scope> scope = std::nullopt) {
  GenericCommand c;
  const auto* info = tavmir_serde::Serde<CommandKind>::enumeration();
  for (std::size_t i = 0; i < info->wire_names.size(); ++i) {
    if (info->wire_names[i] == tag) info->emplace(&c.kind, i);
  }
  EXPECT_EQ(command::wire_name(c.kind), tag);
  c.scope = std::move(scope);
  return c;
}

// The command actor's lines, waiting (at most 5 s) until there are `count`.
std::vector<std::string> wait_lines(tavmir_test_log::Capture& log, std::size_t count) {
  auto lines_of = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      const bool slow = line.message.starts_with("Effect handler") && line.message.ends_with("to complete");
      if (line.target == kTarget && !slow) out.push_back(line.message);
    }
    return out;
  };
  auto until = std::chrono::steady_clock::now() + 5s;
  auto lines = lines_of();
  while (lines.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    lines = lines_of();
  }
  return lines;
}

std::uint32_t sequence(const manager::StoreManager& m) { return run(m.view().read()).patch_sequence; }

TEST(LaterActorEffects, PermissionRefreshSignalsTheActorAndRequestsNeedTheTaskFramework) {
  Later later;
  tavmir_test_log::Capture log;
  later.send(request("request.app.permissions.refresh"));
  EXPECT_EQ(later.permission.next().name, "Refresh");

  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"request.app.permissions.screen.request", "Screen"},
      {"request.app.permissions.camera.request", "Camera"},
      {"request.app.permissions.microphone.request", "Microphone"},
      {"request.app.permissions.accessibility.request", "Accessibility"},
  };
  std::vector<std::string> expected;
  for (const auto& [tag, kind] : kinds) {
    log.records();
    later.send(request(tag));
    // One at a time, so the lines come in order.
    auto lines = wait_lines(log, expected.size() + 1);
    expected.push_back("Failed to dispatch command: Unable to run the task 'request_permissions' (" + kind +
                       "): the task framework (task requests and their executors) is not available yet");
    EXPECT_EQ(lines, expected);
  }
  // Nothing pretends: no patch, and the permission queue saw only the refresh.
  EXPECT_EQ(sequence(later.store), 0u);
  EXPECT_EQ(later.permission.rx.len(), 0u);
}

TEST(LaterActorEffects, PlayerAndPlaybackRequestsArePassedOnAsRead) {
  Later later;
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
  EXPECT_EQ(later.player.next().name, R"(Play { session_id: "s1" })");
  later.send(player("request.player.pause", "other \"one\""));
  EXPECT_EQ(later.player.next().name, R"(Pause { session_id: "other \"one\"" })");
  later.send(player("request.player.seek", "s1", 12.5));
  EXPECT_EQ(later.player.next().name, R"(Seek { session_id: "s1", time: 12.5 })");
  later.send(player("request.player.seek", "s1", -3));  // no range check here
  EXPECT_EQ(later.player.next().name, R"(Seek { session_id: "s1", time: -3 })");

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
    command::CommandActorContext context{l.commands, l.store, actors::playback::PlaybackActorHandle(l.playback.tx),
                                         {}, {}, {}};
    command::dispatch_post_store_effect(context, request("settings.playback_quality.update"));
    co_return;
  }(later));
  EXPECT_TRUE(std::holds_alternative<PlaybackRequest::Restart>(later.playback.next().value));
  EXPECT_EQ(sequence(later.store), 0u);
}

TEST(LaterActorEffects, AClosedActorQueueIsLoggedAndDropped) {
  Later later;
  tavmir_test_log::Capture log;
  later.player.rx.close();
  later.playback.rx.close();
  later.transcription.rx.close();
  later.permission.rx.close();
  GenericCommand play = request("request.player.play");
  later.send(play);
  later.send(request("request.playback.restart"));
  later.send(request("request.cancel_all_transcriptions"));
  later.send(request("request.app.permissions.refresh"));
  EXPECT_EQ(wait_lines(log, 4), std::vector<std::string>(4, "Failed to dispatch command: channel closed"));
}

TEST(LaterActorEffects, TranscriptionRequestsCarryTheProjectOfTheScope) {
  Later later;
  tavmir_test_log::Capture log;
  later.send(request("request.project.transcribe_pending_medias", Scope::Scene{SceneScope{"p", "s"}}));
  EXPECT_EQ(later.transcription.next().name, R"(TranscribePendingMedias { project_id: "p" })");

  GenericCommand medias = request("request.project.transcribe_medias", project_scope("p"));
  medias.kind.get_if<CommandKind::RequestProjectTranscribeMedias>()->medias = {"m2", "m1", "m2"};
  later.send(medias);
  EXPECT_EQ(later.transcription.next().name, R"(TranscribeMedias { project_id: "p", medias: ["m2", "m1", "m2"] })");
  later.send(request("request.project.transcribe_medias", project_scope("p")));
  EXPECT_EQ(later.transcription.next().name, R"(TranscribeMedias { project_id: "p", medias: [] })");

  later.send(request("request.cancel_all_transcriptions", project_scope("q")));
  EXPECT_EQ(later.transcription.next().name, "CancelAll");
  GenericCommand cancel = request("request.cancel_transcriptions", Scope::Media{MediaScope{"m1", "p"}});
  cancel.kind.get_if<CommandKind::RequestCancelTranscriptions>()->medias = {"m1"};
  later.send(cancel);
  EXPECT_EQ(later.transcription.next().name, R"(CancelTranscriptions { project_id: "p", medias: ["m1"] })");

  // Without a project nothing is sent.
  later.send(request("request.project.transcribe_pending_medias"));
  later.send(request("request.project.transcribe_medias", Scope::App{}));
  later.send(request("request.cancel_transcriptions"));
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
  auto cancel = [](const std::string& tag, std::int32_t id) {
    GenericCommand c = request(tag);
    if (auto* v = c.kind.get_if<CommandKind::RequestProjectExportVideoCancel>()) v->task_id = id;
    if (auto* r = c.kind.get_if<CommandKind::RequestProjectExportRecordingsCancel>()) r->task_id = id;
    if (auto* t = c.kind.get_if<CommandKind::RequestProjectExportTimelineCancel>()) t->task_id = id;
    return c;
  };
  later.send(cancel("request.project.export_video.cancel", -1));
  later.send(cancel("request.project.export_video.cancel", 7));
  later.send(cancel("request.project.export_recordings.cancel", 2147483647));
  later.send(cancel("request.project.export_timeline.cancel", 0));
  auto lines = wait_lines(log, 4);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to dispatch command: Task not found: 0",
                       "Failed to dispatch command: Task not found: 2147483647",
                       "Failed to dispatch command: Task not found: 7",
                       "Failed to dispatch command: unable to convert task id from command to TaskRequestId"}));
  std::lock_guard lock(later.mutex);
  EXPECT_TRUE(later.usage.empty());
}

}  // namespace

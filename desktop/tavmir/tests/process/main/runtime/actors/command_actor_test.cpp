// The command actor through its queue: the store step, the error report, usage events,
// the dispatch checks, undo and redo as effect tasks, and the stop pair.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command_support.hpp"
#include "store_support.hpp"
#include "tavmir_serde/model.hpp"

namespace command_actor_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
using namespace store_test;
using command_test::lines_of;
using command_test::request;
using command_test::wait_lines;
using manager::StoreUpdate;
using namespace std::chrono_literals;


// Copies the whole store, so commands handled later don't alter what the test holds.
Store snapshot(const manager::StoreManager& m) { return run(m.view().read()); }

// A running actor over a store with the test reducer, with the usage events and crash
// reports it hands out.
struct Actor {
  manager::StoreManager store = test_manager();
  // Subscribes while the members are initialised, before the constructor body starts the actor, so
  // the first command's updates can't be missed.
  manager::UpdateReceiver updates = store.subscribe();
  command::CommandActorHandle commands;
  command::StopPair stop;
  // The actor's callbacks fill `usage` and `crashes` while the test may be reading them, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<std::string> usage;
  std::vector<std::string> crashes;

  explicit Actor(std::optional<actors::playback::PlaybackActorHandle> playback = std::nullopt)
      : Actor(command::command_channel(), std::move(playback)) {}
  // The pair arrives as a parameter because its two ends part ways: a copy of the handle stays in
  // `commands`, and the receiver goes to the actor.
  Actor(std::pair<command::CommandActorHandle, command::CommandReceiver> channel,
        std::optional<actors::playback::PlaybackActorHandle> playback)
      : commands(channel.first) {
    auto receiver = std::move(channel.second);
    command::CommandActorContext context{commands, store, std::move(playback), {}, {}, {}};
    // An event becomes one line, its name followed by its properties: name "page.opened" with a =
    // 1 gives "page.opened a=1", and an event without properties gives the bare name.
    context.capture_usage = [this](const command::UsageEvent& e) {
      std::lock_guard lock(mutex);
      std::string line = e.name;
      for (const auto& [k, v] : e.properties) line += " " + k + "=" + v;
      usage.push_back(line);
    };
    context.capture_error = [this](std::string_view message, const tavmir::Error& e) {
      std::lock_guard lock(mutex);
      crashes.push_back(std::string(message) + ": " + std::string(e.text()));
    };
    stop = run(command_test::spawn_command_actor(std::move(context), std::move(receiver)));
  }
  ~Actor() {
    // The callbacks hold `this`, so the loop must have ended before the mutex and the two vectors
    // are destroyed.
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
  }

  void send(GenericCommand c) { run(commands.send(std::move(c))); }

  // The next store update, waiting at most 5 s.
  StoreUpdate next() {
    // Updates come in the order the store sent them. A test has to take each one it causes, or the
    // next call returns a stale one.
    return run([](manager::UpdateReceiver& rx) -> tavmir_async::Task<StoreUpdate> {
      co_return co_await tavmir_async::timeout(5s, rx.recv());
    }(updates));
  }

  std::uint32_t sequence() { return snapshot(store).patch_sequence; }
};

std::string describe(const StoreUpdate& u) {
  if (const auto* records = u.patch_records()) {
    // "Patch[" is 6 characters long, so the comma appears from the second number on: records 1 and
    // 2 give "Patch[1,2]".
    std::string out = "Patch[";
    for (const auto& r : *records) out += (out.size() > 6 ? "," : "") + std::to_string(r.sequence);
    return out + "]";
  }
  const auto* h = u.history_update();
  return "History(" + h->project_id + "," + std::to_string(h->undo) + "," + std::to_string(h->redo) + ")";
}

// The dispatch table holds tags as plain strings, so a misspelt one would compile and then match
// no command. This looks each up among the wire names; a kind that is absent from the table isn't
// noticed here.
TEST(CommandActor, EveryTagOfTheDispatchTableIsACommandKind) {
  const auto* info = tavmir_serde::Serde<CommandKind>::enumeration();
  for (std::string_view tag : command::pre_store_tags()) {
    EXPECT_NE(std::find(info->wire_names.begin(), info->wire_names.end(), tag), info->wire_names.end()) << tag;
  }
}

// Calls the pre-store step directly, without a running actor, so a refusal arrives as an exception
// and not as a log line.
TEST(CommandActor, DispatchChecks) {
  const Scope project = project_scope("p");
  // A scene scope names its project too. Commands that need just a project id, such as undo,
  // accept it, while the register commands insist on the Project scope itself.
  const Scope scene = Scope::Scene{SceneScope{"p", "s"}};
  const Scope playback = Scope::Playback{PlaybackScope{"p"}};
  // `consumed` is compared for accepted commands alone, since a refusal throws before there is a
  // result.
  struct Case {
    std::string tag;
    std::optional<Scope> scope;
    std::optional<std::uint32_t> window;
    std::string error;  // empty: accepted
    bool consumed = true;
  };
  // The rows also fix the order of checks. Deleting a scene under a playback scope complains of
  // the missing scene, as the project is known by then, and registering playback under a valid
  // scope gets as far as the missing playback actor. The last three rows are left to the store
  // step, one of them in spite of its "request." prefix.
  const std::vector<Case> cases = {
      {"request.undo", std::nullopt, std::nullopt, "No project scope in undo command"},
      {"request.undo", scene, std::nullopt, ""},
      {"request.redo", Scope::App{}, std::nullopt, "No project scope in redo command"},
      {"request.player.register", std::nullopt, std::nullopt, "No scope for player register command"},
      {"request.player.register", scene, std::nullopt,
       "Invalid scope for player register command, expected Project scope"},
      {"request.menu.show", project, std::nullopt, "No window scope in menu show command"},
      {"request.menu.show", std::nullopt, 3u, ""},
      {"request.sources.preview.register", project, std::nullopt,
       "No window scope in sources preview register command"},
      {"request.project.scene.delete", std::nullopt, std::nullopt, "No project scope in scene delete command"},
      {"request.project.scene.delete", project, std::nullopt, "No scene scope in scene delete command"},
      {"request.project.scene.delete", playback, std::nullopt, "No scene scope in scene delete command"},
      {"request.project.scene.delete", scene, std::nullopt, ""},
      {"request.project.close", Scope::Settings{}, std::nullopt, "No project scope in close project command"},
      {"request.project.export_video", std::nullopt, std::nullopt, "No scope for project export video command"},
      {"request.project.export_video", scene, std::nullopt,
       "Invalid scope for project export video command, expected Project scope"},
      {"request.project.source.select_region_with_screen_picker", project, std::nullopt,
       "No project source scope in select region with screen picker command"},
      {"request.playback.register", std::nullopt, std::nullopt, "No scope for playback register command"},
      {"request.playback.unregister", scene, std::nullopt,
       "Invalid scope for playback unregister command, expected Project scope"},
      {"request.playback.register", project, std::nullopt, "The playback actor is not available yet"},
      {"request.recorder.kind.update", std::nullopt, std::nullopt, "", false},
      {"sources.update", std::nullopt, std::nullopt, "", false},
      {"project.name.update", project, std::nullopt, "", false},
  };
  manager::StoreManager store = test_manager();
  // Nothing reads `receiver`; holding it keeps the queue's other end alive for as long as the
  // context is in use.
  auto [self, receiver] = command::command_channel();
  command::CommandActorContext context{self, store, std::nullopt, {}, {}, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " / " + c.error);
    std::string error;
    bool consumed = false;
    // The call isn't awaited, but making it inside a task lets it run within the runtime.
    // Capturing by reference works because run() returns after the task has ended.
    run([&]() -> tavmir_async::Task<void> {
      try {
        consumed = command::dispatch_effect(context, request(c.tag, c.scope, c.window));
      } catch (const tavmir::Error& e) {
        error = std::string(e.text());
      }
      co_return;
    }());
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

TEST(CommandActor, PlaybackRegisterIsRefusedAtOnceWhenItsQueueIsFull) {
  // The queue has room for one request and "other" takes it, so the registration of "p" finds it
  // full. It has to be refused without waiting, because a wait would hold up the command loop
  // behind it.
  auto [tx, rx] = tavmir_async::mpsc::channel<actors::playback::PlaybackRequest>(1);
  actors::playback::PlaybackActorHandle playback(tx);
  playback.register_project("other");
  Actor actor(playback);
  tavmir_test_log::Capture log;
  actor.send(request("request.playback.register", project_scope("p")));
  auto lines = wait_lines(log, 1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Failed to handle command: Failed to register playback actor, channel is full"});
  // Still one request: "p" was not queued later either.
  EXPECT_EQ(rx.len(), 1u);
}

TEST(CommandActor, AppliesRecordsAndReportsFailuresInQueueOrder) {
  Actor actor;
  tavmir_test_log::Capture log;
  const auto p = project_scope("p");
  // Two patches under interaction id 7 make one history entry, hence undo = 1. For a recorded
  // change the history update comes ahead of the patches, and the tests read them in that order.
  actor.send(patches_command({font_size(10), font_size(11)}, p, std::nullopt, 7));
  EXPECT_EQ(describe(actor.next()), "History(p,1,0)");
  EXPECT_EQ(describe(actor.next()), "Patch[1,2]");

  // A failing reduce leaves the sequence and the history as they were; the loop goes on.
  actor.send(failing_command(p, std::nullopt, 8));
  // Without an interaction id nothing is recorded; application scope: never recorded.
  actor.send(patches_command({font_size(12)}, p));
  EXPECT_EQ(describe(actor.next()), "Patch[3]");
  actor.send(patches_command({font_size(13)}, Scope::App{}, std::nullopt, 9));
  EXPECT_EQ(describe(actor.next()), "Patch[4]");
  // Without patches, or with patches that change nothing: no entry, nothing sent, and the
  // next change gets the next number.
  actor.send(patches_command({}, p, std::nullopt, 10));
  // The font size is already 13 from the command before, so this patch changes nothing.
  actor.send(patches_command({font_size(13)}, p, std::nullopt, 11));
  actor.send(patches_command({font_size(14)}, Scope::App{}));
  EXPECT_EQ(describe(actor.next()), "Patch[5]");
  EXPECT_EQ(actor.sequence(), 5u);

  // No waiting is needed: the failing command stood in the queue before the one that produced
  // Patch[5], so its line is already there.
  EXPECT_EQ(lines_of(log), std::vector<std::string>{"Failed to handle command: reducer failed"});
  std::lock_guard lock(actor.mutex);
  EXPECT_EQ(actor.crashes, std::vector<std::string>{"error while handling command: reducer failed"});
}

TEST(CommandActor, UsageEventsAreRecordedBeforeAnyEffect) {
  Actor actor;
  tavmir_test_log::Capture log;
  // get_if returns null for another kind, so the tag passed to request() has to match the kind
  // that is dereferenced here.
  auto status = [](std::optional<FeedbackReportingStatus> s) {
    GenericCommand c = request("feedback_reporting.status.update");
    c.kind.get_if<CommandKind::FeedbackReportingStatusUpdate>()->status = std::move(s);
    return c;
  };
  // Of the four status commands, Success and Failure leave an event; Pending and an absent status
  // leave none. With the export and the two tracked events that makes five.
  actor.send(status(FeedbackReportingStatus::Success{}));
  actor.send(status(FeedbackReportingStatus::Pending{}));
  actor.send(status(std::nullopt));
  actor.send(status(FeedbackReportingStatus::Failure{"x"}));
  actor.send(request("request.project.export_video"));  // fails its check after the event
  GenericCommand track = request("request.event.track");
  track.kind.get_if<CommandKind::RequestEventTrack>()->name = "page.opened";
  track.kind.get_if<CommandKind::RequestEventTrack>()->params = std::map<std::string, std::string>{{"a", "1"}};
  actor.send(track);
  GenericCommand bare = request("request.event.track");
  bare.kind.get_if<CommandKind::RequestEventTrack>()->name = "bare";
  actor.send(bare);

  wait_lines(log, 1);
  // The loop is past the last command once its event is there; the updates that the status
  // commands made may reach the store before it, so no store update tells that.
  std::unique_lock lock(actor.mutex);
  // Gives up after 6000 rounds of 10 ms, about a minute. The lock is released during each sleep,
  // since the actor's callback needs it to add an event.
  for (int i = 0; i < 6000 && actor.usage.size() < 5; ++i) {
    lock.unlock();
    std::this_thread::sleep_for(10ms);
    lock.lock();
  }
  EXPECT_EQ(actor.usage, (std::vector<std::string>{"feedback.send.succeeded", "feedback.send.failed",
                                                   "project.export_video.requested", "page.opened a=1", "bare"}));
  EXPECT_EQ(lines_of(log),
            std::vector<std::string>{"Failed to handle command: No scope for project export video command"});
}

TEST(CommandActor, UndoAndRedoOfAStepOfThreeEntriesOfTwoPatches) {
  Actor actor;
  tavmir_test_log::Capture log;
  const auto p = project_scope("p");
  // The three commands share interaction id 5 and differ in the last argument. They set the sizes
  // 10 and 20, then 11 and 21, then 12 and 22, which uses the numbers 1 to 6.
  for (int i = 0; i < 3; ++i) {
    actor.send(patches_command({font_size(10 + i), font_size(20 + i)}, p, std::nullopt, 5, i));
    actor.next();
    actor.next();
  }
  const std::uint32_t n = actor.sequence();
  ASSERT_EQ(n, 6u);

  // One request takes back all three entries, so six patches follow, numbered 7 to 12. The history
  // counts entries, not steps, and here its update comes after the patches, unlike when a change
  // is recorded.
  actor.send(request("request.undo", p));
  EXPECT_EQ(describe(actor.next()), "Patch[7,8,9,10,11,12]");
  EXPECT_EQ(describe(actor.next()), "History(p,0,3)");
  EXPECT_EQ(snapshot(actor.store).root.teleprompter.font_size, Store{}.root.teleprompter.font_size);

  // An empty undo stack: nothing changes and nothing is sent; the next command is
  // numbered after the undo.
  actor.send(request("request.undo", p));
  actor.send(patches_command({font_size(40)}, Scope::App{}));
  EXPECT_EQ(describe(actor.next()), "Patch[13]");

  actor.send(request("request.redo", p));
  EXPECT_EQ(describe(actor.next()), "Patch[14,15,16,17,18,19]");
  EXPECT_EQ(describe(actor.next()), "History(p,3,0)");
  // The redo plays the patches in their first order, so it ends on the last one of the third
  // command: 20 + 2.
  EXPECT_EQ(snapshot(actor.store).root.teleprompter.font_size, 22);

  // Undo again, then record a new change: the redo finds nothing.
  actor.send(request("request.undo", p));
  EXPECT_EQ(describe(actor.next()), "Patch[20,21,22,23,24,25]");
  EXPECT_EQ(describe(actor.next()), "History(p,0,3)");
  // A newly recorded change empties the redo stack, which is why the update reports 1 and 0 and
  // not 1 and 3.
  actor.send(patches_command({font_size(50)}, p, std::nullopt, 6));
  EXPECT_EQ(describe(actor.next()), "History(p,1,0)");
  EXPECT_EQ(describe(actor.next()), "Patch[26]");
  actor.send(request("request.redo", p));
  // An application-scope command serves as a marker. Had the redo sent anything, its update would
  // come before this one and take number 27.
  actor.send(patches_command({font_size(51)}, Scope::App{}));
  EXPECT_EQ(describe(actor.next()), "Patch[27]");
  EXPECT_EQ(snapshot(actor.store).root.teleprompter.font_size, 51);
  EXPECT_TRUE(lines_of(log).empty());
}

TEST(CommandActor, ACommandWithoutPatchesKeepsTheRedoHistory) {
  Actor actor;
  const auto p = project_scope("p");
  actor.send(patches_command({font_size(10)}, p, std::nullopt, 1));
  actor.next();
  actor.next();
  actor.send(request("request.undo", p));
  EXPECT_EQ(describe(actor.next()), "Patch[2]");
  EXPECT_EQ(describe(actor.next()), "History(p,0,1)");
  // If this emptied the redo stack, the redo below would have nothing to apply and Patch[3] would
  // not arrive.
  actor.send(patches_command({}, p, std::nullopt, 2));  // nothing recorded, nothing sent
  actor.send(request("request.redo", p));
  EXPECT_EQ(describe(actor.next()), "Patch[3]");
  EXPECT_EQ(describe(actor.next()), "History(p,1,0)");
}

TEST(CommandActor, UndoOfAProjectWithoutHistoryIsLoggedByTheEffect) {
  Actor actor;
  tavmir_test_log::Capture log;
  // The scope names a project, so the pre-store check passes and the effect itself finds no
  // history. The log line tells the two apart: "Failed to dispatch" comes from an effect, "Failed
  // to handle" from the command step.
  actor.send(request("request.undo", project_scope("nowhere")));
  EXPECT_EQ(wait_lines(log, 1), std::vector<std::string>{"Failed to dispatch command: Project not found"});
  actor.send(request("request.menu.show", std::nullopt, 2u));
  auto lines = wait_lines(log, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Failed to dispatch command: The effect of 'request.menu.show' is not available yet");
  EXPECT_EQ(actor.sequence(), 0u);
}

TEST(CommandActor, PostStoreCheckIsLoggedAndTheChangeStays) {
  Actor actor;
  tavmir_test_log::Capture log;
  actor.send(request("project.source.binding.update"));
  // A failure of the post-store check is logged as the bare message, without a "Failed to" prefix,
  // and isn't handed to capture_error.
  EXPECT_EQ(wait_lines(log, 1), std::vector<std::string>{"No project scope in project source binding update command"});
  std::lock_guard lock(actor.mutex);
  EXPECT_TRUE(actor.crashes.empty());
}

TEST(CommandActor, SlowStepWarnings) {
  // The limit is exclusive: exactly 10 ms passes, and one nanosecond more warns. The text
  // truncates to whole milliseconds, so it still says 10ms there, and it doesn't switch to
  // seconds: 1 s + 5 ms reads 1005ms.
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool post_store;
    std::optional<std::string> warning;
  } cases[] = {
      {0ns, false, std::nullopt},
      {10ms, false, std::nullopt},
      {10ms + 1ns, false, "Effect handler for command 'request.undo' took 10ms to complete"},
      {999ms, true, "Effect handler (post-store) for command 'request.undo' took 999ms to complete"},
      {1s + 5ms, false, "Effect handler for command 'request.undo' took 1005ms to complete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command::slow_step_warning("request.undo", c.elapsed, c.post_store), c.warning);
  }
}

TEST(CommandActor, ShutdownEndsTheLoopAndCancelsStopped) {
  manager::StoreManager store = test_manager();
  auto [handle, receiver] = command::command_channel();
  command::CommandActorContext context{handle, store, std::nullopt, {}, {}, {}};
  auto stop = run(command_test::spawn_command_actor(std::move(context), std::move(receiver)));
  EXPECT_FALSE(stop.stopped_token.is_cancelled());
  stop.shutdown_token.cancel();
  // Needed before the check below, as cancelling merely asks the loop to stop and the queue could
  // still be open until it has.
  stop.stopped_token.blocking_wait();
  // The queue closed with the loop: senders learn it at once.
  EXPECT_EQ(handle.try_send(request("request.undo")), actors::Offer::Closed);
}

}  // namespace command_actor_test

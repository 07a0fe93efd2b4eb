// Actor handles: the non-blocking sends with their full and closed texts, the playback
// update offered to the command actor, and the store-update filters.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/playback/handle.hpp"
#include "process/main/runtime/actors/store_filters.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"

namespace handles_test {

using tavmir_test_support::error_of;

namespace actors = tavmir::process::main::runtime::actors;
using actors::playback::PlaybackActorHandle;
using actors::playback::PlaybackRequest;
using tavmir_store::manager::StoreUpdate;

// Both calls return nothing and report a refusal by throwing, each with its own text for a full
// and for a closed queue. The four cases cover every pairing.
TEST(ActorHandles, RegisterAndUnregisterRefuseAFullOrClosedPlaybackQueue) {
  struct Case {
    const char* name;
    bool full;  // else closed
    bool unregister;
    const char* text;
  } cases[] = {
      {"register, full", true, false, "Failed to register playback actor, channel is full"},
      {"register, closed", false, false, "Failed to register playback actor, channel is closed"},
      {"unregister, full", true, true, "Failed to unregister playback actor, channel is full"},
      {"unregister, closed", false, true, "Failed to unregister playback actor, channel is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = tavmir_async::mpsc::channel<PlaybackRequest>(actors::playback::kQueueCapacity);
    PlaybackActorHandle handle(tx);
    // One callable for both calls, so the steps below are the same for each case. error_of gives
    // the text of what it throws, or "" if it throws nothing.
    auto request = [&] { c.unregister ? handle.unregister_project("p") : handle.register_project("p"); };
    if (c.full) {
      // Every request up to the capacity has to be accepted, so the refusal checked below is that
      // of the very first one too many.
      for (std::size_t i = 0; i < actors::playback::kQueueCapacity; ++i) ASSERT_EQ(error_of(request), "");
      EXPECT_EQ(rx.len(), actors::playback::kQueueCapacity);
    } else {
      // Moved into a local that is destroyed at the closing brace. With its receiver gone the
      // channel is closed, while the handle's sender lives on.
      auto gone = std::move(rx);
    }
    EXPECT_EQ(error_of(request), c.text);
    // A refused request is dropped, never queued late.
    if (c.full) {
      EXPECT_EQ(rx.len(), actors::playback::kQueueCapacity);
    }
  }
}

TEST(ActorHandles, RegisterQueuesTheProject) {
  auto [tx, rx] = tavmir_async::mpsc::channel<PlaybackRequest>(actors::playback::kQueueCapacity);
  // Two handles made from the same sender feed one queue, so their requests arrive in the order of
  // the calls.
  PlaybackActorHandle(tx).register_project("p1");
  PlaybackActorHandle(tx).unregister_project("p2");
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  // An assertion, since both optionals are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<PlaybackRequest::Register>(first->value).project_id, "p1");
  EXPECT_EQ(std::get<PlaybackRequest::Unregister>(second->value).project_id, "p2");
}

TEST(ActorHandles, PlaybackUpdateIsOfferedOnlyForAProjectAndNeverFails) {
  using actors::playback::PlaybackActor;
  using actors::playback::PlaybackState;
  const std::string target = actors::playback::kLogTarget;

  // Room for a single command, so the second update that nobody takes out already meets a full
  // queue.
  auto [commands, rx] = actors::command::command_channel(1);
  PlaybackState state;
  state.time = 1.5;
  state.duration = 9;
  PlaybackActor::send_playback_update(state, commands);
  EXPECT_FALSE(rx.try_recv()) << "no project, no update";

  state.project_id = "p";
  PlaybackActor::send_playback_update(state, commands);
  // Taking the update out also empties the queue again, which the count of sends further down
  // relies on.
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(actors::command::wire_name(sent->kind), "playback.update");
  const auto* update = sent->kind.get_if<tavmir_store::CommandKind::PlaybackUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->time, 1.5);
  EXPECT_EQ(update->duration, 9);
  // The project travels in the command's scope; the update itself is checked only for time and
  // duration.
  ASSERT_TRUE(sent->scope && sent->scope->project_id());
  EXPECT_EQ(*sent->scope->project_id(), "p");
  EXPECT_FALSE(sent->interaction || sent->transaction || sent->source_window);

  tavmir_test_log::Capture log;
  PlaybackActor::send_playback_update(state, commands);  // fills the queue of 1
  // The queue still holds the update before this one, so this one is dropped with the "Full" line.
  // Nothing is thrown, and the caller isn't made to wait.
  PlaybackActor::send_playback_update(state, commands);
  { auto gone = std::move(rx); }
  // The receiver was destroyed just above, so this attempt gives the "Closed" line instead.
  PlaybackActor::send_playback_update(state, commands);
  std::vector<std::string> lines;
  for (const auto& line : log.records()) {
    if (line.target == target) lines.push_back(line.message);
  }
  // Three updates were offered and two lines came out: the one that found room logs nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Failed to send playback update command to command actor: Full(..)",
                       "Failed to send playback update command to command actor: Closed(..)",
                   }));
}

// Always in the root scope; the filters are tested on the kind of patch alone.
tavmir_store::GenericPatch patch_of(tavmir_store::PatchKind kind) {
  return tavmir_store::GenericPatch{std::move(kind), tavmir_store::Scope::Root{}};
}

// One store update with all these patches, their records numbered from 1 in the order given.
StoreUpdate batch(std::vector<tavmir_store::GenericPatch> patches) {
  StoreUpdate::Patch p;
  std::uint32_t n = 0;
  for (auto& patch : patches) {
    p.records.push_back({++n, std::make_shared<const tavmir_store::GenericPatch>(std::move(patch))});
  }
  return StoreUpdate{std::move(p)};
}

// A batch concerns an actor if any one of its patches is of that actor's kind, wherever it stands
// in the batch. A history update concerns neither of the two.
TEST(ActorHandles, StoreFiltersWakeOnlyTheActorsTheBatchConcerns) {
  using tavmir_store::PatchKind;
  const auto settings = patch_of(PatchKind::Settings{});
  const auto activity = patch_of(PatchKind::Activity{});
  const auto other = patch_of(PatchKind::Teleprompter{});
  struct Case {
    const char* name;
    StoreUpdate update;
    bool activity;
    bool settings;
  } cases[] = {
      {"history update", StoreUpdate{StoreUpdate::History{{"p", 1, 0}}}, false, false},
      {"neither kind", batch({other, other}), false, false},
      {"one settings patch among others", batch({other, other, settings, other}), false, true},
      {"both kinds", batch({activity, other, settings}), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(actors::activity::update_touches_activity(c.update), c.activity);
    EXPECT_EQ(actors::settings::update_touches_settings(c.update), c.settings);
  }
}

// A reader that saves once per burst reads all that is there: the channel then holds none of
// the burst, however long it was; a lost stretch counts as a touch; other kinds touch nothing.
TEST(ActorHandles, ADrainedBurstLeavesNothingHeldInTheUpdateChannel) {
  using tavmir_store::PatchKind;
  tavmir_store::manager::StoreManager store;
  auto reader = store.subscribe();
  const auto activity = std::make_shared<const tavmir_store::GenericPatch>(patch_of(PatchKind::Activity{}));
  const auto other = std::make_shared<const tavmir_store::GenericPatch>(patch_of(PatchKind::Teleprompter{}));
  std::uint32_t sequence = 0;
  // Sends `count` separate updates that all share one patch object. Each update the channel still
  // holds thus adds one to the patch's use count, which makes what it holds countable from
  // outside.
  auto burst = [&](const std::shared_ptr<const tavmir_store::GenericPatch>& patch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) store.broadcast_patch_records({{++sequence, patch}});
  };
  const std::size_t capacity = 16384;  // kUpdateCapacity rounded up
  struct Case {
    const char* name;
    std::shared_ptr<const tavmir_store::GenericPatch> patch;
    std::size_t count;
    bool touched;
    std::uint64_t lagged;
  } cases[] = {
      {"a burst of activity", activity, 300, true, 0},
      {"a burst of other kinds", other, 300, false, 0},
      {"more than the channel keeps", other, capacity + 10, true, 10},
  };
  // The store and the reader serve all three cases, so each one relies on the case before it
  // having drained the channel.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = c.patch.use_count();  // the test's own references
    burst(c.patch, c.count);
    // For 300 updates the count rises by 300. For capacity + 10 = 16394 it rises by 16384 only, as
    // the oldest 10 have been pushed out.
    EXPECT_EQ(c.patch.use_count(), before + static_cast<long>(std::min(c.count, capacity)));
    const auto drained = actors::drain_ready(reader, actors::activity::update_touches_activity);
    // In the last case no patch is of the activity kind, and still the result is a touch: the 10
    // lost updates might have held one, so the reader has to assume so.
    EXPECT_EQ(drained.touched, c.touched);
    EXPECT_EQ(drained.lagged, c.lagged);
    EXPECT_EQ(c.patch.use_count(), before) << "the channel still holds updates that the reader has seen";
  }
}

}  // namespace handles_test

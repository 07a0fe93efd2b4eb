// The first-take preview: the take it picks and the command it sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/main/runtime/follow_ups.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"

namespace follow_ups_test {

namespace runtime = tavmir::process::main::runtime;
using namespace tavmir_store;

// The function-local static is built on the first call and then shared, so the store setup and the
// code under test run on the same two workers.
tavmir_async::Runtime& rt() {
  static tavmir_async::Runtime r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "follow-up"});
  return r;
}

// A store whose only project "p" is on screen, with the scenes and takes given.
manager::StoreManager store_with(const std::map<std::string, std::vector<std::string>>& scenes) {
  Project project;
  project.id = "p";
  for (const auto& [scene_id, takes] : scenes) {
    Scene scene;
    scene.id = scene_id;
    for (const auto& take_id : takes) {
      Take take;
      take.id = take_id;
      scene.takes.emplace(take_id, take);
    }
    project.scenes.emplace(scene_id, scene);
  }
  // The root patch puts the project in the store and the app patch makes it the active screen;
  // both name it "p", and the root patch goes first.
  RootPatch root;
  root.projects_minsert.emplace("p", project);
  AppPatch app;
  app.active_screen = ActiveScreen{ActiveScreen::Project{"p"}};
  std::vector<GenericPatch> patches{GenericPatch{PatchKind::Root{root}, Scope::Root{}},
                                    GenericPatch{PatchKind::App{app}, Scope::App{}}};
  // The handler ignores its command and answers with the patches. It captures them by value
  // because the returned store may outlive this function's locals.
  manager::StoreManager store([patches](const store::Store&, const GenericCommand&, const store::Environment&) {
    return patches;
  });
  // Blocking here means the patches are applied before the store is handed to a test; a default
  // command is enough to trigger them.
  rt().block_on(store.apply_command(GenericCommand{}));
  return store;
}

TEST(PreviewFirstTake, OpensThePreviewOnTheFirstSceneWithATake) {
  // Scene "a" has no takes and must be passed over, so the expected pick is "t1", the first of the
  // two in "b".
  auto store = store_with({{"a", {}}, {"b", {"t1", "t2"}}});
  auto [commands, rx] = tavmir::process::main::runtime::actors::command::command_channel(4);
  rt().block_on(runtime::preview_first_take(store, commands));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  const auto* open = sent->kind.get_if<CommandKind::ProjectTakePreviewDialogOpen>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->dialog, (TakePreviewDialog{"b", "t1", std::nullopt}));
  EXPECT_EQ(sent->scope, std::optional<Scope>(Scope::Project{ProjectScope{"p"}}));
  EXPECT_FALSE(sent->interaction || sent->transaction || sent->source_window);
  // An empty second read proves that exactly one command was sent.
  EXPECT_FALSE(rx.try_recv());
}

TEST(PreviewFirstTake, AClosedCommandQueueEndsTheTask) {
  auto store = store_with({{"a", {"t"}}});
  auto [commands, rx] = tavmir::process::main::runtime::actors::command::command_channel(4);
  { auto gone = std::move(rx); }
  // The receiver was destroyed at the end of the inner block above, so the queue is already closed
  // when the send is tried.
  try {
    rt().block_on(runtime::preview_first_take(store, commands));
    FAIL() << "sent into a closed queue";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(std::string(e.text()), "unable to send command");
  }
}

}  // namespace follow_ups_test

// The permission actor with the real command actor and store: its checks are scripted, or
// the real probes on a display and sound server of the test's own.

#include "process/main/runtime/actors/permission/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command_support.hpp"
#include "tasks/permissions.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace permission_actor_test {

namespace actors = tavmir::process::main::runtime::actors;
namespace command = actors::command;
namespace pa = actors::permission_actor;
using namespace std::chrono_literals;
using pa::CheckPermissionsTaskResult;
using pa::RequestPermissionsTaskArgs;

// Follows a permission from the check that finds it to the record in the store. When a check's
// answer differs from the last one, the permission actor logs "Permissions changed" and sends the
// whole record to the command actor, which writes it to the store. The helpers wait for these
// stages separately: wait_checks for the check, wait_updates for the log line and wait_permissions
// for the store. The scripted tasks run on the workers of this shared runtime, so what they
// exchange with the test goes through the fixture's mutex or an atomic.
tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "permission-test"});
  return r;
}

// The limit of 20 s turns a lost answer into a failure instead of a hang.
template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(20s, std::move(task)));
}

// A coroutine only so that the actor is spawned from within the runtime. A period of 1h keeps the
// timer out of a case, and 50ms brings it in.
tavmir_async::Task<pa::PermissionActorHandle> spawn_actor(pa::PermissionTasks tasks, command::CommandActorHandle commands,
                                                          std::chrono::milliseconds period) {
  co_return pa::spawn(std::move(tasks), std::move(commands), period);
}

// The real command actor over the real store; checks answer what the script holds.
struct Fixture {
  tavmir_store::manager::StoreManager store;
  command::CommandActorHandle commands;
  command::StopPair stop;
  std::mutex mutex;
  // Camera is the one refused permission, so a field copied to the wrong place in the record would
  // show.
  CheckPermissionsTaskResult answer{false, true, true, true};
  std::optional<std::string> failure;
  // Atomic because wait_checks reads it without taking the mutex.
  std::atomic<int> checks{0};
  std::vector<RequestPermissionsTaskArgs> requests;
  tavmir_test_log::Capture log;

  // The channel has to be split, one half for the member and one for the actor, so this
  // constructor makes it and passes it on to the next.
  Fixture() : Fixture(command::command_channel()) {}
  explicit Fixture(std::pair<command::CommandActorHandle, command::CommandReceiver> channel)
      : commands(channel.first) {
    auto receiver = std::move(channel.second);
    command::CommandActorContext context{commands, store, std::nullopt, {}, {}, {}};
    stop = run(command_test::spawn_command_actor(std::move(context), std::move(receiver)));
  }
  // The command actor works on the store, so it must have stopped before the members are
  // destroyed.
  ~Fixture() {
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
  }

  pa::PermissionTasks scripted() {
    pa::PermissionTasks tasks;
    tasks.check = [this]() -> tavmir_async::Task<CheckPermissionsTaskResult> {
      // Nothing is awaited while the lock is held. The count goes up before the throw, so a failed
      // check is counted as well.
      std::lock_guard lock(mutex);
      ++checks;
      if (failure) throw tavmir::Error(*failure);
      co_return answer;
    };
    tasks.request = [this](RequestPermissionsTaskArgs kind) -> tavmir_async::Task<pa::RequestPermissionsTaskResult> {
      std::lock_guard lock(mutex);
      requests.push_back(kind);
      co_return pa::RequestPermissionsTaskResult{false};
    };
    return tasks;
  }

  tavmir_store::Permissions permissions() {
    return run(store.view().read_with([](const tavmir_store::store::Store& s) { return s.root.app.permissions; }));
  }
  // The store's record once `done` holds for it (the command actor applies it after the log line).
  tavmir_store::Permissions wait_permissions(const std::function<bool(const tavmir_store::Permissions&)>& done) {
    // After 10 s the last record is returned even if `done` never held, so callers still have to
    // check it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto p = permissions();
    while (!done(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      p = permissions();
    }
    return p;
  }
  std::vector<std::string> lines() { return command_test::lines_of(log, pa::kLogTarget); }
  void wait_checks(int n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (checks < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // At least `n`, because the timer or a refresh may have added checks in the meantime.
    ASSERT_GE(checks.load(), n);
  }
  // Waits until the store's record has been updated `n` times in all.
  void wait_updates(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (changed_lines() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Exactly `n`: an update too many is as wrong as a missing one.
    ASSERT_EQ(changed_lines(), n);
  }
  std::size_t changed_lines() {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.starts_with("Permissions changed: ");
    return n;
  }
};

TEST(PermissionActor, PublishesChangesOnly) {
  Fixture f;
  auto handle = run(spawn_actor(f.scripted(), f.commands, 1h));
  // Start-up: two checks back to back, one update.
  f.wait_checks(2);
  // Both start-up checks give the same answer, so only the first of them changes the record.
  f.wait_updates(1);
  auto p = f.wait_permissions([](const auto& p) { return p.loaded; });
  EXPECT_TRUE(p.loaded);
  EXPECT_FALSE(p.has_camera_permission);
  EXPECT_TRUE(p.has_microphone_permission && p.has_screen_capture_permission && p.has_accessibility_permission);
  EXPECT_EQ(f.lines()[0],
            "Permissions changed: Permissions { loaded: true, has_camera_permission: false, has_microphone_permission: "
            "true, has_accessibility_permission: true, has_screen_capture_permission: true }");

  // Three refreshes, three checks; an unchanged answer sends nothing.
  run(handle.refresh());
  run(handle.refresh());
  run(handle.refresh());
  // The two checks of the start-up and the three refreshes make five.
  f.wait_checks(5);
  EXPECT_EQ(f.changed_lines(), 1u);

  // A change of accessibility alone sends the whole record.
  {
    // The check reads the answer on a worker thread, so the change is made under the same mutex.
    std::lock_guard lock(f.mutex);
    f.answer.accessibility = false;
  }
  run(handle.refresh());
  f.wait_updates(2);
  p = f.wait_permissions([](const auto& p) { return !p.has_accessibility_permission; });
  EXPECT_FALSE(p.has_accessibility_permission);
  EXPECT_TRUE(p.loaded);
}

TEST(PermissionActor, TheTimerChecksAgain) {
  Fixture f;
  auto handle = run(spawn_actor(f.scripted(), f.commands, 50ms));
  // Start-up accounts for two checks and nobody calls refresh, so the third and fourth come from
  // the timer.
  f.wait_checks(4);
  EXPECT_EQ(f.changed_lines(), 1u);
}

TEST(PermissionActor, AFailedCheckEndsTheActorNotTheRequests) {
  Fixture f;
  // Set before the actor is spawned, so its very first check already fails.
  f.failure = "Unable to run the task 'check_permissions'";
  auto handle = run(spawn_actor(f.scripted(), f.commands, 1h));
  f.wait_checks(1);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (f.lines().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.lines(), std::vector<std::string>{"Failed to initialize permission actor: Unable to run the task "
                                                "'check_permissions'"});
  // No record was sent, so the store still holds its initial one.
  EXPECT_FALSE(f.permissions().loaded);
  std::string refused;
  try {
    // The actor that would take the refresh is gone, and the caller learns this from the closed
    // queue.
    run(handle.refresh());
  } catch (const std::exception& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused, "channel closed");
  // Requests do not use the actor's queue.
  run(handle.request_permission(RequestPermissionsTaskArgs::Camera));
  // Recorded although the actor has ended, which shows that the request task was run without it.
  EXPECT_EQ(f.requests, std::vector<RequestPermissionsTaskArgs>{RequestPermissionsTaskArgs::Camera});
}

TEST(PermissionActor, RealProbesReachTheStore) {
  tavmir_test_support::Xvfb xvfb;
  ASSERT_TRUE(xvfb.display()) << xvfb.reason();
  // The display and the sound server must be up before the actor starts, because its first check
  // probes them at once.
  xvfb.use();
  tavmir_test_support::PrivatePulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.reason();
  Fixture f;
  pa::PermissionTasks tasks;
  tasks.check = []() -> tavmir_async::Task<CheckPermissionsTaskResult> {
    // The probe is an ordinary blocking call, so it is moved off the two workers that also run the
    // actors.
    co_return co_await tavmir_async::spawn_blocking([] { return tavmir::tasks::check_permissions::check(); }).join();
  };
  tasks.request = [](RequestPermissionsTaskArgs kind) -> tavmir_async::Task<pa::RequestPermissionsTaskResult> {
    co_return co_await tavmir_async::spawn_blocking([kind] { return tavmir::tasks::request_permissions::request(kind); })
        .join();
  };
  auto handle = run(spawn_actor(std::move(tasks), f.commands, 1h));
  f.wait_updates(1);
  auto p = f.wait_permissions([](const auto& p) { return p.loaded; });
  EXPECT_TRUE(p.loaded);
  // The display and the sound server stand behind the first two of these; camera is not checked,
  // as the test provides none.
  EXPECT_TRUE(p.has_screen_capture_permission);
  EXPECT_TRUE(p.has_microphone_permission);
  EXPECT_TRUE(p.has_accessibility_permission);
  run(handle.request_permission(RequestPermissionsTaskArgs::Screen));
  EXPECT_EQ(f.changed_lines(), 1u) << "a request changes nothing in the store";
}

}  // namespace permission_actor_test

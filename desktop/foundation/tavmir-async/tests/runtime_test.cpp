#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"

namespace ta = tavmir_async;
using namespace std::chrono_literals;

namespace runtime_test {

struct QuietHook {
  std::vector<std::string> lines;
  std::mutex m;
  QuietHook() {
    tavmir::set_panic_hook([this](const tavmir::PanicInfo& i) {
      std::lock_guard l(m);
      lines.push_back(tavmir::format_panic_line(i));
    });
  }
  ~QuietHook() { tavmir::reset_panic_hook(); }
};

// Sets a flag when the frame holding it goes.
struct Flag {
  std::atomic<bool>* f;
  ~Flag() { f->store(true); }
};

bool becomes_true(const std::atomic<bool>& flag, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return flag.load();
}

TEST(Runtime, ResultsErrorsPanicsAndCancellation) {
  QuietHook hook;
  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});
  EXPECT_EQ(rt.block_on([]() -> ta::Task<int> { co_return 42; }()), 42);

  // An ordinary error reaches the joiner unchanged.
  auto failing = rt.spawn([]() -> ta::Task<int> {
    throw tavmir::Error("Project not found");
    co_return 0;
  }());
  try {
    failing.blocking_join();
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Project not found");
  }
  // An error that a join handed over is not reported again when the handle goes, nor is
  // one that block_on threw.
  failing = ta::JoinHandle<int>();
  EXPECT_THROW(rt.block_on([]() -> ta::Task<void> {
    throw tavmir::Error("Session not found");
    co_return;
  }()),
               tavmir::Error);
  {
    std::lock_guard l(hook.m);
    EXPECT_TRUE(hook.lines.empty()) << hook.lines.front();
  }

  // A fatal stop ends only its task.
  auto panicking = rt.spawn([]() -> ta::Task<void> {
    tavmir::fatal("Failed to read record from log file");
    co_return;
  }());
  try {
    panicking.blocking_join();
    FAIL();
  } catch (const ta::JoinError& e) {
    EXPECT_TRUE(e.is_panic());
    EXPECT_EQ(std::string(e.what()), "task " + std::to_string(panicking.id()) + " panicked");
    EXPECT_EQ(e.panic_message(), "Failed to read record from log file");
    EXPECT_EQ(tavmir::Error::from(e).text(), e.what());
  }

  // Aborting a waiting task cancels it, even if it catches the first wake-up.
  ta::CancellationToken never;
  auto waiting = rt.spawn([](ta::CancellationToken t) -> ta::Task<void> {
    try {
      co_await t.cancelled();
    } catch (const std::exception&) {
    }
    co_await t.cancelled();
  }(never));
  std::this_thread::sleep_for(5ms);
  waiting.abort();
  try {
    waiting.blocking_join();
    FAIL();
  } catch (const ta::JoinError& e) {
    EXPECT_TRUE(e.is_cancelled());
    EXPECT_EQ(std::string(e.what()), "task " + std::to_string(waiting.id()) + " was cancelled");
  }

  // Blocking jobs run on threads of their own.
  auto name = rt.block_on([]() -> ta::Task<std::string> {
    auto job = [] { return tavmir::thread::current_name(); };
    auto handle = ta::spawn_blocking(job);
    co_return co_await handle.join();
  }());
  EXPECT_EQ(name, "tavmir-blocking");

  auto job_panics = rt.spawn_blocking([] { tavmir::fatal("blocking job stopped"); });
  EXPECT_THROW(job_panics.blocking_join(), ta::JoinError);
}

TEST(Runtime, CurrentThreadRunsTasksOnTheCallingThread) {
  auto rt = ta::Runtime::current_thread();
  auto caller = std::this_thread::get_id();
  auto result = rt.block_on([](std::thread::id caller) -> ta::Task<int> {
    auto [tx, rx] = ta::mpsc::channel<int>(1);
    auto child = ta::spawn([](ta::mpsc::Sender<int> tx, std::thread::id caller) -> ta::Task<void> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      for (int i = 1; i <= 3; ++i) co_await tx.send(i);
    }(std::move(tx), caller));
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_await child.join();
    // Values from another thread wake the current-thread runtime too.
    auto [otx, orx] = ta::oneshot::channel<int>();
    std::thread([otx = std::move(otx)]() mutable {
      std::this_thread::sleep_for(5ms);
      otx.send(10);
    }).detach();
    sum += co_await orx.recv();
    co_return sum;
  }(caller));
  EXPECT_EQ(result, 16);
}

TEST(Runtime, TimeoutAndShutdownAbortWaitingTasks) {
  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});
  EXPECT_THROW(rt.block_on([]() -> ta::Task<void> {
                 co_await ta::timeout(5ms, ta::sleep(10s));
               }()),
               ta::Elapsed);
  EXPECT_EQ(rt.block_on([]() -> ta::Task<int> {
              auto three = []() -> ta::Task<int> { co_return 3; };
              co_return co_await ta::timeout(1s, three());
            }()),
            3);

  // Aborting the task that waits in a timeout aborts the body too.
  // Each abort waits until the body runs: a task aborted before its first step never starts.
  std::atomic<bool> body_started{false}, body_unwound{false};
  auto outer = rt.spawn([](std::atomic<bool>* started, std::atomic<bool>* f) -> ta::Task<void> {
    auto body = [](std::atomic<bool>* started, std::atomic<bool>* f) -> ta::Task<void> {
      Flag flag{f};
      started->store(true);
      co_await ta::sleep(10s);
    };
    co_await ta::timeout(10s, body(started, f));
  }(&body_started, &body_unwound));
  ASSERT_TRUE(becomes_true(body_started, 2s));
  outer.abort();
  EXPECT_THROW(outer.blocking_join(), ta::JoinError);
  EXPECT_TRUE(becomes_true(body_unwound, 2s));

  std::atomic<bool> unwound{false}, outside_unwound{false};
  std::atomic<int> waiting{0};
  ta::CancellationToken never;
  auto waits = [](ta::CancellationToken t, std::atomic<int>* waiting, std::atomic<bool>* f) -> ta::Task<void> {
    Flag flag{f};
    ++*waiting;
    co_await t.cancelled();
  };
  auto stuck = rt.spawn(waits(never, &waiting, &unwound));
  // Spawned onto the runtime from a thread of its own: the shutdown aborts it all the same.
  auto outside = ta::spawn_on(rt.executor(), waits(never, &waiting, &outside_unwound));
  for (int i = 0; i < 2000 && waiting.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(waiting.load(), 2);
  rt.shutdown(1s);
  EXPECT_TRUE(unwound.load());
  EXPECT_TRUE(stuck.is_finished());
  EXPECT_TRUE(outside_unwound.load());
  ASSERT_TRUE(outside.is_finished());
  try {
    outside.blocking_join();
    FAIL();
  } catch (const ta::JoinError& e) {
    EXPECT_TRUE(e.is_cancelled());
  }
}

// The shutdown cancels every task: one that ends with the cancellation of a task it waited
// for is cancelled too, not a fatal stop, also when that end reaches it before the shutdown
// has come to it. Outside a shutdown, a detached task that meets a cancellation it did not
// ask for still is one.
TEST(Runtime, ATaskEndedByTheShutdownIsCancelledNotAPanic) {
  QuietHook hook;
  {
    auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});
    // The children first in the shutdown's order, their waiters last: a child's end may reach
    // its waiter before the shutdown has come to the waiter.
    std::vector<std::shared_ptr<ta::JoinHandle<void>>> children;
    for (int i = 0; i < 20; ++i) children.push_back(std::make_shared<ta::JoinHandle<void>>(rt.spawn(ta::sleep(10s))));
    ta::CancellationToken never;
    for (int i = 0; i < 2000; ++i) rt.spawn(never.cancelled()).detach();
    std::atomic<int> waiting{0};
    std::atomic<bool> seen_shutting_down{false};
    for (auto& child : children) {
      rt.spawn([](std::shared_ptr<ta::JoinHandle<void>> child, std::atomic<int>* waiting,
                  std::atomic<bool>* seen) -> ta::Task<void> {
          EXPECT_FALSE(ta::shutting_down());
          ++*waiting;
          try {
            co_await child->join();
          } catch (const std::exception&) {
            seen->store(ta::shutting_down());
            throw;
          }
        }(child, &waiting, &seen_shutting_down))
          .detach();
    }
    for (int i = 0; i < 2000 && waiting.load() < 20; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), 20);
    rt.shutdown(2s);
    EXPECT_TRUE(seen_shutting_down.load());
  }
  {
    std::lock_guard l(hook.m);
    EXPECT_TRUE(hook.lines.empty()) << hook.lines.front();
  }

  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});
  auto child = std::make_shared<ta::JoinHandle<void>>(rt.spawn(ta::sleep(10s)));
  std::atomic<bool> joined{false};
  rt.spawn([](std::shared_ptr<ta::JoinHandle<void>> child, std::atomic<bool>* joined) -> ta::Task<void> {
      Flag flag{joined};
      co_await child->join();
    }(child, &joined))
      .detach();
  std::this_thread::sleep_for(5ms);
  // Only its child is aborted: nobody but the hook sees the detached one's failure.
  child->abort();
  ASSERT_TRUE(becomes_true(joined, 2s));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard l(hook.m);
      if (!hook.lines.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard l(hook.m);
  ASSERT_EQ(hook.lines.size(), 1u);
  EXPECT_NE(hook.lines[0].find("task " + std::to_string(child->id()) + " was cancelled"), std::string::npos)
      << hook.lines[0];
}

TEST(Runtime, BlockingJobsRunSideBySide) {
  auto rt = ta::Runtime::multi_thread({.workers = 1, .thread_name = "rt-worker"});
  // Leave one pool thread idle.
  rt.spawn_blocking([] {}).blocking_join();
  std::this_thread::sleep_for(20ms);
  // Each job waits for all the others, so they all finish only when run at once.
  constexpr int kJobs = 4;
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  std::vector<ta::JoinHandle<bool>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(rt.spawn_blocking([meeting] {
      std::unique_lock l(meeting->m);
      ++meeting->arrived;
      meeting->cv.notify_all();
      return meeting->cv.wait_for(l, 2s, [&] { return meeting->arrived == kJobs; });
    }));
  }
  for (auto& j : jobs) EXPECT_TRUE(j.blocking_join());
}

TEST(Runtime, AJobThatOutlivesItsRuntimeCannotSpawn) {
  QuietHook hook;
  auto gate = std::make_shared<std::promise<void>>();
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto result = outcome->get_future();
  {
    auto rt = ta::Runtime::multi_thread({.workers = 1, .thread_name = "rt-worker"});
    rt.spawn_blocking([opened = gate->get_future().share(), outcome] {
      opened.wait();
      std::string what;
      try {
        auto nothing = []() -> ta::Task<void> { co_return; };
        ta::spawn(nothing()).detach();
        what = "spawned";
      } catch (const tavmir::FatalStop& stop) {
        what = stop.message();
      }
      try {
        ta::spawn_blocking([] {}).detach();
        what += "; spawned";
      } catch (const tavmir::FatalStop& stop) {
        what += "; " + stop.message();
      }
      outcome->set_value(what);
    }).detach();
    rt.shutdown(10ms);
  }
  gate->set_value();  // the runtime is gone; the job goes on
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(),
            "the runtime has shut down: nothing can be spawned on it; "
            "the runtime has shut down: nothing can be spawned on it");
}

}  // namespace runtime_test

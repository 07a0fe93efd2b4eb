#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"

namespace ta = tavmir_async;
namespace tg = tavmir_async_glib;
using namespace std::chrono_literals;

namespace main_context_test {

struct QuietHook {
  std::vector<std::string> lines;
  std::mutex m;
  QuietHook() {
    tavmir::set_panic_hook([this](const tavmir::PanicInfo& i) {
      std::lock_guard l(m);
      lines.push_back(std::string(i.message));
    });
  }
  ~QuietHook() { tavmir::reset_panic_hook(); }
};

// A context of its own with a loop that a thread of its own runs, as GTK's main thread does.
struct Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::atomic<std::thread::id> id;

  // Returns once the loop is iterating.
  void start() {
    thread = std::thread([this] {
      id = std::this_thread::get_id();
      g_main_loop_run(loop);
    });
    while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(1ms);
  }
  void quit() {
    g_main_loop_quit(loop);
    thread.join();
  }
  ~Loop() {
    if (thread.joinable()) quit();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// Records whether a callable ran, and whether it was destroyed.
struct Probe {
  std::atomic<bool> ran{false};
  std::shared_ptr<int> life = std::make_shared<int>(0);
  auto callable() {
    return [this, keep = life] { ran = true; };
  }
  bool destroyed() const { return life.use_count() == 1; }
};

bool is_aborted(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == boost::asio::error::operation_aborted;
}

void wait_until_pending(GMainContext* context) {
  while (!g_main_context_pending(context)) std::this_thread::sleep_for(1ms);
}

TEST(MainContext, RunsWorkInQueueOrderOnTheLoopThread) {
  Loop loop;
  tg::MainContextExecutor executor(loop.context);
  auto main = executor.handle();

  // Work queued by work runs after what was queued before it.
  std::vector<std::string> order;
  main.post([&] {
    order.push_back("a");
    main.post([&] { order.push_back("c"); });
  });
  main.post([&] { order.push_back("b"); });

  loop.start();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Touched only on the loop thread.
  std::vector<std::vector<int>> seen(kThreads);
  int foreign = 0;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(main.post([&, t, i] {
          if (std::this_thread::get_id() != loop.id.load()) ++foreign;
          seen[t].push_back(i);
        }));
      }
    });
  }
  for (auto& p : producers) p.join();
  // Queued after every post above, so it runs after all of them.
  main.blocking_run([] {});
  loop.quit();

  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(foreign, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t{kEach});
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(MainContext, TasksAwaitWorkOnTheLoopThread) {
  Loop loop;
  loop.start();
  tg::MainContextExecutor executor(loop.context);
  auto main = executor.handle();
  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});

  // The callable runs on the loop thread; the task goes on on its own runtime.
  using Ids = std::pair<std::thread::id, std::thread::id>;
  auto ids = rt.block_on([](tg::MainContextHandle main) -> ta::Task<Ids> {
    auto here = [] { return std::this_thread::get_id(); };
    auto there = co_await main.run(here);
    co_return std::pair{there, std::this_thread::get_id()};
  }(main));
  EXPECT_EQ(ids.first, loop.id.load());
  EXPECT_NE(ids.second, loop.id.load());

  // Errors and fatal stops of the callable reach the task.
  EXPECT_THROW(rt.block_on([](tg::MainContextHandle main) -> ta::Task<int> {
    auto failing = []() -> int { throw tavmir::Error("Window not found"); };
    co_return co_await main.run(failing);
  }(main)),
               tavmir::Error);
  {
    QuietHook hook;
    auto panicking = rt.spawn([](tg::MainContextHandle main) -> ta::Task<void> {
      auto stop = [] { tavmir::fatal("Failed to create window"); };
      co_await main.run(stop);
    }(main));
    try {
      panicking.blocking_join();
      FAIL();
    } catch (const ta::JoinError& e) {
      EXPECT_TRUE(e.is_panic());
    }
  }

  // Many tasks at once: each step runs alone on the loop thread, so a plain counter holds.
  int counter = 0;
  std::vector<ta::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt.spawn([](tg::MainContextHandle main, int* counter) -> ta::Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto bump = [counter] { ++*counter; };
        co_await main.run(bump);
      }
    }(main, &counter)));
  }
  for (auto& t : tasks) t.blocking_join();
  EXPECT_EQ(main.blocking_run([&] { return counter; }), 400);
}

TEST(MainContext, QuittingKeepsWorkAndClosingDropsIt) {
  QuietHook hook;
  Loop loop;
  auto executor = std::make_unique<tg::MainContextExecutor>(loop.context);
  auto main = executor->handle();
  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});

  // Work queued while no loop runs waits for the next one.
  Probe kept;
  main.post(kept.callable());
  loop.start();
  main.blocking_run([] {});
  loop.quit();
  EXPECT_TRUE(kept.ran);

  // A task waiting for the loop thread, and posted work, when the executor closes: the work
  // is destroyed unrun and the task resumes with the error.
  Probe waited;
  auto waiting = rt.spawn([](tg::MainContextHandle main, Probe* probe) -> ta::Task<void> {
    auto fn = probe->callable();
    co_await main.run(std::move(fn));
  }(main, &waited));
  wait_until_pending(loop.context);
  Probe dropped;
  EXPECT_TRUE(main.post(dropped.callable()));
  executor.reset();
  EXPECT_THROW(waiting.blocking_join(), tg::MainContextClosed);
  EXPECT_FALSE(dropped.ran);
  EXPECT_TRUE(dropped.destroyed());
  EXPECT_FALSE(waited.ran);
  EXPECT_TRUE(waited.destroyed());

  // After the close: nothing is queued, and nothing waits.
  EXPECT_TRUE(main.is_closed());
  Probe late;
  EXPECT_FALSE(main.post(late.callable()));
  EXPECT_TRUE(late.destroyed());
  EXPECT_THROW(rt.block_on(main.run(late.callable())), tg::MainContextClosed);
  EXPECT_THROW(main.blocking_run([] {}), tg::MainContextClosed);
  EXPECT_THROW(tg::MainContextHandle().blocking_run([] {}), tg::MainContextClosed);
  EXPECT_FALSE(late.ran);

  // Nothing ran on the context afterwards.
  loop.start();
  loop.quit();
  EXPECT_FALSE(dropped.ran);
  std::lock_guard l(hook.m);
  EXPECT_TRUE(hook.lines.empty());
}

TEST(MainContext, CloseDuringAPassAndFailingWork) {
  QuietHook hook;
  GMainContext* context = g_main_context_new();
  tg::MainContextExecutor executor(context);
  auto main = executor.handle();

  // A posted callable that throws is reported; the pass goes on. So does one that would
  // wait on its own thread for ever.
  std::vector<std::string> order;
  main.post([] { throw tavmir::Error("Failed to load page"); });
  main.post([&] { main.blocking_run([] {}); });
  main.post([&] { order.push_back("after"); });
  // Work of the pass after the one that closes the executor is dropped.
  Probe dropped;
  main.post([&] { executor.close(); });
  main.post(dropped.callable());
  // This thread iterates the context: it acquires it as GTK's main thread does.
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(order, std::vector<std::string>{"after"});
  EXPECT_FALSE(dropped.ran);
  EXPECT_TRUE(dropped.destroyed());
  {
    std::lock_guard l(hook.m);
    ASSERT_EQ(hook.lines.size(), 2u);
    EXPECT_NE(hook.lines[0].find("Failed to load page"), std::string::npos) << hook.lines[0];
    EXPECT_NE(hook.lines[1].find("would never return"), std::string::npos) << hook.lines[1];
  }
  g_main_context_unref(context);
}

TEST(MainContext, CancellationSkipsWorkThatHasNotStarted) {
  Loop loop;
  tg::MainContextExecutor executor(loop.context);
  auto main = executor.handle();
  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "rt-worker"});
  ta::CancellationToken token;

  // While the loop is not running: cancelled waits end at once, with nothing run.
  Probe posted, by_token, aborted, timed_out;
  main.post(posted.callable(), token);
  auto with_token = rt.spawn([](tg::MainContextHandle main, Probe* p,
                                ta::CancellationToken t) -> ta::Task<void> {
    auto fn = p->callable();
    co_await main.run(std::move(fn), std::move(t));
  }(main, &by_token, token));
  auto to_abort = rt.spawn([](tg::MainContextHandle main, Probe* p) -> ta::Task<void> {
    auto fn = p->callable();
    co_await main.run(std::move(fn));
  }(main, &aborted));
  // The run is one branch of a wait that another branch wins.
  auto with_timeout = rt.spawn([](tg::MainContextHandle main, Probe* p) -> ta::Task<int> {
    auto fn = p->callable();
    auto r = co_await ta::select(ta::branch<"run">(main.run_op(std::move(fn))), ta::branch<"timeout">(ta::sleep_op(10ms)));
    co_return r.is<"timeout">() ? 1 : 0;
  }(main, &timed_out));

  token.cancel();
  try {
    with_token.blocking_join();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_aborted(e)) << e.what();
  }
  wait_until_pending(loop.context);
  to_abort.abort();
  try {
    to_abort.blocking_join();
    FAIL();
  } catch (const ta::JoinError& e) {
    EXPECT_TRUE(e.is_cancelled());
  }
  EXPECT_EQ(with_timeout.blocking_join(), 1);

  // Work that starts before its token is cancelled runs to its end.
  ta::CancellationToken late;
  loop.start();
  auto cancels_itself = [&late] {
    late.cancel();
    return 7;
  };
  EXPECT_EQ(rt.block_on(main.run(cancels_itself, late)), 7);
  main.blocking_run([] {});
  loop.quit();
  EXPECT_FALSE(posted.ran);
  EXPECT_FALSE(by_token.ran);
  EXPECT_FALSE(aborted.ran);
  EXPECT_FALSE(timed_out.ran);
  for (auto* p : {&posted, &by_token, &aborted, &timed_out}) EXPECT_TRUE(p->destroyed());
}

}  // namespace main_context_test

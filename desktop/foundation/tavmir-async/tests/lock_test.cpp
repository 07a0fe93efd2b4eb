/*
 * Checks who gets the async lock next when readers, writers, tasks and plain threads compete for
 * it. The tests run coroutines on one shared runtime and force an arrival order with short sleeps,
 * so a waiter has queued before the next one asks. Order is then read from a log or from the
 * values pushed under the lock.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_async/async.hpp"

namespace ta = tavmir_async;
using namespace std::chrono_literals;

namespace lock_test {

ta::Runtime& rt() {
  static ta::Runtime runtime = ta::Runtime::multi_thread({.workers = 3, .thread_name = "lock-worker"});
  return runtime;
}

// Tasks on different workers append here, hence the mutex.
struct Log {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
  }
};

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  ta::RwLock<int> lock(0);
  Log log;
  rt().block_on([](ta::RwLock<int>& lock, Log& log) -> ta::Task<void> {
    auto first = co_await lock.read();
    log.add("r1");
    // The closure dies with this statement while the task runs on, so everything arrives as
    // parameters, which live in the coroutine frame.
    auto writer = ta::spawn([](ta::RwLock<int>& lock, Log& log) -> ta::Task<void> {
      auto w = co_await lock.write();
      log.add("w");
      *w = 1;
      co_await ta::sleep(5ms);
      log.add("w-done");
    }(lock, log));
    co_await ta::sleep(5ms);
    auto reader = ta::spawn([](ta::RwLock<int>& lock, Log& log) -> ta::Task<int> {
      auto r = co_await lock.read();
      log.add("r2");
      co_return *r;
    }(lock, log));
    co_await ta::sleep(5ms);
    // The later reader does not get in beside the first while a writer waits.
    EXPECT_FALSE(reader.is_finished());
    EXPECT_FALSE(lock.try_read().has_value());
    log.add("r1-done");
    first.unlock();
    // Getting 1 shows that the reader got in after the write.
    EXPECT_EQ(co_await reader.join(), 1);
    co_await writer.join();
  }(lock, log));
  // Read without the mutex: both tasks were joined before block_on returned.
  EXPECT_EQ(log.events, (std::vector<std::string>{"r1", "r1-done", "w", "w-done", "r2"}));
}

TEST(RwLock, ReadersShareAndAGivingUpWriterReleasesThem) {
  ta::RwLock<int> lock(0);
  rt().block_on([](ta::RwLock<int>& lock) -> ta::Task<void> {
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // readers share
    // A writer that stops waiting (timeout) must not keep later readers out.
    auto r = co_await ta::select(lock.write_op(), ta::sleep_op(3ms));
    // Index 1 is the sleep; the write cannot win while r1 and r2 are held.
    EXPECT_EQ(r.index(), 1u);
    auto r3 = lock.try_read();
    EXPECT_TRUE(r3.has_value());
  }(lock));
  // Everything released: a writer gets in at once.
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(Mutex, TasksAndPlainThreadsTakeTurnsInOrder) {
  ta::Mutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  try {
    m.try_lock_or_throw();
    FAIL();
  } catch (const ta::TryLockError& e) {
    EXPECT_STREQ(e.what(), "operation would block");
  }
  std::thread plain([&m] {
    auto g = m.blocking_lock();
    g->push_back(1);
  });
  // Lets the thread queue before the task; otherwise the result could be {2, 1}.
  std::this_thread::sleep_for(10ms);
  auto task = rt().spawn([](ta::Mutex<std::vector<int>>& m) -> ta::Task<void> {
    auto g = co_await m.lock();
    g->push_back(2);
  }(m));
  std::this_thread::sleep_for(10ms);
  // Both waiters should be queued by now, so this release starts the handover.
  held.reset();
  plain.join();
  task.blocking_join();
  EXPECT_EQ(*m.try_lock().value(), (std::vector<int>{1, 2}));
}

}  // namespace lock_test

// Concurrency stress across threads; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_base/fatal.hpp"

namespace ta = tavmir_async;
using namespace std::chrono_literals;

// ThreadSanitizer (as built by g++) does not model the acquire fence in Asio's executor
// reference count, so the last release of a strand executor on one thread looks like a
// race with an earlier release on another.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::any_executor_base::destroy_shared\n";
}

namespace stress_test {

TEST(Stress, ManyProducersOneConsumerLoseNothing) {
  auto rt = ta::Runtime::multi_thread({.workers = 4, .thread_name = "stress"});
  constexpr int kProducers = 8, kEach = 2000;
  auto [tx, rx] = ta::mpsc::channel<std::pair<int, int>>(4);
  std::vector<ta::JoinHandle<void>> tasks;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    if (p % 2 == 0) {
      tasks.push_back(rt.spawn([](ta::mpsc::Sender<std::pair<int, int>> tx, int p) -> ta::Task<void> {
        for (int i = 0; i < kEach; ++i) co_await tx.send({p, i});
      }(tx, p)));
    } else {
      threads.emplace_back([tx = tx, p] {
        for (int i = 0; i < kEach; ++i) tx.blocking_send({p, i});
      });
    }
  }
  { auto gone = std::move(tx); }
  auto ok = rt.block_on([](ta::mpsc::Receiver<std::pair<int, int>> rx) -> ta::Task<bool> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    bool ordered = true;
    while (auto v = co_await rx.recv()) {
      ordered &= v->second == next[v->first]++;  // per-producer order is kept
      ++total;
    }
    co_return ordered && total == kProducers * kEach;
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  for (auto& t : tasks) t.blocking_join();
  EXPECT_TRUE(ok);
}

// A plain-thread receiver on a small queue, senders on plain threads: what blocks (and
// sleeps on the contended queue lock) wakes, nothing is lost, each sender's order is kept.
TEST(Stress, BlockingSendersAndReceiverOnPlainThreads) {
  constexpr int kProducers = 4, kEach = 5000;
  auto [tx, rx] = ta::mpsc::channel<std::pair<int, int>>(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([tx = tx, p] {
      for (int i = 0; i < kEach; ++i) tx.blocking_send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  bool ordered = true;
  while (auto v = rx.blocking_recv()) {
    ordered &= v->second == next[v->first]++;
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, kProducers * kEach);
}

// Plain threads in a blocking call wake on the end of a queue as they do on a value: a
// sender on a full queue when the receiver closes it (the value comes back), a receiver when
// the last sender goes. The end comes before or after each thread falls asleep.
TEST(Stress, BlockedPlainThreadsWakeOnTheEnd) {
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = ta::mpsc::channel<int>(1);
    tx.blocking_send(0);
    int returned = -1;
    std::thread sender([&returned, tx = tx] {
      try {
        tx.blocking_send(1);
      } catch (ta::SendError<int>& e) {
        returned = e.value();
      }
    });
    auto [tx2, rx2] = ta::mpsc::channel<int>(1);
    std::optional<int> received = 7;
    std::thread receiver([&received, rx2 = std::move(rx2)]() mutable { received = rx2.blocking_recv(); });
    if (round % 2 == 0) std::this_thread::yield();
    rx.close();
    { auto gone = std::move(tx2); }
    sender.join();
    receiver.join();
    EXPECT_EQ(returned, 1);
    EXPECT_EQ(received, std::nullopt);
    EXPECT_EQ(rx.blocking_recv(), std::optional<int>(0));
  }
}

// The queue's lock excludes: a plain counter under it counts every increment.
TEST(Stress, SpinThenBlockMutexExcludes) {
  ta::detail::SpinThenBlockMutex mutex;
  long counter = 0;
  constexpr int kThreads = 6, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kEach);
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

TEST(Stress, BroadcastReceiversSeeEverythingOrLagCounts) {
  auto rt = ta::Runtime::multi_thread({.workers = 4, .thread_name = "stress"});
  constexpr std::uint64_t kSends = 20000;
  ta::broadcast::Sender<std::uint64_t> tx(64);
  std::vector<ta::JoinHandle<std::uint64_t>> receivers;
  for (int r = 0; r < 4; ++r) {
    receivers.push_back(rt.spawn([](ta::broadcast::Receiver<std::uint64_t> rx, bool slow) -> ta::Task<std::uint64_t> {
      // Counts every value, received or reported lost: the sum must be exact.
      std::uint64_t seen = 0, expected = 0;
      while (true) {
        try {
          auto v = co_await rx.recv();
          if (v != expected) co_return ~0ull;
          ++expected;
          ++seen;
          if (slow && v % 512 == 0) co_await ta::sleep(1ms);
        } catch (const ta::Lagged& l) {
          seen += l.missed();
          expected += l.missed();
        } catch (const ta::ChannelClosed&) {
          co_return seen;
        }
      }
    }(tx.subscribe(), r % 2 == 0)));
  }
  std::thread sender([tx = std::move(tx)] {
    for (std::uint64_t i = 0; i < kSends; ++i) tx.send(i);
  });
  sender.join();
  for (auto& r : receivers) EXPECT_EQ(r.blocking_join(), kSends);
}

TEST(Stress, RwLockKeepsWritersExclusive) {
  auto rt = ta::Runtime::multi_thread({.workers = 4, .thread_name = "stress"});
  ta::RwLock<std::pair<long, long>> lock(0, 0);
  std::atomic<int> torn{0};
  std::vector<ta::JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(rt.spawn([](ta::RwLock<std::pair<long, long>>& lock, std::atomic<int>& torn, int t) -> ta::Task<void> {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 4 == 0) {
          auto w = co_await lock.write();
          ++w->first;
          ++w->second;
        } else {
          auto r = co_await lock.read();
          if (r->first != r->second) ++torn;
        }
      }
    }(lock, torn, t)));
  }
  // A plain thread takes turns too.
  std::thread plain([&lock] {
    for (int i = 0; i < 200; ++i) {
      auto w = lock.blocking_write();
      ++w->first;
      ++w->second;
    }
  });
  for (auto& t : tasks) t.blocking_join();
  plain.join();
  auto r = lock.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->first, 16 * 125 + 200);
  EXPECT_EQ((*r)->first, (*r)->second);
  EXPECT_EQ(torn.load(), 0);
}

TEST(Stress, SelectAcrossThreadsTakesEachValueOnce) {
  auto rt = ta::Runtime::multi_thread({.workers = 4, .thread_name = "stress"});
  auto [tx1, rx1] = ta::mpsc::channel<int>(2);
  auto [tx2, rx2] = ta::mpsc::channel<int>(2);
  std::thread a([tx = std::move(tx1)] {
    for (int i = 0; i < 3000; ++i) tx.blocking_send(1);
  });
  std::thread b([tx = std::move(tx2)] {
    for (int i = 0; i < 3000; ++i) tx.blocking_send(2);
  });
  auto sum = rt.block_on([](ta::mpsc::Receiver<int> rx1, ta::mpsc::Receiver<int> rx2) -> ta::Task<long> {
    long s = 0;
    bool open1 = true, open2 = true;
    while (open1 || open2) {
      if (open1 && open2) {
        auto r = co_await ta::select(rx1.recv_op(), rx2.recv_op(), ta::sleep_op(50ms));
        if (r.index() == 0) {
          if (auto v = std::get<0>(r)) s += *v; else open1 = false;
        } else if (r.index() == 1) {
          if (auto v = std::get<1>(r)) s += *v; else open2 = false;
        }
      } else if (open1) {
        if (auto v = co_await rx1.recv()) s += *v; else open1 = false;
      } else {
        if (auto v = co_await rx2.recv()) s += *v; else open2 = false;
      }
    }
    co_return s;
  }(std::move(rx1), std::move(rx2)));
  a.join();
  b.join();
  EXPECT_EQ(sum, 3000 * 1 + 3000 * 2);
}

// Tasks and plain threads keep spawning while the shutdown aborts everything it tracks; an
// abort must not reach a task before it is connected to its cancellation signal.
TEST(Stress, SpawningWhileTheRuntimeShutsDown) {
  tavmir::set_panic_hook([](const tavmir::PanicInfo&) {});  // spawns after the end are refused
  auto quick = []() -> ta::Task<void> { co_return; };
  auto spawner = [quick]() -> ta::Task<void> {
    while (true) {
      for (int k = 0; k < 20; ++k) ta::spawn(quick()).detach();
      co_await ta::sleep(std::chrono::microseconds(10));
    }
  };
  for (int round = 0; round < 50; ++round) {
    auto rt = ta::Runtime::multi_thread({.workers = 4, .thread_name = "stress"});
    std::vector<ta::JoinHandle<void>> spawners;
    for (int i = 0; i < 2; ++i) spawners.push_back(rt.spawn(spawner()));
    // Spawning from outside goes on into the shutdown, for a while only: the queue stays short.
    auto stop_at = std::chrono::steady_clock::now() + 5ms;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&rt, stop_at, quick] {
        try {
          while (std::chrono::steady_clock::now() < stop_at) rt.spawn(quick()).detach();
        } catch (const tavmir::FatalStop&) {
        }
      });
    }
    std::this_thread::sleep_for(3ms);
    rt.shutdown(5s);
    for (auto& t : threads) t.join();
    for (auto& s : spawners) EXPECT_TRUE(s.is_finished());
  }
  tavmir::reset_panic_hook();
}

}  // namespace stress_test

// The bounded queue and the broadcast channel against a plain mutex + deque baseline,
// with the same threads and the same item counts.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tavmir_async/async.hpp"

namespace ta = tavmir_async;

namespace {

// Each iteration builds a fresh queue or channel, moves the integers through it, sums them on the
// receiving side and joins its workers, so set-up and start costs are part of the measured time.
// The queue benchmarks split kItems among several producers with one consumer, while the broadcast
// ones send every item to each receiver. Sums go to DoNotOptimize so that the reads count as used.
constexpr int kItems = 100000;

// A bounded blocking queue: mutex, two condition variables and a deque.
template <typename T>
class BaselineQueue {
 public:
  explicit BaselineQueue(std::size_t cap) : cap_(cap) {}
  void push(T v) {
    std::unique_lock l(m_);
    // Blocks while cap_ items are queued; a capacity of zero would block for ever.
    not_full_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  T pop() {
    std::unique_lock l(m_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::size_t cap_;
  std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
};

void BM_Queue_Baseline(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BaselineQueue<int> q(1024);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&] {
        for (int i = 0; i < kItems / producers; ++i) q.push(i);
      });
    }
    long sum = 0;
    // This queue has no closed state, so the pops must match the pushes exactly: with 4 producers,
    // 25000 * 4 = 100000. A producer count that does not divide kItems would move fewer items than
    // are reported below.
    for (int i = 0; i < (kItems / producers) * producers; ++i) sum += q.pop();
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Queue_Mpsc_Threads(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = ta::mpsc::channel<int>(1024);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p) {
      // Each thread owns a copy of the sender, destroyed with the thread's closure.
      ts.emplace_back([tx = tx, producers] {
        for (int i = 0; i < kItems / producers; ++i) tx.blocking_send(i);
      });
    }
    { auto gone = std::move(tx); }
    // The first sender was dropped above, so the loop ends once the producers' copies are gone
    // too; keeping it would leave the loop waiting.
    long sum = 0;
    while (auto v = rx.blocking_recv()) sum += *v;
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Queue_Mpsc_Tasks(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  // Made once, outside the timed loop, unlike the threads of the other benchmarks.
  auto rt = ta::Runtime::multi_thread({.workers = 2, .thread_name = "bench"});
  for (auto _ : state) {
    long sum = rt.block_on([](int producers) -> ta::Task<long> {
      auto [tx, rx] = ta::mpsc::channel<int>(1024);
      std::vector<ta::JoinHandle<void>> hs;
      for (int p = 0; p < producers; ++p) {
        // The sender and count are parameters, not captures, because the coroutine frame outlives
        // this temporary lambda.
        hs.push_back(ta::spawn([](ta::mpsc::Sender<int> tx, int n) -> ta::Task<void> {
          for (int i = 0; i < n; ++i) co_await tx.send(i);
        }(tx, kItems / producers)));
      }
      { auto gone = std::move(tx); }
      long s = 0;
      while (auto v = co_await rx.recv()) s += *v;
      // Joined only after draining: producers waiting for room in the 1024 slots need the receiver
      // to go on.
      for (auto& h : hs) co_await h.join();
      co_return s;
    }(producers));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Broadcast baseline: one deque per receiver under one mutex.
void BM_Broadcast_Baseline(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::deque<int>> qs(receivers);
    std::vector<std::thread> ts;
    std::vector<long> sums(receivers);
    for (int r = 0; r < receivers; ++r) {
      ts.emplace_back([&, r] {
        for (int i = 0; i < kItems; ++i) {
          std::unique_lock l(m);
          cv.wait(l, [&] { return !qs[r].empty(); });
          sums[r] += qs[r].front();
          qs[r].pop_front();
        }
      });
    }
    for (int i = 0; i < kItems; ++i) {
      std::lock_guard l(m);
      for (auto& q : qs) q.push_back(i);
      // The receivers share one condition variable and each has a new item, so all must be woken.
      cv.notify_all();
    }
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(sums);
  }
  // Counts deliveries: 4 receivers make 400000 per iteration.
  state.SetItemsProcessed(state.iterations() * kItems * receivers);
}

void BM_Broadcast_Channel(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Large enough that no receiver lags, as in the baseline where nothing is dropped.
    ta::broadcast::Sender<int> tx(kItems);
    std::vector<std::thread> ts;
    std::vector<long> sums(receivers);
    for (int r = 0; r < receivers; ++r) {
      // The capture subscribes on the main thread, before the first send, so a late-starting
      // thread misses nothing.
      ts.emplace_back([&sums, r, rx = tx.subscribe()]() mutable {
        for (int i = 0; i < kItems; ++i) sums[r] += rx.blocking_recv();
      });
    }
    for (int i = 0; i < kItems; ++i) tx.send(i);
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kItems * receivers);
}

// Wall time, since much of the work runs on other threads.
BENCHMARK(BM_Queue_Baseline)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue_Mpsc_Threads)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue_Mpsc_Tasks)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Broadcast_Baseline)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Broadcast_Channel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

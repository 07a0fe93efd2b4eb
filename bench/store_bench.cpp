// The store manager's write path: commands reduced, numbered, applied and broadcast per
// second, with 0, 1 and 8 subscribers that read every update on threads of their own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"

namespace {

using tavmir_store::GenericCommand;
using tavmir_store::manager::StoreManager;

constexpr int kCommandsPerIteration = 1000;

tavmir_async::Runtime& runtime() {
  static tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "bench"});
  return rt;
}

tavmir_async::Task<void> apply_commands(StoreManager m, GenericCommand prototype, int count) {
  for (int i = 0; i < count; ++i) {
    GenericCommand c = prototype;
    co_await m.apply_command(std::move(c));
  }
}

void BM_StoreManager_ApplyAndBroadcast(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  std::optional<StoreManager> m(std::in_place);
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    readers.emplace_back([rx = m->subscribe(), &received, &lost]() mutable {
      while (true) {
        try {
          auto update = rx.blocking_recv();
          received.fetch_add(update.patch_records()->size(), std::memory_order_relaxed);
        } catch (const tavmir_async::Lagged& e) {
          lost.fetch_add(e.missed(), std::memory_order_relaxed);
        } catch (const tavmir_async::ChannelClosed&) {
          return;
        }
      }
    });
  }
  GenericCommand prototype;
  prototype.kind = tavmir_store::CommandKind::TeleprompterFontSizeUpdate{18.0};

  for (auto _ : state) runtime().block_on(apply_commands(*m, prototype, kCommandsPerIteration));

  m.reset();  // ends the channel once the readers have what it keeps
  for (auto& r : readers) r.join();
  state.SetItemsProcessed(state.iterations() * kCommandsPerIteration);
  if (subscribers > 0) {
    state.counters["received/sub"] = static_cast<double>(received.load()) / subscribers;
    state.counters["lost/sub"] = static_cast<double>(lost.load()) / subscribers;
  }
}
BENCHMARK(BM_StoreManager_ApplyAndBroadcast)->Arg(0)->Arg(1)->Arg(8)->ArgName("subscribers")->UseRealTime();

}  // namespace

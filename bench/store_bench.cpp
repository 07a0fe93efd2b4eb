// The store manager's write path: commands reduced, numbered, applied and broadcast per
// second, with 0, 1 and 8 subscribers that read every update on threads of their own; and
// the heap that the update channel holds once it keeps as many updates as it can.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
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

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

tavmir_store::store::GenericPatchRecord small_record(std::uint32_t sequence, tavmir_store::PatchKind kind,
                                                     tavmir_store::Scope scope) {
  return {sequence, std::make_shared<const tavmir_store::GenericPatch>(
                        tavmir_store::GenericPatch{std::move(kind), std::move(scope)})};
}

// A full channel of updates of two small records each (a take's end and a media's status, as
// a stopped recording sends them), with one subscriber that reads none of them: the heap it
// holds beyond the empty channel, per update and in all.
void BM_StoreManager_BroadcastHeldBytes(benchmark::State& state) {
  // What the channel keeps: its capacity rounded up.
  constexpr std::size_t updates = std::bit_ceil(StoreManager::kUpdateCapacity);
  double per_update = 0;
  for (auto _ : state) {
    std::optional<StoreManager> m(std::in_place);
    auto receiver = m->subscribe();
    const std::size_t before = heap_in_use();
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < updates; ++i) {
      tavmir_store::TakePatch take;
      take.ended_at = 1.0e9 + static_cast<double>(i);
      tavmir_store::MediaPatch media;
      media.status = tavmir_store::MediaStatus{tavmir_store::MediaStatus::Ready{}};
      std::vector<tavmir_store::store::GenericPatchRecord> records;
      records.push_back(small_record(++sequence, tavmir_store::PatchKind::Take{std::move(take)},
                                     tavmir_store::Scope::Take{tavmir_store::TakeScope{"project", "scene", "take"}}));
      records.push_back(small_record(++sequence, tavmir_store::PatchKind::Media{std::move(media)},
                                     tavmir_store::Scope::Media{tavmir_store::MediaScope{"project", "media"}}));
      m->broadcast_patch_records(std::move(records));
    }
    const std::size_t after = heap_in_use();
    per_update = (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(updates);
    benchmark::DoNotOptimize(receiver);
  }
  state.counters["bytes/update"] = per_update;
  state.counters["MB held"] = per_update * static_cast<double>(updates) / 1e6;
}
BENCHMARK(BM_StoreManager_BroadcastHeldBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// The command actor's write path: commands sent through its queue and reduced, numbered,
// applied, recorded and broadcast per second, with 0, 1 and 8 subscribers that read every
// update on threads of their own. Compare with BM_StoreManager_ApplyAndBroadcast, the bare
// store manager doing the same work without the queue and the loop.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/menu/actor.hpp"
#include "process/main/runtime/actors/settings/actor.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace command = tavmir::process::main::runtime::actors::command;
using tavmir_store::GenericCommand;
using tavmir_store::manager::StoreManager;

constexpr int kCommandsPerIteration = 1000;

tavmir_async::Runtime& runtime() {
  static tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "bench-actor"});
  return rt;
}

tavmir_async::Task<command::StopPair> start_actor(command::CommandActorContext context,
                                                  command::CommandReceiver receiver) {
  co_return command::spawn(std::move(context), std::move(receiver));
}

// Sends the commands, waiting for room as a page's do, then waits until the store has
// applied the last of them (one patch each).
tavmir_async::Task<void> send_commands(command::CommandActorHandle commands, StoreManager store,
                                       GenericCommand prototype, int count) {
  std::uint32_t target = (co_await store.view().read()).patch_sequence + static_cast<std::uint32_t>(count);
  for (int i = 0; i < count; ++i) {
    GenericCommand c = prototype;
    co_await commands.send(std::move(c));
  }
  while ((co_await store.view().read()).patch_sequence < target) {
    co_await tavmir_async::sleep(std::chrono::microseconds(20));
  }
}

void BM_CommandActor_ApplyAndBroadcast(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  std::optional<StoreManager> store(std::in_place);
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    readers.emplace_back([rx = store->subscribe(), &received, &lost]() mutable {
      while (true) {
        try {
          auto update = rx.blocking_recv();
          if (const auto* records = update.patch_records()) {
            received.fetch_add(records->size(), std::memory_order_relaxed);
          }
        } catch (const tavmir_async::Lagged& e) {
          lost.fetch_add(e.missed(), std::memory_order_relaxed);
        } catch (const tavmir_async::ChannelClosed&) {
          return;
        }
      }
    });
  }
  auto [commands, receiver] = command::command_channel();
  std::optional<command::StopPair> stop;
  {
    command::CommandActorContext context{commands, *store, std::nullopt, {}, {}, {}};
    stop = runtime().block_on(start_actor(std::move(context), std::move(receiver)));
  }
  GenericCommand prototype;
  prototype.kind = tavmir_store::CommandKind::TeleprompterFontSizeUpdate{18.0};

  for (auto _ : state) runtime().block_on(send_commands(commands, *store, prototype, kCommandsPerIteration));

  stop->shutdown_token.cancel();
  stop->stopped_token.blocking_wait();
  store.reset();  // with the actor's context gone, this ends the channel for the readers
  for (auto& r : readers) r.join();
  state.SetItemsProcessed(state.iterations() * kCommandsPerIteration);
  if (subscribers > 0) {
    state.counters["received/sub"] = static_cast<double>(received.load()) / subscribers;
    state.counters["lost/sub"] = static_cast<double>(lost.load()) / subscribers;
  }
}
BENCHMARK(BM_CommandActor_ApplyAndBroadcast)->Arg(0)->Arg(1)->Arg(8)->ArgName("subscribers")->UseRealTime();


// The same write path with the application actors that follow every store update: the menu
// actor (a menu build and comparison per batch) and the settings actor (a look at each
// batch). Arg 0 runs without them, arg 1 with them, so both figures come from one run.
void BM_CommandActor_WithMenuAndSettingsActors(benchmark::State& state) {
  const bool with_actors = state.range(0) != 0;
  tavmir_test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  std::optional<StoreManager> store(std::in_place);
  auto [commands, receiver] = command::command_channel();
  std::optional<command::StopPair> stop;
  {
    command::CommandActorContext context{commands, *store, std::nullopt, {}, {}, {}};
    stop = runtime().block_on(start_actor(std::move(context), std::move(receiver)));
  }
  namespace window = tavmir::process::main::runtime::actors::window;
  auto [window_tx, window_rx] = tavmir_async::mpsc::channel<window::WindowActorRequest>(8);
  std::thread drain([rx = std::move(window_rx)]() mutable {
    while (rx.blocking_recv()) {
    }
  });
  tavmir_async::broadcast::Sender<window::WindowActorEvent> events(32);
  std::optional<tavmir::process::main::runtime::actors::menu::MenuActorHandle> menu;
  if (with_actors) {
    window::WindowActorHandle handle(window_tx, events, window::StopPair{});
    menu = runtime().block_on([](StoreManager s, window::WindowActorHandle w, command::CommandActorHandle c)
                                  -> tavmir_async::Task<tavmir::process::main::runtime::actors::menu::MenuActorHandle> {
      tavmir::process::main::runtime::actors::settings::spawn(s, c);
      co_return tavmir::process::main::runtime::actors::menu::spawn(s, std::move(w), std::move(c));
    }(*store, std::move(handle), commands));
  }
  GenericCommand prototype;
  prototype.kind = tavmir_store::CommandKind::TeleprompterFontSizeUpdate{18.0};

  for (auto _ : state) runtime().block_on(send_commands(commands, *store, prototype, kCommandsPerIteration));

  stop->shutdown_token.cancel();
  stop->stopped_token.blocking_wait();
  // Without its queue the menu actor ends and lets go of the window queue: the drain ends.
  menu.reset();
  { auto gone = std::move(window_tx); }
  drain.join();
  store.reset();
  state.SetItemsProcessed(state.iterations() * kCommandsPerIteration);
}
BENCHMARK(BM_CommandActor_WithMenuAndSettingsActors)->Arg(0)->Arg(1)->ArgName("app_actors")->UseRealTime();

}  // namespace

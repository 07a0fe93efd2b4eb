// Creating and opening a large project (1 000 scenes, 10 000 segments, 2 000 media)
// through the project actor, each from the request to its reply, against the bare save and
// load of the project database on the same record (PersistenceSave, PersistenceLoad):
//
//   ./build/bench/tavmir-bench --benchmark_filter='ProjectActor|PersistenceSave|PersistenceLoad'
//
// Create: bundle made in "~/Tavmir Projects" (HOME is a folder of the run), database
// opened and migrated, the record written, registered and sent to the command actor.
// Open: the bundle's checks, the database opened, the record read and registered.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "persistence_project.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/project/actor.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/project.hpp"

namespace {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;

struct ActorRig {
  fs::path home = fs::temp_directory_path() / ("tavmir-actor-bench-" + std::to_string(::getpid()));
  tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "actor-bench"});
  tavmir_store::manager::StoreManager store;
  actors::command::StopPair stop;
  std::optional<actors::project::ProjectActorHandle> actor;
  tavmir_store::Project record = tavmir_bench::make_persistence_project();

  ActorRig() {
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    auto [commands, receiver] = actors::command::command_channel();
    actors::project::ProjectActorOptions options;
    options.auto_save_period = std::chrono::hours(1);
    // The large record in place of the template's, under a new id each time.
    options.templates = [this](std::string_view, tavmir_store::store::IdGenerator& ids) {
      tavmir_store::Project copy = record;
      copy.id = ids.new_id();
      return copy;
    };
    actor = rt.block_on(start_actor(commands, store, std::move(options)));
    actors::command::CommandActorContext context{commands, store, std::nullopt, {}, {}, actor};
    stop = rt.block_on(start_commands(std::move(context), std::move(receiver)));
  }
  ~ActorRig() {
    stop.shutdown_token.cancel();
    stop.stopped_token.blocking_wait();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static tavmir_async::Task<actors::project::ProjectActorHandle> start_actor(
      actors::command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
      actors::project::ProjectActorOptions options) {
    co_return actors::project::spawn(std::move(commands), std::move(store), std::move(options));
  }
  static tavmir_async::Task<actors::command::StopPair> start_commands(actors::command::CommandActorContext context,
                                                                      actors::command::CommandReceiver receiver) {
    co_return actors::command::spawn(std::move(context), std::move(receiver));
  }
  // Forgets every open project, so that the next Open loads again instead of focusing.
  void forget_open_projects() {
    auto table = rt.block_on(actor->projects()->write());
    table->clear();
  }
};

ActorRig& rig() {
  static ActorRig r;
  return r;
}

void BM_ProjectActorCreate(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.rt.block_on(r.actor->create_project(std::nullopt)));
    state.PauseTiming();
    r.forget_open_projects();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectActorCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ProjectActorOpen(benchmark::State& state) {
  auto& r = rig();
  const fs::path bundle = r.home / "large";
  fs::create_directories(bundle);
  auto prepare = [](fs::path root, tavmir_store::Project project) -> tavmir_async::Task<void> {
    auto handle = co_await actors::project::create_project_bundle(root);
    co_await tavmir_store_persistence::project::save(handle.database, project);
  };
  r.rt.block_on(prepare(bundle, r.record));
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.rt.block_on(r.actor->open_project(bundle, std::nullopt)));
    state.PauseTiming();
    r.forget_open_projects();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectActorOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

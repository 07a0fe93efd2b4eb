// Creating and opening a large project (1 000 scenes, 10 000 segments, 2 000 media)
// through the project actor, each from the request to its reply, against the bare save and
// load of the project database on the same record (PersistenceSave, PersistenceLoad):
//
//   ./build/bench/tavmir-bench --benchmark_filter='ProjectActor|PersistenceSave|PersistenceLoad'
//
// Create: bundle made in "~/Tavmir Projects" (HOME is a folder of the run), database
// opened and migrated, the record written, registered and sent to the command actor.
// Open: the bundle's checks, the database opened, the record read and registered.
// CloseUntouched: the record opened and closed again without an edit, the close timed.
// OpenScenes: opening bundles of 2 000, 20 000 and 50 000 scenes with a take each, until the
// store holds the project; the time grows with the rows (the fitted complexity is O(N)).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "persistence_project.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/project/actor.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"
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
  std::optional<actors::command::CommandActorHandle> commands;
  tavmir_store::Project record = tavmir_bench::make_persistence_project();

  ActorRig() {
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    auto [sender, receiver] = actors::command::command_channel();
    commands = sender;
    actors::project::ProjectActorOptions options;
    options.auto_save_period = std::chrono::hours(1);
    // The large record in place of the template's, under a new id each time.
    options.templates = [this](std::string_view, tavmir_store::store::IdGenerator& ids) {
      tavmir_store::Project copy = record;
      copy.id = ids.new_id();
      return copy;
    };
    actor = rt.block_on(start_actor(sender, store, std::move(options)));
    actors::command::CommandActorContext context{sender, store, std::nullopt, {}, {}, actor};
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
  // Takes the project out of the store, as its close would.
  void close_in_store(const std::string& id) {
    tavmir_store::GenericCommand close;
    close.kind = tavmir_store::CommandKind::ProjectClose{};
    close.scope = tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}};
    rt.block_on(commands->send(std::move(close)));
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

// A bundle `name` in the rig's home holding the rig's record, saved.
fs::path saved_bundle(ActorRig& r, const std::string& name) {
  const fs::path bundle = r.home / name;
  fs::create_directories(bundle);
  auto prepare = [](fs::path root, tavmir_store::Project project) -> tavmir_async::Task<void> {
    auto handle = co_await actors::project::create_project_bundle(root);
    co_await tavmir_store_persistence::project::save(handle.database, project);
  };
  r.rt.block_on(prepare(bundle, r.record));
  return bundle;
}

void BM_ProjectActorOpen(benchmark::State& state) {
  auto& r = rig();
  const fs::path bundle = saved_bundle(r, "large");
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.rt.block_on(r.actor->open_project(bundle, std::nullopt)));
    state.PauseTiming();
    r.forget_open_projects();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectActorOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The header's change counter of a SQLite file: it moves with every commit that writes it.
std::uint32_t change_counter(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return (std::uint32_t{b[24]} << 24) | (std::uint32_t{b[25]} << 16) | (std::uint32_t{b[26]} << 8) | b[27];
}

// The record opened and closed again without an edit: the time of the close, and the saves
// that wrote the file.
void BM_ProjectActorCloseUntouched(benchmark::State& state) {
  auto& r = rig();
  const fs::path bundle = saved_bundle(r, "untouched");
  int written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto opened = r.rt.block_on(r.actor->open_project(bundle, std::nullopt));
    // The open is over once the store holds the project.
    auto held = [&r, id = opened.id] {
      auto holds = [id](const tavmir_store::store::Store& store) { return store.root.projects.contains(id); };
      return r.rt.block_on(r.store.view().read_with(std::move(holds)));
    };
    while (!held()) std::this_thread::yield();
    const std::uint32_t before = change_counter(bundle / "project.tvproj");
    state.ResumeTiming();
    r.rt.block_on(r.actor->close(opened.id));
    state.PauseTiming();
    if (change_counter(bundle / "project.tvproj") != before) ++written;
    state.ResumeTiming();
  }
  state.counters["saves that wrote"] = written;
}
BENCHMARK(BM_ProjectActorCloseUntouched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A project of `scenes` scenes with one take each: the shape whose opening took quadratic
// time while the takes were read scene by scene.
tavmir_store::Project project_of_scenes(int scenes) {
  tavmir_store::Project p{};
  p.id = "scenes-" + std::to_string(scenes);
  p.name = "Scenes";
  for (int s = 0; s < scenes; ++s) {
    tavmir_store::Scene scene{};
    scene.id = "scene-" + std::to_string(s) + "-6f1d2c3b-8a4e-4c1d";
    scene.seq.value = "O" + std::to_string(s);
    scene.name = "Scene " + std::to_string(s);
    tavmir_store::Take take{};
    take.id = "take-" + std::to_string(s) + "-6f1d2c3b-8a4e-4c1d";
    take.started_at = 1700000000.125 + s;
    take.ended_at = 1700000030.5 + s;
    scene.takes[take.id] = take;
    p.scenes[scene.id] = std::move(scene);
  }
  return p;
}

// Opening a bundle of N scenes and N takes, from the request until the store holds the
// project: time per open against N (2 000, 20 000, 50 000), with the fitted complexity.
void BM_ProjectActorOpenScenes(benchmark::State& state) {
  auto& r = rig();
  const int scenes = static_cast<int>(state.range(0));
  const fs::path bundle = r.home / ("scenes-" + std::to_string(scenes));
  fs::create_directories(bundle);
  auto prepare = [](fs::path root, tavmir_store::Project project) -> tavmir_async::Task<void> {
    auto handle = co_await actors::project::create_project_bundle(root);
    co_await tavmir_store_persistence::project::save(handle.database, project);
  };
  const std::string id = "scenes-" + std::to_string(scenes);
  r.rt.block_on(prepare(bundle, project_of_scenes(scenes)));
  auto held = [&r, id] {
    auto holds = [id](const tavmir_store::store::Store& store) { return store.root.projects.contains(id); };
    return r.rt.block_on(r.store.view().read_with(std::move(holds)));
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.rt.block_on(r.actor->open_project(bundle, std::nullopt)));
    while (!held()) std::this_thread::yield();
    state.PauseTiming();
    r.forget_open_projects();
    r.close_in_store(id);
    while (held()) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.SetComplexityN(scenes);
}
BENCHMARK(BM_ProjectActorOpenScenes)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(50000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

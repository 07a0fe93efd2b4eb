// Tasks per second of a kind whose body does nothing, on a warm task worker: the whole road
// (the task actor's create_request and run: the manager, the scoped worker, the process
// worker, the worker service and back) against a bare request and its result over the same
// service channel (the worker's handle alone: one TaskRequest sent, one TaskResult read).
// The binary is its own worker.
//
//   ./build/bench/tavmir-task-worker-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cli.hpp"
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "process/service/start.hpp"
#include "service/kinds.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/log.hpp"

namespace {

using tavmir_async::Task;
namespace fs = std::filesystem;

// Only the body is new: the other types are borrowed from the permission tasks, and execute
// finishes at once, so the time measured is the road around it.
struct NoopTask {
  // over_the_channel repeats this text by hand as request.kind, so the two must change together.
  static constexpr std::string_view kName = "bench_noop";
  static constexpr std::string_view kTypePath = "bench::NoopTask";
  using Args = tavmir::tasks::check_permissions::CheckPermissionsTaskArgs;
  using Result = tavmir::tasks::request_permissions::RequestPermissionsTaskResult;
  using Update = tavmir::tasks::check_permissions::CheckPermissionsTaskUpdate;
  static constexpr std::size_t kMaxConcurrency = 1;
  static constexpr bool kPoisonous = false;
  // Each iteration sends equal arguments, so a kept result could answer in place of the worker.
  static constexpr bool kCacheResults = false;
  static tavmir_task::TaskAffinity affinity(const Args&) { return tavmir::tasks::kind_only_affinity(kName); }
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext>, const Args&) { co_return Result{true}; }
};

// Members are destroyed in reverse order, so the runtime, declared first, outlives the manager,
// actor, handle and receiver made on it.
struct Setup {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  fs::path dir;
  std::optional<tavmir::ipc::manager::IpcManagerHandle> manager;
  std::optional<tavmir::process::main::runtime::actors::task::TaskActorHandle> actor;
  std::optional<tavmir::service::TaskWorkerHandle> handle;
  std::optional<tavmir::service::handle::ServiceReceiver<tavmir::service::TaskWorkerReceived>> receiver;

  Setup() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavmir-task-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    runtime.block_on(start());
  }
  // stop() needs the runtime, which is still alive here. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Setup() {
    runtime.block_on(stop());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Task<void> start() {
    auto address = tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "main.sock"});
    manager.emplace(co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address)));
    actor.emplace(tavmir::process::main::runtime::actors::task::spawn(*manager, nullptr));
    tavmir::service::handle::SpawnOptions options;
    // This worker is held directly, so over_the_channel can send to it with no actor in between.
    handle.emplace(co_await tavmir::service::TaskWorkerHandle::spawn(*manager, tavmir_task::TaskWorkerArgs{}, false,
                                                                     std::move(options)));
    receiver.emplace(co_await handle->take_receiver());
  }
  Task<void> stop() {
    co_await handle->terminate(std::chrono::seconds(3));
    handle.reset();
    actor.reset();
  }
};

// Built on the first call, before a timed loop begins. The library may call a benchmark function
// several times to settle its iteration count, and those calls share this one worker.
Setup& setup() {
  static Setup s;
  return s;
}

Task<void> through_the_actor(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    NoopTask::Args args;
    auto request = co_await s.actor->create_request<NoopTask>(std::move(args), tavmir_task::TaskPriority::Normal);
    auto result = co_await s.actor->run<NoopTask>(std::move(request));
    benchmark::DoNotOptimize(result);
  }
}

Task<void> over_the_channel(benchmark::State& state) {
  auto& s = setup();
  // Filled in once before the loop, so an iteration pays only for the id, the copy and the
  // exchange.
  tavmir_task::TaskRequest request;
  request.kind = "bench_noop";
  request.args = tavmir_task::make_args(NoopTask::Args{});
  request.hash = tavmir_task::hash<NoopTask>(NoopTask::Args{});
  request.max_concurrency = 1;
  for (auto _ : state) {
    ++request.id;
    tavmir_task::TaskWorkerMainMessage message = tavmir_task::TaskWorkerMainMessage::TaskRequest{request};
    co_await s.handle->send(std::move(message));
    auto answer = co_await s.receiver->recv();
    benchmark::DoNotOptimize(answer);
  }
}

void BM_TaskThroughTheTaskActor(benchmark::State& state) {
  setup().runtime.block_on(through_the_actor(state));
  state.SetItemsProcessed(state.iterations());
}

void BM_TaskRequestOverTheWorkerChannel(benchmark::State& state) {
  setup().runtime.block_on(over_the_channel(state));
  state.SetItemsProcessed(state.iterations());
}

// Work done in the worker process is missing from this process's CPU time, so wall time sets the
// rate: 2000 iterations in 0.5 s print as 4000 items per second.
BENCHMARK(BM_TaskThroughTheTaskActor)->UseRealTime();
BENCHMARK(BM_TaskRequestOverTheWorkerChannel)->UseRealTime();

void add_kinds() {
  const tavmir_task::TaskKindEntry mine[] = {tavmir_task::kind_entry<NoopTask>()};
  tavmir_task::add_task_kinds(mine);
  tavmir::tasks::register_kinds();
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the role is chosen, since the worker process enters through this same main and has
  // to know bench_noop as well.
  add_kinds();
  tavmir_log::set_max_level(tavmir_log::LevelFilter::Off);
  // Tested before benchmark::Initialize, so a worker's command line goes to the program's own
  // parser and the benchmarks, with their setup(), are not run.
  if (argc > 1 && std::string_view(argv[1]) == "service") {
    return tavmir::run_main([&]() -> int {
      tavmir::Cli cli = tavmir::parse_command_line(argc, argv);
      const auto* service = std::get_if<tavmir::Service>(&cli.command);
      if (service == nullptr) return 2;
      tavmir::process::service::service_role_start(*service);
      return 0;
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

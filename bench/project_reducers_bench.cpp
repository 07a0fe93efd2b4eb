// The project reducers on a large project (1 000 scenes, 10 000 segments): a field update
// and a timeline selection update (one segment, widened to its group, which means a walk
// over every segment of the project), each reduced and applied, against applying the same
// patches without reducing them. Two commands alternate so that every application changes
// the state.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "large_project.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store.hpp"

namespace {

using namespace tavmir_store;
using tavmir_bench::large_id;

store::Store large_store() {
  store::Store s;
  Project project = tavmir_bench::make_large_project();
  const std::string id = project.id;
  s.root.projects.emplace(id, std::move(project));
  return s;
}

GenericCommand command(CommandKind kind) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = Scope::Project{ProjectScope{"project-1"}};
  return c;
}

// Two commands of the family given by the benchmark's argument: 0 a field, 1 a selection.
std::pair<GenericCommand, GenericCommand> commands(int family) {
  if (family == 0) {
    return {command(CommandKind::ProjectNameUpdate{"First name"}),
            command(CommandKind::ProjectNameUpdate{"Second name"})};
  }
  auto select = [](int scene) {
    const TimelineSelection item{large_id("scene-", scene), large_id("segment-", scene * 10 + 3)};
    return command(CommandKind::ProjectTimelineSelectionUpdate{{item}, false});
  };
  return {select(17), select(923)};
}

void BM_ProjectReducers_ReduceAndApply(benchmark::State& state) {
  store::Store s = large_store();
  const auto [a, b] = commands(static_cast<int>(state.range(0)));
  const store::Environment& environment = store::Environment::system();
  bool first = true;
  for (auto _ : state) {
    std::vector<GenericPatch> patches = s.reduce(first ? a : b, environment);
    auto inverses = s.apply_patch_records(store::number_patches(s.patch_sequence, std::move(patches)));
    benchmark::DoNotOptimize(inverses);
    first = !first;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProjectReducers_ApplyOnly(benchmark::State& state) {
  store::Store s = large_store();
  const auto [a, b] = commands(static_cast<int>(state.range(0)));
  const store::Environment& environment = store::Environment::system();
  // The patches of each command, made once; a patch is shared, never copied.
  auto shared = [&s, &environment](const GenericCommand& c) {
    std::vector<store::SharedPatch> out;
    for (auto& p : s.reduce(c, environment)) out.push_back(std::make_shared<const GenericPatch>(std::move(p)));
    return out;
  };
  const auto patches_a = shared(a);
  const auto patches_b = shared(b);
  bool first = true;
  for (auto _ : state) {
    auto inverses = s.apply_patch_records(store::number_patches(s.patch_sequence, first ? patches_a : patches_b));
    benchmark::DoNotOptimize(inverses);
    first = !first;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProjectReducers_ReduceAndApply)->Arg(0)->Arg(1)->ArgName("selection");
BENCHMARK(BM_ProjectReducers_ApplyOnly)->Arg(0)->Arg(1)->ArgName("selection");

}  // namespace

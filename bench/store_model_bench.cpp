// The store model on the large project of large_project.hpp.
//
//   ./build/bench/tavmir-bench --benchmark_filter=StoreModel
//
// ApplySmallPatches routes 100 000 small patches (a segment moved, a take renamed, a clip's
// duration, a media's status, the playback time, the active scene) through
// Root::apply_generic_patch, each returning its inverse; "per_patch" is the time of one.
// UndoSmallPatches applies the same patches and then their inverses, newest first, in runs
// of 1 000. DeepCopy copies the whole root, as a snapshot of the store does.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "large_project.hpp"
#include "tavmir_store/model_store.hpp"

namespace {

using namespace tavmir_store;

using tavmir_bench::kLargeClips;
using tavmir_bench::kLargeScenes;
using tavmir_bench::kLargeSegmentsPerScene;
using tavmir_bench::kLargeTakes;
using tavmir_bench::large_id;
constexpr int kPatches = 100000;

Root make_root() {
  Root root{};
  Project project = tavmir_bench::make_large_project();
  root.projects[project.id] = std::move(project);
  return root;
}

// Small patches of six kinds, each addressing an existing entity chosen at random.
std::vector<GenericPatch> make_patches() {
  std::mt19937 random(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const std::string project = "project-1";
  std::vector<GenericPatch> patches;
  patches.reserve(kPatches);
  for (int i = 0; i < kPatches; ++i) {
    const int s = pick(kLargeScenes);
    const std::string scene = large_id("scene-", s);
    switch (i % 6) {
      case 0: {
        SceneTimelineSegmentPatch p;
        p.start = pick(100) * 0.5;
        patches.push_back(
            {PatchKind::SceneTimelineSegment{p},
             Scope::SceneTimelineSegment{
                 {large_id("segment-", s * kLargeSegmentsPerScene + pick(kLargeSegmentsPerScene)), project, scene}}});
        break;
      }
      case 1: {
        TakePatch p;
        p.name.emplace("Take " + std::to_string(i));
        patches.push_back({PatchKind::Take{p},
                           Scope::Take{{project, large_id("take-", s * kLargeTakes + pick(kLargeTakes)), scene}}});
        break;
      }
      case 2: {
        const int take = s * kLargeTakes + pick(kLargeTakes);
        ClipPatch p;
        p.duration.emplace(pick(60) * 0.5);
        patches.push_back(
            {PatchKind::Clip{p}, Scope::Clip{{project, large_id("take-", take),
                                              large_id("clip-", take * kLargeClips + pick(kLargeClips)), scene}}});
        break;
      }
      case 3: {
        MediaPatch p;
        p.status = i % 2 ? MediaStatus(MediaStatus::Ready{}) : MediaStatus(MediaStatus::Recovering{0.5});
        patches.push_back(
            {PatchKind::Media{p},
             Scope::Media{{large_id("media-", pick(kLargeScenes * kLargeTakes * kLargeClips)), project}}});
        break;
      }
      case 4: {
        PlaybackPatch p;
        p.time = i * 0.01;
        patches.push_back({PatchKind::Playback{p}, Scope::Playback{{project}}});
        break;
      }
      default: {
        ProjectPatch p;
        p.active_scene.emplace(scene);
        patches.push_back({PatchKind::Project{p}, Scope::Project{{project}}});
        break;
      }
    }
  }
  return patches;
}

void BM_StoreModelApplySmallPatches(benchmark::State& state) {
  Root root = make_root();
  const std::vector<GenericPatch> patches = make_patches();
  for (auto _ : state) {
    for (const auto& patch : patches) {
      std::optional<GenericPatch> inverse = root.apply_generic_patch(patch);
      benchmark::DoNotOptimize(inverse);
    }
  }
  state.counters["per_patch"] =
      benchmark::Counter(kPatches, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StoreModelApplySmallPatches)->Unit(benchmark::kMillisecond);

// Applied and undone in runs of 1 000, the inverses kept in between as a command's history
// entry keeps them.
void BM_StoreModelUndoSmallPatches(benchmark::State& state) {
  constexpr std::size_t kRun = 1000;
  Root root = make_root();
  const std::vector<GenericPatch> patches = make_patches();
  std::vector<GenericPatch> inverses;
  inverses.reserve(kRun);
  for (auto _ : state) {
    for (std::size_t start = 0; start < patches.size(); start += kRun) {
      inverses.clear();
      for (std::size_t i = start; i < start + kRun && i < patches.size(); ++i) {
        inverses.push_back(*root.apply_generic_patch(patches[i]));
      }
      for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) root.apply_generic_patch(*it);
    }
  }
  state.counters["per_patch_and_undo"] =
      benchmark::Counter(kPatches, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StoreModelUndoSmallPatches)->Unit(benchmark::kMillisecond);

void BM_StoreModelDeepCopy(benchmark::State& state) {
  const Root root = make_root();
  for (auto _ : state) {
    Root copy = root;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StoreModelDeepCopy)->Unit(benchmark::kMillisecond);

}  // namespace

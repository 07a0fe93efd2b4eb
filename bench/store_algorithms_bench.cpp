// Timeline resolution runs for every timeline command and every render or export, so it has
// to stay at a few passes over the segments; ordering keys are made once per placed scene.
#include <benchmark/benchmark.h>

#include <string>

#include "tavmir_store/project.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"
#include "tavmir_store_core/sequence_keys.hpp"

namespace {

using namespace tavmir_store;

// A project of `scene_count` scenes, each with a screen and a camera clip per take, a
// microphone clip, two layouts and a screen zoom.
Project make_project(int scene_count, int takes_per_scene) {
  Project project;
  tavmir_store_core::sequence::LSeq last = tavmir_store_core::sequence::LSeq::first();
  for (int s = 0; s < scene_count; ++s) {
    Scene& scene = project.scenes["scene-" + std::to_string(s)];
    scene.id = "scene-" + std::to_string(s);
    scene.seq = last.after();
    auto add = [&scene](const std::string& id, double start, double duration, SceneTimelineSegmentKind kind) {
      SceneTimelineSegment& segment = scene.timeline.segments[id];
      segment.id = id;
      segment.start = start;
      segment.duration = duration;
      segment.kind = std::move(kind);
    };
    for (int t = 0; t < takes_per_scene; ++t) {
      const double start = t * 12.0;
      const std::string take = "-" + std::to_string(t);
      add("screen" + take, start, 12.0,
          SceneTimelineSegmentKind::VideoClip{scene.id, take, "s", 0.0, std::nullopt, VideoContentKind::Screen});
      add("camera" + take, start + 1.0, 10.0,
          SceneTimelineSegmentKind::VideoClip{scene.id, take, "c", 0.0, std::nullopt, VideoContentKind::Camera});
      add("mic" + take, start, 12.0,
          SceneTimelineSegmentKind::AudioClip{scene.id, take, "m", 0.0, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, AudioContentKind::Microphone});
    }
    add("layout-a", 2.0, 3.0, SceneTimelineSegmentKind::Layout{std::nullopt});
    add("layout-b", 6.0, 0.1, SceneTimelineSegmentKind::Layout{std::nullopt});
    add("zoom", 4.0, 2.0, SceneTimelineSegmentKind::ScreenZoom{std::nullopt});
  }
  return project;
}

void BM_Resolve(benchmark::State& state) {
  const Project project = make_project(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto timeline = tavmir_store::store::project::timeline::resolve::resolve(project);
    benchmark::DoNotOptimize(timeline);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * (state.range(1) * 3 + 3));
}
BENCHMARK(BM_Resolve)->Args({10, 3})->Args({50, 5})->Args({200, 5});

// Keys placed again and again right after the first scene: the worst case for key growth.
void BM_KeyBetweenSamePlace(benchmark::State& state) {
  std::string low = "Oaaa";
  std::string high = "Obbb";
  for (auto _ : state) {
    high = tavmir_store_core::sequence::key_between(low, high);
    if (high.size() > 64) high = "Obbb";
    benchmark::DoNotOptimize(high);
  }
}
BENCHMARK(BM_KeyBetweenSamePlace);

void BM_OrderedScenes(benchmark::State& state) {
  const Project project = make_project(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    auto view = tavmir_store_core::sequence::ordered_scenes(project.scenes);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_OrderedScenes)->Arg(20)->Arg(500);

}  // namespace

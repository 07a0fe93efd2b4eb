// The store model on a large project: 1 000 scenes, each with a script, 2 takes of 3 clips
// (6 000 clips and medias) and 10 timeline segments, 3 project sources.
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
#include <vector>

#include "tavmir_store/model_store.hpp"

namespace {

using namespace tavmir_store;

constexpr int kScenes = 1000;
constexpr int kTakes = 2;
constexpr int kClips = 3;
constexpr int kSegments = 10;
constexpr int kPatches = 100000;

std::string id(const char* prefix, int n) { return prefix + std::to_string(n) + "-6f1d2c3b-8a4e"; }

tavmir_rich_text::RichText script(int scene) {
  tavmir_rich_text::RichText text;
  for (int p = 0; p < 3; ++p) {
    tavmir_rich_text::TextNode node{};
    node.text = "Scene " + std::to_string(scene) + ", paragraph " + std::to_string(p) +
                ": what we record next and why it matters.";
    tavmir_rich_text::ParagraphNode paragraph{};
    paragraph.content.push_back(tavmir_rich_text::InlineNode::Text{node});
    text.content.push_back(tavmir_rich_text::BlockNode::Paragraph{paragraph});
  }
  return text;
}

Root make_root() {
  Project project{};
  project.id = "project-1";
  project.name = "A large project";
  for (int s = 0; s < 3; ++s) {
    ProjectSource source{};
    source.id = id("source-", s);
    source.seq.value = "O" + std::to_string(s) + "ab";
    source.name = s == 0 ? "Camera" : s == 1 ? "Microphone" : "Screen";
    source.enabled = true;
    project.sources[source.id] = source;
  }
  int clip_number = 0;
  for (int s = 0; s < kScenes; ++s) {
    Scene scene{};
    scene.id = id("scene-", s);
    scene.seq.value = "a" + std::to_string(s) + "xyz";
    scene.name = "Scene " + std::to_string(s);
    scene.script = script(s);
    for (int t = 0; t < kTakes; ++t) {
      Take take{};
      take.id = id("take-", s * kTakes + t);
      take.name = "Take " + std::to_string(t);
      take.started_at = 1700000000.0 + s;
      take.ended_at = 1700000030.0 + s;
      for (int c = 0; c < kClips; ++c, ++clip_number) {
        Media media{};
        media.id = id("media-", clip_number);
        media.kind = c == 2 ? MediaKind::Audio : MediaKind::Video;
        media.status = MediaStatus::Ready{};
        media.source = "capture-" + std::to_string(c);
        media.project_source = id("source-", c);
        media.duration = 30.0;
        media.location = "/home/user/Videos/Tavmir/project-1/medias/" + media.id + ".mp4";
        Clip clip{};
        clip.id = id("clip-", clip_number);
        clip.media = media.id;
        clip.source = media.project_source;
        clip.duration = 30.0;
        take.clips[clip.id] = clip;
        project.medias[media.id] = media;
      }
      scene.takes[take.id] = take;
    }
    for (int g = 0; g < kSegments; ++g) {
      SceneTimelineSegment segment{};
      segment.id = id("segment-", s * kSegments + g);
      segment.start = g * 3.0;
      segment.duration = 3.0;
      SceneTimelineSegmentKind::VideoClip video{};
      video.scene_id = scene.id;
      video.take_id = id("take-", s * kTakes);
      video.clip_id = id("clip-", s * kTakes * kClips);
      video.clip_start = g * 3.0;
      video.content_kind = VideoContentKind::Camera;
      segment.kind = video;
      segment.order = g;
      segment.created_at = 1700000000.0;
      scene.timeline.segments[segment.id] = segment;
    }
    project.scenes[scene.id] = scene;
  }
  Root root{};
  root.projects[project.id] = project;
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
    const int s = pick(kScenes);
    const std::string scene = id("scene-", s);
    switch (i % 6) {
      case 0: {
        SceneTimelineSegmentPatch p;
        p.start = pick(100) * 0.5;
        patches.push_back({PatchKind::SceneTimelineSegment{p},
                           Scope::SceneTimelineSegment{{id("segment-", s * kSegments + pick(kSegments)), project, scene}}});
        break;
      }
      case 1: {
        TakePatch p;
        p.name.emplace("Take " + std::to_string(i));
        patches.push_back({PatchKind::Take{p}, Scope::Take{{project, id("take-", s * kTakes + pick(kTakes)), scene}}});
        break;
      }
      case 2: {
        const int take = s * kTakes + pick(kTakes);
        ClipPatch p;
        p.duration.emplace(pick(60) * 0.5);
        patches.push_back({PatchKind::Clip{p},
                           Scope::Clip{{project, id("take-", take), id("clip-", take * kClips + pick(kClips)), scene}}});
        break;
      }
      case 3: {
        MediaPatch p;
        p.status = i % 2 ? MediaStatus(MediaStatus::Ready{}) : MediaStatus(MediaStatus::Recovering{0.5});
        patches.push_back({PatchKind::Media{p}, Scope::Media{{id("media-", pick(kScenes * kTakes * kClips)), project}}});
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

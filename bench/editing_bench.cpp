// Timeline edits on a long scene and a transcript edit over an hour of speech, each against
// copying the scene's segment map: an edit should cost a few such copies, not a pass per
// segment per segment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store.hpp"

namespace {

using namespace tavmir_store;

class BenchClock final : public store::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::time_point{}; }
};

class BenchIds final : public store::IdGenerator {
 public:
  std::string new_id() override { return "new-" + std::to_string(++n_); }

 private:
  long n_ = 0;
};

const store::Environment& environment() {
  static const store::Environment env{std::make_shared<BenchClock>(), std::make_shared<BenchIds>()};
  return env;
}

constexpr int kSegments = 10000;

// One scene of 10 000 segments: camera, screen and microphone clips of 3 s end to end on
// three tracks, grouped by take, on a take of one clip per source.
store::Store long_scene() {
  store::Store store;
  Project& project = store.root.projects["P"];
  project.id = "P";
  Scene& scene = project.scenes["S"];
  scene.id = "S";
  scene.seq.value = "O";
  Take& take = scene.takes["T"];
  take.id = "T";
  for (const char* id : {"c", "s", "m"}) {
    Clip& clip = take.clips[id];
    clip.id = id;
    clip.media = std::string("media-") + id;
    clip.source = id;
    Media& media = project.medias[clip.media];
    media.id = clip.media;
    media.duration = 100000.0;
  }
  for (int i = 0; i < kSegments; ++i) {
    const int row = i / 3;
    const std::string id = "seg-" + std::to_string(i);
    SceneTimelineSegment& segment = scene.timeline.segments[id];
    segment.id = id;
    segment.start = row * 3.0;
    segment.duration = 3.0;
    segment.group = "g-" + std::to_string(row);
    switch (i % 3) {
      case 0:
        segment.kind = SceneTimelineSegmentKind::VideoClip{"S", "T", "c", row * 3.0, std::nullopt, VideoContentKind::Camera};
        break;
      case 1:
        segment.kind = SceneTimelineSegmentKind::VideoClip{"S", "T", "s", row * 3.0, std::nullopt, VideoContentKind::Screen};
        break;
      default:
        segment.kind = SceneTimelineSegmentKind::AudioClip{"S", "T", "m", row * 3.0, std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt, AudioContentKind::Microphone};
    }
  }
  return store;
}

GenericCommand command(CommandKind kind) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = Scope::Project{ProjectScope{"P"}};
  return c;
}

TimelinePosition at(double seconds) { return TimelinePosition{TimelinePosition::Absolute{seconds}}; }

void run(benchmark::State& state, const store::Store& store, const GenericCommand& c) {
  for (auto _ : state) {
    auto patches = store.reduce(c, environment());
    benchmark::DoNotOptimize(patches);
  }
}

void BM_CopySceneSegments(benchmark::State& state) {
  const store::Store store = long_scene();
  const auto& segments = store.root.projects.at("P").scenes.at("S").timeline.segments;
  for (auto _ : state) {
    auto copy = segments;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySceneSegments)->Unit(benchmark::kMillisecond);

// A cut in the middle with the gap closed: every later segment moves.
void BM_CutRange(benchmark::State& state) {
  const store::Store store = long_scene();
  run(state, store,
      command(CommandKind::ProjectTimelineCutRange{
          TimelineRange{at(5000.5), at(5002.5), std::nullopt}, std::vector<TimelineSelection>{}, true}));
}
BENCHMARK(BM_CutRange)->Unit(benchmark::kMillisecond);

void BM_Split(benchmark::State& state) {
  const store::Store store = long_scene();
  run(state, store, command(CommandKind::ProjectTimelineSplit{at(5000.5), std::vector<TimelineSelection>{}}));
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond);

void BM_Move(benchmark::State& state) {
  const store::Store store = long_scene();
  run(state, store,
      command(CommandKind::ProjectTimelineMove{at(100.0), {TimelineSelection{"S", "seg-3000"},
                                                           TimelineSelection{"S", "seg-3001"},
                                                           TimelineSelection{"S", "seg-3002"}}}));
}
BENCHMARK(BM_Move)->Unit(benchmark::kMillisecond);

// An hour of speech, two words a second, under one clip; a sentence retyped in the middle.
void BM_TranscriptEdit(benchmark::State& state) {
  store::Store store = long_scene();
  Project& project = store.root.projects.at("P");
  Transcription transcription;
  for (int s = 0; s < 360; ++s) {
    TranscriptionSegment segment;
    for (int w = 0; w < 20; ++w) {
      const double start = s * 10.0 + w * 0.5;
      segment.tokens.push_back({"word", start, start + 0.4});
    }
    transcription.segments.push_back(std::move(segment));
  }
  project.medias.at("media-m").transcription_status = TranscriptionStatus{TranscriptionStatus::Success{transcription}};
  // The microphone segment at 1800 s plays media time 1800 s on.
  const GenericCommand c = command(CommandKind::ProjectTimelineTranscriptionChangeText{
      TimelineRange{at(1800.0), at(1803.0), std::nullopt}, std::vector<TimelineSelection>{{"S", "seg-1802"}},
      "a new sentence here"});
  run(state, store, c);
}
BENCHMARK(BM_TranscriptEdit)->Unit(benchmark::kMillisecond);

}  // namespace

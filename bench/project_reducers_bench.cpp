// The project reducers on a large project (1 000 scenes, 10 000 segments): a field update
// and a timeline selection update (one segment, widened to its group, which means a walk
// over every segment of the project), each reduced and applied, against applying the same
// patches without reducing them. Two commands alternate so that every application changes
// the state.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "large_project.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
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


// ------------------------------------------------------------------------------------------
// A project grown through the store manager as a page grows it: per scene a new scene, a
// take of four clips (camera, screen and two microphones, 10 s each), the take laid on the
// scene's timeline and a layout over 2 s to 6 s of it, every command recorded for undo and
// every update read by one subscriber. At 10, 100, 300 and 1 000 scenes: the time a scene
// takes to build (processor time, the mean of the last 10 scenes), and the records, bytes (their compact
// JSON text) and heap (held afterwards by the history and the update channel) of the
// scene's layout command. Then, on the 1 000 scenes, a layout range, a screen zoom, a split
// and a scene rename on the last scene, each undone after it is measured (processor time,
// the median of 21 runs); and the heap that the whole growth holds against that of a copy of the project,
// before and after the project's close.

namespace grown {

class Clock final : public store::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)};
  }
};

class Ids final : public store::IdGenerator {
 public:
  std::string new_id() override { return "id-" + std::to_string(++n_) + "-6f1d2c3b-8a4e-4c1d"; }

 private:
  long n_ = 0;
};

constexpr const char* kProject = "grown";

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

double kb(std::size_t before, std::size_t after) {
  return (static_cast<double>(after) - static_cast<double>(before)) / 1e3;
}

// Processor time of the whole process, in ms: the store's work runs on the runtime's
// workers, and other work on a shared machine does not count.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

tavmir_async::Runtime& runtime() {
  static tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "grown"});
  return rt;
}

std::string numbered(const char* prefix, int n) { return prefix + std::to_string(n) + "-6f1d2c3b-8a4e-4c1d"; }
std::string scene_id(int n) { return numbered("scene-", n); }
Scope scene_scope(int n) { return Scope::Scene{SceneScope{kProject, scene_id(n)}}; }
Scope project_scope() { return Scope::Project{ProjectScope{kProject}}; }
TimelinePosition at(int scene, double seconds) {
  return TimelinePosition{TimelinePosition::Relative{scene_id(scene), seconds}};
}

struct Sent {
  std::size_t records = 0;
  std::size_t bytes = 0;
};

class Rig {
 public:
  Rig() : store_(store::Environment{std::make_shared<Clock>(), std::make_shared<Ids>()}), updates_(store_.subscribe()) {
    Project project{};
    project.id = kProject;
    project.name = "Grown";
    const char* names[] = {"Camera", "Screen", "Microphone", "Second microphone"};
    for (int s = 0; s < 4; ++s) {
      ProjectSource source{};
      source.id = "source-" + std::to_string(s);
      source.seq.value = "O" + std::to_string(s);
      source.name = names[s];
      source.kind = s == 0   ? SourceKind{SourceKind::Camera{}}
                    : s == 1 ? SourceKind{SourceKind::Screen{false}}
                             : SourceKind{SourceKind::Microphone{}};
      source.enabled = true;
      project.sources[source.id] = source;
    }
    GenericCommand create;
    create.kind = CommandKind::ProjectCreate{std::move(project)};
    run(std::move(create));
    discard();
  }

  void create_scene(int n) {
    CommandKind::ProjectSceneCreate create{};
    create.scene.id = scene_id(n);
    create.scene.name = "Scene " + std::to_string(n);
    if (n > 0) create.after = scene_id(n - 1);
    apply(std::move(create), project_scope());
  }

  // A take of four clips, laid on the scene's timeline.
  void add_take(int n) {
    Take take{};
    take.id = numbered("take-", n);
    take.started_at = 1700000000.0 + n;
    take.ended_at = 1700000010.0 + n;
    std::vector<Media> medias;
    for (int c = 0; c < 4; ++c) {
      Media media{};
      media.id = numbered("media-", n * 4 + c);
      media.kind = c < 2 ? MediaKind::Video : MediaKind::Audio;
      media.status = MediaStatus::Ready{};
      media.source = "capture-" + std::to_string(c);
      media.project_source = "source-" + std::to_string(c);
      media.duration = 10.0;
      Clip clip{};
      clip.id = numbered("clip-", n * 4 + c);
      clip.media = media.id;
      clip.source = media.project_source;
      take.clips[clip.id] = clip;
      medias.push_back(std::move(media));
    }
    const std::string take_id = take.id;
    apply(CommandKind::TakeCreate{std::move(take), std::move(medias)}, scene_scope(n));
    apply(CommandKind::ProjectTimelineTakeAddToScene{scene_id(n), take_id, false}, scene_scope(n));
  }

  void layout(int n, double from, double to) {
    CommandKind::ProjectTimelineLayoutUpdateForRange c{};
    c.range = TimelineRange{at(n, from), at(n, to), std::nullopt};
    c.layout = LayoutKind{LayoutKind::ScreenFullscreen{LayoutSource{VideoContentKind::Screen, 0}}};
    apply(std::move(c), project_scope());
  }

  void add_scene(int n) {
    create_scene(n);
    add_take(n);
    layout(n, 2.0, 6.0);
  }

  void apply(CommandKind kind, Scope scope) {
    GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    c.interaction = ++interaction_;
    run(std::move(c));
  }

  void undo() { runtime().block_on(store_.undo(kProject)); }

  // What the subscriber received since it last looked.
  Sent drain() {
    Sent sent;
    while (auto update = updates_.try_recv()) {
      const auto* records = update->patch_records();
      if (records == nullptr) continue;
      sent.records += records->size();
      for (const auto& record : *records) sent.bytes += tavmir_serde::to_text(record).size();
    }
    return sent;
  }
  void discard() {
    while (updates_.try_recv()) {
    }
  }

  std::size_t project_copy_bytes() {
    const std::size_t before = heap_in_use();
    auto copy = runtime().block_on(
        store_.view().read_with([](const store::Store& s) { return std::make_optional(s.root.projects.at(kProject)); }));
    const std::size_t after = heap_in_use();
    benchmark::DoNotOptimize(copy);
    return after - before;
  }

  // What the project's history weighs in all, and its newest undo entry.
  std::pair<std::size_t, std::size_t> history_bytes() {
    return runtime().block_on([](manager::StoreManager m) -> tavmir_async::Task<std::pair<std::size_t, std::size_t>> {
      auto histories = co_await m.histories()->read();
      auto history = co_await histories->lock_project(kProject);
      co_return std::pair<std::size_t, std::size_t>{history->bytes,
                                                    history->undo.empty() ? 0 : history->undo.back().bytes};
    }(store_));
  }

  void close() {
    GenericCommand c;
    c.kind = CommandKind::ProjectClose{};
    c.scope = project_scope();
    run(std::move(c));
    discard();
  }

 private:
  void run(GenericCommand c) { runtime().block_on(store_.apply_command(std::move(c))); }

  manager::StoreManager store_;
  manager::UpdateReceiver updates_;
  std::uint32_t interaction_ = 0;
};

}  // namespace grown

// The growth to 1 000 scenes, once; the figures are counters.
void BM_GrownProject(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t start = grown::heap_in_use();
    grown::Rig rig;
    int built = 0;
    for (int mark : {10, 100, 300, 1000}) {
      double last_ten = 0;
      for (; built < mark - 1; ++built) {
        if (built == mark - 10) last_ten = grown::cpu_ms();
        rig.add_scene(built);
        rig.discard();
      }
      // The mark's last scene, its layout measured on its own.
      rig.create_scene(built);
      rig.add_take(built);
      rig.discard();
      const std::size_t before = grown::heap_in_use();
      rig.layout(built, 2.0, 6.0);
      const std::size_t after = grown::heap_in_use();
      const double per_scene = (grown::cpu_ms() - last_ten) / 10.0;
      const grown::Sent sent = rig.drain();
      ++built;
      const std::string at = "@" + std::to_string(mark);
      state.counters["ms/scene" + at] = per_scene;
      state.counters["layout records" + at] = static_cast<double>(sent.records);
      state.counters["layout KB sent" + at] = static_cast<double>(sent.bytes) / 1e3;
      state.counters["layout KB held" + at] = grown::kb(before, after);
    }
    const int last = built - 1;

    struct Probe {
      const char* name;
      std::function<void(int)> apply;
    };
    const Probe probes[] = {
        {"layout", [&](int) { rig.layout(last, 1.0, 3.0); }},
        {"zoom",
         [&](int) {
           CommandKind::ProjectTimelineScreenZoomCreateForRange z{};
           z.range = TimelineRange{grown::at(last, 1.0), grown::at(last, 3.0), std::nullopt};
           z.screen_zoom = ScreenZoom{2.0, std::nullopt};
           rig.apply(std::move(z), grown::project_scope());
         }},
        {"split",
         [&](int) {
           rig.apply(CommandKind::ProjectTimelineSplit{grown::at(last, 5.0), std::vector<TimelineSelection>{}},
                     grown::project_scope());
         }},
        {"rename",
         [&](int i) {
           rig.apply(CommandKind::ProjectSceneNameUpdate{"Renamed " + std::to_string(i)}, grown::scene_scope(last));
         }},
    };
    for (const Probe& probe : probes) {
      std::vector<double> times;
      grown::Sent sent;
      double held = 0;
      double weighed = 0;
      // A recorded command empties the redo history that the last undo filled: its release
      // would count against the command measured.
      rig.apply(CommandKind::ProjectSceneNameUpdate{std::string("Scene 0 ") + probe.name}, grown::scene_scope(0));
      for (int i = 0; i < 21; ++i) {
        rig.discard();
        const std::size_t before = grown::heap_in_use();
        const double t0 = grown::cpu_ms();
        probe.apply(i);
        times.push_back(grown::cpu_ms() - t0);
        const std::size_t after = grown::heap_in_use();
        if (i == 0) {
          sent = rig.drain();
          held = grown::kb(before, after);
          weighed = static_cast<double>(rig.history_bytes().second) / 1e3;
        }
        rig.undo();
      }
      std::sort(times.begin(), times.end());
      const std::string name = probe.name;
      state.counters[name + " ms"] = times[times.size() / 2];
      state.counters[name + " records"] = static_cast<double>(sent.records);
      state.counters[name + " KB sent"] = static_cast<double>(sent.bytes) / 1e3;
      state.counters[name + " KB held"] = held;
      state.counters[name + " KB weighed"] = weighed;
    }
    rig.discard();
    state.counters["heap MB grown"] = grown::kb(start, grown::heap_in_use()) / 1e3;
    state.counters["project copy MB"] = static_cast<double>(rig.project_copy_bytes()) / 1e6;
    state.counters["history MB weighed"] = static_cast<double>(rig.history_bytes().first) / 1e6;
    rig.close();
    state.counters["heap MB closed"] = grown::kb(start, grown::heap_in_use()) / 1e3;
  }
}
BENCHMARK(BM_GrownProject)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Reading and writing a store-like document of about 5 MB through the buffered tree,
// compared in the same run with nlohmann::json's own parse and dump of the same text.
//
//   ./build/bench/tavmir-bench --benchmark_filter=Store
//
// "Read" is the text reader building the buffered tree plus the generic readers building
// the model; "ReadDirect" reads the model straight from the text.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tavmir_bench/store.hpp"
#include "tavmir_serde/json.hpp"

namespace {

namespace m = tavmir_bench::model;
using namespace tavmir_serde;

// A negative part is left out while zero is kept: id("media-", 3, 0) gives "media-3-0-5f0c1a2b".
// Equal arguments give equal ids, which is how make_store refers to objects without looking them
// up.
std::string id(const char* prefix, int a, int b = -1, int c = -1) {
  std::string s = prefix;
  s += std::to_string(a);
  if (b >= 0) s += "-" + std::to_string(b);
  if (c >= 0) s += "-" + std::to_string(c);
  return s + "-5f0c1a2b";
}

// Fully determined by its loop counters. 35 projects with 60 medias and 10 scenes each, and 5
// takes of 4 clips and 30 segments a scene, make 2100 medias, 7000 clips and 10500 segments.
// Changing a loop bound changes the document's size, and with it every timing.
m::Store make_store() {
  m::Store store;
  for (int p = 0; p < 35; ++p) {
    m::Project project;
    project.id = id("project-", p);
    // The quotes need escaping in JSON and the three \x bytes are a UTF-8 dash. The space after
    // \x94 matters: a hex digit there would be read as part of the escape.
    project.name = "Project \"" + std::to_string(p) + "\" \xE2\x80\x94 weekly update";
    project.created_at = 1700000000.125 + p;
    project.storage = m::StorageStatus::Saved;
    project.tags = {{"team", "video"}, {"owner", "someone@example.com"}};
    for (int md = 0; md < 60; ++md) {
      m::Media media;
      media.id = id("media-", p, md);
      media.kind = md % 3 == 0 ? m::MediaKind::Audio : m::MediaKind::Video;
      media.path = "/home/user/Videos/Tavmir/" + project.id + "/medias/" + media.id + ".mp4";
      // Both branches name MediaStatus because the conditional operator needs one common type.
      // Medias 0, 7, 14 and 21 recover at 0, 0.75, 0.5 and 0.25.
      media.status = md % 7 == 0 ? m::MediaStatus(m::MediaStatus::Recovering{0.25 * (md % 4)})
                                 : m::MediaStatus(m::MediaStatus::Ready{});
      media.duration = 12.5 + md * 0.333;
      if (media.kind == m::MediaKind::Video) {
        media.width = 1920;
        media.height = 1080;
        // One layer leaves the last field unset and the other sets it, so both forms of the
        // optional occur. Audio medias keep the defaults for size and layers.
        media.layers = {m::Layer{0, 0, 1920, 1080, 0, std::nullopt}, m::Layer{1500, 800, 320, 240, 16, true}};
      }
      project.medias.emplace(media.id, std::move(media));
    }
    for (int s = 0; s < 10; ++s) {
      m::Scene scene;
      scene.id = id("scene-", p, s);
      scene.name = "Scene " + std::to_string(s);
      // Multiplied first, then reduced: scenes 0, 1, 2 and 3 get "a0", "a919", "a838" and "a757",
      // so seq does not follow the order of creation.
      scene.seq = "a" + std::to_string(s * 7919 % 1000);
      if (s % 2 == 0) scene.script = "Hello and welcome.\nToday we look at the timeline, the takes and the clips.";
      for (int t = 0; t < 5; ++t) {
        m::Take take;
        take.id = id("take-", p, s, t);
        take.name = "Take " + std::to_string(t);
        take.created_at = 1700000100.5 + t;
        for (int c = 0; c < 4; ++c) {
          // The media index is at most 9 * 5 + 4 + 3 = 52, so the clip always names one of the
          // project's 60 medias. The clip id leaves out p, so the same clip ids recur in every
          // project.
          m::Clip clip{id("clip-", s, t, c), id("media-", p, (s * 5 + t + c) % 60), 0.04 * c, 10.0 + c, c != 3};
          take.clips.emplace(clip.id, std::move(clip));
        }
        // Needs the clips filled in, and must come before take is moved into the scene.
        take.preview_clip = take.clips.begin()->first;
        scene.takes.emplace(take.id, std::move(take));
      }
      for (int g = 0; g < 30; ++g) {
        m::Segment seg;
        seg.id = id("segment-", p, s, g);
        seg.start = g * 2.5;
        seg.duration = 2.5;
        if (g % 3 == 2) {
          seg.kind = m::SegmentKind::Layout{"ScreenWithCameraCorner"};
        } else if (g % 3 == 1) {
          // g % 5 picks one of the scene's five takes, and clip 0 exists in each, so the reference
          // resolves. The ids must be built from the same arguments as above.
          seg.kind = m::SegmentKind::AudioClip{scene.id, id("take-", p, s, g % 5), id("clip-", s, g % 5, 0), 1.5, 0.8};
        } else {
          seg.kind = m::SegmentKind::VideoClip{scene.id, id("take-", p, s, g % 5), id("clip-", s, g % 5, 0), 1.5,
                                               std::nullopt};
        }
        seg.edited = g % 2 == 0;
        seg.order = g;
        seg.created_at = 1700000200.75;
        // Segments 0, 4, 8 and so on up to 28 get a group, each its own; the others leave it
        // unset.
        if (g % 4 == 0) seg.group = id("group-", g);
        scene.timeline.segments.emplace(seg.id, std::move(seg));
      }
      // Reads scene.id, so it has to run before scene is moved away on the next line.
      project.timeline_selection.push_back(m::Selection{scene.id, id("segment-", p, s, 0)});
      project.scenes.emplace(scene.id, std::move(scene));
    }
    // Likewise, project.id is copied here before project is moved into the map.
    store.recent.push_back(project.id);
    store.projects.emplace(project.id, std::move(project));
  }
  return store;
}

// Serialized once, on the first call; later calls return the same string.
const std::string& document() {
  static const std::string text = to_text(make_store());
  return text;
}

// Read and write rates both use the size of document(), so they can be compared directly. Call it
// after the loop, once the iteration count is final.
void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document().size()));
  state.counters["doc_bytes"] = static_cast<double>(document().size());
}

void Store_Read(benchmark::State& state) {
  for (auto _ : state) {
    m::Store s = from_content<m::Store>(json_reader::parse_content(document()));
    benchmark::DoNotOptimize(s);
  }
  report(state);
}

void Store_ReadDirect(benchmark::State& state) {
  for (auto _ : state) {
    m::Store s = json_reader::from_str<m::Store>(document());
    benchmark::DoNotOptimize(s);
  }
  report(state);
}

void Store_BufferedTreeOnly(benchmark::State& state) {
  for (auto _ : state) {
    // The first half of Store_Read alone; the gap between the two is roughly the cost of building
    // the model from the tree.
    Content c = json_reader::parse_content(document());
    benchmark::DoNotOptimize(c);
  }
  report(state);
}

void Store_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(document());
    benchmark::DoNotOptimize(j);
  }
  report(state);
}

void Store_Write(benchmark::State& state) {
  // The model is prepared outside the loop, so reading it is not timed.
  const m::Store s = json_reader::from_str<m::Store>(document());
  for (auto _ : state) {
    std::string text = to_text(s);
    benchmark::DoNotOptimize(text);
  }
  report(state);
}

void Store_WriteValue(benchmark::State& state) {
  const m::Store s = json_reader::from_str<m::Store>(document());
  for (auto _ : state) {
    nlohmann::json j;
    to_value(s, j);
    // Goes on from the tree to text, so the time covers both steps and compares with Store_Write,
    // which has no nlohmann tree in between.
    std::string text = value_to_text(j);
    benchmark::DoNotOptimize(text);
  }
  report(state);
}

void Store_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(document());
  for (auto _ : state) {
    std::string text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  report(state);
}

BENCHMARK(Store_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(Store_ReadDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(Store_BufferedTreeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(Store_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(Store_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(Store_WriteValue)->Unit(benchmark::kMillisecond);
BENCHMARK(Store_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

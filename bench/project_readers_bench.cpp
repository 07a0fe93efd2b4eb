// Reading the payload of "project.create" for a large project: 1 000 scenes with scripts,
// 2 takes of 3 clips each (6 000 clips and medias), 10 000 timeline segments of every kind
// and 3 project sources; about 9 MB of text. Compared in the same run with nlohmann::json's
// own parse of the same text.
//
//   ./build/bench/tavmir-bench --benchmark_filter=ProjectCreate
//
// "Buffered" is the text reader building the buffered tree plus the generic readers taking
// the project out of it, as commands are read; "Value" parses a JSON value and reads the
// project from it; "NlohmannParse" is the parse alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/project.hpp"

namespace {

using namespace tavmir_store;

constexpr int kScenes = 1000;
constexpr int kTakes = 2;
constexpr int kClips = 3;
constexpr int kSegmentsPerScene = 10;

std::string id(const char* prefix, int n) { return prefix + std::to_string(n) + "-6f1d2c3b-8a4e-4c1d"; }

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

SceneTimelineSegmentKind segment_kind(int g, const std::string& scene, const std::string& take, const std::string& clip) {
  switch (g % 4) {
    case 0:
      return SceneTimelineSegmentKind::VideoClip{scene, take, clip, 0.5 * g, "collapse-1", VideoContentKind::Screen};
    case 1:
      return SceneTimelineSegmentKind::AudioClip{
          scene, take, clip, 0.5 * g, std::nullopt, 0.8, 0.25, NoiseCancellingMode::Quality, AudioContentKind::Microphone};
    case 2: {
      LayoutSource camera{VideoContentKind::Camera, 0};
      LayoutSource screen{VideoContentKind::Screen, 0};
      return SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::ScreenWithCameraCorner{screen, camera}}};
    }
    default:
      return SceneTimelineSegmentKind::ScreenZoom{
          ScreenZoom{2.0, ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.25, 0.75}}}};
  }
}

Project make_project() {
  Project project{};
  project.id = "project-1";
  project.name = "A large project";
  for (int s = 0; s < 3; ++s) {
    ProjectSource source{};
    source.id = id("source-", s);
    source.seq.value = "O" + std::to_string(s) + "ab";
    source.name = s == 0 ? "Camera" : s == 1 ? "Microphone" : "Screen";
    source.kind = s == 0 ? SourceKind{SourceKind::Camera{}}
                         : s == 1 ? SourceKind{SourceKind::Microphone{}} : SourceKind{SourceKind::Screen{false}};
    source.enabled = true;
    source.preferred_source_affinities = {"usb-0000:00:14.0-1", "HD Webcam"};
    if (s == 0) source.preferred_source_configuration = SourceConfiguration::Camera{1920, 1080, 30.0};
    project.sources[source.id] = source;
  }
  int clip_number = 0;
  for (int s = 0; s < kScenes; ++s) {
    Scene scene{};
    scene.id = id("scene-", s);
    scene.seq.value = "O" + std::to_string(s);
    scene.name = "Scene " + std::to_string(s);
    scene.script = script(s);
    std::string last_take, last_clip;
    for (int t = 0; t < kTakes; ++t) {
      Take take{};
      take.id = id("take-", s * kTakes + t);
      take.started_at = 1700000000.125 + s;
      take.ended_at = 1700000030.5 + s;
      for (int c = 0; c < kClips; ++c, ++clip_number) {
        Media media{};
        media.id = id("media-", clip_number);
        media.kind = c == 1 ? MediaKind::Audio : MediaKind::Video;
        media.status = MediaStatus::Ready{};
        media.source = id("capture-", c);
        media.project_source = id("source-", c);
        media.duration = 30.375;
        if (c == 1) {
          Transcription transcription;
          TranscriptionSegment segment;
          for (int w = 0; w < 8; ++w) segment.tokens.push_back({" word" + std::to_string(w), w * 0.5, w * 0.5 + 0.4});
          transcription.segments.push_back(segment);
          media.transcription_status = TranscriptionStatus::Success{transcription};
        }
        media.location = "/home/user/Videos/Tavmir/project-1/medias/" + media.id + ".mp4";
        project.medias[media.id] = media;
        Clip clip{};
        clip.id = id("clip-", clip_number);
        clip.media = media.id;
        clip.source = media.project_source;
        clip.duration = 30.375;
        take.clips[clip.id] = clip;
        last_clip = clip.id;
      }
      last_take = take.id;
      scene.takes[take.id] = take;
    }
    for (int g = 0; g < kSegmentsPerScene; ++g) {
      SceneTimelineSegment segment{};
      segment.id = id("segment-", s * kSegmentsPerScene + g);
      segment.start = 2.5 * g;
      segment.duration = 2.5;
      segment.kind = segment_kind(g, scene.id, last_take, last_clip);
      segment.edited = g % 2 == 0;
      segment.group = "group-" + std::to_string(s);
      segment.created_at = 1700000000.25 + g;
      scene.timeline.segments[segment.id] = segment;
    }
    project.scenes[scene.id] = scene;
  }
  return project;
}

const std::string& payload() {
  static const std::string text = R"({"kind":"project.create","project":)" + tavmir_serde::to_text(make_project()) + "}";
  return text;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload().size()));
  state.counters["doc_bytes"] = static_cast<double>(payload().size());
}

void ProjectCreate_Buffered(benchmark::State& state) {
  for (auto _ : state) {
    tavmir_serde::Content c = tavmir_serde::json_reader::parse_content(payload());
    // The payload's other entries beside the tag, as the command reader hands them on.
    for (auto& e : c.as_object()) {
      if (e.key != "project") continue;
      Project p = tavmir_serde::from_content<Project>(std::move(e.value));
      benchmark::DoNotOptimize(p);
    }
  }
  report(state);
}

void ProjectCreate_Value(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json v;
    tavmir_serde::json_reader::parse_value(payload(), v);
    Project p = tavmir_serde::from_value<Project>(std::move(v["project"]));
    benchmark::DoNotOptimize(p);
  }
  report(state);
}

void ProjectCreate_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(payload());
    benchmark::DoNotOptimize(j);
  }
  report(state);
}

BENCHMARK(ProjectCreate_Buffered)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectCreate_Value)->Unit(benchmark::kMillisecond);
BENCHMARK(ProjectCreate_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

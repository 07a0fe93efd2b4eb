// Reading the commands that a page sends while the user edits a project: timeline selection
// updates (a click replaces the selection, a shift-click adds to it), changes of the selected
// segments (volume, zoom and layout of the selection), timeline edits (split, move, trims,
// cuts, deletions) and script updates of a scene of twenty paragraphs, each in its envelope
// with scope and interaction id. A mix of 80 command texts, eight of each kind, read in turn.
//
//   ./build/bench/tavmir-bench --benchmark_filter=EditingCommands
//
// "Value" is the page path: the text parsed into a JSON value, the command read from it.
// "Buffered" parses into the buffered tree and reads from it; "Text" reads the command
// straight from the text; "NlohmannParse" is nlohmann::json's parse of the same texts alone.
// items_per_second is commands per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"

namespace {

using namespace tavmir_store;

TimelinePosition at(int scene, double time) { return TimelinePosition::Relative{"scene-" + std::to_string(scene), time}; }

std::vector<TimelineSelection> selection(int n, int first) {
  std::vector<TimelineSelection> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"scene-" + std::to_string(first % 5), "segment-" + std::to_string(first + i) + "-6f1d2c3b-8a4e"});
  }
  return out;
}

TimelineRange range(int scene, double from, double to) { return TimelineRange{at(scene, from), at(scene, to), std::nullopt}; }

tavmir_rich_text::RichText script(int edit) {
  tavmir_rich_text::RichText text;
  for (int p = 0; p < 20; ++p) {
    tavmir_rich_text::TextNode node{};
    node.text = "Paragraph " + std::to_string(p) + ": what we show in this part of the scene, and why it matters" +
                (p == edit % 20 ? " (edited " + std::to_string(edit) + ")" : std::string("."));
    tavmir_rich_text::ParagraphNode paragraph{};
    paragraph.content.push_back(tavmir_rich_text::InlineNode::Text{node});
    text.content.push_back(tavmir_rich_text::BlockNode::Paragraph{paragraph});
  }
  return text;
}

constexpr int kKinds = 10;

CommandKind command(int i) {
  switch (i % kKinds) {
    case 0:
      return CommandKind::ProjectTimelineSelectionUpdate{selection(1 + i % 3, i), std::nullopt};
    case 1:
      return CommandKind::ProjectTimelineSelectionAdd{selection(1, i)};
    case 2:
      return CommandKind::ProjectTimelineAudioVolumeUpdate{0.5 + 0.01 * i, selection(2, i)};
    case 3: {
      ScreenZoomUpdate zoom{};
      zoom.zoom_factor = 1.5 + 0.125 * (i % 4);
      zoom.focus_point = ScreenZoomFocusPoint::Position{0.25, 0.75};
      return CommandKind::ProjectTimelineScreenZoomUpdateForSelection{selection(1, i), zoom};
    }
    case 4: {
      LayoutUpdate layout{};
      layout.layout_kind = LayoutKind::ScreenWithCameraCorner{LayoutSource{VideoContentKind::Screen, 0},
                                                              LayoutSource{VideoContentKind::Camera, 1}};
      return CommandKind::ProjectTimelineLayoutUpdateForSelection{selection(3, i), layout};
    }
    case 5:
      return CommandKind::ProjectTimelineSplit{at(i % 5, 12.25 + i), selection(1, i)};
    case 6:
      return CommandKind::ProjectTimelineMove{at(i % 5, 3.5 * i), selection(2, i)};
    case 7:
      return CommandKind::ProjectTimelineClipLeftTrim{range(i % 5, 1.0, 2.5), selection(1, i), std::nullopt};
    case 8:
      return i % (2 * kKinds) == 8
                 ? CommandKind(CommandKind::ProjectTimelineCutRange{range(i % 5, 4.0, 6.5), std::nullopt, true})
                 : CommandKind(CommandKind::ProjectTimelineDelete{selection(2, i), true});
    default:
      return CommandKind::ProjectSceneScriptUpdate{script(i)};
  }
}

// The texts of the mix, as pages write them: the envelope with the command's scope.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 8 * kKinds; ++i) {
      GenericCommand c;
      c.kind = command(i);
      if (i % kKinds == kKinds - 1) {  // the script of a scene
        c.scope = Scope::Scene{SceneScope{"project-1", "scene-" + std::to_string(i % 5)}};
      } else {
        c.scope = Scope::Project{ProjectScope{"project-1"}};
      }
      c.interaction = static_cast<std::uint32_t>(100 + i);
      c.source_window = 1;
      out.push_back(tavmir_serde::to_text(c));
    }
    return out;
  }();
  return all;
}

void report(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (const auto& t : texts()) bytes += static_cast<std::int64_t>(t.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}

void EditingCommands_Value(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      nlohmann::json v;
      tavmir_serde::json_reader::parse_value(t, v);
      GenericCommand c = tavmir_serde::from_value<GenericCommand>(std::move(v));
      benchmark::DoNotOptimize(c);
    }
  }
  report(state);
}

void EditingCommands_Buffered(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      GenericCommand c = tavmir_serde::from_content<GenericCommand>(tavmir_serde::json_reader::parse_content(t));
      benchmark::DoNotOptimize(c);
    }
  }
  report(state);
}

void EditingCommands_Text(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      GenericCommand c = tavmir_serde::json_reader::from_str<GenericCommand>(t);
      benchmark::DoNotOptimize(c);
    }
  }
  report(state);
}

void EditingCommands_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      nlohmann::json j = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(j);
    }
  }
  report(state);
}

BENCHMARK(EditingCommands_Value)->Unit(benchmark::kMicrosecond);
BENCHMARK(EditingCommands_Buffered)->Unit(benchmark::kMicrosecond);
BENCHMARK(EditingCommands_Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(EditingCommands_NlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace

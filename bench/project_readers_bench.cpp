// Reading the payload of "project.create" for the large project of large_project.hpp
// (about 9 MB of text). Compared in the same run with nlohmann::json's own parse of the
// same text.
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

#include "large_project.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/project.hpp"

namespace {

using namespace tavmir_store;

const std::string& payload() {
  static const std::string text =
      R"({"kind":"project.create","project":)" + tavmir_serde::to_text(tavmir_bench::make_large_project()) + "}";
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

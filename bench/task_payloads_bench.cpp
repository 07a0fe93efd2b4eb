// Reading the arguments of a video export for the large project of large_project.hpp from a
// worker message, against reading the same project from the same JSON value.
//
//   ./build/bench/tavmir-bench --benchmark_filter=TaskPayload
//
// In a message the payload is a JSON value, whose keys sort: "output_path",
// "preferred_video_encoder" and "project" come before "type", so all of them, the whole
// project included, are set aside as a buffered tree before the record is known, and the
// project is read from there. "ProjectFromValue" reads the project straight from its value.
// Each iteration takes a fresh copy of the value outside the timing.

#include <benchmark/benchmark.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "large_project.hpp"
#include "tasks/payloads.hpp"
#include "tavmir_serde/json.hpp"

namespace {

using tavmir::tasks::export_video::ExportVideoTaskArgs;

const nlohmann::json& message() {
  static const nlohmann::json v = [] {
    tavmir::tasks::register_payloads();
    const auto args = tavmir_task::make_args(ExportVideoTaskArgs{
        tavmir_bench::make_large_project(), "/videos/export.mp4", tavmir_store::VideoEncoderKind::Hardware});
    nlohmann::json out;
    tavmir_serde::to_value(args, out);
    return out;
  }();
  return v;
}

void TaskPayload_ExportVideoArgsFromMessage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json v = message();
    state.ResumeTiming();
    tavmir_task::TaskArgsPtr args = tavmir_serde::from_value<tavmir_task::TaskArgsPtr>(std::move(v));
    benchmark::DoNotOptimize(args);
  }
}

void TaskPayload_ProjectFromValue(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json v = message().at("project");
    state.ResumeTiming();
    tavmir_store::Project project = tavmir_serde::from_value<tavmir_store::Project>(std::move(v));
    benchmark::DoNotOptimize(project);
  }
}

}  // namespace

BENCHMARK(TaskPayload_ExportVideoArgsFromMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskPayload_ProjectFromValue)->Unit(benchmark::kMillisecond);

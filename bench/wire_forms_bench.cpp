// The store on the wire, against nlohmann::json's dump of an equal tree in the same run:
//
//   ./build/bench/tavmir-bench --benchmark_filter=WireForms
//
// - Store: a snapshot (the large project: 1 000 scenes, 10 000 segments, 6 000 media;
//   200 notifications whose actions carry commands) written as a JSON value and printed,
//   as a page receives it; against the dump of that same value.
// - Store read back: that printed snapshot parsed and read with `from_value`, as a service
//   receives it; against nlohmann's parse of the same text alone (reading comes on top).
// - Project: the project as compact text (the export task's argument text and hash input).
// - Patches: a batch of 1 000 numbered patch records, as text and as a printed value.
// - Page texts: the StoreSnapshot and StorePatch events as pages receive them, written
//   straight (the same bytes as the printed value); the scripts of one event for 1 and 8
//   windows' followers (one written, the rest shared).
// - Store read directly: the printed snapshot read by the direct text reader, no tree; and
//   the snapshot's text as a service receives it (the envelope's compact text, fields in
//   declaration order, tags first) read the same way, against nlohmann's parse of that text.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "large_project.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/model_store.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_window_host/event.hpp"

namespace {

using namespace tavmir_store;

const store::Store& large_store() {
  static const store::Store s = [] {
    store::Store out;
    out.patch_sequence = 12345;
    Project project = tavmir_bench::make_large_project();
    const std::string project_id = project.id;
    out.root.projects.emplace(project_id, std::move(project));
    for (int n = 0; n < 200; ++n) {
      Notification notification;
      notification.id = tavmir_bench::large_id("notification-", n);
      notification.title = "Export finished";
      notification.description = "The video of \"" + project_id + "\" is ready.";
      notification.progress = n % 3 == 0 ? std::optional<double>(0.5) : std::nullopt;
      GenericCommand open;
      open.kind = CommandKind::RequestProjectOpen{"/videos/" + std::to_string(n) + ".tvproj", std::nullopt, false};
      GenericCommand close;
      close.kind = CommandKind::NotificationClose{};
      close.scope = Scope{Scope::Notification{NotificationScope{notification.id}}};
      notification.actions.push_back({"Open", tavmir_serde::Box<GenericCommand>(open), true, std::nullopt});
      notification.actions.push_back({"Dismiss", tavmir_serde::Box<GenericCommand>(close), std::nullopt, true});
      out.root.app.notifications.emplace(notification.id, std::move(notification));
    }
    return out;
  }();
  return s;
}

const std::vector<store::GenericPatchRecord>& patch_batch() {
  static const std::vector<store::GenericPatchRecord> records = [] {
    const Project& project = large_store().root.projects.begin()->second;
    std::vector<GenericPatch> patches;
    for (const auto& [scene_id, scene] : project.scenes) {
      ScenePatch rename;
      rename.name.emplace("Scene " + scene_id);
      patches.push_back({PatchKind::Scene{rename}, Scope::Scene{SceneScope{project.id, scene_id}}});
      if (patches.size() == 1000) break;
    }
    return store::number_patches(0, std::move(patches));
  }();
  return records;
}

template <class T>
nlohmann::json value_of(const T& v) {
  nlohmann::json out;
  tavmir_serde::to_value(v, out);
  return out;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void WireForms_StoreValueAndText(benchmark::State& state) {
  const store::Store& s = large_store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json value;
    tavmir_serde::to_value(s, value);
    std::string text = tavmir_serde::value_to_text(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

// The two halves apart: building the value, and printing a built one.
void WireForms_StoreValueOnly(benchmark::State& state) {
  const store::Store& s = large_store();
  for (auto _ : state) {
    nlohmann::json value;
    tavmir_serde::to_value(s, value);
    benchmark::DoNotOptimize(value);
  }
}

void WireForms_StoreTextOfValue(benchmark::State& state) {
  const nlohmann::json value = value_of(large_store());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tavmir_serde::value_to_text(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

void WireForms_StoreNlohmannDump(benchmark::State& state) {
  const nlohmann::json value = value_of(large_store());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

const std::string& large_store_text() {
  static const std::string text = tavmir_serde::value_to_text(value_of(large_store()));
  return text;
}

const std::string& service_store_text() {
  static const std::string text = tavmir_serde::to_text(large_store());
  return text;
}

void WireForms_StoreReadServiceText(benchmark::State& state) {
  const std::string& text = service_store_text();
  for (auto _ : state) {
    store::Store s = tavmir_serde::json_reader::from_str<store::Store>(text);
    benchmark::DoNotOptimize(s);
  }
  report(state, text.size());
}

void WireForms_ServiceTextNlohmannParse(benchmark::State& state) {
  const std::string& text = service_store_text();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  report(state, text.size());
}

void WireForms_StoreParseAndRead(benchmark::State& state) {
  const std::string& text = large_store_text();
  for (auto _ : state) {
    store::Store s = tavmir_serde::from_value<store::Store>(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(s);
  }
  report(state, text.size());
}

void WireForms_StoreNlohmannParse(benchmark::State& state) {
  const std::string& text = large_store_text();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  report(state, text.size());
}

void WireForms_ProjectText(benchmark::State& state) {
  const Project& project = large_store().root.projects.begin()->second;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tavmir_serde::to_text(project);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

// The equal tree of the compact text, keys in declaration order as the text has them.
void WireForms_ProjectNlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(tavmir_serde::to_text(large_store().root.projects.begin()->second));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

void WireForms_PatchBatchText(benchmark::State& state) {
  const auto& records = patch_batch();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tavmir_serde::to_text(records);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

void WireForms_PatchBatchValueAndText(benchmark::State& state) {
  const auto& records = patch_batch();
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json value;
    tavmir_serde::to_value(records, value);
    std::string text = tavmir_serde::value_to_text(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

void WireForms_PatchBatchNlohmannDump(benchmark::State& state) {
  const nlohmann::json value = value_of(patch_batch());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

using tavmir_window::manager::EventScripts;
using tavmir_window::manager::MainEventPayload;

void WireForms_StorePageText(benchmark::State& state) {
  const auto snapshot = std::make_shared<const store::Store>(large_store());
  const MainEventPayload event{MainEventPayload::StoreSnapshot{snapshot}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = event.to_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

void WireForms_PatchBatchPageText(benchmark::State& state) {
  const MainEventPayload event{MainEventPayload::StorePatch{patch_batch()}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = event.to_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  report(state, bytes);
}

// One event for `windows` followers, each asking for its script, as send_event does.
void page_scripts(benchmark::State& state, const MainEventPayload& event) {
  const int windows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    EventScripts scripts;
    for (int w = 0; w < windows; ++w) benchmark::DoNotOptimize(scripts.script_of(event));
  }
}

void WireForms_PatchBatchPageScripts(benchmark::State& state) {
  page_scripts(state, MainEventPayload{MainEventPayload::StorePatch{patch_batch()}});
}

void WireForms_StorePageScripts(benchmark::State& state) {
  static const auto origin = std::make_shared<int>(0);
  const auto snapshot = std::make_shared<const store::Store>(large_store());
  page_scripts(state, MainEventPayload{MainEventPayload::StoreSnapshot{snapshot, origin}});
}

void WireForms_StoreReadText(benchmark::State& state) {
  const std::string& text = large_store_text();
  for (auto _ : state) {
    store::Store s = tavmir_serde::json_reader::from_str<store::Store>(text);
    benchmark::DoNotOptimize(s);
  }
  report(state, text.size());
}

BENCHMARK(WireForms_StoreValueAndText)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StorePageText)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StorePageScripts)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StoreReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StoreReadServiceText)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_ServiceTextNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_PatchBatchPageText)->Unit(benchmark::kMicrosecond);
BENCHMARK(WireForms_PatchBatchPageScripts)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(WireForms_StoreValueOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StoreTextOfValue)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StoreNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StoreParseAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_StoreNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_ProjectText)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_ProjectNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(WireForms_PatchBatchText)->Unit(benchmark::kMicrosecond);
BENCHMARK(WireForms_PatchBatchValueAndText)->Unit(benchmark::kMicrosecond);
BENCHMARK(WireForms_PatchBatchNlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace

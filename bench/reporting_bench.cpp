// What crash reports and usage events cost the code that raises them:
// - an info line through the facade into a log file, with the crash-report client's
//   breadcrumb recorder on (every line also goes into the thread's ring of 100) against off;
// - `tavmir_analytics::capture` from four threads against a bare non-blocking send of the
//   same event on a queue of the same size, each drained by one consumer thread.
// Nothing leaves the process: the client's collector is a closed loopback port and no
// report is raised; analytics runs as outside production (events received and dropped).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_analytics/analytics.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/logger.hpp"
#include "tavmir_log/logger/file.hpp"

namespace fs = std::filesystem;

namespace {

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavmir-reporting-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// Counts the error lines: a capture refused by a full queue logs one.
struct ErrorCount final : tavmir_log::Sink {
  std::atomic<std::int64_t> errors{0};
  bool enabled(const tavmir_log::Metadata&) const override { return true; }
  void log(const tavmir_log::Record& record) override {
    if (record.metadata.level == tavmir_log::Level::Error) ++errors;
  }
  void flush() override {}
};
ErrorCount* g_errors = nullptr;

// The process's logger as the program has it, minus the terminal: a log file and the
// breadcrumb output.
void install_logger() {
  static bool installed = [] {
    fs::path session = bench_dir().path / "1700000000";
    fs::create_directories(session);
    tavmir_log::logger::LoggerConfig config;
    config.level = tavmir_log::LevelFilter::Info;
    config.name = "bench";
    std::vector<std::unique_ptr<tavmir_log::Sink>> outputs;
    outputs.push_back(tavmir_log::logger::file::create_unique_log_file(config.level, config.name, session));
    outputs.push_back(std::make_unique<tavmir_log::logger::BreadcrumbOutput>());
    auto errors = std::make_unique<ErrorCount>();
    g_errors = errors.get();
    outputs.push_back(std::move(errors));
    tavmir_log::set_max_level(config.level);
    tavmir_log::set_sink(std::make_unique<tavmir_log::logger::Logger>(config, std::move(outputs)));
    return true;
  }();
  (void)installed;
}

void info_lines(benchmark::State& state, bool recorder) {
  install_logger();
  std::optional<tavmir_error_reporting::ErrorReportingGuard> guard;
  if (recorder) {
    tavmir_error_reporting::ErrorReportingConfig config;
    config.release = "0.9.2";
    config.service = "bench";
    config.enabled = true;
    config.dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";
    guard = tavmir_error_reporting::init(config);
    if (!guard) state.SkipWithError("the crash-report client did not start");
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    tavmir_log::info("tavmir::process::main::runtime", "Project {} saved to \"{}\" in {} ms", i, "/home/someone/Demo",
                     42);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InfoLineBreadcrumbsOff(benchmark::State& state) { info_lines(state, false); }
void BM_InfoLineBreadcrumbsOn(benchmark::State& state) { info_lines(state, true); }

const std::vector<tavmir_analytics::Property> kProperties{{"source", "toolbar"}, {"project_kind", "screen"}};

void BM_AnalyticsCapture(benchmark::State& state) {
  static bool started = [] {
    install_logger();
    tavmir_analytics::AnalyticsConfig config;
    config.app_version = "0.9.2";
    config.not_production = true;
    tavmir_analytics::init(config);
    return true;
  }();
  (void)started;
  const std::int64_t errors_before = g_errors->errors.load();
  for (auto _ : state) tavmir_analytics::capture("project.export_video.requested", kProperties);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["refused"] = static_cast<double>(g_errors->errors.load() - errors_before);
}

// The same event built and offered to a queue of the same bound, drained by one thread.
struct BareQueue {
  tavmir_async::mpsc::Sender<tavmir_analytics::AnalyticsEvent> sender;
  std::atomic<std::int64_t> refused{0};
  std::thread consumer;
  static BareQueue& get() {
    static BareQueue* queue = [] {
      auto [tx, rx] = tavmir_async::mpsc::channel<tavmir_analytics::AnalyticsEvent>(tavmir_analytics::kQueueCapacity);
      auto* made = new BareQueue{std::move(tx), {0}, std::thread{}};
      made->consumer = std::thread([rx = std::move(rx)]() mutable {
        while (rx.blocking_recv()) {
        }
      });
      made->consumer.detach();
      return made;
    }();
    return *queue;
  }
};

void BM_BareTrySend(benchmark::State& state) {
  BareQueue& queue = BareQueue::get();
  const std::int64_t refused_before = queue.refused.load();
  for (auto _ : state) {
    tavmir_analytics::AnalyticsEvent event{"desktop." + std::string("project.export_video.requested"), kProperties};
    if (!queue.sender.try_send(std::move(event)).ok()) ++queue.refused;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["refused"] = static_cast<double>(queue.refused.load() - refused_before);
}

}  // namespace

BENCHMARK(BM_InfoLineBreadcrumbsOff);
BENCHMARK(BM_InfoLineBreadcrumbsOn);
BENCHMARK(BM_AnalyticsCapture)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareTrySend)->Threads(4)->UseRealTime();

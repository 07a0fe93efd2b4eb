// The logging hot path: one record through the facade into the process's log file, against
// writing the same JSON lines with a plain buffered fwrite. The log file is written without
// buffering on purpose (nothing may be lost when the process dies), so this measures what
// that costs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tavmir_log/log.hpp"
#include "tavmir_log/log_line.hpp"
#include "tavmir_log/logger.hpp"
#include "tavmir_log/logger/file.hpp"

namespace fs = std::filesystem;

namespace {

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavmir-log-bench-XXXXXX").string();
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

// The facade's sink for this process: a logger whose only output is a log file.
void install_file_logger() {
  static bool installed = [] {
    fs::path session = bench_dir().path / "1700000000";
    fs::create_directories(session);
    tavmir_log::logger::LoggerConfig config;
    config.level = tavmir_log::LevelFilter::Info;
    config.name = "bench";
    std::vector<std::unique_ptr<tavmir_log::Sink>> outputs;
    outputs.push_back(tavmir_log::logger::file::create_unique_log_file(config.level, config.name, session));
    tavmir_log::set_max_level(config.level);
    tavmir_log::set_sink(std::make_unique<tavmir_log::logger::Logger>(config, std::move(outputs)));
    return true;
  }();
  (void)installed;
}

void BM_LogRecordToFile(benchmark::State& state) {
  install_file_logger();
  std::int64_t i = 0;
  for (auto _ : state) {
    tavmir_log::info("tavmir::process::main::runtime", "Project {} saved to \"{}\" in {} ms", i, "/home/someone/Demo",
                     42);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainBufferedFwrite(benchmark::State& state) {
  fs::path file = bench_dir().path / "plain.log";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::string line;
  std::int64_t i = 0;
  for (auto _ : state) {
    line.clear();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string message = fmt::format("Project {} saved to \"{}\" in {} ms", i, "/home/someone/Demo", 42);
    tavmir_log::append_record_line(line, now, 3, message);
    std::fwrite(line.data(), 1, line.size(), f);
    ++i;
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogRecordToFile);
BENCHMARK(BM_PlainBufferedFwrite);

// A 64 MiB model file downloaded by the module actor into its temporary file, checked
// against its size and SHA-256 digest and moved into place, from the request to the
// reply, against a bare libcurl transfer of the same file into memory, both from the same
// local server:
//
//   ./build/bench/tavmir-bench --benchmark_filter=ModuleDownload

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "process/main/runtime/actors/module/actor.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace module = tavmir::process::main::runtime::actors::module;

// This is 67,108,864 bytes, a multiple of 8, so the eight-byte steps that fill the model in
// ModuleRig leave no tail of zeros.
constexpr std::size_t kSize = std::size_t{64} << 20;

struct ModuleRig {
  fs::path home = fs::temp_directory_path() / ("tavmir-module-bench-" + std::to_string(::getpid()));
  tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "module-bench"});
  tavmir_test_support::HttpServer server;
  std::string url;
  module::ModuleTable table;

  ModuleRig() {
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    std::string model(kSize, '\0');
    // A fixed seed gives the same bytes, and so the same digest, in each run.
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      const auto word = rng();
      std::memcpy(model.data() + i, &word, 8);
    }
    tavmir_test_support::write_file(home / "reference.bin", model);
    // The file is written and hashed before the buffer is moved into the server's answer below;
    // after that move the text can no longer be relied on.
    const std::string digest = module::file_sha256_hex(home / "reference.bin");
    url = server.url() + "/model.bin";
    server.on("GET", "/model.bin", tavmir_test_support::HttpAnswer{200, {}, std::move(model)});
    table = {{module::Module::WhisperModelGgmlSmallQ5, module::ModuleSource{url, digest, kSize}}};
  }
  ~ModuleRig() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // This has to be the place where the actor puts the finished file under XDG_DATA_HOME. If the
  // two differed, the removal before each round would find nothing, which is no error, and a later
  // round could meet a file already in place.
  fs::path path() const { return home / "tavmir" / "modules" / "whisper-model-ggml-small-q5_1.bin"; }
};

// Built on the first call, which both benchmarks make ahead of their loops, so writing, hashing
// and serving the model stay out of the timing.
ModuleRig& rig() {
  static ModuleRig r;
  return r;
}

// The table is taken by value: the coroutine owns its copy and can move it into the actor, while
// the rig's table stays whole for the next round.
tavmir_async::Task<fs::path> fetch(module::ModuleTable table) {
  // A new actor each time: a ready module is served from memory.
  auto actor = module::spawn(std::move(table));
  co_return co_await actor.get_module_path(module::Module::WhisperModelGgmlSmallQ5);
}

void ModuleDownloadAndVerify(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    state.PauseTiming();
    // In the first round there is nothing to remove, and fs::remove then just returns false.
    fs::remove(r.path());
    state.ResumeTiming();
    benchmark::DoNotOptimize(r.rt.block_on(fetch(r.table)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Wall time is used because this thread mostly waits in block_on while the runtime's workers do
// the download.
BENCHMARK(ModuleDownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t into_string(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Any other count would make libcurl stop the transfer with a write error.
  return size * count;
}

void ModuleDownloadBareCurl(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    std::string body;
    // Room for the whole file up front, so that appending the pieces never reallocates and copies
    // the body.
    body.reserve(kSize);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &into_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Without CURLOPT_FAILONERROR an HTTP error answer still gives CURLE_OK, so the size check is
    // what catches it. SkipWithError doesn't leave the body of the loop, so the handle is still
    // cleaned up.
    if (curl_easy_perform(curl) != CURLE_OK || body.size() != kSize) state.SkipWithError("transfer failed");
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(ModuleDownloadBareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

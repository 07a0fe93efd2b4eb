// The task cache on disk. Thumbnails served from the cache through the media resource
// service (the store lookup, the request and its hash, the cache key's file metadata, the
// cached file read and parsed, the answer) against plain reads of the same cache files; and a
// collection's scan of 10 000 entries that stay against readdir and lstat of the folder.
//
//   ./build-bench/bench/tavmir-task-cache-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/cache/actor.hpp"
#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "process/main/runtime/actors/media/actor.hpp"
#include "tasks/kinds.hpp"
#include "tasks/payloads.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/project.hpp"

namespace {

namespace fs = std::filesystem;
namespace actors = tavmir::process::main::runtime::actors;
using tavmir::tasks::compute_thumbnail::ComputeThumbnailTask;
using tavmir_async::Task;

constexpr int kThumbnails = 64;

fs::path temporary_folder() {
  char pattern[] = "/tmp/tavmir-cache-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

struct Served {
  tavmir_async::Runtime runtime = tavmir_async::Runtime::current_thread();
  fs::path dir = temporary_folder();
  tavmir_store::manager::StoreManager store;
  std::optional<actors::cache::CacheActorHandle> cache;
  std::optional<actors::media::MediaActorHandle> service;
  std::vector<fs::path> files;

  Served() {
    tavmir::tasks::register_kinds();
    fs::create_directories(dir / "medias");
    fs::create_directories(dir / "cache" / "v___prod" / "tasks");
    tavmir_store::Project project;
    project.id = "p";
    for (int i = 0; i < kThumbnails; ++i) {
      const std::string id = "m" + std::to_string(i);
      std::ofstream(dir / "medias" / (id + ".mp4")) << id;
      tavmir_store::Media media;
      media.id = id;
      media.location = (dir / "medias" / (id + ".mp4")).string();
      project.medias.emplace(id, media);
    }
    tavmir_store::GenericCommand open;
    open.kind = tavmir_store::CommandKind::ProjectCreate{project};
    runtime.block_on(store.apply_command(std::move(open)));
    auto [tx, rx] = tavmir_async::mpsc::channel<actors::cache::CacheMessage>(8);
    auto slot = std::make_shared<tavmir_async::Mutex<std::optional<fs::path>>>(dir / "cache" / "v___prod");
    cache.emplace(tx, slot);
    actors::task::TaskActorHandle tasks(std::make_shared<actors::task::TaskActorHandle::Shared>(
        tavmir_task::TaskManager(std::make_shared<actors::cache::CacheActorHandle>(*cache), {})));
    auto [media_tx, media_rx] = tavmir_async::mpsc::channel<actors::media::ResolveMedias>(1);
    service.emplace(store, tasks, media_tx);
    // A 20 KB picture per media, stored under the key the manager looks up.
    runtime.block_on(fill());
  }
  ~Served() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Task<void> fill() {
    for (int i = 0; i < kThumbnails; ++i) {
      const fs::path media = dir / "medias" / ("m" + std::to_string(i) + ".mp4");
      ComputeThumbnailTask::Args args{media, 0.0};
      const std::string key = *tavmir_task::cache_key(tavmir_task::hash<ComputeThumbnailTask>(args), media);
      ComputeThumbnailTask::Result result;
      result.thumbnail.bytes.assign(20000, 0x5a);
      result.thumbnail.width = 200;
      result.thumbnail.height = 112;
      co_await cache->set(key, tavmir_task::make_result(std::move(result)));
      files.push_back(dir / "cache" / "v___prod" / "tasks" / key);
    }
  }
};

Served& served() {
  static Served s;
  return s;
}

void BM_ThumbnailFromTheCacheThroughTheService(benchmark::State& state) {
  auto& s = served();
  int i = 0;
  for (auto _ : state) {
    tavmir_window::resource::ResourceRequest request{"thumbnail", {"p", "m" + std::to_string(i++ % kThumbnails)}};
    auto response = s.runtime.block_on(s.service->handle(std::move(request)));
    benchmark::DoNotOptimize(response);
  }
}

void BM_PlainReadOfTheCacheFile(benchmark::State& state) {
  auto& s = served();
  int i = 0;
  std::string bytes;
  for (auto _ : state) {
    const fs::path& file = s.files[i++ % kThumbnails];
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    benchmark::DoNotOptimize(::read(fd, bytes.data(), bytes.size()));
    ::close(fd);
  }
}

struct Entries {
  fs::path dir = temporary_folder();
  Entries() {
    fs::create_directories(dir / "tasks");
    for (int i = 0; i < 10000; ++i) std::ofstream(dir / "tasks" / std::to_string(i)) << "x";
  }
  ~Entries() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Entries& entries() {
  static Entries e;
  return e;
}

void BM_GcScanOf10000Entries(benchmark::State& state) {
  auto& e = entries();
  for (auto _ : state) {
    auto outcome = actors::cache::perform_cache_gc(e.dir, 1024, 10000);
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_ReaddirAndLstatOf10000Entries(benchmark::State& state) {
  auto& e = entries();
  const std::string folder = (e.dir / "tasks").string();
  for (auto _ : state) {
    DIR* d = ::opendir(folder.c_str());
    std::uint64_t total = 0;
    while (dirent* entry = ::readdir(d)) {
      struct stat st {};
      const std::string path = folder + "/" + entry->d_name;
      if (::lstat(path.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(BM_ThumbnailFromTheCacheThroughTheService);
BENCHMARK(BM_PlainReadOfTheCacheFile);
BENCHMARK(BM_GcScanOf10000Entries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirAndLstatOf10000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#pragma once

// The task manager: answers a request from the result cache (kinds whose results are cached),
// joins a running execution of an equal request (same hash), or hands it to the first
// executor that accepts it; returns the kind's result record. Copies share one manager.
//
// The cache is consulted only for kinds whose `kCacheResults` is true, under a key that
// depends on the request hash and on the size and modification time of the media file the
// result was computed from: a result never stands in for a job whose media changed, and an
// export is never "answered" by a file in the cache folder.
//
// An owning run whose caller stops waiting removes its entry and releases its slot empty at
// once: its joiners fail ("Deduplicated task result failed <kind>") and the next equal
// request executes afresh. A joining run is known by its id too, so that its own cancel ends
// its wait (`cancel`).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_async/sync.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_task/kind.hpp"
#include "tavmir_task/request.hpp"

namespace tavmir_task {

// The result cache (the cache actor in the program). No operation fails: a cache reports its
// own problems in its log.
class TaskCache {
 public:
  virtual ~TaskCache() = default;
  virtual tavmir_async::Task<std::optional<TaskResultPtr>> get(std::string key) = 0;
  virtual tavmir_async::Task<void> set(std::string key, TaskResultPtr result) = 0;
  virtual tavmir_async::Task<void> remove(std::string key) = 0;
};

// What a caller asks of one run beyond its request.
struct RunOptions {
  // Whoever waits cannot wait for ever (a page): an executor with a stall limit answers the
  // run with an error and ends its worker once it has made no progress for that long.
  bool stall_limited = false;
};

class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual bool accepts(const TaskRequest& request) const = 0;
  virtual tavmir_async::Task<TaskOutcome> execute(SharedTaskRequest request) = 0;
  // As execute, with the caller's options; an executor without limits ignores them.
  virtual tavmir_async::Task<TaskOutcome> execute_with(SharedTaskRequest request, RunOptions options) {
    (void)options;
    return execute(std::move(request));
  }
  // Throws TaskFailure.
  virtual tavmir_async::Task<void> reprioritize(TaskRequestId id, TaskPriority priority) = 0;
  virtual tavmir_async::Task<void> cancel(TaskRequestId id) = 0;
};

// The cache key of a request whose result depends on `media`: BLAKE3 hex of the request hash,
// the file's size and its modification time in nanoseconds. Nothing when the file's metadata
// cannot be read.
std::optional<std::string> cache_key(std::string_view hash, const std::filesystem::path& media);

class TaskManager {
 public:
  TaskManager(std::shared_ptr<TaskCache> cache, std::vector<std::shared_ptr<TaskExecutor>> executors);

  // Hash first (a failure spends no id), then the next id.
  template <TaskKind K>
  tavmir_async::Task<SharedTaskRequest> create_request(typename K::Args args, TaskPriority priority) {
    TaskArgsPtr erased = make_args(std::move(args));
    std::string hash = request_hash(K::kName, *erased);
    TaskRequestId id = co_await ids_.next();
    auto request = std::make_shared<TaskRequest>();
    request->id = id;
    request->kind = std::string(K::kName);
    request->args = std::move(erased);
    request->hash = std::move(hash);
    request->priority = priority;
    request->poisonous = K::kPoisonous;
    request->max_concurrency = K::kMaxConcurrency;
    co_return SharedTaskRequest(std::move(request));
  }

  // The kind's result, or a tavmir::Error (a TaskError inside as TaskFailure). The options
  // go to the executor with an owning run; a run that joins another takes that one's.
  template <TaskKind K>
  tavmir_async::Task<std::shared_ptr<const typename K::Result>> run(SharedTaskRequest request,
                                                                    RunOptions options = {}) {
    RunTraits traits{K::kName, [](const TaskResultPtr& r) { (void)downcast_result<K>(r); }, std::nullopt,
                     K::kCacheResults, options};
    if constexpr (K::kCacheResults) {
      if (const auto* args = payload_as<typename K::Args>(*request->args)) traits.media = K::cached_media(*args);
    }
    TaskResultPtr result = co_await run_request(std::move(request), std::move(traits));
    co_return downcast_result<K>(std::move(result));
  }

  // Cancels the request with this id: an owning request through its executor; a request that
  // joined an equal one's execution stops waiting and fails as cancelled, the execution going
  // on for the others. "Task not found: <id>" for any other id.
  tavmir_async::Task<void> cancel(TaskRequestId id);

  TaskRequestIdGenerator& ids() { return ids_; }

  struct RunTraits {
    std::string_view kind;
    void (*check)(const TaskResultPtr&);  // throws the typed view's error
    std::optional<std::filesystem::path> media;
    bool cache_results = false;
    RunOptions options{};
  };
  tavmir_async::Task<TaskResultPtr> run_request(SharedTaskRequest request, RunTraits traits);

  struct State;

 private:
  std::shared_ptr<State> state_;
  TaskRequestIdGenerator ids_;
};

}  // namespace tavmir_task

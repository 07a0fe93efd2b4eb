/*
 * Supplies two task kinds that finish at once with fixed results, one cached and one not, and two
 * collaborators that a test controls by hand. The executor records what it is asked and suspends
 * each execute on a oneshot channel until the test calls answer with the same id. The cache is a
 * map in memory that logs its calls. A test can use until to wait for a recorded state before it
 * answers or checks.
 */
#pragma once

// Kinds of the framework tests over the sample records, and the scripted executor and cache
// that the manager is tested against.

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sample_payloads.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_task/manager.hpp"

namespace task_kinds {

using namespace tavmir_task_tests;
using tavmir_async::Task;

// Cached, over a file.
struct SampleTask {
  static constexpr std::string_view kName = "sample";
  static constexpr std::string_view kTypePath = "task_kinds::SampleTask";
  using Args = SampleArgs;
  using Result = SampleResult;
  using Update = SampleUpdate;
  static constexpr std::size_t kMaxConcurrency = 2;
  static constexpr bool kPoisonous = false;
  static constexpr bool kCacheResults = true;
  // The path is part of the affinity, so requests for different files get different pairs.
  static tavmir_task::TaskAffinity affinity(const Args& a) { return tavmir_task::TaskAffinity::from_pairs({{"sample", a.path.string()}}); }
  static std::optional<std::filesystem::path> cached_media(const Args& a) { return a.path; }
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext>, const Args&) { co_return Result{{1, 2}}; }
};

// Not cached, like an export.
struct PlainTask {
  static constexpr std::string_view kName = "plain";
  static constexpr std::string_view kTypePath = "task_kinds::PlainTask";
  using Args = SampleArgs;
  using Result = SampleResult;
  using Update = ShareUpdate;
  static constexpr std::size_t kMaxConcurrency = 4;
  static constexpr bool kPoisonous = false;
  static constexpr bool kCacheResults = false;
  // The same pair whatever the arguments: all requests of this kind share one affinity.
  static tavmir_task::TaskAffinity affinity(const Args&) { return tavmir_task::TaskAffinity::from_pairs({{"plain", "true"}}); }
  static Task<Result> execute(std::shared_ptr<tavmir_task::TaskContext>, const Args&) { co_return Result{}; }
};

// Runs what the test says: each execute waits for its answer (a result, or an error).
class ScriptedExecutor final : public tavmir_task::TaskExecutor {
 public:
  bool accepting = true;
  std::mutex mutex;
  std::vector<tavmir_task::TaskRequestId> executed;
  std::vector<std::pair<tavmir_task::TaskRequestId, tavmir_task::TaskPriority>> raised;
  std::vector<tavmir_task::TaskRequestId> cancelled;
  // One sender for each execute not yet answered; answer takes it out again.
  std::map<tavmir_task::TaskRequestId, tavmir_async::oneshot::Sender<tavmir_task::TaskOutcome>> waiting;

  bool accepts(const tavmir_task::TaskRequest&) const override { return accepting; }
  Task<tavmir_task::TaskOutcome> execute(tavmir_task::SharedTaskRequest request) override {
    auto [tx, rx] = tavmir_async::oneshot::channel<tavmir_task::TaskOutcome>();
    {
      // The lock ends with this block, before the wait below: answer takes the same mutex, so
      // holding it while suspended would keep the answer from ever arriving.
      std::lock_guard lock(mutex);
      executed.push_back(request->id);
      // An id must not run twice at once: emplace keeps the sender already stored under it.
      waiting.emplace(request->id, std::move(tx));
    }
    co_return co_await rx.recv();
  }
  Task<void> reprioritize(tavmir_task::TaskRequestId id, tavmir_task::TaskPriority priority) override {
    std::lock_guard lock(mutex);
    raised.emplace_back(id, priority);
    co_return;
  }
  // Only noted. The execute under this id stays suspended until answer is called, so the test
  // decides how a cancelled task ends.
  Task<void> cancel(tavmir_task::TaskRequestId id) override {
    std::lock_guard lock(mutex);
    cancelled.push_back(id);
    co_return;
  }
  // The execute must have started: `at` throws std::out_of_range for an id that is not waiting,
  // which includes one already answered.
  void answer(tavmir_task::TaskRequestId id, tavmir_task::TaskOutcome outcome) {
    std::lock_guard lock(mutex);
    waiting.at(id).send(std::move(outcome));
    waiting.erase(id);
  }
};

class ScriptedCache final : public tavmir_task::TaskCache {
 public:
  std::map<std::string, tavmir_task::TaskResultPtr> files;
  std::vector<std::string> calls;
  Task<std::optional<tavmir_task::TaskResultPtr>> get(std::string key) override {
    // Logged before the lookup, so a miss counts as a call too.
    calls.push_back("get");
    auto it = files.find(key);
    if (it == files.end()) co_return std::nullopt;
    co_return it->second;
  }
  Task<void> set(std::string key, tavmir_task::TaskResultPtr result) override {
    calls.push_back("set");
    files[key] = std::move(result);
    co_return;
  }
  Task<void> remove(std::string key) override {
    calls.push_back("remove");
    files.erase(key);
    co_return;
  }
};

// Lets the runtime run the spawned tasks until `done` holds (at most 2 s).
template <class F>
Task<void> until(F done) {
  // Checks before the first sleep, so a condition that already holds costs no wait. Running out of
  // the 400 rounds of 5 ms is not reported: the caller must check its condition afterwards.
  for (int i = 0; i < 400 && !done(); ++i) co_await tavmir_async::sleep(std::chrono::milliseconds(5));
}

// Needs a non-null pointer, as rethrowing a null one is undefined. The text is taken inside the
// handler, while the exception is still the current one.
inline std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception&) {
    return tavmir::Error::from_current().short_form();
  }
}

}  // namespace task_kinds

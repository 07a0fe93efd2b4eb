#pragma once

// Task requests and the small types around them: the id and its generator, the priority
// order, the affinity, the request hash and the display text. The request record itself,
// the priority, the outcome and the worker messages are declared in schema/task.tvs
// (tavmir_task/task.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_async/sync.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_task/payload.hpp"
#include "tavmir_task/task.hpp"
#include "tavmir_task/task_error.hpp"

namespace tavmir_task {

using TaskRequestId = std::uint64_t;
using SharedTaskRequest = std::shared_ptr<const TaskRequest>;

// "Critical", "High", "Normal", "Low", "Background".
std::string_view priority_name(TaskPriority priority) noexcept;
// Critical beats High, ..., Background is the least urgent.
inline bool more_urgent(TaskPriority a, TaskPriority b) noexcept {
  return static_cast<int>(a) < static_cast<int>(b);
}

// Which workers may run a request: equal affinities share workers.
class TaskAffinity {
 public:
  TaskAffinity() = default;
  // A later pair replaces an earlier one with the same key.
  static TaskAffinity from_pairs(std::vector<std::pair<std::string, std::string>> pairs);
  const std::map<std::string, std::string>& entries() const noexcept { return entries_; }
  bool operator==(const TaskAffinity&) const = default;
  // {"export_video": "true", "project": "p1"}: keys and values quoted, with '\\', '"' and
  // control characters escaped.
  std::string debug() const;

 private:
  std::map<std::string, std::string> entries_;
};

// "[kind=<kind>, id=<id>, priority=<priority>, hash=<hash>]".
std::string display(const TaskRequest& request);

// The two passes: BLAKE3 hex of the arguments' plain form, then BLAKE3 hex of
// "<kind>:<that digest>". Fails like the payload writers (a path that is not UTF-8).
std::string args_digest(const TaskArgs& args);
std::string request_hash(std::string_view kind, const TaskArgs& args);

// Ids from 1, one per call, never reused.
class TaskRequestIdGenerator {
 public:
  tavmir_async::Task<TaskRequestId> next();

 private:
  std::shared_ptr<tavmir_async::Mutex<TaskRequestId>> counter_ = std::make_shared<tavmir_async::Mutex<TaskRequestId>>(0);
};

inline TaskOutcome ok_outcome(TaskResultPtr result) { return TaskOutcome::Ok{std::move(result)}; }
inline TaskOutcome err_outcome(TaskError error) { return TaskOutcome::Err{std::move(error)}; }

}  // namespace tavmir_task

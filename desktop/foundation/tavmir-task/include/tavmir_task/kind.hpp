#pragma once

// Task kinds and the kind table.
//
// A kind is a type with its name and constants, its three payload records and its body:
//
//   struct ExportVideoTask {
//     static constexpr std::string_view kName = "export_video";
//     static constexpr std::string_view kTypePath = "tavmir::tasks::export_video::ExportVideoTask";
//     using Args = ExportVideoTaskArgs; using Result = ...; using Update = ...;
//     static constexpr std::size_t kMaxConcurrency = 4;
//     static constexpr bool kPoisonous = false;
//     static constexpr bool kCacheResults = false;
//     static TaskAffinity affinity(const Args&);
//     // Kinds whose results are cached name the media file their result depends on.
//     static std::optional<std::filesystem::path> cached_media(const Args&);  // kCacheResults only
//     static Task<Result> execute(std::shared_ptr<TaskContext>, const Args&);
//   };
//
// A body returns its result, or throws `TaskFailure` (its TaskError) or a `tavmir::Error`
// (`Other` with its text). Anything else that escapes it, and a fatal stop, is a crash: the
// worker service logs "Task '<id>' panicked: " and answers `Crashed`.
//
// The kind table lists the kinds this process knows. It is built once, on first use, from
// the kinds added before (add_task_kinds): a static library's self-registering objects would
// be dropped by the linker, so the program adds its kinds explicitly at start
// (tasks/kinds.hpp), and tests add kinds of their own the same way.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_task/payload.hpp"
#include "tavmir_task/request.hpp"

namespace tavmir_task {

// What the task worker service gives a running body.
class TaskContext {
 public:
  virtual ~TaskContext() = default;
  // The request's own token, cancelled when the main process cancels the request.
  virtual tavmir_async::CancellationToken cancellation_token() const = 0;
  // Sends one update to the main process; fails once the service's loop has ended.
  virtual tavmir_async::Task<void> send_update(TaskUpdatePtr update) = 0;
  // True only for the context of a "task_worker" service process: bodies that need the
  // worker's surroundings (its resource folder, its threads) refuse any other.
  virtual bool in_task_worker() const { return false; }
};

template <class K>
concept TaskKind = requires {
  { K::kName } -> std::convertible_to<std::string_view>;
  typename K::Args;
  typename K::Result;
  typename K::Update;
  { K::kMaxConcurrency } -> std::convertible_to<std::size_t>;
  { K::kPoisonous } -> std::convertible_to<bool>;
  { K::kCacheResults } -> std::convertible_to<bool>;
};

template <TaskKind K>
std::string hash(const typename K::Args& args) {
  TaskArgsPtr erased = make_args(args);
  return request_hash(K::kName, *erased);
}

// The shared result as the kind's record (sharing the payload's ownership), or the error
// "Executor returned a result of unexpected type for task <kind>".
template <TaskKind K>
std::shared_ptr<const typename K::Result> downcast_result(TaskResultPtr result) {
  const typename K::Result* typed = result ? payload_as<typename K::Result>(*result) : nullptr;
  if (typed == nullptr) {
    throw tavmir::Error("Executor returned a result of unexpected type for task " + std::string(K::kName));
  }
  return std::shared_ptr<const typename K::Result>(std::move(result), typed);
}

// A copy of the update as the kind's record, or "update is not of type <path>::Update".
template <TaskKind K>
typename K::Update downcast_update(TaskUpdatePtr update) {
  const typename K::Update* typed = update ? payload_as<typename K::Update>(*update) : nullptr;
  if (typed == nullptr) throw tavmir::Error("update is not of type " + std::string(K::kTypePath) + "::Update");
  return *typed;
}

// Checks the arguments, runs the body and wraps its result.
template <TaskKind K>
tavmir_async::Task<TaskOutcome> run_erased(std::shared_ptr<TaskContext> context, SharedTaskRequest request) {
  const typename K::Args* args = request->args ? payload_as<typename K::Args>(*request->args) : nullptr;
  if (args == nullptr) {
    co_return err_outcome(TaskError::Other{"Invalid task arguments for task '" + std::string(K::kName) + "'"});
  }
  std::optional<TaskError> failed;
  try {
    typename K::Result result = co_await K::execute(std::move(context), *args);
    co_return ok_outcome(make_result(std::move(result)));
  } catch (const TaskFailure& failure) {
    failed = failure.error();
  } catch (const tavmir::Error& error) {
    if (const auto* inner = error.find<TaskFailure>()) {
      failed = inner->error();
    } else {
      failed = TaskError::Other{error.short_form()};
    }
  }
  co_return err_outcome(std::move(*failed));
}

using TaskStartFn = tavmir_async::Task<TaskOutcome> (*)(std::shared_ptr<TaskContext>, SharedTaskRequest);
using TaskAffinityFn = std::optional<TaskAffinity> (*)(const TaskArgs&);

struct TaskKindEntry {
  std::string_view name;
  TaskStartFn start = nullptr;
  // The affinity of arguments of this kind; nothing for arguments of another kind.
  TaskAffinityFn affinity = nullptr;
  std::array<std::uint8_t, 2> flags{1, 0};
};

template <TaskKind K>
TaskKindEntry kind_entry(std::array<std::uint8_t, 2> flags = {1, 0}) {
  return TaskKindEntry{
      .name = K::kName,
      .start = &run_erased<K>,
      .affinity = [](const TaskArgs& args) -> std::optional<TaskAffinity> {
        const auto* typed = payload_as<typename K::Args>(args);
        if (typed == nullptr) return std::nullopt;
        return K::affinity(*typed);
      },
      .flags = flags,
  };
}

// Adds kinds to the table, in order. Only before its first use: afterwards the table is
// fixed, and adding to it stops the process.
void add_task_kinds(std::span<const TaskKindEntry> kinds);
// The table (built on the first call).
const std::vector<TaskKindEntry>& task_kinds();
// The first entry named exactly `name`, or null.
const TaskKindEntry* find_task_kind(std::string_view name);
// The affinity of a request from its kind's rule; nothing when the kind is unknown or the
// arguments are of another kind.
std::optional<TaskAffinity> request_affinity(const TaskRequest& request);

}  // namespace tavmir_task

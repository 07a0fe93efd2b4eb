#pragma once

// The scoped worker: the executor that starts each request on a task worker that accepts it,
// reusing an idle one where it may and asking its spawner for a new one otherwise (at most
// `max_workers`), hands the worker's outcome back, passes cancels on, and drops workers idle
// for longer than `idle_limit`. Its loop runs on the runtime it was made on until it is
// destroyed.
//
// Beyond the plain scheme: a request cancelled while it waits for a worker is removed and
// answered `Cancelled` at once (it would otherwise start later, or never while spawning
// fails); a worker whose loop has ended (`is_closed`) takes no request and is dropped at the
// next pass, so one crashed process does not fail every request of its affinity.
//
// A run asked for with `RunOptions::stall_limited` that shows no progress (no activity of its
// worker) for `stall_limit` is answered `Other` "Task made no progress within <limit>" at
// once, and its worker is ended (`terminate`): a stuck decoder costs its caller the limit,
// never more, and its process does not linger.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_task/manager.hpp"

namespace tavmir_task::executor::scoped_worker {

class TaskKindFilter {
 public:
  virtual ~TaskKindFilter() = default;
  virtual bool accepts(const TaskRequest& request) const = 0;
};

// Runs one request at a time.
class TaskWorker {
 public:
  virtual ~TaskWorker() = default;
  virtual std::string label() const = 0;
  virtual bool accepts(const TaskRequest& request) const = 0;
  virtual tavmir_async::Task<bool> is_busy() = 0;
  // Its start, the end of each run, and each progress update a run sends.
  virtual tavmir_async::Task<tavmir_async::Instant> last_activity() = 0;
  virtual tavmir_async::Task<TaskOutcome> execute(SharedTaskRequest request) = 0;
  virtual tavmir_async::Task<void> cancel(TaskRequestId id) = 0;
  // True once the worker can run nothing more (its process is gone).
  virtual bool is_closed() const { return false; }
  // Ends the worker at once, whatever it runs (a process worker's process is killed); the run
  // on it then ends as the worker reports it. Afterwards the worker is closed.
  virtual tavmir_async::Task<void> terminate() { co_return; }
};

class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  virtual tavmir_async::Task<std::shared_ptr<TaskWorker>> spawn(SharedTaskRequest request) = 0;
};

struct Options {
  tavmir_async::Duration dispatch_period = std::chrono::seconds(1);
  tavmir_async::Duration cleanup_period = std::chrono::seconds(1);
  tavmir_async::Duration idle_limit = std::chrono::seconds(1);
  std::function<tavmir_async::Instant()> now = [] { return tavmir_async::Clock::now(); };
  std::size_t max_workers = 8;
  // Of the runs asked for as stall-limited: how long one may go without progress, and how
  // often that is looked at.
  tavmir_async::Duration stall_limit = std::chrono::minutes(1);
  tavmir_async::Duration stall_check_period = std::chrono::seconds(1);
};

inline constexpr std::size_t kNotifyCapacity = 8;

class ScopedWorker final : public TaskExecutor {
 public:
  // Starts the loop on the current runtime.
  ScopedWorker(std::shared_ptr<TaskSpawner> spawner, std::shared_ptr<TaskKindFilter> filter, Options options = {});
  ~ScopedWorker() override;
  ScopedWorker(const ScopedWorker&) = delete;
  ScopedWorker& operator=(const ScopedWorker&) = delete;

  bool accepts(const TaskRequest& request) const override;
  tavmir_async::Task<TaskOutcome> execute(SharedTaskRequest request) override;
  tavmir_async::Task<TaskOutcome> execute_with(SharedTaskRequest request, RunOptions options) override;
  tavmir_async::Task<void> reprioritize(TaskRequestId id, TaskPriority priority) override;
  tavmir_async::Task<void> cancel(TaskRequestId id) override;

  struct Table;

 private:
  ScopedWorker(std::shared_ptr<TaskSpawner> spawner, std::shared_ptr<TaskKindFilter> filter, Options options,
               std::pair<tavmir_async::mpsc::Sender<std::monostate>, tavmir_async::mpsc::Receiver<std::monostate>> channel);
  std::shared_ptr<TaskKindFilter> filter_;
  std::shared_ptr<Table> table_;
  tavmir_async::mpsc::Sender<std::monostate> notify_;
  tavmir_async::CancellationToken loop_token_;
};

}  // namespace tavmir_task::executor::scoped_worker

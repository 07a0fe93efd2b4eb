#pragma once

// The task actor: the main process's entry to the task system. It has no queue of its own:
// the handle's operations run in the caller's task and meet in the manager's tables and the
// subscription table. `spawn` assembles the manager (with the cache, when there is one) over
// the scoped worker, whose spawner starts "task_worker" processes, and starts the update
// forwarder, which hands each update of a worker to the subscribers of its request.
//
// The usual caller: create_request, subscribe_task_updates with its id (when it shows
// progress), run; cancel_task from elsewhere with the id.

#include <map>
#include <memory>
#include <utility>

#include "ipc/manager.hpp"
#include "service/handle.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_task/executor/scoped_worker.hpp"
#include "tavmir_task/manager.hpp"

namespace tavmir::process::main::runtime::actors::task {

using tavmir_task::TaskRequestId;

inline constexpr std::size_t kUpdateCapacity = 16;
inline constexpr std::size_t kSubscriptionCapacity = 16;
inline constexpr std::string_view kTaskActorTarget = "tavmir::process::main::runtime::actors::task";

using Subscriptions = std::map<TaskRequestId, tavmir_async::broadcast::Sender<tavmir_task::TaskUpdatePtr>>;

class TaskActorHandle {
 public:
  template <tavmir_task::TaskKind K>
  tavmir_async::Task<tavmir_task::SharedTaskRequest> create_request(typename K::Args args,
                                                                   tavmir_task::TaskPriority priority) const {
    co_return co_await shared_->manager.create_request<K>(std::move(args), priority);
  }

  // The kind's result; afterwards the request's subscription ends. A page's resource asks
  // for a stall-limited run (`options`).
  template <tavmir_task::TaskKind K>
  tavmir_async::Task<std::shared_ptr<const typename K::Result>> run(tavmir_task::SharedTaskRequest request,
                                                                    tavmir_task::RunOptions options = {}) const {
    TaskRequestId id = request->id;
    std::shared_ptr<const typename K::Result> result;
    std::optional<tavmir::Error> failure;
    try {
      result = co_await shared_->manager.run<K>(std::move(request), options);
    } catch (const std::exception&) {
      failure = tavmir::Error::from_current();
    }
    co_await end_subscription(id);
    if (failure) throw std::move(*failure);
    co_return result;
  }

  // "Task not found: <id>" when no owning request has this id.
  tavmir_async::Task<void> cancel_task(TaskRequestId id) const;

  // The updates sent after this call (16 kept per receiver; a slow one is told how many it
  // missed). Subscribe before run: a subscription of an id that never runs never ends.
  tavmir_async::Task<tavmir_async::broadcast::Receiver<tavmir_task::TaskUpdatePtr>> subscribe_task_updates(
      TaskRequestId id) const;

  tavmir_task::TaskManager& manager() const { return shared_->manager; }

  struct Shared {
    explicit Shared(tavmir_task::TaskManager m) : manager(std::move(m)) {}
    tavmir_task::TaskManager manager;
    std::shared_ptr<tavmir_async::Mutex<Subscriptions>> subscriptions =
        std::make_shared<tavmir_async::Mutex<Subscriptions>>();
  };
  explicit TaskActorHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  tavmir_async::Task<void> end_subscription(TaskRequestId id) const;
  std::shared_ptr<Shared> shared_;
};

struct TaskActorOptions {
  service::handle::SpawnOptions spawn;  // the worker processes' program
  tavmir_task::executor::scoped_worker::Options executor;
  // Cancelled when the application quits: a worker process that ends from then on was ended
  // by the quit, no crash.
  tavmir_async::CancellationToken quit;
};

// On the main runtime; never fails. `cache` may be empty: nothing is then looked up or stored.
TaskActorHandle spawn(ipc::manager::IpcManagerHandle ipc, std::shared_ptr<tavmir_task::TaskCache> cache,
                      TaskActorOptions options = {});

// Accepts the requests whose kind is in the kind table.
class TaskKindTableFilter final : public tavmir_task::executor::scoped_worker::TaskKindFilter {
 public:
  bool accepts(const tavmir_task::TaskRequest& request) const override;
};

}  // namespace tavmir::process::main::runtime::actors::task

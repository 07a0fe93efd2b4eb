#include "process/main/runtime/actors/task/mod.hpp"

#include <fmt/format.h>

#include "process/main/runtime/actors/task/executor/spawner.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_task/kind.hpp"

namespace tavmir::process::main::runtime::actors::task {
namespace {

using tavmir_async::Task;
using executor::worker::process::UpdateItem;

Task<void> forward_updates(tavmir_async::mpsc::Receiver<UpdateItem> updates,
                           std::shared_ptr<tavmir_async::Mutex<Subscriptions>> subscriptions) {
  while (true) {
    std::optional<UpdateItem> item = co_await updates.recv();
    if (!item) {
      tavmir_log::debug(kTaskActorTarget, "Task actor updates channel closed");
      co_return;
    }
    auto table = co_await subscriptions->lock();
    auto it = table->find(item->first);
    if (it == table->end()) continue;
    try {
      it->second.send(std::move(item->second));
    } catch (const tavmir_async::ChannelClosed&) {
      tavmir_log::warn(kTaskActorTarget, "Failed to send task update to subscription");
    }
  }
}

}  // namespace

bool TaskKindTableFilter::accepts(const tavmir_task::TaskRequest& request) const {
  return tavmir_task::find_task_kind(request.kind) != nullptr;
}

TaskActorHandle spawn(ipc::manager::IpcManagerHandle ipc, std::shared_ptr<tavmir_task::TaskCache> cache,
                      TaskActorOptions options) {
  auto [updates_tx, updates_rx] = tavmir_async::mpsc::channel<UpdateItem>(kUpdateCapacity);
  auto spawner = std::make_shared<executor::spawner::ProcessTaskSpawner>(std::move(ipc), std::move(updates_tx),
                                                                         std::move(options.spawn), options.quit);
  auto scoped = std::make_shared<tavmir_task::executor::scoped_worker::ScopedWorker>(
      std::move(spawner), std::make_shared<TaskKindTableFilter>(), std::move(options.executor));
  std::vector<std::shared_ptr<tavmir_task::TaskExecutor>> executors{std::move(scoped)};
  auto shared = std::make_shared<TaskActorHandle::Shared>(tavmir_task::TaskManager(std::move(cache), std::move(executors)));
  tavmir_async::spawn(forward_updates(std::move(updates_rx), shared->subscriptions)).detach();
  return TaskActorHandle(std::move(shared));
}

Task<void> TaskActorHandle::cancel_task(TaskRequestId id) const { co_await shared_->manager.cancel(id); }

Task<tavmir_async::broadcast::Receiver<tavmir_task::TaskUpdatePtr>> TaskActorHandle::subscribe_task_updates(
    TaskRequestId id) const {
  auto table = co_await shared_->subscriptions->lock();
  auto it = table->find(id);
  if (it == table->end()) {
    it = table->emplace(id, tavmir_async::broadcast::Sender<tavmir_task::TaskUpdatePtr>(kSubscriptionCapacity)).first;
  }
  co_return it->second.subscribe();
}

Task<void> TaskActorHandle::end_subscription(TaskRequestId id) const {
  std::optional<tavmir_async::broadcast::Sender<tavmir_task::TaskUpdatePtr>> removed;
  {
    auto table = co_await shared_->subscriptions->lock();
    auto it = table->find(id);
    if (it != table->end()) {
      removed.emplace(std::move(it->second));
      table->erase(it);
    }
  }
}

}  // namespace tavmir::process::main::runtime::actors::task

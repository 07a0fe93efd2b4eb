/*
 * Starts a process worker for a request, after looking its kind up in the table, so an unknown
 * kind throws before any process is started.
 */
#include "process/main/runtime/actors/task/executor/spawner.hpp"

#include "tavmir_base/error.hpp"
#include "tavmir_task/kind.hpp"

namespace tavmir::process::main::runtime::actors::task::executor::spawner {

tavmir_async::Task<std::shared_ptr<tavmir_task::executor::scoped_worker::TaskWorker>> ProcessTaskSpawner::spawn(
    tavmir_task::SharedTaskRequest request) {
  if (tavmir_task::find_task_kind(request->kind) == nullptr) throw Error("Task not found for kind: " + request->kind);
  // The members are copied for each worker, so the spawner can make more.
  auto made = co_await worker::process::ProcessTaskWorker::spawn(ipc_, std::move(request), updates_, options_, quit_);
  co_return std::shared_ptr<tavmir_task::executor::scoped_worker::TaskWorker>(std::move(made));
}

}  // namespace tavmir::process::main::runtime::actors::task::executor::spawner

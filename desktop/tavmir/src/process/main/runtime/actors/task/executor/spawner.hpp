#pragma once

// The task spawner: one new process worker per call, for a request whose kind is in the kind
// table ("Task not found for kind: <kind>" otherwise). It keeps no list: reuse, limits and
// clean-up are the scoped worker's.

#include <memory>

#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "tavmir_async/cancel.hpp"

namespace tavmir::process::main::runtime::actors::task::executor::spawner {

class ProcessTaskSpawner final : public tavmir_task::executor::scoped_worker::TaskSpawner {
 public:
  // `quit`: cancelled when the application quits.
  ProcessTaskSpawner(ipc::manager::IpcManagerHandle ipc, tavmir_async::mpsc::Sender<worker::process::UpdateItem> updates,
                     service::handle::SpawnOptions options = {}, tavmir_async::CancellationToken quit = {})
      : ipc_(std::move(ipc)), updates_(std::move(updates)), options_(std::move(options)), quit_(std::move(quit)) {}

  tavmir_async::Task<std::shared_ptr<tavmir_task::executor::scoped_worker::TaskWorker>> spawn(
      tavmir_task::SharedTaskRequest request) override;

 private:
  ipc::manager::IpcManagerHandle ipc_;
  tavmir_async::mpsc::Sender<worker::process::UpdateItem> updates_;
  service::handle::SpawnOptions options_;
  tavmir_async::CancellationToken quit_;
};

}  // namespace tavmir::process::main::runtime::actors::task::executor::spawner

#pragma once

// A task worker that owns one "task_worker" service process (the current executable, or the
// program of SpawnOptions), bound for life to the affinity of the request it was made for.
// It runs one request at a time: sends it, routes the result back to the waiting `execute`,
// forwards updates to the task actor's update channel, and turns the end of the process (or
// of its connection) into `Crashed` for the requests that wait. Once its message loop has
// ended it is closed: it accepts nothing more, and the scoped worker drops it. Destroying it
// terminates its process (Exit, then a kill after 3 s); `terminate` kills it at once (a
// stuck run), and the run that waits then ends `Crashed` without a crash line. Each update
// of the process counts as activity.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "ipc/manager.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_task/executor/scoped_worker.hpp"

namespace tavmir::process::main::runtime::actors::task::executor::worker::process {

using tavmir_task::TaskRequestId;
using UpdateItem = std::pair<TaskRequestId, tavmir_task::TaskUpdatePtr>;
using PendingResults = std::unordered_map<TaskRequestId, tavmir_async::oneshot::Sender<tavmir_task::TaskOutcome>>;

inline constexpr std::string_view kProcessWorkerTarget =
    "tavmir::process::main::runtime::actors::task::executor::worker::process";

class ProcessTaskWorker final : public tavmir_task::executor::scoped_worker::TaskWorker {
 public:
  static tavmir_async::Task<std::shared_ptr<ProcessTaskWorker>> spawn(
      ipc::manager::IpcManagerHandle ipc, tavmir_task::SharedTaskRequest request,
      tavmir_async::mpsc::Sender<UpdateItem> updates, service::handle::SpawnOptions options = {},
      tavmir_async::CancellationToken quit = {});

  ProcessTaskWorker(tavmir_task::TaskAffinity affinity, service::TaskWorkerHandle handle);
  ~ProcessTaskWorker() override;

  std::string label() const override;
  bool accepts(const tavmir_task::TaskRequest& request) const override;
  tavmir_async::Task<bool> is_busy() override;
  tavmir_async::Task<tavmir_async::Instant> last_activity() override;
  tavmir_async::Task<tavmir_task::TaskOutcome> execute(tavmir_task::SharedTaskRequest request) override;
  tavmir_async::Task<void> cancel(TaskRequestId id) override;
  bool is_closed() const override { return closed_->load(); }
  tavmir_async::Task<void> terminate() override;

  std::uint32_t pid() const { return handle_.pid(); }

 private:
  tavmir_task::TaskAffinity affinity_;
  std::shared_ptr<tavmir_async::Mutex<std::monostate>> execution_lock_;
  std::shared_ptr<tavmir_async::Mutex<tavmir_async::Instant>> last_activity_;
  service::TaskWorkerHandle handle_;
  std::shared_ptr<tavmir_async::Mutex<PendingResults>> pending_;
  tavmir_async::CancellationToken shutdown_token_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);  // by terminate
};

// "[Process (<affinity's debug form>)]"
std::string worker_label(const tavmir_task::TaskAffinity& affinity);

}  // namespace tavmir::process::main::runtime::actors::task::executor::worker::process

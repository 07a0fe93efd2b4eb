/*
 * Runs tasks of one affinity in a service process, one at a time. `execute` puts a oneshot sender
 * into a shared map under the request's id, sends the request and waits. A detached loop reads the
 * service's messages, passes updates on and gives a result to the sender it takes out of the map.
 * The loop shares the state through pointers but does not hold the worker, so the last owner's
 * release runs the destructor, which cancels the token and ends the loop.
 */
#include "process/main/runtime/actors/task/executor/worker/process.hpp"

#include <optional>
#include <variant>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors::task::executor::worker::process {
namespace {

using tavmir_async::Task;
using tavmir_task::TaskOutcome;
using tavmir_task::TaskWorkerServiceMessage;

TaskOutcome process_other(std::string text) { return tavmir_task::err_outcome(tavmir_task::TaskError::Other{std::move(text)}); }

// Gives every waiting request `Crashed`, as far as the walk gets. A worker that was ended on
// purpose has said why already; one ended by the quit is no crash, and its requests' waiters
// have gone with the quit.
Task<void> handle_crash(const std::string& label, const std::shared_ptr<tavmir_async::Mutex<PendingResults>>& pending,
                        bool ended, bool quitting) {
  if (!ended && !quitting) tavmir_log::error(kProcessWorkerTarget, "Process task worker crashed, affinity {}", label);
  auto guard = co_await pending->lock();
  PendingResults taken = std::move(*guard);
  // A map that was moved from is not guaranteed to be empty.
  guard->clear();
  std::optional<TaskRequestId> stopped;
  for (auto& [id, sender] : taken) {
    // False when the waiter has gone. The walk ends at the first such waiter.
    if (!sender.send(tavmir_task::err_outcome(tavmir_task::TaskError::Crashed{}))) {
      stopped = id;
      break;
    }
  }
  // Destroys the senders that the walk did not reach; their `execute` calls see a closed channel
  // and answer with "Failed to receive task result".
  taken.clear();
  guard.unlock();
  if (stopped && !quitting) {
    tavmir_log::error(kProcessWorkerTarget, "Failed to handle worker crash: Failed to send task result: {}", *stopped);
  }
}

// A message that cannot be read: what waits fails with its text, and the loop ends (the
// worker closes, so the scoped worker drops it and its process ends).
Task<void> fail_unreadable(const std::string& text, const std::shared_ptr<tavmir_async::Mutex<PendingResults>>& pending) {
  tavmir_log::error(kProcessWorkerTarget, "Failed to handle task worker message: {}", text);
  auto guard = co_await pending->lock();
  PendingResults taken = std::move(*guard);
  guard->clear();
  // Goes through all of them: unlike in `handle_crash`, a waiter that has gone does not stop the
  // walk.
  for (auto& [id, sender] : taken) sender.send(process_other(text));
}

// Takes the pointer by value, since `execute` starts it detached and it may outlive the worker.
Task<void> refresh_activity(std::shared_ptr<tavmir_async::Mutex<tavmir_async::Instant>> last_activity) {
  auto guard = co_await last_activity->lock();
  *guard = tavmir_async::Clock::now();
}

// Ends on shutdown, at the end of the service's messages, on an unreadable message, and on a
// result that nobody waits for any more.
Task<void> run_worker_loop(std::string label, tavmir_async::CancellationToken shutdown, tavmir_async::CancellationToken quit,
                           service::handle::ServiceReceiver<service::TaskWorkerReceived> incoming,
                           std::shared_ptr<tavmir_async::Mutex<PendingResults>> pending,
                           tavmir_async::mpsc::Sender<UpdateItem> updates, std::shared_ptr<std::atomic<bool>> closed,
                           std::shared_ptr<std::atomic<bool>> ended,
                           std::shared_ptr<tavmir_async::Mutex<tavmir_async::Instant>> last_activity) {
  // Runs on every way out of the loop, exceptions included. Without it a worker whose loop has
  // gone would still accept requests, and nobody would read their results.
  struct CloseOnExit {
    std::shared_ptr<std::atomic<bool>> closed;
    ~CloseOnExit() { closed->store(true); }
  } close_on_exit{closed};
  while (true) {
    auto event = co_await tavmir_async::select(tavmir_async::branch<"shutdown">(shutdown.cancelled_op()),
                                               tavmir_async::branch<"message">(incoming.recv_op()));
    // The token is cancelled by the worker's destructor, so this is no crash and nothing is
    // reported.
    if (event.is<"shutdown">()) co_return;
    auto received = std::move(event.get<"message">());
    // Nothing received means that the service's messages have ended. `ended` and `quitting` then
    // decide whether that is logged as a crash.
    if (!received) {
      co_await handle_crash(label, pending, ended->load(), quit.is_cancelled() || tavmir_async::shutting_down());
      co_return;
    }
    // The variant holds either a message or, as a string, the reason why one could not be read.
    if (auto* unreadable = std::get_if<std::string>(&received->message.value)) {
      co_await fail_unreadable(*unreadable, pending);
      co_return;
    }
    TaskWorkerServiceMessage& message = std::get<TaskWorkerServiceMessage>(received->message.value);
    if (auto* update = std::get_if<TaskWorkerServiceMessage::TaskUpdate>(&message.value)) {
      // An update is progress: a stall-limited run goes on.
      co_await refresh_activity(last_activity);
      bool sent = true;
      try {
        co_await updates.send(UpdateItem{update->request_id, std::move(update->update)});
      } catch (const tavmir_async::ChannelClosed&) {
        // Losing the receiver of the updates does not end the loop, since the task's result still
        // has to reach its waiter.
        sent = false;
      }
      if (!sent) tavmir_log::warn(kProcessWorkerTarget, "Failed to send task update: SendError {{ .. }}");
      continue;
    }
    // What is not an update must be a result: `std::get` throws on any other alternative.
    auto& result = std::get<TaskWorkerServiceMessage::TaskResult>(message.value);
    std::optional<tavmir_async::oneshot::Sender<TaskOutcome>> sender;
    {
      auto guard = co_await pending->lock();
      auto it = guard->find(result.request_id);
      if (it != guard->end()) {
        // Taken out under the lock and used after it is released. As the entry is erased, a second
        // result for the same id is logged as unknown.
        sender.emplace(std::move(it->second));
        guard->erase(it);
      }
    }
    if (!sender) {
      tavmir_log::warn(kProcessWorkerTarget, "Received task result for unknown request ID: {}", result.request_id);
      continue;
    }
    // False when the waiter has gone. The loop then ends, and the worker accepts nothing more.
    if (!sender->send(std::move(result.result))) {
      tavmir_log::error(kProcessWorkerTarget, "Failed to handle task worker message: Failed to send task result: {}",
                        result.request_id);
      co_return;
    }
  }
}

}  // namespace

std::string worker_label(const tavmir_task::TaskAffinity& affinity) { return "[Process (" + affinity.debug() + ")]"; }

Task<std::shared_ptr<ProcessTaskWorker>> ProcessTaskWorker::spawn(ipc::manager::IpcManagerHandle ipc,
                                                                  tavmir_task::SharedTaskRequest request,
                                                                  tavmir_async::mpsc::Sender<UpdateItem> updates,
                                                                  service::handle::SpawnOptions options,
                                                                  tavmir_async::CancellationToken quit) {
  std::optional<tavmir_task::TaskAffinity> affinity = tavmir_task::request_affinity(*request);
  if (!affinity) throw Error("Task not found for kind: " + request->kind);
  std::string label = worker_label(*affinity);
  tavmir_log::info(kProcessWorkerTarget, "Spawning process task worker: {}", label);
  service::TaskWorkerHandle handle =
      co_await service::TaskWorkerHandle::spawn(std::move(ipc), tavmir_task::TaskWorkerArgs{}, false, std::move(options));
  // Taken before the handle moves into the worker: the loop reads from the receiver, while the
  // worker keeps the handle for sending.
  auto incoming = co_await handle.take_receiver();
  auto worker = std::make_shared<ProcessTaskWorker>(std::move(*affinity), std::move(handle));
  // The loop gets the token and the shared pointers, not `worker`. Holding the worker would keep
  // it alive for as long as the loop runs, and its destructor could not end the loop.
  tavmir_async::spawn(run_worker_loop(std::move(label), worker->shutdown_token_, std::move(quit), std::move(incoming),
                                      worker->pending_,
                                      std::move(updates), worker->closed_, worker->ended_, worker->last_activity_))
      .detach();
  co_return worker;
}

// What the loop and detached refreshes use sits behind shared pointers, so it can outlive the
// worker. The activity starts at now, so a new worker does not look idle since long ago.
ProcessTaskWorker::ProcessTaskWorker(tavmir_task::TaskAffinity affinity, service::TaskWorkerHandle handle)
    : affinity_(std::move(affinity)),
      execution_lock_(std::make_shared<tavmir_async::Mutex<std::monostate>>()),
      last_activity_(std::make_shared<tavmir_async::Mutex<tavmir_async::Instant>>(tavmir_async::Clock::now())),
      handle_(std::move(handle)),
      pending_(std::make_shared<tavmir_async::Mutex<PendingResults>>()) {}

ProcessTaskWorker::~ProcessTaskWorker() { shutdown_token_.cancel(); }

std::string ProcessTaskWorker::label() const { return worker_label(affinity_); }

// An unknown kind has no affinity and is not accepted.
bool ProcessTaskWorker::accepts(const tavmir_task::TaskRequest& request) const {
  if (is_closed()) return false;
  std::optional<tavmir_task::TaskAffinity> affinity = tavmir_task::request_affinity(request);
  return affinity && *affinity == affinity_;
}

// Busy means that `execute` holds the lock. If the try succeeds, the lock is given back at the end
// of the expression, so the answer holds for this moment only.
Task<bool> ProcessTaskWorker::is_busy() { co_return !execution_lock_->try_lock().has_value(); }

Task<tavmir_async::Instant> ProcessTaskWorker::last_activity() {
  auto guard = co_await last_activity_->lock();
  co_return *guard;
}

Task<TaskOutcome> ProcessTaskWorker::execute(tavmir_task::SharedTaskRequest request) {
  // Own copies of the pointers, declared before the guard. Locals are destroyed in reverse order:
  // the refresh is started first, then the lock is released, and the mutex is let go last.
  auto lock = execution_lock_;
  auto activity = last_activity_;
  // A second call waits here until the first has ended.
  auto running = co_await lock->lock();
  // However this ends (also when the caller stops waiting), the activity is refreshed.
  struct Refresh {
    std::shared_ptr<tavmir_async::Mutex<tavmir_async::Instant>> activity;
    // A destructor cannot await, so the refresh is started as a task of its own. An exception
    // leaving a destructor would end the program, hence the empty catch.
    ~Refresh() {
      try {
        tavmir_async::spawn(refresh_activity(activity)).detach();
      } catch (...) {
      }
    }
  } refresh{activity};
  auto [tx, rx] = tavmir_async::oneshot::channel<TaskOutcome>();
  {
    // Registered before the request is sent: a quick result would otherwise find no sender and be
    // dropped as unknown.
    auto guard = co_await pending_->lock();
    guard->insert_or_assign(request->id, std::move(tx));
  }
  std::optional<std::string> send_failed;
  try {
    tavmir_task::TaskWorkerMainMessage message = tavmir_task::TaskWorkerMainMessage::TaskRequest{*request};
    co_await handle_.send(std::move(message));
  } catch (const std::exception&) {
    send_failed = Error::from_current().short_form();
  }
  if (send_failed) co_return process_other(std::move(*send_failed));
  std::optional<TaskOutcome> outcome;
  try {
    // The channel closes without a value when the sender is destroyed unused, for example by
    // `handle_crash` after its walk has stopped.
    outcome.emplace(co_await rx.recv());
  } catch (const tavmir_async::ChannelClosed&) {
  }
  if (!outcome) co_return process_other("Failed to receive task result: RecvError(())");
  co_return std::move(*outcome);
}

Task<void> ProcessTaskWorker::terminate() {
  // Both flags are set before the process is stopped. The loop reads `ended_` when the messages
  // end, and would log a crash if it were set later; `closed_` makes `accepts` refuse from now on.
  ended_->store(true);
  closed_->store(true);
  // At once: a stopped process reads no Exit.
  co_await handle_.terminate(tavmir_async::Duration::zero());
}

// Only asks the process. The waiting `execute` is not answered here: its entry stays in the map
// until a result arrives or the loop ends.
Task<void> ProcessTaskWorker::cancel(TaskRequestId id) {
  tavmir_task::TaskWorkerMainMessage message = tavmir_task::TaskWorkerMainMessage::CancelTask{id};
  co_await handle_.send(std::move(message));
}

}  // namespace tavmir::process::main::runtime::actors::task::executor::worker::process

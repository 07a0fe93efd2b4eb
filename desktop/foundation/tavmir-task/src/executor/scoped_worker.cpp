/*
 * Queues task requests in a shared table and runs them on workers that are spawned on demand and
 * reused. `execute_with` adds an entry, sends a notice and waits on a oneshot channel. One
 * detached loop wakes on notices and timers, picks a waiting entry by priority and starts
 * `run_request` and `watch_cancel` for it. `run_request` answers the caller, sends a notice so
 * that the loop looks for further work, and removes the entry. The table's mutex guards the
 * entries, while the worker list belongs to the loop alone. Cancelling the loop token ends the
 * loop and the runs still in progress.
 */
#include "tavmir_task/executor/scoped_worker.hpp"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_task::executor::scoped_worker {

namespace {
constexpr std::string_view kScopedTarget = "tavmir_task::executor::scoped_worker";
using Notice = std::monostate;
using tavmir_async::Task;
using tavmir_async::branch;
}  // namespace

// One queued or running request. The sender is present only until the request starts, then it
// moves into the run; from there on a cancel goes through `cancel_token`. `priority` is a copy,
// because the request itself is shared and const while `reprioritize` has to change the order.
struct RequestEntry {
  std::optional<tavmir_async::oneshot::Sender<TaskOutcome>> result_sender;
  SharedTaskRequest request;
  tavmir_async::CancellationToken cancel_token;
  bool started = false;
  TaskPriority priority = TaskPriority::Normal;
  bool stall_limited = false;
};

struct ScopedWorker::Table {
  tavmir_async::Mutex<std::vector<RequestEntry>> entries;
};

namespace {

// Turns the enum order round so that a greater weight is more urgent, in agreement with
// `more_urgent`: enum value 0 weighs 5 and value 2 weighs 3.
int priority_weight(TaskPriority p) { return 5 - static_cast<int>(p); }

TaskOutcome other_outcome(std::string text) { return err_outcome(TaskError::Other{std::move(text)}); }

// Turns a worker's exception into an `Other` outcome, so that the caller gets an answer either
// way. The worker handle is a by-value parameter and so keeps the worker alive for as long as this
// coroutine exists.
Task<TaskOutcome> execute_on(std::shared_ptr<TaskWorker> worker, SharedTaskRequest request) {
  std::optional<TaskOutcome> outcome;
  try {
    outcome.emplace(co_await worker->execute(request));
  } catch (const std::exception& e) {
    // An abort travels as an exception too and has to pass through, or the aborted task would
    // carry on and report a failure.
    if (tavmir_async::is_abort(e)) throw;
    outcome.emplace(other_outcome(tavmir::Error::from_current().short_form()));
  }
  co_return std::move(*outcome);
}

struct StallLimit {
  tavmir_async::Duration limit;
  tavmir_async::Duration period;
  std::function<tavmir_async::Instant()> now;
};

// Whole seconds are given in seconds and the rest in milliseconds: 90000 ms gives "90 s", 1500 ms
// gives "1500 ms". Fractions of a millisecond are cut off.
std::string duration_text(tavmir_async::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// Once the executor is gone (the runtime stops), a run still waiting lets its worker go, so
// that the worker's process is ended while the runtime can still do it. A stall-limited run
// without progress for its limit is answered at once and its worker ended; the end of the
// execution (which the ended worker reports soon) is still awaited before the entry goes.
Task<void> run_request(std::shared_ptr<TaskWorker> worker, SharedTaskRequest request,
                       tavmir_async::oneshot::Sender<TaskOutcome> sender, tavmir_async::CancellationToken run_token,
                       tavmir_async::mpsc::Sender<Notice> notify, std::shared_ptr<ScopedWorker::Table> table,
                       tavmir_async::CancellationToken loop_token, std::optional<StallLimit> stall) {
  auto execution = tavmir_async::spawn(execute_on(worker, request));
  std::weak_ptr<TaskWorker> watched = worker;
  // From here only `execute_on` holds the worker for this run. Aborting the execution therefore
  // lets it go, which a strong handle kept here would prevent.
  worker.reset();
  const tavmir_async::Instant started = stall ? stall->now() : tavmir_async::Instant{};
  std::optional<TaskOutcome> outcome;
  bool answered = false;
  while (!outcome) {
    // Without a stall limit, or once the stall answer is out, no periodic check is needed and only
    // the end of the execution or a stop matters.
    if (!stall || answered) {
      auto event = co_await tavmir_async::select(branch<"done">(execution.join_op()),
                                                 branch<"stop">(loop_token.cancelled_op()));
      if (event.is<"stop">()) {
        // The sender is destroyed unsent on this path, so a caller still waiting in `execute_with`
        // sees its channel closed.
        execution.abort();
        run_token.cancel();
        co_return;
      }
      outcome.emplace(std::move(event.get<"done">()));
      break;
    }
    auto event = co_await tavmir_async::select(branch<"done">(execution.join_op()),
                                               branch<"stop">(loop_token.cancelled_op()),
                                               branch<"stall check">(tavmir_async::sleep_op(stall->period)));
    if (event.is<"stop">()) {
      execution.abort();
      run_token.cancel();
      co_return;
    }
    if (auto* done = event.get_if<"done">()) {
      outcome.emplace(std::move(*done));
      break;
    }
    std::shared_ptr<TaskWorker> held = watched.lock();
    // The worker is already released, so there is nothing to end; the next round picks up the
    // finished execution.
    if (!held) continue;
    // A reused worker may have been idle long before this run. With a limit of 30 s and a last
    // activity 50 s ago, counting from that activity would end a run that has just begun; the
    // later of the two instants gives it its full 30 s.
    const tavmir_async::Instant last = std::max(started, co_await held->last_activity());
    if (stall->now() - last <= stall->limit) continue;
    const std::string limit = duration_text(stall->limit);
    tavmir_log::warn(kScopedTarget, "Task {} made no progress within {}: ending task worker {}", display(*request),
                     limit, held->label());
    sender.send(other_outcome("Task made no progress within " + limit));
    answered = true;
    // A failed terminate is only logged: the caller has its answer, and the loop goes on waiting
    // for the execution to end.
    try {
      co_await held->terminate();
    } catch (const std::exception&) {
      tavmir_log::warn(kScopedTarget, "Failed to end task worker: {}", tavmir::Error::from_current().short_form());
    }
  }
  // The sender is used once at most: after a stall answer the late outcome is dropped here without
  // a second send.
  if (!answered && !sender.send(std::move(*outcome))) {
    tavmir_log::error(kScopedTarget, "Failed to send result to request: {}", request->kind);
  }
  bool notified = true;
  try {
    // Sent before the table lock is taken. Waiting for room in the channel with the lock held
    // could block `dispatch`, which needs that lock before the loop can take further notices.
    co_await notify.send(Notice{});
  } catch (const tavmir_async::ChannelClosed&) {
    notified = false;
  }
  if (!notified) tavmir_log::error(kScopedTarget, "Failed to notify worker: {}", request->kind);
  // Ends `watch_cancel`, which otherwise would go on holding the worker.
  run_token.cancel();
  auto entries = co_await table->entries.lock();
  std::erase_if(*entries, [&](const RequestEntry& e) { return e.request->id == request->id; });
}

// Passes a cancel on to the worker while the run lasts. It sends the caller nothing itself: the
// answer still comes from the execution's outcome through `run_request`.
Task<void> watch_cancel(std::shared_ptr<TaskWorker> worker, TaskRequestId id, tavmir_async::CancellationToken run_token,
                        tavmir_async::CancellationToken cancel_token, tavmir_async::CancellationToken loop_token) {
  auto event = co_await tavmir_async::select(branch<"ended">(run_token.cancelled_op()),
                                             branch<"cancel">(cancel_token.cancelled_op()),
                                             branch<"stop">(loop_token.cancelled_op()));
  if (!event.is<"cancel">()) co_return;
  try {
    co_await worker->cancel(id);
  } catch (const std::exception&) {
    tavmir_log::warn(kScopedTarget, "Failed to cancel task worker: {}", tavmir::Error::from_current().short_form());
  }
}

struct Loop {
  Loop(std::shared_ptr<TaskSpawner> s, std::shared_ptr<ScopedWorker::Table> t, tavmir_async::mpsc::Sender<Notice> n,
       Options o)
      : spawner(std::move(s)), table(std::move(t)), notify(std::move(n)), options(std::move(o)) {}
  std::shared_ptr<TaskSpawner> spawner;
  std::shared_ptr<ScopedWorker::Table> table;
  tavmir_async::mpsc::Sender<Notice> notify;
  Options options;
  tavmir_async::CancellationToken loop_token;
  std::vector<std::shared_ptr<TaskWorker>> workers;

  // Starts at most one waiting request.
  Task<void> dispatch() {
    // Held for the whole pass, across the awaits as well, because the indices in `waiting` and the
    // reference `entry` are valid only while nobody adds or erases entries.
    auto entries = co_await table->entries.lock();
    std::erase_if(workers, [](const std::shared_ptr<TaskWorker>& w) { return w->is_closed(); });
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (!(*entries)[i].started) waiting.push_back(i);
    }
    // The stable sort keeps requests of equal priority in order of arrival.
    std::stable_sort(waiting.begin(), waiting.end(), [&](std::size_t a, std::size_t b) {
      return priority_weight((*entries)[a].priority) > priority_weight((*entries)[b].priority);
    });
    for (std::size_t index : waiting) {
      RequestEntry& entry = (*entries)[index];
      const TaskRequest& request = *entry.request;
      // Counts busy workers as well as idle ones. With `max_concurrency` 2 and two accepting
      // workers, both busy, the request is passed over and the next one in order gets its turn.
      std::size_t accepting = 0;
      for (const auto& w : workers) {
        if (w->accepts(request)) ++accepting;
      }
      std::shared_ptr<TaskWorker> chosen;
      // A poisonous request is not given an existing worker; it needs a newly spawned one.
      if (!request.poisonous) {
        for (const auto& w : workers) {
          if (co_await w->is_busy()) continue;
          if (w->accepts(request)) {
            chosen = w;
            break;
          }
        }
      }
      if (!chosen) {
        if (accepting >= request.max_concurrency) continue;
        // At the worker limit the pass ends and the entries stay queued for a later notice or
        // tick.
        if (workers.size() >= options.max_workers) co_return;
        chosen = co_await spawner->spawn(entry.request);
        workers.push_back(chosen);
      }
      // Set only after the spawn has succeeded: if `spawn` throws, the entry is still waiting with
      // its sender in place, and a later pass tries again.
      entry.started = true;
      tavmir_async::oneshot::Sender<TaskOutcome> sender = std::move(*entry.result_sender);
      entry.result_sender.reset();
      tavmir_async::CancellationToken run_token;
      std::optional<StallLimit> stall;
      if (entry.stall_limited) stall = StallLimit{options.stall_limit, options.stall_check_period, options.now};
      tavmir_async::spawn(
          run_request(chosen, entry.request, std::move(sender), run_token, notify, table, loop_token, std::move(stall)))
          .detach();
      tavmir_async::spawn(watch_cancel(chosen, request.id, run_token, entry.cancel_token, loop_token)).detach();
      co_return;
    }
  }

  // Drops idle workers by rebuilding the list from those to keep. Busy workers stay however old
  // their last activity is, and one idle for exactly `idle_limit` stays too. It runs in the same
  // task as `dispatch`, so the two never change `workers` at the same time.
  Task<void> cleanup() {
    std::vector<std::shared_ptr<TaskWorker>> kept;
    for (auto& w : workers) {
      if (co_await w->is_busy()) {
        kept.push_back(std::move(w));
        continue;
      }
      tavmir_async::Instant last = co_await w->last_activity();
      if (w->is_closed() || options.now() - last > options.idle_limit) {
        tavmir_log::debug(kScopedTarget, "Dropping task worker after inactivity period {}", w->label());
        continue;
      }
      kept.push_back(std::move(w));
    }
    workers = std::move(kept);
  }
};

Task<void> worker_loop(std::shared_ptr<Loop> loop, tavmir_async::mpsc::Receiver<Notice> notices,
                       tavmir_async::CancellationToken token) {
  tavmir_async::Interval dispatch_timer(loop->options.dispatch_period);
  tavmir_async::Interval cleanup_timer(loop->options.cleanup_period);
  while (true) {
    auto event = co_await tavmir_async::select(branch<"notice">(notices.recv_op()),
                                               branch<"dispatch">(dispatch_timer.tick_op()),
                                               branch<"cleanup">(cleanup_timer.tick_op()),
                                               branch<"stop">(token.cancelled_op()));
    if (event.is<"stop">()) break;
    if (event.is<"cleanup">()) {
      co_await loop->cleanup();
      continue;
    }
    // A failed dispatch is logged and the loop goes on, so one failed spawn doesn't stop the other
    // requests. The dispatch timer also retries entries for which no new notice arrives.
    std::optional<std::string> failed;
    try {
      co_await loop->dispatch();
    } catch (const std::exception&) {
      failed = tavmir::Error::from_current().short_form();
    }
    if (failed) tavmir_log::error(kScopedTarget, "Failed to handle scoped worker request: {}", *failed);
  }
}

}  // namespace

ScopedWorker::ScopedWorker(std::shared_ptr<TaskSpawner> spawner, std::shared_ptr<TaskKindFilter> filter,
                           Options options)
    : ScopedWorker(std::move(spawner), std::move(filter), std::move(options),
                   tavmir_async::mpsc::channel<Notice>(kNotifyCapacity)) {}

// Takes the channel as a pair because the sender is needed twice: `notify_` copies it in the
// initialiser list, before the body moves it into the loop.
ScopedWorker::ScopedWorker(std::shared_ptr<TaskSpawner> spawner, std::shared_ptr<TaskKindFilter> filter,
                           Options options,
                           std::pair<tavmir_async::mpsc::Sender<Notice>, tavmir_async::mpsc::Receiver<Notice>> channel)
    : filter_(std::move(filter)), table_(std::make_shared<Table>()), notify_(channel.first) {
  auto loop = std::make_shared<Loop>(std::move(spawner), table_, std::move(channel.first), std::move(options));
  // Replaces the loop's own token with the executor's, so that the destructor's cancel also
  // reaches the runs.
  loop->loop_token = loop_token_;
  tavmir_async::spawn(worker_loop(std::move(loop), std::move(channel.second), loop_token_)).detach();
}

// Only signals and doesn't wait. The detached tasks own what they use through shared handles and
// don't refer to this object.
ScopedWorker::~ScopedWorker() { loop_token_.cancel(); }

bool ScopedWorker::accepts(const TaskRequest& request) const { return filter_->accepts(request); }

Task<TaskOutcome> ScopedWorker::execute(SharedTaskRequest request) { return execute_with(std::move(request), {}); }

Task<TaskOutcome> ScopedWorker::execute_with(SharedTaskRequest request, RunOptions options) {
  auto [tx, rx] = tavmir_async::oneshot::channel<TaskOutcome>();
  {
    // The entry goes in before the notice is sent, or the loop could wake and find nothing to
    // start. The block releases the lock before the send, which may wait for the loop.
    auto entries = co_await table_->entries.lock();
    RequestEntry entry;
    entry.result_sender.emplace(std::move(tx));
    entry.request = request;
    entry.priority = request->priority;
    entry.stall_limited = options.stall_limited;
    entries->push_back(std::move(entry));
  }
  bool notified = true;
  try {
    co_await notify_.send(Notice{});
  } catch (const tavmir_async::ChannelClosed&) {
    notified = false;
  }
  if (!notified) co_return other_outcome("Failed to notify worker: channel closed");
  std::optional<TaskOutcome> outcome;
  try {
    outcome.emplace(co_await rx.recv());
  } catch (const tavmir_async::ChannelClosed&) {
  }
  if (!outcome) co_return other_outcome("Failed to receive result from worker: channel closed");
  co_return std::move(*outcome);
}

// Only raises a priority: an equal or less urgent one, or an unknown id, changes nothing. It has
// no effect on a request that has already started.
Task<void> ScopedWorker::reprioritize(TaskRequestId id, TaskPriority priority) {
  auto entries = co_await table_->entries.lock();
  for (auto& entry : *entries) {
    if (entry.request->id == id && more_urgent(priority, entry.priority)) {
      entry.priority = priority;
      break;
    }
  }
}

// A waiting request is answered as cancelled and removed at once. A started one is only signalled,
// and its entry stays until `run_request` removes it. An unknown id is ignored.
Task<void> ScopedWorker::cancel(TaskRequestId id) {
  auto entries = co_await table_->entries.lock();
  std::erase_if(*entries, [&](RequestEntry& entry) {
    if (entry.request->id != id) return false;
    if (entry.started) {
      entry.cancel_token.cancel();
      return false;
    }
    if (entry.result_sender) entry.result_sender->send(err_outcome(TaskError::Cancelled{}));
    return true;
  });
}

}  // namespace tavmir_task::executor::scoped_worker

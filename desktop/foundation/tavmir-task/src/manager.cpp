/*
 * Runs task requests so that equal ones, those with the same hash, share one execution while it is
 * under way. A run tries the cache first if its traits permit, then looks the hash up in a locked
 * table and either joins the entry there or becomes the owner of a new one. The owner keeps its
 * entry's slot locked while the executor works, so joiners wait by trying to take that lock and
 * read the verdict once they have it. Two guard structs tidy the table when a run ends early, and
 * cancel searches the same table by request id.
 */
#include "tavmir_task/manager.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_task/hash.hpp"
#include "tavmir_task/task_error.hpp"

namespace tavmir_task {

namespace {
constexpr std::string_view kManagerTarget = "tavmir_task::manager";
}

// The owning run's result, or why there is none: failed (empty), or abandoned by its caller.
struct SlotValue {
  // Both fields are written while the owner still holds the slot's lock, so whoever takes the lock
  // next reads a final verdict.
  std::optional<TaskResultPtr> result;
  bool abandoned = false;
};
using ResultSlot = tavmir_async::Mutex<SlotValue>;

// Executor, id and priority are the owning request's: the id is what the executor knows the
// execution by when it is raised or cancelled.
struct RunningTask {
  std::shared_ptr<TaskExecutor> executor;
  std::shared_ptr<ResultSlot> slot;
  TaskRequestId id = 0;
  TaskPriority priority = TaskPriority::Normal;
  // The requests that wait for this execution, each with what ends its own wait.
  std::map<TaskRequestId, tavmir_async::CancellationToken> joiners;
};

using RunningTable = std::map<std::string, RunningTask>;

// Held by shared_ptr so that suspended runs and detached clean-up tasks can outlive the
// TaskManager that started them.
struct TaskManager::State {
  std::shared_ptr<TaskCache> cache;
  std::vector<std::shared_ptr<TaskExecutor>> executors;
  tavmir_async::Mutex<RunningTable> running;
};

namespace {

// The caller holds the table's lock. Comparing the slot as well as the hash protects a successor:
// if run 1 was abandoned and run 2 has since registered the same hash, run 1's late clean-up must
// leave run 2's entry in place.
void erase_own_entry(RunningTable& table, const std::string& hash, const std::shared_ptr<ResultSlot>& slot) {
  auto it = table.find(hash);
  if (it != table.end() && it->second.slot == slot) table.erase(it);
}

// Takes its arguments by value because it goes on after the destructor that spawned it has
// finished.
tavmir_async::Task<void> erase_own_entry_later(std::shared_ptr<TaskManager::State> state, std::string hash,
                                               std::shared_ptr<ResultSlot> slot) {
  auto table = co_await state->running.lock();
  erase_own_entry(*table, hash, slot);
}

// The owner often removes the entry before its joiners leave, so a missing entry or another slot
// under the hash is passed over.
void leave_entry(RunningTable& table, const std::string& hash, const std::shared_ptr<ResultSlot>& slot,
                 TaskRequestId id) {
  auto it = table.find(hash);
  if (it != table.end() && it->second.slot == slot) it->second.joiners.erase(id);
}

tavmir_async::Task<void> leave_entry_later(std::shared_ptr<TaskManager::State> state, std::string hash,
                                           std::shared_ptr<ResultSlot> slot, TaskRequestId id) {
  auto table = co_await state->running.lock();
  leave_entry(*table, hash, slot, id);
}

}  // namespace

// A joining run's place among the entry's joiners, given up however the run ends.
struct JoinedRun {
  std::shared_ptr<TaskManager::State> state;
  std::string hash;
  std::shared_ptr<ResultSlot> slot;
  TaskRequestId id;

  ~JoinedRun() {
    // A destructor cannot co_await, so when the table is in use the removal is handed to a
    // detached task.
    if (auto table = state->running.try_lock()) {
      leave_entry(**table, hash, slot, id);
      return;
    }
    try {
      tavmir_async::spawn(leave_entry_later(state, hash, slot, id)).detach();
    } catch (...) {
      // The runtime is going away, and the table with it.
    }
  }
};

// Removes the owning run's entry when its caller stopped waiting before the end.
struct AbandonedRun {
  std::shared_ptr<TaskManager::State> state;
  std::string hash;
  std::shared_ptr<ResultSlot> slot;
  // Points at the owner's local guard, which must therefore be declared before this struct and
  // outlive it.
  tavmir_async::MutexGuard<SlotValue>* guard;
  // Once true, the guard no longer holds the lock and the destructor must not write through it.
  bool slot_released = false;
  bool done = false;

  ~AbandonedRun() {
    // The slot is still locked here, so joiners see the flag as soon as they get the lock, and
    // start over instead of reporting a failure.
    if (!slot_released) (*guard)->abandoned = true;
    if (done) return;
    if (auto table = state->running.try_lock()) {
      erase_own_entry(**table, hash, slot);
      return;
    }
    try {
      tavmir_async::spawn(erase_own_entry_later(state, hash, slot)).detach();
    } catch (...) {
      // The runtime is going away, and the table with it.
    }
  }
};

// Ties a cached result to the state of the media file: 5 bytes modified at second 1000000000 give
// the text "<hash>:5:1000000000000000000", which is then hashed. If stat fails there is no key,
// and the run neither reads nor writes the cache.
std::optional<std::string> cache_key(std::string_view hash, const std::filesystem::path& media) {
  struct stat st {};
  if (::stat(media.c_str(), &st) != 0) return std::nullopt;
  long long nanos = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return blake3_hex(fmt::format("{}:{}:{}", hash, static_cast<long long>(st.st_size), nanos));
}

TaskManager::TaskManager(std::shared_ptr<TaskCache> cache, std::vector<std::shared_ptr<TaskExecutor>> executors)
    : state_(std::make_shared<State>()) {
  state_->cache = std::move(cache);
  state_->executors = std::move(executors);
}

tavmir_async::Task<TaskResultPtr> TaskManager::run_request(SharedTaskRequest request, RunTraits traits) {
  std::shared_ptr<State> state = state_;
  std::optional<std::string> key;
  if (state->cache && traits.cache_results && traits.media) key = cache_key(request->hash, *traits.media);
  if (key) {
    std::optional<TaskResultPtr> cached = co_await state->cache->get(*key);
    if (cached) {
      std::optional<std::string> refused;
      try {
        // check throws on a result of the wrong type. Only the text is kept in the handler,
        // because co_await is not allowed inside a catch block and the removal below needs it.
        traits.check(*cached);
      } catch (const std::exception&) {
        refused = tavmir::Error::from_current().short_form();
      }
      if (!refused) co_return std::move(*cached);
      tavmir_log::warn(kManagerTarget, "Cached task result is of unexpected type: {}", *refused);
      co_await state->cache->remove(*key);
    }
  }

  // A further round happens only when a joiner finds that its owner was abandoned; it may then
  // join a newer run or become the owner itself.
  while (true) {
  auto table = co_await state->running.lock();
  auto found = table->find(request->hash);
  if (found != table->end()) {
    // An owner whose caller stopped waiting leaves nothing to join.
    auto peek = found->second.slot->try_lock();
    if (peek && (*peek)->abandoned) {
      // The entry may hold the last reference to the slot, so the lock is given up before the
      // erase can destroy the mutex.
      peek->unlock();
      table->erase(found);
      found = table->end();
    }
  }
  if (found != table->end()) {
    RunningTask& entry = found->second;
    if (more_urgent(request->priority, entry.priority)) {
      std::optional<TaskError> refused;
      try {
        // The table stays locked across this wait, which keeps the reference to the entry valid.
        co_await entry.executor->reprioritize(entry.id, request->priority);
      } catch (const TaskFailure& failure) {
        refused = failure.error();
      }
      if (refused) {
        table.unlock();
        throw into_error(std::move(*refused));
      }
    }
    std::shared_ptr<ResultSlot> slot = entry.slot;
    // A cancel of this request ends its own wait; the execution goes on for the others.
    tavmir_async::CancellationToken cancelled;
    entry.joiners.insert_or_assign(request->id, cancelled);
    // Copied now, because the entry may be erased as soon as the table is unlocked.
    const TaskRequestId owner = entry.id;
    table.unlock();
    JoinedRun joined{state, request->hash, slot, request->id};
    auto woken = co_await tavmir_async::select(tavmir_async::branch<"cancel">(cancelled.cancelled_op()),
                                               tavmir_async::branch<"slot">(slot->lock_op()));
    if (woken.is<"cancel">()) {
      tavmir_log::info(kManagerTarget, "Cancelled task {}, which waited for task {}", request->id, owner);
      throw into_error(TaskError::Cancelled{});
    }
    // The winning branch has already taken the lock, so the guard adopts it instead of locking
    // again.
    auto guard = slot->adopt();
    if (guard->abandoned) continue;
    if (!guard->result) throw tavmir::Error("Deduplicated task result failed " + std::string(traits.kind));
    TaskResultPtr result = *guard->result;
    guard.unlock();
    traits.check(result);
    co_return result;
  }

  std::shared_ptr<TaskExecutor> executor;
  // The first executor that accepts wins, so the order of the list is the order of preference.
  for (const auto& candidate : state->executors) {
    if (candidate->accepts(*request)) {
      executor = candidate;
      break;
    }
  }
  if (!executor) {
    table.unlock();
    throw tavmir::Error("No executor found for task " + std::string(traits.kind));
  }
  auto slot = std::make_shared<ResultSlot>();
  // Locked before the entry becomes visible. Otherwise a joiner could take the lock first, find no
  // result and report a failure for a run that had not started.
  auto slot_guard = slot->try_lock_or_throw();
  table->insert_or_assign(request->hash, RunningTask{executor, slot, request->id, request->priority, {}});
  table.unlock();
  // Declared after slot_guard and so destroyed before it, which lets the destructor set the
  // abandoned flag under the lock.
  AbandonedRun abandoned{state, request->hash, slot, &slot_guard};

  std::optional<TaskOutcome> outcome;
  std::optional<tavmir::Error> failure;
  std::exception_ptr aborted;
  try {
    outcome.emplace(co_await executor->execute_with(request, traits.options));
  } catch (const std::exception& e) {
    // An abort leaves through the abandoned path, so joiners start over; any other exception
    // counts as a failed run, and joiners get an error.
    if (tavmir_async::is_abort(e)) {
      aborted = std::current_exception();
    } else {
      failure = tavmir::Error::from_current();
    }
  }
  if (aborted) std::rethrow_exception(aborted);
  TaskResultPtr result;
  if (outcome) {
    if (auto* ok = std::get_if<TaskOutcome::Ok>(&outcome->value)) {
      try {
        traits.check(ok->value);
        result = ok->value;
      } catch (const std::exception&) {
        failure = tavmir::Error::from_current();
      }
    } else {
      failure = into_error(std::get<TaskOutcome::Err>(outcome->value).value);
    }
  }
  // A failed or mistyped outcome leaves the slot empty, which joiners read as failure.
  if (result) slot_guard->result = result;
  slot_guard.unlock();
  abandoned.slot_released = true;
  {
    // If the caller stops waiting here, done is still false and the destructor removes the entry.
    auto again = co_await state->running.lock();
    erase_own_entry(*again, request->hash, slot);
  }
  abandoned.done = true;
  if (!result) throw std::move(*failure);
  // A key exists only if there is a cache. Joiners have been released by now, so a slow store
  // delays the owner alone.
  if (key && traits.cache_results) co_await state->cache->set(*key, result);
  co_return result;
  }
}

// Entries are keyed by hash, so finding an id means walking the table. An owner's id leads to its
// executor and a joiner's id to that joiner's own token; a request that has finished is in neither
// place and is reported as not found.
tavmir_async::Task<void> TaskManager::cancel(TaskRequestId id) {
  std::shared_ptr<TaskExecutor> executor;
  std::optional<tavmir_async::CancellationToken> joiner;
  {
    auto table = co_await state_->running.lock();
    for (const auto& [hash, entry] : *table) {
      if (entry.id == id) {
        executor = entry.executor;
        break;
      }
      if (auto found = entry.joiners.find(id); found != entry.joiners.end()) {
        joiner = found->second;
        break;
      }
    }
  }
  if (joiner) {
    joiner->cancel();
    co_return;
  }
  if (!executor) throw tavmir::Error(fmt::format("Task not found: {}", id));
  // Awaited without the table's lock, so other requests can start and finish meanwhile.
  co_await executor->cancel(id);
}

}  // namespace tavmir_task

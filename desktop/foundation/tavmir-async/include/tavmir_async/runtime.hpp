#pragma once

// Runtimes (multi-threaded or on the current thread), spawned tasks with join handles, and
// a pool for blocking jobs. A fatal stop inside a task ends only that task; whoever joins
// it gets JoinError "task N panicked". An aborted task ends with "task N was cancelled".

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "tavmir_async/detail/op.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir_async {

namespace detail {

struct TaskBase {
  explicit TaskBase(std::uint64_t task_id) : id(task_id) {}
  virtual ~TaskBase() = default;
  struct Waiter : WaiterBase {};

  const std::uint64_t id;
  std::mutex mutex;
  bool finished = false;
  bool abort_requested = false;
  bool handle_alive = true;
  bool error_observed = false;  // a join has handed the error to its caller
  std::exception_ptr error;
  std::optional<JoinError> join_error;
  WaiterList<Waiter> waiters;
  std::function<void()> abort_fn;  // set once at spawn

  void request_abort();
  void detach_handle();
  // Records the end (under the mutex) and wakes the joiners. `error` may be a FatalStop.
  void finish(std::exception_ptr failure);
};

template <typename T>
struct TaskState : TaskBase {
  using TaskBase::TaskBase;
  std::optional<ResultOf<T>> value;
};

std::uint64_t next_task_id();

class RuntimeCore;
RuntimeCore* current_core() noexcept;
// The runtime that runs `ex`, or null for an executor of no runtime.
RuntimeCore* owning_core(const Executor& ex);
// A fatal stop when the runtime has shut down: nothing would ever run there.
void ensure_running(RuntimeCore* core);
// Tracks a task for abort at shutdown; false when the runtime is shutting down.
bool track_task(RuntimeCore* core, const std::shared_ptr<TaskBase>& task);
void submit_blocking(RuntimeCore* core, std::function<void()> job);
Executor core_executor(RuntimeCore* core);
[[noreturn]] void no_runtime();

template <typename T>
class JoinOp : public SourceOp<JoinOp<T>> {
 public:
  using result_type = T;
  explicit JoinOp(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  std::mutex& source_mutex() { return state_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups&) {
    if (!state_->finished) return false;
    core.claim(branch);
    return true;
  }
  void enqueue_locked(const CorePtr& core, int branch) {
    auto w = std::make_shared<TaskBase::Waiter>();
    w->core = core;
    w->branch = branch;
    reg_ = state_->waiters.push(std::move(w));
  }
  void dequeue_locked(Wakeups&) { reg_.leave(state_->waiters); }
  T take() {
    std::lock_guard lock(state_->mutex);
    if (state_->join_error) throw *state_->join_error;
    if (state_->error) {
      state_->error_observed = true;
      // Taken out, so that the joining thread alone holds the error: the task's own thread
      // may drop the state last, and the exception's count is invisible to ThreadSanitizer.
      std::rethrow_exception(std::exchange(state_->error, nullptr));
    }
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
  typename WaiterList<TaskBase::Waiter>::Registration reg_;
};

template <typename T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> body) {
  std::exception_ptr failure;
  try {
    {
      std::lock_guard lock(state->mutex);
      if (state->abort_requested) throw boost::system::system_error(asio::error::operation_aborted);
    }
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  state->finish(std::move(failure));
}

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  // The task's value; rethrows its error; JoinError when it panicked or was cancelled.
  Task<T> join() { return detail::await_op(join_op()); }
  detail::JoinOp<T> join_op() const { return detail::JoinOp<T>(state_); }
  T blocking_join() { return detail::block_on_op(join_op()); }

  // Asks the task to stop at its next wait.
  void abort() const {
    if (state_) state_->request_abort();
  }
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  std::uint64_t id() const { return state_->id; }
  explicit operator bool() const { return static_cast<bool>(state_); }

  // Lets the task run on unobserved; an error it ends with is then reported as a fatal
  // stop of that task, since nobody else will see it.
  void detach() {
    if (auto state = std::move(state_)) state->detach_handle();
  }

  template <typename U>
  friend JoinHandle<U> spawn_on(const Executor&, Task<U>);
  template <typename F>
  friend auto spawn_blocking(F&&) -> JoinHandle<std::invoke_result_t<F>>;

 private:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `body` on `ex` (each task on a strand of its own), tracked for abort at shutdown
// by the runtime that runs `ex` (from any thread), else by the current runtime if any.
template <typename T>
JoinHandle<T> spawn_on(const Executor& ex, Task<T> body) {
  auto* core = detail::owning_core(ex);
  if (core != nullptr) {
    detail::ensure_running(core);
  } else {
    core = detail::current_core();
  }
  auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
  auto strand = asio::make_strand(ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<detail::TaskState<T>> weak = state;
  state->abort_fn = [strand, signal, weak] {
    asio::post(strand, [signal, weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mutex);
        if (s->finished) return;
      }
      signal->emit(asio::cancellation_type::all);
    });
  };
  asio::co_spawn(strand, detail::run_task<T>(state, std::move(body)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  // Tracked only now: an abort from the shutdown must not reach the signal before co_spawn
  // has connected the task to it.
  if (core != nullptr && !detail::track_task(core, state)) state->request_abort();
  return JoinHandle<T>(std::move(state));
}

// Whether a task spawned on `ex` now would run: false once the runtime that runs it has
// shut down (or for an executor of no runtime).
bool accepts_tasks(const Executor& ex);

// Whether the runtime of the calling thread has begun to shut down (it aborts every task):
// what ends from then on was ended by the shutdown. False off a runtime's threads.
bool shutting_down();

// Spawns on the current runtime (from one of its threads or inside its block_on).
template <typename T>
JoinHandle<T> spawn(Task<T> body) {
  auto* core = detail::current_core();
  if (core == nullptr) detail::no_runtime();
  return spawn_on(detail::core_executor(core), std::move(body));
}

// Runs `job` on the blocking pool of the current runtime.
template <typename F>
auto spawn_blocking(F&& job) -> JoinHandle<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto* core = detail::current_core();
  if (core == nullptr) detail::no_runtime();
  detail::ensure_running(core);
  auto state = std::make_shared<detail::TaskState<T>>(detail::next_task_id());
  detail::submit_blocking(core, [state, job = std::forward<F>(job)]() mutable {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        job();
        state->value.emplace();
      } else {
        state->value.emplace(job());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    state->finish(std::move(failure));
  });
  return JoinHandle<T>(std::move(state));
}

// True for the failure with which a wait ends in a task that is being aborted: a handler
// that catches std::exception around a wait passes it on instead of taking it for an
// ordinary failure.
inline bool is_abort(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

// The value of `body`, or Elapsed after `d`; the body is aborted then, and also when the
// waiting task is.
class Elapsed : public std::exception {
 public:
  const char* what() const noexcept override { return "deadline has elapsed"; }
};

template <typename T>
Task<T> timeout(Duration d, Task<T> body) {
  auto ex = co_await asio::this_coro::executor;
  auto handle = spawn_on(ex, std::move(body));
  // However the wait ends, the body ends with it (aborting a finished task does nothing).
  struct AbortOnExit {
    const JoinHandle<T>& handle;
    ~AbortOnExit() { handle.abort(); }
  } abort_on_exit{handle};
  auto r = co_await select_biased(handle.join_op(), sleep_op(d));
  if (r.index() == 1) throw Elapsed();
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(r));
}

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per core
    std::string thread_name = "tavmir-worker";
  };
  static Runtime multi_thread(Options options);
  static Runtime multi_thread() { return multi_thread(Options{}); }
  static Runtime current_thread();

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  Executor executor() const;

  template <typename T>
  JoinHandle<T> spawn(Task<T> body) {
    Enter enter(core_.get());
    return tavmir_async::spawn(std::move(body));
  }
  template <typename F>
  auto spawn_blocking(F&& job) {
    Enter enter(core_.get());
    return tavmir_async::spawn_blocking(std::forward<F>(job));
  }

  // Runs `body` to its end, blocking the calling thread (which, for a current-thread
  // runtime, is the thread that runs every task meanwhile).
  template <typename T>
  T block_on(Task<T> body) {
    Enter enter(core_.get());
    auto handle = tavmir_async::spawn(std::move(body));
    drive_until([&handle] { return handle.is_finished(); });
    return handle.blocking_join();
  }

  // Aborts every task, waits up to `grace` for them to end, and stops the threads. Spawning
  // on the runtime afterwards (say from a blocking job that outlived it) is a fatal stop.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);
  class Enter {
   public:
    explicit Enter(detail::RuntimeCore* core);
    ~Enter();

   private:
    detail::RuntimeCore* previous_;
  };
  void drive_until(const std::function<bool()>& done);
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace tavmir_async

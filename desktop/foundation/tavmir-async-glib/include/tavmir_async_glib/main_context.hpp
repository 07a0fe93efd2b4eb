#pragma once

// Work for the thread that iterates a GLib main context (the GTK main thread): callables
// posted from any thread, and callables that a task runs there and awaits.
//
// A task does not move onto the context's thread itself: its body stays on its runtime's
// strand, where an abort of the task is delivered. What continues on the main thread is
// the callable given to run(); the task goes on with its result.
//
// A MainContextExecutor owns the queue; its handles (MainContextHandle) are copied to any
// thread. close() may come from any thread (work running at that moment finishes), but the
// dropped callables are destroyed on the closing thread: close on the context's thread when
// they hold what only that thread may touch.
//
// - Order: work runs in the order it was queued, posts and runs alike (posts from several
//   threads in the order they took the queue). Each pass of the context runs what was
//   queued before the pass began; what that work queues runs in the next pass, so GTK's
//   own events are served in between.
// - Lifetime: the executor keeps its context alive until it is closed (close() or its
//   destructor). Closing drops the queued work without running it: posted callables are
//   destroyed on the closing thread, and tasks awaiting run() resume with MainContextClosed.
//   After closing, a post destroys its callable at once and returns false, and run() throws
//   MainContextClosed. A loop that quits drops nothing: the work waits for the next time the
//   context is iterated, or for the close. So the owner closes the executor once its loop
//   has quit for good, before it waits for tasks that might still await run().
// - Cancellation: work queued with a CancellationToken is skipped when the token is
//   cancelled before the work starts. A task that awaits run() and is aborted (or whose
//   token is cancelled) resumes at once, and its callable never runs; once the callable has
//   started, the task waits for its end.
// - Errors: what the callable of run() throws (or a fatal stop in it) reaches the awaiting
//   task. A posted callable has nobody to report to: an exception escaping it is reported
//   as a fatal stop of that work, and the context goes on with the next.
// - Awaiting: name a callable with owning captures before awaiting run() with it (g++ 12
//   destroys closure temporaries of a co_await expression twice).

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/task.hpp"

struct _GMainContext;

namespace tavmir_async_glib {

// Work for a main context whose executor has been closed.
class MainContextClosed : public std::exception {
 public:
  const char* what() const noexcept override { return "main context is gone"; }
};

namespace detail {

namespace ad = tavmir_async::detail;

class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
};

struct Queue;
// Queues `job`; false when the executor is closed or `queue` is null (the job is then
// destroyed, outside the queue's lock).
bool push(Queue* queue, std::unique_ptr<Job> job);
bool is_closed(Queue& queue);
// A fatal stop when called on the thread that iterates the context (it would wait forever).
void ensure_not_context_thread(Queue& queue);

// What run(fn) gives back: the value that `fn` returns (a reference is copied, since the
// referred-to object belongs to the context's thread).
template <typename F>
using RunValue = std::remove_cvref_t<std::invoke_result_t<F&>>;

template <typename F>
class PostJob : public Job {
 public:
  PostJob(F fn, std::optional<tavmir_async::CancellationToken> token)
      : fn_(std::move(fn)), token_(std::move(token)) {}
  void run() override {
    if (token_ && token_->is_cancelled()) return;
    fn_();
  }

 private:
  F fn_;
  std::optional<tavmir_async::CancellationToken> token_;
};

template <typename R>
struct RunResult {
  std::optional<ad::ResultOf<R>> value;
  std::exception_ptr error;
};

// Runs only if it claims the wait first; dropped unrun, it completes the wait with
// MainContextClosed. The result (maybe an exception, whose count a thread sanitizer does
// not see) ends on the waiter's side: the job lets go of it before waking the waiter.
template <typename F, typename R>
class RunJob : public Job {
 public:
  RunJob(F fn, std::shared_ptr<RunResult<R>> result, ad::CorePtr core, int branch)
      : fn_(std::move(fn)), result_(std::move(result)), core_(std::move(core)), branch_(branch) {}
  ~RunJob() override {
    if (core_ && core_->claim(branch_)) {
      result_->error = std::make_exception_ptr(MainContextClosed());
      result_.reset();
      core_->complete();
    }
  }
  void run() override {
    auto core = std::move(core_);
    auto result = std::move(result_);
    if (!core->claim(branch_)) return;  // cancelled, or another branch of a select won
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        result->value.emplace();
      } else {
        result->value.emplace(fn_());
      }
    } catch (...) {
      result->error = std::current_exception();
    }
    result.reset();
    core->complete();
  }

 private:
  F fn_;
  std::shared_ptr<RunResult<R>> result_;
  ad::CorePtr core_;
  int branch_;
};

// An operation for select: `fn` run on the context's thread, its result taken by the waiter.
template <typename F>
class RunOp {
 public:
  using result_type = RunValue<F>;
  RunOp(std::shared_ptr<Queue> queue, F fn)
      : queue_(std::move(queue)), fn_(std::move(fn)),
        result_(std::make_shared<RunResult<result_type>>()) {}

  // Never done at once: running inline would overtake work queued before.
  bool try_now(ad::Claim&, int) { return false; }
  void arm(const ad::CorePtr& core, int branch, const tavmir_async::Executor*) {
    auto job = std::make_unique<RunJob<F, result_type>>(std::move(*fn_), result_, core, branch);
    fn_.reset();
    push(queue_.get(), std::move(job));
  }
  // A job still queued stays there and is skipped, since it can no longer claim the wait.
  void disarm() {}
  // Takes the error out too: the wait's state may end on the context's thread.
  result_type take() {
    if (auto error = std::exchange(result_->error, nullptr)) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<result_type>) return std::move(*result_->value);
  }

 private:
  std::shared_ptr<Queue> queue_;
  std::optional<F> fn_;
  std::shared_ptr<RunResult<result_type>> result_;
};

}  // namespace detail

// A handle to an executor's queue, for any thread. A default-made handle is closed.
class MainContextHandle {
 public:
  MainContextHandle() = default;

  // Queues `fn` to run on the context's thread; false (and `fn` destroyed) when closed.
  template <typename F>
  bool post(F fn) const {
    return post_job(std::move(fn), std::nullopt);
  }
  // As post(fn), skipped when `token` is cancelled before it starts.
  template <typename F>
  bool post(F fn, const tavmir_async::CancellationToken& token) const {
    return post_job(std::move(fn), token);
  }

  // Runs `fn` on the context's thread and resumes the awaiting task (on its own executor)
  // with its result.
  template <typename F>
  tavmir_async::Task<detail::RunValue<F>> run(F fn) const {
    return tavmir_async::detail::await_op(run_op(std::move(fn)));
  }
  // As run(fn); when `token` is cancelled before `fn` starts, `fn` never runs and the task
  // resumes with the error of an aborted wait (asio's operation_aborted).
  template <typename F>
  tavmir_async::Task<detail::RunValue<F>> run(F fn, tavmir_async::CancellationToken token) const {
    return run_or_cancel(run_op(std::move(fn)), std::move(token));
  }
  template <typename F>
  detail::RunOp<F> run_op(F fn) const {
    return detail::RunOp<F>(queue_, std::move(fn));
  }
  // run() for a plain thread, which it blocks. A fatal stop on the context's own thread.
  template <typename F>
  detail::RunValue<F> blocking_run(F fn) const {
    if (queue_) detail::ensure_not_context_thread(*queue_);
    return tavmir_async::detail::block_on_op(run_op(std::move(fn)));
  }

  bool is_closed() const { return !queue_ || detail::is_closed(*queue_); }

 private:
  friend class MainContextExecutor;
  explicit MainContextHandle(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
  // The op is made before the coroutine starts: the handle may be gone by then.
  template <typename F>
  static tavmir_async::Task<detail::RunValue<F>> run_or_cancel(
      detail::RunOp<F> op, tavmir_async::CancellationToken token) {
    auto r = co_await tavmir_async::select_biased(tavmir_async::branch<"run">(std::move(op)),
                                                  tavmir_async::branch<"cancel">(token.cancelled_op()));
    if (r.template is<"cancel">()) tavmir_async::detail::throw_cancelled();
    if constexpr (!std::is_void_v<detail::RunValue<F>>) co_return std::move(r.template get<"run">());
  }
  template <typename F>
  bool post_job(F fn, std::optional<tavmir_async::CancellationToken> token) const {
    auto job = std::make_unique<detail::PostJob<F>>(std::move(fn), std::move(token));
    return detail::push(queue_.get(), std::move(job));
  }
  std::shared_ptr<detail::Queue> queue_;
};

class MainContextExecutor {
 public:
  // Attaches a queue to `context` (null: GLib's global default context, GTK's), served at
  // the GLib `priority` (lower first; 0 is G_PRIORITY_DEFAULT, where GTK's input events are).
  explicit MainContextExecutor(_GMainContext* context = nullptr, int priority = 0);
  MainContextExecutor(const MainContextExecutor&) = delete;
  MainContextExecutor& operator=(const MainContextExecutor&) = delete;
  ~MainContextExecutor() { close(); }

  MainContextHandle handle() const { return MainContextHandle(queue_); }
  // Drops the queued work and lets go of the context; idempotent.
  void close();

 private:
  std::shared_ptr<detail::Queue> queue_;
};

}  // namespace tavmir_async_glib

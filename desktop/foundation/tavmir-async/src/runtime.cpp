#include "tavmir_async/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tavmir_base/thread.hpp"

namespace tavmir_async {
namespace detail {

namespace {

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const JoinError& join) {
    return join.is_cancelled();
  } catch (...) {
    return false;
  }
}

bool is_fatal_stop(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const tavmir::FatalStop&) {
    return true;
  } catch (...) {
    return false;
  }
}

thread_local RuntimeCore* tl_core = nullptr;

bool core_stopping();

}  // namespace

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void TaskBase::request_abort() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    abort_requested = true;
    fn = abort_fn;
  }
  if (fn) fn();
}

void TaskBase::finish(std::exception_ptr failure) {
  bool report = false;
  Wakeups wakeups;
  {
    std::lock_guard lock(mutex);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (tavmir::FatalStop& stop) {
        join_error.emplace(id, JoinError::Kind::Panicked, stop.message());
      } catch (...) {
        // Ended by its abort, or by the cancellation of a task it waited for while it was
        // being aborted or its runtime shut down: cancelled, not a failure nobody saw.
        if ((abort_requested && is_abort(failure)) ||
            ((abort_requested || core_stopping()) && is_cancellation(failure))) {
          join_error.emplace(id, JoinError::Kind::Cancelled);
        } else {
          error = failure;
          report = !handle_alive;
        }
      }
    }
    finished = true;
    abort_fn = nullptr;
    for (auto& w : waiters.take_all()) {
      if (w->claim()) wakeups.add(w->core);
    }
  }
  // A joiner may take the error as soon as it is woken: from then on it alone holds it (the
  // exception's own count is invisible to ThreadSanitizer).
  if (!report) failure = nullptr;
  wakeups.wake();
  if (report) tavmir::fatal_from_escaped(failure);
}

void TaskBase::detach_handle() {
  std::exception_ptr unobserved;
  {
    std::lock_guard lock(mutex);
    handle_alive = false;
    if (finished && error && !error_observed) unobserved = error;
  }
  if (unobserved && !is_fatal_stop(unobserved)) tavmir::fatal_from_escaped(unobserved);
}

class BlockingPool {
 public:
  // Pool threads keep the runtime alive: a job may outlive the shutdown's grace and then
  // still reach the runtime (to be refused) through the current-runtime pointer.
  void submit(std::shared_ptr<RuntimeCore> core, std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // An idle thread that was woken counts as idle until it runs again, so it can take
    // only one of the queued jobs.
    if (state_->jobs.size() <= state_->idle) {
      state_->cv.notify_one();
      return;
    }
    if (state_->threads >= kMaxThreads) return;  // a busy thread takes it when free
    ++state_->threads;
    std::thread([state = state_, core = std::move(core)]() mutable { run(state, std::move(core)); })
        .detach();
  }

  void shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->done.wait_for(lock, grace, [this] { return state_->threads == 0; });
  }

 private:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    std::size_t threads = 0;
    bool stopping = false;
  };

  static void run(const std::shared_ptr<State>& state, std::shared_ptr<RuntimeCore> core) {
    tavmir::thread::set_current_name("tavmir-blocking");
    tl_core = core.get();
    std::unique_lock lock(state->mutex);
    while (true) {
      if (state->jobs.empty()) {
        if (state->stopping) break;
        ++state->idle;
        bool woke = state->cv.wait_for(lock, kKeepAlive,
                                       [&] { return !state->jobs.empty() || state->stopping; });
        --state->idle;
        if (!woke) break;
        continue;
      }
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();  // catches everything itself
      job = nullptr;
      lock.lock();
    }
    lock.unlock();
    tl_core = nullptr;
    // Let go of the runtime before counting out, so that the shutdown waiting for the pool
    // frees it, unless a job outlived the shutdown and the runtime goes only now.
    core.reset();
    lock.lock();
    if (--state->threads == 0) state->done.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Names the runtime of an io_context, so that spawn_on finds it from any thread.
class CoreLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CoreLink(asio::execution_context& context) : service(context) {}
  RuntimeCore* core = nullptr;

 private:
  void shutdown() override {}
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  enum class Flavor { MultiThread, CurrentThread };

  RuntimeCore(Flavor flavor, std::size_t concurrency)
      : flavor(flavor), io(static_cast<int>(concurrency)), guard(io.get_executor()) {
    asio::use_service<CoreLink>(io).core = this;
  }

  const Flavor flavor;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  BlockingPool pool;
  std::mutex tasks_mutex;
  std::vector<std::weak_ptr<TaskBase>> tasks;
  std::size_t tasks_at_last_prune = 0;
  bool shutting_down = false;     // under tasks_mutex
  std::atomic<bool> stopping{false};  // the shutdown has begun
  std::atomic<bool> stopped{false};  // no task runs any more

  bool track(const std::shared_ptr<TaskBase>& task) {
    std::lock_guard lock(tasks_mutex);
    if (shutting_down) return false;
    if (tasks.size() >= 2 * tasks_at_last_prune + 64) {
      std::erase_if(tasks, [](const auto& w) { return w.expired(); });
      tasks_at_last_prune = tasks.size();
    }
    tasks.push_back(task);
    return true;
  }

  std::vector<std::shared_ptr<TaskBase>> live_tasks() {
    std::vector<std::shared_ptr<TaskBase>> live;
    std::lock_guard lock(tasks_mutex);
    for (auto& w : tasks) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
    return live;
  }

  void start_workers(std::size_t n, const std::string& name) {
    for (std::size_t i = 0; i < n; ++i) {
      workers.emplace_back([this, name] {
        tavmir::thread::set_current_name(name);
        tl_core = this;
        while (true) {
          try {
            io.run();
            break;
          } catch (...) {
            // A handler outside any task threw; report it and keep the worker alive.
            tavmir::fatal_from_escaped(std::current_exception());
          }
        }
        tl_core = nullptr;
      });
    }
  }
};

RuntimeCore* current_core() noexcept { return tl_core; }

namespace {
bool core_stopping() { return tl_core != nullptr && tl_core->stopping.load(); }
}  // namespace

RuntimeCore* owning_core(const Executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  if (tl_core != nullptr && &context == &tl_core->io) return tl_core;
  if (!asio::has_service<CoreLink>(context)) return nullptr;
  return asio::use_service<CoreLink>(context).core;
}

void ensure_running(RuntimeCore* core) {
  if (core->stopped.load()) tavmir::fatal("the runtime has shut down: nothing can be spawned on it");
}

bool track_task(RuntimeCore* core, const std::shared_ptr<TaskBase>& task) { return core->track(task); }

}  // namespace detail

bool shutting_down() { return detail::core_stopping(); }

bool accepts_tasks(const Executor& ex) {
  auto* core = detail::owning_core(ex);
  return core != nullptr && !core->stopped.load();
}

namespace detail {

void submit_blocking(RuntimeCore* core, std::function<void()> job) {
  core->pool.submit(core->shared_from_this(), std::move(job));
}

Executor core_executor(RuntimeCore* core) { return core->io.get_executor(); }

void no_runtime() { tavmir::fatal("there is no runtime running: spawn needs a runtime thread"); }

}  // namespace detail

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    if (core_) shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}
Runtime::~Runtime() {
  if (core_) shutdown();
}

Runtime Runtime::multi_thread(Options options) {
  std::size_t n = options.workers;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  auto core = std::make_shared<detail::RuntimeCore>(detail::RuntimeCore::Flavor::MultiThread, n);
  core->start_workers(n, options.thread_name);
  return Runtime(std::move(core));
}

Runtime Runtime::current_thread() {
  return Runtime(std::make_shared<detail::RuntimeCore>(detail::RuntimeCore::Flavor::CurrentThread, 1));
}

Executor Runtime::executor() const { return core_->io.get_executor(); }

Runtime::Enter::Enter(detail::RuntimeCore* core) : previous_(detail::tl_core) { detail::tl_core = core; }
Runtime::Enter::~Enter() { detail::tl_core = previous_; }

void Runtime::drive_until(const std::function<bool()>& done) {
  if (core_->flavor != detail::RuntimeCore::Flavor::CurrentThread) return;
  auto& io = core_->io;
  io.restart();
  while (!done()) {
    try {
      if (io.run_one() == 0) io.restart();
    } catch (...) {
      tavmir::fatal_from_escaped(std::current_exception());
    }
  }
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  auto& core = *core_;
  {
    std::lock_guard lock(core.tasks_mutex);
    if (core.shutting_down) return;
    core.shutting_down = true;
    core.stopping = true;
  }
  Enter enter(core_.get());
  auto live = core.live_tasks();
  for (auto& t : live) t->request_abort();
  auto all_done = [&live] {
    for (auto& t : live) {
      std::lock_guard lock(t->mutex);
      if (!t->finished) return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + grace;
  if (core.flavor == detail::RuntimeCore::Flavor::CurrentThread) {
    core.io.restart();
    while (!all_done() && std::chrono::steady_clock::now() < deadline) {
      core.io.run_one_for(std::chrono::milliseconds(10));
    }
  } else {
    while (!all_done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  live.clear();
  core.guard.reset();
  core.io.stop();
  for (auto& w : core.workers) {
    if (w.joinable()) w.join();
  }
  // From here on nothing runs: a late spawn (from a blocking job or another thread) fails.
  core.stopped = true;
  core.pool.shutdown(grace);
}

}  // namespace tavmir_async

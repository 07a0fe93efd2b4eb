#include "tavmir_async_glib/main_context.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

#include "tavmir_base/fatal.hpp"

namespace tavmir_async_glib {

namespace detail {

struct Queue {
  std::mutex mutex;
  bool closed = false;
  std::deque<std::unique_ptr<Job>> jobs;
  GMainContext* context = nullptr;  // a reference, held until closed
  GSource* source = nullptr;        // a reference, held until closed
  // Set with the first job of a pass, read by the context's thread when it polls.
  std::atomic<bool> pending{false};
};

namespace {

// The source keeps its queue alive, so that a pass that closes the executor (or runs while
// another thread closes it) still has it; the close breaks the cycle.
//
// GLib's own locks are invisible to a thread sanitizer, so the threads that use the source
// also meet on `queue`: it is published with a release once the source is filled in, each
// use by the context's thread ends with a release on it, and the thread that frees the
// source acquires it.
struct QueueSource {
  GSource base;
  std::atomic<Queue*> queue;
  std::shared_ptr<Queue> keep;
};

Queue& queue_of(GSource* source) {
  return *reinterpret_cast<QueueSource*>(source)->queue.load(std::memory_order_acquire);
}
// Ends a use of the source by the context's thread.
void end_use(GSource* source) {
  reinterpret_cast<QueueSource*>(source)->queue.fetch_add(0, std::memory_order_release);
}

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  bool ready = queue_of(source).pending.load(std::memory_order_acquire);
  end_use(source);
  return ready;
}

gboolean check(GSource* source) {
  bool ready = queue_of(source).pending.load(std::memory_order_acquire);
  end_use(source);
  return ready;
}

bool closed_now(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.closed;
}

// One pass over the queue. GLib holds the source, and so the queue, until it returns.
gboolean run_pass(Queue& queue) {
  std::deque<std::unique_ptr<Job>> pass;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.closed) return G_SOURCE_REMOVE;
    pass.swap(queue.jobs);
    queue.pending.store(false, std::memory_order_release);
  }
  while (!pass.empty()) {
    // Work of this pass that a close overtook is dropped like the rest of the queue.
    if (closed_now(queue)) break;
    auto job = std::move(pass.front());
    pass.pop_front();
    try {
      job->run();
    } catch (...) {
      tavmir::fatal_from_escaped(std::current_exception());
    }
  }
  return G_SOURCE_CONTINUE;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  gboolean keep = run_pass(queue_of(source));
  end_use(source);
  return keep;
}

void finalize(GSource* source) {
  auto* s = reinterpret_cast<QueueSource*>(source);
  queue_of(source);  // orders this thread after every other that used the source
  s->keep.~shared_ptr();
  s->queue.~atomic();
}

GSourceFuncs queue_source_funcs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

bool push(Queue* q, std::unique_ptr<Job> job) {
  if (q == nullptr) return false;
  Queue& queue = *q;
  std::lock_guard lock(queue.mutex);
  if (queue.closed) return false;
  queue.jobs.push_back(std::move(job));
  // The context is alive while the queue is open, and the close takes this lock.
  if (!queue.pending.exchange(true, std::memory_order_acq_rel)) {
    g_main_context_wakeup(queue.context);
  }
  return true;
}

bool is_closed(Queue& queue) { return closed_now(queue); }

void ensure_not_context_thread(Queue& queue) {
  bool own = false;
  {
    std::lock_guard lock(queue.mutex);
    own = !queue.closed && g_main_context_is_owner(queue.context);
  }
  if (own) tavmir::fatal("blocking_run on the thread of its own main context would never return");
}

}  // namespace detail

MainContextExecutor::MainContextExecutor(GMainContext* context, int priority)
    : queue_(std::make_shared<detail::Queue>()) {
  queue_->context = g_main_context_ref(context != nullptr ? context : g_main_context_default());
  GSource* source = g_source_new(&detail::queue_source_funcs, sizeof(detail::QueueSource));
  auto* s = reinterpret_cast<detail::QueueSource*>(source);
  new (&s->keep) std::shared_ptr<detail::Queue>(queue_);
  new (&s->queue) std::atomic<detail::Queue*>(nullptr);
  s->queue.store(queue_.get(), std::memory_order_release);
  g_source_set_priority(source, priority);
  g_source_set_name(source, "tavmir main-context queue");
  g_source_set_can_recurse(source, FALSE);
  queue_->source = source;
  g_source_attach(source, queue_->context);
}

void MainContextExecutor::close() {
  std::deque<std::unique_ptr<detail::Job>> dropped;
  GSource* source = nullptr;
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->closed = true;
    dropped.swap(queue_->jobs);
    source = std::exchange(queue_->source, nullptr);
    context = std::exchange(queue_->context, nullptr);
  }
  g_source_destroy(source);
  g_source_unref(source);
  g_main_context_unref(context);
  // Outside the lock: a dropped job wakes its waiter, whose callables may post again.
  dropped.clear();
}

}  // namespace tavmir_async_glib

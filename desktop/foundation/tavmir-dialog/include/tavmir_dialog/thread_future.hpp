#pragma once

// The answer of a native dialog. GTK may only be used on its main thread, so a dialog is a
// job posted through the GLib main-context executor, and its answer comes back on a
// one-shot channel: the operation that opens it returns at once, any thread may wait for
// the answer, several dialogs may be open together, and dropping the future leaves the
// dialog open (its answer is then lost).
//
// Nobody waits forever: a dialog that cannot be shown, whose job throws, or whose job is
// dropped with the main loop answers the fallback (no path, or Cancel).

#include <exception>
#include <utility>

#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async_glib/main_context.hpp"

namespace tavmir_dialog {

// The sending end that a dialog answers through, once. Dropped unanswered, the waiter gets
// the fallback.
template <typename R>
using Reply = tavmir_async::oneshot::Sender<R>;

template <typename R>
class ThreadFuture {
 public:
  // Posts `show(Reply<R>)` to the main context and returns at once. `show` runs on the main
  // thread: it opens the dialog and hands the reply to whatever answers it.
  template <typename Show>
  static ThreadFuture spawn(const tavmir_async_glib::MainContextHandle& main, R fallback, Show show) {
    auto [tx, rx] = tavmir_async::oneshot::channel<R>();
    auto job = [show = std::move(show), tx = std::move(tx)]() mutable {
      try {
        show(std::move(tx));
      } catch (...) {
        // The reply went with the failure: the waiter gets the fallback.
      }
    };
    main.post(std::move(job));  // refused: the job, and the reply with it, is dropped now
    return ThreadFuture(std::move(rx), std::move(fallback));
  }

  ThreadFuture(ThreadFuture&&) noexcept = default;
  ThreadFuture& operator=(ThreadFuture&&) noexcept = default;

  // The answer, for a task.
  tavmir_async::Task<R> wait() && { return wait_for(std::move(rx_), std::move(fallback_)); }
  // The answer, for a plain thread (never the main thread, which would wait for itself).
  R blocking_wait() && {
    try {
      return rx_.blocking_recv();
    } catch (const tavmir_async::ChannelClosed&) {
      return std::move(fallback_);
    }
  }
  // The answer if it is there.
  std::optional<R> try_get() {
    try {
      return rx_.try_recv();
    } catch (const tavmir_async::ChannelClosed&) {
      return std::move(fallback_);
    }
  }

 private:
  ThreadFuture(tavmir_async::oneshot::Receiver<R> rx, R fallback) : rx_(std::move(rx)), fallback_(std::move(fallback)) {}
  static tavmir_async::Task<R> wait_for(tavmir_async::oneshot::Receiver<R> rx, R fallback) {
    try {
      co_return co_await rx.recv();
    } catch (const tavmir_async::ChannelClosed&) {
    }
    co_return fallback;
  }

  tavmir_async::oneshot::Receiver<R> rx_;
  R fallback_;
};

}  // namespace tavmir_dialog

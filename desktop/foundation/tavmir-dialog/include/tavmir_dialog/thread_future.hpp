#pragma once

// The answer of a native dialog. GTK may only be used on its main thread, so a dialog is a
// job posted through the GLib main-context executor, and its answer comes back on a
// one-shot channel: the operation that opens it returns at once, any thread may wait for
// the answer, several dialogs may be open together, and dropping the future leaves the
// dialog open (its answer is then lost).
//
// Nobody waits on a dialog that never reached the desktop: one that cannot be shown (its job
// is dropped with the main loop, or throws) fails its waiter with DialogNotShown at once, and
// one that GTK has not handed to the desktop within the show limit (its window never asked
// to be mapped, nor a portal given the dialog) is closed and fails the same way. A dialog
// that the desktop holds waits for the user, even where it is not on screen yet: a portal's
// dialog, a box that the window manager maps only once the user goes to its workspace. A
// dialog that was shown and goes without an answer answers the fallback (no path, or
// Cancel).

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async_glib/main_context.hpp"

namespace tavmir_dialog {

// How long a dialog may take to be handed to the desktop once GTK was asked to show it.
inline constexpr std::chrono::seconds kShowLimit{10};

// The show limit of the dialogs shown from now on: kShowLimit unless a test set another (a
// test drives the limit instead of waiting it out). Read and set on GTK's main thread.
std::chrono::milliseconds show_limit();
void set_show_limit(std::chrono::milliseconds limit);
// The failure of a dialog not handed to the desktop within `limit`.
std::string not_shown_within(std::chrono::milliseconds limit);

// A dialog that never showed; what() says why.
class DialogNotShown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename R>
struct Outcome {
  std::optional<R> answer;
  std::string not_shown;  // set when `answer` is not
};

// The sending end that a dialog answers through, once. The dialog's job marks it shown
// once the window is on screen; dropped unanswered, it gives the waiter the fallback when
// the dialog was shown, else DialogNotShown.
template <typename R>
class Reply {
 public:
  Reply(tavmir_async::oneshot::Sender<Outcome<R>> tx, R fallback) : tx_(std::move(tx)), fallback_(std::move(fallback)) {}
  Reply(Reply&& other) noexcept
      : tx_(std::exchange(other.tx_, std::nullopt)), fallback_(std::move(other.fallback_)), shown_(other.shown_) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (!tx_) return;
    if (shown_) {
      send(std::move(fallback_));
    } else {
      fail("it could not be opened");
    }
  }

  void mark_shown() { shown_ = true; }
  bool shown() const { return shown_; }
  void send(R answer) {
    if (auto tx = std::exchange(tx_, std::nullopt)) tx->send(Outcome<R>{std::move(answer), {}});
  }
  void fail(std::string why) {
    if (auto tx = std::exchange(tx_, std::nullopt)) tx->send(Outcome<R>{std::nullopt, std::move(why)});
  }

 private:
  std::optional<tavmir_async::oneshot::Sender<Outcome<R>>> tx_;
  R fallback_;
  bool shown_ = false;
};

template <typename R>
class ThreadFuture {
 public:
  // Posts `show(Reply<R>)` to the main context and returns at once. `show` runs on the main
  // thread: it opens the dialog and hands the reply to whatever answers it.
  template <typename Show>
  static ThreadFuture spawn(const tavmir_async_glib::MainContextHandle& main, R fallback, Show show) {
    auto [tx, rx] = tavmir_async::oneshot::channel<Outcome<R>>();
    auto job = [show = std::move(show), reply = Reply<R>(std::move(tx), std::move(fallback))]() mutable {
      try {
        show(std::move(reply));
      } catch (...) {
        // The reply went with the failure: the waiter learns that nothing showed.
      }
    };
    main.post(std::move(job));  // refused: the job, and the reply with it, is dropped now
    return ThreadFuture(std::move(rx));
  }

  ThreadFuture(ThreadFuture&&) noexcept = default;
  ThreadFuture& operator=(ThreadFuture&&) noexcept = default;

  // The answer, for a task; DialogNotShown when the dialog never showed.
  tavmir_async::Task<R> wait() && { return wait_for(std::move(rx_)); }
  // The answer, for a plain thread (never the main thread, which would wait for itself).
  R blocking_wait() && {
    try {
      return take(rx_.blocking_recv());
    } catch (const tavmir_async::ChannelClosed&) {
      throw DialogNotShown(kNeverRan);
    }
  }
  // The answer if it is there.
  std::optional<R> try_get() {
    std::optional<Outcome<R>> got;
    try {
      got = rx_.try_recv();
    } catch (const tavmir_async::ChannelClosed&) {
      throw DialogNotShown(kNeverRan);
    }
    if (!got) return std::nullopt;
    return take(std::move(*got));
  }

 private:
  static constexpr const char* kNeverRan = "it could not be opened";

  explicit ThreadFuture(tavmir_async::oneshot::Receiver<Outcome<R>> rx) : rx_(std::move(rx)) {}
  static R take(Outcome<R> outcome) {
    if (!outcome.answer) throw DialogNotShown(outcome.not_shown);
    return std::move(*outcome.answer);
  }
  static tavmir_async::Task<R> wait_for(tavmir_async::oneshot::Receiver<Outcome<R>> rx) {
    std::optional<Outcome<R>> got;
    try {
      got = co_await rx.recv();
    } catch (const tavmir_async::ChannelClosed&) {
    }
    if (!got) throw DialogNotShown(kNeverRan);
    co_return take(std::move(*got));
  }

  tavmir_async::oneshot::Receiver<Outcome<R>> rx_;
};

}  // namespace tavmir_dialog

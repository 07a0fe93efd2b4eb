/*
 * Carries a single value between two halves that share one mutex-guarded state. Sending stores the
 * value, marks the sender gone and wakes the waiters in one locked step; destroying an unused
 * sender does the same without a value. A receive operation first checks the state, otherwise
 * queues a waiter that points at its own result slot, and later reads that slot. An empty slot at
 * that point means the channel closed.
 */
#pragma once

// One-shot replies: one value from one sender to one receiver. The receiver sees
// "channel closed" when the sender is dropped without sending.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavmir_async/detail/op.hpp"
#include "tavmir_async/errors.hpp"

namespace tavmir_async::oneshot {

namespace detail {

using tavmir_async::detail::CorePtr;
using tavmir_async::detail::Claim;
using tavmir_async::detail::WaiterBase;
using tavmir_async::detail::WaiterList;
using tavmir_async::detail::Wakeups;

template <typename T>
struct Shared {
  struct Waiter : WaiterBase {
    std::optional<T>* out = nullptr;
  };
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaiterList<Waiter> waiters;

  // The caller holds the mutex and has already set sender_gone. A waiter whose claim fails is
  // skipped and leaves the value in place for a later receive; one that claims with no value left
  // is still woken, and its empty result becomes ChannelClosed.
  void wake_locked(Wakeups& wakeups) {
    for (auto& w : waiters.take_all()) {
      if (w->claim()) {
        if (value) *w->out = std::move(value);
        // A moved-from optional still counts as engaged, so without the reset a second waiter
        // would be handed an empty shell as if it were the value.
        value.reset();
        wakeups.add(w->core);
      }
    }
  }
};

template <typename T>
class RecvOp : public tavmir_async::detail::SourceOp<RecvOp<T>> {
 public:
  using result_type = T;
  explicit RecvOp(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}

  std::mutex& source_mutex() { return shared_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups&) {
    // The value is tested before sender_gone because a successful send sets both; the other order
    // would report a delivered value as closed.
    if (shared_->value) {
      if (core.claim(branch)) {
        result_ = std::move(shared_->value);
        shared_->value.reset();
      }
      // Ready even when the claim failed; the value then stays in the shared state.
      return true;
    }
    if (shared_->sender_gone) {
      core.claim(branch);
      return true;
    }
    return false;
  }
  void enqueue_locked(const CorePtr& core, int branch) {
    auto w = std::make_shared<typename Shared<T>::Waiter>();
    w->core = core;
    w->branch = branch;
    // The waker writes through this pointer, so the operation must stay at the same address while
    // it is queued.
    w->out = &result_;
    reg_ = shared_->waiters.push(std::move(w));
  }
  void dequeue_locked(Wakeups&) { reg_.leave(shared_->waiters); }
  T take() {
    if (!result_) throw ChannelClosed();
    return std::move(*result_);
  }

 private:
  std::shared_ptr<Shared<T>> shared_;
  std::optional<T> result_;
  typename WaiterList<typename Shared<T>::Waiter>::Registration reg_;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      // Closes the old channel first, so that a receiver waiting on it is woken.
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Delivers the value; false (and the value is dropped) when the receiver is gone.
  // A sender sends once.
  bool send(T value) {
    // Emptying the member makes a second send return false and the destructor's drop do nothing.
    auto shared = std::move(shared_);
    if (!shared) return false;
    // Declared before the lock, so it is destroyed only after the mutex is released.
    detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    shared->sender_gone = true;
    if (!shared->receiver_gone) shared->value.emplace(std::move(value));
    // A receiver that closed may still wait; it learns the channel is closed.
    shared->wake_locked(wakeups);
    return !shared->receiver_gone;
  }
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    shared->sender_gone = true;
    shared->wake_locked(wakeups);
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value; throws ChannelClosed ("channel closed") when the sender went away without one.
  Task<T> recv() { return tavmir_async::detail::await_op(recv_op()); }
  detail::RecvOp<T> recv_op() { return detail::RecvOp<T>(shared_); }
  T blocking_recv() { return tavmir_async::detail::block_on_op(recv_op()); }

  // The value if it is there now; throws ChannelClosed if it never will be.
  std::optional<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value) {
      std::optional<T> v = std::move(shared_->value);
      shared_->value.reset();
      return v;
    }
    if (shared_->sender_gone) throw ChannelClosed();
    return std::nullopt;
  }

  // Refuses the value from now on.
  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void drop() {
    if (!shared_) return;
    // Outlives the inner lock, so the destructor of T runs without the mutex held.
    std::optional<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      dropped = std::move(shared_->value);
    }
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tavmir_async::oneshot

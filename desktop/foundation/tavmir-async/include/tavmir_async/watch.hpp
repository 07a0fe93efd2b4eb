/*
 * Keeps only the newest value, with a version number, under one mutex. Each receiver remembers the
 * version it last saw, and a difference between the two counts as news, so values replaced before
 * a receiver looks are skipped, not queued. A send bumps the version and empties the waiter queue;
 * the woken ChangedOp marks the version seen in take, or in ready_locked when no wait was needed.
 * Dropping the sender sets a flag that ends waits once no unseen value is left.
 */
#pragma once

// Watch: one current value; receivers wait for it to change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "tavmir_async/detail/op.hpp"
#include "tavmir_async/errors.hpp"

namespace tavmir_async::watch {

namespace detail {

using tavmir_async::detail::CorePtr;
using tavmir_async::detail::Claim;
using tavmir_async::detail::WaiterBase;
using tavmir_async::detail::WaiterList;
using tavmir_async::detail::Wakeups;

template <typename T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}
  struct Waiter : WaiterBase {};
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  WaiterList<Waiter> waiters;
  void wake_all_locked(Wakeups& wakeups) {
    // Empties the queue; a waiter whose claim fails has been settled by something else and is not
    // woken.
    for (auto& w : waiters.take_all()) {
      if (w->claim()) wakeups.add(w->core);
    }
  }
};

template <typename T>
class ChangedOp : public tavmir_async::detail::SourceOp<ChangedOp<T>> {
 public:
  using result_type = void;
  ChangedOp(std::shared_ptr<Shared<T>> shared, std::uint64_t* seen)
      : shared_(std::move(shared)), seen_(seen) {}
  std::mutex& source_mutex() { return shared_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups&) {
    if (shared_->version == *seen_ && !shared_->sender_gone) return false;
    if (core.claim(branch)) {
      // Noted before the version is marked seen, because take then finds equal versions and needs
      // this to tell a new value from the end of the channel. With version 3, seen 2 and no
      // sender, this wait succeeds and the next one throws.
      changed_ = shared_->version != *seen_;
      *seen_ = shared_->version;
    }
    return true;
  }
  void enqueue_locked(const CorePtr& core, int branch) {
    auto w = std::make_shared<typename Shared<T>::Waiter>();
    w->core = core;
    w->branch = branch;
    reg_ = shared_->waiters.push(std::move(w));
  }
  void dequeue_locked(Wakeups&) { reg_.leave(shared_->waiters); }
  void take() {
    std::lock_guard lock(shared_->mutex);
    // After a wakeup the version is read afresh, so sends that came in between merge into one
    // change: seen 4, woken at 5, version now 7 gives seen 7.
    if (shared_->version != *seen_) {
      *seen_ = shared_->version;
      return;
    }
    if (!changed_) throw ChannelClosed();
  }

 private:
  std::shared_ptr<Shared<T>> shared_;
  // Points into the receiver, which must neither move nor be destroyed while the operation is in
  // use.
  std::uint64_t* seen_;
  bool changed_ = false;
  typename WaiterList<typename Shared<T>::Waiter>::Registration reg_;
};

}  // namespace detail

template <typename T>
class Receiver {
 public:
  // The delegated constructor counts the copy and marks the current version seen; restoring the
  // source's mark keeps an unseen change unseen for the copy too.
  Receiver(const Receiver& o) : Receiver(o.shared_) { seen_ = o.seen_; }
  Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), seen_(o.seen_) {}
  // The previous channel leaves with the parameter, whose destructor lowers that channel's
  // receiver count.
  Receiver& operator=(Receiver o) noexcept {
    std::swap(shared_, o.shared_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    --shared->receivers;
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A copy of the current value, which counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }
  // Waits for a value not yet seen; throws ChannelClosed once the sender is gone.
  Task<void> changed() { return tavmir_async::detail::await_op(changed_op()); }
  detail::ChangedOp<T> changed_op() { return detail::ChangedOp<T>(shared_, &seen_); }

 private:
  template <typename U>
  friend class Sender;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    seen_ = shared_->version;
  }
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class Sender {
 public:
  explicit Sender(T initial) : shared_(std::make_shared<detail::Shared<T>>(std::move(initial))) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Stores the value and wakes the receivers; returns whether any receiver exists.
  bool send(T value) {
    (void)replace(std::move(value));
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers > 0;
  }
  // Stores the value and returns the previous one.
  T replace(T value) {
    // Declared before the lock, so it is destroyed after the mutex is released.
    detail::Wakeups wakeups;
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->value, value);
    ++shared_->version;
    shared_->wake_all_locked(wakeups);
    return value;
  }
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  // The channel ends for its receivers.
  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    shared->sender_gone = true;
    shared->wake_all_locked(wakeups);
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  // Subscribing marks version 0 seen, so the initial value can be borrowed but does not complete
  // changed().
  Sender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace tavmir_async::watch

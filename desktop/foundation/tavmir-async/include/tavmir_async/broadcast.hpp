#pragma once

// Broadcast: every receiver reads every value sent after it subscribed, at its own pace.
// The channel keeps up to `capacity` values (rounded up to a power of two): a value goes once
// every receiver that was there when it was sent has read it, skipped it or gone, or when a
// later send overwrites it (what a value holds, a pool buffer, is let go as soon as nobody
// can read it). Sending never waits. A receiver whose unread values were overwritten learns
// how many it lost on its next read (Lagged) and goes on with the oldest value still kept.
// The channel starts without receivers; a send with none fails and gives the value back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tavmir_async/detail/op.hpp"
#include "tavmir_async/errors.hpp"

namespace tavmir_async::broadcast {

namespace detail {

using tavmir_async::detail::CorePtr;
using tavmir_async::detail::Claim;
using tavmir_async::detail::WaiterBase;
using tavmir_async::detail::WaiterList;
using tavmir_async::detail::Wakeups;

template <typename T>
struct Shared {
  explicit Shared(std::size_t capacity) : ring(capacity), mask(capacity - 1) {}

  struct Waiter : WaiterBase {};

  // A value with the receivers that have still to read it, at position `position`.
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
    std::uint64_t position = 0;
  };

  std::mutex mutex;
  std::vector<Slot> ring;
  const std::uint64_t mask;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t receivers = 0;
  std::size_t senders = 0;
  WaiterList<Waiter> waiters;

  std::uint64_t capacity() const { return mask + 1; }

  void wake_all_locked(Wakeups& wakeups) {
    for (auto& w : waiters.take_all()) {
      if (w->claim()) wakeups.add(w->core);
    }
  }

  enum class Read { Value, Empty, Lagged, Closed };

  // Reads at `next` (and advances it): a value, nothing yet, a lag (next moved to the
  // oldest kept value, `missed` set) or the end.
  Read read_locked(std::uint64_t& next, std::optional<T>& out, std::uint64_t& missed) {
    if (next == tail) return senders == 0 ? Read::Closed : Read::Empty;
    std::uint64_t oldest = tail > capacity() ? tail - capacity() : 0;
    if (next < oldest) {
      missed = oldest - next;
      next = oldest;
      return Read::Lagged;
    }
    Slot& slot = ring[next & mask];
    // The last reader takes the value itself: nobody else can read it any more.
    if (--slot.unread == 0) {
      out.emplace(std::move(*slot.value));
      slot.value.reset();
    } else {
      out.emplace(*slot.value);
    }
    ++next;
    return Read::Value;
  }

  // A receiver at `next` goes: it will read none of the values from there on. Those that
  // nobody else has to read are moved into `released`, to be let go outside the lock.
  void leave_locked(std::uint64_t next, std::vector<T>& released) {
    const std::uint64_t oldest = tail > capacity() ? tail - capacity() : 0;
    for (std::uint64_t p = std::max(next, oldest); p < tail; ++p) {
      Slot& slot = ring[p & mask];
      if (slot.position != p || !slot.value) continue;
      if (--slot.unread == 0) {
        released.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }
};

template <typename T>
class RecvOp : public tavmir_async::detail::SourceOp<RecvOp<T>> {
 public:
  using result_type = T;
  RecvOp(std::shared_ptr<Shared<T>> shared, std::uint64_t* next)
      : shared_(std::move(shared)), next_(next) {}

  std::mutex& source_mutex() { return shared_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups&) {
    auto& s = *shared_;
    if (*next_ == s.tail && s.senders != 0) return false;
    core.claim(branch);
    return true;
  }
  void enqueue_locked(const CorePtr& core, int branch) {
    auto w = std::make_shared<typename Shared<T>::Waiter>();
    w->core = core;
    w->branch = branch;
    reg_ = shared_->waiters.push(std::move(w));
  }
  void dequeue_locked(Wakeups&) { reg_.leave(shared_->waiters); }

  // The branch won: read now (a value stays until this receiver has read it, so a wake-up
  // loses nothing).
  T take() {
    std::optional<T> out;
    std::uint64_t missed = 0;
    typename Shared<T>::Read r;
    {
      std::lock_guard lock(shared_->mutex);
      r = shared_->read_locked(*next_, out, missed);
    }
    switch (r) {
      case Shared<T>::Read::Value:
        return std::move(*out);
      case Shared<T>::Read::Lagged:
        throw Lagged(missed);
      case Shared<T>::Read::Closed:
        throw ChannelClosed();
      case Shared<T>::Read::Empty:
        break;
    }
    // Woken without a value (a spurious wake cannot happen: wake-ups come from sends and
    // the end of the channel); report the end rather than invent a value.
    throw ChannelClosed();
  }

 private:
  std::shared_ptr<Shared<T>> shared_;
  std::uint64_t* next_;
  typename WaiterList<typename Shared<T>::Waiter>::Registration reg_;
};

inline std::size_t round_capacity(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity cannot be zero");
  std::size_t c = 1;
  while (c < capacity) c <<= 1;
  return c;
}

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  // A channel that keeps up to `capacity` unread values, rounded up to a power of two.
  explicit Sender(std::size_t capacity)
      : shared_(std::make_shared<detail::Shared<T>>(detail::round_capacity(capacity))) {
    retain();
  }
  Sender(const Sender& other) : shared_(other.shared_) { retain(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      retain();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends to every receiver; returns how many there were. Throws SendError (with the
  // value) when there is none.
  std::size_t send(T value) const {
    auto& s = *shared_;
    std::optional<T> overwritten;  // released outside the lock
    detail::Wakeups wakeups;
    std::lock_guard lock(s.mutex);
    if (s.receivers == 0) throw SendError<T>(std::move(value));
    auto& slot = s.ring[s.tail & s.mask];
    overwritten = std::move(slot.value);
    slot.value.emplace(std::move(value));
    slot.unread = s.receivers;
    slot.position = s.tail;
    ++s.tail;
    s.wake_all_locked(wakeups);
    return s.receivers;
  }

  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  std::size_t capacity() const { return static_cast<std::size_t>(shared_->capacity()); }

 private:
  friend class Receiver<T>;
  void retain() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    if (--shared->senders == 0) shared->wake_all_locked(wakeups);
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value. Throws Lagged ("channel lagged by N") after falling behind, and
  // ChannelClosed ("channel closed") once every sender is gone and all is read.
  Task<T> recv() { return tavmir_async::detail::await_op(recv_op()); }
  detail::RecvOp<T> recv_op() { return detail::RecvOp<T>(shared_, &next_); }
  T blocking_recv() { return tavmir_async::detail::block_on_op(recv_op()); }

  // A value if one is there now; throws as recv does.
  std::optional<T> try_recv() {
    std::optional<T> out;
    std::uint64_t missed = 0;
    typename detail::Shared<T>::Read r;
    {
      std::lock_guard lock(shared_->mutex);
      r = shared_->read_locked(next_, out, missed);
    }
    if (r == detail::Shared<T>::Read::Lagged) throw Lagged(missed);
    if (r == detail::Shared<T>::Read::Closed) throw ChannelClosed();
    return out;
  }

  // A new receiver of the same channel that starts with the next value sent.
  Receiver resubscribe() const { return Receiver(shared_); }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    next_ = shared_->tail;
  }
  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::vector<T> released;  // let go after the lock
    std::lock_guard lock(shared->mutex);
    --shared->receivers;
    shared->leave_locked(next_, released);
  }
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
  return Receiver<T>(shared_);
}

}  // namespace tavmir_async::broadcast

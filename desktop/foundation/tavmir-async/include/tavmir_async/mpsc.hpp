#pragma once

// Bounded multi-producer, single-consumer queues. Senders that find the queue full wait in
// arrival order; a send fails once the receiver is gone or closed, and the receiver sees
// the end of the queue once every sender is gone and the queue is drained.

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tavmir_async/detail/op.hpp"
#include "tavmir_async/errors.hpp"

namespace tavmir {
class Error;  // tavmir_base/error.hpp
}

namespace tavmir_async::mpsc {

namespace detail {

using tavmir_async::detail::CorePtr;
using tavmir_async::detail::Claim;
using tavmir_async::detail::WaiterBase;
using tavmir_async::detail::WaiterList;
using tavmir_async::detail::Wakeups;

// The receiver takes everything queued at once into a batch of its own, so that it takes the
// lock once per batch rather than once per value and does not contend with the senders on
// every value. Values in the batch still hold their places.
template <typename T>
struct Shared {
  explicit Shared(std::size_t capacity) : cap(capacity) {}

  struct RecvWaiter : WaiterBase {
    std::optional<T>* out = nullptr;
  };
  struct SendWaiter : WaiterBase {
    T* value = nullptr;
    bool* sent = nullptr;
  };

  tavmir_async::detail::SpinThenBlockMutex mutex;
  std::deque<T> buffer;
  const std::size_t cap;
  std::size_t senders = 0;
  bool rx_closed = false;
  WaiterList<RecvWaiter> recv_waiters;
  WaiterList<SendWaiter> send_waiters;
  // Values ever queued (written under the lock) and ever taken by the receiver (written by
  // it, on a line of its own): the places held are the difference, values in the batch
  // included. The senders recheck `popped` only when the queue looks full.
  std::atomic<std::size_t> pushed{0};
  std::size_t popped_seen = 0;  // under the lock
  // The receiver's line: what it writes for every value and reads for every value.
  alignas(64) std::atomic<std::size_t> popped{0};
  // Whether a sender waits for a place: the receiver, freeing one without the lock, then
  // takes the lock to hand it on. Paired with `popped` (both sequentially consistent): a
  // sender that starts waiting rechecks `popped`, so that one of the two sees the other.
  std::atomic<bool> send_waiting{false};
  // The receiver's batch, older than everything in `buffer`; touched by the receiver only.
  std::deque<T> batch;
  // Whether the receiver's last take found a value without waiting: values are streaming in,
  // and the next one is worth a short spin before a suspension (a wake-up costs a thread
  // switch each way). Touched by the receiver only.
  bool streaming = false;

  // Spins a short while for new values; true when some came. It waits for a few, so that
  // the receiver takes them in one batch rather than taking the senders' lock for each, and
  // it looks only now and then, so that the senders keep their lines.
  bool spin_for_push() {
    const std::size_t seen = pushed.load(std::memory_order_relaxed);
    for (int i = 0; i < kStreamLooks; ++i) {
      for (int k = 0; k < kPausesPerLook; ++k) tavmir_async::detail::cpu_relax();
      if (pushed.load(std::memory_order_relaxed) - seen >= kStreamBatch) return true;
    }
    return pushed.load(std::memory_order_relaxed) != seen;
  }
  static constexpr int kStreamLooks = 16;
  static constexpr int kPausesPerLook = 8;
  static constexpr std::size_t kStreamBatch = 32;

  // Places held, or more: values may have been taken since `popped_seen` was read.
  std::size_t held_locked() {
    std::size_t n = pushed.load(std::memory_order_relaxed) - popped_seen;
    if (n >= cap) {
      popped_seen = popped.load();
      n = pushed.load(std::memory_order_relaxed) - popped_seen;
    }
    return n;
  }
  // Exact, for the receiver (whose own count cannot run ahead of the one it reads after).
  std::size_t held_now() const {
    const std::size_t taken = popped.load();
    return pushed.load() - taken;
  }
  void count_push_locked() {
    pushed.store(pushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  bool ended_locked() const { return buffer.empty() && batch.empty() && (senders == 0 || rx_closed); }

  T pop_locked(Wakeups& wakeups) {
    T v = std::move(buffer.front());
    buffer.pop_front();
    popped.fetch_add(1);
    refill_locked(wakeups);
    return v;
  }

  // The receiver's first value: from its batch, else the queue's front with the rest of the
  // queue as its next batch.
  T take_locked(Wakeups& wakeups) {
    if (!batch.empty()) return take_from_batch(&wakeups);
    T v = pop_locked(wakeups);
    batch.swap(buffer);
    return v;
  }

  // Without the lock when `wakeups` is null (it is taken only if a sender waits).
  T take_from_batch(Wakeups* locked) {
    T v = std::move(batch.front());
    batch.pop_front();
    popped.fetch_add(1);
    if (send_waiting.load()) {
      if (locked != nullptr) {
        refill_locked(*locked);
      } else {
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        refill_locked(wakeups);
      }
    }
    return v;
  }

  // Hands queued values to waiting receivers (whose batch is empty: they would not wait).
  void serve_receivers_locked(Wakeups& wakeups) {
    while (!buffer.empty() && !recv_waiters.empty()) {
      auto w = recv_waiters.pop_front();
      if (w->claim()) {
        w->out->emplace(pop_locked(wakeups));
        wakeups.add(w->core);
      }
    }
  }

  // Written only when it changes: the receiver reads it for every value.
  void note_send_waiters_locked() {
    const bool waiting = !send_waiters.empty();
    if (send_waiting.load(std::memory_order_relaxed) != waiting) send_waiting.store(waiting);
  }

  // Moves the values of waiting senders into freed places, first come first served.
  void refill_locked(Wakeups& wakeups) {
    bool moved = false;
    while (!send_waiters.empty() && held_locked() < cap) {
      auto w = send_waiters.pop_front();
      if (w->claim()) {
        buffer.push_back(std::move(*w->value));
        count_push_locked();
        *w->sent = true;
        wakeups.add(w->core);
        moved = true;
      }
    }
    note_send_waiters_locked();
    if (moved) serve_receivers_locked(wakeups);
  }

  void wake_ended_receivers_locked(Wakeups& wakeups) {
    for (auto& w : recv_waiters.take_all()) {
      if (w->claim()) wakeups.add(w->core);  // out stays empty: the end
    }
  }

  void close_locked(Wakeups& wakeups) {
    rx_closed = true;
    for (auto& w : send_waiters.take_all()) {
      if (w->claim()) wakeups.add(w->core);  // sent stays false
    }
    note_send_waiters_locked();
    if (buffer.empty()) wake_ended_receivers_locked(wakeups);
  }

  // A place is free only when no earlier sender is still waiting for one.
  bool has_room_locked() { return send_waiters.empty() && held_locked() < cap; }

  void push_locked(T&& value, Wakeups& wakeups) {
    buffer.push_back(std::move(value));
    count_push_locked();
    serve_receivers_locked(wakeups);
  }
};

// An op holds its queue by a shared pointer when it may outlive the call that made it (an
// awaited op), by a plain one inside a blocking call (no reference count to share with the
// other side's thread on every value).
template <typename T, typename Ptr = std::shared_ptr<Shared<T>>>
class RecvOp : public tavmir_async::detail::SourceOp<RecvOp<T, Ptr>> {
 public:
  using result_type = std::optional<T>;
  explicit RecvOp(Ptr shared) : shared_(std::move(shared)) {}

  auto& source_mutex() { return shared_->mutex; }
  bool try_now(Claim& core, int branch) {
    auto& s = *shared_;
    if (!s.batch.empty()) {
      if (core.claim(branch)) result_.emplace(s.take_from_batch(nullptr));
      return true;
    }
    // Nothing queued while values stream in: wait for the senders a little before taking
    // their lock.
    if (s.streaming && s.pushed.load(std::memory_order_relaxed) == s.popped.load(std::memory_order_relaxed)) {
      s.streaming = s.spin_for_push();
    }
    bool done = tavmir_async::detail::SourceOp<RecvOp>::try_now(core, branch);
    s.streaming = done;
    return done;
  }
  bool ready_locked(Claim& core, int branch, Wakeups& wakeups) {
    auto& s = *shared_;
    if (!s.batch.empty() || !s.buffer.empty()) {
      if (core.claim(branch)) result_.emplace(s.take_locked(wakeups));
      return true;
    }
    if (s.ended_locked()) {
      core.claim(branch);
      return true;
    }
    return false;
  }
  void enqueue_locked(const CorePtr& core, int branch) {
    auto w = std::make_shared<typename Shared<T>::RecvWaiter>();
    w->core = core;
    w->branch = branch;
    w->out = &result_;
    reg_ = shared_->recv_waiters.push(std::move(w));
  }
  void dequeue_locked(Wakeups&) { reg_.leave(shared_->recv_waiters); }
  result_type take() { return std::move(result_); }

 private:
  Ptr shared_;
  std::optional<T> result_;
  typename WaiterList<typename Shared<T>::RecvWaiter>::Registration reg_;
};

template <typename T, typename Ptr = std::shared_ptr<Shared<T>>>
class SendOp : public tavmir_async::detail::SourceOp<SendOp<T, Ptr>> {
 public:
  using result_type = void;
  SendOp(Ptr shared, T value)
      : shared_(std::move(shared)), value_(std::move(value)) {}

  auto& source_mutex() { return shared_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups& wakeups) {
    auto& s = *shared_;
    if (s.rx_closed) {
      core.claim(branch);
      return true;
    }
    if (s.has_room_locked()) {
      if (core.claim(branch)) {
        s.push_locked(std::move(value_), wakeups);
        sent_ = true;
      }
      return true;
    }
    return false;
  }
  void enqueue_locked(const CorePtr& core, int branch, Wakeups& wakeups) {
    auto w = std::make_shared<typename Shared<T>::SendWaiter>();
    w->core = core;
    w->branch = branch;
    w->value = &value_;
    w->sent = &sent_;
    reg_ = shared_->send_waiters.push(std::move(w));
    shared_->note_send_waiters_locked();
    // The receiver may have freed a place from its batch before it could see this waiter.
    shared_->popped_seen = shared_->popped.load();
    shared_->refill_locked(wakeups);
  }
  void dequeue_locked(Wakeups& wakeups) {
    bool was_first = reg_.active();
    reg_.leave(shared_->send_waiters);
    shared_->note_send_waiters_locked();
    // A sender that gives up may have held back the ones behind it.
    if (was_first) shared_->refill_locked(wakeups);
  }
  void take() {
    if (!sent_) throw SendError<T>(std::move(value_));
  }

 private:
  Ptr shared_;
  T value_;
  bool sent_ = false;
  typename WaiterList<typename Shared<T>::SendWaiter>::Registration reg_;
};

// What an awaited op holds its queue by: a pointer to the queue that keeps alive a control
// block of the end that made it (each sender has its own), so that one side's ops never
// count references on a cache line the other side's thread is counting on too.
template <typename T>
class EndKeepAlive {
 public:
  EndKeepAlive() = default;
  explicit EndKeepAlive(const std::shared_ptr<Shared<T>>& shared)
      : keep_(std::make_shared<std::shared_ptr<Shared<T>>>(shared)) {}
  std::shared_ptr<Shared<T>> op_pointer() const { return std::shared_ptr<Shared<T>>(keep_, keep_->get()); }

 private:
  std::shared_ptr<std::shared_ptr<Shared<T>>> keep_;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_), keep_(shared_) { retain(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      keep_ = detail::EndKeepAlive<T>(shared_);
      retain();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      keep_ = std::move(other.keep_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for a free place; throws SendError (holding the value) once the receiver is gone.
  Task<void> send(T value) { return tavmir_async::detail::await_op(send_op(std::move(value))); }
  detail::SendOp<T> send_op(T value) const { return detail::SendOp<T>(keep_.op_pointer(), std::move(value)); }

  // Never waits: sent, full or closed, with the value given back on failure.
  TrySend<T> try_send(T value) const {
    detail::Wakeups wakeups;
    std::lock_guard lock(shared_->mutex);
    if (shared_->rx_closed) return TrySend<T>::closed(std::move(value));
    if (!shared_->has_room_locked()) return TrySend<T>::full(std::move(value));
    shared_->push_locked(std::move(value), wakeups);
    return TrySend<T>::sent();
  }

  // Blocks the calling plain thread (never call it from a task).
  void blocking_send(T value) const {
    tavmir_async::detail::block_on_op(detail::SendOp<T, detail::Shared<T>*>(shared_.get(), std::move(value)));
  }

  // Free places right now.
  std::size_t capacity() const {
    std::lock_guard lock(shared_->mutex);
    shared_->popped_seen = shared_->popped.load();
    const std::size_t held = shared_->held_locked();
    return held >= shared_->cap ? 0 : shared_->cap - held;
  }
  std::size_t max_capacity() const { return shared_->cap; }
  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->rx_closed;
  }
  bool same_channel(const Sender& other) const { return shared_ == other.shared_; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)), keep_(shared_) { retain(); }
  void retain() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    if (--shared->senders == 0 && shared->buffer.empty()) shared->wake_ended_receivers_locked(wakeups);
  }
  std::shared_ptr<detail::Shared<T>> shared_;
  detail::EndKeepAlive<T> keep_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
      keep_ = std::move(other.keep_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value, or none once every sender is gone (or the queue closed) and it is drained.
  Task<std::optional<T>> recv() { return tavmir_async::detail::await_op(recv_op()); }
  detail::RecvOp<T> recv_op() { return detail::RecvOp<T>(keep_.op_pointer()); }

  // A value if one is queued now.
  std::optional<T> try_recv() {
    if (!shared_->batch.empty()) return shared_->take_from_batch(nullptr);
    detail::Wakeups wakeups;
    std::lock_guard lock(shared_->mutex);
    if (shared_->buffer.empty()) return std::nullopt;
    return shared_->take_locked(wakeups);
  }
  // True once recv would return none.
  bool is_terminated() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ended_locked();
  }

  std::optional<T> blocking_recv() {
    return tavmir_async::detail::block_on_op(detail::RecvOp<T, detail::Shared<T>*>(shared_.get()));
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    detail::Wakeups wakeups;
    std::lock_guard lock(shared_->mutex);
    shared_->close_locked(wakeups);
  }
  std::size_t len() const { return shared_->held_now(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)), keep_(shared_) {}
  void drop() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::deque<T> dropped;  // destroyed outside the lock
    std::deque<T> batch = std::move(shared->batch);
    detail::Wakeups wakeups;
    std::lock_guard lock(shared->mutex);
    shared->close_locked(wakeups);
    dropped.swap(shared->buffer);
    shared->popped.store(shared->pushed.load());
  }
  std::shared_ptr<detail::Shared<T>> shared_;
  detail::EndKeepAlive<T> keep_;
};

// The outcome of a send that must not wait.
enum class Offer { Sent, Full, Closed };

// "<what>, channel is full" or "<what>, channel is closed": the error of a request that was
// refused, with no cause. Only for Full and Closed.
tavmir::Error refused(std::string_view what, Offer outcome);

// Puts `value` on the queue only if there is room now. A value that was not queued is
// dropped here, with everything it carries.
template <typename T>
Offer offer(const Sender<T>& sender, T value) {
  auto outcome = sender.try_send(std::move(value));
  if (outcome.ok()) return Offer::Sent;
  return outcome.is_closed() ? Offer::Closed : Offer::Full;
}

// A queue with `capacity` places (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc bounded channel requires capacity > 0");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// A queue whose sends never wait.
template <typename T>
class UnboundedSender {
 public:
  explicit UnboundedSender(Sender<T> inner) : inner_(std::move(inner)) {}
  // Throws SendError once the receiver is gone.
  void send(T value) const {
    auto r = inner_.try_send(std::move(value));
    if (!r.ok()) throw SendError<T>(std::move(*r.value()));
  }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  Sender<T> inner_;
};

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto [tx, rx] = channel<T>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace tavmir_async::mpsc

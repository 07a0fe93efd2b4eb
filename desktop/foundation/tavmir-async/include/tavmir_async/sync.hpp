#pragma once

// Asynchronous locks that serve waiting tasks strictly in arrival order: a waiting writer
// holds back every reader that comes after it. Guards release on destruction.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavmir_async/detail/op.hpp"
#include "tavmir_async/errors.hpp"

namespace tavmir_async {

namespace detail {

// The arrival-ordered readers-writer state shared by RwLock and Mutex.
struct FairLockState {
  struct Waiter : WaiterBase {
    bool write = false;
  };
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  WaiterList<Waiter> waiters;

  bool can_read_now_locked() const { return !writer && waiters.empty(); }
  bool can_write_now_locked() const { return !writer && readers == 0 && waiters.empty(); }

  // Grants the lock to the waiters at the head of the queue, in order.
  void grant_locked(Wakeups& wakeups);
  void release_read();
  void release_write();
  bool try_read();
  bool try_write();
};

class AcquireOp : public SourceOp<AcquireOp> {
 public:
  using result_type = void;
  AcquireOp(std::shared_ptr<FairLockState> state, bool write) : state_(std::move(state)), write_(write) {}
  std::mutex& source_mutex() { return state_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups& wakeups);
  void enqueue_locked(const CorePtr& core, int branch);
  void dequeue_locked(Wakeups& wakeups);
  void take() {}

 private:
  std::shared_ptr<FairLockState> state_;
  bool write_;
  WaiterList<FairLockState::Waiter>::Registration reg_;
};

}  // namespace detail

template <typename T>
class RwLock;
template <typename T>
class Mutex;

// Shared read access; releases on destruction.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : state_(std::move(o.state_)), value_(o.value_) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      state_ = std::move(o.state_);
      value_ = o.value_;
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  void unlock() {
    if (auto s = std::move(state_)) s->release_read();
  }

 private:
  template <typename U>
  friend class RwLock;
  ReadGuard(std::shared_ptr<detail::FairLockState> s, const T* v) : state_(std::move(s)), value_(v) {}
  std::shared_ptr<detail::FairLockState> state_;
  const T* value_;
};

// Exclusive access; releases on destruction.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : state_(std::move(o.state_)), value_(o.value_) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      state_ = std::move(o.state_);
      value_ = o.value_;
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() {
    if (auto s = std::move(state_)) s->release_write();
  }

 private:
  template <typename U>
  friend class RwLock;
  template <typename U>
  friend class Mutex;
  WriteGuard(std::shared_ptr<detail::FairLockState> s, T* v) : state_(std::move(s)), value_(v) {}
  std::shared_ptr<detail::FairLockState> state_;
  T* value_;
};

template <typename T>
using MutexGuard = WriteGuard<T>;

// A readers-writer lock around a value. The lock must outlive its guards.
template <typename T>
class RwLock {
 public:
  template <typename... Args>
  explicit RwLock(Args&&... args)
      : state_(std::make_shared<detail::FairLockState>()), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;

  Task<ReadGuard<T>> read() {
    co_await detail::await_op(read_op());
    co_return ReadGuard<T>(state_, &value_);
  }
  Task<WriteGuard<T>> write() {
    co_await detail::await_op(write_op());
    co_return WriteGuard<T>(state_, &value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!state_->try_read()) return std::nullopt;
    return ReadGuard<T>(state_, &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!state_->try_write()) return std::nullopt;
    return WriteGuard<T>(state_, &value_);
  }
  ReadGuard<T> blocking_read() {
    detail::block_on_op(read_op());
    return ReadGuard<T>(state_, &value_);
  }
  WriteGuard<T> blocking_write() {
    detail::block_on_op(write_op());
    return WriteGuard<T>(state_, &value_);
  }

  // Ops for select: when the branch wins, the lock is held; adopt it with adopt_read/write.
  detail::AcquireOp read_op() { return detail::AcquireOp(state_, false); }
  detail::AcquireOp write_op() { return detail::AcquireOp(state_, true); }
  ReadGuard<T> adopt_read() { return ReadGuard<T>(state_, &value_); }
  WriteGuard<T> adopt_write() { return WriteGuard<T>(state_, &value_); }

 private:
  std::shared_ptr<detail::FairLockState> state_;
  T value_;
};

// A mutex around a value, lockable from tasks and, blocking, from plain threads.
template <typename T>
class Mutex {
 public:
  template <typename... Args>
  explicit Mutex(Args&&... args)
      : state_(std::make_shared<detail::FairLockState>()), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;

  Task<MutexGuard<T>> lock() {
    co_await detail::await_op(lock_op());
    co_return MutexGuard<T>(state_, &value_);
  }
  MutexGuard<T> blocking_lock() {
    detail::block_on_op(lock_op());
    return MutexGuard<T>(state_, &value_);
  }
  // The lock if it is free now, else none (TryLockError carries the text "operation would block").
  std::optional<MutexGuard<T>> try_lock() {
    if (!state_->try_write()) return std::nullopt;
    return MutexGuard<T>(state_, &value_);
  }
  // As try_lock, but a busy lock throws TryLockError.
  MutexGuard<T> try_lock_or_throw() {
    if (!state_->try_write()) throw TryLockError();
    return MutexGuard<T>(state_, &value_);
  }
  detail::AcquireOp lock_op() { return detail::AcquireOp(state_, true); }
  MutexGuard<T> adopt() { return MutexGuard<T>(state_, &value_); }

 private:
  std::shared_ptr<detail::FairLockState> state_;
  T value_;
};

}  // namespace tavmir_async

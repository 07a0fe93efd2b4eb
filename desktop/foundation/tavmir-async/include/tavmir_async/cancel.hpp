#pragma once

// Cancellation tokens: clones share one state; cancelling any clone cancels all, and the
// children made from it.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tavmir_async/detail/op.hpp"

namespace tavmir_async {

namespace detail {
struct TokenState {
  struct Waiter : WaiterBase {};
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  WaiterList<Waiter> waiters;
  std::vector<std::weak_ptr<TokenState>> children;
  // Kept alive by its children, so that cancelling an ancestor still reaches them after
  // every handle of this token is gone.
  std::shared_ptr<TokenState> parent;
  void cancel();
};

class CancelledOp : public SourceOp<CancelledOp> {
 public:
  using result_type = void;
  explicit CancelledOp(std::shared_ptr<TokenState> state) : state_(std::move(state)) {}
  std::mutex& source_mutex() { return state_->mutex; }
  bool ready_locked(Claim& core, int branch, Wakeups&) {
    if (!state_->cancelled.load()) return false;
    core.claim(branch);
    return true;
  }
  void enqueue_locked(const CorePtr& core, int branch) {
    auto w = std::make_shared<TokenState::Waiter>();
    w->core = core;
    w->branch = branch;
    reg_ = state_->waiters.push(std::move(w));
  }
  void dequeue_locked(Wakeups&) { reg_.leave(state_->waiters); }
  void take() {}

 private:
  std::shared_ptr<TokenState> state_;
  WaiterList<TokenState::Waiter>::Registration reg_;
};
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

  void cancel() const { state_->cancel(); }
  bool is_cancelled() const { return state_->cancelled.load(); }
  // Completes once the token is cancelled.
  Task<void> cancelled() const { return detail::await_op(cancelled_op()); }
  detail::CancelledOp cancelled_op() const { return detail::CancelledOp(state_); }
  // Blocks the calling plain thread until cancelled.
  void blocking_wait() const { detail::block_on_op(cancelled_op()); }

  // A token cancelled with this one (but not the other way round).
  CancellationToken child_token() const;

 private:
  std::shared_ptr<detail::TokenState> state_;
};

// The stop protocol of an actor that must end cleanly: its owner cancels `shutdown_token`,
// the actor cancels `stopped_token` once its loop has ended.
struct StopPair {
  CancellationToken shutdown_token;
  CancellationToken stopped_token;
};

}  // namespace tavmir_async

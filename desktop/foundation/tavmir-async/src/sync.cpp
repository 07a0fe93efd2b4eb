/*
 * Hands the lock over under the state's mutex: a release, or a waiter leaving the queue, records
 * the lock as held for the waiters it claims, so a woken task already owns it and no newcomer can
 * slip in between. Token cancellation claims and wakes its waiters the same way, then passes down
 * to the child tokens.
 */
#include "tavmir_async/sync.hpp"

#include "tavmir_async/cancel.hpp"

namespace tavmir_async::detail {

void FairLockState::grant_locked(Wakeups& wakeups) {
  // With a free lock and the queue read, read, write, read, the first two are granted, the writer
  // stops the loop at readers 2, and the last reader stays behind it.
  while (!waiters.empty()) {
    auto& head = waiters.front_ref();
    if (head->write) {
      if (writer || readers > 0) return;
      auto w = waiters.pop_front();
      if (w->claim()) {
        writer = true;
        wakeups.add(w->core);
        return;
      }
    } else {
      if (writer) return;
      auto w = waiters.pop_front();
      if (w->claim()) {
        ++readers;
        wakeups.add(w->core);
      }
    }
  }
}

void FairLockState::release_read() {
  Wakeups wakeups;
  std::lock_guard lock(mutex);
  --readers;
  grant_locked(wakeups);
}

void FairLockState::release_write() {
  Wakeups wakeups;
  std::lock_guard lock(mutex);
  writer = false;
  grant_locked(wakeups);
}

bool FairLockState::try_read() {
  std::lock_guard lock(mutex);
  if (!can_read_now_locked()) return false;
  ++readers;
  return true;
}

bool FairLockState::try_write() {
  std::lock_guard lock(mutex);
  if (!can_write_now_locked()) return false;
  writer = true;
  return true;
}

bool AcquireOp::ready_locked(Claim& core, int branch, Wakeups&) {
  auto& s = *state_;
  if (write_ ? !s.can_write_now_locked() : !s.can_read_now_locked()) return false;
  // A lost claim must leave the lock untouched, since no guard would come to release it.
  if (core.claim(branch)) {
    if (write_) {
      s.writer = true;
    } else {
      ++s.readers;
    }
  }
  return true;
}

void AcquireOp::enqueue_locked(const CorePtr& core, int branch) {
  auto w = std::make_shared<FairLockState::Waiter>();
  w->core = core;
  w->branch = branch;
  w->write = write_;
  reg_ = state_->waiters.push(std::move(w));
}

void AcquireOp::dequeue_locked(Wakeups& wakeups) {
  bool was_queued = reg_.active();
  reg_.leave(state_->waiters);
  // A writer that gives up may have been holding back the readers behind it.
  if (was_queued) state_->grant_locked(wakeups);
}

void TokenState::cancel() {
  std::vector<std::shared_ptr<TokenState>> kids;
  {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (cancelled.exchange(true)) return;
    for (auto& w : waiters.take_all()) {
      if (w->claim()) wakeups.add(w->core);
    }
    for (auto& weak : children) {
      if (auto c = weak.lock()) kids.push_back(std::move(c));
    }
    children.clear();
  }
  // Runs after this token's mutex is released; the strong pointers in kids keep the children alive
  // meanwhile.
  for (auto& c : kids) c->cancel();
}

}  // namespace tavmir_async::detail

namespace tavmir_async {

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  child.state_->parent = state_;
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the mutex that cancel holds, so a child is either listed before cancel walks
    // the children or sees the flag here.
    if (state_->cancelled.load()) {
      cancel_now = true;
    } else {
      // Drop children that are gone so a long-lived parent does not grow without end.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child.state_);
    }
  }
  if (cancel_now) child.cancel();
  return child;
}

}  // namespace tavmir_async

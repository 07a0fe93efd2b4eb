#pragma once

#include <mutex>

#include "tavmir_async/detail/wait.hpp"

namespace tavmir_async::detail {

// The common shape of an op over a source guarded by one mutex. Derived provides
//   std::mutex& source_mutex();  (or another lockable)
//   bool ready_locked(Claim&, int branch, Wakeups&);  // true: claimed and done, or lost the claim
//   void enqueue_locked(const CorePtr&, int branch);  (or with a Wakeups&: it may finish at once)
//   void dequeue_locked(Wakeups&);                        // idempotent
// Other waiters that these finish go into the Wakeups and are woken after the lock.
template <typename Derived>
class SourceOp {
 public:
  bool try_now(Claim& core, int branch) {
    Wakeups wakeups;
    std::lock_guard lock(self().source_mutex());
    return self().ready_locked(core, branch, wakeups);
  }
  void arm(const CorePtr& core, int branch, const Executor*) {
    Wakeups wakeups;
    std::lock_guard lock(self().source_mutex());
    if (self().ready_locked(*core, branch, wakeups)) {
      if (core->winner() == branch) wakeups.add(core);
      return;
    }
    if constexpr (requires { self().enqueue_locked(core, branch, wakeups); }) {
      self().enqueue_locked(core, branch, wakeups);
    } else {
      self().enqueue_locked(core, branch);
    }
  }
  void disarm() {
    Wakeups wakeups;
    std::lock_guard lock(self().source_mutex());
    self().dequeue_locked(wakeups);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace tavmir_async::detail

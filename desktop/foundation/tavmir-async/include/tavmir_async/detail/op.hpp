#pragma once

#include <mutex>

#include "tavmir_async/detail/wait.hpp"

namespace tavmir_async::detail {

// The common shape of an op over a source guarded by one mutex. Derived provides
//   std::mutex& source_mutex();
//   bool ready_locked(WaitCore&, int branch);  // true: claimed and done, or lost the claim
//   void enqueue_locked(const CorePtr&, int branch);
//   void dequeue_locked();                      // idempotent
template <typename Derived>
class SourceOp {
 public:
  bool try_now(WaitCore& core, int branch) {
    std::lock_guard lock(self().source_mutex());
    return self().ready_locked(core, branch);
  }
  void arm(const CorePtr& core, int branch, const Executor*) {
    std::lock_guard lock(self().source_mutex());
    if (self().ready_locked(*core, branch)) {
      if (core->winner() == branch) core->complete();
      return;
    }
    self().enqueue_locked(core, branch);
  }
  void disarm() {
    std::lock_guard lock(self().source_mutex());
    self().dequeue_locked();
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace tavmir_async::detail

/*
 * Counts the bytes of waiting frames against a limit: acquire adds a frame's size under the mutex,
 * and its ticket subtracts it again on release, destruction or reassignment.
 */
#include "ipc/budget.hpp"

namespace tavmir::ipc {

FrameTicket& FrameTicket::operator=(FrameTicket&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

// Moving the budget out first makes a second call do nothing.
void FrameTicket::release() {
  if (auto budget = std::move(budget_)) budget->give_back(std::exchange(bytes_, 0));
}

FrameBudget::FrameBudget(std::size_t max_bytes, Freed freed)
    : max_(max_bytes), freed_tx_(std::move(freed.first)), freed_rx_(std::move(freed.second)) {}

std::shared_ptr<FrameBudget> FrameBudget::make(std::size_t max_bytes) {
  return std::shared_ptr<FrameBudget>(new FrameBudget(max_bytes, tavmir_async::mpsc::channel<char>(1)));
}

Task<FrameTicket> FrameBudget::acquire(std::size_t bytes) {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // With a limit of 100 and 60 held, 50 more wait until held falls to 50; with nothing held,
      // even 150 pass.
      if (held_ == 0 || held_ + bytes <= max_) {
        held_ += bytes;
        co_return FrameTicket(shared_from_this(), bytes);
      }
    }
    // A wake-up does not promise enough room, so the loop tests again.
    co_await freed_rx_.recv();
  }
}

std::size_t FrameBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void FrameBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  (void)freed_tx_.try_send('\0');
}

}  // namespace tavmir::ipc

#include "tavmir_async/detail/wait.hpp"

#include <boost/asio/error.hpp>

namespace tavmir_async::detail {

void WaitCore::set_handler(const std::shared_ptr<WaitCore>& self,
                           asio::any_completion_handler<void()> handler, Executor executor) {
  std::lock_guard lock(mutex_);
  async_.store(true, std::memory_order_release);
  executor_ = std::move(executor);
  slot_ = asio::get_associated_cancellation_slot(handler);
  handler_.emplace(std::move(handler));
  if (slot_.is_connected()) {
    slot_.assign([self](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none && self->claim(kCancelled)) self->complete();
    });
  }
}

void WaitCore::complete() {
  if (!async_.load(std::memory_order_acquire)) {
    woken_.store(1, std::memory_order_release);
    woken_.notify_one();
    return;
  }
  std::unique_lock lock(mutex_);
  done_ = true;
  deliver(lock);
}

void WaitCore::armed() {
  if (!async_.load(std::memory_order_acquire)) return;  // the blocking waiter checks for itself
  std::unique_lock lock(mutex_);
  arming_ = false;
  if (done_) deliver(lock);
}

void WaitCore::deliver(std::unique_lock<std::mutex>& lock) {
  if (arming_ || !handler_) return;
  auto handler = std::move(*handler_);
  handler_.reset();
  {
    // The waker lets go of the executor before the lock, and the task takes the lock
    // before it resumes, so whatever the task does with its executor later is ordered after
    // the waker (a sanitizer does not see the fences in the executor's reference count).
    // Every caller holds the core, and the suspended task holds it until it resumes.
    auto ex = std::move(executor_);
    // The slot is cleared on the handler's executor, where cancellation is also emitted.
    asio::post(ex, [this, handler = std::move(handler), slot = slot_]() mutable {
      { std::lock_guard sync(mutex_); }
      if (slot.is_connected()) slot.clear();
      std::move(handler)();
    });
  }
  lock.unlock();
}

void WaitCore::wait_blocking() {
  while (woken_.load(std::memory_order_acquire) == 0) woken_.wait(0, std::memory_order_acquire);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

std::minstd_rand& select_rng() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

}  // namespace tavmir_async::detail

#pragma once

// Sleeps and interval timers on the monotonic clock.

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "tavmir_async/detail/wait.hpp"

namespace tavmir_async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Instant = Clock::time_point;

namespace detail {

class SleepUntilOp {
 public:
  using result_type = void;
  explicit SleepUntilOp(Instant deadline) : deadline_(deadline) {}
  bool try_now(Claim& core, int branch) {
    if (Clock::now() < deadline_) return false;
    core.claim(branch);
    return true;
  }
  void arm(const CorePtr& core, int branch, const Executor* ex) {
    if (ex == nullptr) throw std::logic_error("a timer needs an executor");
    timer_ = std::make_shared<asio::steady_timer>(*ex, deadline_);
    timer_->async_wait([core, branch](const boost::system::error_code& ec) {
      if (!ec && core->claim(branch)) core->complete();
    });
  }
  // Disarmed on its executor's thread as the wait ends: the timer goes there, while its
  // executor lives. Kept to the state's end, it could go on the thread of a waker that held
  // the state last, after the executor's context had gone.
  void disarm() { timer_.reset(); }
  void take() {}

 private:
  Instant deadline_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace detail

inline detail::SleepUntilOp sleep_until_op(Instant deadline) { return detail::SleepUntilOp(deadline); }
inline detail::SleepUntilOp sleep_op(Duration d) { return detail::SleepUntilOp(Clock::now() + d); }

inline Task<void> sleep_until(Instant deadline) { return detail::await_op(sleep_until_op(deadline)); }
inline Task<void> sleep(Duration d) { return detail::await_op(sleep_op(d)); }

class Interval;

namespace detail {
class TickOp {
 public:
  using result_type = Instant;
  explicit TickOp(Interval* interval);
  bool try_now(Claim& core, int branch);
  void arm(const CorePtr& core, int branch, const Executor* ex);
  void disarm() { inner_.disarm(); }
  Instant take();

 private:
  Interval* interval_;
  SleepUntilOp inner_;
};
}  // namespace detail

// Ticks every `period`. The first tick is immediate; ticks missed while nobody waited come
// at once, one after another, until the schedule is caught up.
class Interval {
 public:
  explicit Interval(Duration period) : Interval(Clock::now(), period) {}
  Interval(Instant start, Duration period) : next_(start), period_(period) {
    if (period <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
  }

  // Waits for the next tick and returns its scheduled instant.
  Task<Instant> tick() { return detail::await_op(tick_op()); }
  detail::TickOp tick_op() { return detail::TickOp(this); }
  // The next tick comes one period from now.
  void reset() { next_ = Clock::now() + period_; }
  Duration period() const { return period_; }

 private:
  friend class detail::TickOp;
  Instant next_;
  Duration period_;
};

namespace detail {
inline TickOp::TickOp(Interval* interval) : interval_(interval), inner_(interval->next_) {}
inline bool TickOp::try_now(Claim& core, int branch) { return inner_.try_now(core, branch); }
inline void TickOp::arm(const CorePtr& core, int branch, const Executor* ex) {
  inner_.arm(core, branch, ex);
}
inline Instant TickOp::take() {
  Instant at = interval_->next_;
  interval_->next_ += interval_->period_;
  return at;
}
}  // namespace detail

}  // namespace tavmir_async

#pragma once

// Waiting, with a time-out, until a condition on the store state yields a value. The state
// is read under its shared lock for one evaluation at a time, never across the pause
// between two, so the command actor goes on applying commands meanwhile.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "tavmir_async/task.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/manager.hpp"

namespace tavmir::util::wait {

inline constexpr std::chrono::milliseconds kPollInterval{100};

// The time that a wait reads and sleeps on; tests give one of their own.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual tavmir_async::Instant now() const = 0;
  virtual tavmir_async::Task<void> sleep(tavmir_async::Duration duration) const = 0;
};

// The monotonic clock and the runtime's timers (lives for the whole process).
const WaitClock& steady_clock();

// A value ends the wait, none tries again after the poll interval, a thrown error ends it
// unchanged.
template <class T>
using Condition = std::function<std::optional<T>(const tavmir_store::store::Store&)>;

// The condition's first value. Throws "Unable to wait for condition, timed out" when no
// attempt yielded one before `timeout` (a zero time-out evaluates nothing); no attempt
// starts after the time-out. `clock` must outlive the wait.
template <class T>
tavmir_async::Task<T> wait_for_condition(tavmir_store::manager::StoreManager store, tavmir_async::Duration timeout,
                                         Condition<T> condition, const WaitClock& clock = steady_clock()) {
  const auto started = clock.now();
  const auto reader = store.state();
  for (;;) {
    if (clock.now() - started >= timeout) throw tavmir::Error("Unable to wait for condition, timed out");
    std::optional<T> value;
    {
      auto guard = co_await reader.read();
      value = condition(*guard);
    }
    if (value) co_return std::move(*value);
    co_await clock.sleep(kPollInterval);
  }
}

}  // namespace tavmir::util::wait

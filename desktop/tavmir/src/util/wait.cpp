/*
 * Supplies one stateless clock that forwards to tavmir_async, built on first use, so a suspended
 * wait can keep its reference to it.
 */
#include "util/wait.hpp"

#include "tavmir_async/async.hpp"

namespace tavmir::util::wait {

namespace {

class SteadyClock final : public WaitClock {
 public:
  tavmir_async::Instant now() const override { return tavmir_async::Clock::now(); }
  tavmir_async::Task<void> sleep(tavmir_async::Duration duration) const override {
    co_await tavmir_async::sleep(duration);
  }
};

}  // namespace

const WaitClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace tavmir::util::wait

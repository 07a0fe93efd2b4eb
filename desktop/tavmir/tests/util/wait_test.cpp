// The store-condition wait on a fake clock: how often it looks, when it gives up, and that
// the store stays writable between two looks.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tavmir_async/async.hpp"
#include "tavmir_store/command_variants.hpp"
#include "util/wait.hpp"

namespace wait_test {

using namespace std::chrono_literals;
using tavmir::util::wait::wait_for_condition;
using tavmir_store::store::Store;

tavmir_async::Runtime& runtime() {
  static tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "wait-test"});
  return rt;
}

// Time moves only when the wait sleeps, and `on_sleep` runs at each pause.
class FakeClock final : public tavmir::util::wait::WaitClock {
 public:
  tavmir_async::Instant now() const override { return now_; }
  tavmir_async::Task<void> sleep(tavmir_async::Duration d) const override {
    now_ += d;
    ++sleeps;
    if (on_sleep) co_await on_sleep();
  }
  mutable int sleeps = 0;
  std::function<tavmir_async::Task<void>()> on_sleep;

 private:
  mutable tavmir_async::Instant now_{};
};

struct Outcome {
  std::optional<int> value;
  std::string error;
  int looks = 0;
  int sleeps = 0;
};

Outcome wait(tavmir_async::Duration timeout, int true_at, int error_at, FakeClock& clock,
             tavmir_store::manager::StoreManager store = {}) {
  Outcome out;
  tavmir::util::wait::Condition<int> condition = [&](const Store&) -> std::optional<int> {
    ++out.looks;
    if (out.looks == error_at) throw tavmir::Error("condition failed");
    if (out.looks == true_at) return out.looks;
    return std::nullopt;
  };
  try {
    out.value = runtime().block_on(wait_for_condition<int>(store, timeout, condition, clock));
  } catch (const tavmir::Error& e) {
    out.error = std::string(e.text());
  }
  out.sleeps = clock.sleeps;
  return out;
}

TEST(WaitForCondition, LooksAndTimeOuts) {
  const std::string timed_out = "Unable to wait for condition, timed out";
  struct Case {
    const char* name;
    tavmir_async::Duration timeout;
    int true_at;
    int error_at;
    std::optional<int> value;
    std::string error;
    int looks;
    int sleeps;
  } cases[] = {
      {"a zero time-out evaluates nothing", 0s, 1, 0, std::nullopt, timed_out, 0, 0},
      {"true at once: one look, no sleep", 3s, 1, 0, 1, "", 1, 0},
      {"true at the fifth look", 3s, 5, 0, 5, "", 5, 4},
      {"never true: 30 looks in 3 s, none after", 3s, 0, 0, std::nullopt, timed_out, 30, 30},
      {"an error ends it at once", 3s, 0, 2, std::nullopt, "condition failed", 2, 1},
      {"a time-out that is not a whole poll", 250ms, 0, 0, std::nullopt, timed_out, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Outcome out = wait(c.timeout, c.true_at, c.error_at, clock);
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.looks, c.looks);
    EXPECT_EQ(out.sleeps, c.sleeps);
  }
}

TEST(WaitForCondition, SeesChangesMadeBetweenLooks) {
  tavmir_store::manager::StoreManager store;
  FakeClock clock;
  // Each pause writes to the store: this would never end if a look kept the read lock.
  clock.on_sleep = [&]() -> tavmir_async::Task<void> {
    tavmir_store::GenericCommand c;
    c.kind = tavmir_store::CommandKind::TeleprompterFontSizeUpdate{40.0 + clock.sleeps};
    co_await store.apply_command(std::move(c));
  };
  tavmir::util::wait::Condition<double> bigger = [](const Store& s) -> std::optional<double> {
    if (s.root.teleprompter.font_size >= 42) return s.root.teleprompter.font_size;
    return std::nullopt;
  };
  EXPECT_EQ(runtime().block_on(wait_for_condition<double>(store, 3s, bigger, clock)), 42.0);
  EXPECT_EQ(clock.sleeps, 2);
}

}  // namespace wait_test

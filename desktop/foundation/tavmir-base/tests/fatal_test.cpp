/*
 * Exercises fatal stops on the main entry and on spawned threads: what the panic hook is told,
 * what FatalStop carries and what a joiner gets. A stop on a spawned thread stays there until join
 * rethrows it as ThreadPanicked. The last test covers a handle that is assigned over while its
 * thread still runs.
 */
#include "tavmir_base/fatal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"

namespace fatal_test {

// Collects panic lines for one test. The hook keeps a pointer to this object, so the destructor
// has to remove it before lines goes away. There is no lock: tests read lines only after joining
// the thread that panicked.
struct HookCapture {
  std::vector<std::string> lines;
  HookCapture() {
    tavmir::set_panic_hook([this](const tavmir::PanicInfo& info) {
      lines.push_back(tavmir::format_panic_line(info));
    });
  }
  ~HookCapture() { tavmir::reset_panic_hook(); }
};

TEST(FatalStop, MainEntryEndsWith101AndReportsThroughTheHook) {
  HookCapture hook;
  int status = tavmir::run_main([]() -> int { tavmir::fatal("Failed to create window manager"); });
  EXPECT_EQ(status, 101);
  ASSERT_EQ(hook.lines.size(), 1u);
  EXPECT_TRUE(hook.lines[0].starts_with("thread 'main' panicked at 'Failed to create window manager': "))
      << hook.lines[0];
  // The reported location is that of the caller in this file, not one inside the library.
  EXPECT_NE(hook.lines[0].find("fatal_test.cpp:"), std::string::npos);

  EXPECT_EQ(tavmir::run_main([] { return 3; }), 3);
}

TEST(FatalStop, IsNotCaughtAsAnOrdinaryError) {
  HookCapture hook;
  bool caught_as_error = false;
  try {
    try {
      tavmir::fatal("boom");
    } catch (const std::exception&) {
      caught_as_error = true;
    }
  } catch (const tavmir::FatalStop& stop) {
    EXPECT_EQ(stop.message(), "boom");
  }
  EXPECT_FALSE(caught_as_error);
}

TEST(FatalStop, MessageWithCauseUsesTheLongForm) {
  HookCapture hook;
  try {
    try {
      throw tavmir::Error("address has no channel id").context("bad address");
    } catch (...) {
      // Called inside the handler, where the caught error is still current; its long form follows
      // the given text after a colon.
      tavmir::fatal_current("Failed to create IPC port");
    }
  } catch (const tavmir::FatalStop& stop) {
    EXPECT_EQ(stop.message(),
              "Failed to create IPC port: bad address\n\nCaused by:\n    address has no channel id");
  }
}

TEST(FatalStop, EndsOnlyItsThreadAndTheJoinerSeesIt) {
  HookCapture hook;
  auto t = tavmir::thread::spawn("runtime", []() -> int { tavmir::fatal("Failed to initialize MTA"); });
  try {
    t.join();
    FAIL() << "join must fail";
  } catch (const tavmir::thread::ThreadPanicked& p) {
    EXPECT_STREQ(p.what(), "Failed to initialize MTA");
  }
  ASSERT_EQ(hook.lines.size(), 1u);
  EXPECT_TRUE(hook.lines[0].starts_with("thread 'runtime' panicked at 'Failed to initialize MTA'"));

  // set_current_name cuts the system's name to 15 bytes, "a-very-long-thr", but current_name must
  // give all 28. The lambda returns a copy, so the string outlives the thread-local it came from.
  auto ok = tavmir::thread::spawn("a-very-long-thread-name-here", [] {
    return tavmir::thread::current_name();
  });
  EXPECT_EQ(ok.join(), "a-very-long-thread-name-here");

  // An exception escaping a thread is a fatal stop of that thread too.
  auto escaped = tavmir::thread::spawn("worker", [] { throw std::runtime_error("lost"); });
  EXPECT_THROW(escaped.join(), tavmir::thread::ThreadPanicked);
}

TEST(Thread, AssigningOverARunningThreadLetsItRunOn) {
  auto gate = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto first_ended = ended->get_future();
  auto handle = tavmir::thread::spawn("first", [opened = gate->get_future(), ended]() mutable {
    opened.wait();
    ended->set_value();
  });
  // The gate is still closed, so the first thread is certainly running when its handle is
  // replaced. If the assignment waited for it, the test would hang here.
  handle = tavmir::thread::spawn("second", [] {});
  handle.join();
  gate->set_value();
  EXPECT_EQ(first_ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace fatal_test

#pragma once

// Display tests run GTK's work on the test's (main) thread: they pump its main context
// while they wait.

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tavmir_test_support {

// Pumps the default main context until `done` or `limit`; false when the time ran out.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavmir_test_support

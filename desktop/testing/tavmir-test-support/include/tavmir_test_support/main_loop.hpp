#pragma once

// Display tests run GTK's work on the test's (main) thread: they pump its main context
// while they wait.

#include <glib.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tavmir_test_support/process.hpp"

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

// Lets the web processes of this process's views end before their display does: a view's
// web process ends only once the main context has seen its page go, and one that WebKit
// started as the last view went may still be opening the display. Pumps until none is
// left; those still there after `limit` are killed, and returned.
inline std::vector<pid_t> end_web_processes(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = web_processes();
  auto next_look = std::chrono::steady_clock::now();
  while (!left.empty() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A look reads all of /proc: a few a second, whatever the loop has to do.
    if (std::chrono::steady_clock::now() < next_look) continue;
    left = web_processes();
    next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  }
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

}  // namespace tavmir_test_support

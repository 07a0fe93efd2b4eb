#pragma once

// Collects the store code's log records during a test.

#include <string>
#include <string_view>
#include <vector>

#include "tavmir_store_core/log_stand_in.hpp"

namespace test_log {

struct Line {
  tavmir_store_core::log::Level level;
  std::string target;
  std::string message;
};

inline std::vector<Line>& lines() {
  static std::vector<Line> collected;
  return collected;
}

// Captures for its lifetime; tests that use it run on one thread.
class Capture {
 public:
  Capture() {
    lines().clear();
    previous_ = tavmir_store_core::log::set_hook(
        [](tavmir_store_core::log::Level level, std::string_view target, std::string_view message) {
          lines().push_back({level, std::string(target), std::string(message)});
        });
  }
  ~Capture() { tavmir_store_core::log::set_hook(previous_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::vector<Line>& records() const { return lines(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& line : lines()) out.push_back(line.message);
    return out;
  }

 private:
  tavmir_store_core::log::Hook previous_;
};

}  // namespace test_log

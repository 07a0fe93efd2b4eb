#pragma once

// What the application actors' tests share: a runtime, a bounded run, the log lines of one
// target, and waits on them.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"

namespace app_support {

using namespace std::chrono_literals;

inline tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "app-actors-test"});
  return r;
}

template <typename T>
T run(tavmir_async::Task<T> task, std::chrono::seconds limit = 20s) {
  return rt().block_on(tavmir_async::timeout(limit, std::move(task)));
}

inline tavmir_store::GenericCommand command_of(const std::string& json) {
  return tavmir_serde::json_reader::from_str<tavmir_store::GenericCommand>(json);
}

// The next command on the queue within `limit`, or none.
inline std::optional<tavmir_store::GenericCommand> next_command(
    tavmir_async::mpsc::Receiver<tavmir_store::GenericCommand>& rx, std::chrono::milliseconds limit = 5000ms) {
  return run([](tavmir_async::mpsc::Receiver<tavmir_store::GenericCommand>& rx,
                std::chrono::milliseconds limit) -> tavmir_async::Task<std::optional<tavmir_store::GenericCommand>> {
    try {
      co_return co_await tavmir_async::timeout(limit, rx.recv());
    } catch (const tavmir_async::Elapsed&) {
      co_return std::nullopt;
    }
  }(rx, limit));
}

// The log lines of one target, with their levels.
class Lines {
 public:
  explicit Lines(const char* target) : target_(target) {}

  std::vector<std::string> all(std::optional<tavmir_log::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& line : log_.records()) {
      if (line.target == target_ && (!level || line.level == *level)) out.push_back(line.message);
    }
    return out;
  }
  std::size_t count_starting(const std::string& prefix) const {
    auto lines = all();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // Waits (at most `limit`) until `n` lines start with `prefix`.
  bool wait_for(const std::string& prefix, std::size_t n = 1, std::chrono::milliseconds limit = 10000ms) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (count_starting(prefix) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return count_starting(prefix) >= n;
  }
  std::string first_starting(const std::string& prefix) const {
    for (const auto& line : all()) {
      if (line.starts_with(prefix)) return line;
    }
    return "";
  }
  // Every line of every target.
  std::vector<std::string> everything() const {
    std::vector<std::string> out;
    for (const auto& line : log_.records()) out.push_back(line.message);
    return out;
  }

 private:
  const char* target_;
  mutable tavmir_test_log::Capture log_;
};

}  // namespace app_support

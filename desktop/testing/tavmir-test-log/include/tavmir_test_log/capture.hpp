#pragma once

// The test process's own log sink: records of the code under test, kept for inspection.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_log/log.hpp"

namespace tavmir_test_log {

struct Line {
  tavmir_log::Level level;
  std::string target;
  std::string message;
};

class Sink final : public tavmir_log::Sink {
 public:
  bool enabled(const tavmir_log::Metadata&) const override { return true; }
  void log(const tavmir_log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.metadata.level, std::string(r.metadata.target), std::string(r.message)});
  }
  void flush() override {}

  // Takes every record logged so far.
  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  // Takes the records of `target` logged so far; the others stay.
  std::vector<Line> take(const std::string& target) {
    std::lock_guard lock(mutex_);
    std::vector<Line> out, rest;
    for (auto& line : lines_) (line.target == target ? out : rest).push_back(std::move(line));
    lines_ = std::move(rest);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installed once per test process, at trace level.
inline Sink& sink() {
  static Sink* installed = [] {
    auto owned = std::make_unique<Sink>();
    Sink* raw = owned.get();
    tavmir_log::set_sink(std::move(owned));
    tavmir_log::set_max_level(tavmir_log::LevelFilter::Trace);
    return raw;
  }();
  return *installed;
}

// The records logged from its construction on. A test may read them from its own thread and
// from a task at once: taking from the sink and appending is one step, or lines would swap.
class Capture {
 public:
  Capture() { sink().take(); }

  std::vector<Line> records() {
    std::lock_guard lock(mutex_);
    for (Line& line : sink().take()) lines_.push_back(std::move(line));
    return lines_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const Line& line : records()) out.push_back(line.message);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace tavmir_test_log

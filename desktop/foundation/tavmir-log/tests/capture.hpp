#pragma once

// The test process's own sink: records of the code under test are kept for inspection.

#include <mutex>
#include <string>
#include <vector>

#include "tavmir_log/log.hpp"

namespace tavmir_log_test {

struct Captured {
  tavmir_log::Level level;
  std::string target;
  std::string message;
};

class CaptureSink final : public tavmir_log::Sink {
 public:
  bool enabled(const tavmir_log::Metadata&) const override { return true; }
  void log(const tavmir_log::Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.metadata.level, std::string(r.metadata.target), std::string(r.message)});
  }
  void flush() override {}

  // Takes the records of `target` logged so far.
  std::vector<Captured> take(const std::string& target) {
    std::lock_guard lock(mutex_);
    std::vector<Captured> out, rest;
    for (auto& r : records_) (r.target == target ? out : rest).push_back(std::move(r));
    records_ = std::move(rest);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> records_;
};

// Installed once per test process, at trace level.
inline CaptureSink& capture() {
  static CaptureSink* sink = [] {
    auto owned = std::make_unique<CaptureSink>();
    CaptureSink* raw = owned.get();
    tavmir_log::set_sink(std::move(owned));
    tavmir_log::set_max_level(tavmir_log::LevelFilter::Trace);
    return raw;
  }();
  return *sink;
}

}  // namespace tavmir_log_test

#pragma once

// Helpers for tests of the IPC layer: running a task to its end, and a private runtime
// folder of the test's own.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "env_guard.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_test_support/process.hpp"

// Runs the task on a runtime of its own (on this thread); other tasks it started end with
// the runtime.
template <class T>
T block_on(tavmir_async::Task<T> task) {
  auto runtime = tavmir_async::Runtime::current_thread();
  return runtime.block_on(std::move(task));
}

// XDG_RUNTIME_DIR points to a fresh private folder while the fixture lives.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    std::filesystem::create_directories(run());
    ::chmod(run().c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", run().string());
  }
  std::filesystem::path run() const { return tmp_.path() / "run"; }
  const tavmir_test_support::TempDir& tmp() const { return tmp_; }

 private:
  tavmir_test_support::TempDir tmp_;
  EnvGuard env_;
};

// The records this test process logs, as "LEVEL target: message" lines. The first use
// installs the process's sink.
class CapturedLog {
 public:
  static CapturedLog& get() {
    static CapturedLog* log = [] {
      auto* made = new CapturedLog();
      tavmir_log::set_sink(std::make_unique<Sink>(made));
      tavmir_log::set_max_level(tavmir_log::LevelFilter::Trace);
      return made;
    }();
    return *log;
  }
  // Whether the lines since the last take() hold `text`.
  bool holds(std::string_view text) {
    std::lock_guard lock(mutex_);
    return lines_.find(text) != std::string::npos;
  }
  // The lines since the last call.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  struct Sink : tavmir_log::Sink {
    explicit Sink(CapturedLog* log) : log_(log) {}
    bool enabled(const tavmir_log::Metadata&) const override { return true; }
    void log(const tavmir_log::Record& r) override {
      std::lock_guard lock(log_->mutex_);
      log_->lines_ += fmt::format("{} {}: {}\n", tavmir_log::level_name(r.metadata.level), r.metadata.target,
                                  r.message);
    }
    void flush() override {}
    CapturedLog* log_;
  };
  std::mutex mutex_;
  std::string lines_;
};

#pragma once

// The logger of every process. The main role's logger is the master: it opens a new log
// session (a folder named by its start time in Unix seconds) and hands the session id to
// its children in TAVMIR_LOG_SESSION_ID; every other process is a slave that joins it.
// Records go, in this order, to the terminal, to the process's own JSON-lines file in the
// session folder, and to the crash reporter's breadcrumbs.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_log/log.hpp"

namespace tavmir_log::logger {

inline constexpr const char* kSessionIdVariable = "TAVMIR_LOG_SESSION_ID";

// Silences every record of a target that starts with `prefix` (plain text comparison) whose
// level is `level` or more severe; only more verbose records of it go on.
struct TargetLevel {
  LevelFilter level = LevelFilter::Off;
  std::string prefix;
};

struct LoggerConfig {
  LevelFilter level = LevelFilter::Info;
  std::string name;  // the process as the log names it
  std::vector<TargetLevel> target_levels;
  std::optional<std::filesystem::path> log_dir;  // without it: no file, no clean-up
  std::size_t max_sessions = 5;
  bool breadcrumbs = false;
};

// The sink installed into the facade: the level checks, then every output in order.
class Logger final : public Sink {
 public:
  Logger(LoggerConfig config, std::vector<std::unique_ptr<Sink>> outputs);
  // Against the configured level alone.
  bool enabled(const Metadata& metadata) const override;
  void log(const Record& record) override;
  void flush() override;
  const LoggerConfig& config() const { return config_; }

 private:
  LoggerConfig config_;
  std::vector<std::unique_ptr<Sink>> outputs_;
};

// Opens the session: id from the current UTC seconds, TAVMIR_LOG_SESSION_ID set, the session
// folder created (mode 0700), the logger installed, then one clean-up pass started on the
// thread "log-gc". Throws tavmir::Error.
void init_master(LoggerConfig config);
// Joins the session named by TAVMIR_LOG_SESSION_ID, if any.
void init_slave(LoggerConfig config);
// The common set-up; fails when a logger is already installed.
void init(LoggerConfig config);

// Builds the outputs and the Logger without installing it (what init installs).
std::unique_ptr<Logger> build(LoggerConfig config);

// Where breadcrumbs go: set by crash reporting once it has started (level 0 debug, 1 info,
// 2 warning, 3 error). Without it the breadcrumb output drops them.
using BreadcrumbRecorder = void (*)(std::string_view type, std::string_view message, int level);
void set_breadcrumb_recorder(BreadcrumbRecorder recorder);

// Error, warn and info records as breadcrumbs of type "log".
class BreadcrumbOutput final : public Sink {
 public:
  bool enabled(const Metadata& metadata) const override;
  void log(const Record& record) override;
  void flush() override {}
};

}  // namespace tavmir_log::logger

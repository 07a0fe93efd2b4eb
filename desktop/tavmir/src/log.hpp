#pragma once

// A stand-in for the logger facade until the logging component exists: every record is
// one line on standard error, "<LEVEL> <target>: <message>". The configuration is filled
// exactly as the real logger will take it; only the level is used here. Everything of
// the stand-in is in this header and log.cpp, so it can be swapped out in one place.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavmir::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LoggerConfig {
  Level level = Level::Info;
  std::string name;
  std::vector<std::pair<std::string, Level>> target_levels;
  std::filesystem::path log_dir;
  std::size_t max_sessions = 5;
  bool breadcrumbs = true;
};

// The main role's logger opens the session; every other process joins it. Both only set
// the level here.
void init_master(const LoggerConfig& config);
void init_slave(const LoggerConfig& config);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  record(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace tavmir::log

/*
 * Filters records by one process-wide level and writes those that pass to standard error. Both
 * init functions set that level; it is atomic, so threads may log while it changes.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>

namespace tavmir::log {
namespace {

std::atomic<Level> g_level{Level::Info};

const char* level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "";
}

}  // namespace

void init_master(const LoggerConfig& config) { g_level = config.level; }
void init_slave(const LoggerConfig& config) { g_level = config.level; }

// Levels grow with detail: at Info (3), Warn (2) passes and Debug (4) does not. Off is refused by
// name, since its 0 would pass every level.
bool enabled(Level level) { return level != Level::Off && level <= g_level.load(); }

void write(Level level, std::string_view target, std::string_view message) {
  // One write per line, so lines of several threads do not interleave.
  std::string line = fmt::format("{} {}: {}\n", level_text(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tavmir::log

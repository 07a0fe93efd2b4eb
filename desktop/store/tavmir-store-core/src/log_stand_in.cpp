/*
 * Passes each log record to the installed hook or, when none is set, writes it as one line to
 * standard error. The hook is a single atomic pointer shared by all threads, so it can be swapped
 * while others are writing.
 */
#include "tavmir_store_core/log_stand_in.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace tavmir_store_core::log {

namespace {

std::atomic<Hook> g_hook{nullptr};

std::string_view level_name(Level level) {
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
  }
  return "?";
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  // Loaded once, so a concurrent set_hook cannot null the pointer between test and call.
  if (Hook hook = g_hook.load(std::memory_order_acquire)) {
    hook(level, target, message);
    return;
  }
  // One write per record, so that lines of several threads do not interleave.
  std::string line = fmt::format("{} {}: {}\n", level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Hook set_hook(Hook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

}  // namespace tavmir_store_core::log

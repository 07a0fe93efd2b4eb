#pragma once

// The logging facade: one process-wide sink, a global maximum level, and records made of a
// level, a target (the module path of the code that logs) and a formatted message.
//
//   tavmir_log::info("tavmir::process::main", "Loading UI from target: {}", target);
//
// Until a sink is installed the maximum level is off and records are not even formatted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavmir_log {

// The numbers also appear in log files.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for the filter).
std::string_view level_name(Level level);
std::string_view level_filter_name(LevelFilter filter);

// A record of `level` passes `filter` when its number is not above the filter's.
constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

struct Metadata {
  Level level;
  std::string_view target;
};

struct Record {
  Metadata metadata;
  std::string_view message;  // already formatted
};

// The sink's operations; the facade calls them from any thread, also concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(const Metadata& metadata) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// A second installation.
class SetLoggerError : public std::logic_error {
 public:
  SetLoggerError()
      : std::logic_error("attempted to set a logger after the logging system was already initialized") {}
};

// Installs the sink for the rest of the process; throws SetLoggerError when one is there.
void set_sink(std::unique_ptr<Sink> sink);
void set_max_level(LevelFilter filter);
LevelFilter max_level();
// Whether a record of `level` gets past the global maximum level.
bool level_enabled(Level level);

// Hands a finished record to the sink (nothing without one).
void dispatch(const Record& record);
void flush();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;

void dispatch_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

// A format of one literal piece (no braces) is its own message.
constexpr bool is_plain(std::string_view s) {
  return s.find('{') == std::string_view::npos && s.find('}') == std::string_view::npos;
}
}  // namespace detail

inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!level_enabled(level)) return;
  fmt::string_view fsv = format;
  if constexpr (sizeof...(Args) == 0) {
    std::string_view sv(fsv.data(), fsv.size());
    if (detail::is_plain(sv)) {
      dispatch(Record{{level, target}, sv});
      return;
    }
  }
  detail::dispatch_formatted(level, target, fsv, fmt::make_format_args(args...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tavmir_log

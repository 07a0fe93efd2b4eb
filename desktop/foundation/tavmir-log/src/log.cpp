#include "tavmir_log/log.hpp"

#include <iterator>

namespace tavmir_log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
}

namespace {
// Installed once and never removed: records logged while the process ends still find it.
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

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
  return "";
}

std::string_view level_filter_name(LevelFilter filter) {
  if (filter == LevelFilter::Off) return "OFF";
  return level_name(static_cast<Level>(filter));
}

void set_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) throw SetLoggerError();
  (void)sink.release();
}

void set_max_level(LevelFilter filter) {
  detail::g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() { return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed)); }

void dispatch(const Record& record) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->log(record);
}

void flush() {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->flush();
}

namespace detail {

void dispatch_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  // Most messages fit the inline buffer: no allocation on the way to the outputs.
  fmt::memory_buffer buffer;
  try {
    fmt::vformat_to(std::back_inserter(buffer), format, args);
  } catch (const std::exception& e) {
    // Logging never fails towards its caller; show what went wrong instead.
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), "<unformattable log message: {}>", e.what());
  }
  dispatch(Record{{level, target}, std::string_view(buffer.data(), buffer.size())});
}

}  // namespace detail

}  // namespace tavmir_log

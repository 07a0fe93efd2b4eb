#pragma once

// Terminal lines: "<time> [LEVEL] [<name>:<pid>] <message>", error records on standard
// error and the rest on standard output, coloured unless TERM is "dumb" or NO_COLOR is set.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tavmir_log/log.hpp"

namespace tavmir_log::logger::terminal {

enum class Color { Red, Yellow, Blue, Cyan, White, Green, Magenta };

// A standard stream behind an 8192-byte buffer that can switch the foreground colour. Write
// failures (a closed pipe too) are reported to the caller and never raise SIGPIPE.
class ColorStream {
 public:
  ColorStream(int fd, bool color);
  ~ColorStream();
  ColorStream(ColorStream&& other) noexcept;
  ColorStream(const ColorStream&) = delete;
  ColorStream& operator=(const ColorStream&) = delete;

  // The automatic choice: off when TERM is "dumb" or NO_COLOR is present.
  static bool color_wanted();

  bool colored() const { return color_; }
  // Each returns false when writing failed.
  bool write(std::string_view text);
  bool set_color(Color color);  // a reset, then the colour
  bool reset();
  bool flush();
  // The errno value of the last failed write, 0 when none failed.
  int last_error() const { return last_error_; }

 private:
  bool send(const char* data, std::size_t size);
  int fd_;
  bool color_;
  int last_error_ = 0;
  std::string buffer_;
};

ColorStream stdout_stream();

Color level_color(Level level);
// All lines of one process share one colour: pid modulo 5 picks it.
Color name_color(std::uint32_t pid);

// "%H:%M:%S" of a record time (Unix milliseconds) in UTC, or "unknown" outside the years
// -262143 to 262142.
std::string format_record_time(std::int64_t time_ms);
// The current local time as "%H:%M:%S".
std::string local_time_text();
// "1970-01-02 00:00:00 UTC" for 86400: the year with four digits, or with its sign and at
// least four digits outside 0 to 9999.
std::string utc_date_time_text(std::int64_t seconds);

// One line in the terminal layout; flushes the stream. Levels outside 1 to 5 show their
// number, uncoloured. False when a piece failed (the rest of the line is then skipped).
bool write_line(ColorStream& stream, std::string_view time, std::uint64_t level, std::string_view name,
                std::uint32_t pid, std::string_view message);

class TerminalOutput final : public Sink {
 public:
  TerminalOutput(LevelFilter level, std::string name);
  bool enabled(const Metadata& metadata) const override;
  void log(const Record& record) override;
  void flush() override;

 private:
  LevelFilter level_;
  std::string name_;
  std::mutex mutex_;
  ColorStream err_;
  ColorStream out_;
};

}  // namespace tavmir_log::logger::terminal

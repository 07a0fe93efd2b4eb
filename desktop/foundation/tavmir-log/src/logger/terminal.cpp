/*
 * Formats log lines and writes them, coloured where wanted, to the terminal. TerminalOutput::log
 * sends errors to stderr and the rest to stdout; write_line then queues the pieces of a line in a
 * ColorStream and flushes it. One mutex covers both streams, so lines of different threads do not
 * mix. The time helpers split seconds into days and a clock time with floor division, which keeps
 * times before 1970 right.
 */
#include "tavmir_log/logger/terminal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "civil.hpp"

namespace tavmir_log::logger::terminal {
namespace {

constexpr std::size_t kBufferSize = 8192;

const char* color_sequence(Color color) {
  switch (color) {
    case Color::Red:
      return "\x1b[31m";
    case Color::Yellow:
      return "\x1b[33m";
    case Color::Blue:
      return "\x1b[34m";
    case Color::Cyan:
      return "\x1b[36m";
    case Color::White:
      return "\x1b[37m";
    case Color::Green:
      return "\x1b[32m";
    case Color::Magenta:
      return "\x1b[35m";
  }
  return "";
}

// A write to a pipe whose reader is gone must fail, not end the process: SIGPIPE is blocked
// on this thread for the write, and a SIGPIPE it raised is taken back before unblocking.
int write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  // If the caller had SIGPIPE blocked already, a pending one is left for the caller to handle.
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    struct timespec zero {};
    // The zero timeout makes this return at once when no signal is pending; only an interruption
    // repeats it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  // Restoring the mask before the signal was taken back would deliver it and could end the
  // process.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

std::string two_digit_clock(std::int64_t seconds_of_day) {
  // 3725 seconds give 01:02:05: 3725 / 3600 is 1, 62 % 60 is 2 and 3725 % 60 is 5.
  return fmt::format("{:02}:{:02}:{:02}", seconds_of_day / 3600, seconds_of_day / 60 % 60, seconds_of_day % 60);
}

}  // namespace

ColorStream::ColorStream(int fd, bool color) : fd_(fd), color_(color) { buffer_.reserve(kBufferSize); }

ColorStream::ColorStream(ColorStream&& other) noexcept
    : fd_(other.fd_), color_(other.color_), last_error_(other.last_error_), buffer_(std::move(other.buffer_)) {
  // Marks the source as moved from, so its destructor does not flush. The descriptor is not closed
  // by either object.
  other.fd_ = -1;
}

ColorStream::~ColorStream() {
  if (fd_ >= 0) flush();
}

// An unset TERM still allows colour, while NO_COLOR turns it off by being present, even with an
// empty value.
bool ColorStream::color_wanted() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return std::getenv("NO_COLOR") == nullptr;
}

bool ColorStream::write(std::string_view text) {
  // With 8000 bytes waiting, a text of 300 would pass 8192, so the buffer is flushed first and the
  // text then queued. A text of 9000 never fits and is sent directly, after the flush so that the
  // order holds.
  if (buffer_.size() + text.size() > kBufferSize) {
    if (!flush()) return false;
    if (text.size() > kBufferSize) return send(text.data(), text.size());
  }
  buffer_.append(text);
  return true;
}

bool ColorStream::set_color(Color color) {
  if (!color_) return true;
  // The reset comes first so that no earlier attribute carries over into the new colour.
  return write("\x1b[0m") && write(color_sequence(color));
}

bool ColorStream::reset() {
  if (!color_) return true;
  return write("\x1b[0m");
}

bool ColorStream::send(const char* data, std::size_t size) {
  int err = write_no_sigpipe(fd_, data, size);
  // Only a failure updates the stored error; a later success leaves it in place.
  if (err != 0) last_error_ = err;
  return err == 0;
}

bool ColorStream::flush() {
  if (buffer_.empty()) return true;
  bool ok = send(buffer_.data(), buffer_.size());
  // What could not be written is dropped: a broken stream must not hold lines back forever.
  buffer_.clear();
  return ok;
}

ColorStream stdout_stream() { return ColorStream(STDOUT_FILENO, ColorStream::color_wanted()); }

Color level_color(Level level) {
  switch (level) {
    case Level::Error:
      return Color::Red;
    case Level::Warn:
      return Color::Yellow;
    case Level::Info:
      return Color::Blue;
    case Level::Debug:
      return Color::Cyan;
    case Level::Trace:
      return Color::White;
  }
  return Color::White;
}

Color name_color(std::uint32_t pid) {
  // The same pid always gets the same colour, which helps to tell processes apart: 1234 % 5 is 4,
  // so White. Different pids can share one.
  static constexpr Color kPalette[] = {Color::Blue, Color::Green, Color::Cyan, Color::Magenta, Color::White};
  return kPalette[pid % 5];
}

std::string format_record_time(std::int64_t time_ms) {
  // Rounding down matters before 1970: -1 ms becomes second -1 on day -1 and shows as 23:59:59.
  // Plain division would give 0 and show 00:00:00.
  std::int64_t seconds = detail::floor_div(time_ms, 1000);
  std::int64_t days = detail::floor_div(seconds, 86400);
  if (!detail::day_in_range(days)) return "unknown";
  return two_digit_clock(detail::floor_mod(seconds, 86400));
}

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string utc_date_time_text(std::int64_t seconds) {
  std::int64_t days = detail::floor_div(seconds, 86400);
  detail::CivilDate date = detail::civil_from_days(days);
  // Years outside 0 to 9999 carry a sign, so 44 becomes 0044, 10000 becomes +10000 and -1 becomes
  // -0001.
  std::string year = (date.year >= 0 && date.year <= 9999) ? fmt::format("{:04}", date.year)
                                                           : fmt::format("{:+05}", date.year);
  return fmt::format("{}-{:02}-{:02} {} UTC", year, date.month, date.day,
                     two_digit_clock(detail::floor_mod(seconds, 86400)));
}

bool write_line(ColorStream& stream, std::string_view time, std::uint64_t level, std::string_view name,
                std::uint32_t pid, std::string_view message) {
  // The level is a plain number here and may lie outside the known range; 7 is then shown as the
  // number, padded to five characters and without a colour.
  bool known = level >= 1 && level <= 5;
  std::string level_piece =
      known ? fmt::format(" [{:<5}]", level_name(static_cast<Level>(level))) : fmt::format(" [{:<5}]", level);
  // The chain stops at the first piece that fails; the flush below runs all the same.
  bool ok = stream.write(time) &&
            (known ? stream.set_color(level_color(static_cast<Level>(level))) : stream.reset()) &&
            stream.write(level_piece) && stream.reset() && stream.set_color(name_color(pid)) &&
            stream.write(fmt::format(" [{}:{}]", name, pid)) && stream.reset() && stream.write(" ") &&
            stream.write(message) && stream.write("\n");
  // Whatever was buffered leaves now, so every line reaches the terminal at once.
  bool flushed = stream.flush();
  return ok && flushed;
}

TerminalOutput::TerminalOutput(LevelFilter level, std::string name)
    : level_(level),
      name_(std::move(name)),
      err_(STDERR_FILENO, ColorStream::color_wanted()),
      out_(STDOUT_FILENO, ColorStream::color_wanted()) {}

bool TerminalOutput::enabled(const Metadata& metadata) const { return passes(metadata.level, level_); }

void TerminalOutput::log(const Record& record) {
  if (!passes(record.metadata.level, level_)) return;
  std::lock_guard lock(mutex_);
  // Asked for on each record, so a forked child shows its own id.
  auto pid = static_cast<std::uint32_t>(::getpid());
  ColorStream& stream = record.metadata.level == Level::Error ? err_ : out_;
  try {
    (void)write_line(stream, local_time_text(), static_cast<std::uint64_t>(record.metadata.level), name_, pid,
                     record.message);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

// Waits for a line in progress, so that the buffers are not touched by two threads at once.
void TerminalOutput::flush() {
  std::lock_guard lock(mutex_);
  (void)out_.flush();
  (void)err_.flush();
}

}  // namespace tavmir_log::logger::terminal

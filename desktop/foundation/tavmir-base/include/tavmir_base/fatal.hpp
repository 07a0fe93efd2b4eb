#pragma once

// Fatal stops: an unrecoverable condition ends the thread or task it happens in (the whole
// process when that is the main thread, with status 101). A fatal stop is thrown as
// FatalStop, which deliberately does not derive from std::exception, so that ordinary
// error handling never swallows it; thread and task entry points catch it.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavmir {

inline constexpr int kFatalExitStatus = 101;

struct PanicInfo {
  std::string_view thread_name;  // "<unnamed>" for a thread without a name
  std::string_view message;
  bool has_message = true;
  std::source_location location;
  std::optional<std::string> backtrace;
};

class FatalStop {
 public:
  FatalStop(std::string message, std::source_location location)
      : message_(std::move(message)), location_(location) {}
  const std::string& message() const noexcept { return message_; }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

// Replaces what happens when a fatal stop is made (by default one line on stderr).
// The hook runs on the stopping thread, before the stop unwinds.
void set_panic_hook(std::function<void(const PanicInfo&)> hook);
void reset_panic_hook();
// The default line: "thread '<name>' panicked at '<message>': <file>:<line>".
std::string format_panic_line(const PanicInfo& info);

[[noreturn]] void fatal(std::string message,
                        std::source_location location = std::source_location::current());
// "<message>: <long form of the cause>".
[[noreturn]] void fatal(std::string_view message, std::exception_ptr cause,
                        std::source_location location = std::source_location::current());
// Inside a catch block: the cause is the exception being handled.
[[noreturn]] void fatal_current(std::string_view message,
                                std::source_location location = std::source_location::current());

// Reports an exception that escaped an entry point as a fatal stop (through the hook) and
// returns the FatalStop that stands for it. A FatalStop is returned unchanged, unreported
// (its hook already ran when it was made).
FatalStop fatal_from_escaped(std::exception_ptr escaped);

// The entry of the main thread: returns what `body` returns, or 101 after a fatal stop.
int run_main(const std::function<int()>& body);

}  // namespace tavmir

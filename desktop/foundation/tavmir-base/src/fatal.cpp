/*
 * Turns an unrecoverable failure into a report followed by a FatalStop. The report goes to the
 * installed hook, or to stderr when there is none; the hook is shared by all threads behind a
 * mutex. At the top, run_main catches whatever leaves the body, and fatal_from_escaped passes a
 * FatalStop on without a second report but reports other exceptions first.
 */
#include "tavmir_base/fatal.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/thread.hpp"

namespace tavmir {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const PanicInfo&)>& hook_slot() {
  static std::function<void(const PanicInfo&)> hook;
  return hook;
}

void default_hook(const PanicInfo& info) {
  std::string line = format_panic_line(info);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void report(std::string_view message, bool has_message, const std::source_location& location) {
  const std::string& name = thread::current_name();
  PanicInfo info;
  info.thread_name = name.empty() ? std::string_view("<unnamed>") : std::string_view(name);
  info.message = message;
  info.has_message = has_message;
  info.location = location;
  std::function<void(const PanicInfo&)> hook;
  {
    // Copied under the lock and called after its release, so a hook may itself set or reset the
    // hook without deadlock.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  try {
    if (hook) {
      hook(info);
    } else {
      default_hook(info);
    }
  } catch (...) {
    // A failing hook must not turn a fatal stop into something else.
  }
}

}  // namespace

void set_panic_hook(std::function<void(const PanicInfo&)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void reset_panic_hook() {
  std::lock_guard lock(hook_mutex());
  hook_slot() = nullptr;
}

std::string format_panic_line(const PanicInfo& info) {
  // For example: thread 'main' panicked at 'disk full': app.cpp:12. A payload without a message
  // shows Box<Any> instead.
  std::string line = fmt::format("thread '{}' panicked at '{}': {}:{}", info.thread_name,
                                 info.has_message ? info.message : "Box<Any>",
                                 info.location.file_name(), info.location.line());
  if (info.backtrace) {
    line += '\n';
    line += *info.backtrace;
  }
  return line;
}

void fatal(std::string message, std::source_location location) {
  // Must come before the throw, which moves the message away.
  report(message, true, location);
  throw FatalStop(std::move(message), location);
}

void fatal(std::string_view message, std::exception_ptr cause, std::source_location location) {
  std::string text(message);
  text += ": ";
  text += describe_long(std::move(cause));
  fatal(std::move(text), location);
}

void fatal_current(std::string_view message, std::source_location location) {
  // Outside a handler there is no current exception, and the cause then reads "unknown error".
  fatal(message, std::current_exception(), location);
}

FatalStop fatal_from_escaped(std::exception_ptr escaped) {
  try {
    // Needs a non-null pointer, as rethrow_exception does.
    std::rethrow_exception(escaped);
  } catch (FatalStop& stop) {
    return stop;
  } catch (const std::exception&) {
    std::string text = describe_long(std::current_exception());
    auto location = std::source_location::current();
    report(text, true, location);
    return FatalStop(std::move(text), location);
  } catch (...) {
    auto location = std::source_location::current();
    report({}, false, location);
    return FatalStop("Box<Any>", location);
  }
}

int run_main(const std::function<int()>& body) {
  if (thread::current_name().empty()) thread::set_current_name("main");
  try {
    return body();
  } catch (...) {
    // Called for its report; the returned stop is dropped because only the exit status leaves
    // here.
    fatal_from_escaped(std::current_exception());
    return kFatalExitStatus;
  }
}

}  // namespace tavmir

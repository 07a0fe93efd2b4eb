#pragma once

// The asynchronous body of the `log` role.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_log/logger/terminal.hpp"
#include "tavmir_log/reader/session.hpp"

namespace tavmir::process::log {

using SessionSlot = std::shared_ptr<tavmir_async::Mutex<tavmir_log::reader::session::SessionReader>>;
using KnownSessions = std::shared_ptr<tavmir_async::Mutex<std::vector<tavmir_log::reader::session::LogSession>>>;

// A condition that ends the role with a fatal stop; `run` makes the stop on the main thread.
class ViewerStop : public std::exception {
 public:
  explicit ViewerStop(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

tavmir_async::Task<void> run_viewer(Log args);

// Picks the session (the newest unless one is named), prints its records merged by time and
// ends once it is finished; with `watch` it never ends and prints whatever session the
// watcher switched to.
tavmir_async::Task<void> view_session(std::filesystem::path log_dir, std::optional<std::string> session, bool watch);

// "<time> [LEVEL] [<name>:<pid>] <args>", then a flush; failures are swallowed.
void print_entry(tavmir_log::logger::terminal::ColorStream& out, const tavmir_log::reader::session::LogEntry& entry);

// Looks at the log folder twice a second; a session that was never seen is announced and
// put into the slot, once its files are readable.
tavmir_async::Task<void> watch_sessions(std::filesystem::path log_dir, KnownSessions known, SessionSlot slot);

}  // namespace tavmir::process::log

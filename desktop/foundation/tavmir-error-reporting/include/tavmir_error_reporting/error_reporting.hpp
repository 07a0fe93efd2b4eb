#pragma once

// Crash reports of every process. `init` (by the program entry, on the main thread) starts
// our crash-report client: a bounded report queue and the thread "error-reporting" that
// posts each report as one JSON document to the collector named by the DSN. Failures that
// the program catches become reports through `capture_error`, fatal stops through
// `capture_panic` (the panic hook), and log lines become breadcrumbs (the newest 100 of
// each thread go with that thread's reports). Without an active client every call does
// nothing. Nothing leaves the machine in the "dev" scope or without a collector.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir_error_reporting {

enum class BreadcrumbLevel { Debug, Info, Warning, Error };

struct BreadcrumbRecord {
  std::string kind;  // "log" for log records
  std::optional<std::string> message;
  BreadcrumbLevel level = BreadcrumbLevel::Info;
};

// The operating system as reports name it (the OS reader's values).
struct OsContext {
  std::string name = "Unknown";
  std::string version = "Unknown";
  std::string edition = "Unknown";
  bool operator==(const OsContext&) const = default;
};

struct ErrorReportingConfig {
  std::string release;  // the application's version
  std::string service;  // the process: its role word, or the service's name
  bool enabled = false;  // false in the "dev" scope: nothing is set up
  bool debug = false;    // the client's own diagnostic lines on standard error
  // What the program read of the system: the time zone's IANA name ("Unknown" when it has
  // none) and the operating system.
  std::string timezone = "Unknown";
  OsContext os;
  // The collector; none: the build's setting (the CMake cache variable
  // TAVMIR_ERROR_REPORTING_DSN, empty by default), replaced by the environment variable of
  // that name when it is set. Empty: no client.
  std::optional<std::string> dsn;
  // Whether a missing collector is said at info level (the main role) or only at debug
  // level (the other roles, whose output may be read by programs).
  bool say_when_off = true;
};

inline constexpr std::size_t kMaxBreadcrumbs = 100;
// Reports waiting for the sending thread; a full queue drops the newest.
inline constexpr std::size_t kReportQueueCapacity = 32;
inline constexpr std::chrono::seconds kShutdownTimeout{2};

namespace detail {
class Client;
}

// Owns the started client. Dropping it closes the client: the reports still queued are
// delivered, waiting at most the shutdown time-out; later calls do nothing.
class ErrorReportingGuard {
 public:
  ErrorReportingGuard(ErrorReportingGuard&& other) noexcept;
  ErrorReportingGuard& operator=(ErrorReportingGuard&& other) noexcept;
  ErrorReportingGuard(const ErrorReportingGuard&) = delete;
  ErrorReportingGuard& operator=(const ErrorReportingGuard&) = delete;
  ~ErrorReportingGuard();

 private:
  friend std::optional<ErrorReportingGuard> init(const ErrorReportingConfig& config);
  explicit ErrorReportingGuard(std::shared_ptr<detail::Client> client);
  void close();
  std::shared_ptr<detail::Client> client_;
};

// Once per process, on its main thread. None when `enabled` is false, without a DSN (one
// line, see `say_when_off`) or with one that cannot be used (one warning). Tags every report of the
// process with "service" and "timezone" and installs the log's breadcrumb recorder.
std::optional<ErrorReportingGuard> init(const ErrorReportingConfig& config);

// One report of level error from the error value: one entry per link of its chain,
// innermost first, the error's backtrace (if it has one) with the last.
void capture_error(const tavmir::Error& error);
// The same with the extra data "message" on this report alone.
void capture_error_with_message(const tavmir::Error& error, std::string_view message);
// One breadcrumb in the calling thread's ring, stamped now.
void add_breadcrumb(BreadcrumbRecord record);
// Waits until the reports queued so far were handed over, at most `timeout` (and not at
// all once a wait for the same hanging collector ran out): for a process that ends
// without dropping the guard.
void flush(std::chrono::milliseconds timeout = kShutdownTimeout);
// A fatal stop as a report of level fatal. On the thread that called `init` it then waits
// for the delivery of what is queued, at most the shutdown time-out.
void capture_panic(const tavmir::PanicInfo& info);

}  // namespace tavmir_error_reporting

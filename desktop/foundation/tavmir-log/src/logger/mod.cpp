/*
 * Assembles the logger of a process and passes each record it lets through to all outputs: the
 * terminal, a session file if there is a usable id and log folder, and breadcrumbs if configured.
 * init_master makes the session id and publishes it in the environment, where build finds it.
 * init_slave relies on the id it inherited. The variable and the folder must therefore exist
 * before init runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "parse_int.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/logger.hpp"
#include "tavmir_log/logger/file.hpp"
#include "tavmir_log/logger/gc.hpp"
#include "tavmir_log/logger/terminal.hpp"

namespace tavmir_log::logger {
namespace fs = std::filesystem;

namespace {

// Null until a recorder is set; BreadcrumbOutput drops records until then. The release store pairs
// with the acquire load in log.
std::atomic<BreadcrumbRecorder> g_breadcrumbs{nullptr};

// Creates the session folder (mode 0700, private: logs hold paths and addresses) with any
// missing parents, unless something of that name exists.
void ensure_session_dir(const fs::path& dir) {
  struct stat st {};
  // Whatever already has this name is accepted, also something other than a folder.
  if (::stat(dir.c_str(), &st) == 0) return;
  std::error_code ec;
  // Only the last folder gets mode 0700 from mkdir below; missing parents get the default mode.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) throw tavmir::Error::from(std::system_error(ec));
  // Another process may create the folder between stat and mkdir, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw tavmir::Error::from(std::system_error(errno, std::generic_category()));
  }
}

}  // namespace

Logger::Logger(LoggerConfig config, std::vector<std::unique_ptr<Sink>> outputs)
    : config_(std::move(config)), outputs_(std::move(outputs)) {}

bool Logger::enabled(const Metadata& metadata) const { return passes(metadata.level, config_.level); }

void Logger::log(const Record& record) {
  const Level level = record.metadata.level;
  if (!passes(level, config_.level)) return;
  for (const TargetLevel& entry : config_.target_levels) {
    if (record.metadata.target.starts_with(entry.prefix) && passes(level, entry.level)) return;
  }
  // An output may still drop the record by its own level, as the breadcrumbs do below Info.
  for (auto& output : outputs_) output->log(record);
}

void Logger::flush() {
  for (auto& output : outputs_) output->flush();
}

bool BreadcrumbOutput::enabled(const Metadata& metadata) const {
  return passes(metadata.level, LevelFilter::Info);
}

void BreadcrumbOutput::log(const Record& record) {
  if (!enabled(record.metadata)) return;
  BreadcrumbRecorder recorder = g_breadcrumbs.load(std::memory_order_acquire);
  if (recorder == nullptr) return;
  int level = 1;
  switch (record.metadata.level) {
    case Level::Error:
      level = 3;
      break;
    case Level::Warn:
      level = 2;
      break;
    // Only Info arrives here, since enabled has already turned away Debug and Trace.
    default:
      level = 1;
  }
  // An exception from the recorder must not reach the code that logged the record.
  try {
    recorder("log", record.message, level);
  } catch (...) {
  }
}

void set_breadcrumb_recorder(BreadcrumbRecorder recorder) { g_breadcrumbs.store(recorder, std::memory_order_release); }

std::unique_ptr<Logger> build(LoggerConfig config) {
  std::vector<std::unique_ptr<Sink>> outputs;
  outputs.push_back(std::make_unique<terminal::TerminalOutput>(config.level, config.name));

  const char* session_id = std::getenv(kSessionIdVariable);
  // The id names a folder under the log folder: anything but the master's decimal form
  // could name another folder ("../x").
  if (session_id != nullptr && config.log_dir &&
      std::holds_alternative<detail::ParseIntError>(detail::parse_i64(session_id))) {
    std::string line = fmt::format("Ignoring {} {}: a session id is a decimal integer; logging to the terminal only\n",
                                   kSessionIdVariable, tavmir::utf8::debug_quoted(session_id));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    session_id = nullptr;
  }
  if (session_id != nullptr && tavmir::utf8::is_valid(session_id) && config.log_dir) {
    fs::path session_dir = *config.log_dir / session_id;
    try {
      outputs.push_back(file::create_unique_log_file(config.level, config.name, session_dir));
    } catch (const std::exception& e) {
      // Written straight to stderr because the sink is not installed yet. The failure costs only
      // the file; the other outputs still work.
      std::string line = fmt::format("Failed to initialize logger file output: {}\n", tavmir::describe(e));
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  if (config.breadcrumbs) outputs.push_back(std::make_unique<BreadcrumbOutput>());
  // config is moved last: the outputs above are built from its fields.
  return std::make_unique<Logger>(std::move(config), std::move(outputs));
}

void init(LoggerConfig config) {
  // Set before the sink exists; a record logged in between finds no sink in dispatch and is
  // dropped.
  set_max_level(config.level);
  auto logger = build(std::move(config));
  try {
    // Succeeds once per process, as the sink is never replaced. A second init ends in the error
    // below.
    set_sink(std::move(logger));
  } catch (const SetLoggerError& e) {
    throw tavmir::Error(std::string(e.what()));
  }
}

void init_slave(LoggerConfig config) { init(std::move(config)); }

void init_master(LoggerConfig config) {
  // The id is the Unix time in seconds, so ids sort by age, which the clean-up uses to remove the
  // oldest first. Two masters started in the same second share a folder, where their process ids
  // keep the file names apart.
  std::string session_id = std::to_string(static_cast<long long>(std::time(nullptr)));
  // The last argument replaces an id inherited from a parent process.
  if (::setenv(kSessionIdVariable, session_id.c_str(), 1) != 0) {
    tavmir::fatal(fmt::format("failed to set environment variable `{}` to `{}`: {}", kSessionIdVariable, session_id,
                              std::system_error(errno, std::generic_category()).what()));
  }
  // Copied now, because config is moved into init before the clean-up thread needs both values.
  std::optional<fs::path> log_dir = config.log_dir;
  std::size_t max_sessions = config.max_sessions;
  // create_unique_log_file refuses a missing folder, so this comes before init.
  if (log_dir) ensure_session_dir(*log_dir / session_id);
  init(std::move(config));
  // Started after init, so that its messages reach the sink and the new session's file, if opened,
  // already holds its lock.
  if (log_dir) gc::spawn_gc_thread(*log_dir, max_sessions);
}

}  // namespace tavmir_log::logger

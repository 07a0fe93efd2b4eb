#pragma once

// Log sessions of a log folder, and one session read as a single stream of records merged
// across its files by time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_log/reader/input.hpp"

namespace tavmir_log::reader::session {

using input::LogEntry;
using input::LogInput;

struct LogSession {
  std::string id;                           // the folder's name
  std::filesystem::path path;
  std::chrono::sys_seconds timestamp;       // the id read as Unix seconds
};

// The sessions of a log folder, oldest first (a stable sort: equal times keep the listing
// order). A missing folder lists as empty; names that are no decimal integer, or whose time
// lies outside the years -262143 to 262142, are skipped with a warning. Throws tavmir::Error
// when the folder cannot be listed.
std::vector<LogSession> parse_session_id(const std::filesystem::path& log_dir);

class NextRecord {
 public:
  enum class Kind { Record, Waiting, Finished };
  static NextRecord record(LogEntry entry) { return NextRecord(Kind::Record, std::move(entry)); }
  static NextRecord waiting() { return NextRecord(Kind::Waiting, std::nullopt); }
  static NextRecord finished() { return NextRecord(Kind::Finished, std::nullopt); }

  Kind kind() const { return kind_; }
  LogEntry& entry() { return *entry_; }

 private:
  NextRecord(Kind kind, std::optional<LogEntry> entry) : kind_(kind), entry_(std::move(entry)) {}
  Kind kind_;
  std::optional<LogEntry> entry_;
};

struct SharedTextHash {
  std::size_t operator()(const input::SharedText& s) const { return std::hash<std::string>{}(*s); }
};
struct SharedTextEqual {
  bool operator()(const input::SharedText& a, const input::SharedText& b) const { return *a == *b; }
};
using PendingMap = std::unordered_map<input::SharedText, LogEntry, SharedTextHash, SharedTextEqual>;

class SessionReader {
 public:
  // The live test (is the session lock held by a writer?), then every log file opened with
  // its header read. Throws the first failure.
  static tavmir_async::Task<SessionReader> open(LogSession session);

  // Opens the log files that no input has open yet.
  tavmir_async::Task<void> load_inputs();
  // The earliest of the entries ready now, waiting (an input still runs), or finished. Never
  // waits for data, only for its two locks.
  tavmir_async::Task<NextRecord> next();
  tavmir_async::Task<void> fill_pending();

  // Whether any log file is open (false for a session without log files yet). A reader that
  // another task is using counts as having some.
  bool has_inputs() const;

  const LogSession& session() const { return session_; }
  bool live() const { return live_; }

 private:
  SessionReader(LogSession session, bool live);
  LogSession session_;
  std::shared_ptr<tavmir_async::Mutex<std::vector<LogInput>>> inputs_;
  std::shared_ptr<tavmir_async::Mutex<PendingMap>> pending_;
  bool live_ = false;
};

}  // namespace tavmir_log::reader::session

#pragma once

// One log file of a session as a stream of entries: a reading task per file sends them on a
// channel of 20 places, following the file past its end while its writer process lives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_async/mpsc.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/session_lock.hpp"

namespace tavmir_log::reader::input {

using SharedText = std::shared_ptr<const std::string>;

struct LogInputFile {
  std::filesystem::path path;
  SharedText file_name;  // the final name component; identifies the input within a reader
};

// One record with the header of the file it came from.
struct LogEntry {
  std::string args;
  SharedText name;
  std::int64_t time = 0;
  std::uint64_t level = 0;
  std::uint32_t pid = 0;
};

// {"name":..,"pid":..,"time":..,"level":..,"args":..}, compact.
void append_json(std::string& out, const LogEntry& entry);

// The files of a session folder whose extension is exactly "log", in listing order. Only
// regular files are kept: anything else (a FIFO, a device, a folder, a link that leads out of
// the session folder) is skipped with a warning, so that no open can block or read without
// end. Throws tavmir::Error ("Log path does not exist", or the listing's error).
std::vector<LogInputFile> open_log_input(const std::filesystem::path& session_dir);

// A log file without a complete first line (empty, or its header still being written).
class HeaderNotWritten : public tavmir::Error {
 public:
  HeaderNotWritten() : tavmir::Error("Failed to read header") {}
};

// Reads whole lines of a file. Text after the last line feed is kept until its line feed
// arrives, so a line that is still being written is never taken for a record. A line longer
// than kMaxLineBytes is dropped as it is read (it never sits in memory whole) and counted;
// reading goes on after its line feed.
class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  // The next complete line without its line feed (and a carriage return before it), or none
  // at the current end of the file. Throws on a read error or a line that is not UTF-8.
  std::optional<std::string> next_line();
  // Bytes after the last complete line.
  std::size_t partial_size() const { return buffer_.size() - start_; }
  // The number of over-long lines dropped since the last call.
  std::size_t take_skipped() { return std::exchange(skipped_, 0); }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not yet returned
  std::size_t scan_ = 0;   // where the search for the next line feed goes on
  bool discarding_ = false;  // inside an over-long line, up to its line feed
  std::size_t skipped_ = 0;
};

class LogInput {
 public:
  enum class Status { Entry, Empty, Closed };
  struct TryNext {
    Status status;
    std::optional<LogEntry> entry;
  };

  // Opens the file, reads its header and starts its reading task on the current runtime.
  // With `follow`, a header that is not written yet is waited for a little. Throws
  // HeaderNotWritten, or tavmir::Error with the header's decoding error or the open error.
  static tavmir_async::Task<LogInput> open(LogInputFile file, bool follow);

  LogInput(SharedText file_name, tavmir_async::mpsc::Receiver<LogEntry> receiver)
      : file_name_(std::move(file_name)), receiver_(std::move(receiver)) {}

  SharedText file_name() const { return file_name_; }
  // Never waits: an entry; empty while the task runs; closed once it ended and all is taken.
  TryNext try_next();

 private:
  SharedText file_name_;
  tavmir_async::mpsc::Receiver<LogEntry> receiver_;
};

// The reading task of one file, from after its header. Ends at the end of the file unless
// it follows a file whose writer still runs (once the writer is found gone, after reading on
// to the end once more), when its receiver is gone, or with a fatal stop "Failed to read
// record from log file" on a line that cannot be read or decoded. `writer_alive` is asked
// about `pid` (tests put a writer's end where they need it).
tavmir_async::Task<void> read_records(LineReader reader, SharedText name, tavmir_async::mpsc::Sender<LogEntry> sender,
                                      std::uint32_t pid, bool follow,
                                      bool (*writer_alive)(std::uint32_t) = &is_process_alive);

}  // namespace tavmir_log::reader::input

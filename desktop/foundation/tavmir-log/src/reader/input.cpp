#include "tavmir_log/reader/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/log_line.hpp"
#include "tavmir_log/session_lock.hpp"

namespace tavmir_log::reader::input {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChannelCapacity = 20;
constexpr std::size_t kReadChunk = 8192;
constexpr auto kFollowPause = 100ms;
// A file of a live session can be seen between its creation and its header line.
constexpr auto kHeaderPause = 20ms;
constexpr int kHeaderTries = 50;
constexpr std::string_view kTarget = "tavmir_log::reader::input";

bool has_log_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "log";
}

}  // namespace

void append_json(std::string& out, const LogEntry& entry) {
  out += "{\"name\":";
  append_json_string(out, entry.name ? std::string_view(*entry.name) : std::string_view());
  out += ",\"pid\":";
  out += std::to_string(entry.pid);
  out += ",\"time\":";
  out += std::to_string(entry.time);
  out += ",\"level\":";
  out += std::to_string(entry.level);
  out += ",\"args\":";
  append_json_string(out, entry.args);
  out += '}';
}

std::vector<LogInputFile> open_log_input(const fs::path& session_dir) {
  struct stat st {};
  if (::stat(session_dir.c_str(), &st) != 0) throw tavmir::Error("Log path does not exist");
  std::vector<LogInputFile> files;
  std::error_code ec;
  fs::directory_iterator it(session_dir, ec);
  std::optional<fs::path> real_dir;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = tavmir::utf8::to_lossy(it->path().filename().native());
    if (!has_log_extension(name)) continue;
    fs::path path = it->path();
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) continue;  // gone meanwhile
    if (S_ISLNK(lst.st_mode)) {
      // A link may name another file of this session, never one elsewhere.
      std::error_code link_ec;
      if (!real_dir) real_dir = fs::canonical(session_dir, link_ec);
      fs::path target = fs::canonical(path, link_ec);
      if (link_ec || !real_dir || target.parent_path() != *real_dir) {
        tavmir_log::warn(kTarget, "Skipping log file {}: a link out of the session folder", name);
        continue;
      }
      path = std::move(target);
      if (::lstat(path.c_str(), &lst) != 0) continue;
    }
    if (!S_ISREG(lst.st_mode)) {
      tavmir_log::warn(kTarget, "Skipping log file {}: not a regular file", name);
      continue;
    }
    files.push_back({std::move(path), std::make_shared<const std::string>(std::move(name))});
  }
  if (ec) throw tavmir::Error::from(std::system_error(ec));
  return files;
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      scan_(other.scan_),
      discarding_(other.discarding_),
      skipped_(other.skipped_) {
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LineReader::next_line() {
  while (true) {
    std::size_t nl = buffer_.find('\n', scan_);
    if (nl != std::string::npos && (discarding_ || nl - start_ > kMaxLineBytes)) {
      // The end of an over-long line: dropped, and reading goes on after it.
      discarding_ = false;
      ++skipped_;
      start_ = scan_ = nl + 1;
      continue;
    }
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = scan_ = nl + 1;
      if (!tavmir::utf8::is_valid(line)) throw tavmir::Error("stream did not contain valid UTF-8");
      return line;
    }
    // Keep only the unfinished line, then read more after it; a line past the cap is
    // not kept at all.
    if (discarding_ || buffer_.size() - start_ > kMaxLineBytes) {
      discarding_ = true;
      buffer_.clear();
      if (buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
      start_ = 0;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    scan_ = buffer_.size();
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) throw tavmir::Error::from(std::system_error(err, std::generic_category()));
    if (n == 0) return std::nullopt;
  }
}

LogInput::TryNext LogInput::try_next() {
  if (auto entry = receiver_.try_recv()) return {Status::Entry, std::move(entry)};
  if (receiver_.is_terminated()) return {Status::Closed, std::nullopt};
  return {Status::Empty, std::nullopt};
}

tavmir_async::Task<LogInput> LogInput::open(LogInputFile file, bool follow) {
  auto [sender, receiver] = tavmir_async::mpsc::channel<LogEntry>(kChannelCapacity);
  // Regular files never block for long: they are read in place, in the task. Anything else
  // might (a FIFO waits for a writer in open), so the open itself must not wait, and
  // only a regular file is read.
  int fd;
  do {
    fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw tavmir::Error::from(std::system_error(errno, std::generic_category()));
  LineReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw tavmir::Error::from(std::system_error(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) throw tavmir::Error("Not a regular file: " + *file.file_name);

  std::optional<std::string> header_line = reader.next_line();
  std::size_t skipped = reader.take_skipped();
  for (int tries = 0; !header_line && follow && skipped == 0 && tries < kHeaderTries; ++tries) {
    co_await tavmir_async::sleep(kHeaderPause);
    header_line = reader.next_line();
    skipped += reader.take_skipped();
  }
  if (skipped != 0) {
    throw tavmir::Error(fmt::format("Failed to read header: a line longer than {} bytes", LineReader::kMaxLineBytes));
  }
  if (!header_line) throw HeaderNotWritten();
  LogHeader header;
  try {
    header = json_reader::from_slice_log_header(*header_line);
  } catch (const std::exception&) {
    throw tavmir::Error::from_current();
  }

  auto name = std::make_shared<const std::string>(std::move(header.name));
  tavmir_async::spawn(read_records(std::move(reader), name, std::move(sender), header.pid, follow)).detach();
  co_return LogInput(std::move(file.file_name), std::move(receiver));
}

tavmir_async::Task<void> read_records(LineReader reader, SharedText name, tavmir_async::mpsc::Sender<LogEntry> sender,
                                      std::uint32_t pid, bool follow, bool (*writer_alive)(std::uint32_t)) {
  bool writer_gone = false;
  while (true) {
    std::optional<std::string> line;
    LogRecord record;
    try {
      line = reader.next_line();
      if (line) record = json_reader::from_slice_log_record(*line);
    } catch (const std::exception&) {
      tavmir::fatal("Failed to read record from log file", std::current_exception());
    }
    if (std::size_t skipped = reader.take_skipped()) {
      tavmir_log::warn(kTarget, "Skipped {} log line(s) of {}:{} longer than {} bytes", skipped,
                       name ? std::string_view(*name) : std::string_view(), pid, LineReader::kMaxLineBytes);
    }
    if (line) {
      LogEntry entry;
      entry.args = std::move(record.args);
      entry.name = name;
      entry.time = record.time;
      entry.level = record.level;
      entry.pid = pid;
      try {
        co_await sender.send(std::move(entry));
      } catch (const tavmir_async::ChannelClosed&) {
        co_return;  // nobody reads this input any more
      }
      continue;
    }
    // At the end for now. A reader that went away ends the task too, so that dropped readers
    // of a live session do not leave tasks behind for the writer's whole life.
    if (follow && !writer_gone && !sender.is_closed()) {
      if (writer_alive(pid)) {
        co_await tavmir_async::sleep(kFollowPause);
        continue;
      }
      // It may have written its last lines after the end just seen, and then ended.
      writer_gone = true;
      continue;
    }
    // Text after the last line feed of a finished file is a record cut short: not taken.
    co_return;
  }
}

}  // namespace tavmir_log::reader::input

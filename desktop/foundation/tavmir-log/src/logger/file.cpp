/*
 * Gives the process its own log file in a session folder and writes one JSON line for each record
 * that passes the level. create_unique_log_file takes the shared session lock, picks a free name,
 * writes the header line and hands descriptor and lock to a FileOutput. The output holds the lock
 * while it lives, so clean-up cannot get the exclusive one.
 */
#include "tavmir_log/logger/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log_line.hpp"

namespace tavmir_log::logger::file {
namespace fs = std::filesystem;

namespace {

std::int64_t now_unix_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

tavmir::Error system_error(int err) { return tavmir::Error::from(std::system_error(err, std::generic_category())); }

}  // namespace

// Returns 0 or an errno value. A write may take only part of the data: of 100 bytes it may accept
// 60, and the next round offers the remaining 40.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // "failed to write whole buffer"
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

FileOutput::FileOutput(LevelFilter level, std::string name, fs::path session_dir, SessionLock lock, int fd,
                       fs::path path)
    : level_(level),
      name_(std::move(name)),
      session_dir_(std::move(session_dir)),
      lock_(std::move(lock)),
      path_(std::move(path)),
      fd_(fd) {}

// The descriptor is closed in the body, before the members go, so the session lock is released
// only after the file is closed.
FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileOutput::enabled(const Metadata& metadata) const { return passes(metadata.level, level_); }

void FileOutput::log(const Record& record) {
  if (!passes(record.metadata.level, level_)) return;
  std::int64_t time = now_unix_ms();
  // The line is built outside the lock; one write puts it into the file whole.
  thread_local std::string line;
  // Clearing keeps the capacity, so later records of this thread mostly build their line without
  // allocating.
  line.clear();
  try {
    append_record_line(line, time, static_cast<std::uint64_t>(record.metadata.level), record.message);
  } catch (...) {
    return;  // out of memory: this record is lost
  }
  std::lock_guard lock(mutex_);
  (void)write_all(fd_, line.data(), line.size());
  // A very long message should not keep its buffer for the thread's whole life.
  if (line.capacity() > (1 << 16)) std::string().swap(line);
}

// Nothing is buffered in the process. Taking the mutex just waits for a line that another thread
// is writing.
void FileOutput::flush() { std::lock_guard lock(mutex_); }

std::unique_ptr<FileOutput> create_unique_log_file(LevelFilter level, std::string name, const fs::path& session_dir) {
  struct stat st {};
  if (::stat(session_dir.c_str(), &st) != 0) throw tavmir::Error("Log directory does not exist");

  // Taken before a name is chosen, so that clean-up never removes a session being joined.
  std::optional<SessionLock> lock;
  try {
    lock.emplace(lock_session_shared(session_dir));
  } catch (const std::system_error& e) {
    throw tavmir::Error::from(e);
  }

  auto pid = static_cast<std::uint32_t>(::getpid());
  fs::path chosen;
  // With 42-0.log present, process 42 gets 42-1.log. lstat looks at a link itself, so even a
  // dangling one counts as a taken name.
  for (int n = 0; n < 100; ++n) {
    fs::path candidate = session_dir / (std::to_string(pid) + "-" + std::to_string(n) + ".log");
    struct stat cst {};
    if (::lstat(candidate.c_str(), &cst) != 0) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (chosen.empty()) throw tavmir::Error("Failed to find a unique log file name");

  int fd;
  do {
    fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw system_error(errno);

  std::string header;
  append_header_line(header, name, pid);
  if (int err = write_all(fd, header.data(), header.size())) {
    ::close(fd);
    throw system_error(err);
  }
  // The lock moves into the output here. On the throws above, the optional releases it instead.
  return std::make_unique<FileOutput>(level, std::move(name), session_dir, std::move(*lock), fd, std::move(chosen));
}

}  // namespace tavmir_log::logger::file

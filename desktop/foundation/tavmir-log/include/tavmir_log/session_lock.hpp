#pragma once

// The session lock: the file "lock" in a session folder, on whose first byte every writer of
// the session holds a shared open-file-description lock for as long as it runs. Clean-up and
// readers ask for the exclusive lock without waiting: getting it proves that nobody writes.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

namespace tavmir_log {

// An open lock file. Closing it releases whatever lock it holds.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class SessionLock {
 public:
  enum class Kind { Shared, Exclusive };
  SessionLock(std::shared_ptr<LockFile> file, Kind kind) : file_(std::move(file)), kind_(kind) {}
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Unlocks the byte; the file closes with its last holder.
  ~SessionLock() { release(); }

  Kind kind() const { return kind_; }
  void release();

 private:
  std::shared_ptr<LockFile> file_;
  Kind kind_;
};

// The exclusive lock was refused because another lock is held.
class LockWouldBlock : public std::system_error {
 public:
  LockWouldBlock() : std::system_error(EWOULDBLOCK, std::generic_category()) {}
  const char* what() const noexcept override { return "operation would block"; }
};

// Opens (creating, never truncating, mode 0600) "lock" in the session folder. Throws the
// system error.
std::shared_ptr<LockFile> open_session_lock_file(const std::filesystem::path& session_dir);

// Waits while another process holds the exclusive lock.
SessionLock lock_session_shared(const std::filesystem::path& session_dir);

// At once, or throws: LockWouldBlock when any other lock is held, std::system_error otherwise.
SessionLock try_lock_session_exclusive(const std::filesystem::path& session_dir);

// Whether a process with this id exists (an ended one not yet reaped counts).
bool is_process_alive(std::uint32_t pid);

}  // namespace tavmir_log

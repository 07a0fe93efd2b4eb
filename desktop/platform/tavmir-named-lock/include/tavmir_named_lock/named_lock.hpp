#pragma once

// Cross-process locks identified by a name. On Linux a lock is an flock on a lock file in
// the user's private runtime folder: per user, never reachable by other users, and freed
// by the kernel when its holder dies. An flock belongs to the open file, not to a thread,
// so a guard of either kind may be released on any thread.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tavmir_base/error.hpp"

namespace tavmir_named_lock {

class NamedLockError : public std::exception, public tavmir::HasSource {
 public:
  enum class Kind {
    InvalidCharacter,
    EmptyName,
    CreateFailed,
    LockFailed,
    UnlockFailed,
    WouldBlock,
    AlreadyMarshalled,
    MarshallingError,
    MarshallingNotFound,
  };

  explicit NamedLockError(Kind kind);
  // CreateFailed with the error that caused it.
  static NamedLockError create_failed(std::exception_ptr cause);

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  std::exception_ptr source() const noexcept override { return cause_; }
  // The variant name, with the carried error for CreateFailed.
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  std::exception_ptr cause_;
};

namespace detail {
struct LockObject;
}

// Where the lock file of `name` is (or would be), without creating or checking anything.
std::filesystem::path lock_file_path(std::string_view name);

class NamedLockGuard;

class NamedLock {
 public:
  // Validates the name (not empty; no NUL, "/" or "\") and opens the lock, or returns the
  // lock object that this process already has under that name, whatever its kind.
  // Throws NamedLockError.
  NamedLock(std::string_view name, bool multithreaded);

  // Tries once, never waits. WouldBlock when another holder, in this process or another,
  // has the lock; LockFailed for any other failure. Throws NamedLockError.
  NamedLockGuard try_lock() const;

  // The lock file.
  const std::filesystem::path& path() const;
  bool multithreaded() const;
  bool same_object(const NamedLock& other) const { return object_ == other.object_; }

 private:
  std::shared_ptr<detail::LockObject> object_;
};

// Proof that this process holds the lock. Releasing it unlocks; a failed unlock is a
// fatal stop "unable to unlock named lock".
class NamedLockGuard {
 public:
  NamedLockGuard(NamedLockGuard&& other) noexcept = default;
  NamedLockGuard& operator=(NamedLockGuard&& other) noexcept;
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;
  // While an exception unwinds, a failed unlock is reported but cannot stop anything.
  ~NamedLockGuard() noexcept(false);

  // Releases now.
  void unlock();

 private:
  friend class NamedLock;
  explicit NamedLockGuard(std::shared_ptr<detail::LockObject> object) : object_(std::move(object)) {}
  std::shared_ptr<detail::LockObject> object_;
};

}  // namespace tavmir_named_lock

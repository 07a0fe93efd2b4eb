#include "tavmir_named_lock/named_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "tavmir_base/fatal.hpp"
#include "tavmir_paths/paths.hpp"

namespace tavmir_named_lock {

namespace detail {

struct LockObject {
  std::filesystem::path path;
  int fd = -1;
  bool multithreaded = false;
  // Tried, never waited for: keeps a second holder in this process out, since flock
  // would let the same open file lock again. An atomic flag rather than a mutex because a
  // guard may be released on another thread than the one that took it.
  std::atomic<bool> held{false};

  ~LockObject() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace detail

namespace {

using Kind = NamedLockError::Kind;

const char* text_of(Kind kind) {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "Invalid character in name";
    case Kind::EmptyName:
      return "Name must not be empty";
    case Kind::CreateFailed:
      return "Failed to create named lock";
    case Kind::LockFailed:
      return "Failed to lock named lock";
    case Kind::UnlockFailed:
      return "Failed to unlock named lock";
    case Kind::WouldBlock:
      return "Named lock would block";
    case Kind::AlreadyMarshalled:
      return "Lock has been marshalled already";
    case Kind::MarshallingError:
      return "Marshalling error with multithreaded lock";
    case Kind::MarshallingNotFound:
      return "Marshelled lock not found";
  }
  return "";
}

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "InvalidCharacter";
    case Kind::EmptyName:
      return "EmptyName";
    case Kind::CreateFailed:
      return "CreateFailed";
    case Kind::LockFailed:
      return "LockFailed";
    case Kind::UnlockFailed:
      return "UnlockFailed";
    case Kind::WouldBlock:
      return "WouldBlock";
    case Kind::AlreadyMarshalled:
      return "AlreadyMarshalled";
    case Kind::MarshallingError:
      return "MarshallingError";
    case Kind::MarshallingNotFound:
      return "MarshallingNotFound";
  }
  return "";
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<detail::LockObject>> objects;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the whole process
  return *r;
}

}  // namespace

NamedLockError::NamedLockError(Kind kind) : kind_(kind), text_(text_of(kind)) {}

NamedLockError NamedLockError::create_failed(std::exception_ptr cause) {
  NamedLockError e(Kind::CreateFailed);
  e.text_ += ": " + tavmir::describe(cause);
  e.cause_ = std::move(cause);
  return e;
}

std::string NamedLockError::debug() const {
  std::string out = name_of(kind_);
  if (kind_ == Kind::CreateFailed) out += "(" + tavmir::describe(cause_) + ")";
  return out;
}

std::filesystem::path lock_file_path(std::string_view name) {
  return tavmir_paths::private_runtime_dir_path() / "locks" / (std::string(name) + ".lock");
}

NamedLock::NamedLock(std::string_view name, bool multithreaded) {
  if (name.empty()) throw NamedLockError(Kind::EmptyName);
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\') throw NamedLockError(Kind::InvalidCharacter);
  }

  // The folder is per user and private: locks of one user never meet another user's.
  std::filesystem::path path;
  try {
    tavmir_paths::private_runtime_subdir("locks");
    path = lock_file_path(name);
  } catch (const std::exception&) {
    throw NamedLockError::create_failed(std::current_exception());
  }

  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.objects[path.string()];
  if (auto live = slot.lock()) {
    object_ = std::move(live);
    return;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    throw NamedLockError::create_failed(std::make_exception_ptr(
        std::system_error(err, std::generic_category(), "open " + path.string())));
  }
  auto object = std::make_shared<detail::LockObject>();
  object->path = std::move(path);
  object->fd = fd;
  object->multithreaded = multithreaded;
  slot = object;
  object_ = std::move(object);
}

const std::filesystem::path& NamedLock::path() const { return object_->path; }
bool NamedLock::multithreaded() const { return object_->multithreaded; }

NamedLockGuard NamedLock::try_lock() const {
  bool expected = false;
  if (!object_->held.compare_exchange_strong(expected, true)) {
    throw NamedLockError(Kind::WouldBlock);
  }
  int rc;
  do {
    rc = ::flock(object_->fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    object_->held.store(false);
    throw NamedLockError(err == EWOULDBLOCK ? Kind::WouldBlock : Kind::LockFailed);
  }
  return NamedLockGuard(object_);
}

NamedLockGuard& NamedLockGuard::operator=(NamedLockGuard&& other) noexcept {
  if (this != &other) {
    // A guard being replaced releases what it held first.
    try {
      unlock();
    } catch (...) {
    }
    object_ = std::move(other.object_);
  }
  return *this;
}

void NamedLockGuard::unlock() {
  if (!object_) return;
  auto object = std::move(object_);
  int rc;
  do {
    rc = ::flock(object->fd, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  object->held.store(false);
  if (rc != 0) {
    tavmir::fatal("unable to unlock named lock",
                  std::make_exception_ptr(NamedLockError(Kind::UnlockFailed)));
  }
}

NamedLockGuard::~NamedLockGuard() noexcept(false) {
  if (!object_) return;
  if (std::uncaught_exceptions() > 0) {
    try {
      unlock();
    } catch (...) {
    }
    return;
  }
  unlock();
}

}  // namespace tavmir_named_lock

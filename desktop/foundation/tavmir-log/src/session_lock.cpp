#include "tavmir_log/session_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>

namespace tavmir_log {
namespace {

// Open-file-description locks: shared locks of one session coexist, also within one
// process, and an exclusive one excludes every other lock, whoever holds it.
int set_lock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  int r;
  do {
    r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR && wait);
  return r == 0 ? 0 : errno;
}

}  // namespace

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    kind_ = other.kind_;
  }
  return *this;
}

void SessionLock::release() {
  if (auto file = std::move(file_)) (void)set_lock(file->fd(), F_UNLCK, false);
}

std::shared_ptr<LockFile> open_session_lock_file(const std::filesystem::path& session_dir) {
  // Neither the session folder nor its lock file is reached through a link: a link would
  // put a lock file wherever it leads.
  int dir;
  do {
    dir = ::open(session_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) throw std::system_error(errno, std::generic_category());
  int fd;
  do {
    fd = ::openat(dir, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  int err = errno;
  ::close(dir);
  if (fd < 0) throw std::system_error(err, std::generic_category());
  return std::make_shared<LockFile>(fd);
}

SessionLock lock_session_shared(const std::filesystem::path& session_dir) {
  auto file = open_session_lock_file(session_dir);
  if (int err = set_lock(file->fd(), F_RDLCK, true)) throw std::system_error(err, std::generic_category());
  return SessionLock(std::move(file), SessionLock::Kind::Shared);
}

SessionLock try_lock_session_exclusive(const std::filesystem::path& session_dir) {
  auto file = open_session_lock_file(session_dir);
  if (int err = set_lock(file->fd(), F_WRLCK, false)) {
    if (err == EAGAIN || err == EACCES || err == EWOULDBLOCK) throw LockWouldBlock();
    throw std::system_error(err, std::generic_category());
  }
  return SessionLock(std::move(file), SessionLock::Kind::Exclusive);
}

bool is_process_alive(std::uint32_t pid) {
  // 0 and ids beyond pid_t would address process groups or nothing at all.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // exists, owned by someone else
}

}  // namespace tavmir_log

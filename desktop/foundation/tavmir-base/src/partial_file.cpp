#include "tavmir_base/partial_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"

namespace tavmir {

namespace {

// ".<name>." + 16 hex digits + ".part".
constexpr std::string_view kHiddenSuffix = ".part";
constexpr std::size_t kSuffixDigits = 16;
constexpr std::size_t kHiddenExtra = 1 + 1 + kSuffixDigits + kHiddenSuffix.size();

// The marks. A hidden file's mark says whether its bytes are whole, names the file it was set
// on and its final name: "tavmir partial file\n" + "writing" or "whole" + " " + the file +
// "\n" + the final name, the file as detail::file_identity gives it. A folder's says that
// this program made it for its output, and which folder: "tavmir output folder\n" + the
// folder. Marks without the file (an older version's) are no one's: what they are on is kept.
constexpr const char* kPartialMark = "user.tavmir.partial";
constexpr std::string_view kPartialMarkStart = "tavmir partial file\n";
constexpr std::string_view kWriting = "writing";
constexpr std::string_view kWhole = "whole";
constexpr const char* kFolderMark = "user.tavmir.folder";
constexpr std::string_view kFolderMarkStart = "tavmir output folder\n";
// "uuid:" + 32 hex digits + ":" + the inode in hex, the longest form.
constexpr std::size_t kMaxIdentity = 5 + 32 + 1 + 16;
// A final name is a single name (255 bytes on the usual file systems): room to spare.
constexpr std::size_t kMaxMark = kPartialMarkStart.size() + kWriting.size() + 1 + kMaxIdentity + 1 + 1024;

[[noreturn]] void throw_errno(int error) { throw std::system_error(error, std::generic_category()); }

std::exception_ptr errno_cause(int error) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category()));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string random_suffix() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return fmt::format("{:016x}", value);
}

std::mutex& piece_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const detail::PieceHook>& piece_hook_slot() {
  static std::shared_ptr<const detail::PieceHook> hook;
  return hook;
}

int run_piece_hook(int fd, std::int64_t offset, std::size_t size) {
  std::shared_ptr<const detail::PieceHook> hook;
  {
    std::lock_guard lock(piece_hook_mutex());
    hook = piece_hook_slot();
  }
  return hook && *hook ? (*hook)(fd, offset, size) : 0;
}

std::shared_ptr<const detail::SyncHook>& sync_hook_slot() {
  static std::shared_ptr<const detail::SyncHook> hook;
  return hook;
}

// fsync(2) of `fd` after the hook: 0 or the error number, a folder's counted by the one rule
// (folder_sync_failure), whether the drive or the hook answered.
int sync_fd(int fd, detail::SyncStep step) {
  std::shared_ptr<const detail::SyncHook> hook;
  {
    std::lock_guard lock(piece_hook_mutex());
    hook = sync_hook_slot();
  }
  int error = hook && *hook ? (*hook)(fd, step) : 0;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  return step == detail::SyncStep::Folder ? folder_sync_failure(error) : error;
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  const int error = sync_fd(fd, detail::SyncStep::Folder);
  ::close(fd);
  if (error != 0) throw_errno(error);
}

// The kernel's answer to FS_IOC_GETFSUUID (from 6.8 on), which older headers lack.
struct FsUuid {
  std::uint8_t length;
  std::uint8_t uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

// The device number as the kernel encodes it where it gives it for a file system's id.
std::uint64_t encoded_device(std::uint64_t device) {
  const std::uint64_t major = ::major(device);
  const std::uint64_t minor = ::minor(device);
  return (minor & 0xff) | (major << 8) | ((minor & ~std::uint64_t{0xff}) << 12);
}

// What the file open at `fd` is known by; none when it cannot be looked at.
std::optional<detail::FileFacts> facts_of(int fd) {
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) return std::nullopt;
  detail::FileFacts facts;
  facts.device = st.st_dev;
  facts.inode = st.st_ino;
  int id[2];
  static_assert(sizeof id == sizeof fs.f_fsid);
  std::memcpy(id, &fs.f_fsid, sizeof id);
  facts.fsid = static_cast<std::uint32_t>(id[0]) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(id[1])) << 32;
  // Asked only where the id says nothing that lasts (below): the UUID is the whole file
  // system's, which may hold several inode spaces (subvolumes) that only the id tells apart.
  if (detail::id_restates_device(facts)) {
    FsUuid answer{};
    if (::ioctl(fd, kGetFsUuid, &answer) == 0 && answer.length == sizeof answer.uuid) {
      std::array<std::uint8_t, 16> uuid{};
      std::memcpy(uuid.data(), answer.uuid, uuid.size());
      if (std::any_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b != 0; })) facts.uuid = uuid;
    }
  }
  return facts;
}

// The form earlier versions wrote, and the one left where nothing else lasts: the device.
std::string device_identity(const detail::FileFacts& file) { return fmt::format("{:x}:{:x}", file.device, file.inode); }

bool set_mark(int fd, std::string_view state, std::string_view final_name) {
  const std::optional<detail::FileFacts> facts = facts_of(fd);
  if (!facts) return false;
  std::string value(kPartialMarkStart);
  value.append(state).append(" ").append(detail::file_identity(*facts)).append("\n").append(final_name);
  return ::fsetxattr(fd, kPartialMark, value.data(), value.size(), 0) == 0;
}

struct Mark {
  bool whole = false;
  std::string final_name;
};

// The mark of the hidden file `name` open at `fd`: none when it has none, or one that is not
// this program's, not this file's (a copy's, or an older version's that names no file) or
// not this name's (a final name that its hidden name was not made from).
std::optional<Mark> read_mark(int fd, std::string_view name) {
  char buffer[kMaxMark];
  const ssize_t size = ::fgetxattr(fd, kPartialMark, buffer, sizeof buffer);
  if (size <= 0) return std::nullopt;
  std::string_view value(buffer, static_cast<std::size_t>(size));
  if (!value.starts_with(kPartialMarkStart)) return std::nullopt;
  value.remove_prefix(kPartialMarkStart.size());
  Mark mark;
  if (value.starts_with(std::string(kWhole) + " ")) {
    mark.whole = true;
    value.remove_prefix(kWhole.size() + 1);
  } else if (value.starts_with(std::string(kWriting) + " ")) {
    value.remove_prefix(kWriting.size() + 1);
  } else {
    return std::nullopt;
  }
  const std::size_t end = value.find('\n');
  const std::optional<detail::FileFacts> facts = facts_of(fd);
  if (end == value.npos || !facts || !detail::names_file(value.substr(0, end), *facts)) return std::nullopt;
  value.remove_prefix(end + 1);
  const std::string_view made_from = name.substr(1, name.size() - kHiddenExtra);
  if (value.empty() || value == "." || value == ".." || value.find_first_of(std::string_view("/\0", 2)) != value.npos ||
      !value.starts_with(made_from)) {
    return std::nullopt;
  }
  mark.final_name = std::string(value);
  return mark;
}

// A whole file whose rename was lost takes its name, where nothing has it since.
void give_name(int dir_fd, int fd, const char* hidden, const std::string& final_name) {
  if (::renameat2(dir_fd, hidden, dir_fd, final_name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return;
    // A file system that cannot rename without replacing: a link refuses a taken name too.
    if (::linkat(dir_fd, hidden, dir_fd, final_name.c_str(), 0) != 0) return;
    ::unlinkat(dir_fd, hidden, 0);
  }
  ::fremovexattr(fd, kPartialMark);
  (void)sync_fd(dir_fd, detail::SyncStep::Folder);
}

// What sync_file_range answers where it has nothing to do (a file system or a file that
// does not write back this way): the pieces then go as the kernel likes.
bool not_paced(int error) { return error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP; }

// Sweeps the folder open at `dir_fd`: only the marked files of this user that no writer holds.
std::size_t remove_abandoned_in(int dir_fd) {
  const int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return 0;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return 0;
  }
  const uid_t user = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_partial_name(entry->d_name)) continue;
    // Looked at without following or opening first: a link, a FIFO or a device is never ours.
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(named.st_mode) || named.st_uid != user) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    // Only what carries our mark is ours. A writer keeps its lock until its file is renamed or
    // removed: a lock we get is a dead writer's, and the name must still be that file.
    const std::optional<Mark> mark =
        ::fstat(fd, &opened) == 0 && same_file(opened, named) ? read_mark(fd, entry->d_name) : std::nullopt;
    if (mark && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat again {};
      if (::fstatat(dir_fd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && same_file(again, opened)) {
        if (mark->whole) {
          give_name(dir_fd, fd, entry->d_name, mark->final_name);
        } else if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
          ++removed;
        }
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

// The folder for the *at calls; one that may be searched but not listed is held without
// reading (`readable` false: nothing is swept there, and it cannot be synced).
int open_folder(const std::filesystem::path& folder, bool& readable) {
  readable = true;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) throw_errno(errno);
  return fd;
}

// What O_TMPFILE answers where the kernel or the file system makes no unnamed files.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == ENOENT || error == EINVAL || error == ENOTDIR;
}

// What a link of an unnamed file answers where it cannot be named that way: no /proc, no
// links on the file system.
bool cannot_name(int error) { return error == ENOENT || error == EPERM || error == EOPNOTSUPP || error == EXDEV; }

// Gives the unnamed file `fd` the name `name` in the folder `dir_fd`: 0 or the error number
// (EEXIST for a name taken). Through the descriptor where the kernel allows it, else through
// its link in /proc.
int link_unnamed(int fd, int dir_fd, const std::string& name) {
  if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

int folder_sync_failure(int error) { return error == EINVAL ? 0 : error; }

bool is_partial_name(std::string_view name) {
  if (name.size() <= kHiddenExtra || name.front() != '.' || !name.ends_with(kHiddenSuffix)) return false;
  if (name[name.size() - kHiddenSuffix.size() - kSuffixDigits - 1] != '.') return false;
  const std::string_view digits = name.substr(name.size() - kHiddenSuffix.size() - kSuffixDigits, kSuffixDigits);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_abandoned_partials(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::size_t removed = remove_abandoned_in(fd);
  ::close(fd);
  return removed;
}

PartialFile PartialFile::create(const std::filesystem::path& path, StopCheck stopped, unsigned mode) {
  const std::filesystem::path folder = folder_of(path);
  const std::string whole = path.filename().string();
  if (whole.empty() || whole == "." || whole == "..") throw tavmir::Error("Output file is not a regular file");
  PartialFile file;
  file.path_ = path;
  file.final_name_ = whole;
  file.stopped_ = std::move(stopped);
  file.dir_fd_ = open_folder(folder, file.dir_readable_);
  struct stat st {};
  std::optional<mode_t> replaced;
  if (::fstatat(file.dir_fd_, whole.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw tavmir::Error("Output file is a symbolic link");
    if (!S_ISREG(st.st_mode)) throw tavmir::Error("Output file is not a regular file");
    replaced = st.st_mode & 07777;
  }
  // A name the folder cannot hold would fail only at the rename, after all the work.
  if (tavmir::fit_file_name(whole, 0, folder).size() != whole.size()) throw_errno(ENAMETOOLONG);
  const std::string name = tavmir::fit_file_name(whole, kHiddenExtra, folder);
  remove_abandoned_in(file.dir_fd_);
  const mode_t made_mode = replaced ? 0600 : static_cast<mode_t>(mode & 0777);
  // Unnamed first: locked and marked before any drive holds its name. The mark and the link
  // are two changes of the file system's metadata, which a journal keeps in their order.
  const int unnamed = ::openat(file.dir_fd_, ".", O_TMPFILE | O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, made_mode);
  if (unnamed < 0 && !no_unnamed_files(errno)) throw_errno(errno);
  if (unnamed >= 0) {
    (void)::flock(unnamed, LOCK_EX | LOCK_NB);
    if (replaced) (void)::fchmod(unnamed, *replaced);
    file.marked_ = set_mark(unnamed, kWriting, file.final_name_);
    int error = EEXIST;
    for (int attempt = 0; attempt <= 8 && error == EEXIST; ++attempt) {
      std::string candidate = "." + name + "." + random_suffix() + std::string(kHiddenSuffix);
      error = link_unnamed(unnamed, file.dir_fd_, candidate);
      if (error == 0) {
        file.fd_ = unnamed;
        file.hidden_name_ = std::move(candidate);
        return file;
      }
    }
    ::close(unnamed);
    file.marked_ = false;
    // An unnamed file that cannot be named here (no /proc to name it through) is made named.
    if (!cannot_name(error)) throw_errno(error);
  }
  for (int attempt = 0;; ++attempt) {
    std::string candidate = "." + name + "." + random_suffix() + std::string(kHiddenSuffix);
    const int fd = ::openat(file.dir_fd_, candidate.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, made_mode);
    if (fd < 0) {
      if (errno != EEXIST || attempt == 8) throw_errno(errno);
      continue;
    }
    // A file system without these locks leaves the file unlocked: no sweep can take it there.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    // A sweep may have taken the file between its creation and the lock.
    if (locked && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      file.fd_ = fd;
      file.hidden_name_ = std::move(candidate);
      // A file that replaces another keeps its mode.
      if (replaced) (void)::fchmod(fd, *replaced);
      // Marked once locked, so that no sweep meets it marked and free. Where the file system
      // holds no such mark, the file stays unmarked, and no sweep takes it.
      file.marked_ = set_mark(fd, kWriting, file.final_name_);
      return file;
    }
    ::close(fd);
    if (attempt == 8) throw_errno(EEXIST);
  }
}

PartialFile::PartialFile(PartialFile&& other) noexcept { *this = std::move(other); }

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    release();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    hidden_name_ = std::move(other.hidden_name_);
    final_name_ = std::move(other.final_name_);
    stopped_ = std::move(other.stopped_);
    pending_ = std::exchange(other.pending_, {0, 0});
    unwritten_ = std::move(other.unwritten_);
    unwritten_bytes_ = std::exchange(other.unwritten_bytes_, 0);
    marked_ = std::exchange(other.marked_, false);
    committed_ = std::exchange(other.committed_, false);
    dir_readable_ = std::exchange(other.dir_readable_, true);
  }
  return *this;
}

PartialFile::~PartialFile() { release(); }

void PartialFile::release() noexcept {
  if (fd_ >= 0) {
    // Only our own file goes, and its name goes while the lock is still held, so no sweep
    // takes a living writer's file.
    struct stat ours {};
    struct stat named {};
    if (!committed_ && ::fstat(fd_, &ours) == 0 &&
        ::fstatat(dir_fd_, hidden_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(ours, named)) {
      ::unlinkat(dir_fd_, hidden_name_.c_str(), 0);
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
}

std::filesystem::path PartialFile::hidden_path() const { return folder_of(path_) / hidden_name_; }

int PartialFile::before_piece(std::int64_t offset, std::size_t size) const {
  if (stopped()) return ECANCELED;
  return run_piece_hook(fd_, offset, size);
}

int PartialFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::int64_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return errno;
  while (size > 0) {
    const std::size_t piece = std::min(size, kWritePiece);
    if (const int error = before_piece(at, piece)) return error;
    for (std::size_t done = 0; done < piece;) {
      const ssize_t n = ::write(fd_, bytes + done, piece - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    if (const int error = pace(at, piece)) return error;
    bytes += piece;
    size -= piece;
    at += static_cast<std::int64_t>(piece);
  }
  return 0;
}

std::int64_t PartialFile::copy_piece(int in) {
  const std::int64_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return -errno;
  if (const int error = before_piece(at, kWritePiece)) return -error;
  ssize_t n = -1;
  do {
    n = ::copy_file_range(in, nullptr, fd_, nullptr, kWritePiece, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  if (const int error = pace(at, static_cast<std::size_t>(n))) return -error;
  return n;
}

int PartialFile::pace(std::int64_t offset, std::size_t size) {
  if (size == 0) return 0;
  // Bytes written one after another gather into one range until it is a piece's worth (a
  // muxer writes each packet on its own), so that writing out starts on whole pages.
  if (pending_.second > 0 && offset == pending_.first + static_cast<std::int64_t>(pending_.second)) {
    pending_.second += size;
  } else {
    if (const int error = start_writing(pending_)) return error;
    pending_ = {offset, size};
  }
  if (pending_.second < kWritePiece) return 0;
  const auto range = std::exchange(pending_, {0, 0});
  return start_writing(range);
}

int PartialFile::start_writing(std::pair<std::int64_t, std::size_t> range) {
  if (range.second == 0) return 0;
  // The range goes out now, while the next ones are made; the oldest are waited for.
  if (::sync_file_range(fd_, range.first, static_cast<off_t>(range.second), SYNC_FILE_RANGE_WRITE) != 0) {
    return not_paced(errno) ? 0 : errno;
  }
  unwritten_.push_back(range);
  unwritten_bytes_ += range.second;
  while (unwritten_bytes_ > kUnwrittenLimit) {
    const auto [at, n] = unwritten_.front();
    unwritten_.pop_front();
    unwritten_bytes_ -= n;
    constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd_, at, static_cast<off_t>(n), kWait) != 0 && !not_paced(errno)) return errno;
  }
  return 0;
}

int PartialFile::reopen(int flags) const {
  const int fd = ::openat(dir_fd_, hidden_name_.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat ours {};
  struct stat opened {};
  if (::fstat(fd_, &ours) != 0 || ::fstat(fd, &opened) != 0 || !same_file(ours, opened)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

void PartialFile::commit() {
  if (committed_) return;
  if (stopped()) throw_errno(ECANCELED);
  if (const int error = sync_fd(fd_, detail::SyncStep::File)) throw_errno(error);
  pending_ = {0, 0};
  unwritten_.clear();
  unwritten_bytes_ = 0;
  // The folder must still be where the file was asked for: one unmounted lazily, or cut off
  // from its path, would take the file where nobody finds it.
  struct stat held {};
  struct stat named {};
  if (::fstat(dir_fd_, &held) != 0) throw_errno(errno);
  const bool found = ::stat(folder_of(path_).c_str(), &named) == 0;
  if (!found || !same_file(held, named)) {
    // Deleted, or moved on its own drive (what is left of the path is on it): the drive
    // itself is there. Otherwise it went from under the path.
    bool drive_there = held.st_nlink == 0 || (found && named.st_dev == held.st_dev);
    for (std::filesystem::path up = folder_of(path_).parent_path(); !found && !drive_there && !up.empty();
         up = up.parent_path()) {
      if (::stat(up.c_str(), &named) == 0) {
        drive_there = named.st_dev == held.st_dev;
        break;
      }
      if (up == up.parent_path()) break;
    }
    throw tavmir::Error::context_over(errno_cause(drive_there ? ENOENT : ENODEV),
                                      "Output folder is no longer at its path");
  }
  if (stopped()) throw_errno(ECANCELED);
  // Whole on the drive before the mark says so, and the mark there before the rename: a file
  // whose rename a crash loses is then given its name by the next sweep, never removed. A
  // mark that cannot say it goes (an unmarked file is kept).
  if (marked_) {
    if (!set_mark(fd_, kWhole, final_name_)) {
      if (::fremovexattr(fd_, kPartialMark) != 0 && errno != ENODATA) throw_errno(errno);
      marked_ = false;
    }
    if (const int error = sync_fd(fd_, detail::SyncStep::File)) throw_errno(error);
  }
  if (::renameat(dir_fd_, hidden_name_.c_str(), dir_fd_, final_name_.c_str()) != 0) {
    const int error = errno;
    throw tavmir::Error::context_over(errno_cause(error),
                                      fmt::format("Failed to move the output into place: {}", std::strerror(error)));
  }
  committed_ = true;
  if (marked_) ::fremovexattr(fd_, kPartialMark);
  // The name on the drive too, before anyone is told the file is there. A folder that could
  // not be opened for reading cannot be synced: the file is under its name, not on the drive.
  if (!dir_readable_) throw_errno(EACCES);
  if (const int error = sync_fd(dir_fd_, detail::SyncStep::Folder)) throw_errno(error);
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  PartialFile file = PartialFile::create(path, {}, mode);
  if (const int error = file.write(bytes.data(), bytes.size())) throw_errno(error);
  file.commit();
}

void rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno);
  sync_folder(folder_of(to));
  if (folder_of(from).lexically_normal() != folder_of(to).lexically_normal()) sync_folder(folder_of(from));
}

bool create_own_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return false;
    throw_errno(errno);
  }
  // Unmarked where the file system holds no mark: no sweep goes into it then.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (const std::optional<detail::FileFacts> facts = facts_of(fd)) {
      const std::string value = std::string(kFolderMarkStart) + detail::file_identity(*facts);
      (void)::fsetxattr(fd, kFolderMark, value.data(), value.size(), 0);
    }
    ::close(fd);
  }
  sync_folder(folder_of(path));
  return true;
}

bool is_own_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kFolderMarkStart.size() + kMaxIdentity + 1];
  struct stat st {};
  const ssize_t size = ::fgetxattr(fd, kFolderMark, buffer, sizeof buffer);
  std::string_view value(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
  bool own = value.starts_with(kFolderMarkStart) && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
  if (own) {
    const std::optional<detail::FileFacts> facts = facts_of(fd);
    own = facts && detail::names_file(value.substr(kFolderMarkStart.size()), *facts);
  }
  ::close(fd);
  return own;
}

bool detail::id_restates_device(const FileFacts& file) {
  return file.fsid == 0 || file.fsid == file.device || file.fsid == encoded_device(file.device);
}

std::string detail::file_identity(const FileFacts& file) {
  // The file system's id where it lasts (made from its UUID, as ext4's and btrfs's are),
  // else its UUID (XFS gives its device as its id), else only the device is there.
  if (!id_restates_device(file)) return fmt::format("fsid:{:016x}:{:x}", file.fsid, file.inode);
  if (file.uuid) {
    std::string identity = "uuid:";
    for (const std::uint8_t b : *file.uuid) identity += fmt::format("{:02x}", b);
    return identity + fmt::format(":{:x}", file.inode);
  }
  return device_identity(file);
}

bool detail::names_file(std::string_view identity, const FileFacts& file) {
  // Marks set before the file system was known by what lasts named the device: they still
  // name the file on the device they were set through.
  return identity == file_identity(file) || identity == device_identity(file);
}

detail::PieceHook detail::set_piece_hook(PieceHook hook) {
  auto next = std::make_shared<const PieceHook>(std::move(hook));
  std::lock_guard lock(piece_hook_mutex());
  std::shared_ptr<const PieceHook> previous = std::exchange(piece_hook_slot(), std::move(next));
  return previous ? *previous : PieceHook{};
}

detail::SyncHook detail::set_sync_hook(SyncHook hook) {
  auto next = std::make_shared<const SyncHook>(std::move(hook));
  std::lock_guard lock(piece_hook_mutex());
  std::shared_ptr<const SyncHook> previous = std::exchange(sync_hook_slot(), std::move(next));
  return previous ? *previous : SyncHook{};
}

}  // namespace tavmir

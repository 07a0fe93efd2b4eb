#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shared_memory.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_shared_pool::detail {

namespace {

constexpr std::string_view kTarget = "tavmir_shared_pool::shared_memory::linux";

// Largest object we ask for or accept: what an off_t holds.
constexpr std::uint64_t kMaxMappingSize = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::uint32_t little_endian(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
  return v;
}

// The creation failed after the object was made: it must not stay behind.
[[noreturn]] void fail_created(const std::string& name, int fd, int code) {
  ::close(fd);
  ::shm_unlink(("/" + name).c_str());
  throw SharedMemoryError::create_failed(code);
}

}  // namespace

SharedMemoryError SharedMemoryError::already_exists() {
  return SharedMemoryError(Kind::AlreadyExists, EEXIST, "Shared memory mapping already exists");
}
SharedMemoryError SharedMemoryError::create_failed(int code) {
  return SharedMemoryError(Kind::CreateFailed, code, fmt::format("Failed to create shared memory mapping {}", code));
}
SharedMemoryError SharedMemoryError::open_failed(int code) {
  return SharedMemoryError(Kind::OpenFailed, code, fmt::format("Failed to open shared memory mapping {}", code));
}
SharedMemoryError SharedMemoryError::other(std::string text) {
  return SharedMemoryError(Kind::Other, 0, std::move(text));
}

std::string object_name(std::string_view buffer_id) { return std::string(kObjectPrefix) + std::string(buffer_id); }

bool is_plain_scope(std::string_view scope) {
  for (char c : scope) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string memfd_scope(std::string scope, std::uint32_t pid) {
  return scope + std::string(kMemfdScopeMark) + std::to_string(pid);
}

std::optional<std::uint32_t> memfd_holder(std::string_view scope) {
  const auto mark = scope.rfind(kMemfdScopeMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view digits = scope.substr(mark + kMemfdScopeMark.size());
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || pid == 0) return std::nullopt;
  return pid;
}

SharedMemory SharedMemory::create(const std::string& name, std::uint64_t mapping_size, bool memfd) {
  if (mapping_size > kMaxMappingSize) throw SharedMemoryError::create_failed(EFBIG);
  int fd = -1;
  if (memfd) {
    tavmir_log::trace(kTarget, "memfd_create('{}', MFD_CLOEXEC)", name);
    fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) throw SharedMemoryError::create_failed(errno);
    // Made with every permission: this user's alone, as a /dev/shm object of ours is.
    if (::fchmod(fd, 0600) != 0) {
      const int code = errno;
      ::close(fd);
      throw SharedMemoryError::create_failed(code);
    }
  } else {
    tavmir_log::trace(kTarget, "shm_open('/{}', O_RDWR | O_CREAT | O_EXCL, 0600)", name);
    fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    const int code = errno;
    std::printf("shm_open error: %s\n", std::strerror(code));
    std::fflush(stdout);
    if (code == EEXIST) throw SharedMemoryError::already_exists();
    throw SharedMemoryError::create_failed(code);
  }
  auto fail = [&](int code) {
    if (!memfd) fail_created(name, fd, code);
    ::close(fd);
    throw SharedMemoryError::create_failed(code);
  };
  tavmir_log::trace(kTarget, "ftruncate({}, {}); posix_fallocate({}, 0, {})", fd, mapping_size, fd, mapping_size);
  if (::ftruncate(fd, static_cast<off_t>(mapping_size)) != 0) fail(errno);
  // Reserved now, a full /dev/shm (or a memory group at its limit) fails here with its error
  // rather than with a SIGBUS at the first write into the payload.
  if (const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(mapping_size)); rc != 0) fail(rc);
  tavmir_log::trace(kTarget, "Loading mapping into address space");
  tavmir_log::trace(kTarget, "mmap(NULL, {}, PROT_READ | PROT_WRITE, MAP_SHARED, {}, 0)", mapping_size, fd);
  void* data = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) fail(errno);
  tavmir_log::trace(kTarget, "\t{}", data);
  return SharedMemory(name, static_cast<std::uint8_t*>(data), mapping_size, fd);
}

namespace {

// Where a descriptor links: "/memfd:<name> (deleted)" for a memfd object.
std::optional<std::string> link_of(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// The checks of an opened object, whichever way it was reached.
void check_ours(const SharedObject& object, const std::string& name, std::uint64_t size) {
  struct stat st {};
  if (::fstat(object.fd(), &st) != 0) throw SharedMemoryError::open_failed(errno);
  // Another user's object (someone who made the name first) and an object of any other
  // size are not ours.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || size > kMaxMappingSize ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    throw SharedMemoryError::other(
        fmt::format("Shared memory mapping {} is not this user's private object of {} bytes", name, size));
  }
}

}  // namespace

SharedObject SharedObject::open(const std::string& name, std::uint64_t size) {
  const std::string path = std::string(kShmDir) + "/" + name;
  tavmir_log::trace(kTarget, "open('{}', O_RDONLY | O_NOFOLLOW | O_NONBLOCK)", path);
  // Not blocking: a FIFO put under the name must not hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SharedMemoryError::open_failed(errno);
  SharedObject object(name, size, fd);
  check_ours(object, name, size);
  return object;
}

SharedObject SharedObject::open_held(std::uint32_t pid, const std::string& name, std::uint64_t size) {
  const std::string held = "/memfd:" + name + " (deleted)";
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw SharedMemoryError::open_failed(errno);
  std::optional<std::string> found;
  const int dir_fd = ::dirfd(dir);
  char target[PATH_MAX];
  // A service holds a few dozen: one that holds very many is not looked through whole.
  constexpr int kMostDescriptors = 4096;
  int looked = 0;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    if (++looked > kMostDescriptors) break;
    const ssize_t n = ::readlinkat(dir_fd, item->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == held) {
      found = folder + "/" + item->d_name;
      break;
    }
  }
  ::closedir(dir);
  if (!found) throw SharedMemoryError::open_failed(ENOENT);
  tavmir_log::trace(kTarget, "open('{}', O_RDONLY | O_NONBLOCK)", *found);
  const int fd = ::open(found->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SharedMemoryError::open_failed(errno);
  SharedObject object(name, size, fd);
  // The process may have put something else under that number meanwhile.
  if (link_of("/proc/self/fd/" + std::to_string(fd)) != held) throw SharedMemoryError::open_failed(ENOENT);
  check_ours(object, name, size);
  return object;
}

SharedObject::SharedObject(SharedObject&& other) noexcept
    : name_(std::move(other.name_)), size_(std::exchange(other.size_, 0)), fd_(std::exchange(other.fd_, -1)) {}

SharedObject::~SharedObject() {
  if (fd_ >= 0) ::close(fd_);
}

bool SharedObject::intact() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size_;
}

namespace {

// Reads `out` whole from `offset` on; false at the object's end or on a failed read.
bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  // A single read gives at most about 2 GiB.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (!out.empty()) {
    const std::size_t want = std::min(out.size(), kChunk);
    const ssize_t n = ::pread(fd, out.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> SharedObject::read_version() const {
  std::uint32_t version = 0;
  if (!read_exactly(fd_, 0, {reinterpret_cast<std::uint8_t*>(&version), sizeof version})) return std::nullopt;
  return little_endian(version);
}

bool SharedObject::read_rows(std::uint64_t offset, std::size_t row_bytes, std::size_t bytes_per_row,
                             std::size_t rows, std::span<std::uint8_t> out) const {
  if (rows == 0 || row_bytes == 0) return true;
  if (rows == 1 || bytes_per_row == row_bytes) return read_exactly(fd_, offset, out.first(rows * row_bytes));
  // Rows with gaps between them: one preadv takes a run of rows, the gaps landing in a
  // scratch buffer; gaps too large for one go row by row.
  const std::size_t gap = bytes_per_row - row_bytes;
  constexpr std::size_t kMaxGap = std::size_t{64} << 10;
  if (gap > kMaxGap) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (!read_exactly(fd_, offset + std::uint64_t{r} * bytes_per_row, out.subspan(r * row_bytes, row_bytes))) {
        return false;
      }
    }
    return true;
  }
  std::vector<std::uint8_t> scratch(gap);
  constexpr std::size_t kRowsAtOnce = IOV_MAX / 2;
  std::vector<iovec> pieces;
  pieces.reserve(IOV_MAX);
  for (std::size_t first = 0; first < rows; first += kRowsAtOnce) {
    const std::size_t count = std::min(kRowsAtOnce, rows - first);
    pieces.clear();
    std::size_t wanted = 0;
    for (std::size_t r = first; r < first + count; ++r) {
      pieces.push_back({out.data() + r * row_bytes, row_bytes});
      wanted += row_bytes;
      if (r + 1 < first + count) {
        pieces.push_back({scratch.data(), gap});
        wanted += gap;
      }
    }
    const off_t at = static_cast<off_t>(offset + std::uint64_t{first} * bytes_per_row);
    ssize_t n = 0;
    do {
      n = ::preadv(fd_, pieces.data(), static_cast<int>(pieces.size()), at);
    } while (n < 0 && errno == EINTR);
    // A regular file gives less only at its end.
    if (n < 0 || static_cast<std::size_t>(n) != wanted) return false;
  }
  return true;
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

SharedMemory::~SharedMemory() {
  if (data_ != nullptr && ::munmap(data_, size_) != 0) {
    tavmir_log::debug(kTarget, "error while unmapping view of file {}", std::strerror(errno));
  }
  if (fd_ >= 0) ::close(fd_);
}

// The header is read and written whole and atomically: the other side may be another
// process writing it at the same moment.
std::uint32_t SharedMemory::read_version() const {
  return little_endian(__atomic_load_n(reinterpret_cast<const std::uint32_t*>(data_), __ATOMIC_ACQUIRE));
}

void SharedMemory::write_version(std::uint32_t version) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(data_), little_endian(version), __ATOMIC_RELEASE);
}

SharedMemory create_buffer(std::string_view buffer_id, std::uint64_t size, bool memfd) {
  if (size == 0) throw SharedMemoryError::other("Size must be greater than 0");
  if (size > kMaxMappingSize - kHeaderSize) throw SharedMemoryError::create_failed(EFBIG);
  return SharedMemory::create(object_name(buffer_id), size + kHeaderSize, memfd);
}

bool try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
  }
}

void unflock(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

std::chrono::steady_clock::time_point now_of(const Clock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

}  // namespace tavmir_shared_pool::detail

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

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

SharedMemory SharedMemory::create(const std::string& name, std::uint64_t mapping_size) {
  if (mapping_size > kMaxMappingSize) throw SharedMemoryError::create_failed(EFBIG);
  tavmir_log::trace(kTarget, "shm_open('/{}', O_RDWR | O_CREAT | O_EXCL, 0600)", name);
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    std::printf("shm_open error: %s\n", std::strerror(code));
    std::fflush(stdout);
    if (code == EEXIST) throw SharedMemoryError::already_exists();
    throw SharedMemoryError::create_failed(code);
  }
  tavmir_log::trace(kTarget, "ftruncate({}, {}); posix_fallocate({}, 0, {})", fd, mapping_size, fd, mapping_size);
  if (::ftruncate(fd, static_cast<off_t>(mapping_size)) != 0) fail_created(name, fd, errno);
  // Reserved now, a full /dev/shm fails here with its error rather than with a SIGBUS at
  // the first write into the payload.
  if (const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(mapping_size)); rc != 0) fail_created(name, fd, rc);
  tavmir_log::trace(kTarget, "Loading mapping into address space");
  tavmir_log::trace(kTarget, "mmap(NULL, {}, PROT_READ | PROT_WRITE, MAP_SHARED, {}, 0)", mapping_size, fd);
  void* data = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) fail_created(name, fd, errno);
  tavmir_log::trace(kTarget, "\t{}", data);
  return SharedMemory(name, static_cast<std::uint8_t*>(data), mapping_size, fd);
}

SharedMemory SharedMemory::open(const std::string& name, std::uint64_t mapping_size) {
  const std::string path = std::string(kShmDir) + "/" + name;
  tavmir_log::trace(kTarget, "open('{}', O_RDONLY | O_NOFOLLOW | O_NONBLOCK)", path);
  // Not blocking: a FIFO put under the name must not hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SharedMemoryError::open_failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    throw SharedMemoryError::open_failed(code);
  }
  // Another user's object (someone who made the name first) and an object of any other
  // size are not ours: the size check keeps every read of the payload inside the object.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      mapping_size > kMaxMappingSize || static_cast<std::uint64_t>(st.st_size) != mapping_size) {
    ::close(fd);
    throw SharedMemoryError::other(
        fmt::format("Shared memory mapping {} is not this user's private object of {} bytes", name, mapping_size));
  }
  tavmir_log::trace(kTarget, "mmap(NULL, {}, PROT_READ, MAP_SHARED, {}, 0)", mapping_size, fd);
  void* data = ::mmap(nullptr, mapping_size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const int code = errno;
    ::close(fd);
    throw SharedMemoryError::open_failed(code);
  }
  tavmir_log::trace(kTarget, "\t{}", data);
  return SharedMemory(name, static_cast<std::uint8_t*>(data), mapping_size, fd);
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

SharedMemory create_buffer(std::string_view buffer_id, std::uint64_t size) {
  if (size == 0) throw SharedMemoryError::other("Size must be greater than 0");
  if (size > kMaxMappingSize - kHeaderSize) throw SharedMemoryError::create_failed(EFBIG);
  return SharedMemory::create(object_name(buffer_id), size + kHeaderSize);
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

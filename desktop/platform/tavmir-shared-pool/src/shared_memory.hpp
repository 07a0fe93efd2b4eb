#pragma once

// One mapped view of a named POSIX shared-memory object (the producer's), one object opened
// for reading by descriptor (the consumer's), and the names and header that both sides of
// the pool share.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavmir_shared_pool/clock.hpp"

namespace tavmir_shared_pool::detail {

inline constexpr std::string_view kObjectPrefix = "tavmir-shared-pool-";
inline constexpr std::string_view kPoolLockPrefix = "tavmir-pool-";
inline constexpr const char* kShmDir = "/dev/shm";
inline constexpr std::uint64_t kHeaderSize = 4;
inline constexpr std::string_view kMemfdScopeMark = "-p";

class SharedMemoryError : public std::exception {
 public:
  enum class Kind { AlreadyExists, CreateFailed, OpenFailed, Other };

  static SharedMemoryError already_exists();
  static SharedMemoryError create_failed(int code);
  static SharedMemoryError open_failed(int code);
  static SharedMemoryError other(std::string text);

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  SharedMemoryError(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_ = 0;
  std::string text_;
};

// The object's name in /dev/shm.
std::string object_name(std::string_view buffer_id);
// Letters, digits and "-": what a scope of ours is made of, and nothing that could leave
// /dev/shm or its naming scheme.
bool is_plain_scope(std::string_view scope);

// A memfd pool's scope ends in "-p" and its producer's process id: its objects are that
// process's descriptors, reached through /proc/<pid>/fd, each memfd named as a /dev/shm
// object would be. The process of such a scope; none for a scope of /dev/shm.
std::string memfd_scope(std::string scope, std::uint32_t pid);
std::optional<std::uint32_t> memfd_holder(std::string_view scope);

class SharedMemory {
 public:
  // A new object of `mapping_size` bytes with its memory reserved, mapped for reading and
  // writing. An existing name is AlreadyExists and is never opened. A memfd object has no
  // name in /dev/shm: its memory goes with the last descriptor and mapping of it.
  static SharedMemory create(const std::string& name, std::uint64_t mapping_size, bool memfd = false);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&&) = delete;
  ~SharedMemory();

  const std::string& name() const { return name_; }
  std::uint8_t* data() const { return data_; }
  std::uint64_t mapped_size() const { return size_; }
  // The object's descriptor: the consumer lock is an flock through it.
  int fd() const { return fd_; }

  std::uint32_t read_version() const;
  void write_version(std::uint32_t version);

 private:
  SharedMemory(std::string name, std::uint8_t* data, std::uint64_t size, int fd)
      : name_(std::move(name)), data_(data), size_(size), fd_(fd) {}
  std::string name_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// An existing object of another process, opened read only and never mapped: its producer may
// shrink it at any time, and a read of a mapping past the object's end is a SIGBUS, while a
// read from the descriptor is only short. Anything but this user's private regular file of
// exactly `size` bytes is refused.
class SharedObject {
 public:
  static SharedObject open(const std::string& name, std::uint64_t size);
  // The memfd object `name` of process `pid`: the descriptor of its that links to it (among
  // its first 4096) is opened anew through /proc (an open file of this process's own, for
  // the consumer lock), and what was opened is checked to be that object, then as above.
  // Nothing else that the process holds is opened.
  static SharedObject open_held(std::uint32_t pid, const std::string& name, std::uint64_t size);

  SharedObject(SharedObject&& other) noexcept;
  SharedObject& operator=(SharedObject&&) = delete;
  ~SharedObject();

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  // The consumer lock is an flock through it.
  int fd() const { return fd_; }

  // Whether the object still has the size it was opened with.
  bool intact() const;
  // The header's version; nothing when the object no longer holds a header.
  std::optional<std::uint32_t> read_version() const;
  // Fills `out` with `rows` rows of `row_bytes` bytes that lie `bytes_per_row` apart from
  // byte `offset` of the object on (rows x row_bytes bytes, back to back). False when the
  // object no longer holds them all.
  bool read_rows(std::uint64_t offset, std::size_t row_bytes, std::size_t bytes_per_row, std::size_t rows,
                 std::span<std::uint8_t> out) const;

 private:
  SharedObject(std::string name, std::uint64_t size, int fd) : name_(std::move(name)), size_(size), fd_(fd) {}
  std::string name_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// The payload of a buffer of `size` bytes: creates the object "<prefix><id>" of size + 4.
SharedMemory create_buffer(std::string_view buffer_id, std::uint64_t size, bool memfd = false);

// flock(LOCK_EX | LOCK_NB): true when taken, false when another open file holds it; throws
// std::system_error on any other failure.
bool try_flock(int fd);
void unflock(int fd);

std::chrono::steady_clock::time_point now_of(const Clock& clock);
// Whole milliseconds from `then` to `now` (0 when the clock went back).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then);

}  // namespace tavmir_shared_pool::detail

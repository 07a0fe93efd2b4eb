/*
 * Writes and reads the cursor tracking file through raw descriptors. Opening goes through one
 * helper that accepts regular files alone, and the CursorFile it returns owns the descriptor, so
 * an exception on the way closes it. Writing encodes an event first and then appends count and
 * body. Reading keeps its progress in the CursorReader: read_event takes bytes from its buffer,
 * fill() refills it, skip_rest() passes the tail of a long record, and a call that runs out of
 * bytes leaves all of this in place for the next.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "serialized.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_cursor_serde/cursor.hpp"

namespace tavmir_cursor_serde {

namespace {

// The big-endian 1 that read_header compares as a number; the two must change together.
constexpr std::uint8_t kVersion[4] = {0, 0, 0, 1};

[[noreturn]] void fail(std::string_view prefix, std::string_view cause) {
  throw tavmir::Error(fmt::format("{}{}", prefix, cause));
}

[[noreturn]] void fail_errno(std::string_view prefix, int error) { fail(prefix, std::strerror(error)); }

[[noreturn]] void path_error(const std::filesystem::path& path, std::string_view what) {
  throw tavmir::Error(fmt::format("{}: {}", path.string(), what));
}

// One complete write: the rest is written again after a short write, an interrupted write
// is retried. The failure's text, or nothing.
std::optional<std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // After a short write of 10 out of 30 bytes, data moves on by 10 and 20 remain. A size of 0
  // counts as success.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    // A write that takes nothing sets no errno and would repeat forever, so it ends as a failure
    // with its own text.
    if (n == 0) return std::string("the file accepted no bytes");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// A regular file, or nothing else: the open itself never blocks (a FIFO) and the check is
// made on the open descriptor.
CursorFile open_regular(const std::filesystem::path& path, int flags) {
  // With O_NONBLOCK a FIFO opened for writing fails when it has no reader instead of waiting for
  // one. The mode matters only with O_CREAT and is narrowed by the umask.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) path_error(path, std::strerror(errno));
  // Owned from here on, so each path_error below also closes the descriptor.
  CursorFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) path_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) path_error(path, "not a regular file");
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return file;
}

std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened before the shift: as a plain int, a first byte of 0x80 or more would run
  // into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

CursorFile& CursorFile::operator=(CursorFile&& other) noexcept {
  // Moving a file onto itself would otherwise close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

CursorFile::~CursorFile() {
  if (fd_ >= 0) ::close(fd_);
}

CursorFile write_header(const std::filesystem::path& path) {
  // Emptied only once it is known to be a regular file of its own, not a link's target.
  CursorFile file = open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (::ftruncate(file.fd(), 0) != 0) path_error(path, std::strerror(errno));
  if (auto failure = write_all(file.fd(), kVersion, sizeof kVersion)) fail("Failed to write version: ", *failure);
  return file;
}

void write_event(CursorFile& file, const CursorEvent& event) {
  serialized::BodyWriter body;
  try {
    // The whole body is built before the first write, so an event out of range leaves the file as
    // it was.
    body = serialized::encode(serialized::from_event(event));
  } catch (const tavmir::Error& e) {
    fail("Failed to serialize event: ", e.text());
  }
  // The body is 30 bytes, so its size fits the last byte of the big-endian count.
  std::uint8_t count[4] = {0, 0, 0, static_cast<std::uint8_t>(body.size)};
  if (auto failure = write_all(file.fd(), count, sizeof count)) fail("Failed to write serialized count: ", *failure);
  if (auto failure = write_all(file.fd(), body.bytes.data(), body.size)) {
    fail("Failed to write serialized bytes: ", *failure);
  }
}

CursorFile open_cursor_file(const std::filesystem::path& path) { return open_regular(path, O_RDONLY); }

CursorReader read_header(CursorFile file) {
  std::uint8_t version[4];
  std::size_t got = 0;
  // A read may give fewer than the 4 bytes asked for; `got` marks where the next one continues.
  while (got < sizeof version) {
    const ssize_t n = ::read(file.fd(), version + got, sizeof version - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Failed to read version: ", errno);
    }
    if (n == 0) fail("Failed to read version: ", "the file ends before its 4 version bytes");
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t value = be32(version);
  if (value != 1) fail("Unsupported version: ", std::to_string(value));
  return CursorReader(std::move(file));
}

bool CursorReader::fill() {
  // Unread bytes move to the front so that the read has room. With 2 bytes of a count left at
  // 8190, a read at the buffer's end would have size 0 and look like the end of the file.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t n = ::read(file_.fd(), buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    end_ += static_cast<std::size_t>(n);
    // A false result changes nothing in the reader, so a later call simply tries again.
    return n > 0;
  }
}

bool CursorReader::skip_rest() {
  // The buffered part goes first, since the file's own offset already lies behind it. For a count
  // of 40 with 44 bytes buffered, 10 are dropped here and the next record stays in the buffer.
  const std::size_t buffered = std::min<std::uint64_t>(skip_, end_ - begin_);
  begin_ += buffered;
  skip_ -= buffered;
  if (skip_ == 0) return true;
  // The buffer is empty here: what is left is skipped in the file itself, as far as the file
  // reaches now. A count of 4294967295 costs a seek, not a read of 4 GiB.
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0) throw std::system_error(errno, std::generic_category());
  const off_t at = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (at < 0) throw std::system_error(errno, std::generic_category());
  if (st.st_size <= at) return false;
  // Limited to the present size: a seek beyond the end succeeds, and the record would pass as
  // whole before its bytes exist.
  const std::uint64_t step = std::min<std::uint64_t>(skip_, static_cast<std::uint64_t>(st.st_size - at));
  if (::lseek(file_.fd(), static_cast<off_t>(step), SEEK_CUR) < 0) {
    throw std::system_error(errno, std::generic_category());
  }
  skip_ -= step;
  return skip_ == 0;
}

std::optional<CursorEvent> read_event(CursorReader& r) {
  // A count kept from an earlier call means that call stopped inside the body, and work resumes
  // there.
  if (!r.count_) {
    try {
      while (r.end_ - r.begin_ < 4) {
        if (!r.fill()) return std::nullopt;
      }
    } catch (const std::system_error& e) {
      fail_errno("Failed to read serialized count: ", e.code().value());
    }
    r.count_ = be32(r.buffer_.data() + r.begin_);
    r.begin_ += 4;
    r.body_size_ = 0;
    // A count of 40 gives 30 bytes to gather and 10 to skip; a count of 12 gives 12 and 0.
    r.skip_ = *r.count_ > serialized::kBodySize ? *r.count_ - serialized::kBodySize : 0;
  }
  const std::size_t want = std::min<std::size_t>(*r.count_, serialized::kBodySize);
  try {
    while (r.body_size_ < want) {
      if (r.begin_ == r.end_ && !r.fill()) return std::nullopt;
      const std::size_t n = std::min(r.end_ - r.begin_, want - r.body_size_);
      std::memcpy(r.body_.data() + r.body_size_, r.buffer_.data() + r.begin_, n);
      r.begin_ += n;
      r.body_size_ += n;
    }
    if (r.skip_ > 0 && !r.skip_rest()) return std::nullopt;
  } catch (const std::system_error& e) {
    fail_errno("Failed to read from reader: ", e.code().value());
  }
  // The record is whole: the next call starts a new one, whatever this one holds.
  r.count_.reset();
  serialized::SerializedCursorEvent decoded;
  try {
    // Limited to `want` bytes, because body_ may still hold the end of an earlier, longer record.
    decoded = serialized::decode(std::span<const std::uint8_t>(r.body_.data(), want));
  } catch (const tavmir::Error& e) {
    fail("Failed to parse serialized event: ", e.text());
  }
  // Outside the try block, so the error for kind id 0 goes out without the parse prefix.
  return serialized::to_event(decoded);
}

}  // namespace tavmir_cursor_serde

/*
 * Reads whole regular files into memory under a size limit, and cuts file names to what a folder
 * can hold. Both readers check the type on the open descriptor, not on the path, and share one
 * read loop. The plain reader throws on every failure, while the one bound to a folder returns
 * nothing when the path leads outside, does not exist or names no regular file.
 */
#include "tavmir_base/file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir {

namespace {

// Owns the descriptor, so the throws and early returns below do not leak it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of an open descriptor that must be a regular file; none when it is no regular file.
template <typename Bytes>
std::optional<Bytes> read_open_file(int fd, const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto failed = [&path](int error) { return Error::format("{}: {}", path.string(), std::strerror(error)); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw failed(errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto too_large = [&] { return Error::format("{}: larger than {} bytes", path.string(), max_bytes); };
  // Checked before reserving, so an oversized file costs no memory. A file of exactly max_bytes
  // passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_large();
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any byte came, so it is simply tried again.
      if (errno == EINTR) continue;
      throw failed(errno);
    }
    // Only a read of 0 ends the loop; the size from fstat is just a hint for reserving, as files
    // in /proc report 0 and still have content.
    if (n == 0) break;
    // The file may grow after the check above.
    if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) throw too_large();
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

// The type is known only after opening, so O_NONBLOCK keeps a FIFO without a writer from hanging
// the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Where the kernel has no openat2: the resolved path must lie in the resolved folder, and
// the file opened must be the one resolved.
int open_beneath_by_path(const std::filesystem::path& folder, const std::filesystem::path& relative) {
  std::error_code ec;
  const auto base = std::filesystem::canonical(folder, ec);
  if (ec) throw Error::format("{}: {}", folder.string(), ec.message());
  const auto target = std::filesystem::canonical(base / relative, ec);
  if (ec) {
    errno = ENOENT;
    return -1;
  }
  // Compares whole components, not characters: /a/bc is outside /a/b although the strings share a
  // prefix. A target equal to the folder is refused as well, since nothing is left after the base.
  auto [end, rest] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (end != base.end() || rest == target.end()) {
    errno = EXDEV;
    return -1;
  }
  // The resolved path has no links left, so a link found in its last place was put there since,
  // and the open fails with ELOOP.
  return ::open(target.c_str(), kReadFlags | O_NOFOLLOW);
}

}  // namespace

template <typename Bytes>
Bytes read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  Fd file{::open(path.c_str(), kReadFlags)};
  if (file.fd < 0) throw Error::format("{}: {}", path.string(), std::strerror(errno));
  auto bytes = read_open_file<Bytes>(file.fd, path, max_bytes);
  if (!bytes) throw Error::format("{}: not a regular file", path.string());
  return std::move(*bytes);
}

template <typename Bytes>
std::optional<Bytes> read_regular_file_in(const std::filesystem::path& folder, const std::filesystem::path& relative,
                                          std::uint64_t max_bytes) {
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw Error::format("{}: {}", folder.string(), std::strerror(errno));
  // The kernel resolves the path and refuses every step that would leave the folder.
  struct open_how how {};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  Fd file{static_cast<int>(::syscall(SYS_openat2, dir.fd, relative.c_str(), &how, sizeof how))};
  // The fallback reports through errno with the same codes, so the switch below serves both ways.
  if (file.fd < 0 && errno == ENOSYS) file.fd = open_beneath_by_path(folder, relative);
  if (file.fd < 0) {
    // Saved first, because building the path for the message may change errno.
    const int error = errno;
    switch (error) {
      case ENOENT:
      case ENOTDIR:
      // EXDEV is the answer for a path that leaves the folder, ELOOP for a refused or endless
      // link, and ENXIO for a socket.
      case EXDEV:
      case ELOOP:
      case ENXIO:
      case EISDIR:
        return std::nullopt;
      default:
        throw Error::format("{}: {}", (folder / relative).string(), std::strerror(error));
    }
  }
  return read_open_file<Bytes>(file.fd, folder / relative, max_bytes);
}

// The templates are defined only in this source file, so another byte type needs its own
// instantiation here for each reader.
template std::string read_regular_file<std::string>(const std::filesystem::path&, std::uint64_t);
template std::vector<std::uint8_t> read_regular_file<std::vector<std::uint8_t>>(const std::filesystem::path&,
                                                                                std::uint64_t);
template std::optional<std::string> read_regular_file_in<std::string>(const std::filesystem::path&,
                                                                      const std::filesystem::path&, std::uint64_t);
template std::optional<std::vector<std::uint8_t>> read_regular_file_in<std::vector<std::uint8_t>>(
    const std::filesystem::path&, const std::filesystem::path&, std::uint64_t);

std::string fit_file_name(std::string_view name, std::size_t reserve, const std::filesystem::path& folder) {
  std::size_t limit = 255;
  const long asked = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // A failed call or a folder without a limit gives -1, and 255 stays.
  if (asked > 0) limit = static_cast<std::size_t>(asked);
  // With a limit of 255 and a reserve of 23 the name may take 232 bytes; a reserve that uses up
  // the limit gives an empty name.
  if (reserve >= limit) return {};
  return std::string(utf8::quoted_part(name, limit - reserve));
}

}  // namespace tavmir

#include "tavmir_base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tavmir_base/error.hpp"

namespace tavmir {

template <typename Bytes>
Bytes read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto failed = [&path](int error) { return Error::format("{}: {}", path.string(), std::strerror(error)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw failed(errno);
  if (!S_ISREG(st.st_mode)) throw Error::format("{}: not a regular file", path.string());
  auto too_large = [&] { return Error::format("{}: larger than {} bytes", path.string(), max_bytes); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw too_large();
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failed(errno);
    }
    if (n == 0) break;
    // The file may grow after the check above.
    if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) throw too_large();
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

template std::string read_regular_file<std::string>(const std::filesystem::path&, std::uint64_t);
template std::vector<std::uint8_t> read_regular_file<std::vector<std::uint8_t>>(const std::filesystem::path&,
                                                                                std::uint64_t);

}  // namespace tavmir

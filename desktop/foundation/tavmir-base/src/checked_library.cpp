#include "tavmir_base/checked_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "tavmir_base/digest.hpp"

namespace tavmir {

namespace {

struct LibraryFd {
  int fd = -1;
  ~LibraryFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<void*> open_checked_library(const std::filesystem::path& path, const std::optional<std::string>& sha256,
                                          std::uint64_t max_bytes, int flags, std::string& why) {
  // O_NONBLOCK: a FIFO in the library's place must not hold the thread at open.
  LibraryFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  if (sha256) {
    std::string actual;
    try {
      actual = sha256_hex(file.fd, max_bytes);
    } catch (const std::exception& e) {
      why = e.what();
      return std::nullopt;
    }
    if (actual != *sha256) {
      why = "its SHA-256 is " + actual + ", expected " + *sha256;
      return std::nullopt;
    }
  }
  const std::string through = sha256 ? "/proc/self/fd/" + std::to_string(file.fd) : path.string();
  void* handle = ::dlopen(through.c_str(), flags);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    why = text != nullptr ? text : "unknown error";
    return std::nullopt;
  }
  // The loader knows the library by the name it was opened with. Once the descriptor closed,
  // its number could name another checked library, and dlopen would hand back this one for
  // it: the descriptor stays open while the process lives (these libraries are never
  // unloaded).
  if (sha256) file.fd = -1;
  return handle;
}

}  // namespace tavmir

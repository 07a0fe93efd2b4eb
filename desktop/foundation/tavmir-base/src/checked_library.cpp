#include "tavmir_base/checked_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "tavmir_base/digest.hpp"
#include "tavmir_base/error.hpp"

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

FoundLibrary load_first_library(const LibrarySearch& search, std::string_view what, const LibraryCheck& check) {
  std::vector<std::string> tried;
  // The handle when it loads and `check` accepts it; else the reason is noted for `place`.
  auto accept = [&](void* handle, const std::string& place) -> void* {
    if (auto why = check(handle)) {
      ::dlclose(handle);
      tried.push_back(place + ": " + *why);
      return nullptr;
    }
    return handle;
  };
  auto from_path = [&](const std::filesystem::path& path, const std::optional<std::string>& sha256) -> void* {
    std::string why;
    auto opened = open_checked_library(path, sha256, search.max_bytes, search.flags, why);
    if (!opened) {
      tried.push_back(path.string() + ": " + why);
      return nullptr;
    }
    return accept(*opened, path.string());
  };
  if (search.library) {
    if (void* handle = from_path(*search.library, std::nullopt)) return {handle, *search.library};
  }
  if (search.bundled_dir) {
    std::optional<std::filesystem::path> bundled;
    try {
      bundled = search.bundled_dir() / search.bundled_name;
    } catch (const std::exception& e) {
      tried.push_back(std::string("lib/ beside the executable: ") + e.what());
    }
    if (bundled) {
      if (void* handle = from_path(*bundled, search.bundled_sha256)) return {handle, *bundled};
    }
  }
  if (search.system_name) {
    const std::string place = "the system's " + *search.system_name;
    if (void* opened = ::dlopen(search.system_name->c_str(), search.flags)) {
      if (void* handle = accept(opened, place)) return {handle, *search.system_name};
    } else {
      const char* text = ::dlerror();
      tried.push_back(place + ": " + (text != nullptr ? text : "unknown error"));
    }
  }
  std::string text = std::string(what) + " could not be loaded. Looked at ";
  for (std::size_t i = 0; i < tried.size(); ++i) text += (i == 0 ? "" : "; ") + tried[i];
  throw Error(std::move(text));
}

}  // namespace tavmir

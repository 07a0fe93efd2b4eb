#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "tavmir_base/digest.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir::process::main::runtime::actors::module {

namespace {

[[noreturn]] void fail(const char* what, int error) {
  throw tavmir::Error::from(std::system_error(error, std::generic_category(), what));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string file_sha256_hex(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the model's place must not hold the thread at open.
  // O_NOFOLLOW: the model is the file itself, never what a link there points at.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
  if (file.fd < 0) fail("Failed to open file", errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("Failed to read file metadata", errno);
  if (!S_ISREG(st.st_mode)) throw tavmir::Error("Not a regular file: " + path.string());

  try {
    return tavmir::sha256_hex(file.fd, std::numeric_limits<std::uint64_t>::max());
  } catch (const tavmir::Error& e) {
    throw tavmir::Error("Failed to read file: " + std::string(e.what()));
  }
}

}  // namespace tavmir::process::main::runtime::actors::module

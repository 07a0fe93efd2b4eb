#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "process/main/runtime/actors/jobs/jobs.hpp"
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

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw tavmir::Error("Failed to start SHA-256");
  }
  std::array<unsigned char, 8192> block{};
  for (;;) {
    const ssize_t n = ::read(file.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Failed to read file", errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) throw tavmir::Error("Failed to end SHA-256");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tavmir::process::main::runtime::actors::module

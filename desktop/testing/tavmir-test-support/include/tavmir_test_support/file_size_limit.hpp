#pragma once

// A write that fails half way: while a FileSizeLimit lives, no file of this process grows
// past `bytes` (a write there gets what still fits, the next one EFBIG, "File too large"),
// and SIGXFSZ is ignored so that the failure comes back as an error. Both are restored when
// it is dropped. Process-wide: only for tests that run alone in their process's thread.

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace tavmir_test_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace tavmir_test_support

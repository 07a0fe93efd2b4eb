#pragma once

// Holds each open and each read of the files in one folder until the test has seen it
// (fanotify's permission events): a test learns which process touches which file and may
// stop that process at an exact point of its work, with no timing involved. It needs
// CAP_SYS_ADMIN; where fanotify cannot be used, `available()` is false and says why.
// Whatever waits is let through when the gate goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tavmir_test_support {

class FileGate {
 public:
  explicit FileGate(const std::filesystem::path& folder);
  ~FileGate();
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;

  bool available() const { return fd_ >= 0; }
  const std::string& reason() const { return reason_; }

  // Waits at most `timeout` for events, shows each to `seen` (the process and the file's
  // path; `open` is false for a read) and then lets it through.
  void pass(std::chrono::milliseconds timeout,
            const std::function<void(pid_t pid, const std::filesystem::path& path, bool open)>& seen);

 private:
  int fd_ = -1;
  std::string reason_;
};

}  // namespace tavmir_test_support

#pragma once

// A child process of the main process: started with posix_spawn, watched through a pidfd,
// ended with a signal through that pidfd and reaped with waitid, so that its pid can never
// name another process. Destroying a Child that still runs kills it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"

namespace tavmir::service::process {

using tavmir_async::Task;

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit code: 3", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

class Child {
 public:
  // Starts `program` with `args` (argv[0] is the program's path). Standard input, output
  // and error, the environment and the working folder are this process's; no other
  // descriptor goes along. Throws std::system_error.
  static Child spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Cancelled once the process has ended (it stays a zombie until reaped). Watched by a task
  // started on the current runtime at the first call.
  tavmir_async::CancellationToken ended();
  // Sends SIGKILL unless the process has been reaped. Throws std::system_error.
  void kill();
  // Reaps the process once it has ended; the status stays known afterwards. Throws
  // std::system_error when the system cannot report it.
  Task<ExitStatus> wait();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmir::service::process

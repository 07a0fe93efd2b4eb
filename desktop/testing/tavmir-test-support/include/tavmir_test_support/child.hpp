#pragma once

// A child process that runs beside the test: its output is collected while it runs, its
// standard input is a pipe the test can close, and it is killed if the test leaves it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Collects output until `done(out, err)` holds or the time is up; returns whether it held.
  bool wait_until(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Writes to the child's standard input (all of it; throws std::system_error).
  void write_stdin(std::string_view text);
  void close_stdin();
  void kill(int signal);
  // Collects the rest of the output and reaps the child.
  ProcessResult wait();

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  ProcessResult result_;
};

}  // namespace tavmir_test_support

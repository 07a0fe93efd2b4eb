/*
 * Starts a child process with its three standard streams on pipes, collects what it prints and
 * reaps it once. Output is read only while a caller waits: the waiting methods all go through
 * `pump`, which appends to the two buffers that their conditions are tested against. `wait` reads
 * both streams to their end before it reaps, and later calls return the stored result.
 */
#include "tavmir_test_support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn_strings.hpp"

#include <cerrno>
#include <map>
#include <system_error>


namespace tavmir_test_support {

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env) {
  SpawnStrings strings(argv, env);
  char** envp = strings.envp();
  char** argp = strings.argp();

  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // stdin open and never see it end; the dup2 copies on 0, 1 and 2 lose the flag.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  in_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawnp returns its error code, so `rc` is reported here and not errno.
  if (rc != 0) {
    ::close(in_);
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (in_ >= 0) ::close(in_);
}

void Child::write_stdin(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to a child");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int* owners[2] = {&out_fd_, &err_fd_};
  if (out_fd_ < 0 && err_fd_ < 0) return;
  // poll skips negative descriptors, so a stream already closed needs no special case.
  int r = ::poll(fds, 2, timeout_ms);
  if (r <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      *owners[i] = -1;
    }
  }
}

bool Child::wait_until(const std::function<bool(const std::string&, const std::string&)>& done,
                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so output already collected counts even with a zero
  // timeout.
  while (!done(out_, err_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return done(out_, err_);
    // Slices of at most 100 ms: with 250 ms left it polls for 100, then tests `done` again.
    pump(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
  return true;
}

bool Child::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_until([needle](const std::string& out, const std::string&) { return out.find(needle) != std::string::npos; },
                    timeout);
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill(int signal) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, signal);
}

// Stdin stays open here, so a child that reads to its end needs `close_stdin` first. Draining
// comes before wait4 because a child blocked on a full pipe would never exit.
ProcessResult Child::wait() {
  if (reaped_) return result_;
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(-1);
  int status = 0;
  rusage usage{};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result_.max_rss_kib = usage.ru_maxrss;
  reaped_ = true;
  result_.out = out_;
  result_.err = err_;
  if (WIFEXITED(status)) {
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  return result_;
}

}  // namespace tavmir_test_support

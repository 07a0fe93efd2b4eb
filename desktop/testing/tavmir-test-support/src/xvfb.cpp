#include "tavmir_test_support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "x_server.hpp"

namespace tavmir_test_support {

Xvfb::Xvfb(const std::string& screen) : Xvfb(std::vector<std::string>{screen}) {}

namespace detail {

std::optional<std::string> start_x_server(std::vector<std::string> args, const std::string& package, pid_t& pid,
                                          std::string& reason) {
  const std::string program = args.front();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason = "no pipe for " + program;
    return std::nullopt;
  }
  pid = ::fork();
  if (pid == 0) {
    // The server ends with the test, however it ends, and keeps none of its outputs.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(fds[1], 3);  // -displayfd writes the display's number there once it listens
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    pid = 0;
    reason = program + " cannot be started";
    return std::nullopt;
  }
  // A server that hangs before it listens must not hold the test binary: at most 60 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string number;
  bool timed_out = false;
  for (char c = 0; number.size() < 16;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) timed_out = true;
    if (ready <= 0 || ::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (timed_out) {
    reason = program + " did not listen within 60 s";
    return std::nullopt;
  }
  if (number.empty()) {
    reason = program + " did not start (is the " + package + " package installed?)";
    return std::nullopt;
  }
  return ":" + number;
}

}  // namespace detail

Xvfb::Xvfb(const std::vector<std::string>& screens) { start(screens, false); }

Xvfb::Xvfb(const std::string& screen, OverTcp) { start({screen}, true); }

std::optional<std::string> Xvfb::tcp_display() const {
  if (!display_ || !tcp_) return std::nullopt;
  return "127.0.0.1" + *display_;
}

void Xvfb::start(const std::vector<std::string>& screens, bool tcp) {
  tcp_ = tcp;
  // -noreset: by default the server resets when its last client goes, and a program that
  // connects meanwhile (the next test's, on a loaded machine) is refused its display.
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  if (tcp) args.insert(args.end(), {"-listen", "tcp"});
  for (std::size_t i = 0; i < screens.size(); ++i) {
    args.insert(args.end(), {"-screen", std::to_string(i), screens[i]});
  }
  display_ = detail::start_x_server(std::move(args), "xvfb", pid_, reason_);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Xvfb::use() const {
  if (!display_) return;
  ::setenv("DISPLAY", display_->c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace tavmir_test_support

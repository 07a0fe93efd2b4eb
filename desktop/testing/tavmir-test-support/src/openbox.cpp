#include "tavmir_test_support/openbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

namespace {

// A window manager announces itself on the root window.
bool wm_running() {
  try {
    auto r = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.exit_code == 0 && r.out.find("window id") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string start_openbox(pid_t& pid) {
  // Under load openbox now and then gives up at its start: it is started again, at most
  // three times, and an ended one is not waited for.
  std::string reason;
  for (int attempt = 0; attempt < 3; ++attempt) {
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("openbox", "openbox", "--sm-disable", nullptr);
      ::_exit(127);
    }
    if (pid < 0) {
      pid = 0;
      return "openbox cannot be started";
    }
    int status = 0;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < end) {
      if (wm_running()) return "";
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      if (wm_running()) return "";
      return "openbox did not take the display within 30 s (are openbox and x11-utils installed?)";
    }
    pid = 0;
    reason = "openbox ended at start with status " + std::to_string(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) break;  // not installed
  }
  return reason;
}

Openbox::Openbox() { reason_ = start_openbox(pid_); }

Openbox::~Openbox() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Its check window goes with it; wait until the root no longer names it, so that the next
  // window manager's start is not mistaken for this one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (wm_running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tavmir_test_support

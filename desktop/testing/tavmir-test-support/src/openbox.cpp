#include "tavmir_test_support/openbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

Openbox::Openbox() {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("openbox", "openbox", "--sm-disable", nullptr);
    ::_exit(127);
  }
  if (pid_ < 0) {
    pid_ = 0;
    reason_ = "openbox cannot be started";
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!wm_running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!wm_running()) reason_ = "openbox did not start (are openbox and x11-utils installed?)";
}

Openbox::~Openbox() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tavmir_test_support

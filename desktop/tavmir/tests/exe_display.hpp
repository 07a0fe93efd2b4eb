#pragma once

// The real executable under an Xvfb of the test binary's own: its windows are found with
// xdotool and closed as a window manager would, through Xlib.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exe_home.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace exe_display {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Xvfb on a display of its own choosing, for the whole binary.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { xvfb_ = std::make_unique<tavmir_test_support::Xvfb>(); }
  void TearDown() override { xvfb_.reset(); }
  static const std::optional<std::string>& display() {
    static const std::optional<std::string> none;
    return xvfb_ ? xvfb_->display() : none;
  }

 private:
  static inline std::unique_ptr<tavmir_test_support::Xvfb> xvfb_;
};

// One display for the whole binary, whichever files include this.
inline auto* const xvfb_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The ids of the visible windows named exactly "Tavmir", as xdotool finds them.
inline std::vector<std::string> main_windows(const std::string& display) {
  auto r = tavmir_test_support::run({"xdotool", "search", "--onlyvisible", "--name", "^Tavmir$"}, {{"DISPLAY", display}});
  std::vector<std::string> ids;
  std::string id;
  for (char c : r.out) {
    if (c == '\n') {
      if (!id.empty()) ids.push_back(id);
      id.clear();
    } else {
      id += c;
    }
  }
  return ids;
}

// What a window manager sends when the user closes a window.
inline void request_close(const std::string& display, const std::string& window_id) {
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(x);
}

// Whether the child has ended, without reaping it.
inline bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class MainRuntimeTest : public ExeHomeTest {
 protected:
  void SetUp() override {
    ExeHomeTest::SetUp();
    if (!XvfbEnvironment::display()) GTEST_SKIP() << "Xvfb did not start";
  }
  // The display. The child's leaks are not checked: LeakSanitizer's tracer can crash at the
  // exit of a process whose WebKit and GL threads are still ending (a failure that is not
  // the child's), and the code under test is checked for leaks in-process by the window
  // tests.
  tavmir_test_support::EnvChanges display_env() const {
    return env({{"DISPLAY", *XvfbEnvironment::display()}, {"NO_AT_BRIDGE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  }
};

}  // namespace exe_display

// The main role with its runtime, as the real executable under an Xvfb of this binary: the
// main window appears, closing it ends the process, a second start is logged by the
// running instance, and a bring-up failure ends the process with a failure status.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "exe_home.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Xvfb on a display of its own choosing, for the whole binary.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(fds[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static const std::optional<std::string>& display() { return display_; }

 private:
  pid_t pid_ = 0;
  static inline std::optional<std::string> display_;
};

[[maybe_unused]] auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The ids of the visible windows named exactly "Tavmir", as xdotool finds them.
std::vector<std::string> main_windows(const std::string& display) {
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
void request_close(const std::string& display, const std::string& window_id) {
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
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class MainRuntimeTest : public ExeHomeTest {
 protected:
  void SetUp() override {
    ExeHomeTest::SetUp();
    if (!XvfbEnvironment::display()) GTEST_SKIP() << "Xvfb did not start";
  }
  // The display, and (in the sanitizer build) the caches that GTK, fontconfig and WebKit
  // keep for the life of the process left out of the leak report.
  tavmir_test_support::EnvChanges display_env() const {
    fs::path suppressions = tmp_ / "lsan.supp";
    if (!fs::exists(suppressions)) {
      tavmir_test_support::write_file(
          suppressions,
          "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
          "leak:libfontconfig\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libpango\n"
          "leak:libcairo\nleak:libharfbuzz\nleak:libsoup-3.0\nleak:libgmodule-2.0\nleak:libatk\nleak:libepoxy\n"
          "leak:libX11\nleak:libxkbcommon\nleak:libEGL\nleak:libGLX\nleak:libdbus\nleak:libicu\n");
    }
    return env({{"DISPLAY", *XvfbEnvironment::display()},
                {"NO_AT_BRIDGE", "1"},
                {"LSAN_OPTIONS", "suppressions=" + suppressions.string() + ":print_suppressions=0"}});
  }
};

TEST_F(MainRuntimeTest, TheMainWindowAppearsASecondStartIsLoggedAndClosingTheWindowEndsTheProcess) {
  const std::string display = *XvfbEnvironment::display();
  tavmir_test_support::Child primary({TAVMIR_EXE}, display_env());
  std::vector<std::string> windows;
  for (auto until = std::chrono::steady_clock::now() + 60s; windows.empty() && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 200ms);
    ASSERT_FALSE(ended(primary.pid())) << primary.out() << primary.err();
    windows = main_windows(display);
  }
  ASSERT_EQ(windows.size(), 1u) << primary.out() << primary.err();

  // The running instance reads each hand-over and logs it as not handled yet.
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/home/someone/Démo \"1\".tvprojbundle",
       "RequestOpenProject { project_path: \"/home/someone/Démo \\\"1\\\".tvprojbundle\" }"},
      {"tavmir://account/authorize/a\nb", "RequestOpenDeepLink { deep_link: \"tavmir://account/authorize/a\\nb\" }"},
  };
  for (const auto& c : cases) {
    auto second = tavmir_test_support::run({TAVMIR_EXE, c.target}, display_env());
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    const std::string logged = "Not handled yet: request from a second instance: " + c.logged;
    EXPECT_TRUE(primary.wait_until([&](const std::string& out, const std::string&) {
      return out.find(logged) != std::string::npos;
    }, 20s)) << logged << "\n" << primary.out() << primary.err();
  }

  request_close(display, windows.front());
  for (auto until = std::chrono::steady_clock::now() + 30s; !ended(primary.pid()) && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(primary.pid())) << "still running after the close\n" << primary.out() << primary.err();
  auto result = primary.wait();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Exiting the main process"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("panicked"), std::string::npos) << result.err;
}

TEST_F(MainRuntimeTest, ABringUpFailureEndsTheProcessWithAFailureStatus) {
  // A folder where the main socket goes: the listener cannot be created.
  fs::create_directories(tmp_ / "run" / "tavmir" / "ipc" / "prod-tavmir_main.sock");
  fs::permissions(tmp_ / "run" / "tavmir", fs::perms(0700));
  fs::permissions(tmp_ / "run" / "tavmir" / "ipc", fs::perms(0700));
  tavmir_test_support::Child primary({TAVMIR_EXE}, display_env());
  for (auto until = std::chrono::steady_clock::now() + 60s; !ended(primary.pid()) && std::chrono::steady_clock::now() < until;) {
    primary.wait_until([](const std::string&, const std::string&) { return false; }, 100ms);
  }
  ASSERT_TRUE(ended(primary.pid())) << primary.out() << primary.err();
  auto result = primary.wait();
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_NE(result.err.find("panicked at 'unable to initialize runtime: unable to create IPC manager: "
                            "Failed to create the IPC listener.: "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Service IPC listener started"), std::string::npos) << result.out;
}

}  // namespace

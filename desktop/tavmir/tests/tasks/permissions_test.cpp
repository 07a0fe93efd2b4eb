// The permission probes with their time limit, on a display and a sound server of the
// test's own, and without them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tasks/permissions.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/xvfb.hpp"

namespace permissions_test {

using namespace std::chrono_literals;
namespace check = tavmir::tasks::check_permissions;
namespace request = tavmir::tasks::request_permissions;
using request::RequestPermissionsTaskArgs;

// Saves both variables when built and puts them back when destroyed, so a failed ASSERT, which
// returns from the test early, still leaves the environment as it was for later tests in the
// process.
struct Restore {
  // An empty optional means the variable was unset, which is kept apart from one set to an empty
  // string.
  std::optional<std::string> display, pulse;
  Restore() {
    if (const char* d = std::getenv("DISPLAY")) display = d;
    if (const char* p = std::getenv("PULSE_SERVER")) pulse = p;
  }
  ~Restore() {
    display ? ::setenv("DISPLAY", display->c_str(), 1) : ::unsetenv("DISPLAY");
    pulse ? ::setenv("PULSE_SERVER", pulse->c_str(), 1) : ::unsetenv("PULSE_SERVER");
  }
};

TEST(PermissionTasks, ChecksFollowTheDesktop) {
  // Declared outside the inner block so that it is destroyed last, after the display and sound
  // server and after the overrides further down.
  Restore restore;
  {
    tavmir_test_support::Xvfb xvfb;
    ASSERT_TRUE(xvfb.display()) << xvfb.reason();
    xvfb.use();
    tavmir_test_support::PrivatePulse pulse;
    ASSERT_TRUE(pulse.running()) << pulse.reason();
    auto result = check::check();
    EXPECT_TRUE(result.screen);
    EXPECT_TRUE(result.microphone);
    EXPECT_TRUE(result.accessibility);

    // A sound server that never answers counts as not allowed once the limit has passed
    // (long enough for the display's own answer on a loaded machine).
    ASSERT_EQ(::kill(pulse.pid(), SIGSTOP), 0);
    auto begun = std::chrono::steady_clock::now();
    // SIGSTOP leaves the server process alive but unable to reply, so the microphone probe has to
    // run out its 1500ms, while the screen probe must still succeed in the same call.
    result = check::check(1500ms);
    auto took = std::chrono::steady_clock::now() - begun;
    ::kill(pulse.pid(), SIGCONT);
    EXPECT_FALSE(result.microphone);
    EXPECT_TRUE(result.screen);
    // Leaves 3.5s above the limit for a slow machine, yet still fails if the probe waits on the
    // stopped server.
    EXPECT_LT(took, 5s);
  }
  ::setenv("DISPLAY", ":97", 1);
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  tavmir_test_log::Capture log;
  auto result = check::check();
  EXPECT_FALSE(result.screen);
  EXPECT_FALSE(result.microphone);
  // Accessibility is granted even with no display or sound server to reach.
  EXPECT_TRUE(result.accessibility);
  // Each refusal says why.
  for (const char* line : {"Screen capture permission not granted with status: ",
                           "Microphone permission not granted with status: no sound server: "}) {
    bool said = false;
    // Only the start is compared, since the rest of the message carries the particular reason.
    for (const auto& message : log.messages()) said |= message.starts_with(line);
    EXPECT_TRUE(said) << line;
  }
}

TEST(PermissionTasks, RequestsOpenNoSettingsPage) {
  tavmir_test_log::Capture log;
  for (auto kind : {RequestPermissionsTaskArgs::Screen, RequestPermissionsTaskArgs::Camera,
                    RequestPermissionsTaskArgs::Microphone}) {
    EXPECT_FALSE(request::request(kind).granted);
  }
  EXPECT_TRUE(request::request(RequestPermissionsTaskArgs::Accessibility).granted);
  const std::vector<std::string> pages = {
      "Failed to open screen capture privacy settings: this system has no privacy settings page",
      "Failed to open camera privacy settings: this system has no privacy settings page",
      "Failed to open microphone privacy settings: this system has no privacy settings page"};
  // Comparing whole vectors fixes order and count: one message per refused kind, in loop order,
  // and none from the accessibility request.
  EXPECT_EQ(log.messages(), pages);
}

}  // namespace permissions_test

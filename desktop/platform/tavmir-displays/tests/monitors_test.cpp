#include "tavmir_displays/monitors.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include "tavmir_test_support/xvfb.hpp"

namespace monitors_test {

TEST(Monitors, XvfbShowsOneMonitorCoveringItsScreen) {
  tavmir_test_support::Xvfb xvfb("1280x720x24");
  if (!xvfb.display()) GTEST_SKIP() << xvfb.reason();
  Display* display = XOpenDisplay(xvfb.display()->c_str());
  ASSERT_NE(display, nullptr);
  auto monitors = tavmir_displays::list_monitors(display);
  XCloseDisplay(display);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(monitors[0].x, 0);
  EXPECT_EQ(monitors[0].y, 0);
  EXPECT_EQ(monitors[0].width, 1280u);
  EXPECT_EQ(monitors[0].height, 720u);
}

TEST(Monitors, NoDisplayIsAnError) {
  EXPECT_THROW(tavmir_displays::list_monitors(nullptr), std::exception);
}

}  // namespace monitors_test

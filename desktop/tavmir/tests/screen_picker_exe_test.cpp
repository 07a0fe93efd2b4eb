// The `screen-picker` role as the real executable under an Xvfb with openbox of this
// binary: its one result line for Escape, a drawn region (also at GDK scale 2) and a closed
// window, however chatty GTK and the logger are. The page is ready once the screen, white
// underneath, turns dim.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exe_home.hpp"
#include "tavmir_displays/monitors.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/openbox.hpp"
#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/xvfb.hpp"

#include "tavmir_test_paths/paths.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace screen_picker_exe_test {

using namespace std::chrono_literals;
using tavmir_test_support::Child;

std::string g_skip;
std::unique_ptr<tavmir_test_support::Xvfb> g_xvfb;
std::unique_ptr<tavmir_test_support::Openbox> g_wm;

class PickerDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    g_xvfb = std::make_unique<tavmir_test_support::Xvfb>("1280x1024x24");
    if (!g_xvfb->display()) {
      g_skip = g_xvfb->reason();
      return;
    }
    g_xvfb->use();
    g_wm = std::make_unique<tavmir_test_support::Openbox>();
    if (!g_wm->running()) g_skip = g_wm->reason();
    tavmir_test_support::paint_root_white(*g_xvfb->display());
  }
  void TearDown() override {
    g_wm.reset();
    g_xvfb.reset();
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PickerDisplay);

class PickerExeTest : public ExeHomeTest {
 protected:
  void SetUp() override {
    ExeHomeTest::SetUp();
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
  tavmir_test_support::EnvChanges picker_env(tavmir_test_support::EnvChanges extra = {}) const {
    // The child's leaks are not checked: see exe_display.hpp.
    extra.emplace("DISPLAY", *g_xvfb->display());
    extra.emplace("NO_AT_BRIDGE", "1");
    extra.emplace("ASAN_OPTIONS", "detect_leaks=0");
    extra.emplace("GSETTINGS_BACKEND", "memory");
    return env(std::move(extra));
  }
  // Starts the picker and waits until its page dims the screen.
  std::unique_ptr<Child> start(tavmir_test_support::EnvChanges extra = {}) {
    auto child = std::make_unique<Child>(std::vector<std::string>{TAVMIR_EXE, "screen-picker", "--mode", "region"},
                                         picker_env(std::move(extra)));
    const bool dim = child->wait_until([&](const std::string&, const std::string&) {
      return (tavmir_test_support::pixel_at(*g_xvfb->display(), 5, 5) & 0xff) < 0xc0;
    }, 60s);
    EXPECT_TRUE(dim) << child->out() << child->err();
    return child;
  }
  // The rest of the output once the picker has ended.
  static tavmir_test_support::ProcessResult finish(Child& child) { return child.wait(); }
};

std::string monitor_name() {
  Display* x = XOpenDisplay(g_xvfb->display()->c_str());
  if (x == nullptr) return {};
  auto monitors = tavmir_displays::list_monitors(x);
  XCloseDisplay(x);
  return monitors.empty() ? std::string() : monitors.front().name;
}

TEST_F(PickerExeTest, EscapeGivesExactlyTheCanceledLine) {
  // GTK's debug messages and the dev scope's terminal log lines go to standard error.
  auto child = start({{"G_MESSAGES_DEBUG", "all"}, {"TAVMIR_EXECUTION_SCOPE", "dev"}});
  ASSERT_TRUE(tavmir_test_support::xdotool({"key", "Escape"}));
  auto result = finish(*child);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "\"Canceled\"\n");
  EXPECT_EQ(result.out.size(), 11u);
  EXPECT_NE(result.err.find("Screen picker opened in Region mode on 1 display(s)"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("GLib-GIO-DEBUG"), std::string::npos);
}

TEST_F(PickerExeTest, ADrawnRegionIsOneSuccessLine) {
  struct Case {
    const char* scale;
    int x, y, to_x, to_y;
    nlohmann::json physical;  // x, y, width, height
  };
  const Case cases[] = {
      {"1", 100, 150, 500, 450, {100, 150, 400, 300}},
      // Page pixels are half the screen's; the physical members are the screen's again.
      {"2", 100, 150, 500, 450, {100, 150, 400, 300}},
  };
  const std::string name = monitor_name();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    auto child = start({{"GDK_SCALE", c.scale}});
    ASSERT_TRUE(tavmir_test_support::drag(c.x, c.y, c.to_x, c.to_y));
    // The region is clear of the dimming once the page shows it; Enter confirms what it shows.
    ASSERT_TRUE(child->wait_until([&](const std::string&, const std::string&) {
      return (tavmir_test_support::pixel_at(*g_xvfb->display(), 300, 300) & 0xff) == 0xff;
    }, 20s));
    ASSERT_TRUE(tavmir_test_support::xdotool({"key", "Return"}));
    auto result = finish(*child);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(result.out.ends_with("}}}\n")) << result.out;
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
    EXPECT_EQ(result.out.find(' '), std::string::npos);
    const auto line = nlohmann::json::parse(result.out);
    const auto& region = line.at("Success").at("Region");
    EXPECT_EQ(region.at("display_id"), name);
    EXPECT_EQ((nlohmann::json{region.at("physical_x"), region.at("physical_y"), region.at("physical_width"),
                              region.at("physical_height")}),
              c.physical)
        << result.out;
  }
}

TEST_F(PickerExeTest, ClosingThePickerWindowCancels) {
  auto child = start();
  auto found = tavmir_test_support::run({"xdotool", "search", "--name", "^Tavmir Screen Picker$"});
  ASSERT_FALSE(found.out.empty());
  const unsigned long id = std::stoul(found.out);
  Display* x = XOpenDisplay(g_xvfb->display()->c_str());
  ASSERT_NE(x, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, id, False, NoEventMask, &event);
  XCloseDisplay(x);
  auto result = finish(*child);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "\"Canceled\"\n");
}

}  // namespace screen_picker_exe_test

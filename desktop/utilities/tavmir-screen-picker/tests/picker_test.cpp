// The picker in this process under an Xvfb of the binary's own: real windows and views,
// page messages sent by scripts run in the views, and the page's drawing rules driven by
// real drags that xdotool makes. Several displays are scripted RandR answers (Xvfb has one).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

#include "tavmir_log/log.hpp"
#include "tavmir_screen_picker/picker.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/web_view.hpp"
#include "tavmir_test_support/xvfb_environment.hpp"

// Last: X11's macros would break the headers above.
#include <gdk/gdkx.h>

extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir_screen_picker::picker {
namespace picker_test {

using namespace std::chrono_literals;
using tavmir_test_support::pump_until;
using tavmir_test_support::XvfbEnvironment;
using Region = ScreenPickerStateRegion;

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment([] {}));

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbEnvironment::reason_.empty()) GTEST_SKIP() << XvfbEnvironment::reason_;
    static const bool ready = [] {
      gdk_set_allowed_backends("x11");
      return gtk_init_check(nullptr, nullptr);
    }();
    ASSERT_TRUE(ready) << "GTK did not start";
    tavmir_test_log::sink().take();
  }

  std::unique_ptr<ScreenPicker> open(ScreenPickerMode mode = ScreenPickerMode::Region,
                                     ScreenPicker::Options options = {}) {
    auto picker = ScreenPicker::create(mode, std::move(options));
    for (std::size_t i = 0; i < picker->windows().size(); ++i) {
      EXPECT_TRUE(wait_ready(*picker, i, mode == ScreenPickerMode::Region)) << "page " << i << " did not start";
    }
    return picker;
  }

  static WebKitWebView* view(const ScreenPicker& picker, std::size_t i) { return WEBKIT_WEB_VIEW(picker.view(i)); }
  static std::string js(const ScreenPicker& picker, std::size_t i, const std::string& body) {
    return tavmir_test_support::run_js(view(picker, i), body);
  }
  static void send(const ScreenPicker& picker, std::size_t i, const std::string& event) {
    js(picker, i, "window.sendEvent(" + event + "); return 1;");
  }

  // The page shows what it shows with a state: the picker in Region mode, else the loading
  // line.
  static bool wait_ready(const ScreenPicker& picker, std::size_t i, bool region) {
    const std::string shown = region ? ".picker" : ".loading";
    return pump_until([&] {
      return js(picker, i, "const n = document.querySelector('" + shown +
                               "'); return n && n.style.display !== 'none' && window.stateManager.queue.length === 0 "
                               "? 'y' : 'n';") == "y";
    }, 60s);
  }

  // Runs the picker's loop with `body` called from inside it.
  static std::optional<ScreenPickerSelection> run_with(ScreenPicker& picker, std::function<void()> body) {
    // Shared, also so that this file keeps libstdc++'s shared-count code that JavaScriptCore
    // binds to (see CMakeLists.txt).
    auto* step = new std::shared_ptr<std::function<void()>>(std::make_shared<std::function<void()>>(std::move(body)));
    g_idle_add(
        [](gpointer data) {
          std::unique_ptr<std::shared_ptr<std::function<void()>>> f(
              static_cast<std::shared_ptr<std::function<void()>>*>(data));
          (**f)();
          return G_SOURCE_REMOVE;
        },
        step);
    return picker.run();
  }

  static bool logged(std::string_view text) {
    for (const auto& line : tavmir_test_log::sink().take("tavmir_screen_picker::picker"))
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }
};

// Presses at (x, y), moves to (to_x, to_y) and releases, in screen pixels.
void drag(int x, int y, int to_x, int to_y) { ASSERT_TRUE(tavmir_test_support::drag(x, y, to_x, to_y)); }

bool region_is(const ScreenPicker& picker, const Region& expected) {
  return pump_until([&] { return picker.state().current_region == expected; }, 10s);
}

std::string region_text(const std::optional<Region>& r) {
  return r ? tavmir_serde::to_text(*r) : std::string("none");
}

TEST_F(PickerTest, APageErrorEndsThePickerAsAUIError) {
  auto picker = open();
  ASSERT_EQ(picker->windows().size(), 1u);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker->windows()[0])), "Tavmir Screen Picker");
  send(*picker, 0, R"({kind: "Error", error: "boom"})");
  try {
    picker->run();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "UI Error: boom");
  }
  EXPECT_TRUE(picker->windows().empty());
}

TEST_F(PickerTest, UnreadMessagesAndUnknownWindowsKeepItRunning) {
  auto picker = open();
  std::optional<ScreenPickerSelection> selection = run_with(*picker, [&] {
    // A kind in lower case: logged and dropped; nothing changes.
    js(*picker, 0, R"(window.ipc.postMessage('{"kind":"confirm"}'); return 1;)");
    EXPECT_TRUE(pump_until([&] { return logged("Error parsing IPC message: unknown variant `confirm`, expected one of"); },
                           10s));
    send(*picker, 0, R"({kind: "UpdateRegion", region: {window_id: 7, x: 1, y: 2, width: 100, height: 100}})");
    send(*picker, 0, R"({kind: "Confirm"})");
    EXPECT_TRUE(pump_until([&] { return logged("Unable to find matching window for 7"); }, 10s));
    // Still running: a region in a real window is picked.
    send(*picker, 0, R"({kind: "UpdateRegion", region: {window_id: 0, x: 10, y: 20, width: 300, height: 200}})");
    send(*picker, 0, R"({kind: "Confirm"})");
  });
  ASSERT_TRUE(selection);
  const auto& r = std::get<ScreenPickerSelection::Region>(selection->value);
  EXPECT_EQ(r.logical_x, 10);
  EXPECT_EQ(r.physical_width, 300u);
  EXPECT_EQ(r.display_id, picker->state().windows.at(0).display_id);
}

TEST_F(PickerTest, ConfirmWithoutARegionAndOtherModesPickNothing) {
  {
    auto picker = open();
    send(*picker, 0, R"({kind: "Confirm"})");
    EXPECT_EQ(picker->run(), std::nullopt);
  }
  {
    auto picker = open(ScreenPickerMode::Screen);
    EXPECT_EQ(js(*picker, 0, "return document.querySelector('.loading').textContent;"), "Loading...");
    send(*picker, 0, R"({kind: "Confirm"})");
    EXPECT_EQ(picker->run(), std::nullopt);
    EXPECT_TRUE(logged("Nothing can be picked in Screen mode"));
  }
}

TEST_F(PickerTest, ScriptedDisplaysEachGetAWindowAndTheirNamesSurvive) {
  const std::string odd = "Right \"2\" \\ \xc3\xa9";
  ScreenPicker::Options options;
  options.monitors = [&] {
    return std::vector<tavmir_displays::Monitor>{{"Left", "Display", 0, 0, 640, 1024, 0, 0, 0, true},
                                                 {odd, "Display", 640, 0, 640, 1024, 0, 0, 0, false}};
  };
  auto picker = open(ScreenPickerMode::Region, options);
  ASSERT_EQ(picker->windows().size(), 2u);
  const auto& windows = picker->state().windows;
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1], (ScreenPickerStateWindow{1, odd, 640, 0, 640, 1024}));
  int x = -1, y = -1, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(picker->windows()[1]), &x, &y);
  gtk_window_get_size(GTK_WINDOW(picker->windows()[1]), &w, &h);
  EXPECT_EQ(std::tuple(x, y, w, h), std::tuple(640, 0, 640, 1024));
  // The page got the name unchanged through both escapes.
  js(*picker, 1, "window.stateManager.addStateListener((s) => { window.last = s; }); return 1;");
  send(*picker, 1, R"({kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: null})");
  ASSERT_TRUE(pump_until([&] { return js(*picker, 1, "return window.last ? 'y' : 'n';") == "y"; }, 10s));
  EXPECT_EQ(js(*picker, 1, "return window.last.windows[1].display_id;"), odd);

  // A region drawn on the second display belongs to it; the first page shows none.
  drag(900, 500, 1100, 700);
  ASSERT_TRUE(region_is(*picker, Region{1, 900, 500, 200, 200})) << region_text(picker->state().current_region);
  EXPECT_TRUE(pump_until([&] {
    return js(*picker, 0, "return document.querySelector('.frame').style.display;") == "none" &&
           js(*picker, 1, "return document.querySelector('.frame').style.display;") == "block";
  }, 10s));
  send(*picker, 1, R"({kind: "Confirm"})");
  auto selection = picker->run();
  ASSERT_TRUE(selection);
  const auto& r = std::get<ScreenPickerSelection::Region>(selection->value);
  EXPECT_EQ(r.display_id, odd);
  EXPECT_EQ(std::tuple(r.logical_x, r.logical_y, r.logical_absolute_x, r.physical_x), std::tuple(260, 500, 900, 260));
}

TEST_F(PickerTest, ClosingAWindowEndsTheWholePicker) {
  ScreenPicker::Options options;
  options.monitors = [] {
    return std::vector<tavmir_displays::Monitor>{{"A", "Display", 0, 0, 640, 1024, 0, 0, 0, true}, {"B", "Display", 640, 0, 640, 1024, 0, 0, 0, false}};
  };
  auto picker = open(ScreenPickerMode::Region, options);
  auto selection = run_with(*picker, [&] { gtk_window_close(GTK_WINDOW(picker->windows()[1])); });
  EXPECT_EQ(selection, std::nullopt);
  EXPECT_TRUE(picker->windows().empty());
}

TEST_F(PickerTest, ThePageRulesUnderRealDrags) {
  auto picker = open();
  auto set_region = [&](const Region& r) {
    send(*picker, 0,
         "{kind: 'UpdateRegion', region: " + tavmir_serde::to_text(r) + "}");
    ASSERT_TRUE(region_is(*picker, r));
  };
  auto set_lock = [&](const char* lock) {
    send(*picker, 0, std::string("{kind: 'UpdateRegionAspectRatioLock', aspect_ratio_lock: ") + lock + "}");
  };
  // A click without a drag: 100 by 100 at the click.
  drag(200, 300, 200, 300);
  EXPECT_TRUE(region_is(*picker, Region{0, 200, 300, 100, 100})) << region_text(picker->state().current_region);
  // With the 16:9 lock: a click gives 100 by 56.25 (sent as 56); a wide drag is cut to the
  // height's ratio.
  set_lock("16 / 9");
  drag(10, 10, 10, 10);
  EXPECT_TRUE(region_is(*picker, Region{0, 10, 10, 100, 56})) << region_text(picker->state().current_region);
  drag(600, 400, 1000, 600);  // away from the toolbar under the region
  EXPECT_TRUE(region_is(*picker, Region{0, 600, 400, 356, 200})) << region_text(picker->state().current_region);
  set_lock("null");
  // The left handle dragged past the right edge stops there; the width becomes 100.
  set_region(Region{0, 100, 100, 400, 300});
  drag(100, 250, 700, 250);
  EXPECT_TRUE(region_is(*picker, Region{0, 500, 100, 100, 300})) << region_text(picker->state().current_region);
  // Moved against the page's edge: kept inside, its size unchanged.
  set_region(Region{0, 100, 100, 400, 300});
  drag(300, 250, 0, 250);
  EXPECT_TRUE(region_is(*picker, Region{0, 0, 100, 400, 300})) << region_text(picker->state().current_region);
  // A size that is not a number is refused by the host: the region stays.
  js(*picker, 0,
     "const f = document.getElementById('width'); f.value = 'wide'; "
     "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 1;");
  EXPECT_TRUE(pump_until([&] { return logged("Error parsing IPC message: invalid type: null"); }, 10s));
  EXPECT_EQ(picker->state().current_region, (Region{0, 0, 100, 400, 300}));
  send(*picker, 0, R"({kind: "Cancel"})");
  EXPECT_EQ(picker->run(), std::nullopt);
}

TEST_F(PickerTest, SizeFieldsShowPhysicalPixelsAtScaleTwo) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_set_window_scale(display, 2);
  {
    auto picker = open();
    EXPECT_EQ(js(*picker, 0, "return String(window.devicePixelRatio);"), "2");
    send(*picker, 0, R"({kind: "UpdateRegion", region: {window_id: 0, x: 10, y: 10, width: 400, height: 300}})");
    ASSERT_TRUE(pump_until([&] { return js(*picker, 0, "return document.getElementById('width').value;") == "800"; }, 10s));
    // Enter in a field applies the size and does not confirm.
    js(*picker, 0,
       "const f = document.getElementById('width'); f.value = '900'; "
       "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return 1;");
    EXPECT_TRUE(region_is(*picker, Region{0, 10, 10, 450, 300})) << region_text(picker->state().current_region);
    // A real drag at scale 2, clear of the region and its toolbar: page pixels are half the
    // screen's.
    drag(940, 800, 1240, 1000);
    EXPECT_TRUE(region_is(*picker, Region{0, 470, 400, 150, 100})) << region_text(picker->state().current_region);
    send(*picker, 0, R"({kind: "Confirm"})");
    auto selection = picker->run();
    ASSERT_TRUE(selection);
    const auto& r = std::get<ScreenPickerSelection::Region>(selection->value);
    EXPECT_EQ(std::tuple(r.physical_x, r.physical_width, r.physical_height), std::tuple(940, 300u, 200u));
  }
  gdk_x11_display_set_window_scale(display, 1);
}

}  // namespace picker_test
}  // namespace tavmir_screen_picker::picker

// Frameless windows resized from their edges under a real window manager: Xvfb with
// openbox, the pointer driven by xdotool, the window state read with xprop. One display,
// one window manager and one window host serve every case.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tavmir_async/runtime.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/openbox.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_window_host/manager.hpp"

// Last: X11's macros (None, Status) would break the headers above.
#include <gdk/gdkx.h>

extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir_window {
namespace edge_resize_test {

using tavmir_test_support::pump_until;

using namespace std::chrono_literals;
using tavmir_test_support::run;

std::string g_skip;
void release_host();

class DisplayWithWindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<tavmir_test_support::Xvfb>("1280x1024x24");
    if (!xvfb_->display()) {
      g_skip = xvfb_->reason();
      return;
    }
    xvfb_->use();
    ::setenv("GDK_BACKEND", "x11", 1);
    wm_ = std::make_unique<tavmir_test_support::Openbox>();
    if (!wm_->running()) g_skip = wm_->reason();
  }
  void TearDown() override {
    release_host();
    // The views' web processes go before their display (and the window manager they see).
    const auto left = tavmir_test_support::end_web_processes();
    EXPECT_TRUE(left.empty()) << left.size() << " web processes outlived their views and were killed";
    wm_.reset();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<tavmir_test_support::Xvfb> xvfb_;
  std::unique_ptr<tavmir_test_support::Openbox> wm_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DisplayWithWindowManager);

// Lets GTK and the window manager work off what is queued: a round trip to the server,
// then every pending event.
void settle() {
  for (int i = 0; i < 3; ++i) {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

struct Host {
  std::optional<manager::WindowManager> manager;
  std::optional<manager::WindowHandle> handle;
};
bool host_made = false;

Host& host() {
  static Host h = [] {
    host_made = true;
    Host h;
    auto [manager, handle] = manager::WindowManager::create(false, "0.9.2");
    h.manager.emplace(std::move(manager));
    h.handle.emplace(std::move(handle));
    return h;
  }();
  return h;
}

void release_host() {
  if (!host_made) return;
  host().handle.reset();
  host().manager.reset();
}

std::size_t visible_toplevels() {
  std::size_t n = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    n += gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w));
  }
  g_list_free(toplevels);
  return n;
}

// A window of the host, closed when the case ends however it ends.
struct Opened {
  manager::WindowId id = 0;
  GtkWindow* window = nullptr;
  Opened() = default;
  Opened(const Opened&) = delete;
  ~Opened() {
    if (id == 0) return;
    host().handle->post({manager::WindowRequest::Close{id}});
    pump_until([] { return visible_toplevels() == 0; });
  }
};

struct Geometry {
  int x, y, width, height;
};

Geometry geometry_of(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  Geometry g{};
  gdk_window_get_origin(native, &g.x, &g.y);
  g.width = gdk_window_get_width(native);
  g.height = gdk_window_get_height(native);
  return g;
}

void open_frameless(Opened& opened, const std::string& name, bool resizable) {
  window::WindowOptions options;
  options.title = std::nullopt;
  options.resizable = resizable;
  options.size = std::pair{300u, 200u};
  options.position = window::WindowPosition{window::WindowPosition::Absolute{100, 100}};
  options.content.value = window::WindowContent::Html{"<!doctype html><title>" + name + "</title>"};
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto created = runtime.spawn(host().handle->create_window(options));
  pump_until([&] { return created.is_finished(); });
  opened.id = created.blocking_join();
  // Every case closes its window: the one shown now is the new one.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w))) {
      EXPECT_EQ(opened.window, nullptr) << "more than one window is open";
      opened.window = w;
    }
  }
  g_list_free(toplevels);
  pump_until([&] { return opened.window && gtk_widget_get_mapped(GTK_WIDGET(opened.window)); });
  if (opened.window == nullptr) return;
  // Shown where the window manager puts a new window, then moved to its position: the
  // manager does that in its own time, and a press before it would miss the edge.
  EXPECT_TRUE(pump_until([&] {
    const Geometry g = geometry_of(opened.window);
    return g.x == 100 && g.y == 100;
  })) << "the window never reached its position";
  settle();
}

void pointer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  settle();
}

// Presses on the right edge band, drags to the right until the width changes or `moves`
// steps have gone by, and lets go. Returns the width at the end.
int drag_right_edge(GtkWindow* window, int moves) {
  const Geometry g = geometry_of(window);
  const int x = g.x + g.width - 2;
  const int y = g.y + g.height / 2;
  pointer({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  pointer({"mousedown", "1"});
  for (int i = 0; i < moves && geometry_of(window).width == g.width; ++i) {
    pointer({"mousemove", "--sync", std::to_string(x + 60 + i % 2), std::to_string(y)});
  }
  pointer({"mouseup", "1"});
  pump_until([&] { return geometry_of(window).width != g.width; }, 200ms);
  settle();
  return geometry_of(window).width;
}

std::vector<GtkWidget*> bands_of(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  if (g_strcmp0(gtk_widget_get_name(widget), "tavmir-resize-band") == 0) out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l != nullptr; l = l->next) {
      auto more = bands_of(GTK_WIDGET(l->data));
      out.insert(out.end(), more.begin(), more.end());
    }
    g_list_free(children);
  }
  return out;
}

#define REQUIRE_WM()                             \
  do {                                           \
    if (!g_skip.empty()) GTEST_SKIP() << g_skip; \
  } while (0)

TEST(EdgeResize, DraggingTheEdgeOfAFramelessWindowResizesIt) {
  REQUIRE_WM();
  Opened opened;
  open_frameless(opened, "resizable", true);
  ASSERT_NE(opened.window, nullptr);
  const int before = geometry_of(opened.window).width;
  const int after = drag_right_edge(opened.window, 200);
  EXPECT_GT(after, before + 30);
}

TEST(EdgeResize, NothingHappensWhenTheWindowIsNotResizable) {
  REQUIRE_WM();
  Opened opened;
  open_frameless(opened, "fixed", false);
  ASSERT_NE(opened.window, nullptr);
  const int before = geometry_of(opened.window).width;
  EXPECT_EQ(drag_right_edge(opened.window, 20), before);
}

TEST(EdgeResize, NoBandWhileMaximised) {
  REQUIRE_WM();
  Opened opened;
  open_frameless(opened, "maximised", true);
  ASSERT_NE(opened.window, nullptr);
  const auto bands = bands_of(GTK_WIDGET(opened.window));
  ASSERT_EQ(bands.size(), 4u);
  const auto xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(opened.window))));
  auto state = [&] { return run({"xprop", "-id", xid, "_NET_WM_STATE"}).out; };

  host().handle->post({manager::WindowRequest::ToggleMaximize{opened.id}});
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(opened.window); }));
  settle();
  EXPECT_NE(state().find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos);
  for (GtkWidget* band : bands) EXPECT_FALSE(gtk_widget_get_visible(band));

  host().handle->post({manager::WindowRequest::ToggleMaximize{opened.id}});
  ASSERT_TRUE(pump_until([&] { return !gtk_window_is_maximized(opened.window); }));
  settle();
  EXPECT_EQ(state().find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos);
  for (GtkWidget* band : bands) EXPECT_TRUE(gtk_widget_get_visible(band));
}

}  // namespace edge_resize_test
}  // namespace tavmir_window

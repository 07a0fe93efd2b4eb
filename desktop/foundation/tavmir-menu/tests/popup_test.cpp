// Real popups: shown over a window at the pointer, answered with keys that xdotool types.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "display.hpp"
#include "tavmir_menu/menu.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir_menu {
namespace popup_test {

using namespace std::chrono_literals;
using tavmir_test_support::pump_until;

// ASSERT_EQ in a helper returns only from the helper: a failing xdotool marks the test as failed,
// but the calling test runs on.
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  auto r = tavmir_test_support::run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Counts popup windows whether mapped or not. The list belongs to the caller but the windows in it
// do not, so only the list is freed.
std::size_t popup_toplevels() {
  std::size_t n = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next)
    n += gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP;
  g_list_free(toplevels);
  return n;
}

struct PopupFixture : ::testing::Test {
  void SetUp() override {
    REQUIRE_DISPLAY();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_widget_show_all(window);
    menu_test::settle();
    // The window is asked to sit at 0,0 with a size of 400 by 300, so 100,100 is meant to fall
    // inside it. A popup shown without a position opens at this pointer.
    xdotool({"mousemove", "100", "100"});
    menu_test::drain_clicks();
  }
  void TearDown() override {
    // Still null when SetUp ended before it made the window.
    if (window != nullptr) gtk_widget_destroy(window);
    menu_test::settle();
  }
  bool shown(const Menu& menu) {
    return pump_until([&] { return gtk_widget_get_mapped(menu.popup_widget()); }, 10s);
  }
  GtkWidget* window = nullptr;
};

TEST_F(PopupFixture, AChosenItemIsReportedAndEscapeChoosesNothing) {
  Menu menu;
  TextItem first("First", true, std::nullopt, "first");
  TextItem second("Second", true, std::nullopt, "second");
  menu.append(first);
  menu.append(second);

  menu.show_popup_for_window(GTK_WINDOW(window));  // returns at once
  ASSERT_TRUE(shown(menu));
  // The first Down selects "First", the second moves on to "Second", and Return activates it.
  xdotool({"key", "Down", "Down", "Return"});
  std::optional<MenuClickEvent> event;
  auto receiver = MenuClickEvent::receiver();
  ASSERT_TRUE(pump_until([&] { return (event = receiver.try_recv()).has_value(); }, 10s));
  EXPECT_EQ(event->id, "second");
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(menu.popup_widget()); }, 10s));

  menu.show_popup_for_window(GTK_WINDOW(window), LogicalPosition{20.4, 30.6});
  ASSERT_TRUE(shown(menu));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(menu.popup_widget()); }, 10s));
  // Drained only after the popup is unmapped and settle() has run, so that a click sent while
  // closing would be found here.
  menu_test::settle();
  EXPECT_TRUE(menu_test::drain_clicks().empty());
}

TEST_F(PopupFixture, AMenuDroppedWhileOpenLivesUntilItsPopupCloses) {
  // A baseline rather than zero, since popup windows made elsewhere in the process may still be
  // listed.
  const std::size_t before = popup_toplevels();
  GtkWidget* popup = nullptr;
  {
    Menu context;
    TextItem only("Only", true, std::nullopt, "only");
    context.append(only);
    context.show_popup_for_window(GTK_WINDOW(window), PhysicalPosition{10, 10});
    ASSERT_TRUE(shown(context));
    // Fetched while the menu exists; after the scope ends, this pointer is valid only because the
    // open popup outlives its Menu.
    popup = context.popup_widget();
  }
  EXPECT_TRUE(gtk_widget_get_mapped(popup));
  xdotool({"key", "Down", "Return"});
  auto receiver = MenuClickEvent::receiver();
  std::optional<MenuClickEvent> event;
  ASSERT_TRUE(pump_until([&] { return (event = receiver.try_recv()).has_value(); }, 10s));
  EXPECT_EQ(event->id, "only");
  // Released from an idle pass once closed: no widget of it stays.
  ASSERT_TRUE(pump_until([&] { return popup_toplevels() == before; }, 10s));
}

}  // namespace popup_test
}  // namespace tavmir_menu

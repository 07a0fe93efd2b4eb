/*
 * Gives the display tests a shared X server and GTK start, and helpers that read widgets back as
 * plain strings. A test invokes REQUIRE_DISPLAY first, since the other widget helpers need a
 * running GTK. The label helpers build on each other: one walks a widget tree, one gathers an
 * item's texts, and one takes the first text of each item in a menu.
 */
#pragma once

// One Xvfb and GTK for the whole binary, and ways to read menus as the user sees them.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavmir_menu/menu.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/xvfb_environment.hpp"

namespace menu_test {

// A function-local static in an inline function is one object for the whole binary, so GTK is not
// initialised again after it has started.
inline bool& gtk_ready() {
  static bool ready = false;
  return ready;
}

// Registration happens during static initialisation, before the tests run, and googletest takes
// ownership of the environment. Being inline, the variable registers it once however many sources
// include this header.
inline const auto* const xvfb =
    ::testing::AddGlobalTestEnvironment(new tavmir_test_support::XvfbEnvironment([] {}));

// A macro rather than a function, because the skip and the assertion must return from the test
// body itself.
#define REQUIRE_DISPLAY()                                                                  \
  do {                                                                                     \
    if (!tavmir_test_support::XvfbEnvironment::reason_.empty())                            \
      GTEST_SKIP() << tavmir_test_support::XvfbEnvironment::reason_;                       \
    if (!menu_test::gtk_ready()) menu_test::gtk_ready() = gtk_init_check(nullptr, nullptr); \
    ASSERT_TRUE(menu_test::gtk_ready()) << "GTK did not start";                            \
  } while (0)

// Every pending event of GTK, after a round trip to the server.
inline void settle() {
  // Handling events can send new requests whose replies arrive only after another sync, hence
  // several passes. The iteration does not block, so an idle loop ends at once.
  for (int i = 0; i < 3; ++i) {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

inline void collect_labels(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(widget)) {
    out.push_back(gtk_label_get_label(GTK_LABEL(widget)));
    return;
  }
  // Menu shells are not entered, so the entries of a nested menu are not taken for labels of the
  // item above it.
  if (!GTK_IS_CONTAINER(widget) || GTK_IS_MENU_SHELL(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr; l = l->next) collect_labels(GTK_WIDGET(l->data), out);
  // Frees the list only; the widgets still belong to their container.
  g_list_free(children);
}

// The texts of an item's labels: its mnemonic label, then its accelerator.
inline std::vector<std::string> label_texts(GtkWidget* item) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(item));
  for (GList* l = children; l != nullptr; l = l->next) collect_labels(GTK_WIDGET(l->data), out);
  g_list_free(children);
  return out;
}

// The first label of every item of a native menu.
inline std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto texts = label_texts(GTK_WIDGET(l->data));
    out.push_back(texts.empty() ? std::string("-") : texts.front());
  }
  g_list_free(children);
  return out;
}

// Empties the shared click queue, so calling it before a test's own clicks discards any left from
// earlier.
inline std::vector<std::string> drain_clicks() {
  std::vector<std::string> out;
  auto receiver = tavmir_menu::MenuClickEvent::receiver();
  while (auto event = receiver.try_recv()) out.push_back(event->id);
  return out;
}

inline GtkWidget* find_toplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // Untitled and hidden windows are passed over; with several matches the last one listed wins.
    // The caller gets a borrowed pointer.
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(toplevels);
  return found;
}

}  // namespace menu_test

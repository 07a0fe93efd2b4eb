/*
 * Converts a window's integer GTK scale factor to a DPI on a base of 96: scale 2 gives 192, a null
 * window 96.
 */
#include <gtk/gtk.h>

#include "tavmir_menu/dark.hpp"

namespace tavmir_menu::platform_impl {

std::uint32_t dpi_for_window(GtkWindow* window) {
  if (window == nullptr) return 96;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return static_cast<std::uint32_t>(96 * (scale > 0 ? scale : 1));
}

double scale_factor(GtkWindow* window) { return static_cast<double>(dpi_for_window(window)) / 96.0; }

}  // namespace tavmir_menu::platform_impl

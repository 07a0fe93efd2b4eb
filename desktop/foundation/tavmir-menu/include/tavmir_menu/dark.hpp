#pragma once

// Whether a window's menus follow a dark theme, and a window's DPI. The frame line and the
// menu bar that the Windows form draws itself have no counterpart here: the window manager
// draws frames, and GTK draws menu bars with the theme.

#include <cstdint>

#include "tavmir_menu/menu.hpp"

typedef struct _GtkSettings GtkSettings;

namespace tavmir_menu::platform_impl {

// The desktop's colour scheme asks for dark: the settings portal's
// "org.freedesktop.appearance" "color-scheme" over the session bus when there is one, else
// GTK's settings (prefer-dark, or a theme whose name holds "dark").
bool dark_mode_requested(GtkSettings* settings = nullptr);
// GTK's settings alone (the default ones when null).
bool gtk_prefers_dark(GtkSettings* settings = nullptr);
// A HighContrast theme is in use.
bool high_contrast_enabled(GtkSettings* settings = nullptr);
// Dark: always; Light: never; Auto: when dark mode is requested and high contrast is off.
bool should_use_dark(MenuTheme theme, GtkSettings* settings = nullptr);

// 96 times the window's GDK scale factor (96 without a window).
std::uint32_t dpi_for_window(GtkWindow* window);
// The DPI divided by 96.
double scale_factor(GtkWindow* window);

}  // namespace tavmir_menu::platform_impl

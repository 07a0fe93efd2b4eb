#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tavmir_menu/dark.hpp"

namespace tavmir_menu::platform_impl {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string theme_name(GtkSettings* settings) {
  if (settings == nullptr) settings = gtk_settings_get_default();
  if (settings == nullptr) return {};
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  return name;
}

// The session bus's address, without starting a bus (GLib would launch one through X11).
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::error_code ec;
    const auto socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 no preference; none
// without a portal.
std::optional<std::uint32_t> portal_color_scheme() {
  auto address = session_bus_address();
  if (!address) return std::nullopt;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  std::optional<std::uint32_t> scheme;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The value comes wrapped once more in a variant from older portals.
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return scheme;
}

}  // namespace

bool gtk_prefers_dark(GtkSettings* settings) {
  if (settings == nullptr) settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  return prefer_dark || lower(theme_name(settings)).find("dark") != std::string::npos;
}

bool dark_mode_requested(GtkSettings* settings) {
  if (auto scheme = portal_color_scheme(); scheme && *scheme != 0) return *scheme == 1;
  return gtk_prefers_dark(settings);
}

bool high_contrast_enabled(GtkSettings* settings) {
  return lower(theme_name(settings)).find("highcontrast") != std::string::npos;
}

bool should_use_dark(MenuTheme theme, GtkSettings* settings) {
  switch (theme) {
    case MenuTheme::Dark: return true;
    case MenuTheme::Light: return false;
    case MenuTheme::Auto: return dark_mode_requested(settings) && !high_contrast_enabled(settings);
  }
  return false;
}

}  // namespace tavmir_menu::platform_impl

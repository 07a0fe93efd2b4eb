#include "tavmir_window_host/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstring>
#include <limits>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_window::window {

namespace detail {
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;
}  // namespace detail

namespace {

constexpr std::string_view kIconTarget = "tavmir_window::window";
// An icon needs no more; a larger image is refused.
constexpr int kMaxIconSide = 1024;

tavmir::Error take_error(GError* error, const char* fallback) {
  tavmir::Error out(std::string(error != nullptr ? error->message : fallback));
  if (error != nullptr) g_error_free(error);
  return out;
}

// Builds the icon image from the pixels; throws when they do not fill width x height.
GdkPixbuf* make_icon(const IconPixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 || pixels.width > kMaxIconSide || pixels.height > kMaxIconSide)
    throw tavmir::Error::format("unsupported icon size {} x {}", pixels.width, pixels.height);
  std::size_t expected = std::size_t{pixels.width} * pixels.height * 4;
  if (pixels.rgba.size() != expected)
    throw tavmir::Error::format("{} bytes of pixels for a {} x {} icon, expected {}", pixels.rgba.size(),
                                pixels.width, pixels.height, expected);
  GBytes* bytes = g_bytes_new(pixels.rgba.data(), pixels.rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(pixels.width),
                                              static_cast<int>(pixels.height), static_cast<int>(pixels.width) * 4);
  g_bytes_unref(bytes);
  if (icon == nullptr) throw tavmir::Error("the pixels were refused");
  return icon;
}

// The decoder shows an image that ends early with its missing rows blank, so the PNG's
// chunks are walked first: a whole one ends with its IEND chunk.
void check_complete(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof kSignature || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0)
    throw tavmir::Error("not a PNG image");
  std::size_t at = sizeof kSignature;
  while (png.size() - at >= 12) {  // length, type, CRC
    std::uint32_t length = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                           (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
    if (length > png.size() - at - 12) break;
    bool end = std::memcmp(png.data() + at + 4, "IEND", 4) == 0;
    at += 12 + std::size_t{length};
    if (end) return;
  }
  throw tavmir::Error("the PNG image ends early");
}

}  // namespace

std::span<const std::uint8_t> stored_icon() { return {detail::kWindowIconPng, detail::kWindowIconPngSize}; }

IconPixels decode_icon(std::span<const std::uint8_t> png) {
  check_complete(png);
  GError* error = nullptr;
  // PNG only: no other loader ever sees these bytes.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) throw take_error(error, "no PNG decoder");
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int w, int h, gpointer data) {
                     if (w > kMaxIconSide || h > kMaxIconSide) *static_cast<bool*>(data) = true;
                   }),
                   &too_large);
  bool written = png.empty() || gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // Closed in every case; closing also reports an image that ended early.
  bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!written || !closed || image == nullptr) {
    g_object_unref(loader);
    throw take_error(error, "no image in the data");
  }
  if (too_large) {
    g_object_unref(loader);
    throw tavmir::Error::format("the image is larger than {} x {}", kMaxIconSide, kMaxIconSide);
  }
  g_object_ref(image);
  g_object_unref(loader);

  // Whatever the PNG held (grey, palette, no alpha), the icon is 8-bit RGBA.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                     : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  g_object_unref(image);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba != nullptr) g_object_unref(rgba);
    throw tavmir::Error("the image cannot be converted to 8-bit RGBA");
  }
  IconPixels out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const std::size_t row = std::size_t{out.width} * 4;
  out.rgba.resize(row * out.height);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + y * row, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), row);
  g_object_unref(rgba);
  return out;
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
  IconPixels pixels;
  try {
    pixels = decode_icon(png);
  } catch (const std::exception&) {
    tavmir_log::error(kIconTarget, "Failed to load icon: {:#}", tavmir::Error::from_current());
    return;
  }
  GdkPixbuf* icon = nullptr;
  try {
    icon = make_icon(pixels);
  } catch (const std::exception&) {
    tavmir_log::error(kIconTarget, "Failed to open icon: {:#}", tavmir::Error::from_current());
    return;
  }
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

}  // namespace tavmir_window::window

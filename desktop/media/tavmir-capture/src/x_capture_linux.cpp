#include "x_capture.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_serde/debug.hpp"
#include "x11.hpp"

namespace tavmir_capture::capture::detail {


CaptureItem create_capture_item(const x11::Connection& connection, const screen::NativeScreenSource& source) {
  xcb_connection_t* c = connection.get();
  const xcb_screen_t* screen = connection.screen();
  CaptureItem item;
  if (const auto* d = std::get_if<screen::NativeScreenSource::Display>(&source.value())) {
    if (screen == nullptr) throw tavmir::Error("The X server has no screen").context("monitor factory failed");
    if (d->width == 0 || d->height == 0) {
      throw tavmir::Error("The monitor has no size").context("CreateForMonitor failed");
    }
    item.drawable = screen->root;
    item.monitor.emplace(d->id);
    item.width = d->width;
    item.height = d->height;
    item.depth = screen->root_depth;
    item.visual = screen->root_visual;
    try {
      follow_monitor(connection, item);
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("CreateForMonitor failed");
    }
    return item;
  }
  const auto& w = std::get<screen::NativeScreenSource::Window>(source.value());
  auto version = x11::reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2)) {
    throw tavmir::Error("The X server has no Composite extension 0.2").context("window factory failed");
  }
  auto geometry = x11::reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w.window), nullptr));
  if (!geometry) throw tavmir::Error(fmt::format("Window {} is gone", w.window)).context("CreateForWindow failed");
  auto attributes = x11::reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w.window), nullptr));
  if (!attributes) throw tavmir::Error(fmt::format("Window {} is gone", w.window)).context("CreateForWindow failed");
  item.window = w.window;
  item.width = geometry->width;
  item.height = geometry->height;
  item.depth = geometry->depth;
  item.visual = attributes->visual;
  xcb_composite_redirect_window(c, w.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  if (!rename_window_pixmap(c, item)) {
    throw tavmir::Error(fmt::format("Window {} is not viewable", w.window)).context("CreateForWindow failed");
  }
  return item;
}

bool follow_monitor(const x11::Connection& connection, CaptureItem& item) {
  const auto monitors = tavmir_displays::list_monitors(connection.get(), connection.screen_number());
  const std::string name = item.monitor->name();
  const auto found = item.monitor->find(monitors);
  const bool was = item.present;
  const Rect before{item.x, item.y, item.width, item.height};
  item.present = found.has_value();
  if (found) {
    item.x = found->x;
    item.y = found->y;
    item.width = found->width;
    item.height = found->height;
  }
  return was != item.present || before != Rect{item.x, item.y, item.width, item.height} ||
         name != item.monitor->name();
}

bool rename_window_pixmap(xcb_connection_t* c, CaptureItem& item) {
  if (item.drawable != 0) xcb_free_pixmap(c, item.drawable);
  item.drawable = 0;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  auto cookie = xcb_composite_name_window_pixmap_checked(c, item.window, pixmap);
  if (auto* err = xcb_request_check(c, cookie)) {
    std::free(err);
    return false;
  }
  auto geometry = x11::reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr));
  if (!geometry) {
    xcb_free_pixmap(c, pixmap);
    return false;
  }
  item.drawable = pixmap;
  item.width = geometry->width;
  item.height = geometry->height;
  return true;
}

void release_capture_item(xcb_connection_t* c, CaptureItem& item) {
  if (item.window == 0) return;
  if (item.drawable != 0) xcb_free_pixmap(c, item.drawable);
  item.drawable = 0;
  xcb_composite_unredirect_window(c, item.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(c);
}

std::size_t PixelLayout::stride(int64_t width) const {
  const auto bits = static_cast<std::size_t>(std::max<int64_t>(width, 0)) * bits_per_pixel;
  const std::size_t pad = scanline_pad == 0 ? 8 : scanline_pad;
  return (bits + pad - 1) / pad * pad / 8;
}

PixelLayout pixel_layout(xcb_connection_t* c, const CaptureItem& item) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto refused = [&] { return tavmir::Error(fmt::format("Unsupported X visual depth {} for screen capture", item.depth)); };
  PixelLayout layout;
  layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool format = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth != item.depth) continue;
    layout.bits_per_pixel = it.data->bits_per_pixel;
    layout.scanline_pad = it.data->scanline_pad;
    format = true;
    break;
  }
  if (!format || (layout.bits_per_pixel != 16 && layout.bits_per_pixel != 32) || layout.scanline_pad % 8 != 0) {
    throw refused();
  }
  // The visual's masks, on whichever screen has it.
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0; xcb_screen_next(&screens)) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem > 0; xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
        const xcb_visualtype_t* v = visuals.data;
        if (v->visual_id != item.visual) continue;
        if (v->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) throw refused();
        // Each channel one run of bits inside the pixel.
        for (uint32_t mask : {v->red_mask, v->green_mask, v->blue_mask}) {
          const uint32_t run = mask == 0 ? 0 : mask >> std::countr_zero(mask);
          if (run == 0 || (run & (run + 1)) != 0 || (layout.bits_per_pixel < 32 && mask >> layout.bits_per_pixel != 0)) {
            throw refused();
          }
        }
        layout.red_mask = v->red_mask;
        layout.green_mask = v->green_mask;
        layout.blue_mask = v->blue_mask;
        return layout;
      }
    }
  }
  throw refused();
}

Rect intersect(const Rect& a, const Rect& b) {
  int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int64_t x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  return {x0, y0, std::max<int64_t>(0, x1 - x0), std::max<int64_t>(0, y1 - y0)};
}

void check_region(const std::optional<ScreenCaptureRegion>& region, uint32_t width, uint32_t height) {
  if (!region) return;
  Rect r{region->x, region->y, region->width, region->height};
  if (region->width < 1 || region->height < 1 || intersect(r, Rect{0, 0, width, height}).empty()) {
    throw tavmir::Error(
        fmt::format("Region {} lies outside the captured screen", tavmir_serde::debug_string(*region)));
  }
}

Rect display_reading(const Rect& area, uint32_t first_width, uint32_t first_height, const std::optional<Rect>& monitor,
                     uint32_t root_width, uint32_t root_height) {
  if (!monitor) return Rect{area.x, area.y, 0, 0};
  // The monitor now, opened across each edge that the area reached past at the start.
  const int64_t left = area.x < 0 ? area.x : 0;
  const int64_t top = area.y < 0 ? area.y : 0;
  const int64_t right = area.x + area.width > first_width ? area.x + area.width : monitor->width;
  const int64_t bottom = area.y + area.height > first_height ? area.y + area.height : monitor->height;
  const Rect within = intersect(area, Rect{left, top, right - left, bottom - top});
  return intersect(within, Rect{-monitor->x, -monitor->y, root_width, root_height});
}

namespace {

// How one row of pixels becomes BGRA: the layouts of the usual depths have loops of their own.
enum class RowKind { Bgrx, Rgb565, Rgb101010, Masks };

RowKind row_kind(const PixelLayout& l) {
  if (l.msb_first || std::endian::native != std::endian::little) return RowKind::Masks;
  if (l.bits_per_pixel == 32 && l.red_mask == 0xff0000 && l.green_mask == 0xff00 && l.blue_mask == 0xff) {
    return RowKind::Bgrx;
  }
  if (l.bits_per_pixel == 16 && l.red_mask == 0xf800 && l.green_mask == 0x07e0 && l.blue_mask == 0x001f) {
    return RowKind::Rgb565;
  }
  if (l.bits_per_pixel == 32 && l.red_mask == 0x3ff00000 && l.green_mask == 0xffc00 && l.blue_mask == 0x3ff) {
    return RowKind::Rgb101010;
  }
  return RowKind::Masks;
}

// A channel of any other layout: where its bits lie, and its values scaled to 8 bits.
struct Channel {
  unsigned shift = 0;
  unsigned drop = 0;  // the low bits past 8
  std::array<uint8_t, 256> to8{};
  explicit Channel(uint32_t mask) {
    shift = static_cast<unsigned>(std::countr_zero(mask));
    const auto bits = static_cast<unsigned>(std::popcount(mask));
    drop = bits > 8 ? bits - 8 : 0;
    const unsigned kept = bits - drop;
    const unsigned top = (1u << kept) - 1;
    for (unsigned v = 0; v <= top; ++v) to8[v] = static_cast<uint8_t>((v * 255 + top / 2) / top);
  }
  uint8_t of(uint32_t pixel, uint32_t mask) const { return to8[((pixel & mask) >> shift) >> drop]; }
};

inline void put(uint8_t* d, uint32_t r, uint32_t g, uint32_t b, bool rgba) {
  const uint32_t v = 0xff000000u | (rgba ? (b << 16) | (g << 8) | r : (r << 16) | (g << 8) | b);
  std::memcpy(d, &v, 4);
}

template <bool kRgba>
void row_565(const uint8_t* src, uint8_t* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    uint16_t p;
    std::memcpy(&p, src + i * 2, 2);
    uint32_t r = p >> 11, g = (p >> 5) & 63, b = p & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 2) | (g >> 4);
    b = (b << 3) | (b >> 2);
    put(d + i * 4, r, g, b, kRgba);
  }
}

template <bool kRgba>
void row_101010(const uint8_t* src, uint8_t* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    uint32_t p;
    std::memcpy(&p, src + i * 4, 4);
    put(d + i * 4, (p >> 22) & 0xff, (p >> 12) & 0xff, (p >> 2) & 0xff, kRgba);
  }
}

}  // namespace

bool frame_takes_as_is(const PixelLayout& layout, int64_t width, bool rgba) {
  return !rgba && row_kind(layout) == RowKind::Bgrx && width > 0 &&
         layout.stride(width) == static_cast<std::size_t>(width) * 4;
}

void copy_pixels(const PixelLayout& layout, std::span<const uint8_t> pixels, std::size_t stride, const Rect& from,
                 std::span<uint8_t> out, const Rect& area, bool rgba) {
  const auto out_row = static_cast<std::size_t>(area.width) * 4;
  const std::size_t in_pixel = layout.bits_per_pixel / 8;
  const RowKind kind = row_kind(layout);
  std::optional<std::array<Channel, 3>> channels;
  if (kind == RowKind::Masks) {
    channels.emplace(std::array<Channel, 3>{Channel(layout.red_mask), Channel(layout.green_mask),
                                            Channel(layout.blue_mask)});
  }
  Rect inside = intersect(from, area);
  for (int64_t row = 0; row < area.height; ++row) {
    uint8_t* dst = out.data() + static_cast<std::size_t>(row) * out_row;
    const int64_t y = area.y + row;
    if (inside.empty() || y < inside.y || y >= inside.y + inside.height) {
      for (int64_t col = 0; col < area.width; ++col) {
        std::memcpy(dst + col * 4, "\0\0\0\xff", 4);
      }
      continue;
    }
    const int64_t left = inside.x - area.x;
    const int64_t right = left + inside.width;
    for (int64_t col = 0; col < left; ++col) std::memcpy(dst + col * 4, "\0\0\0\xff", 4);
    for (int64_t col = right; col < area.width; ++col) std::memcpy(dst + col * 4, "\0\0\0\xff", 4);
    const std::size_t src_offset =
        static_cast<std::size_t>(y - from.y) * stride + static_cast<std::size_t>(inside.x - from.x) * in_pixel;
    if (src_offset + static_cast<std::size_t>(inside.width) * in_pixel > pixels.size()) {
      throw tavmir::Error("The X server sent a shorter image than asked for");
    }
    const uint8_t* src = pixels.data() + src_offset;
    uint8_t* d = dst + left * 4;
    switch (kind) {
      case RowKind::Bgrx:
        if (rgba) {
          for (int64_t i = 0; i < inside.width; ++i, src += 4, d += 4) {
            d[0] = src[2];
            d[1] = src[1];
            d[2] = src[0];
            d[3] = 255;
          }
        } else {
          // One pass: copy and set the fourth byte (X leaves it undefined).
          for (int64_t i = 0; i < inside.width; ++i) {
            uint32_t v;
            std::memcpy(&v, src + i * 4, 4);
            v |= 0xFF000000u;
            std::memcpy(d + i * 4, &v, 4);
          }
        }
        break;
      case RowKind::Rgb565:
        rgba ? row_565<true>(src, d, inside.width) : row_565<false>(src, d, inside.width);
        break;
      case RowKind::Rgb101010:
        rgba ? row_101010<true>(src, d, inside.width) : row_101010<false>(src, d, inside.width);
        break;
      case RowKind::Masks: {
        const auto& [red, green, blue] = *channels;
        for (int64_t i = 0; i < inside.width; ++i, src += in_pixel) {
          uint32_t p = 0;
          for (std::size_t b = 0; b < in_pixel; ++b) {
            p |= static_cast<uint32_t>(src[b]) << (8 * (layout.msb_first ? in_pixel - 1 - b : b));
          }
          put(d + i * 4, red.of(p, layout.red_mask), green.of(p, layout.green_mask), blue.of(p, layout.blue_mask),
              rgba);
        }
        break;
      }
    }
  }
}

}  // namespace tavmir_capture::capture::detail

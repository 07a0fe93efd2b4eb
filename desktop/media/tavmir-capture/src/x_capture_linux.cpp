#include "x_capture.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_serde/debug.hpp"
#include "x11.hpp"

namespace tavmir_capture::capture::detail {


CaptureItem create_capture_item(xcb_connection_t* c, const screen::NativeScreenSource& source) {
  CaptureItem item;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  xcb_screen_t* screen = it.rem > 0 ? it.data : nullptr;
  if (const auto* d = std::get_if<screen::NativeScreenSource::Display>(&source.value())) {
    if (screen == nullptr) throw tavmir::Error("The X server has no screen").context("monitor factory failed");
    if (d->width == 0 || d->height == 0) {
      throw tavmir::Error("The monitor has no size").context("CreateForMonitor failed");
    }
    item.drawable = screen->root;
    item.x = d->x;
    item.y = d->y;
    item.width = d->width;
    item.height = d->height;
    item.depth = screen->root_depth;
    return item;
  }
  const auto& w = std::get<screen::NativeScreenSource::Window>(source.value());
  auto version = x11::reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
  if (!version || (version->major_version == 0 && version->minor_version < 2)) {
    throw tavmir::Error("The X server has no Composite extension 0.2").context("window factory failed");
  }
  auto geometry = x11::reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w.window), nullptr));
  if (!geometry) throw tavmir::Error(fmt::format("Window {} is gone", w.window)).context("CreateForWindow failed");
  item.window = w.window;
  item.width = geometry->width;
  item.height = geometry->height;
  item.depth = geometry->depth;
  xcb_composite_redirect_window(c, w.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  if (!rename_window_pixmap(c, item)) {
    throw tavmir::Error(fmt::format("Window {} is not viewable", w.window)).context("CreateForWindow failed");
  }
  return item;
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

void check_depth(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto it = xcb_setup_pixmap_formats_iterator(setup);
  for (; it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth && it.data->bits_per_pixel == 32 && (depth == 24 || depth == 32)) return;
  }
  throw tavmir::Error(fmt::format("Unsupported X visual depth {} for screen capture", depth));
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

void copy_pixels(std::span<const uint8_t> pixels, uint32_t stride, const Rect& from, std::span<uint8_t> out,
                 const Rect& area, bool rgba) {
  const auto out_row = static_cast<std::size_t>(area.width) * 4;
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
        static_cast<std::size_t>(y - from.y) * stride + static_cast<std::size_t>(inside.x - from.x) * 4;
    if (src_offset + static_cast<std::size_t>(inside.width) * 4 > pixels.size()) {
      throw tavmir::Error("The X server sent a shorter image than asked for");
    }
    const uint8_t* src = pixels.data() + src_offset;
    uint8_t* d = dst + left * 4;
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
  }
}

}  // namespace tavmir_capture::capture::detail

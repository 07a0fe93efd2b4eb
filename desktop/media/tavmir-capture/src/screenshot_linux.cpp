/*
 * Takes still pictures of screens and windows through X11 and returns them as BGRA samples keyed
 * by source id. take_screenshot checks the type of every source first, then opens one connection
 * and hands each source to capture_one. That function fetches the raw image, converts it to
 * tightly packed 4-byte pixels and passes them to scaled_image, which resizes if asked and wraps
 * the buffer as a sample. A source that fails during capture is logged and left out of the result,
 * while a source of the wrong type ends the whole call.
 */
#include "tavmir_capture/screenshot.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sample/memory.hpp"
#include "x11.hpp"
#include "x_capture.hpp"

namespace tavmir_capture::screenshot {
namespace {

constexpr std::string_view kScreenshotTarget = "tavmir_capture::windows::screenshot";

// Casting a float outside the target range is undefined behaviour, so NaN, negative and too large
// values are caught first. UINT32_MAX rounds up to 4294967296 as a float, hence >= and not >.
// Fractions are cut off: 2.9 gives 2.
uint32_t saturate_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<float>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

std::shared_ptr<const tavmir_sample::VideoSample> capture_one(const x11::Connection& connection,
                                                              const screen::NativeScreenSource& source, float scale) {
  xcb_connection_t* c = connection.get();
  auto item = capture::detail::create_capture_item(connection, source);
  if (!item.present) throw tavmir::Error(fmt::format("The monitor {} is gone", item.monitor->name()));
  // Releases the item on every way out below, including the throws.
  struct Guard {
    xcb_connection_t* c;
    capture::detail::CaptureItem& item;
    ~Guard() { capture::detail::release_capture_item(c, item); }
  } guard{c, item};
  const capture::detail::PixelLayout layout = capture::detail::pixel_layout(c, item);
  // The product is taken in 64 bits because it would wrap in 32: 32768 x 32768 x 4 is exactly 2^32
  // and is refused.
  if (uint64_t{item.width} * item.height * 4 >= (uint64_t{1} << 32)) throw tavmir::Error("The image is too large");
  auto r = x11::reply(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, item.drawable, static_cast<int16_t>(item.x),
                    static_cast<int16_t>(item.y), static_cast<uint16_t>(item.width),
                    static_cast<uint16_t>(item.height), ~0u),
      nullptr));
  if (!r) throw tavmir::Error(item.window != 0 ? "Failed to copy window contents" : "Failed to copy screen contents");
  // A view into the reply, valid only as long as r lives.
  std::span<const uint8_t> bytes(xcb_get_image_data(r.get()), static_cast<std::size_t>(xcb_get_image_data_length(r.get())));
  std::vector<uint8_t> pixels(static_cast<std::size_t>(item.width) * item.height * 4);
  const capture::detail::Rect all{0, 0, item.width, item.height};
  // Source rows are layout.stride(width) bytes apart and may be padded, while the rows of pixels
  // are width * 4 apart.
  capture::detail::copy_pixels(layout, bytes, layout.stride(item.width), all, pixels, all, false);
  return scaled_image(std::move(pixels), item.width, item.height, scale);
}

}  // namespace

void set_process_dpi_awareness() {}

// Nearest-neighbour scaling in which scale divides the size: at 2.0 a 1920x1080 image becomes
// 960x540, and output row 10 is read from source row 20. The pixels must hold width * height * 4
// bytes without row padding.
std::shared_ptr<const tavmir_sample::VideoSample> scaled_image(std::vector<uint8_t> pixels, uint32_t width,
                                                               uint32_t height, float scale) {
  if (scale != 1.0f) {
    const uint32_t w = saturate_u32(static_cast<float>(width) / scale);
    const uint32_t h = saturate_u32(static_cast<float>(height) / scale);
    std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (uint32_t i = 0; i < h; ++i) {
      // The clamp keeps float rounding from reaching past the last row; the columns get the same
      // below.
      const uint32_t si = std::min(saturate_u32(static_cast<float>(i) * scale), height - 1);
      for (uint32_t j = 0; j < w; ++j) {
        const uint32_t sj = std::min(saturate_u32(static_cast<float>(j) * scale), width - 1);
        std::memcpy(&out[(static_cast<std::size_t>(i) * w + j) * 4],
                    &pixels[(static_cast<std::size_t>(si) * width + sj) * 4], 4);
      }
    }
    pixels = std::move(out);
    width = w;
    height = h;
  }
  // The plane is a span into this vector, so the vector goes along to the sample as its owner.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
  std::vector<tavmir_sample::VideoSamplePlane> planes{{std::span<const uint8_t>(*owned), width * 4}};
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, width, height,
                                                 tavmir_time::Time{0, 1}, std::move(planes), owned);
}

std::map<std::string, std::shared_ptr<const tavmir_sample::VideoSample>> take_screenshot(
    const std::vector<SharedSource>& sources, float scale) {
  std::vector<std::pair<std::string, screen::NativeScreenSource>> screens;
  for (const auto& s : sources) {
    auto screen = downcast<screen::NativeScreenSource>(s);
    if (!screen) throw tavmir::Error("Source is not a NativeScreenSource");
    screens.emplace_back(s->id(), *screen);
  }
  std::map<std::string, std::shared_ptr<const tavmir_sample::VideoSample>> images;
  if (screens.empty()) return images;
  std::string why;
  auto connection = x11::Connection::open(why);
  for (const auto& [id, screen] : screens) {
    try {
      if (!connection) throw tavmir::Error(why);
      // The right side is evaluated before images[id], so a capture that throws leaves no null
      // entry in the map.
      images[id] = capture_one(*connection, screen, scale);
    } catch (const std::exception&) {
      tavmir_log::error(kScreenshotTarget, "Failed to take screenshot for source '{}': {}", id,
                        tavmir::Error::from_current().alternate_form());
    }
  }
  return images;
}

}  // namespace tavmir_capture::screenshot

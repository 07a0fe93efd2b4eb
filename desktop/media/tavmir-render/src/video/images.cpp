/*
 * Turns picture files and the linked-in cursor PNG bytes into still pictures; both decoding
 * functions go through one helper that premultiplies the samples in place before handing the
 * buffer over.
 */
#include "video/images.hpp"

#include <cstddef>
#include <span>

#include "tavmir_decode/picture.hpp"

namespace tavmir_render::video::images {

namespace detail {
extern const unsigned char kArrowPng[];
extern const std::size_t kArrowPngSize;
extern const unsigned char kIBeamPng[];
extern const std::size_t kIBeamPngSize;
extern const unsigned char kHandPng[];
extern const std::size_t kHandPngSize;
}  // namespace detail

namespace {

allocator::StillPicture premultiplied(tavmir_decode::Picture picture) {
  premultiply(picture.rgba);
  return allocator::StillPicture::over(std::move(picture.rgba), picture.width, picture.height);
}

}  // namespace

void premultiply(std::span<std::uint8_t> pixels) {
  // The bound keeps i + 3 inside the span, so an empty span does nothing and one to three bytes
  // left at the end stay as they are. A second pass over the same pixels would darken them again.
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    const unsigned a = pixels[i + 3];
    if (a == 255) continue;
    // Adding 127 rounds to nearest: 201 at alpha 128 gives (25728 + 127) / 255 = 101, where plain
    // division gives 100.
    for (int c = 0; c < 3; ++c) pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * a + 127) / 255);
  }
}

std::uint8_t cursor_picture_index(std::uint8_t shape) {
  if (shape == 2) return 1;
  if (shape == 1) return 2;
  return 0;
}

allocator::StillPicture cursor_picture(std::uint8_t index) {
  std::span<const std::uint8_t> png(detail::kArrowPng, detail::kArrowPngSize);
  if (index == 1) png = {detail::kIBeamPng, detail::kIBeamPngSize};
  if (index == 2) png = {detail::kHandPng, detail::kHandPngSize};
  return premultiplied(tavmir_decode::decode_png(png));
}

allocator::StillPicture decode_picture_file(const std::filesystem::path& path) {
  return premultiplied(tavmir_decode::decode_picture_file(path));
}

}  // namespace tavmir_render::video::images

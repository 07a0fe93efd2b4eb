#pragma once

// Still pictures of the renderer: picture files of Image layers and the built-in cursor
// pictures, decoded through the FFmpeg binding and premultiplied (every sample the
// compositor draws is premultiplied).

#include <array>
#include <cstdint>
#include <filesystem>

#include "allocator.hpp"

namespace tavmir_render::video::images {

struct CursorPicture {
  std::uint32_t width;
  std::uint32_t height;
  // The point of the picture that lands on the pointer, as fractions of its size.
  float hotspot_x;
  float hotspot_y;
};

// 0 the arrow, 1 the text I-beam, 2 the hand.
inline constexpr std::array<CursorPicture, 3> kCursorPictures{{
    {510, 690, 0.2647059f, 0.1608696f},
    {270, 540, 0.6428571f, 0.5974843f},
    {555, 549, 0.3297297f, 0.1912568f},
}};

// The cursor picture of a shape code of the cursor track: 2 (the text I-beam) gives 1,
// 1 (the hand) gives 2, every other code the arrow.
std::uint8_t cursor_picture_index(std::uint8_t shape);

// Decodes the built-in picture; an index above 2 is the arrow.
allocator::StillPicture cursor_picture(std::uint8_t index);

// The first picture of the file; the decoder's errors.
allocator::StillPicture decode_picture_file(const std::filesystem::path& path);

// Straight alpha to premultiplied, in place (RGBA or BGRA alike).
void premultiply(std::span<std::uint8_t> pixels);

}  // namespace tavmir_render::video::images

#pragma once

// Single pictures: the first picture of a picture file (PNG, JPEG, GIF, WebP, TIFF, OpenEXR,
// each through its single-file reader, never a file-name pattern) or of any media file the
// decoder reads, and a PNG held in memory. Pixels are RGBA with straight alpha, rows of
// width x 4 bytes.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tavmir_decode {

struct Picture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Throws the decoder's errors, or "No picture found in file" for a file without one.
Picture decode_picture_file(const std::filesystem::path& path);

// Throws the PNG decoder's error for data that is not a PNG picture.
Picture decode_png(std::span<const std::uint8_t> data);

}  // namespace tavmir_decode

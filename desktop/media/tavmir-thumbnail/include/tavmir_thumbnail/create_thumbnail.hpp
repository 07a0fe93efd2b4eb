#pragma once

// A small JPEG picture of a media file at a given time: the first picture at or after the
// time, decoded at a sixteenth of the stream's size, fitted into a box keeping its
// proportions (up or down), scaled with a Lanczos filter and encoded at quality 90.

#include <cstdint>
#include <filesystem>

#include "tavmir_thumbnail/thumbnail.hpp"

namespace tavmir_thumbnail {

struct ThumbnailArgs {
  std::filesystem::path path;
  // Seconds; 0 or less is the start of the file.
  double time = 0.0;
  std::uint32_t max_width = 200;
  std::uint32_t max_height = 200;
};

// Throws tavmir::Error: the decoder's errors ("Input file does not exist", ...), "no video
// sample found" when the file ends or gives sound ten times before a picture.
Thumbnail create_thumbnail(const ThumbnailArgs& args);

}  // namespace tavmir_thumbnail

#pragma once

// The "source_thumbnail" request's work, apart from its body: the picture of one display
// or window capture source at half its size, as an 8-bit RGB PNG.

#include <cstdint>
#include <string>
#include <vector>

#include "tasks/payloads.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir::tasks::source_thumbnail {

// The sample's pixels as packed RGB rows; "Unsupported format: <name>" for NV12.
std::vector<std::uint8_t> rgb_of(const tavmir_sample::VideoSample& sample);
// A whole PNG file of `rgb` (width x height, 8 bits per channel); the encoder's error text.
std::vector<std::uint8_t> encode_png_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                         std::uint32_t height);
// Lists the sources, finds `source_id` ("Source not found"), takes its screenshot at half
// size ("Source is not a NativeScreenSource", "Unable to generate thumbnail for source <id>")
// and encodes it. Blocks.
SourceThumbnailTaskResult source_picture(const std::string& source_id);

}  // namespace tavmir::tasks::source_thumbnail

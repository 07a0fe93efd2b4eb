#pragma once

// Screenshots of displays and windows, for source thumbnails: one still image each, in this
// process's memory (BGRA, rows without padding, alpha 255, time 0/1).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavmir_capture/source.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_capture::screenshot {

// X has no per-process DPI setting: does nothing.
void set_process_dpi_awareness();

// Images by source id, each scaled down by `scale` (2.0 halves both sides). A source whose
// image fails is left out with the error line "Failed to take screenshot for source '<id>':
// <error>". Throws "Source is not a NativeScreenSource" when any source is another kind.
std::map<std::string, std::shared_ptr<const tavmir_sample::VideoSample>> take_screenshot(
    const std::vector<SharedSource>& sources, float scale);

// Nearest-neighbour scaling of BGRA pixels: width ÷ scale (truncated, saturated), output
// pixel (i, j) from source pixel (⌊i × scale⌋, ⌊j × scale⌋).
std::shared_ptr<const tavmir_sample::VideoSample> scaled_image(std::vector<uint8_t> pixels, uint32_t width,
                                                               uint32_t height, float scale);

}  // namespace tavmir_capture::screenshot

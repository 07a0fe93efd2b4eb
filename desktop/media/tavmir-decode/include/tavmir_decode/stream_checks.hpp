#pragma once

// What the decoder refuses of a stream before it decodes anything. Recovery applies the same
// checks to what it repairs, so that a recording it calls repaired is one the decoder opens.

#include <cstdint>

namespace tavmir_decode {

// A picture stream needs a size of at most effempeg::kMaxPicturePixels and a pixel format
// (FFmpeg's AV_PIX_FMT_* value): a recording cut before its first picture has a size and no
// format, a picture file with a damaged header neither, and libswscale stops the process on
// a scaler made for AV_PIX_FMT_NONE. Throws tavmir::Error: "Video stream
// has no known picture size (or is over <n> pixels)", "Video stream of <w>x<h> pictures is
// too large to decode (at most <n> pixels)", "Video stream has no known pixel format".
void check_picture_stream(int pixel_format, int width, int height);

// From 1000 to 768000 Hz, a stream's rate as much as a rate asked for. Throws tavmir::Error
// "Unsupported sample rate: <rate> Hz (from 1000 to 768000 Hz)".
void check_sample_rate(std::int64_t rate);

}  // namespace tavmir_decode

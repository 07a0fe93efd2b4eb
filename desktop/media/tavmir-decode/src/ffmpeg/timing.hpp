#pragma once

// The decoder's arithmetic of sizes and time stamps.

#include <cstdint>

#include "effempeg/effempeg.hpp"

namespace tavmir_decode::ffmpeg {

// A side of the stream divided by the scale: truncated, saturated, at least 1.
std::uint32_t scaled_side(int side, float scale);

// Room for one resampled block: the input's count when the rate goes down, else
// ratio x count + 10.
int output_capacity(int in_rate, int out_rate, int samples);

// A sound block's first sample in output samples, from its stamp in the stream's time base.
std::int64_t audio_stamp(std::int64_t pts, effempeg::Rational time_base, int out_rate);

// With snapping on, a stamp one below the expected one becomes the expected one.
std::int64_t snap(std::int64_t value, std::int64_t expected, bool snapping);

// Seconds as FFmpeg's microseconds: truncated, saturated, NaN as 0.
std::int64_t seek_timestamp(double seconds);

}  // namespace tavmir_decode::ffmpeg

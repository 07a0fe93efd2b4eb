#pragma once

// Video samples as FFmpeg frames, without copying: the frame's planes point into the
// sample's memory, so the caller keeps the sample alive while the frame is in use. The
// frame carries no time stamp; the caller stamps it.

#include <memory>

#include "effempeg/effempeg.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_sample_effempeg::video {

// BGRA, RGBA or NV12, with each plane's bytes per row as its line size.
effempeg::Frame sample_to_frame(const std::shared_ptr<const tavmir_sample::VideoSample>& sample);

// FFmpeg's pixel format (AVPixelFormat) of a sample format.
int ffmpeg_pixel_format(tavmir_sample::VideoSampleFormat format);

}  // namespace tavmir_sample_effempeg::video

#pragma once

// Audio samples as FFmpeg frames, without copying, and the translation of sample formats
// and channel layouts between the two. As with video, the frame points into the sample's
// values and carries no time stamp.

#include <cstdint>
#include <memory>

#include "effempeg/effempeg.hpp"
#include "tavmir_sample/audio.hpp"

namespace tavmir_sample_effempeg::audio {

// Packed floats in one plane, FFmpeg's default layout for the sample's channel count.
// Throws for a layout of no channels.
effempeg::Frame sample_to_frame(const std::shared_ptr<const tavmir_sample::AudioSample>& sample);

// FFmpeg's default layout for the count (1 mono, 2 stereo).
effempeg::ChannelLayout ffmpeg_channel_layout(std::uint32_t channels);

// FFmpeg's packed float (AV_SAMPLE_FMT_FLT) is PackedF32; any other fails with
// "Unsupported format".
tavmir_sample::AudioSampleFormat sample_format_from_ffmpeg(int format);

// By channel count: 1 Mono, 2 Stereo, more Custom; fewer than one fails with
// "Unsupported channel layout: <count>".
tavmir_sample::AudioSampleChannelLayout channel_layout_from_ffmpeg(const AVChannelLayout& layout);

}  // namespace tavmir_sample_effempeg::audio

#pragma once

// Samples held in this process's memory, outside any pool: their packets carry the data
// inline.

#include <cstdint>
#include <memory>
#include <vector>

#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"

namespace tavmir_sample {

// A frame over `planes`, whose bytes `owner` keeps alive.
std::shared_ptr<const VideoSample> make_memory_video_sample(VideoSampleFormat format, std::uint32_t width,
                                                            std::uint32_t height, Time time,
                                                            std::vector<VideoSamplePlane> planes,
                                                            std::shared_ptr<const void> owner);

// A block of `values`, interleaved; their count must be a whole number of frames.
std::shared_ptr<const AudioSample> make_memory_audio_sample(AudioSampleChannelLayout layout, std::uint32_t sample_rate,
                                                            Time time, std::vector<float> values);

}  // namespace tavmir_sample

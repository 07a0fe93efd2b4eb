#pragma once

// Audio samples: a timed block of interleaved 32-bit float values, immutable and shared as
// std::shared_ptr<const AudioSample>. As with video (video.hpp), the data object and its
// values keep the sample alive, and packets carry a block to another process; the receiver
// reads a block's values from the sender's buffer once, when the packet arrives.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tavmir_sample/sample.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir_sample {

// The most values a block from another process may hold: 4 Mi of them (16 MiB), some 40 s of
// stereo at 48 kHz, where capture sends a few milliseconds at a time.
inline constexpr std::uint64_t kMaxAudioValues = std::uint64_t{1} << 22;

class AudioSampleData {
 public:
  virtual ~AudioSampleData() = default;
  // Every value of the block, interleaved.
  virtual std::span<const float> samples() const = 0;
  // The pool buffer whose payload starts with these values, if any: the reference a packet
  // sends, so a buffer of this process's own pool counts as shared from then on
  // (SharedBuffer::share).
  virtual std::optional<tavmir_shared_pool::SharedBufferRef> shared_ref() const = 0;
};

class AudioSample {
 public:
  virtual ~AudioSample() = default;
  virtual AudioSampleFormat format() const = 0;  // always PackedF32
  virtual std::uint32_t sample_rate() const = 0;
  virtual AudioSampleChannelLayout channel_layout() const = 0;
  // Of the block's first frame.
  virtual tavmir_time::Time time() const = 0;
  // Frames: values per channel.
  virtual std::uint64_t samples() const = 0;
  virtual std::unique_ptr<AudioSampleData> data() const = 0;

  // The largest absolute value, from 0.0; a NaN never raises it.
  float peak() const;
};

std::uint32_t channel_count(const AudioSampleChannelLayout& layout);
// 1 is Mono, 2 Stereo, any other count Custom.
AudioSampleChannelLayout channel_layout_of(std::uint32_t channels);

// A sample with another time that wraps `sample` (nothing is copied).
std::shared_ptr<const AudioSample> retime_audio_sample(std::shared_ptr<const AudioSample> sample,
                                                       tavmir_time::Time time);

}  // namespace tavmir_sample

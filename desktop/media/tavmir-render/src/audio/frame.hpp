#pragma once

// A block of interleaved 32-bit float sound: the renderer's output blocks and its work
// buffers. As an AudioSample its layout is Mono (1 channel) or Stereo (2).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "allocator.hpp"
#include "tavmir_sample/audio.hpp"

namespace tavmir_render::audio {

class AudioFrame final : public tavmir_sample::AudioSample, public std::enable_shared_from_this<AudioFrame> {
 public:
  AudioFrame(allocator::SampleBuffer<float> data, std::uint64_t frames, std::uint32_t channels, tavmir_time::Time time,
             std::uint32_t sample_rate);
  // A zero-filled work buffer on the heap (its time means nothing).
  static AudioFrame zeroed(std::uint64_t frames, std::uint32_t channels);

  // The first `count` frames of `other` into this frame from frame `offset` on. Fails, and
  // changes nothing, for other channel counts or counts beyond either frame.
  void copy_from(const AudioFrame& other, std::uint64_t offset, std::uint64_t count);
  // Value by value, unclamped. Fails, and changes nothing, for other channel or frame counts.
  void add(const AudioFrame& other);

  std::span<const float> values() const { return data_.values(); }
  std::span<float> values_mut() { return data_.values_mut(); }
  std::uint32_t channels() const { return channels_; }
  std::uint64_t frames() const { return frames_; }
  // The pool buffer holding exactly these values, if any.
  std::optional<tavmir_shared_pool::SharedBufferRef> shared_ref() const {
    if (const auto* pooled = data_.pooled()) return pooled->ref();
    return std::nullopt;
  }

  tavmir_sample::AudioSampleFormat format() const override { return tavmir_sample::AudioSampleFormat::PackedF32; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  tavmir_sample::AudioSampleChannelLayout channel_layout() const override;
  tavmir_time::Time time() const override { return time_; }
  std::uint64_t samples() const override { return frames_; }
  std::unique_ptr<tavmir_sample::AudioSampleData> data() const override;

 private:
  allocator::SampleBuffer<float> data_;
  std::uint64_t frames_;
  std::uint32_t channels_;
  tavmir_time::Time time_;
  std::uint32_t sample_rate_;
};

}  // namespace tavmir_render::audio

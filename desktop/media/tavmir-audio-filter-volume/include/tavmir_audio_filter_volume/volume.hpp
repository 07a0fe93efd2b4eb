#pragma once

// VolumeAudioFilter: scales the samples of the element below it by a gain, set from a
// layer's volume value. No clipping and no smoothing: a change applies from the next block.

#include <cstdint>
#include <span>

#include "tavmir_audio_filter/source.hpp"

namespace tavmir_audio_filter_volume {

class VolumeAudioFilter final : public tavmir_audio_filter::AudioFilterSource {
 public:
  explicit VolumeAudioFilter(tavmir_audio_filter::SourceHandle source);

  // gain = 10^(value / 10) in single precision: the front end's volume scale rests on the
  // divisor 10 (a value of 10 is a gain of 10).
  void set_volume_db(float value);
  float gain() const { return gain_; }

  void seek(std::int64_t position) override;
  tavmir_audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override;

 private:
  tavmir_audio_filter::SourceHandle source_;
  tavmir_audio_filter::BorrowFlag borrow_;
  float gain_ = 1.0f;
};

}  // namespace tavmir_audio_filter_volume

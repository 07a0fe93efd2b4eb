/*
 * Forwards seeks and reads to the source below and multiplies the frames of each returned block in
 * place. End of stream and source errors pass through unchanged.
 */
#include <cmath>
#include <utility>

#include "tavmir_audio_filter_volume/volume.hpp"

namespace tavmir_audio_filter_volume {

using tavmir_audio_filter::BorrowFlag;
using tavmir_audio_filter::ReadResult;

VolumeAudioFilter::VolumeAudioFilter(tavmir_audio_filter::SourceHandle source) : source_(std::move(source)) {}

void VolumeAudioFilter::set_volume_db(float value) {
  BorrowFlag::Borrow borrow(borrow_);
  gain_ = std::pow(10.0f, value / 10.0f);
}

void VolumeAudioFilter::seek(std::int64_t position) { source_->seek(position); }

ReadResult VolumeAudioFilter::read(std::size_t channels, std::span<float> buffer) {
  ReadResult result = source_->read(channels, buffer);
  if (!result) return result;
  // Taken only after the source has returned, so the guard does not span the nested read.
  BorrowFlag::Borrow borrow(borrow_);
  const float gain = gain_;
  if (gain > 0.999f && gain < 1.001f) return result;
  // Must come before buffer.first, whose count may not exceed the buffer.
  tavmir_audio_filter::check_block_fits(*result, channels, buffer.size());
  for (float& sample : buffer.first(result->frames * channels)) sample *= gain;
  return result;
}

}  // namespace tavmir_audio_filter_volume

/*
 * Fills, mixes and hands out blocks of sound. Work buffers start as zeros, copy_from lays a piece
 * into one at an offset, and add sums whole blocks; both finish their checks before the first
 * write.
 */
#include "audio/frame.hpp"

#include <algorithm>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir_render::audio {

namespace {

class FrameData final : public tavmir_sample::AudioSampleData {
 public:
  explicit FrameData(std::shared_ptr<const AudioFrame> frame) : frame_(std::move(frame)) {}
  std::span<const float> samples() const override { return frame_->values(); }
  std::optional<tavmir_shared_pool::SharedBufferRef> shared_ref() const override;

 private:
  // Keeps the span returned by samples() valid after the caller has let go of the frame.
  std::shared_ptr<const AudioFrame> frame_;
};

}  // namespace

AudioFrame::AudioFrame(allocator::SampleBuffer<float> data, std::uint64_t frames, std::uint32_t channels,
                       tavmir_time::Time time, std::uint32_t sample_rate)
    : data_(std::move(data)), frames_(frames), channels_(channels), time_(time), sample_rate_(sample_rate) {}

// The sample rate is 0 as well, so such a frame serves for mixing and not as an output block.
AudioFrame AudioFrame::zeroed(std::uint64_t frames, std::uint32_t channels) {
  return AudioFrame(allocator::SampleBuffer<float>(allocator::SampleBuffer<float>::Owned{
                        std::vector<float>(static_cast<std::size_t>(frames * channels))}),
                    frames, channels, tavmir_time::Time{0, 1}, 0);
}

tavmir_sample::AudioSampleChannelLayout AudioFrame::channel_layout() const {
  // Frames with other channel counts can be built and mixed; asking for their layout is what ends
  // in a fatal error.
  if (channels_ == 1) return tavmir_sample::AudioSampleChannelLayout::Mono{};
  if (channels_ == 2) return tavmir_sample::AudioSampleChannelLayout::Stereo{};
  tavmir::fatal("Unsupported channel count");
}

std::unique_ptr<tavmir_sample::AudioSampleData> AudioFrame::data() const {
  // Works for a frame owned by a shared_ptr; on a plain local one shared_from_this throws
  // std::bad_weak_ptr.
  return std::make_unique<FrameData>(shared_from_this());
}

std::optional<tavmir_shared_pool::SharedBufferRef> FrameData::shared_ref() const { return frame_->shared_ref(); }

void AudioFrame::copy_from(const AudioFrame& other, std::uint64_t offset, std::uint64_t count) {
  if (other.channels_ != channels_) throw tavmir::Error("Cannot copy audio frames with different channel counts");
  // Testing `offset` first keeps frames_ - offset from wrapping, and no sum can overflow. With
  // 1024 frames and offset 1000, a count of 24 passes and 25 throws.
  if (offset > frames_ || count > frames_ - offset) {
    throw tavmir::Error("Cannot copy audio frame that exceeds the destination frame");
  }
  // Measured from the values rather than other.frames_, so the copy cannot read past them; the max
  // avoids a division by zero channels.
  const std::uint64_t held = other.values().size() / std::max<std::uint32_t>(other.channels_, 1);
  if (held < count) {
    throw tavmir::Error::format("Cannot copy audio frame that exceeds the source frame: self {} - other: {}", count,
                                held);
  }
  const auto from = other.values();
  auto to = values_mut();
  // Overwrites what was there. In stereo, offset 100 and count 50 write the values 200 to 299.
  std::copy_n(from.begin(), count * channels_, to.begin() + static_cast<std::ptrdiff_t>(offset * channels_));
}

void AudioFrame::add(const AudioFrame& other) {
  if (other.channels_ != channels_) {
    throw tavmir::Error::format("Cannot add audio frames with different channel counts. Self {} other {}", channels_,
                                other.channels_);
  }
  if (other.frames_ != frames_) {
    throw tavmir::Error::format("Cannot add audio frames with different sample counts. Self {} other {}", frames_,
                                other.frames_);
  }
  const auto from = other.values();
  auto to = values_mut();
  // The frame counts agree by now; the min keeps the loop inside both spans should their lengths
  // differ from those counts.
  const std::size_t n = std::min(from.size(), to.size());
  for (std::size_t i = 0; i < n; ++i) to[i] += from[i];
}

}  // namespace tavmir_render::audio

/*
 * Finds a block's peak, converts between channel counts and layouts, and gives a sample a new time
 * by wrapping it. The two conversions agree for any count: channel_count(channel_layout_of(n)) is
 * n.
 */
#include "tavmir_sample/audio.hpp"

#include <cmath>
#include <variant>

#include "tavmir_base/overloaded.hpp"

namespace tavmir_sample {

// Starts at 0.0, which is also the result for an empty block. Values of -0.5 and 0.25 give 0.5.
float AudioSample::peak() const {
  float peak = 0.0f;
  for (float v : data()->samples()) {
    // A NaN compares false: it never raises the peak.
    if (std::fabs(v) > peak) peak = std::fabs(v);
  }
  return peak;
}

// Custom hands back its stored number unchecked, so the result can be 0; callers that divide by it
// must test for that first.
std::uint32_t channel_count(const AudioSampleChannelLayout& layout) {
  return std::visit(tavmir::Overloaded{[](const AudioSampleChannelLayout::Mono&) -> std::uint32_t { return 1; },
                                       [](const AudioSampleChannelLayout::Stereo&) -> std::uint32_t { return 2; },
                                       [](const AudioSampleChannelLayout::Custom& c) { return c.value; }},
                    layout.value);
}

// Zero becomes Custom{0} and does not throw. A Custom{2} put through channel_count and back here
// returns as Stereo.
AudioSampleChannelLayout channel_layout_of(std::uint32_t channels) {
  if (channels == 1) return AudioSampleChannelLayout::Mono{};
  if (channels == 2) return AudioSampleChannelLayout::Stereo{};
  return AudioSampleChannelLayout::Custom{channels};
}

namespace {

// Forwards everything but the time to the wrapped sample, which must not be null. Retiming a
// retimed sample nests the wrappers, and the outermost time wins.
class RetimedAudioSample final : public AudioSample {
 public:
  RetimedAudioSample(std::shared_ptr<const AudioSample> inner, tavmir_time::Time time)
      : inner_(std::move(inner)), time_(time) {}
  AudioSampleFormat format() const override { return inner_->format(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  AudioSampleChannelLayout channel_layout() const override { return inner_->channel_layout(); }
  tavmir_time::Time time() const override { return time_; }
  std::uint64_t samples() const override { return inner_->samples(); }
  // The data object comes from the inner sample, so the values keep their address.
  std::unique_ptr<AudioSampleData> data() const override { return inner_->data(); }

 private:
  std::shared_ptr<const AudioSample> inner_;
  tavmir_time::Time time_;
};

}  // namespace

std::shared_ptr<const AudioSample> retime_audio_sample(std::shared_ptr<const AudioSample> sample,
                                                       tavmir_time::Time time) {
  return std::make_shared<RetimedAudioSample>(std::move(sample), time);
}

}  // namespace tavmir_sample

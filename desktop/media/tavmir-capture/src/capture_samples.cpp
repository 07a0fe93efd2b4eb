/*
 * Lets captured video frames and audio blocks be read in place or handed on as references to their
 * shared buffers, without copying pixels or sound. A sample's data() makes a small adapter that
 * holds a shared_ptr to the sample, so the buffer lives at least as long as the adapter. Reading
 * goes through view() or samples(); handing on goes through shared_planes() or shared_ref(), which
 * call the sample's share(). The sample constructors check sizes once, and the adapters build
 * their spans and 32-bit offsets on those checks.
 */
#include "tavmir_capture/capture_samples.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"

namespace tavmir_capture::capture {

using tavmir_sample::VideoSampleFormat;
using tavmir_sample::VideoSamplePacketSharedDataPlane;
using tavmir_sample::VideoSamplePlane;

namespace {

// The spans that planes() returns point into the sample's payload and own nothing, so a caller
// must keep this view, or the sample itself, for as long as it reads them.
class CaptureVideoView final : public tavmir_sample::VideoSampleView {
 public:
  CaptureVideoView(std::shared_ptr<const CaptureVideoSample> sample) : sample_(std::move(sample)) {}
  VideoSampleFormat format() const override { return sample_->format(); }
  std::vector<VideoSamplePlane> planes() const override {
    auto payload = sample_->payload();
    const uint32_t stride = sample_->bytes_per_row();
    if (sample_->format() != VideoSampleFormat::NV12) return {{payload, stride}};
    // The minimum keeps first() and subspan() within their preconditions when the payload is
    // shorter than stride × height: luma then takes all of it and chroma is empty. The product is
    // made in 64 bits, since two 32-bit factors could wrap.
    const uint64_t luma = std::min<uint64_t>(uint64_t{stride} * sample_->height(), payload.size());
    return {{payload.first(luma), stride}, {payload.subspan(luma), stride}};
  }

 private:
  std::shared_ptr<const CaptureVideoSample> sample_;
};

class CaptureVideoData final : public tavmir_sample::VideoSampleData {
 public:
  explicit CaptureVideoData(std::shared_ptr<const CaptureVideoSample> sample) : sample_(std::move(sample)) {}
  std::unique_ptr<tavmir_sample::VideoSampleView> view() const override {
    return std::make_unique<CaptureVideoView>(sample_);
  }
  // Calling this has an effect beyond describing the planes: share() marks the frame as shared,
  // which view() does not do. Call it only for a frame that is really to be handed on.
  std::optional<tavmir_sample::VideoSampleSharedPlanes> shared_planes() const override {
    const auto size = static_cast<uint32_t>(sample_->payload().size());
    const uint32_t stride = sample_->bytes_per_row();
    tavmir_sample::VideoSampleSharedPlanes planes{sample_->format(), sample_->share(), {}};
    if (sample_->format() != VideoSampleFormat::NV12) {
      planes.planes.push_back(VideoSamplePacketSharedDataPlane{0, size, stride});
    } else {
      // The luma plane is stride × height; the chroma plane half of that.
      const uint64_t luma = std::min<uint64_t>(uint64_t{stride} * sample_->height(), size);
      // Chroma stops at half the luma, so padding at the buffer's end is not described, whereas
      // planes() gives the whole rest. With stride 1920 and height 1080, luma is 2,073,600 bytes
      // at offset 0 and chroma 1,036,800 bytes at offset 2,073,600. The second bound keeps a short
      // buffer from being overrun.
      const uint64_t chroma = std::min<uint64_t>(luma / 2, size - luma);
      planes.planes.push_back(VideoSamplePacketSharedDataPlane{0, static_cast<uint32_t>(luma), stride});
      planes.planes.push_back(
          VideoSamplePacketSharedDataPlane{static_cast<uint32_t>(luma), static_cast<uint32_t>(chroma), stride});
    }
    return planes;
  }

 private:
  std::shared_ptr<const CaptureVideoSample> sample_;
};

class CaptureAudioData final : public tavmir_sample::AudioSampleData {
 public:
  // The bytes must belong to the sample's own buffer: only holding the sample keeps them alive.
  CaptureAudioData(std::shared_ptr<const CaptureAudioSample> sample, std::span<const uint8_t> bytes)
      : sample_(std::move(sample)), bytes_(bytes) {}
  std::span<const float> samples() const override {
    // The count is of single floats over all channels, not of frames: 7,680 bytes give 1,920
    // values, which is 960 stereo frames.
    return {reinterpret_cast<const float*>(bytes_.data()), bytes_.size() / sizeof(float)};
  }
  std::optional<tavmir_shared_pool::SharedBufferRef> shared_ref() const override { return sample_->share(); }

 private:
  std::shared_ptr<const CaptureAudioSample> sample_;
  std::span<const uint8_t> bytes_;
};

}  // namespace

CaptureVideoSample::CaptureVideoSample(tavmir_shared_pool::SharedBuffer buffer, tavmir_time::Time time, uint32_t width,
                                       uint32_t height, uint32_t bytes_per_row, VideoSampleFormat format,
                                       std::shared_ptr<const FrameHold> hold,
                                       std::optional<tavmir_sample::VideoSampleChanges> changes)
    : hold_(std::move(hold)),
      buffer_(std::move(buffer)),
      time_(time),
      width_(width),
      height_(height),
      bytes_per_row_(bytes_per_row),
      format_(format),
      changes_(changes) {
  // Plane offsets and sizes are handed on as 32-bit numbers. The largest buffer accepted is
  // 4,294,967,295 bytes; one byte more would wrap to 0 in shared_planes().
  if (buffer_.as_slice().size() > std::numeric_limits<uint32_t>::max()) {
    throw tavmir::Error("A frame of 4 GiB or more cannot be described");
  }
}

// shared_from_this() needs the sample to be owned by a shared_ptr already; on one that is not, it
// throws std::bad_weak_ptr. The same holds for the audio sample's data().
std::unique_ptr<tavmir_sample::VideoSampleData> CaptureVideoSample::data() const {
  return std::make_unique<CaptureVideoData>(shared_from_this());
}

const tavmir_shared_pool::SharedBufferRef& CaptureVideoSample::share() const {
  // Both marks before the reference leaves: the frame may go on another thread as soon as
  // it is sent.
  if (hold_) hold_->share();
  return buffer_.share();
}

CaptureAudioSample::CaptureAudioSample(tavmir_shared_pool::SharedBuffer buffer, tavmir_time::Time time,
                                       uint64_t samples, uint32_t channels, uint32_t sample_rate)
    : buffer_(std::move(buffer)), time_(time), samples_(samples), channels_(channels), sample_rate_(sample_rate) {
  // Checked before the size, because the next check divides by the channel count.
  if (channels_ != 1 && channels_ != 2) tavmir::fatal("Unsupported channel layout " + std::to_string(channels_));
  // Dividing the buffer's size, rather than multiplying the frames, keeps a huge frame count from
  // overflowing and passing. For 960 stereo frames the buffer needs 960 × 2 × 4 = 7,680 bytes; a
  // buffer of 7,679 gives 959 and is refused.
  if (samples_ > buffer_.as_slice().size() / (uint64_t{channels_} * sizeof(float))) {
    tavmir::fatal("An audio block of " + std::to_string(samples_) + " frames does not fit in its buffer");
  }
}

tavmir_sample::AudioSampleChannelLayout CaptureAudioSample::channel_layout() const {
  return tavmir_sample::channel_layout_of(channels_);
}

std::unique_ptr<tavmir_sample::AudioSampleData> CaptureAudioSample::data() const {
  // The buffer may be larger than the block, so the span is cut to the frames really held. first()
  // requires that many bytes to exist, which the constructor has checked.
  return std::make_unique<CaptureAudioData>(shared_from_this(),
                                            buffer_.as_slice().first(samples_ * channels_ * sizeof(float)));
}

const tavmir_shared_pool::SharedBufferRef& CaptureAudioSample::share() const { return buffer_.share(); }

}  // namespace tavmir_capture::capture

/*
 * Implements samples whose bytes live in ordinary process memory. The two make functions build the
 * concrete kinds, which callers see only through the VideoSample and AudioSample interfaces. Each
 * data or view object holds a shared_ptr to its sample, so the bytes outlive the caller's own
 * reference to it. None of them offers a pool buffer.
 */
#include "tavmir_sample/memory.hpp"

#include "tavmir_base/error.hpp"

namespace tavmir_sample {

namespace {

// Must be owned by a shared_ptr, as make_memory_video_sample sees to: data() calls
// shared_from_this, which throws std::bad_weak_ptr otherwise.
class MemoryVideoSample final : public VideoSample, public std::enable_shared_from_this<MemoryVideoSample> {
 public:
  MemoryVideoSample(VideoSampleFormat format, std::uint32_t width, std::uint32_t height, Time time,
                    std::vector<VideoSamplePlane> planes, std::shared_ptr<const void> owner)
      : format_(format), width_(width), height_(height), time_(time), planes_(std::move(planes)),
        owner_(std::move(owner)) {}

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  Time time() const override { return time_; }
  std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  class View final : public VideoSampleView {
   public:
    explicit View(std::shared_ptr<const MemoryVideoSample> s) : s_(std::move(s)) {}
    VideoSampleFormat format() const override { return s_->format_; }
    // Copies the list of spans and row sizes, not the bytes they refer to.
    std::vector<VideoSamplePlane> planes() const override { return s_->planes_; }

   private:
    std::shared_ptr<const MemoryVideoSample> s_;
  };
  class Data final : public VideoSampleData {
   public:
    explicit Data(std::shared_ptr<const MemoryVideoSample> s) : s_(std::move(s)) {}
    // The view takes its own reference to the sample, so it stays valid after this data object is
    // gone, as in sample->data()->view().
    std::unique_ptr<VideoSampleView> view() const override { return std::make_unique<View>(s_); }
    // No pool buffer holds these planes, so there is no reference for a packet to send.
    std::optional<VideoSampleSharedPlanes> shared_planes() const override { return std::nullopt; }

   private:
    std::shared_ptr<const MemoryVideoSample> s_;
  };

  VideoSampleFormat format_;
  std::uint32_t width_;
  std::uint32_t height_;
  Time time_;
  // Spans only, without ownership; they stay valid through owner_.
  std::vector<VideoSamplePlane> planes_;
  // Never read, only held: dropping it could free the bytes under planes_. The void type lets any
  // kind of holder serve, and the shared_ptr still runs the right deleter.
  std::shared_ptr<const void> owner_;
};

// Unlike the video kind, owns its values outright, so it needs no separate owner. It too must be
// held by a shared_ptr for data() to work.
class MemoryAudioSample final : public AudioSample, public std::enable_shared_from_this<MemoryAudioSample> {
 public:
  MemoryAudioSample(AudioSampleChannelLayout layout, std::uint32_t rate, Time time, std::uint64_t samples,
                    std::vector<float> values)
      : layout_(std::move(layout)), rate_(rate), time_(time), samples_(samples), values_(std::move(values)) {}

  AudioSampleFormat format() const override { return AudioSampleFormat::PackedF32; }
  std::uint32_t sample_rate() const override { return rate_; }
  AudioSampleChannelLayout channel_layout() const override { return layout_; }
  Time time() const override { return time_; }
  std::uint64_t samples() const override { return samples_; }
  std::unique_ptr<AudioSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  class Data final : public AudioSampleData {
   public:
    explicit Data(std::shared_ptr<const MemoryAudioSample> s) : s_(std::move(s)) {}
    // A span over the sample's vector, which is not changed after construction, so the address is
    // the same on every call.
    std::span<const float> samples() const override { return s_->values_; }
    std::optional<SharedBufferRef> shared_ref() const override { return std::nullopt; }

   private:
    std::shared_ptr<const MemoryAudioSample> s_;
  };

  AudioSampleChannelLayout layout_;
  std::uint32_t rate_;
  Time time_;
  // Frames, not values: 2048 stereo values are 1024 here. make_memory_audio_sample works it out;
  // the constructor takes it as given.
  std::uint64_t samples_;
  std::vector<float> values_;
};

}  // namespace

// Stores the planes as they come, without comparing them with the format or the size, so the
// caller must pass planes that match.
std::shared_ptr<const VideoSample> make_memory_video_sample(VideoSampleFormat format, std::uint32_t width,
                                                            std::uint32_t height, Time time,
                                                            std::vector<VideoSamplePlane> planes,
                                                            std::shared_ptr<const void> owner) {
  return std::make_shared<MemoryVideoSample>(format, width, height, time, std::move(planes), std::move(owner));
}

std::shared_ptr<const AudioSample> make_memory_audio_sample(AudioSampleChannelLayout layout, std::uint32_t sample_rate,
                                                            Time time, std::vector<float> values) {
  const std::uint32_t channels = channel_count(layout);
  // With no channels only an empty block passes, and the modulo by zero is never evaluated.
  // Otherwise the values must divide evenly: 2049 for stereo leave 1 over and throw, 3072 for
  // three channels pass.
  if (channels == 0 ? !values.empty() : values.size() % channels != 0) {
    throw tavmir::Error(fmt::format("{} values are no whole number of frames of {} channels", values.size(), channels));
  }
  // Worked out before the values are moved into the sample below, while their size can still be
  // read. The zero case again keeps the division from running.
  const std::uint64_t samples = channels == 0 ? 0 : values.size() / channels;
  return std::make_shared<MemoryAudioSample>(std::move(layout), sample_rate, time, samples, std::move(values));
}

}  // namespace tavmir_sample

// Samples become FFmpeg frames over their own memory; formats and layouts translate.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "tavmir_base/error.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample_effempeg/audio.hpp"
#include "tavmir_sample_effempeg/video.hpp"

namespace conversion_test {

using tavmir_sample::AudioSampleChannelLayout;
using tavmir_sample::VideoSampleFormat;
using tavmir_sample::VideoSamplePlane;

// Any count of values under any layout, as no well-made sample holds them.
class RawAudio final : public tavmir_sample::AudioSample, public std::enable_shared_from_this<RawAudio> {
 public:
  // Takes the values unchecked, where make_memory_audio_sample throws on a broken frame count.
  // Instances must be held by a shared_ptr, since data() calls shared_from_this.
  RawAudio(AudioSampleChannelLayout layout, std::vector<float> values)
      : layout_(std::move(layout)), values_(std::move(values)) {}
  tavmir_sample::AudioSampleFormat format() const override { return tavmir_sample::AudioSampleFormat::PackedF32; }
  std::uint32_t sample_rate() const override { return 48000; }
  AudioSampleChannelLayout channel_layout() const override { return layout_; }
  tavmir_time::Time time() const override { return {0, 48000}; }
  // Deliberately unrelated to the values: sample_to_frame has to count frames from the values
  // themselves.
  std::uint64_t samples() const override { return 0; }
  std::unique_ptr<tavmir_sample::AudioSampleData> data() const override {
    struct Data final : tavmir_sample::AudioSampleData {
      // Keeps the sample, and so the floats behind the span, alive for as long as the data object
      // is.
      std::shared_ptr<const RawAudio> s;
      std::span<const float> samples() const override { return s->values_; }
      std::optional<tavmir_shared_pool::SharedBufferRef> shared_ref() const override { return std::nullopt; }
    };
    auto data = std::make_unique<Data>();
    data->s = shared_from_this();
    return data;
  }

 private:
  AudioSampleChannelLayout layout_;
  std::vector<float> values_;
};

// Checks a one-plane and a two-plane frame over the same buffer, comparing addresses to prove that
// no bytes were copied.
TEST(VideoFrames, PointAtTheSamplesPlanes) {
  // Room for 1080 rows of 7680 bytes (1920 BGRA pixels of 4 bytes), then 4147200 bytes more in
  // which the NV12 chroma plane starts.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(7680 * 1080 + 7680 * 540);
  const std::span<const std::uint8_t> all(*bytes);
  const auto bgra = tavmir_sample::make_memory_video_sample(VideoSampleFormat::BGRA, 1920, 1080, {3, 30},
                                                            {{all.first(7680 * 1080), 7680}}, bytes);
  const auto frame = tavmir_sample_effempeg::video::sample_to_frame(bgra);
  EXPECT_EQ(frame->format, AV_PIX_FMT_BGRA);
  EXPECT_EQ(frame->width, 1920);
  EXPECT_EQ(frame->height, 1080);
  EXPECT_EQ(frame->data[0], bytes->data());
  EXPECT_EQ(frame->linesize[0], 7680);
  EXPECT_EQ(frame->data[1], nullptr);
  // No buffer reference: FFmpeg does not own the bytes and will not free them with the frame.
  EXPECT_EQ(frame->buf[0], nullptr);
  // The sample's time of {3, 30} must not leak into the frame.
  EXPECT_EQ(frame->pts, AV_NOPTS_VALUE);

  // The width of 1918 differs from both line sizes, and the two line sizes from each other, so a
  // line size worked out from the width would fail. The chroma plane starts at byte 8294400, well
  // past the end of the luma plane at 2073600, so the planes cannot be taken as adjacent either.
  const auto nv12 = tavmir_sample::make_memory_video_sample(
      VideoSampleFormat::NV12, 1918, 1080, {0, 30}, {{all.first(1920 * 1080), 1920}, {all.subspan(7680 * 1080), 1984}},
      bytes);
  const auto planes = tavmir_sample_effempeg::video::sample_to_frame(nv12);
  EXPECT_EQ(planes->format, AV_PIX_FMT_NV12);
  EXPECT_EQ(planes->data[1], bytes->data() + 7680 * 1080);
  EXPECT_EQ(planes->linesize[0], 1920);
  EXPECT_EQ(planes->linesize[1], 1984);
}

// Runs each layout through sample_to_frame, then the two shapes that make_memory_audio_sample
// refuses to build.
TEST(AudioFrames, PackedFloatsInOnePlane) {
  // Frames are values divided by channels: 2048 / 2 and 3072 / 3 both give 1024. The mono case has
  // an odd count, which is still whole frames for one channel.
  const struct {
    AudioSampleChannelLayout layout;
    std::size_t values;
    int samples;
    int channels;
  } cases[] = {{AudioSampleChannelLayout::Stereo{}, 2048, 1024, 2},
               {AudioSampleChannelLayout::Mono{}, 2049, 2049, 1},
               {AudioSampleChannelLayout::Custom{3}, 3072, 1024, 3}};
  for (const auto& c : cases) {
    const auto sample =
        tavmir_sample::make_memory_audio_sample(c.layout, 48000, {0, 48000}, std::vector<float>(c.values, 0.25f));
    const auto frame = tavmir_sample_effempeg::audio::sample_to_frame(sample);
    EXPECT_EQ(frame->nb_samples, c.samples) << c.values;
    EXPECT_EQ(frame->linesize[0], static_cast<int>(c.values * 4));
    // The second data() call makes a new data object, yet its span starts at the same address,
    // because both look into the sample's one vector.
    EXPECT_EQ(reinterpret_cast<const float*>(frame->data[0]), sample->data()->samples().data());
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLT);
    EXPECT_EQ(frame->sample_rate, 48000);
    EXPECT_EQ(frame->ch_layout.nb_channels, c.channels);
    EXPECT_EQ(frame->pts, AV_NOPTS_VALUE);
  }
  // An odd value of a stereo block is left out.
  const auto odd = tavmir_sample_effempeg::audio::sample_to_frame(
      std::make_shared<RawAudio>(AudioSampleChannelLayout::Stereo{}, std::vector<float>(2049)));
  // 2049 / 2 rounds down to 1024.
  EXPECT_EQ(odd->nb_samples, 1024);

  // Zero channels with values present: the frame count would need a division by zero, so the
  // conversion has to throw first.
  const auto silent = std::make_shared<RawAudio>(AudioSampleChannelLayout::Custom{0}, std::vector<float>(4));
  EXPECT_THROW(tavmir_sample_effempeg::audio::sample_to_frame(silent), tavmir::Error);
}

TEST(Translation, FormatsAndLayouts) {
  EXPECT_EQ(tavmir_sample_effempeg::audio::sample_format_from_ffmpeg(AV_SAMPLE_FMT_FLT),
            tavmir_sample::AudioSampleFormat::PackedF32);
  // Planar float has the right value type but one plane per channel, so it is refused like the
  // 16-bit and double formats.
  for (const int format : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_DBL}) {
    // Caught by hand, not with EXPECT_THROW, so that the message can be compared too.
    try {
      tavmir_sample_effempeg::audio::sample_format_from_ffmpeg(format);
      // Reached only when nothing was thrown; the loop still goes on to the other formats.
      ADD_FAILURE() << format;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(e.text(), "Unsupported format");
    }
  }

  // A round trip: count to FFmpeg's layout and back. Six channels have no name of their own here
  // and return as Custom{6}.
  const struct {
    int channels;
    AudioSampleChannelLayout layout;
  } layouts[] = {{1, AudioSampleChannelLayout::Mono{}},
                 {2, AudioSampleChannelLayout::Stereo{}},
                 {6, AudioSampleChannelLayout::Custom{6}}};
  for (const auto& c : layouts) {
    const auto ffmpeg = tavmir_sample_effempeg::audio::ffmpeg_channel_layout(c.channels);
    EXPECT_EQ(tavmir_sample_effempeg::audio::channel_layout_from_ffmpeg(*ffmpeg.get()), c.layout) << c.channels;
  }
  EXPECT_EQ(tavmir_sample_effempeg::audio::ffmpeg_channel_layout(2).description(), "stereo");
  // Zero-initialised, so nb_channels is 0, the largest count that is refused.
  AVChannelLayout none{};
  try {
    tavmir_sample_effempeg::audio::channel_layout_from_ffmpeg(none);
    ADD_FAILURE();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Unsupported channel layout: 0");
  }
}

}  // namespace conversion_test

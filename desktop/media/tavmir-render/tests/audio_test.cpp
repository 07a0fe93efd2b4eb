// The audio renderer and its sources against WAV files made by ffmpeg: block sizes and the
// end, silence, segments inside blocks, the plain sum of layers, seeks, the 48 kHz rule,
// failures that keep the position, the chunks a source keeps, volume, noise cancelling left
// out, an 8 kHz file, and the block operations.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/renderer.hpp"
#include "support.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/process.hpp"

namespace audio_test {

namespace fs = std::filesystem;
using namespace tavmir_render;
using tavmir_render::audio::AudioFrame;
using tavmir_render::audio::AudioRenderer;
using tavmir_render::audio::AudioRendererOptions;
using tavmir_render_tests::error_of;

class AudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavmir_test_support::TempDir();
    // A constant 0.75, and a ramp whose value is the media time in seconds, both 48 kHz.
    make("constant.wav", "0.75", 48000, 2);
    make("ramp.wav", "t", 48000, 12);
    make("low.wav", "0.5", 8000, 1);
  }
  static void TearDownTestSuite() { delete dir_; }
  static void make(const std::string& name, const std::string& expr, int rate, int seconds) {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i",
                                 "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds),
                                 "-c:a", "pcm_f32le", (*dir_ / name).string()});
  }
  static fs::path path(const std::string& name) { return *dir_ / name; }

  static AudioRendererOptions options(std::uint32_t rate = 48000) {
    AudioRendererOptions o;
    o.sample_rate = rate;
    o.rnn_denoiser_model_path = TAVMIR_RNN_MODEL;
    return o;
  }
  static AudioSegment segment(std::optional<fs::path> file, double media, double start, double end,
                              AudioFilters filters = {}) {
    return AudioSegment{std::move(file), media, start, end, filters};
  }
  static std::vector<float> values(const std::shared_ptr<const tavmir_sample::AudioSample>& block) {
    const auto data = block->data()->samples();
    return {data.begin(), data.end()};
  }

  static tavmir_test_support::TempDir* dir_;
};

tavmir_test_support::TempDir* AudioTest::dir_ = nullptr;

TEST_F(AudioTest, BlocksUntilTheEnd) {
  AudioRenderer renderer(options());
  RenderTimeline timeline;  // no audio layers: silence
  std::vector<std::pair<std::int64_t, std::uint64_t>> blocks;
  while (auto block = renderer.render(timeline, 0.5)) {
    blocks.emplace_back((*block)->time().value, (*block)->samples());
    EXPECT_EQ((*block)->time().timescale, 48000);
    EXPECT_EQ((*block)->channel_layout(), tavmir_sample::AudioSampleChannelLayout(tavmir_sample::AudioSampleChannelLayout::Mono{}));
    for (const float v : values(*block)) ASSERT_EQ(v, 0.0f);
  }
  ASSERT_EQ(blocks.size(), 24u);
  EXPECT_EQ(blocks[1], (std::pair<std::int64_t, std::uint64_t>{1024, 1024}));
  EXPECT_EQ(blocks[22], (std::pair<std::int64_t, std::uint64_t>{22528, 1024}));
  EXPECT_EQ(blocks[23], (std::pair<std::int64_t, std::uint64_t>{23552, 448}));
  EXPECT_FALSE(renderer.render(timeline, 0.5));
  // 1.00001 s rounds to the position itself: nothing.
  renderer.seek(1.0);
  EXPECT_FALSE(renderer.render(timeline, 1.00001));
  // Seeks: below 0 is 0 with a warning.
  tavmir_test_log::Capture log;
  renderer.seek(-1.0);
  EXPECT_EQ(renderer.position(), (tavmir_time::Time{0, 48000}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Time must be >= 0 for audio decoding, but received -1"});
  renderer.seek(1.5);
  EXPECT_EQ(renderer.position(), (tavmir_time::Time{72000, 48000}));
}

TEST_F(AudioTest, SegmentsLandAtTheirOffsetsAndLayersAdd) {
  AudioRenderer renderer(options());
  RenderTimeline timeline;
  // A segment starting at 10 s (frame 480 000), 2 s into the ramp; beside it a layer of two
  // adjacent segments inside one block, and a segment without a file.
  timeline.audio = {
      AudioLayer{"Microphone:0", {segment(path("ramp.wav"), 2.0, 10.0, 12.0)}},
      AudioLayer{"Microphone:1",
                 {segment(path("constant.wav"), 0, 10.005, 10.01), segment(path("constant.wav"), 0, 10.01, 10.015),
                  segment(std::nullopt, 0, 10.015, 12)}},
  };
  renderer.seek(479232.0 / 48000);
  const auto first = values(*renderer.render(timeline, 12.0));
  const auto second = values(*renderer.render(timeline, 12.0));
  ASSERT_EQ(first.size(), 1024u);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(first[i], 0.0f) << i;
  EXPECT_NEAR(first[768], 2.0f, 1e-6);
  EXPECT_NEAR(first[769] - first[768], 1.0f / 48000, 1e-6);
  // 10.005 s is frame 480 240 (offset 1008 of the first block): both layers added there.
  EXPECT_NEAR(first[1008], 2.0f + 240.0f / 48000 + 0.75f, 1e-5);
  // The next block goes on without a gap, and both adjacent segments cover their frames.
  EXPECT_NEAR(second[0] - first[1023], 1.0f / 48000, 1e-6);
  for (int i = 0; i < 464; ++i) ASSERT_NEAR(second[i] - (2.0f + (256.0f + i) / 48000), 0.75f, 1e-5) << i;
  EXPECT_NEAR(second[464], 2.0f + 720.0f / 48000, 1e-5);

  // Two overlapping layers of 0.75 add up to 1.5: no clamping.
  RenderTimeline overlap;
  overlap.audio = {AudioLayer{"Microphone:0", {segment(path("constant.wav"), 0, 0, 1)}},
                   AudioLayer{"Unknown:0", {segment(path("constant.wav"), 0, 0, 1)}}};
  AudioRenderer sum(options());
  const auto mixed = values(*sum.render(overlap, 1.0));
  EXPECT_EQ(mixed[100], 1.5f);
}

TEST_F(AudioTest, TheChunksOfASource) {
  AudioRenderer renderer(options());
  RenderTimeline timeline;
  timeline.audio = {AudioLayer{"Microphone:0", {segment(path("ramp.wav"), 0.5, 0, 10)}}};
  // The chain seeks once (2000 frames before 0.5 s into the media) and then serves the
  // following blocks by reading on.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(renderer.render(timeline, 10.0));
  const auto source = renderer.source_of(path("ramp.wav"));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->chain_seeks(), 1u);
  const auto reads = source->chain_reads();
  // The same range again: the kept chunks serve it.
  renderer.seek(19 * 1024.0 / 48000);
  const auto again = values(*renderer.render(timeline, 10.0));
  EXPECT_EQ(source->chain_seeks(), 1u);
  EXPECT_EQ(source->chain_reads(), reads);
  EXPECT_NEAR(again[0], 0.5f + 19 * 1024.0f / 48000, 1e-6);
  // Before the oldest kept chunk: a miss, the chain seeks again.
  renderer.seek(0);
  const auto start = values(*renderer.render(timeline, 10.0));
  EXPECT_EQ(source->chain_seeks(), 2u);
  EXPECT_NEAR(start[0], 0.5f, 1e-6);
  // Another volume for the same range: the chunks are read again at gain 10^(10 / 10).
  timeline.audio[0].segments[0].filters.volume = 10;
  renderer.seek(0);
  const auto louder = values(*renderer.render(timeline, 10.0));
  EXPECT_EQ(source->chain_seeks(), 3u);
  EXPECT_NEAR(louder[0], 5.0f, 1e-5);
}

TEST_F(AudioTest, ShortMediaLowRatesAndNoiseCancellingLeftOut) {
  tavmir_test_log::Capture log;
  RenderTimeline timeline;
  // The 8 kHz file (1 s) decodes in blocks larger than a chain's buffer; past its end, silence.
  timeline.audio = {AudioLayer{"Microphone:0", {segment(path("low.wav"), 0, 0, 2, AudioFilters{0, NoiseCancellingMode::Auto, 0.5f})}}};
  AudioRendererOptions o = options();
  o.noise_cancelling = false;
  AudioRenderer renderer(o);
  std::vector<float> all;
  while (auto block = renderer.render(timeline, 2.0)) {
    const auto v = values(*block);
    all.insert(all.end(), v.begin(), v.end());
  }
  ASSERT_EQ(all.size(), 96000u);
  EXPECT_NEAR(all[24000], 0.5f, 1e-3);
  EXPECT_NEAR(all[47000], 0.5f, 1e-3);
  EXPECT_EQ(all[50000], 0.0f);
  EXPECT_EQ(all[95999], 0.0f);
  int unfiltered = 0;
  for (const auto& m : log.messages()) unfiltered += m.starts_with("Noise cancelling is not available") ? 1 : 0;
  EXPECT_EQ(unfiltered, 1);
}

TEST_F(AudioTest, NoiseCancellingRunsTheRecurrentDenoiserWithoutTheArchive) {
  tavmir_test_log::Capture log;
  RenderTimeline timeline;
  timeline.audio = {AudioLayer{"Microphone:0", {segment(path("ramp.wav"), 0, 0, 1, AudioFilters{0, NoiseCancellingMode::Quality, 1.0f})}}};
  AudioRenderer renderer(options());
  std::vector<float> all;
  for (int i = 0; i < 4; ++i) {
    const auto v = values(*renderer.render(timeline, 1.0));
    all.insert(all.end(), v.begin(), v.end());
  }
  bool changed = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(std::isfinite(all[i]));
    changed = changed || std::abs(all[i] - static_cast<float>(i) / 48000) > 1e-3f;
  }
  EXPECT_TRUE(changed);
  int fallbacks = 0;
  for (const auto& m : log.messages()) fallbacks += m == "DeepFilterNet model archive is not available, using NnNoiseless" ? 1 : 0;
  EXPECT_EQ(fallbacks, 1);
}

TEST_F(AudioTest, FailuresKeepThePosition) {
  // Only 48 kHz chains: silence renders, the first segment with a file fails, again and again.
  AudioRenderer renderer(options(44100));
  RenderTimeline timeline;
  timeline.audio = {AudioLayer{"Microphone:0", {segment(std::nullopt, 0, 0, 0.05), segment(path("constant.wav"), 0, 0.05, 1)}}};
  ASSERT_TRUE(renderer.render(timeline, 1.0));
  ASSERT_TRUE(renderer.render(timeline, 1.0));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of([&] { renderer.render(timeline, 1.0); }),
              "Failed to render audio frame: AudioGraph only supports 48kHz sample rate, because the noise removal "
              "filter currently only supports 48kHz");
    EXPECT_EQ(renderer.position().value, 2048);
  }
  // A file that is not there fails the same way, with the decoder's error.
  AudioRenderer missing(options());
  timeline.audio[0].segments[1].path = path("missing.wav");
  missing.seek(0.05);
  EXPECT_EQ(error_of([&] { missing.render(timeline, 1.0); }),
            "Failed to render audio frame: Input file does not exist");
  EXPECT_EQ(missing.position().value, 2400);
}

TEST(AudioFrames, CopyAndAdd) {
  AudioFrame block = AudioFrame::zeroed(1024, 1);
  AudioFrame part = AudioFrame::zeroed(448, 1);
  AudioFrame stereo = AudioFrame::zeroed(448, 2);
  for (float& v : part.values_mut()) v = 0.25f;
  EXPECT_EQ(error_of([&] { block.add(part); }), "Cannot add audio frames with different sample counts. Self 1024 other 448");
  EXPECT_EQ(error_of([&] { part.add(stereo); }), "Cannot add audio frames with different channel counts. Self 1 other 2");
  EXPECT_EQ(error_of([&] { block.copy_from(stereo, 0, 1); }), "Cannot copy audio frames with different channel counts");
  EXPECT_EQ(error_of([&] { block.copy_from(part, 600, 448); }), "Cannot copy audio frame that exceeds the destination frame");
  EXPECT_EQ(error_of([&] { block.copy_from(part, 0, 449); }),
            "Cannot copy audio frame that exceeds the source frame: self 449 - other: 448");
  for (const float v : block.values()) ASSERT_EQ(v, 0.0f);  // failures change nothing
  block.copy_from(part, 576, 448);
  EXPECT_EQ(block.values()[575], 0.0f);
  EXPECT_EQ(block.values()[576], 0.25f);
  EXPECT_EQ(block.values()[1023], 0.25f);
  AudioFrame other = AudioFrame::zeroed(1024, 1);
  for (float& v : other.values_mut()) v = 2.0f;
  block.add(other);
  EXPECT_EQ(block.values()[1023], 2.25f);
}

}  // namespace audio_test

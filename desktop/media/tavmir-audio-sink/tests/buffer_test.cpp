/*
 * Pushes samples into an audio buffer and checks what comes back out: whole blocks in push order,
 * conversion to the output's rate and layout, a refused change of rate, and a bound on what is
 * held. The samples are ramps, so a value read back tells which frame of which push it was. Each
 * test makes its own buffer, and nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavmir_audio_buffer/buffer.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"

namespace buffer_test {

using tavmir_audio_buffer::AudioBuffer;
using tavmir_sample::AudioSampleChannelLayout;

// Frame i holds start + i / 100000, so frame 599 of a sample starting at 0 reads 0.00599. Every
// sample is stamped with time zero, whatever was pushed before it.
std::shared_ptr<const tavmir_sample::AudioSample> mono(std::uint32_t rate, std::size_t frames, float start = 0) {
  std::vector<float> values(frames);
  for (std::size_t i = 0; i < frames; ++i) values[i] = start + static_cast<float>(i) / 100000.0f;
  return tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout(AudioSampleChannelLayout::Mono{}), rate,
                                                 tavmir_time::Time{0, static_cast<std::int32_t>(rate)}, std::move(values));
}

std::size_t read(AudioBuffer& buffer, std::size_t n, std::vector<float>* out = nullptr) {
  // The count returned, not the size of the span, says how much is sound; the filler of -7 lies
  // outside the ramps and is cut off before the caller sees it.
  std::vector<float> values(n, -7.0f);
  std::size_t got = buffer.read(values);
  if (out) *out = std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(got));
  return got;
}

TEST(AudioBuffer, HandsOutWholeBlocksInPushOrder) {
  AudioBuffer buffer(48000, 1);
  EXPECT_EQ(read(buffer, 600), 0u) << "nothing before a push";
  buffer.push(mono(48000, 1000));
  EXPECT_EQ(read(buffer, 600), 0u) << "less than one block of 1024";
  buffer.push(mono(48000, 24, 0.01f));
  std::vector<float> first, rest;
  EXPECT_EQ(read(buffer, 600, &first), 600u);
  // The 1000 and 24 frames together fill one block of 1024, so 1024 - 600 = 424 values are left.
  // The last of them is frame 23 of the second push.
  EXPECT_EQ(read(buffer, 600, &rest), 424u);
  EXPECT_NEAR(first[0], 0.0f, 1e-6);
  EXPECT_NEAR(first[599], 599 / 100000.0f, 1e-6);
  EXPECT_NEAR(rest[423], 0.01f + 23 / 100000.0f, 1e-6);

  // A read that ends exactly at a block's end starts the next read with the next block.
  buffer.push(mono(48000, 2048, 0.5f));
  std::vector<float> whole, next;
  EXPECT_EQ(read(buffer, 1024, &whole), 1024u);
  EXPECT_EQ(read(buffer, 4096, &next), 1024u);
  EXPECT_NEAR(next[0], 0.5f + 1024 / 100000.0f, 1e-6);
}

TEST(AudioBuffer, ConvertsToTheOutputsRateAndLayout) {
  AudioBuffer buffer(48000, 2);
  buffer.push(mono(44100, 4410));
  ASSERT_TRUE(buffer.audio_pipeline());
  EXPECT_EQ(buffer.audio_pipeline()->source_arguments(),
            "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=stereo");
  EXPECT_EQ(buffer.audio_pipeline()->output_capacity(1000), 1098);
  // 4410 frames at 44100 Hz become about 4800 at 48000 Hz. Four blocks of 1024 stereo frames take
  // 4096 of them, and the rest waits for a fifth block.
  EXPECT_EQ(read(buffer, 100000), 8192u) << "four stereo blocks of 2048 values out of 0.1 s";

  AudioBuffer slower(32000, 1);
  slower.push(mono(44100, 100));
  // Going down in rate, the capacity stays at the input's 1000 frames, although 32000 / 44100 of
  // them is only about 726.
  EXPECT_EQ(slower.audio_pipeline()->output_capacity(1000), 1000);
}

TEST(AudioBuffer, RefusesAnotherRateAfterTheFirstAndKeepsWhatItHas) {
  AudioBuffer buffer(48000, 1);
  buffer.push(mono(48000, 1024));
  EXPECT_EQ(tavmir_test_support::error_of([&] { buffer.push(mono(44100, 1024)); }), "unable to resample audio");
  EXPECT_EQ(read(buffer, 2048), 1024u);
}

TEST(AudioBuffer, KeepsAtMostTwoSeconds) {
  tavmir_test_log::Capture log;
  AudioBuffer buffer(48000, 1);
  // Thirty pushes of 0.1 s make 3 s, one more than may stay. Push i starts at the value i, so the
  // whole part of a value names its push.
  for (int i = 0; i < 30; ++i) buffer.push(mono(48000, 4800, static_cast<float>(i)));
  std::vector<float> all, chunk;
  std::size_t total = 0;
  for (std::size_t got; (got = read(buffer, 48000, &chunk)) > 0;) {
    total += got;
    // Only the last chunk that held anything is kept, which is enough to look at the newest value.
    all = chunk;
  }
  ASSERT_FALSE(all.empty());
  EXPECT_LE(total, 96000u);
  EXPECT_GE(total, 96000u - 1024u);
  // The newest sound stays (but for the part of a block that has not filled yet).
  EXPECT_GT(all.back(), 29.0f);
  bool warned = false;
  for (const auto& m : log.messages()) warned = warned || m.find("Audio buffer is full") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace buffer_test

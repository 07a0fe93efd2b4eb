/*
 * Checks VolumeAudioFilter against in-memory sources: the gain computed from a volume value, the
 * moment a new gain takes effect, and the passing on of end, errors and seeks. VectorSource
 * supplies real samples, ScriptedSource supplies failures and a block that claims too much.
 */
#include "tavmir_audio_filter_volume/volume.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tavmir_audio_filter_testing/sources.hpp"
#include "tavmir_base/error.hpp"

namespace volume_test {

using tavmir_audio_filter::Block;
using tavmir_audio_filter_testing::ScriptedSource;
using tavmir_audio_filter_testing::VectorSource;
using tavmir_audio_filter_volume::VolumeAudioFilter;

TEST(VolumeAudioFilter, ScalesByTenToTheValueOverTen) {
  // Six samples make three stereo frames. The NaN and -0.0 are there for the untouched cases,
  // where even a multiplication by one might not keep each bit.
  const std::vector<float> input = {0.5f, -0.25f, 1.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f, 3e-8f};
  struct Case {
    float value;
    float gain;
    bool untouched;  // the samples pass bit for bit
  };
  // Gains between 0.999 and 1.001 leave the samples alone: 0.004 gives 10^0.0004 = 1.00092, inside
  // the band, while 0.005 gives 1.00115 and scales.
  const Case cases[] = {{0.0f, 1.0f, true},       {0.004f, 1.00092f, true}, {-0.004f, 0.99908f, true},
                        {10.0f, 10.0f, false},    {-10.0f, 0.1f, false},    {6.0f, 3.98107f, false},
                        {0.005f, 1.00115f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto filter = std::make_shared<VolumeAudioFilter>(std::make_shared<VectorSource>(input, 2, 64));
    filter->set_volume_db(c.value);
    EXPECT_NEAR(filter->gain(), c.gain, 1e-5f);
    std::vector<float> out(16);
    ASSERT_EQ(filter->read(2, out), (Block{0, 3}));
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (c.untouched) {
        // Compared as integers because a NaN never equals itself and -0.0 equals 0.0 as floats.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(input[i])) << i;
      } else if (!std::isnan(input[i])) {
        EXPECT_FLOAT_EQ(out[i], input[i] * filter->gain()) << i;
      }
    }
  }
  // A value of 10 turns 0.5 into exactly 5.0: nothing clips.
  auto loud = std::make_shared<VolumeAudioFilter>(std::make_shared<VectorSource>(std::vector<float>{0.5f}, 1, 1));
  loud->set_volume_db(10.0f);
  std::vector<float> out(1);
  loud->read(1, out);
  EXPECT_EQ(out[0], 5.0f);
}

// Eight samples in packets of four give two blocks: the first at the initial gain of 1, the second
// wholly at 10^-1 = 0.1.
TEST(VolumeAudioFilter, AGainSetBetweenReadsAppliesToTheWholeNextBlock) {
  auto filter = std::make_shared<VolumeAudioFilter>(std::make_shared<VectorSource>(std::vector<float>(8, 1.0f), 1, 4));
  std::vector<float> out(4);
  filter->read(1, out);
  EXPECT_EQ(out, std::vector<float>(4, 1.0f));
  filter->set_volume_db(-10.0f);
  filter->read(1, out);
  EXPECT_EQ(out, std::vector<float>(4, filter->gain()));
}

TEST(VolumeAudioFilter, PassesTheSourcesEndErrorsAndSeeks) {
  auto source = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Step>{
      ScriptedSource::fail("broken packet"), ScriptedSource::data(0, 9), ScriptedSource::end()});
  VolumeAudioFilter filter(source);
  // The gain has to lie away from 1, since near 1 read returns the block before it checks the
  // size.
  filter.set_volume_db(10.0f);
  std::vector<float> out(8);
  EXPECT_THROW(filter.read(1, out), tavmir::Error);
  // A block claiming more frames than the buffer holds is refused before any scaling.
  EXPECT_THROW(filter.read(1, out), tavmir::Error);
  EXPECT_EQ(filter.read(1, out), std::nullopt);

  filter.seek(42);
  EXPECT_EQ(source->seeks, std::vector<std::int64_t>{42});
  source->seek_error = "no seeking";
  EXPECT_THROW(filter.seek(7), tavmir::Error);
  EXPECT_FLOAT_EQ(filter.gain(), 10.0f);
}

}  // namespace volume_test

// Samples: retiming, the peak of a block, frames copied into a pool buffer, and the debug
// line of a frame.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "tavmir_sample/memory.hpp"
#include "tavmir_test_support/shm.hpp"

namespace tavmir_sample {
namespace sample_test {

using tavmir_shared_pool::SharedPool;
using tavmir_shared_pool::SharedPoolConfig;
using tavmir_test_support::PoolTest;

// Builds a sample in memory from (size, bytes per row) pairs, one for each plane. The planes lie
// back to back in one block filled with 1, 2, 3 and so on, going from 255 to 0. For {{100, 10},
// {50, 10}} the block has 150 bytes and the second plane starts at offset 100 with the value 101.
std::shared_ptr<const VideoSample> frame(VideoSampleFormat format, std::uint32_t w, std::uint32_t h, Time time,
                                         std::vector<std::pair<std::size_t, std::uint32_t>> layout) {
  std::size_t total = 0;
  for (auto [size, bpr] : layout) total += size;
  // Allocated at full size before any span is taken, because growing the vector later could move
  // its bytes and leave the spans dangling. The shared pointer goes to the sample together with
  // the planes that point into it.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(total);
  std::iota(bytes->begin(), bytes->end(), std::uint8_t{1});
  std::vector<VideoSamplePlane> planes;
  std::size_t offset = 0;
  for (auto [size, bpr] : layout) {
    planes.push_back({std::span<const std::uint8_t>(*bytes).subspan(offset, size), bpr});
    offset += size;
  }
  return make_memory_video_sample(format, w, h, time, std::move(planes), bytes);
}

// Spans have no equality operator, so contents are copied into vectors to be compared; comparing
// data() pointers instead tells whether two planes are the same memory.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Samples, RetimingWrapsWithoutCopying) {
  auto source = frame(VideoSampleFormat::BGRA, 2, 1, {5, 1000}, {{8, 8}});
  // Wraps a sample that is itself a wrapper: the outermost time must win, and the inner wrapper
  // must keep its own.
  auto once = retime_video_sample(source, {7, 1000});
  auto twice = retime_video_sample(once, {9, 90000});
  EXPECT_EQ(twice->time(), (Time{9, 90000}));
  EXPECT_EQ(once->time(), (Time{7, 1000}));
  EXPECT_EQ(twice->width(), 2u);
  EXPECT_EQ(twice->height(), 1u);
  const auto plane = twice->data()->view()->planes().at(0);
  // Equal addresses show that two layers of retiming still lead to the source's own bytes.
  EXPECT_EQ(plane.data.data(), source->data()->view()->planes().at(0).data.data());
  EXPECT_EQ(plane.bytes_per_row, 8u);
  // The wrapped sample lives as long as its wrapper, and its views as long as they do.
  std::weak_ptr<const VideoSample> weak = source;
  // The owners are dropped one by one: first only the outer wrapper holds the chain, then only the
  // view. The source must survive until the view goes too. Byte 7 reads 8 because the filling
  // starts at 1.
  source.reset();
  once.reset();
  auto view = twice->data()->view();
  twice.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(view->planes().at(0).data[7], 8);
  view.reset();
  EXPECT_TRUE(weak.expired());

  // Two values in stereo make one sample for each channel, hence samples() is 1. The peak is 0.5,
  // from the magnitude of -0.5, and must come through both wrappers unchanged.
  auto block = make_memory_audio_sample(AudioSampleChannelLayout::Stereo{}, 48000, {0, 48000}, {-0.5f, 0.25f});
  auto moved = retime_audio_sample(retime_audio_sample(block, {1, 48000}), {480, 48000});
  EXPECT_EQ(moved->time(), (Time{480, 48000}));
  EXPECT_EQ(moved->peak(), 0.5f);
  EXPECT_EQ(moved->samples(), 1u);
  EXPECT_EQ(moved->sample_rate(), 48000u);
  EXPECT_EQ(moved->channel_layout(), AudioSampleChannelLayout(AudioSampleChannelLayout::Stereo{}));
}

// An empty block and one of nothing but NaN both peak at 0, and a NaN beside 0.1 is passed over. A
// NaN that leaked into the result would fail the comparison, since NaN equals nothing.
TEST(Samples, PeakIsTheLargestMagnitudeAndIgnoresNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<std::vector<float>, float> cases[] = {
      {{-0.5f, 0.25f}, 0.5f}, {{}, 0.0f}, {{nan, 0.1f}, 0.1f}, {{nan}, 0.0f}, {{0.0f, -0.0f}, 0.0f}};
  for (const auto& [values, peak] : cases) {
    EXPECT_EQ(make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, 8000, {0, 8000}, values)->peak(), peak);
  }
  // One and two channels map to the named layouts; six has no name here and becomes Custom with
  // its count.
  EXPECT_EQ(channel_count(channel_layout_of(1)), 1u);
  EXPECT_EQ(channel_layout_of(2), AudioSampleChannelLayout(AudioSampleChannelLayout::Stereo{}));
  EXPECT_EQ(channel_layout_of(6), AudioSampleChannelLayout(AudioSampleChannelLayout::Custom{6}));
  // A single value cannot fill a stereo pair, so the block is refused when it is made.
  EXPECT_THROW(make_memory_audio_sample(AudioSampleChannelLayout::Stereo{}, 8000, {0, 8000}, {1.0f}), std::exception);
}

using SharedFrames = PoolTest;

TEST_F(SharedFrames, PlanesAreCopiedOnceBackToBack) {
  SharedPool pool(SharedPoolConfig{"capture-test"});
  track(pool.scope());
  // A 10 x 10 NV12 picture: 10 x 10 = 100 bytes of luma, then 5 rows of 10 bytes of interleaved
  // chroma, 150 bytes in all.
  auto source = frame(VideoSampleFormat::NV12, 10, 10, {3, 30}, {{100, 10}, {50, 10}});
  auto shared = SharedVideoSample::from_planes(source, pool);
  const auto planes = shared->data()->shared_planes();
  ASSERT_TRUE(planes);
  EXPECT_EQ(planes->format, VideoSampleFormat::NV12);
  EXPECT_EQ(planes->shared_ref.size, tavmir_shared_pool::size_class(150));  // its class
  EXPECT_EQ(planes->shared_ref.scope, pool.scope());
  // The entries are offset, size and bytes per row. A buffer's size is that of its class and not
  // of the picture, so the extent of the planes has to be read from this table.
  EXPECT_EQ(planes->planes, (std::vector<VideoSamplePacketSharedDataPlane>{{0, 100, 10}, {100, 50, 10}}));
  EXPECT_EQ(shared->time(), (Time{3, 30}));
  EXPECT_EQ(shared->width(), 10u);
  auto view = shared->data()->view();
  const auto copied = view->planes();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(bytes_of(copied[0].data), bytes_of(source->data()->view()->planes()[0].data));
  EXPECT_EQ(bytes_of(copied[1].data), bytes_of(source->data()->view()->planes()[1].data));
  // The second plane starts exactly where the first ends, with no padding between them.
  EXPECT_EQ(copied[1].data.data(), copied[0].data.data() + 100);
  // A frame that is in a pool buffer already is the same sample.
  EXPECT_EQ(SharedVideoSample::from_planes(shared, pool), shared);
  // Copying into the pool does not turn the source into a shared sample; it still reports no
  // shared planes.
  EXPECT_FALSE(source->data()->shared_planes());
}

// Planes that claim 4 GiB together: refused before anything is read or allocated.
class HugeFrame final : public VideoSample, public VideoSampleData, public VideoSampleView {
 public:
  // 65536 x 16384 pixels x 4 bytes is 4 GiB, so the claimed size agrees with the planes below.
  std::uint32_t width() const override { return 65536; }
  std::uint32_t height() const override { return 16384; }
  Time time() const override { return {}; }
  // One class without state plays sample, data and view, so each call can simply hand out a fresh
  // object.
  std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<HugeFrame>(); }
  std::unique_ptr<VideoSampleView> view() const override { return std::make_unique<HugeFrame>(); }
  std::optional<VideoSampleSharedPlanes> shared_planes() const override { return std::nullopt; }
  VideoSampleFormat format() const override { return VideoSampleFormat::BGRA; }
  std::vector<VideoSamplePlane> planes() const override {
    static const std::uint8_t byte = 0;
    // Two planes of 2^31 bytes add up to 2^32 = 4294967296, one more than 32 bits can hold. Only
    // one byte really exists behind them, so the refusal has to come from the sizes alone. That
    // byte is static so that its address stays valid after the call returns.
    return {{{&byte, std::size_t{1} << 31}, 0}, {{&byte, std::size_t{1} << 31}, 0}};
  }
};

TEST_F(SharedFrames, FailuresLeaveTheSourceAsItWas) {
  auto source = frame(VideoSampleFormat::RGBA, 1, 1, {1, 1}, {{4, 4}});
  try {
    // The pool is made inside the try block, so the refusal is caught whether the constructor or
    // the copy raises it. The next line is reached only if nothing was thrown.
    SharedVideoSample::from_planes(source, SharedPool(SharedPoolConfig{"bad_scope"}));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Scope cannot contain '_'");
  }
  EXPECT_EQ(bytes_of(source->data()->view()->planes()[0].data), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  SharedPool pool(SharedPoolConfig{"capture-test"});
  track(pool.scope());
  try {
    SharedVideoSample::from_planes(std::make_shared<HugeFrame>(), pool);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "The frame's planes hold 4294967296 bytes, more than a shared buffer's plane table can describe "
                 "(4 GiB less one byte)");
  }
}

TEST(Samples, DebugLines) {
  const Time time{5'000'000, 1'000'000'000};
  // 1920 pixels x 4 bytes = 7680 bytes per row, and 7680 x 1080 rows = 8294400 bytes.
  auto hd = frame(VideoSampleFormat::BGRA, 1920, 1080, time, {{8'294'400, 7680}});
  EXPECT_EQ(hd->debug_text(),
            "VideoSample: width=1920, height=1080, time=Time { value: 5000000, timescale: 1000000000 }, format=BGRA, "
            "planes=[VideoSamplePlane { data.len(): 8294400, bytes_per_row: 7680 }]");
  auto nv12 = frame(VideoSampleFormat::NV12, 4, 2, time, {{8, 4}, {4, 4}});
  EXPECT_EQ(nv12->debug_text(),
            "VideoSample: width=4, height=2, time=Time { value: 5000000, timescale: 1000000000 }, format=NV12, "
            "planes=[VideoSamplePlane { data.len(): 8, bytes_per_row: 4 }, "
            "VideoSamplePlane { data.len(): 4, bytes_per_row: 4 }]");
  // debug_print adds a line end that debug_text does not have. The retimed wrapper prints its own
  // time, 1/2, with the size, format and planes of the sample it wraps.
  testing::internal::CaptureStdout();
  retime_video_sample(nv12, {1, 2})->debug_print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VideoSample: width=4, height=2, time=Time { value: 1, timescale: 2 }, format=NV12, "
            "planes=[VideoSamplePlane { data.len(): 8, bytes_per_row: 4 }, "
            "VideoSamplePlane { data.len(): 4, bytes_per_row: 4 }]\n");
}

}  // namespace sample_test
}  // namespace tavmir_sample

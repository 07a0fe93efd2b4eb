// Packets: samples from pool buffers cross as references and are held while the rebuilt
// sample lives, read from the buffer's descriptor and never mapped; other samples cross
// inline. Packets whose data does not hold what they claim are refused before a byte is read,
// and a buffer that its sender shrinks is a failed read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "tavmir_sample/memory.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"
#include "tavmir_test_support/errors.hpp"

namespace tavmir_sample {
namespace packet_test {

using namespace std::chrono_literals;
using tavmir_shared_pool::ConsumerPool;
using tavmir_shared_pool::SharedBuffer;
using tavmir_shared_pool::SharedPool;
using tavmir_shared_pool::SharedPoolConfig;
using tavmir_test_support::ManualClock;
using tavmir_test_support::PoolTest;

using tavmir_test_support::error_of;

nlohmann::json json_of(const auto& packet) { return tavmir_serde::to_json_value(packet).get(); }

// Through the text a service message carries.
template <class Packet>
Packet over_the_wire(const Packet& packet) {
  // Writing and parsing real text shows that a packet survives the trip, which handing over the
  // object would not.
  return tavmir_serde::json_reader::from_str<Packet>(tavmir_serde::value_to_text(json_of(packet)));
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A block whose values lie in a pool buffer, as the microphone capture makes them.
class PoolAudio final : public AudioSample, public std::enable_shared_from_this<PoolAudio> {
 public:
  // Takes over the buffer, so a caller that needs its reference afterwards must fetch it first.
  PoolAudio(SharedBuffer buffer, std::uint64_t frames) : buffer_(std::move(buffer)), frames_(frames) {}
  AudioSampleFormat format() const override { return AudioSampleFormat::PackedF32; }
  std::uint32_t sample_rate() const override { return 48000; }
  AudioSampleChannelLayout channel_layout() const override { return AudioSampleChannelLayout::Stereo{}; }
  Time time() const override { return {480, 48000}; }
  std::uint64_t samples() const override { return frames_; }
  std::unique_ptr<AudioSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  class Data final : public AudioSampleData {
   public:
    explicit Data(std::shared_ptr<const PoolAudio> s) : s_(std::move(s)) {}
    std::span<const float> samples() const override {
      auto bytes = s_->buffer_.as_slice();
      // Covers the whole buffer, which may be longer than the block. from_sample does not get this
      // far, since it takes shared_ref() when there is one.
      return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / 4};
    }
    // This is what makes from_sample send a reference instead of the values.
    std::optional<SharedBufferRef> shared_ref() const override { return s_->buffer_.ref(); }

   private:
    std::shared_ptr<const PoolAudio> s_;
  };
  SharedBuffer buffer_;
  std::uint64_t frames_;
};

using Packets = PoolTest;

// Follows one frame from the sender's pool through a packet to a receiver, and then shows with a
// manual clock that the sender gets the buffer back once the last holder is gone.
TEST_F(Packets, AFrameInAPoolBufferIsHeldWhileItLives) {
  constexpr std::size_t kBytes = 1920 * 1080 * 4;
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-test", 100}, clock.clock());
  track(pool.scope());
  ConsumerPool consumer;
  VideoSamplePacket packet;
  std::vector<std::uint8_t> pixels(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  {
    // A separate copy, so `pixels` stays as the reference to compare with.
    auto owner = std::make_shared<std::vector<std::uint8_t>>(pixels);
    // The memory sample has no shared planes, so from_planes copies it into the pool's first
    // buffer, index 0.
    auto shared = SharedVideoSample::from_planes(
        make_memory_video_sample(VideoSampleFormat::BGRA, 1920, 1080, {5, 1000}, {{*owner, 7680}}, owner), pool);
    packet = VideoSamplePacket::from_sample(*shared);
  }  // the sender is done with it
  const auto ref = std::get<VideoSamplePacketData::Shared>(packet.data.value).shared_ref;
  const auto json = json_of(packet);
  EXPECT_EQ(json["data"].size(), 1u);
  // The size is that of the buffer, not of the frame: 8294400 bytes of pixels lie in a payload of
  // 8388604, which with the 4 version bytes before it makes 8 MiB.
  EXPECT_EQ(json["data"]["Shared"], nlohmann::json::parse(R"({"format":"BGRA","planes":[{"bytes_per_row":7680,
      "offset":0,"size":8294400}],"shared_ref":{"index":0,"scope":")" + pool.scope() +
                                                          R"(","size":8388604,"version":0}})"));
  EXPECT_EQ(json["time"], nlohmann::json::parse(R"({"timescale":1000,"value":5})"));

  // The receiver has just the parsed text and its own ConsumerPool, as another process would.
  auto rebuilt = over_the_wire(packet).into_sample(consumer);
  EXPECT_EQ(rebuilt->width(), 1920u);
  EXPECT_EQ(rebuilt->time(), (Time{5, 1000}));
  // The data and view objects are gone after this line; the spans stay valid because they point
  // into memory held by `rebuilt`.
  const auto planes = rebuilt->data()->view()->planes();
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(planes[0].bytes_per_row, 7680u);
  EXPECT_TRUE(bytes_of(planes[0].data) == pixels);
  // A reader that copies the frame reads it straight from the buffer: rows 2 and 3, their
  // first 8 bytes, through the same view.
  std::vector<std::uint8_t> rows(16);
  auto view = rebuilt->data()->view();
  EXPECT_EQ(view->plane_layouts()[0].size, kBytes);
  // Copying starts at the plane's first row and packs the rows: output bytes 0 to 7 come from
  // pixel offset 0, and bytes 8 to 15 from offset 7680, one stride further on.
  view->copy_rows(0, 8, 2, rows);
  EXPECT_TRUE(std::equal(rows.begin(), rows.begin() + 8, pixels.begin()));
  EXPECT_TRUE(std::equal(rows.begin() + 8, rows.end(), pixels.begin() + 7680));
  // The view owns a pointer to the sample. Unless it is dropped here, the buffer would still be
  // held after the resets below.
  view.reset();
  EXPECT_EQ(rebuilt->data()->shared_planes()->shared_ref, ref);
  // Passed on, it is the same reference again.
  EXPECT_EQ(std::get<VideoSamplePacketData::Shared>(VideoSamplePacket::from_sample(*rebuilt).data.value).shared_ref,
            ref);
  // `rebuilt` still has the buffer open in this consumer, so a second opening is refused. The
  // packet is copied because into_sample consumes it.
  EXPECT_EQ(error_of([&] { VideoSamplePacket(packet).into_sample(consumer); }),
            "Buffer " + ref.buffer_id() + " is already in use");

  // The sender cannot reuse the buffer while the sample or a wrapper of it lives.
  auto wrapper = retime_video_sample(rebuilt, {6, 1000});
  clock.advance(500ms);
  // Index 0 is held by the receiver, so the pool has to make a second buffer. The temporary gives
  // it up again at the end of the line.
  EXPECT_EQ(pool.allocate(kBytes).ref().index, 1u);
  rebuilt.reset();
  clock.advance(500ms);
  // Still index 1: the wrapper alone is enough to hold buffer 0.
  EXPECT_EQ(pool.allocate(kBytes).ref().index, 1u);
  wrapper.reset();
  auto again = pool.allocate(kBytes);
  // With the last holder gone the pool hands out buffer 0 again, now as version 1.
  EXPECT_EQ(again.ref(), (SharedBufferRef{pool.scope(), tavmir_shared_pool::size_class(kBytes), 0, 1}));
  // Given out again: the packet names contents that are gone.
  EXPECT_EQ(error_of([&] { VideoSamplePacket(packet).into_sample(consumer); }), "Shared buffer not found");
}

// The audio path from a pool buffer to a rebuilt block, whose values must equal the originals
// exactly.
TEST_F(Packets, ABlockInAPoolBufferIsReadWhenItArrives) {
  SharedPool pool(SharedPoolConfig{"capture-test"});
  track(pool.scope());
  // 480 stereo frames are 960 values of 4 bytes, 3840 bytes in all.
  auto buffer = pool.allocate(960 * 4);
  std::vector<float> values(960);
  // A sine gives negative and fractional values, so lost signs or rounding on the way would show
  // up.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i)) * 0.75f;
  std::memcpy(buffer.as_mut_slice().data(), values.data(), 960 * 4);
  // Taken before the buffer is moved into PoolAudio on the next line.
  const auto ref = buffer.ref();
  const auto packet = AudioSamplePacket::from_sample(*std::make_shared<PoolAudio>(std::move(buffer), 480));
  const auto json = json_of(packet);
  EXPECT_EQ(json["samples"], 480);
  EXPECT_EQ(json["sample_rate"], 48000);
  EXPECT_EQ(json["channel_layout"], "Stereo");
  EXPECT_EQ(json["format"], "PackedF32");
  EXPECT_EQ(json["data"], (nlohmann::json{{"Shared", json_of(ref)}}));

  ConsumerPool consumer;
  auto rebuilt = over_the_wire(packet).into_sample(consumer);
  const auto read = rebuilt->data()->samples();
  // Exactly 960 values come back, although the buffer's size class may have room for more: the
  // count comes from the packet's frames and channels.
  EXPECT_EQ(std::vector<float>(read.begin(), read.end()), values);
  EXPECT_EQ(rebuilt->data()->shared_ref(), ref);
  EXPECT_EQ(rebuilt->samples(), 480u);
  // Computed from the source values by magnitude, to compare with the peak that the rebuilt block
  // finds itself.
  float peak = 0.0f;
  for (float v : values) peak = std::max(peak, std::fabs(v));
  EXPECT_EQ(rebuilt->peak(), peak);
}

// One raw 5 x 3 test picture from FFmpeg. The odd sides make the rounding of NV12 chroma matter,
// so the expected layout comes from another implementation and not from the code under test.
std::vector<std::uint8_t> ffmpeg_frame(const std::string& pix_fmt) {
  auto result = tavmir_test_support::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=5x3:rate=1",
                                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"});
  // A plain runtime_error, which the catch in the test below does not take: FFmpeg failing is a
  // failed test, while FFmpeg that cannot be started is a skipped one.
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  return {result.out.begin(), result.out.end()};
}

// Frames in ordinary memory have no buffer to refer to, so their bytes must cross inside the
// packet and arrive with the same strides.
TEST(InlinePackets, FramesOutsideAPoolTravelInline) {
  std::vector<std::uint8_t> bgra, nv12;
  try {
    bgra = ffmpeg_frame("bgra");
    nv12 = ffmpeg_frame("nv12");
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "ffmpeg cannot be started (is the ffmpeg package installed?): " << e.what();
  }
  // 5 * 3 pixels of 4 bytes.
  ASSERT_EQ(bgra.size(), 60u);
  ASSERT_EQ(nv12.size(), 15u + 12u);  // chroma of odd sizes rounds up: 3 pairs by 2 rows
  auto bgra_bytes = std::make_shared<std::vector<std::uint8_t>>(bgra);
  auto nv12_bytes = std::make_shared<std::vector<std::uint8_t>>(nv12);
  // The NV12 bytes are one run: 15 of luma with a stride of 5, then 12 of chroma with a stride of
  // 6.
  const std::span<const std::uint8_t> all(*nv12_bytes);
  const std::shared_ptr<const VideoSample> frames[] = {
      make_memory_video_sample(VideoSampleFormat::BGRA, 5, 3, {1, 25}, {{*bgra_bytes, 20}}, bgra_bytes),
      make_memory_video_sample(VideoSampleFormat::NV12, 5, 3, {2, 25}, {{all.first(15), 5}, {all.subspan(15), 6}},
                               nv12_bytes)};
  tavmir_test_log::Capture capture;
  ConsumerPool consumer;
  for (const auto& frame : frames) {
    const auto packet = VideoSamplePacket::from_sample(*frame);
    const auto json = json_of(packet);
    const auto source = frame->data()->view()->planes();
    ASSERT_EQ(json["data"]["Owned"]["planes"].size(), source.size());
    // Inline bytes are written as a JSON array of numbers, so they are compared as integers.
    EXPECT_EQ(json["data"]["Owned"]["planes"][0]["data"].get<std::vector<int>>(),
              std::vector<int>(source[0].data.begin(), source[0].data.end()));
    auto rebuilt = over_the_wire(packet).into_sample(consumer);
    // A rebuilt inline frame must not claim a shared buffer, or passing it on would send a
    // reference to nothing.
    EXPECT_FALSE(rebuilt->data()->shared_planes());
    const auto planes = rebuilt->data()->view()->planes();
    ASSERT_EQ(planes.size(), source.size());
    for (std::size_t i = 0; i < planes.size(); ++i) {
      EXPECT_EQ(bytes_of(planes[i].data), bytes_of(source[i].data));
      EXPECT_EQ(planes[i].bytes_per_row, source[i].bytes_per_row);
    }
  }
  std::vector<std::string> warnings;
  for (const auto& line : capture.records()) {
    // Filtered by target, so messages from other parts do not count.
    if (line.target == "tavmir_sample::video::serialization") warnings.push_back(line.message);
  }
  // One warning for each of the two frames.
  EXPECT_EQ(warnings, std::vector<std::string>(2, "Using inefficient owned data deserialization"));
}

// Blocks in ordinary memory cross inline too, here with a custom channel count.
TEST(InlinePackets, BlocksOutsideAPoolTravelInline) {
  ConsumerPool consumer;
  auto six =
      make_memory_audio_sample(AudioSampleChannelLayout::Custom{6}, 44100, {0, 44100}, std::vector<float>(12, 0.25f));
  const auto packet = AudioSamplePacket::from_sample(*six);
  EXPECT_EQ(json_of(packet)["channel_layout"], (nlohmann::json{{"Custom", 6}}));
  // 12 values over 6 channels are 2 frames.
  EXPECT_EQ(json_of(packet)["samples"], 2);
  tavmir_test_log::Capture capture;
  auto rebuilt = over_the_wire(packet).into_sample(consumer);
  EXPECT_EQ(rebuilt->data()->samples().size(), 12u);
  EXPECT_FALSE(rebuilt->data()->shared_ref());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Using inefficient owned data deserialization"});

  // A value that is not finite is written as null, and the message then fails to read.
  auto odd = make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, 8000, {0, 8000},
                                      {0.5f, std::numeric_limits<float>::quiet_NaN()});
  // Encoding does not fail on the NaN; the failure comes when the receiver parses the text, before
  // into_sample could run.
  const std::string text = tavmir_serde::to_text(AudioSamplePacket::from_sample(*odd));
  EXPECT_NE(text.find(R"("data":{"Owned":[0.5,null]})"), std::string::npos) << text;
  EXPECT_THROW(tavmir_serde::json_reader::from_str<AudioSamplePacket>(text), tavmir_serde::DecodeError);
}

// Each packet claims more than its data holds; the error names what does not fit.
TEST_F(Packets, PacketsWhoseDataDoesNotHoldTheirSampleAreRefused) {
  SharedPool pool(SharedPoolConfig{"capture-test"});
  track(pool.scope());
  // Nothing is written to it. The cases need its reference and its size of 4092 bytes.
  auto buffer = pool.allocate(4092);  // a whole class
  const auto ref = buffer.ref();
  using Shared = VideoSamplePacketData::Shared;
  using Owned = VideoSamplePacketData::Owned;
  const auto F = VideoSampleFormat::BGRA;
  struct Case {
    VideoSamplePacket packet;
    std::string error;
  };
  const std::string bad = "Invalid video sample packet: ";
  // The numbers sit just past each limit. A plane at 4000 of 100 bytes ends at 4100, beyond 4092;
  // 10 rows of 16 bytes need 160, and 150 are there; a 10 x 10 NV12 frame needs 5 chroma rows of
  // 10 bytes, 50 in all, and 49 are there. The last case has no planes at all, yet the error names
  // its side, because the sides are checked before the planes.
  const Case cases[] = {
      {{4, 2, {0, 30}, Shared{F, ref, {{0, 100, 16}, {4000, 100, 4}}}},
       bad + "plane 1 (offset 4000, size 100) leaves the shared buffer's 4092 bytes"},
      {{4, 2, {0, 30}, Shared{F, ref, {{4294967295u, 10, 16}}}},
       bad + "plane 0 (offset 4294967295, size 10) leaves the shared buffer's 4092 bytes"},
      {{4, 2, {0, 30}, Shared{F, ref, {{0, 150, 15}}}},
       bad + "rows of plane 0 are 15 bytes apart, shorter than a row of 16 bytes"},
      {{4, 10, {0, 30}, Shared{F, ref, {{0, 150, 16}}}},
       bad + "plane 0 holds 150 bytes, 10 rows of 16 bytes 16 bytes apart need 160"},
      {{10, 10, {0, 30}, Shared{VideoSampleFormat::NV12, ref, {{0, 100, 10}}}},
       bad + "a NV12 frame has 2 planes, the packet 1"},
      {{10, 10, {0, 30}, Shared{VideoSampleFormat::NV12, ref, {{0, 100, 10}, {100, 49, 10}}}},
       bad + "plane 1 holds 49 bytes, 5 rows of 10 bytes 10 bytes apart need 50"},
      {{4, 2, {0, 0}, Shared{F, ref, {{0, 32, 16}}}}, bad + "timescale 0 is not positive"},
      {{4, 2, {0, -1000}, Owned{F, {{std::vector<std::uint8_t>(32), 16}}}}, bad + "timescale -1000 is not positive"},
      {{4, 2, {0, 30}, Owned{F, {{std::vector<std::uint8_t>(31), 16}}}},
       bad + "plane 0 holds 31 bytes, 2 rows of 16 bytes 16 bytes apart need 32"},
      {{4, 2, {0, 30}, Owned{F, {}}}, bad + "a BGRA frame has 1 planes, the packet 0"},
      // The renderer's largest side, whatever the data.
      {{16385, 1, {0, 30}, Shared{F, ref, {{0, 100, 16}}}}, bad + "a frame of 16385 x 1 is over 16384 pixels a side"},
      {{1, 16385, {0, 30}, Owned{F, {}}}, bad + "a frame of 1 x 16385 is over 16384 pixels a side"},
  };
  ConsumerPool consumer;
  tavmir_test_log::Capture capture;
  for (const auto& c : cases) {
    // into_sample consumes its packet and the cases are const, so each is copied first.
    EXPECT_EQ(error_of([&] { VideoSamplePacket(c.packet).into_sample(consumer); }), c.error);
  }
  using AShared = AudioSamplePacketData::Shared;
  using AOwned = AudioSamplePacketData::Owned;
  const auto stereo = AudioSampleChannelLayout::Stereo{};
  // The frame count of 2^64 - 1 must appear as not matching zero values rather than wrap to
  // something that does. In the last case the reference claims exactly the (2^21 + 1) * 8 bytes
  // its values need, so it passes the size check and is stopped by the limit on values.
  const std::pair<AudioSamplePacket, std::string> audio[] = {
      {{48000, stereo, AudioSampleFormat::PackedF32, {0, 48000}, 600, AShared{ref}},
       "Invalid audio sample packet: 600 frames of 2 channels do not fit in the shared buffer's 4092 bytes"},
      {{48000, stereo, AudioSampleFormat::PackedF32, {0, 48000}, 2, AOwned{{1, 2, 3}}},
       "Invalid audio sample packet: 2 frames of 2 channels are not its 3 values"},
      {{48000, stereo, AudioSampleFormat::PackedF32, {0, 48000}, 0xFFFFFFFFFFFFFFFF, AOwned{{}}},
       "Invalid audio sample packet: 18446744073709551615 frames of 2 channels are not its 0 values"},
      {{48000, stereo, AudioSampleFormat::PackedF32, {0, 0}, 0, AOwned{{}}},
       "Invalid audio sample packet: timescale 0 is not positive"},
      {{48000, stereo, AudioSampleFormat::PackedF32, {0, 48000}, (1 << 21) + 1,
        AShared{SharedBufferRef{ref.scope, ((1 << 21) + 1) * 8, 0, 0}}},
       "Invalid audio sample packet: a block of 4194306 values is over 4194304 values"},
  };
  for (const auto& [packet, error] : audio) {
    EXPECT_EQ(error_of([&] { AudioSamplePacket(packet).into_sample(consumer); }), error);
  }
  // The buffer named by `ref` exists and could have been opened, so a count of zero shows that the
  // checks came first.
  EXPECT_EQ(consumer.entries(), 0u);  // no buffer was opened
  // The warning about inline data is logged after its checks, so refused packets leave no message.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{});
  // A frame that fits opens: rows of 16 bytes, 2 rows from offset 100 within the buffer.
  auto fits = VideoSamplePacket{4, 2, {0, 30}, Shared{F, ref, {{100, 32, 16}}}}.into_sample(consumer);
  EXPECT_EQ(fits->data()->view()->planes()[0].data.size(), 32u);
}

// What a sender may do to its buffer once the receiver has opened it: shrink it. A frame
// read after that is a failed read, never a SIGBUS; a block was read when it arrived.
TEST_F(Packets, ABufferThatShrinksUnderItsReaderIsAFailedRead) {
  // The process id keeps the object names apart from those of another run on the same machine.
  const std::string scope = "player-test-" + std::to_string(::getpid()) + "shrinks";
  track(scope);
  // Owns one shared memory object and removes it at the end of the test, also when an assertion
  // returns early.
  struct Planted {
    std::string name;
    int fd = -1;
    ~Planted() {
      ::close(fd);
      ::shm_unlink(("/" + name).c_str());
    }
  };
  // As a hostile sender would make them, by hand: a version of 0, then the payload.
  auto plant = [&](std::uint64_t size, std::uint64_t index, std::uint8_t fill) {
    // The name a reference with this scope, size and index leads to, which is how the consumer
    // finds the object.
    const std::string name = "tavmir-shared-pool-" + scope + "_" + std::to_string(size) + "_" + std::to_string(index);
    // O_EXCL makes a leftover object of the same name an error instead of reusing its contents.
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Four bytes more than the payload, for the version in front. The version is set to 0 to match
    // the references below.
    std::vector<std::uint8_t> bytes(size + 4, fill);
    std::fill_n(bytes.begin(), 4, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Kept behind a pointer so the descriptor has one owner; a copied Planted would close it and
    // remove the name a second time.
    auto planted = std::make_unique<Planted>();
    planted->name = name;
    planted->fd = fd;
    return planted;
  };
  ConsumerPool consumer;
  // 64 x 16 BGRA pixels are 4096 bytes.
  auto frame_object = plant(64 * 4 * 16, 0, 0x33);
  const SharedBufferRef frame_ref{scope, 64 * 4 * 16, 0, 0};
  // Opening the frame does not read its pixels, so the shrinking below comes before the first
  // read.
  auto frame = VideoSamplePacket{64, 16, {0, 30}, VideoSamplePacketData::Shared{VideoSampleFormat::BGRA, frame_ref,
                                                                                 {{0, 64 * 4 * 16, 64 * 4}}}}
                   .into_sample(consumer);
  std::vector<float> values(960, 0.5f);
  // The largest magnitude is negative, so the peak of 0.75 at the end shows this value was really
  // read.
  values[7] = -0.75f;
  auto block_object = plant(960 * 4, 0, 0);
  // Written at offset 4, behind the version.
  ASSERT_EQ(::pwrite(block_object->fd, values.data(), 960 * 4, 4), 960 * 4);
  const SharedBufferRef block_ref{scope, 960 * 4, 0, 0};
  // The values are copied out of the buffer during this call, before the object is cut.
  auto block = AudioSamplePacket{48000, AudioSampleChannelLayout::Stereo{}, AudioSampleFormat::PackedF32, {0, 48000},
                                 480, AudioSamplePacketData::Shared{block_ref}}
                   .into_sample(consumer);

  // Leaves the 4 version bytes and 96 bytes of payload, enough for part of the first row of 256.
  ASSERT_EQ(::ftruncate(frame_object->fd, 100), 0);
  // Nothing is left of the block's buffer, so its values can come from nowhere but the copy made
  // on arrival.
  ASSERT_EQ(::ftruncate(block_object->fd, 0), 0);
  const std::string shrank = "Shared buffer " + frame_ref.buffer_id() + " shrank under its reader";
  std::vector<std::uint8_t> out(64 * 4 * 16);
  auto view = frame->data()->view();
  // Asks for all 4096 bytes and must throw instead of returning a partly filled frame.
  EXPECT_EQ(error_of([&] { view->copy_rows(0, 64 * 4, 16, out); }), shrank);
  EXPECT_THROW(view->copy_rows(0, 64 * 4, 16, out), tavmir_shared_pool::BufferShrank);
  // planes() reads the whole payload and meets the same error by its own path.
  EXPECT_EQ(error_of([&] { view->planes(); }), shrank);
  // The first rows are still there.
  view->copy_rows(0, 64, 1, out);
  EXPECT_EQ(out[0], 0x33);
  EXPECT_EQ(block->peak(), 0.75f);

  // A descriptor kept from an earlier view is not trusted: a buffer that shrank since then
  // is opened again by name, and refused.
  auto late = plant(960 * 4, 1, 0);
  const SharedBufferRef late_ref{scope, 960 * 4, 1, 0};
  { auto opened = consumer.open(late_ref); }
  // Cut to 8 bytes, the version and a single value.
  ASSERT_EQ(::ftruncate(late->fd, 8), 0);
  tavmir_test_log::Capture capture;
  EXPECT_EQ(error_of([&] {
              AudioSamplePacket{48000, AudioSampleChannelLayout::Stereo{}, AudioSampleFormat::PackedF32, {0, 48000},
                                480, AudioSamplePacketData::Shared{late_ref}}
                  .into_sample(consumer);
            }),
            "Shared buffer not found");
  std::vector<std::string> warned;
  for (const auto& line : capture.records()) {
    if (line.target == "tavmir_shared_pool::consumer::pool") warned.push_back(line.message);
  }
  // The expected length is the 3840 bytes of payload plus the 4 of the version. The reason goes to
  // the log, while the caller gets the same error as for a buffer that does not exist.
  EXPECT_EQ(warned, std::vector<std::string>{"Failed to open shared memory: Shared memory mapping " + late->name +
                                             " is not this user's private object of 3844 bytes"});
}

}  // namespace packet_test
}  // namespace tavmir_sample

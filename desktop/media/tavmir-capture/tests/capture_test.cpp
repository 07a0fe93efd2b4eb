// The capture session's parts that need no desktop: lanes, samples, the microphone format
// choice, the cursor's area and shapes, and camera sessions over a camera double fed with
// frames that ffmpeg makes.

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_capture/camera_session.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/capture_samples.hpp"
#include "tavmir_capture/frame_budget.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/sample.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"
#include "held_pictures.hpp"
#include "x_capture.hpp"

namespace capture_test {

using namespace tavmir_capture;
using namespace tavmir_capture::capture;
using namespace tavmir_capture::camera;
using tavmir_sample::VideoSampleFormat;
using namespace std::chrono_literals;

// What a display's frame reads of the screen as its monitor changes: the frame keeps its
// first size and shows its monitor alone, where the monitor is now.
TEST(ScreenRules, ADisplaysFrameReadsItsMonitorWhereItIsNow) {
  using detail::Rect;
  struct Case {
    std::string what;
    Rect area;                    // the frame in the monitor's first coordinates
    std::optional<Rect> monitor;  // where it is now on the root
    Rect read;                    // in the frame's coordinates
  };
  // The monitor was 400x300 at the start; the root is 1000x600.
  const std::vector<Case> cases = {
      {"as at the start", {0, 0, 400, 300}, Rect{100, 100, 400, 300}, {0, 0, 400, 300}},
      {"moved: the same part, elsewhere", {0, 0, 400, 300}, Rect{600, 0, 400, 300}, {0, 0, 400, 300}},
      {"shrunk: black past it", {0, 0, 400, 300}, Rect{600, 0, 200, 150}, {0, 0, 200, 150}},
      {"grown: its first size", {0, 0, 400, 300}, Rect{0, 0, 800, 600}, {0, 0, 400, 300}},
      {"past the root: what the root holds", {0, 0, 400, 300}, Rect{700, 400, 400, 300}, {0, 0, 300, 200}},
      {"gone", {0, 0, 400, 300}, std::nullopt, {0, 0, 0, 0}},
      {"a region inside, moved with it", {50, 60, 100, 100}, Rect{600, 0, 400, 300}, {50, 60, 100, 100}},
      {"a region inside, cut by a shrink", {300, 200, 100, 100}, Rect{0, 0, 350, 250}, {300, 200, 50, 50}},
      {"a region past the right edge still shows the screen there", {350, 0, 100, 50}, Rect{100, 100, 200, 300},
       {350, 0, 100, 50}},
      {"a region left of it and past its bottom", {-50, 250, 100, 100}, Rect{100, 100, 300, 200}, {-50, 250, 100, 100}},
      {"a region left of it, where the root ends", {-50, 0, 100, 100}, Rect{0, 0, 400, 300}, {0, 0, 50, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rect read = detail::display_reading(c.area, 400, 300, c.monitor, 1000, 600);
    if (c.read.empty()) {
      EXPECT_TRUE(read.empty());
    } else {
      EXPECT_EQ(read, c.read) << read.x << "," << read.y << " " << read.width << "x" << read.height;
    }
  }
}

// The next value within `limit` (a lag report counts as nothing).
template <typename T>
std::optional<T> recv_within(tavmir_async::broadcast::Receiver<T>& receiver, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    try {
      if (auto value = receiver.try_recv()) return value;
    } catch (const tavmir_async::Lagged&) {
      continue;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

CapturePacket packet_of(int n) {
  auto sample = tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Mono{}, 48000,
                                                        tavmir_time::Time{n, 1}, {0.0f});
  return CapturePacket{CapturePacket::Audio{sample, nullptr}};
}

int64_t number_of(const CapturePacket& p) { return std::get<CapturePacket::Audio>(p.value).sample->time().value; }

// The rows a buffer handed out again needs for a picture: those changed since the picture it
// holds, while it holds one of ours (the pool counted no hand-out between) within the
// history; all of them otherwise.
TEST(ScreenRules, ABufferHandedOutAgainNeedsTheRowsChangedSinceThePictureItHolds) {
  using capture::detail::HeldPictures;
  using capture::detail::RowBand;
  const auto ref = [](std::uint64_t index, std::uint32_t version) {
    return tavmir_shared_pool::SharedBufferRef::create("scope", 4096, index, version);
  };
  constexpr std::uint32_t kHeight = 100;
  // Pictures 1 to 5 sent in buffers 0, 1, 2, 0, 1, each changing rows of its own.
  HeldPictures held;
  const RowBand bands[] = {{0, 100}, {10, 20}, {30, 35}, {}, {50, 60}};
  const std::pair<std::uint64_t, std::uint32_t> buffers[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}};
  for (std::uint64_t s = 1; s <= 5; ++s) held.sent(ref(buffers[s - 1].first, buffers[s - 1].second), s, bands[s - 1]);
  struct Case {
    const char* what;
    std::uint64_t index;
    std::uint32_t version;
    RowBand changed;  // picture 6's own
    RowBand rows;
  } cases[] = {
      {"buffer 2 holds picture 3: the changes of 4 and 5, and 6's", 2, 1, {70, 72}, {50, 72}},
      {"buffer 0 holds picture 4", 0, 2, {5, 8}, {5, 60}},
      {"buffer 1 holds picture 5: 6's alone", 1, 2, {40, 41}, {40, 41}},
      {"nothing changed since", 1, 2, {}, {}},
      {"a band past the picture's end", 1, 2, {90, 130}, {90, 100}},
      {"handed out to another in between", 2, 2, {70, 72}, {0, 100}},
      {"a buffer never ours", 3, 0, {70, 72}, {0, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(held.rows_to_write(ref(c.index, c.version), 6, c.changed, kHeight), c.rows) << c.what;
  }
  // A buffer that holds a picture older than the history, and one whose picture's successors
  // were not all sent in a row (the history starts again), holds nothing of use.
  HeldPictures old;
  old.sent(ref(0, 0), 1, {0, 100});
  for (std::uint64_t s = 2; s <= HeldPictures::kHistory + 2; ++s) old.sent(ref(1, static_cast<std::uint32_t>(s)), s, {1, 2});
  EXPECT_EQ(old.rows_to_write(ref(0, 1), HeldPictures::kHistory + 3, {1, 2}, kHeight), (RowBand{0, 100}));
  EXPECT_EQ(old.rows_to_write(ref(1, HeldPictures::kHistory + 3), HeldPictures::kHistory + 3, {1, 2}, kHeight),
            (RowBand{1, 2}));
  HeldPictures gap;
  gap.sent(ref(0, 0), 1, {0, 100});
  gap.sent(ref(1, 0), 3, {10, 20});
  EXPECT_EQ(gap.rows_to_write(ref(0, 1), 4, {1, 2}, kHeight), (RowBand{0, 100}));
}

TEST(CaptureLanes, DefaultsRingsLagAndLateSubscribers) {
  CaptureOptions options;
  EXPECT_EQ(options.pool_delay_ms, 500u);
  EXPECT_EQ(options.video_formats, std::vector<VideoSampleFormat>{VideoSampleFormat::BGRA});
  EXPECT_TRUE(options.cameras.empty() && options.microphones.empty() && options.screens.empty());
  EXPECT_EQ(options.high_priority_capacity, 20u);
  EXPECT_EQ(options.normal_priority_capacity, 6u);
  EXPECT_EQ(options.low_priority_capacity, 4u);

  for (auto [asked, ring] : {std::pair{20u, 32u}, {6u, 8u}, {4u, 4u}, {5u, 8u}, {100u, 128u}}) {
    EXPECT_EQ(PacketSender(asked).capacity(), ring) << asked;
  }

  PacketSender lane(4);
  EXPECT_THROW(lane.send(packet_of(0)), tavmir_async::ChannelClosed);  // nobody listens
  auto reader = lane.subscribe();
  for (int i = 1; i <= 6; ++i) lane.send(packet_of(i));
  auto late = lane.subscribe();
  try {
    reader.try_recv();
    FAIL() << "no lag reported";
  } catch (const tavmir_async::Lagged& lagged) {
    EXPECT_EQ(lagged.missed(), 2u);
  }
  for (int i = 3; i <= 6; ++i) EXPECT_EQ(number_of(*reader.try_recv()), i);
  EXPECT_FALSE(late.try_recv().has_value());
  lane.send(packet_of(7));
  EXPECT_EQ(number_of(*late.try_recv()), 7);
}

// A lane keeps a packet, and the pool buffer it holds, only until every receiver has read
// it, skipped it or gone: a lane sized for a second holds nothing while its reader keeps up.
TEST(CaptureLanes, APacketGoesOnceEveryReceiverHasReadIt) {
  PacketSender lane(64);
  auto first = lane.subscribe();
  auto second = lane.subscribe();
  std::vector<std::weak_ptr<const tavmir_sample::AudioSample>> sent;
  for (int i = 0; i < 3; ++i) {
    CapturePacket packet = packet_of(i);
    sent.push_back(std::get<CapturePacket::Audio>(packet.value).sample);
    lane.send(std::move(packet));
  }
  auto expired = [&] {
    std::vector<bool> out;
    for (const auto& s : sent) out.push_back(s.expired());
    return out;
  };
  EXPECT_EQ(number_of(*first.try_recv()), 0);
  EXPECT_EQ(expired(), (std::vector<bool>{false, false, false}));  // the second has still to read it
  EXPECT_EQ(number_of(*second.try_recv()), 0);
  EXPECT_EQ(expired(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(number_of(*second.try_recv()), 1);
  { auto gone = std::move(first); }  // the first goes without reading the rest
  EXPECT_EQ(expired(), (std::vector<bool>{true, true, false}));
  { auto gone = std::move(second); }
  EXPECT_EQ(expired(), (std::vector<bool>{true, true, true}));
}

TEST(CaptureTypes, RegionAndErrorTexts) {
  EXPECT_EQ(tavmir_serde::debug_string(ScreenCaptureRegion{100, 50, 800, 600}),
            "ScreenCaptureRegion { x: 100, y: 50, width: 800, height: 600 }");
  EXPECT_TRUE(is_cursor_capture_supported());
  EXPECT_STREQ(CaptureError::sck_timeout().what(), "sck timeout");
  EXPECT_EQ(CaptureError::sck_timeout().debug_text(), "SCKTimeout");
  CaptureError other(tavmir::Error("inner").context("outer"));
  EXPECT_STREQ(other.what(), "outer");
  EXPECT_TRUE(other.debug_text().starts_with("Other(outer")) << other.debug_text();
}

class CaptureSamples : public tavmir_test_support::PoolTest {};

TEST_F(CaptureSamples, PlanesOfFramesAndValuesOfBlocks) {
  tavmir_shared_pool::SharedPool pool({"capture-test", 0, false});
  track(pool.scope());
  {
    auto nv12 = std::make_shared<const CaptureVideoSample>(pool.allocate(1'382'400), tavmir_time::Time{33'333'300, 1'000'000'000},
                                                           1280, 720, 1280, VideoSampleFormat::NV12);
    auto planes = nv12->data()->view()->planes();
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].data.size(), 921'600u);
    EXPECT_EQ(planes[1].data.size(), 460'800u);
    auto shared = nv12->data()->shared_planes();
    ASSERT_TRUE(shared.has_value());
    ASSERT_EQ(shared->planes.size(), 2u);
    EXPECT_EQ(shared->planes[1].offset, 921'600u);
    EXPECT_EQ(shared->planes[1].size, 460'800u);

    // A payload shorter than its luma plane is never read past.
    auto cut = std::make_shared<const CaptureVideoSample>(pool.allocate(100), tavmir_time::Time{0, 1}, 64, 64, 64,
                                                          VideoSampleFormat::NV12);
    auto cut_planes = cut->data()->view()->planes();
    EXPECT_EQ(cut_planes[0].data.size(), 100u);
    EXPECT_TRUE(cut_planes[1].data.empty());

    auto bgra = std::make_shared<const CaptureVideoSample>(pool.allocate(8'294'400), tavmir_time::Time{0, 1}, 1920,
                                                           1080, 7680, VideoSampleFormat::BGRA);
    auto one = bgra->data()->shared_planes();
    ASSERT_EQ(one->planes.size(), 1u);
    EXPECT_EQ(one->planes[0].size, 8'294'400u);
    EXPECT_EQ(one->planes[0].bytes_per_row, 7680u);

    auto block = pool.allocate(4 * 4);
    const float values[4] = {0.25f, -0.75f, NAN, 0.5f};
    std::memcpy(block.as_mut_slice().data(), values, sizeof values);
    auto audio = std::make_shared<const CaptureAudioSample>(std::move(block), tavmir_time::Time{5, 1'000'000'000}, 2, 2,
                                                            48000);
    EXPECT_EQ(audio->channel_layout(), tavmir_sample::AudioSampleChannelLayout{tavmir_sample::AudioSampleChannelLayout::Stereo{}});
    EXPECT_FLOAT_EQ(audio->peak(), 0.75f);
    EXPECT_EQ(audio->data()->samples().size(), 4u);
    EXPECT_TRUE(audio->data()->shared_ref().has_value());
  }
}

// The capture's pool hands out again at once a frame or a block that only this process read
// (the encoder's view), and its budget gives the frame's room back as it goes; one whose
// packet was made for another process (a preview) waits out the delay, in the pool and the
// budget, and a main process that opens the packet after the frame went still reads it.
TEST_F(CaptureSamples, OnlyFramesSentElsewhereWaitOutThePoolsDelay) {
  enum class Use { Encoded, Previewed, SoundHere, SoundSent };
  struct Case {
    std::string what;
    bool delay_shared_only;
    Use use;
    bool at_once;
  };
  const Case cases[] = {
      {"a frame only encoded", true, Use::Encoded, true},
      {"a frame previewed", true, Use::Previewed, false},
      {"a block only recorded", true, Use::SoundHere, true},
      {"a block sent", true, Use::SoundSent, false},
      {"a frame only encoded, in a pool that delays all", false, Use::Encoded, false},
  };
  constexpr uint32_t kWidth = 64, kHeight = 48;
  constexpr uint64_t kBytes = uint64_t{kWidth} * kHeight * 4;
  for (const auto& c : cases) {
    tavmir_test_support::ManualClock clock;
    tavmir_shared_pool::SharedPoolConfig config{"capture-test", 100};
    config.memfd = true;  // as the capture session's
    config.delay_shared_only = c.delay_shared_only;
    tavmir_shared_pool::SharedPool pool(config, clock.clock());
    track(pool.scope());
    FrameBudget budget(10 * kBytes, 100ms, clock.clock(), 2, c.delay_shared_only);
    tavmir_shared_pool::ConsumerPool consumer(clock.clock());
    const bool sound = c.use == Use::SoundHere || c.use == Use::SoundSent;
    const uint64_t frame_bytes = tavmir_shared_pool::size_class(kBytes);
    std::optional<tavmir_sample::VideoSamplePacket> video_sent;
    std::optional<tavmir_sample::AudioSamplePacket> sound_sent;
    {
      auto buffer = pool.allocate(kBytes);
      std::fill(buffer.as_mut_slice().begin(), buffer.as_mut_slice().end(), 0x5a);
      if (sound) {
        auto block = std::make_shared<const CaptureAudioSample>(std::move(buffer), tavmir_time::Time{0, 1},
                                                                kBytes / 8, 2, 48000);
        EXPECT_EQ(block->data()->samples().size(), kBytes / 4) << c.what;
        if (c.use == Use::SoundSent) sound_sent = tavmir_sample::AudioSamplePacket::from_sample(*block);
      } else {
        auto hold = budget.take(frame_bytes);
        ASSERT_TRUE(hold) << c.what;
        auto frame = std::make_shared<const CaptureVideoSample>(std::move(buffer), tavmir_time::Time{0, 1}, kWidth,
                                                                kHeight, kWidth * 4, VideoSampleFormat::BGRA,
                                                                std::move(hold));
        EXPECT_EQ(frame->data()->view()->planes()[0].data[0], 0x5a) << c.what;  // as the encoder reads it
        if (c.use == Use::Previewed) video_sent = tavmir_sample::VideoSamplePacket::from_sample(*frame);
        EXPECT_EQ(budget.held(), frame_bytes) << c.what;
      }
    }
    // Gone, within the delay.
    EXPECT_EQ(budget.held(), c.at_once || sound ? 0 : frame_bytes) << c.what;
    auto next = pool.allocate(kBytes);
    EXPECT_EQ(next.ref().index, c.at_once ? 0u : 1u) << c.what;
    if (video_sent) {
      auto opened = std::move(*video_sent).into_sample(consumer);
      std::vector<uint8_t> row(kWidth * 4);
      opened->data()->view()->copy_rows(0, row.size(), 1, row);
      EXPECT_EQ(row, std::vector<uint8_t>(kWidth * 4, 0x5a)) << c.what;
    }
    if (sound_sent) {
      auto opened = std::move(*sound_sent).into_sample(consumer);
      EXPECT_EQ(opened->samples(), kBytes / 8) << c.what;
    }
    clock.advance(100ms);
    EXPECT_EQ(budget.held(), 0u) << c.what;
  }
}

TEST(MicrophoneFormat, PrefersTheUsualRatesThenTheHighest) {
  using microphone::SupportedConfig;
  struct Case {
    std::vector<SupportedConfig> offered;
    SupportedConfig chosen;
  } cases[] = {
      {{{2, 44100}, {1, 48000}}, {1, 48000}},
      {{{1, 44100}, {2, 44100}, {2, 16000}}, {2, 44100}},
      {{{2, 88200}, {1, 96000}, {2, 96000}}, {2, 96000}},
      {{{1, 16000}}, {1, 16000}},
  };
  for (const auto& c : cases) EXPECT_EQ(best_microphone_config(c.offered), c.chosen);
  try {
    best_microphone_config({});
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to get the best supported configuration for the microphone source");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No supported configs found"});
  }
}

// Blocks of 20 ms of a sound card whose clock runs 0.3 ms a second fast against the monotonic
// clock, measured with a few milliseconds of noise: the stamps follow the card's own clock in
// steps of at most 0.2 ms, and stay within a few milliseconds of it over a quarter of an
// hour; a jump (an overrun) starts them afresh at once.
TEST(MicrophoneStamps, AClockThatDriftsIsFollowedInSmallSteps) {
  constexpr uint32_t kRate = 44100;
  constexpr uint64_t kBlock = 882;  // 20 ms
  const double card = kRate * (1 + 3e-4);  // frames a second of the monotonic clock
  microphone::BlockStamps stamps(kRate, kBlock);
  const int64_t t0 = 1'000'000'000'000;
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> noise(-3'000'000, 3'000'000);
  int64_t previous = 0, worst = 0, largest_step = 0;
  for (uint64_t block = 0; block < 15 * 60 * 50; ++block) {
    const int64_t truth = t0 + static_cast<int64_t>(static_cast<double>(block * kBlock) / card * 1e9);
    const int64_t measured = truth + noise(random);
    const auto stamp = stamps.next(measured);
    ASSERT_FALSE(stamp.jumped) << block;
    if (block > 0) largest_step = std::max<int64_t>(largest_step, std::llabs(stamp.time - previous - 20'000'000));
    if (block > 5 * 50) worst = std::max<int64_t>(worst, std::llabs(stamp.time - truth));
    previous = stamp.time;
    stamps.count(kBlock);
  }
  EXPECT_LE(largest_step, 200'000);
  EXPECT_LE(worst, 3'000'000) << "the stamps left the card's clock by " << worst / 1e6 << " ms";

  // 150 ms of sound the server could not keep: the next block is stamped where it was captured.
  const auto after = stamps.next(previous + 20'000'000 + 150'000'000);
  ASSERT_TRUE(after.jumped);
  EXPECT_NEAR(static_cast<double>(*after.jumped), 150e6, 3e6);
  EXPECT_EQ(after.time, previous + 20'000'000 + 150'000'000);
  stamps.count(kBlock);
  EXPECT_EQ(stamps.next(after.time + 20'000'000).time, after.time + 20'000'000);
  stamps.reset();
  EXPECT_FALSE(stamps.started());
}

TEST(CursorRules, AreasAndShapes) {
  auto area = cursor_area({10, 20, 1920, 1080}, ScreenCaptureRegion{100, 50, 800, 600}, 1.5f);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->x, 10 + 66);
  EXPECT_EQ(area->y, 20 + 33);
  EXPECT_NEAR(area->width, 533.33f, 0.01f);
  EXPECT_FLOAT_EQ(area->height, 400.0f);
  EXPECT_EQ(cursor_area({1, 2, 3, 4}, std::nullopt, 1.0f), (screen::ScreenBounds{1, 2, 3, 4}));
  tavmir_test_log::sink().take();
  EXPECT_FALSE(cursor_area({0, 0, 100, 100}, ScreenCaptureRegion{0, 0, 0, 10}, 1.0f).has_value());
  auto lines = tavmir_test_log::sink().take("tavmir_capture::windows::capture::cursor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Invalid region for cursor capture: ScreenCaptureRegion { x: 0, y: 0, width: 0, height: 10 }");

  std::pair<const char*, int> names[] = {
      {"left_ptr", 0},  {"default", 0},  {"xterm", 2},     {"text", 2},        {"crosshair", 3},
      {"hand2", 4},     {"pointer", 4},  {"fleur", 7},     {"move", 7},        {"not-allowed", 8},
      {"watch", 10},    {"wait", 10},    {"left_ptr_watch", 11}, {"progress", 11}, {"question_arrow", 12},
      {"help", 12},     {"sb_h_double_arrow", 15}, {"ew-resize", 15}, {"sb_v_double_arrow", 16}, {"ns-resize", 16},
      {"bd_double_arrow", 17}, {"nwse-resize", 17}, {"fd_double_arrow", 18}, {"nesw-resize", 18},
      {"my-own-cursor", 0}, {"", 0}};
  for (auto [name, index] : names) EXPECT_EQ(cursor_shape_for_name(name), index) << name;
}

constexpr uint32_t kNv12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t kAr24 = fourcc('A', 'R', '2', '4');
constexpr uint32_t kYuyv = fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kMjpg = fourcc('M', 'J', 'P', 'G');

CameraConfiguration config(uint32_t code, uint32_t w, uint32_t h, uint32_t rate) {
  return {code, w, h, rate, {1, rate}};
}

TEST(CameraRanking, NearestToTheRequestFirstOfEqualScores) {
  std::vector<CameraConfiguration> list{config(kNv12, 1280, 720, 15), config(kNv12, 1920, 1080, 30),
                                        config(kNv12, 1280, 720, 30)};
  EXPECT_EQ(rank_configurations(list, CameraResolution{1280, 720}, 30.0f), list[2]);  // scores 150, 1000, 0
  EXPECT_EQ(rank_configurations(list, std::nullopt, std::nullopt), list[1]);
  std::vector<CameraConfiguration> ties{config(kAr24, 1280, 720, 30), config(kNv12, 1280, 720, 30)};
  EXPECT_EQ(rank_configurations(ties, CameraResolution{1280, 720}, 30.0f).pixel_format, kAr24);
  std::vector<CameraConfiguration> range{config(kNv12, 1920, 1080, 30), config(kNv12, 1920, 1080, 30),
                                         config(kNv12, 1920, 1080, 5)};
  EXPECT_EQ(rank_configurations(range, std::nullopt, 5.0f).frame_rate, 5u);
  EXPECT_THROW(rank_configurations({}, std::nullopt, std::nullopt), tavmir::Error);
  EXPECT_EQ(text_form(list[2]), "1280x720@30 NV12");
  EXPECT_EQ(text_form(config(kYuyv, 640, 480, 30)), "640x480@30 YUYV");
}

// Answers of a node, per format: its sizes and each size's intervals.
class FakeQueries final : public V4l2Queries {
 public:
  struct Size {
    FrameSize size;
    std::vector<FrameInterval> intervals;
  };
  std::vector<std::pair<uint32_t, std::vector<Size>>> formats;
  Answer<uint32_t> format(uint32_t i) override {
    if (i >= formats.size()) return {};
    return {formats[i].first};
  }
  Answer<FrameSize> frame_size(uint32_t code, uint32_t i) override {
    for (auto& [c, sizes] : formats) {
      if (c == code && i < sizes.size()) return {sizes[i].size};
    }
    return {};
  }
  Answer<FrameInterval> frame_interval(uint32_t code, uint32_t w, uint32_t, uint32_t i) override {
    for (auto& [c, sizes] : formats) {
      for (auto& s : sizes) {
        if (c == code && s.size.max_width == w && i < s.intervals.size()) return {s.intervals[i]};
      }
    }
    return {};
  }
};

TEST(CameraRanking, FractionalRatesCountRoundedAndListsAreBounded) {
  FakeQueries node;
  FrameInterval ntsc{{1001, 30000}, {1001, 30000}, true};
  FrameInterval range{{1, 30}, {1, 5}, false};
  node.formats.push_back({kYuyv, {{FrameSize{640, 480, 640, 480, true}, {ntsc, range}}}});
  auto list = session_configurations(node);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].frame_rate, 30u);
  EXPECT_EQ(list[0].interval.denominator, 30000u);  // the device keeps its exact interval
  EXPECT_EQ(list[1].frame_rate, 30u);
  EXPECT_EQ(list[2].frame_rate, 5u);

  FakeQueries many;
  std::vector<FakeQueries::Size> sizes;
  for (uint32_t w = 1; w <= 300; ++w) sizes.push_back({FrameSize{w, 10, w, 10, true}, {{{1, 30}, {1, 30}, true}}});
  many.formats.push_back({kNv12, sizes});
  EXPECT_EQ(session_configurations(many).size(), 256u);
}

// A camera that hands out what the test queues.
class FakeCamera final : public CameraDevice {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<CameraFrame> frames;
    std::deque<std::vector<uint8_t>> bytes;
    std::vector<uint8_t> current;
    std::optional<CameraConfiguration> set;
    bool started = false;
    bool stopped = false;
    int reads = 0;
    int reads_at_last_frame = 0;  // `reads` when the last frame was handed out
  };
  FakeCamera(std::vector<CameraConfiguration> configurations, std::shared_ptr<State> state)
      : configurations_(std::move(configurations)), state_(std::move(state)) {}
  std::vector<CameraConfiguration> configurations() override { return configurations_; }
  void set_format(const CameraConfiguration& c) override { state_->set = c; }
  void start() override {
    std::lock_guard lock(state_->mutex);
    state_->started = true;
    state_->changed.notify_all();
  }
  std::optional<CameraFrame> next_frame(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    ++state_->reads;
    state_->changed.notify_all();
    if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->frames.empty(); })) return std::nullopt;
    CameraFrame frame = state_->frames.front();
    state_->frames.pop_front();
    state_->reads_at_last_frame = state_->reads;
    state_->current = std::move(state_->bytes.front());
    state_->bytes.pop_front();
    frame.data = state_->current;
    return frame;
  }
  void stop() override { state_->stopped = true; }

 private:
  std::vector<CameraConfiguration> configurations_;
  std::shared_ptr<State> state_;
};

void queue_frame(FakeCamera::State& state, std::vector<uint8_t> bytes, CameraFrame meta) {
  std::lock_guard lock(state.mutex);
  state.bytes.push_back(std::move(bytes));
  state.frames.push_back(meta);
  state.changed.notify_all();
}

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One test pattern frame of 64 × 48 in `pix_fmt` (raw) or as a JPEG.
std::vector<uint8_t> pattern(const tavmir_test_support::TempDir& dir, const std::string& pix_fmt) {
  auto path = dir / (pix_fmt + ".bin");
  if (pix_fmt == "mjpeg") {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", "-pix_fmt",
                                 "yuvj422p", "-f", "mjpeg", path.string()});
  } else {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1", "-frames:v", "1", "-pix_fmt", pix_fmt,
                                 "-f", "rawvideo", path.string()});
  }
  return read_all(path);
}

class CameraSessions : public tavmir_test_support::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    pool_.emplace(tavmir_shared_pool::SharedPoolConfig{"capture-camera", 0, false});
    scope_ = pool_->scope();
    track(scope_);
    tavmir_test_log::sink().take();
  }
  void TearDown() override {
    pool_.reset();
    lane_ = PacketSender(8);  // the ring keeps the last packets, and with them their buffers
    errors_ = ErrorSender(8);
    // Released threads end on their own; their pool references go with them.
    for (auto end = std::chrono::steady_clock::now() + 5s;
         !tavmir_test_support::objects_of(scope_).empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    PoolTest::TearDown();
  }
  // Feeds the camera its frame `index` of `nv12` (stamped every 100 ms) and waits until its
  // thread has sent it or left it out: it asks for a frame again only once it has.
  void feed_frame(const std::vector<uint8_t>& nv12, int64_t index) {
    queue_frame(*state_, nv12, CameraFrame{{}, 64, 48, 64, kNv12, 1'000'000'000 + index * 100'000'000, false});
    std::unique_lock lock(state_->mutex);
    ASSERT_TRUE(state_->changed.wait_for(
        lock, 30s, [&] { return state_->frames.empty() && state_->reads > state_->reads_at_last_frame; }));
  }
  std::unique_ptr<CameraSession> open(std::vector<CameraConfiguration> configurations,
                                      std::vector<VideoSampleFormat> formats = {VideoSampleFormat::NV12,
                                                                                VideoSampleFormat::BGRA}) {
    CameraSessionRequest request{std::move(formats), std::nullopt,  std::nullopt, source_, *pool_, lane_, errors_,
                                 std::make_unique<FakeCamera>(std::move(configurations), state_)};
    return std::make_unique<CameraSession>(std::move(request));
  }
  std::string selected() {
    for (auto& line : tavmir_test_log::sink().take("tavmir_capture::windows::capture::camera::session")) {
      if (line.message.starts_with("Selected camera configuration: ")) return line.message;
    }
    return "";
  }
  std::shared_ptr<FakeCamera::State> state_ = std::make_shared<FakeCamera::State>();
  SharedSource source_ = std::make_shared<const NativeCameraSource>("/dev/v4l/by-id/cam", "Cam", "/dev/video0",
                                                                     std::vector<NativeConfiguration>{});
  std::optional<tavmir_shared_pool::SharedPool> pool_;
  std::string scope_;
  PacketSender lane_{8};
  ErrorSender errors_{8};
  tavmir_test_support::TempDir dir_;
};

TEST_F(CameraSessions, TheConfigurationChoice) {
  open({config(kMjpg, 1280, 720, 30), config(kYuyv, 640, 480, 30)});
  EXPECT_EQ(selected(), "Selected camera configuration: 1280x720@30 NV12");
  EXPECT_EQ(state_->set->pixel_format, kMjpg);

  open({config(kAr24, 1920, 1080, 30), config(kNv12, 1280, 720, 30)});
  EXPECT_EQ(selected(), "Selected camera configuration: 1920x1080@30 BGRA");

  for (auto [configurations, formats] :
       {std::pair{std::vector{config(kNv12, 1280, 720, 30)}, std::vector{VideoSampleFormat::RGBA}},
        std::pair{std::vector<CameraConfiguration>{}, std::vector{VideoSampleFormat::NV12}}}) {
    try {
      open(configurations, formats);
      FAIL();
    } catch (const tavmir::Error& e) {
      EXPECT_STREQ(e.what(), "Failed to create camera from source: Cam");
      auto causes = e.causes();
      ASSERT_FALSE(causes.empty());
      EXPECT_EQ(causes.back(), "No compatible format found");
    }
  }
  auto microphone = std::make_shared<const microphone::NativeMicrophoneSource>("m", "Mic", std::vector<microphone::SupportedConfig>{});
  CameraSessionRequest wrong{{VideoSampleFormat::NV12}, std::nullopt, std::nullopt, microphone, *pool_, lane_, errors_,
                             nullptr};
  EXPECT_THROW(
      {
        try {
          CameraSession session(std::move(wrong));
        } catch (const tavmir::Error& e) {
          EXPECT_STREQ(e.what(), "Failed to downcast source to NativeCameraSource");
          throw;
        }
      },
      tavmir::Error);
}

TEST_F(CameraSessions, FramesAsTheyComeAndConverted) {
  auto nv12 = pattern(dir_, "nv12");
  auto bgra = pattern(dir_, "bgra");
  auto yuyv = pattern(dir_, "yuyv422");
  auto jpeg = pattern(dir_, "mjpeg");
  auto receiver = lane_.subscribe();
  struct Case {
    uint32_t code;
    std::vector<VideoSampleFormat> formats;
    const std::vector<uint8_t>* bytes;
    uint32_t bytes_per_line;
    VideoSampleFormat sent;
  } cases[] = {
      {kNv12, {VideoSampleFormat::NV12}, &nv12, 64, VideoSampleFormat::NV12},
      {kAr24, {VideoSampleFormat::BGRA}, &bgra, 256, VideoSampleFormat::BGRA},
      {kYuyv, {VideoSampleFormat::NV12}, &yuyv, 128, VideoSampleFormat::NV12},
      {kMjpg, {VideoSampleFormat::NV12}, &jpeg, 0, VideoSampleFormat::NV12},
      {kMjpg, {VideoSampleFormat::BGRA}, &jpeg, 0, VideoSampleFormat::BGRA},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<FakeCamera::State>();
    auto session = open({config(c.code, 64, 48, 30)}, c.formats);
    session->start();
    queue_frame(*state_, *c.bytes, CameraFrame{{}, 64, 48, c.bytes_per_line, c.code, 1'234'000, false});
    auto packet = recv_within(receiver, 5s);
    ASSERT_TRUE(packet.has_value()) << fourcc_text(c.code);
    auto sample = std::get<CapturePacket::Video>(packet->value).sample;
    EXPECT_EQ(sample->time(), (tavmir_time::Time{1'234'000, 1'000'000'000}));
    auto view = sample->data()->view();
    EXPECT_EQ(view->format(), c.sent);
    auto planes = view->planes();
    // Compared with ffmpeg's own conversion of the same pattern, within rounding.
    const auto& expected = c.sent == VideoSampleFormat::NV12 ? nv12 : bgra;
    const auto& got = planes[0].data;
    ASSERT_GE(got.size(), 64u * 48u);
    double difference = 0;
    const std::size_t luma_or_pixels = c.sent == VideoSampleFormat::NV12 ? 64 * 48 : 64 * 48 * 4;
    for (std::size_t i = 0; i < luma_or_pixels; ++i) {
      if (c.sent == VideoSampleFormat::BGRA && i % 4 == 3) continue;
      difference += std::abs(int(got[i]) - int(expected[i]));
    }
    EXPECT_LT(difference / luma_or_pixels, c.code == kMjpg ? 8.0 : 1.0) << fourcc_text(c.code) << " as " << int(c.sent);
    if (c.sent == VideoSampleFormat::NV12) {
      EXPECT_EQ(planes[1].data.size(), 64u * 24u);
    }
  }
}

TEST_F(CameraSessions, BadFramesAreSkippedThenFailTheCapture) {
  auto jpeg = pattern(dir_, "mjpeg");
  auto corrupt = jpeg;
  corrupt.resize(40);
  auto receiver = lane_.subscribe();
  auto errors = errors_.subscribe();
  auto session = open({config(kMjpg, 64, 48, 30)}, {VideoSampleFormat::NV12});
  session->start();
  queue_frame(*state_, corrupt, CameraFrame{{}, 64, 48, 0, kMjpg, std::nullopt, false});
  queue_frame(*state_, jpeg, CameraFrame{{}, 64, 48, 0, kMjpg, std::nullopt, true});  // flagged by the device
  queue_frame(*state_, jpeg, CameraFrame{{}, 64, 48, 0, kMjpg, std::nullopt, false});
  auto before = tavmir_time::Time::now();
  auto packet = recv_within(receiver, 5s);
  ASSERT_TRUE(packet.has_value());
  auto time = std::get<CapturePacket::Video>(packet->value).sample->time();
  EXPECT_GE(time.value, before.value);  // no device stamp: the time of reading
  auto warnings = tavmir_test_log::sink().take("tavmir_capture::windows::capture::camera::session");
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const auto& l) { return l.message.starts_with("Skipping a camera frame of Cam: "); }),
            2);
  for (int i = 0; i < 10; ++i) queue_frame(*state_, corrupt, CameraFrame{{}, 64, 48, 0, kMjpg, std::nullopt, false});
  auto error = recv_within(errors, 5s);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(std::string(error->error->what()).starts_with("Failed to read frame: An MJPEG frame does not decode"))
      << error->error->what();
  EXPECT_EQ(error->source, source_);
}

TEST_F(CameraSessions, ShortAndEmptyFramesFail) {
  auto errors = errors_.subscribe();
  auto receiver = lane_.subscribe();
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t code;
    std::string text;
  } cases[] = {
      {{}, kNv12, "Buffer Valid Length is 0"},
      {std::vector<uint8_t>(64 * 48, 0), kNv12, "A frame of 3072 bytes is shorter than its 4608 bytes of 64x48 NV12"},
      {std::vector<uint8_t>(100, 0), kYuyv, "A frame of 100 bytes is shorter than its 6144 bytes of 64x48 YUYV"},
  };
  for (const auto& c : cases) {
    state_ = std::make_shared<FakeCamera::State>();
    auto session = open({config(c.code, 64, 48, 30)}, {VideoSampleFormat::NV12});
    session->start();
    queue_frame(*state_, c.bytes, CameraFrame{{}, 64, 48, c.code == kYuyv ? 128u : 64u, c.code, std::nullopt, false});
    auto error = recv_within(errors, 5s);
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_TRUE(std::string(error->error->what()).starts_with("Failed to read frame: " + c.text)) << error->error->what();
    EXPECT_THROW(session->start(), tavmir::Error);  // "Failed to send start signal"
  }
}

// The camera session's log lines of pictures left out, since the last look.
std::vector<std::string> camera_lines() {
  std::vector<std::string> out;
  for (auto& line : tavmir_test_log::sink().take("tavmir_capture::windows::capture::camera::session")) {
    if (line.message.starts_with("Left out")) out.push_back(line.message);
  }
  return out;
}

// A camera whose frames hold its budget (an encoder that takes nothing: the test keeps every
// frame it receives) leaves the next pictures out where they come in, and the lane loses
// none; once the frames go, the next picture is kept at its own stamp. The stretch is logged
// once, after a second without a loss, and told on the errors channel once it has gone on
// for three seconds of stamps.
TEST_F(CameraSessions, FramesThatHoldTheBudgetLeaveTheNextPicturesOutWhereTheyComeIn) {
  auto nv12 = pattern(dir_, "nv12");
  const uint64_t frame = tavmir_shared_pool::size_class(nv12.size());
  auto receiver = lane_.subscribe();
  auto errors = errors_.subscribe();
  CameraSessionRequest request{{VideoSampleFormat::NV12}, std::nullopt, std::nullopt, source_, *pool_, lane_, errors_,
                               std::make_unique<FakeCamera>(std::vector{config(kNv12, 64, 48, 30)}, state_),
                               FrameBudget(3 * frame, 0ms)};
  auto session = std::make_unique<CameraSession>(std::move(request));
  session->start();
  // Frames every 100 ms of stamps, fed one at a time: each is dealt with before the next comes
  // (the camera's thread asks for a frame again only once it has sent or left out the last).
  int64_t fed = 0;
  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i, ++fed) feed_frame(nv12, fed);
  };
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> held;
  auto take_all = [&] {
    std::vector<int64_t> stamps;  // milliseconds after the first
    for (;;) {
      auto packet = receiver.try_recv();  // a lag would throw and fail the test
      if (!packet) return stamps;
      held.push_back(std::get<CapturePacket::Video>(packet->value).sample);
      stamps.push_back((held.back()->time().value - 1'000'000'000) / 1'000'000);
    }
  };
  feed(10);
  EXPECT_EQ(take_all(), (std::vector<int64_t>{0, 100, 200}));  // three frames' room
  held.clear();
  feed(1);  // the frames went: the next picture is kept, at its own stamp
  EXPECT_EQ(take_all(), (std::vector<int64_t>{1000}));
  EXPECT_EQ(camera_lines(), std::vector<std::string>{});  // the stretch may still go on
  for (int i = 0; i < 10; ++i) {  // a second without a loss: each frame let go as it comes
    held.clear();
    feed(1);
    EXPECT_EQ(take_all().size(), 1u);
  }
  held.clear();
  EXPECT_EQ(camera_lines(),
            std::vector<std::string>{"Left out 7 of 7 pictures of camera Cam in 0.600 s: its frames held their budget"});
  EXPECT_FALSE(errors.try_recv());

  // Nothing let go for four seconds of stamps: told once, three seconds into the stretch.
  feed(40);
  EXPECT_EQ(take_all(), (std::vector<int64_t>{2100, 2200, 2300}));
  auto told = errors.try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->source, source_);
  EXPECT_EQ(told->error->error().text(),
            "Leaving out pictures of camera Cam: its frames hold their budget (31 of 31 left out in 3.000 s)");
  EXPECT_FALSE(errors.try_recv());
  session.reset();  // the capture ends within the stretch: it is logged then
  std::vector<std::string> last;
  for (auto end = std::chrono::steady_clock::now() + 5s; last.empty() && std::chrono::steady_clock::now() < end;) {
    last = camera_lines();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(last,
            std::vector<std::string>{"Left out 37 of 37 pictures of camera Cam in 3.600 s: its frames held their budget"});
}

// A camera whose encoder is behind (its backlog says its pictures would wait) leaves its
// pictures out as for its budget, with room to spare in the budget: the stretch is told and
// logged in the encoder's words, not in those of the memory.
TEST_F(CameraSessions, PicturesLeftOutForAnEncoderBehindSaySo) {
  auto nv12 = pattern(dir_, "nv12");
  auto receiver = lane_.subscribe();
  auto errors = errors_.subscribe();
  FrameBudget budget(uint64_t{64} << 20, 0ms);
  std::atomic<bool> behind = true;
  budget.set_backlog([&behind] { return behind.load(); });
  CameraSessionRequest request{{VideoSampleFormat::NV12}, std::nullopt, std::nullopt, source_, *pool_, lane_, errors_,
                               std::make_unique<FakeCamera>(std::vector{config(kNv12, 64, 48, 30)}, state_), budget};
  auto session = std::make_unique<CameraSession>(std::move(request));
  session->start();
  int64_t fed = 0;
  int kept = 0;
  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i, ++fed) {
      feed_frame(nv12, fed);
      while (receiver.try_recv()) ++kept;
    }
  };
  feed(35);
  EXPECT_EQ(kept, 0);
  auto told = errors.try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->source, source_);
  EXPECT_EQ(told->error->error().text(),
            "Leaving out pictures of camera Cam: its encoder is behind (31 of 31 left out in 3.000 s)");
  EXPECT_FALSE(errors.try_recv());
  EXPECT_EQ(budget.last_refusal(), FrameBudget::Refusal::Backlog);
  behind = false;  // the encoder caught up: every picture is kept, and the stretch ends
  feed(11);
  EXPECT_EQ(kept, 11);
  EXPECT_EQ(camera_lines(),
            std::vector<std::string>{"Left out 35 of 35 pictures of camera Cam in 3.400 s: its encoder was behind"});
  EXPECT_FALSE(errors.try_recv());
}

// A camera whose frames fill its session's bound (the memory the program is given), its own
// budget and its encoder with room to spare: the stretch is logged in the memory's words, and
// the backlog is asked only for the pictures that have room (a picture the memory refuses is
// none that the backlog let in).
TEST_F(CameraSessions, PicturesLeftOutForTheSessionsBoundAreLoggedInTheMemorysWords) {
  auto nv12 = pattern(dir_, "nv12");
  const uint64_t frame = tavmir_shared_pool::size_class(nv12.size());
  auto receiver = lane_.subscribe();
  SessionBudget frames(3 * frame, 0ms);
  FrameBudget budget = frames.source(uint64_t{64} << 20, 12, 2);
  std::atomic<int> asked = 0;
  budget.set_backlog([&asked] {
    ++asked;
    return false;
  });
  CameraSessionRequest request{{VideoSampleFormat::NV12}, std::nullopt, std::nullopt, source_, *pool_, lane_, errors_,
                               std::make_unique<FakeCamera>(std::vector{config(kNv12, 64, 48, 30)}, state_), budget};
  auto session = std::make_unique<CameraSession>(std::move(request));
  session->start();
  int64_t fed = 0;
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> held;
  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i, ++fed) {
      feed_frame(nv12, fed);
      while (auto packet = receiver.try_recv()) held.push_back(std::get<CapturePacket::Video>(packet->value).sample);
    }
  };
  feed(10);
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(budget.last_refusal(), FrameBudget::Refusal::Memory);
  for (int i = 0; i < 11; ++i) {  // a second without a loss: each frame let go as it comes
    held.clear();
    feed(1);
  }
  EXPECT_EQ(camera_lines(),
            std::vector<std::string>{"Left out 7 of 7 pictures of camera Cam in 0.600 s: its frames' memory was full"});
}

// A source's frames are counted from their capture until the pool may hand their buffers out
// again, and two frames always fit, or as many as the budget is given for frames that large.
TEST(FrameBudget, FramesCountUntilThePoolsDelayIsOver) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  FrameBudget budget(100, 10ms, [now] { return *now; });
  auto a = budget.take(40);
  auto b = budget.take(40);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget.take(40));
  a.reset();
  EXPECT_EQ(budget.held(), 80u);  // its buffer waits out the pool's delay
  EXPECT_FALSE(budget.take(40));
  *now += 10ms;
  EXPECT_EQ(budget.held(), 40u);
  EXPECT_TRUE(budget.take(40));
  EXPECT_TRUE(budget.take(20));  // 100 exactly

  FrameBudget small(100, 0ms, [now] { return *now; });
  auto first = small.take(70), second = small.take(70);
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(small.take(70));

  FrameBudget frames(100, 0ms, [now] { return *now; }, 4);
  std::vector<std::shared_ptr<const void>> held;
  for (int i = 0; i < 4; ++i) held.push_back(frames.take(70));
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& h) { return h != nullptr; }));
  EXPECT_FALSE(frames.take(70));
  EXPECT_EQ(frames.held(), 280u);
  held.clear();
}

// The frames of a session's sources share one bound, within each source's own budget, and
// once a source has taken a frame the room for its minimum is its own: another source may
// not take it, though it may take what is left, until the source ends and gives it back. A
// source whose minimum cannot fit beside the others' is told of once.
TEST(FrameBudget, ASessionsSourcesShareOneBoundAndEachKeepsItsMinimum) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto clock = [now] { return *now; };
  std::vector<SessionBudget::Shortfall> told;
  auto tell = [&told](const SessionBudget::Shortfall& s) { told.push_back(s); };
  {
    SessionBudget session(1000, 10ms, clock);
    // Each may hold twelve of its frames on its own; a screen of 100-byte frames, a camera of 50.
    FrameBudget screen = session.source(0, 12, 4, tell);
    FrameBudget camera = session.source(0, 12, 4, tell);
    std::vector<std::shared_ptr<const void>> screen_frames, camera_frames;
    auto take = [](FrameBudget& budget, std::uint64_t bytes, std::vector<std::shared_ptr<const void>>& into) {
      auto hold = budget.take(bytes);
      const bool kept = hold != nullptr;
      if (kept) into.push_back(std::move(hold));
      return kept;
    };
    while (take(screen, 100, screen_frames)) {
    }
    EXPECT_EQ(screen_frames.size(), 10u);  // the session's bound, not its own twelve
    EXPECT_FALSE(take(camera, 50, camera_frames));  // nothing left for now: not a shortfall
    screen_frames.resize(6);
    EXPECT_EQ(session.held(), 1000u);  // the frames let go wait out the pool's delay
    *now += 10ms;
    // 400 free: the camera's minimum (4 of 50) is its own, the screen may take the rest.
    EXPECT_TRUE(take(screen, 100, screen_frames));
    EXPECT_TRUE(take(screen, 100, screen_frames));
    EXPECT_FALSE(take(screen, 100, screen_frames));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(take(camera, 50, camera_frames)) << i;
    EXPECT_FALSE(take(camera, 50, camera_frames));  // past its minimum, nothing is left
    EXPECT_EQ(session.held(), 1000u);
    EXPECT_EQ(screen.held(), 800u);
    EXPECT_EQ(camera.held(), 200u);
    EXPECT_EQ(screen.refused(), 2u);
    EXPECT_EQ(camera.refused(), 2u);
    EXPECT_TRUE(told.empty());

    // The camera ends (its capture's budget goes; a watch of it stays): its frames count
    // until they go, and then the screen may take the whole bound.
    camera = camera.watch();
    EXPECT_FALSE(take(screen, 100, screen_frames));
    camera_frames.clear();
    *now += 10ms;
    EXPECT_TRUE(take(screen, 100, screen_frames));
    EXPECT_TRUE(take(screen, 100, screen_frames));
    EXPECT_EQ(screen.held(), 1000u);
    EXPECT_EQ(camera.refused(), 2u);
    EXPECT_EQ(camera.held(), 0u);
    EXPECT_TRUE(told.empty());
  }
  {
    // Two 8K screens' minimums (4 of 132 MiB each) in the 1 GiB of an 8 GB machine.
    constexpr std::uint64_t kMiB = 1 << 20, frame = 132 * kMiB;
    SessionBudget session(1024 * kMiB, 0ms, clock);
    FrameBudget one = session.source(256 * kMiB, 12, 4, tell);
    FrameBudget two = session.source(256 * kMiB, 12, 4, tell);
    std::vector<std::shared_ptr<const void>> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(one.take(frame));
    for (int i = 0; i < 3; ++i) frames.push_back(two.take(frame));
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f != nullptr; }));
    EXPECT_FALSE(two.take(frame));
    EXPECT_FALSE(two.take(frame));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].minimum, 4u);
    EXPECT_EQ(told[0].frame, frame);
    EXPECT_EQ(told[0].others, 4 * frame);
    EXPECT_EQ(told[0].session, 1024 * kMiB);
    frames.clear();
  }
}

// A take plans the memory again as it starts: the session's new bound and minimum hold for
// the frames taken next, and what is held past a smaller bound stays held until it goes. The
// frames a source may hold at most (what it keeps of the pool) follow the bound.
TEST(FrameBudget, ASessionsBoundSetAgainHoldsForItsNextFrames) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto clock = [now] { return *now; };
  SessionBudget session(200, 0ms, clock);
  FrameBudget screen = session.source(0, 12, 2);
  FrameBudget camera = session.source(0, 12, 2);
  std::vector<std::shared_ptr<const void>> held;
  auto takes = [&held](FrameBudget& budget, std::uint64_t bytes) {
    int count = 0;
    while (auto hold = budget.take(bytes)) {
      held.push_back(std::move(hold));
      ++count;
    }
    return count;
  };
  EXPECT_EQ(screen.frames_of(100), 2u);
  EXPECT_EQ(takes(screen, 100), 2);
  session.set(400, 2);
  EXPECT_EQ(screen.frames_of(100), 4u);
  EXPECT_EQ(takes(screen, 100), 2);
  session.set(100, 2);
  EXPECT_EQ(screen.frames_of(100), 1u);
  EXPECT_EQ(session.held(), 400u);
  EXPECT_EQ(takes(screen, 100), 0);
  held.clear();
  EXPECT_EQ(takes(screen, 100), 1);
  held.clear();
  // The camera's minimum, four of its frames of 50 now, is kept from the screen.
  session.set(1000, 4);
  EXPECT_TRUE(camera.take(50));
  EXPECT_EQ(screen.frames_of(100), 8u);
  EXPECT_EQ(takes(screen, 100), 8);
  held.clear();
  // Alone, its own bytes or its frames, whichever is more.
  EXPECT_EQ(FrameBudget(250, 0ms, clock, 2).frames_of(100), 2u);
  EXPECT_EQ(FrameBudget(250, 0ms, clock, 2).frames_of(50), 5u);
  EXPECT_EQ(FrameBudget(250, 0ms, clock, 2).frames_of(0), 0u);
}

// A source captured again and again (a camera that cannot be opened, tried at each listing)
// leaves no entry behind: the table keeps to the sources that a budget, a watch or a frame
// still refers to, and a source gone takes its room from nobody.
TEST(FrameBudget, ASessionsTableKeepsToItsLiveSources) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto clock = [now] { return *now; };
  SessionBudget session(1000, 10ms, clock);
  FrameBudget screen = session.source(0, 12, 2);
  FrameBudget camera = session.source(0, 12, 2);
  auto frame = camera.take(100);
  ASSERT_TRUE(frame);
  // The camera ends: its watch, then its frame in the pool's delay, keep its entry.
  camera = camera.watch();
  frame.reset();
  for (int i = 0; i < 150; ++i) FrameBudget tried = session.source(0, 12, 2);
  EXPECT_EQ(session.sources(), 3u);
  camera = FrameBudget(0, 0ms);
  FrameBudget next = session.source(0, 12, 2);
  *now += 10ms;
  EXPECT_EQ(next.held(), 0u);  // the camera's frame counted on the camera's entry, not on its
  EXPECT_EQ(session.held(), 0u);
  next = FrameBudget(0, 0ms);
  for (int i = 0; i < 150; ++i) FrameBudget tried = session.source(0, 12, 2);
  EXPECT_EQ(session.sources(), 3u);
}

TEST_F(CameraSessions, StopReleaseAndNoReceiverEndQuietly) {
  auto nv12 = pattern(dir_, "nv12");
  auto errors = errors_.subscribe();
  {
    auto receiver = lane_.subscribe();
    auto session = open({config(kNv12, 64, 48, 30)}, {VideoSampleFormat::NV12});
    session->stop();  // before the start: ignored
    session->start();
    queue_frame(*state_, nv12, CameraFrame{{}, 64, 48, 64, kNv12, 1, false});
    ASSERT_TRUE(recv_within(receiver, 5s).has_value());
    session->stop();
    // Between frames the stop ends the capture; the thread ends and start fails.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      try {
        session->start();
      } catch (const tavmir::Error& e) {
        EXPECT_STREQ(e.what(), "Failed to send start signal");
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(state_->stopped);
  }
  // Without a receiver the first frame ends the capture without an error.
  state_ = std::make_shared<FakeCamera::State>();
  auto session = open({config(kNv12, 64, 48, 30)}, {VideoSampleFormat::NV12});
  session->start();
  queue_frame(*state_, nv12, CameraFrame{{}, 64, 48, 64, kNv12, 1, false});
  EXPECT_FALSE(recv_within(errors, 300ms).has_value());
  // Released before its start: the thread reports the closed channel.
  state_ = std::make_shared<FakeCamera::State>();
  open({config(kNv12, 64, 48, 30)}, {VideoSampleFormat::NV12}).reset();
  auto error = recv_within(errors, 5s);
  ASSERT_TRUE(error.has_value());
  EXPECT_STREQ(error->error->what(), "receiving on a closed channel");
}

TEST(V4l2Device, OnlyAVideoCharacterDeviceOpens) {
  tavmir_test_support::TempDir dir;
  std::ofstream(dir / "file") << "not a camera";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link");
  for (const char* name : {"file", "fifo", "link"}) {
    try {
      open_v4l2_device(dir / name);
      FAIL() << name;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(std::string(e.what()), (dir / name).string() + " is not a video capture device");
    }
  }
  EXPECT_THROW(open_v4l2_device(dir / "missing"), tavmir::Error);
  EXPECT_THROW(open_v4l2_device("/dev/null"), tavmir::Error);
}

TEST(V4l2Device, ARealCaptureDevice) {
  auto nodes = video_nodes();
  if (nodes.empty()) GTEST_SKIP() << "no V4L2 capture device on this machine: the device path is not run here";
  try {
    auto device = open_v4l2_device(nodes.front());
    EXPECT_FALSE(device->configurations().empty());
  } catch (const tavmir::Error& e) {
    GTEST_SKIP() << nodes.front() << ": " << e.what();
  }
}

}  // namespace capture_test

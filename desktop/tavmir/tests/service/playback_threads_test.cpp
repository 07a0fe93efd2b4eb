// The playback service's renderer threads and the player's decoder threads, in this process,
// through real lanes: bursts, seek generations, urgent frames, the end, and what they do
// before they have anything to render.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/services/playback/render.hpp"
#include "service/services/player/session.hpp"
#include "shared/timeline/render/builder.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_playback/channel.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace playback_threads_test {

using namespace std::chrono_literals;
using tavmir_playback::ProviderKind;

struct Lanes {
  Lanes() {
    auto [r, rr] = tavmir_playback::bounded<tavmir_playback::VideoSourceSample>(30);
    auto [u, ur] = tavmir_playback::bounded<tavmir_playback::VideoSourceSample>(30);
    auto [a, ar] = tavmir_playback::bounded<std::shared_ptr<const tavmir_sample::AudioSample>>(15);
    regular.emplace(std::move(r));
    urgent.emplace(std::move(u));
    audio.emplace(std::move(a));
    regular_rx.emplace(std::move(rr));
    urgent_rx.emplace(std::move(ur));
    audio_rx.emplace(std::move(ar));
  }
  std::optional<tavmir_playback::VideoSender> regular, urgent;
  std::optional<tavmir_playback::AudioSender> audio;
  std::optional<tavmir_playback::VideoReceiver> regular_rx, urgent_rx;
  std::optional<tavmir_playback::AudioReceiver> audio_rx;
};

// "<seek_id>:<time>" or "<seek_id>:eof" of the items a producer thread has sent: what came
// within `wait` of the first (itself awaited up to 10 s, a loaded machine decodes slowly), or
// with `Expect::None`, what came within `wait` at all. Polled: the session's receiving end
// never waits by design.
enum class Expect { Some, None };
template <class Receiver, class Time>
std::vector<std::string> items(Receiver& rx, Time time_of, std::chrono::milliseconds wait = 300ms,
                               Expect expect = Expect::Some) {
  std::vector<std::string> out;
  const auto start = std::chrono::steady_clock::now();
  auto end = start + (expect == Expect::Some ? std::chrono::milliseconds(10s) : wait);
  while (std::chrono::steady_clock::now() < end) {
    while (auto item = rx.try_recv()) {
      if (out.empty() && expect == Expect::Some) end = std::chrono::steady_clock::now() + wait;
      out.push_back(item->is_eof() ? fmt::format("{}:eof", item->seek_id)
                                   : fmt::format("{}:{}", item->seek_id, time_of(*item->sample)));
    }
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

std::string frame_time(const tavmir_playback::VideoSourceSample& s) {
  return fmt::format("{:.3f}", static_cast<double>(s.sample->time().value) / s.sample->time().timescale);
}
std::string block_time(const std::shared_ptr<const tavmir_sample::AudioSample>& s) {
  return fmt::format("{:.3f}", static_cast<double>(s->time().value) / s->time().timescale);
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=1", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                 "aac", "-shortest", (dir_ / "clip.mp4").string()});
  }
  // The clip's pictures from `video` and its sound from `sound`.
  tavmir_render::RenderTimeline timeline(const std::string& video = "clip.mp4", const std::string& sound = "clip.mp4") {
    using namespace tavmir_store;
    Project p;
    p.id = "p";
    Scene& scene = p.scenes["s"];
    scene.id = "s";
    scene.takes["take"].id = "take";
    Media& m = p.medias["m"];
    m.id = "m";
    m.location = (dir_ / video).string();
    m.hidden_cursor = false;
    Media& n = p.medias["n"];
    n.id = "n";
    n.location = (dir_ / sound).string();
    Clip& c = scene.takes["take"].clips["c"];
    c.id = "c";
    c.media = "m";
    Clip& d = scene.takes["take"].clips["d"];
    d.id = "d";
    d.media = "n";
    SceneTimelineSegment& v = scene.timeline.segments["v"];
    v.id = "v";
    v.start = 0;
    v.duration = 1;
    v.kind = SceneTimelineSegmentKind::VideoClip{"s", "take", "c", 0, std::nullopt, VideoContentKind::Screen};
    SceneTimelineSegment& a = scene.timeline.segments["a"];
    a.id = "a";
    a.start = 0;
    a.duration = 1;
    a.kind = SceneTimelineSegmentKind::AudioClip{"s", "take", "d", 0, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, AudioContentKind::Microphone};
    return tavmir::shared::timeline::render::build_timeline_layers(p, false).timeline;
  }
  tavmir_async::Runtime runtime_ = tavmir_async::Runtime::current_thread();
  tavmir_test_support::TempDir dir_;
};

TEST_F(ThreadsTest, RendererThreadsAnswerSeeksAndRendersIntoTheLanes) {
  namespace pb = tavmir::service::services::playback;
  tavmir_render::RendererOptions video;
  video.mode = tavmir_render::RendererMode::VideoOnly;
  video.frame_rate = 30;
  video.width = 64;
  video.height = 36;
  tavmir_render::RendererOptions audio;
  audio.mode = tavmir_render::RendererMode::AudioOnly;
  audio.noise_cancelling = false;
  auto renderer = pb::PlaybackRenderer::create(video, audio);
  Lanes lanes;
  runtime_.block_on(renderer->register_video_source(*lanes.regular, lanes.urgent));
  runtime_.block_on(renderer->register_audio_source(*lanes.audio));

  // Before any timeline a request renders nothing, and the threads stay.
  runtime_.block_on(renderer->render(ProviderKind::Video, 0));
  runtime_.block_on(renderer->render(ProviderKind::Audio, 0));
  EXPECT_TRUE(items(*lanes.regular_rx, frame_time, 100ms, Expect::None).empty());
  EXPECT_TRUE(items(*lanes.audio_rx, block_time, 100ms, Expect::None).empty());

  runtime_.block_on(renderer->set_timeline(std::make_shared<const tavmir_render::RenderTimeline>(timeline())));
  // A seek of generation 0 is no seek at all.
  runtime_.block_on(renderer->seek(ProviderKind::Video, 0.5, 0));
  EXPECT_TRUE(items(*lanes.regular_rx, frame_time, 100ms, Expect::None).empty());

  runtime_.block_on(renderer->seek(ProviderKind::Video, 0.5, 1));
  runtime_.block_on(renderer->seek(ProviderKind::Audio, 0.5, 1));
  auto urgent = items(*lanes.urgent_rx, frame_time);
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_EQ(urgent[0], "1:0.500");
  auto regular = items(*lanes.regular_rx, frame_time);
  ASSERT_FALSE(regular.empty());
  EXPECT_EQ(regular[0], "1:0.500");
  auto blocks = items(*lanes.audio_rx, block_time);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].substr(0, 2), "1:");
  EXPECT_GE(std::stod(blocks[0].substr(2)), 0.5 - 1024.0 / 48000);

  // Rendering on to the end (a burst may already have got there while nothing else was
  // asked): each lane ends with Eof of the current generation.
  std::vector<std::string> rest = regular;
  for (int i = 0; i < 10 && rest.back() != "1:eof"; ++i) {
    runtime_.block_on(renderer->render(ProviderKind::Video, 0.5));
    auto more = items(*lanes.regular_rx, frame_time, 50ms);
    rest.insert(rest.end(), more.begin(), more.end());
  }
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest.back(), "1:eof");
  EXPECT_EQ(rest[rest.size() - 2], "1:0.967") << "the last frame of the second";
  renderer.reset();
}

TEST_F(ThreadsTest, DecoderThreadSurvivesAMissingFileAndPlaysFromItsStartOffset) {
  namespace pl = tavmir::service::services::player;
  tavmir_shared_pool::SharedPoolConfig config;
  config.scope = "player-test";
  tavmir_shared_pool::SharedPool pool(config);
  auto session = pl::PlayerSession::create("v", pool, 0.5);
  Lanes lanes;
  runtime_.block_on(session->register_video_source(*lanes.regular, lanes.urgent));
  runtime_.block_on(session->register_audio_source(*lanes.audio));

  runtime_.block_on(session->load(dir_ / "none.mp4"));
  EXPECT_EQ(items(*lanes.regular_rx, frame_time, 200ms), std::vector<std::string>{"0:eof"});
  EXPECT_EQ(items(*lanes.audio_rx, block_time, 50ms), std::vector<std::string>{"0:eof"});

  runtime_.block_on(session->load(dir_ / "clip.mp4"));
  // The decoder pauses once a lane is nearly full and goes on when asked, as the session asks
  // while it plays and drains both lanes. The sound lane fills first when the decoder's frame
  // threads (one per core) hold pictures back: then no frame comes before it is drained.
  std::vector<std::string> frames;
  std::vector<std::string> blocks;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::find(frames.begin(), frames.end(), "0:0.000") == frames.end() &&
       std::chrono::steady_clock::now() < deadline;) {
    runtime_.block_on(session->render(ProviderKind::Video, 0.0));
    auto more = items(*lanes.regular_rx, frame_time, 300ms, Expect::None);
    frames.insert(frames.end(), more.begin(), more.end());
    auto sound = items(*lanes.audio_rx, block_time, 5ms, Expect::None);
    blocks.insert(blocks.end(), sound.begin(), sound.end());
  }
  // File time 0.5 is player time 0: the load seeks there, so no frame before it comes.
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "0:0.000");
  EXPECT_NE(std::find(frames.begin(), frames.end(), "0:0.000"), frames.end()) << testing::PrintToString(frames);
  auto sound = items(*lanes.audio_rx, block_time, 50ms, blocks.empty() ? Expect::Some : Expect::None);
  blocks.insert(blocks.end(), sound.begin(), sound.end());
  ASSERT_FALSE(blocks.empty());
  EXPECT_GE(std::stod(blocks[0].substr(2)), 0.0) << "sound before the start offset is dropped";

  // A seek offers its first frame on the urgent lane, stamped with the new generation.
  runtime_.block_on(session->seek(ProviderKind::Video, 0.2, 1));
  auto urgent = items(*lanes.urgent_rx, frame_time);
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_EQ(urgent[0].substr(0, 2), "1:");
  session.reset();
}

// A medium that starts 30 s into its file: its load seeks there, so the first frame and the
// first sound are those at the offset, and the 30 s before it are neither decoded nor read.
// The decoder passes over a second sound track packet by packet, with a line each: they show
// how much of the file it read. As the service plays media, one session feeds the video
// lanes and another the sound lane.
TEST_F(ThreadsTest, ALoadSeeksTheFileToItsStartOffset) {
  namespace pl = tavmir::service::services::player;
  const auto clip = dir_ / "long.mp4";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=31", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=31", "-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v",
                               "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", clip.string()});
  tavmir_shared_pool::SharedPoolConfig config;
  config.scope = "player-test";
  tavmir_shared_pool::SharedPool pool(config);
  tavmir_test_log::Capture log;
  auto count = [&](std::string_view start) {
    std::size_t n = 0;
    for (const auto& line : log.records()) n += line.message.starts_with(start);
    return n;
  };
  Lanes lanes;

  auto video = pl::PlayerSession::create("v", pool, 30.0);
  runtime_.block_on(video->register_video_source(*lanes.regular, lanes.urgent));
  runtime_.block_on(video->load(clip));
  auto frames = items(*lanes.regular_rx, frame_time);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "0:0.000");
  // By now the decoder has read at most the second after the offset, which ends the file: 43
  // packets a second.
  const std::size_t passed_over = count("Skipping packet of stream");
  EXPECT_GT(passed_over, 0u);
  EXPECT_LT(passed_over, 43u * 5) << "the decoder read the file from its start";

  auto sound = pl::PlayerSession::create("a", pool, 30.0);
  runtime_.block_on(sound->register_audio_source(*lanes.audio));
  runtime_.block_on(sound->load(clip));
  auto blocks = items(*lanes.audio_rx, block_time, 50ms);
  ASSERT_FALSE(blocks.empty());
  EXPECT_GE(std::stod(blocks[0].substr(2)), 0.0);
  EXPECT_LT(std::stod(blocks[0].substr(2)), 0.05);
  EXPECT_EQ(count("Skipping audio sample"), 0u) << "sound from before the offset came out of the decoder";
  video.reset();
  sound.reset();
}

// A recording cut before its first fragment has pictures of no known format: the player's
// decoder thread answers its load with the end and plays the next file; the playback
// renderers draw its frames without that layer, say why, and go on with the sound.
TEST_F(ThreadsTest, ARecordingCutBeforeItsFirstFragmentIsNoStopOfTheThreads) {
  tavmir_test_support::make_recording_cut_before_first_fragment(dir_ / "cut.mp4", 64, 36);
  namespace pl = tavmir::service::services::player;
  tavmir_shared_pool::SharedPoolConfig config;
  config.scope = "player-test";
  tavmir_shared_pool::SharedPool pool(config);
  auto session = pl::PlayerSession::create("v", pool, 0);
  Lanes player;
  runtime_.block_on(session->register_video_source(*player.regular, player.urgent));
  runtime_.block_on(session->register_audio_source(*player.audio));
  runtime_.block_on(session->load(dir_ / "cut.mp4"));
  EXPECT_EQ(items(*player.regular_rx, frame_time, 200ms), std::vector<std::string>{"0:eof"});
  EXPECT_EQ(items(*player.audio_rx, block_time, 50ms), std::vector<std::string>{"0:eof"});
  // The next file plays: its sound comes first (the decoder's frame threads hold pictures).
  runtime_.block_on(session->load(dir_ / "clip.mp4"));
  const auto blocks = items(*player.audio_rx, block_time);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], "0:0.000");
  session.reset();

  namespace pb = tavmir::service::services::playback;
  tavmir_render::RendererOptions video;
  video.mode = tavmir_render::RendererMode::VideoOnly;
  video.frame_rate = 30;
  video.width = 64;
  video.height = 36;
  tavmir_render::RendererOptions audio;
  audio.mode = tavmir_render::RendererMode::AudioOnly;
  audio.noise_cancelling = false;
  tavmir_test_log::Capture log;
  auto renderer = pb::PlaybackRenderer::create(video, audio);
  Lanes lanes;
  runtime_.block_on(renderer->register_video_source(*lanes.regular, lanes.urgent));
  runtime_.block_on(renderer->register_audio_source(*lanes.audio));
  runtime_.block_on(renderer->set_timeline(std::make_shared<const tavmir_render::RenderTimeline>(timeline("cut.mp4"))));
  runtime_.block_on(renderer->seek(ProviderKind::Video, 0.5, 1));
  runtime_.block_on(renderer->seek(ProviderKind::Audio, 0.5, 1));
  EXPECT_EQ(items(*lanes.urgent_rx, frame_time), std::vector<std::string>{"1:0.500"});
  EXPECT_FALSE(items(*lanes.audio_rx, block_time).empty());
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Decode worker error: Video stream has no known pixel format"),
            messages.end());
  renderer.reset();
}

}  // namespace playback_threads_test

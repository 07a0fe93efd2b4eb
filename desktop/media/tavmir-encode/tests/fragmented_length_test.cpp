// A finished recording tells its length: the header's boxes, ffprobe and GStreamer agree
// with what was sent, for a take, a paused take and a take with sound; and the files the
// length writer does not know (or that are not whole) are left as they are.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_encode/fragmented_length.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace fragmented_length_test {

namespace fs = std::filesystem;
using tavmir_sample::AudioSampleChannelLayout;
using tavmir_sample::VideoSampleFormat;
using tavmir_test_support::TempDir;

struct Take {
  std::string name;
  int pictures;       // at 30 per second, from 0
  int flush_after;    // the pause: a flush after this many pictures (0: none)
  bool sound;         // AAC beside the pictures, as long as they are
  double pictures_end;
  double length;      // what the file must say it lasts
};

// The last picture of a fragmented file lasts 1/120 s. AAC's first block is the encoder's
// priming (1024 frames), which moves both streams on by as much.
constexpr double kPriming = 1024 / 48000.0;
const std::vector<Take> kTakes = {
    {"screen", 270, 0, false, 269 / 30.0 + 1 / 120.0, 269 / 30.0 + 1 / 120.0},
    {"paused", 185, 90, false, 184 / 30.0 + 1 / 120.0, 184 / 30.0 + 1 / 120.0},
    {"camera", 270, 0, true, 269 / 30.0 + 1 / 120.0 + kPriming, 9.0 + kPriming},
};

fs::path record(const TempDir& dir, const Take& take) {
  const auto path = dir / (take.name + ".mp4");
  tavmir_encode::EncoderOptions options;
  options.path = path;
  options.video = true;
  options.fragmented = true;
  if (take.sound) options.audio = tavmir_encode::AudioFormat::Aac;
  auto encoder = tavmir_encode::create_encoder(options);
  for (int i = 0; i < take.pictures; ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, static_cast<std::uint8_t>(i * 3));
    encoder->send_video(tavmir_sample::make_memory_video_sample(VideoSampleFormat::BGRA, 64, 48, {i, 30},
                                                                {{*bytes, 64 * 4}}, bytes));
    if (take.sound) {
      // 1600 frames at 48000 Hz: one picture's time.
      encoder->send_audio(tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, 48000,
                                                                   {i * 1600, 48000}, std::vector<float>(1600, 0.1f)));
    }
    if (i + 1 == take.flush_after) encoder->flush();
  }
  encoder->finish();
  return path;
}

TEST(FragmentedLength, TheHeaderOfAFinishedTakeTellsItsLength) {
  TempDir dir;
  for (const Take& take : kTakes) {
    SCOPED_TRACE(take.name);
    const auto path = record(dir, take);
    const auto header = tavmir_test_support::mp4_header_lengths(path);
    EXPECT_NEAR(header.movie, take.length, 0.002);
    ASSERT_EQ(header.tracks.size(), take.sound ? 2u : 1u);
    // Each track as long as its own samples; the movie as its longest track.
    EXPECT_NEAR(header.tracks[0], take.pictures_end, 0.002);
    EXPECT_NEAR(header.media[0], header.tracks[0], 0.001);
    if (take.sound) {
      EXPECT_NEAR(header.tracks[1], take.length, 0.002);
      EXPECT_NEAR(header.media[1], header.tracks[1], 0.001);
    }
    EXPECT_NEAR(tavmir_test_support::ffprobe_duration(path), take.length, 0.002);
    EXPECT_EQ(tavmir_test_support::ffmpeg_decode_errors(path), "");
  }
}

TEST(FragmentedLength, GStreamerTellsTheLengthOfAFinishedTake) {
  if (const std::string missing = tavmir_test_support::gstreamer_missing(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  for (const Take& take : kTakes) {
    SCOPED_TRACE(take.name);
    const auto path = record(dir, take);
    const auto length = tavmir_test_support::gstreamer_duration(path);
    ASSERT_TRUE(length);
    EXPECT_NEAR(*length, take.length, 0.002);
  }
}

TEST(FragmentedLength, FilesItDoesNotKnowOrThatAreNotWholeAreLeftAsTheyAre) {
  TempDir dir;
  const auto finished = record(dir, kTakes[0]);
  struct Case {
    std::string name;
    std::function<fs::path()> make;
  };
  const std::vector<Case> cases = {
      {"written already", [&] { return finished; }},
      {"plain MP4",
       [&] {
         const auto path = dir / "plain.mp4";
         tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=1", "-c:v", "libx264",
                                      "-pix_fmt", "yuv420p", path.string()});
         return path;
       }},
      {"cut in a fragment",
       [&] {
         const auto path = dir / "cut.mp4";
         tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=5", "-c:v", "libx264",
                                      "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "frag_keyframe+empty_moov",
                                      path.string()});
         fs::resize_file(path, fs::file_size(path) * 2 / 3);
         return path;
       }},
      {"a run of more samples than its box holds",
       [&] {
         const auto path = dir / "claims.mp4";
         tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=2", "-c:v", "libx264",
                                      "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "frag_keyframe+empty_moov",
                                      path.string()});
         std::string bytes = tavmir_test_support::read_file(path);
         const auto run = bytes.rfind("trun");
         EXPECT_NE(run, std::string::npos);
         bytes.replace(run + 8, 4, "\xff\xff\xff\xff");  // its sample count
         tavmir_test_support::write_file(path, bytes);
         return path;
       }},
      {"WAV recording",
       [&] {
         const auto path = dir / "microphone.wav";
         tavmir_encode::EncoderOptions options;
         options.path = path;
         options.fragmented = true;
         options.audio = tavmir_encode::AudioFormat::Wav;
         auto encoder = tavmir_encode::create_encoder(options);
         encoder->send_audio(tavmir_sample::make_memory_audio_sample(AudioSampleChannelLayout::Mono{}, 48000,
                                                                      {0, 48000}, std::vector<float>(4800, 0.1f)));
         encoder->finish();
         return path;
       }},
      {"FIFO",
       [&] {
         const auto path = dir / "fifo.mp4";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.make();
    const bool regular = fs::is_regular_file(path);
    const std::string before = regular ? tavmir_test_support::read_file(path) : "";
    EXPECT_FALSE(tavmir_encode::write_fragmented_length(path));
    if (regular) {
      EXPECT_EQ(tavmir_test_support::read_file(path), before);
    }
  }
  EXPECT_THROW(tavmir_encode::write_fragmented_length(dir / "missing.mp4"), tavmir::Error);
}

// A file whose header does not come among its first boxes is not walked to its end, and a
// pass that is told to stop ends at the next box with nothing written.
TEST(FragmentedLength, APassLooksAtFewBoxesBeforeTheHeaderAndStopsWhenTold) {
  TempDir dir;
  const auto boxes_read = [](const fs::path& path, const std::function<bool(int)>& stop_at) {
    int asked = 0;
    const bool wrote = tavmir_encode::write_fragmented_length(path, [&] { return stop_at(++asked); });
    return std::pair(wrote, asked);
  };
  // The file type, then 100 000 boxes of 8 bytes before anything else.
  std::string tiny("\0\0\0\x10" "ftypisom\0\0\0\0", 16);
  for (int i = 0; i < 100'000; ++i) tiny += std::string("\0\0\0\x08" "free", 8);
  tavmir_test_support::write_file(dir / "tiny.mp4", tiny);
  const auto [wrote_tiny, asked_tiny] = boxes_read(dir / "tiny.mp4", [](int) { return false; });
  EXPECT_FALSE(wrote_tiny);
  EXPECT_LE(asked_tiny, 5);

  // A fragmented file made elsewhere, its header without lengths: stopped, at its first box
  // or its fourth, it is left as it was; then it gets them.
  const auto path = dir / "fragmented.mp4";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=3", "-c:v", "libx264", "-pix_fmt",
                               "yuv420p", "-g", "30", "-movflags", "frag_keyframe+empty_moov", path.string()});
  const std::string before = tavmir_test_support::read_file(path);
  for (const int at : {1, 4}) {
    SCOPED_TRACE(at);
    const auto [wrote, asked] = boxes_read(path, [at](int n) { return n >= at; });
    EXPECT_FALSE(wrote);
    EXPECT_EQ(asked, at);
    EXPECT_EQ(tavmir_test_support::read_file(path), before);
  }
  const auto [wrote, asked] = boxes_read(path, [](int) { return false; });
  EXPECT_TRUE(wrote);
  EXPECT_GT(asked, 4);
  EXPECT_NEAR(tavmir_test_support::mp4_header_lengths(path).movie, 3.0, 0.002);
}

}  // namespace fragmented_length_test

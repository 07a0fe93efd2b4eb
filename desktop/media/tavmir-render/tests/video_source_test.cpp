// The video source of one media file against files made by ffmpeg whose frames carry their
// index: the nearest frame, reading forward or seeking, the seek ladder, the end of a file,
// files without frames or without a file, the bound of the buffer, and a damaged stretch.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"
#include "video/pipeline/source/video.hpp"

namespace video_source_test {

namespace fs = std::filesystem;
using tavmir_render::video::pipeline::source::VideoSource;
using tavmir_render_tests::error_of;
using tavmir_render_tests::frame_index_of;
using tavmir_render_tests::run;

class VideoSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavmir_test_support::TempDir();
    // Frames every 0.25 s (exact in binary), 3 s.
    tavmir_render_tests::indexed_video(*dir_ / "quarter.mkv", 4, 12);
    // Frames 2 s apart: 0, 2, 4.
    tavmir_render_tests::indexed_video(*dir_ / "sparse.mkv", 0.5, 3);
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=d=0.5", (*dir_ / "sound.wav").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::shared_ptr<VideoSource> open(const std::string& name, VideoSource::Clock clock = {}) {
    tavmir_decode::DecoderOptions options;
    options.path = *dir_ / name;
    options.video.formats = {tavmir_sample::VideoSampleFormat::BGRA, tavmir_sample::VideoSampleFormat::RGBA};
    return VideoSource::create(std::move(options), std::move(clock));
  }
  static int index_at(VideoSource& source, double t) { return frame_index_of(*run(source.frame_at(t))); }

  static tavmir_test_support::TempDir* dir_;
};

tavmir_test_support::TempDir* VideoSourceTest::dir_ = nullptr;

TEST_F(VideoSourceTest, NearestFrameReadingForwardOrSeeking) {
  auto source = open("quarter.mkv");
  // Between 0.25 and 0.5, nearer the first.
  EXPECT_EQ(index_at(*source, 0.3), 1);
  EXPECT_EQ(source->buffered_times(), (std::vector<double>{0.25, 0.5}));
  // Exactly in the middle goes to the later frame.
  EXPECT_EQ(index_at(*source, 0.375), 2);
  // 0.04 after the newest frame: read forward, the older frames stay.
  EXPECT_EQ(index_at(*source, 0.54), 2);
  EXPECT_EQ(source->buffered_times(), (std::vector<double>{0.25, 0.5, 0.75}));
  EXPECT_EQ(index_at(*source, 0.79), 3);
  EXPECT_EQ(source->buffered_times(), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  // 0.06 after the newest frame: a seek, which empties the buffer.
  EXPECT_EQ(index_at(*source, 1.06), 4);
  EXPECT_EQ(source->buffered_times(), (std::vector<double>{1.0, 1.25}));
  // Exactly the oldest frame's time: the source seeks (back until a frame lies before it)
  // and reads, then returns that frame.
  EXPECT_EQ(index_at(*source, 1.0), 4);
  EXPECT_EQ(source->buffered_times(), (std::vector<double>{0.5, 0.75, 1.0, 1.25}));
  // Before the start: one warning, and the first frame.
  tavmir_test_log::Capture log;
  EXPECT_EQ(index_at(*source, -1.0), 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Time must be >= 0 for video source, but received -1"});
}

TEST_F(VideoSourceTest, EndOfTheFile) {
  auto source = open("quarter.mkv");
  EXPECT_EQ(index_at(*source, 2.75), 11);
  // Reading forward meets the end: from then on every later time is the last frame.
  EXPECT_EQ(index_at(*source, 2.78), 11);
  EXPECT_EQ(index_at(*source, 60.0), 11);
  // A seek clears the end.
  EXPECT_EQ(index_at(*source, 1.0), 4);
  EXPECT_EQ(index_at(*source, 1.25), 5);
}

TEST_F(VideoSourceTest, TheSeekStepsBackUntilAFrameLiesBefore) {
  auto source = open("sparse.mkv");
  // Offsets 0.1 to 1.0 all land on the frame at 4 s; 3.0 reaches the one at 2 s.
  EXPECT_EQ(index_at(*source, 3.9), 2);
  EXPECT_EQ(source->buffered_times(), (std::vector<double>{2.0, 4.0}));
  EXPECT_EQ(index_at(*source, 2.9), 1);
}

TEST_F(VideoSourceTest, TheBufferKeepsTenFrames) {
  auto source = open("quarter.mkv");
  tavmir_test_log::Capture log;
  // Each request reads one frame forward.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(index_at(*source, 0.25 * i), i);
  const auto times = source->buffered_times();
  ASSERT_EQ(times.size(), 10u);
  EXPECT_EQ(times.front(), 0.5);
  EXPECT_EQ(times.back(), 2.75);
  std::vector<std::string> dropped;
  for (const auto& line : log.records()) {
    if (line.message.starts_with("Dropped video sample")) dropped.push_back(line.message);
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{
                         "Dropped video sample in renderer source due to buffer overflow. Frame time: 0",
                         "Dropped video sample in renderer source due to buffer overflow. Frame time: 0.25"}));
}

TEST_F(VideoSourceTest, FilesWithoutFrames) {
  tavmir_test_log::Capture log;
  {
    auto sound = open("sound.wav");
    EXPECT_EQ(error_of([&] { run(sound->frame_at(0.1)); }),
              "Unable to find closest sample for frame_at: Unable to find closest sample");
  }
  {
    auto missing = open("missing.mkv");
    const std::string error = error_of([&] { run(missing->frame_at(0.1)); });
    // However far the worker got before it ended, the request fails on its queue.
    EXPECT_TRUE(error.starts_with("Failed to read video sample when loading frames until the specified time: Failed "
                                  "to read video sample") ||
                error.starts_with("Failed to seek to time 0: Decode worker seek request error"))
        << error;
  }  // the source waits for its worker
  std::vector<std::string> worker_errors;
  for (const auto& line : log.records()) {
    if (line.message.starts_with("Decode worker error: ")) worker_errors.push_back(line.message);
  }
  EXPECT_EQ(worker_errors, std::vector<std::string>{"Decode worker error: Input file does not exist"});
}

// A PNG-coded file whose frame 4 (1 s) is overwritten with zeros.
fs::path damaged_file(const fs::path& dir) {
  const fs::path path = dir / "damaged.mov";
  tavmir_render_tests::indexed_video(path, 4, 12, 32, 18, "png");
  const auto probe = nlohmann::json::parse(
      tavmir_test_support::ffprobe(path, {"-select_streams", "v", "-show_entries", "packet=pos,size"}));
  const auto& packet = probe.at("packets").at(4);
  const long pos = std::stol(packet.at("pos").get<std::string>());
  const long size = std::stol(packet.at("size").get<std::string>());
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(pos);
  file << std::string(static_cast<std::size_t>(size), '\0');
  return path;
}

TEST_F(VideoSourceTest, ADamagedStretchShowsAgainAfterASeek) {
  damaged_file(dir_->path());
  auto now = std::make_shared<std::atomic<long long>>(0);
  auto source = open("damaged.mov", [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*now)); });
  tavmir_test_log::Capture log;
  // Reading forward reaches the damaged frame (or the worker reading ahead does).
  std::string failure;
  for (int i = 0; i < 5 && failure.empty(); ++i) {
    failure = error_of([&] { EXPECT_EQ(index_at(*source, 0.25 * i), i); });
  }
  // Under load the worker, reading ahead, may meet the damage and end before a request
  // reaches it: that request then finds its channel closed.
  EXPECT_TRUE(failure.starts_with("Failed to read video sample when loading frames until the specified time") ||
              (failure.starts_with("Failed to seek to time ") &&
               failure.find("Decode worker seek request error") != std::string::npos))
      << failure;
  // Within a second of the worker's start the source does not start another one.
  EXPECT_NE(error_of([&] { index_at(*source, 2.0); }), "");
  *now += 1;
  EXPECT_EQ(index_at(*source, 2.0), 8);
  EXPECT_EQ(index_at(*source, 2.25), 9);
  int worker_errors = 0;
  for (const auto& line : log.records()) worker_errors += line.message.starts_with("Decode worker error: ") ? 1 : 0;
  EXPECT_EQ(worker_errors, 1);
}

}  // namespace video_source_test

// Mux jobs over files made by ffmpeg, their outputs decoded again: offsets, dropped
// blocks, inputs of different lengths, the output's kind, failures, progress, and the
// alignment of sound and picture.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"
#include "tavmir_muxer/muxer.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace muxer_test {

using tavmir_test_support::error_text;

namespace fs = std::filesystem;
using nlohmann::json;
using tavmir_muxer::MuxInput;
using tavmir_muxer::MuxJob;
using tavmir_test_support::ffmpeg;
using tavmir_test_support::TempDir;
using Video = std::shared_ptr<const tavmir_sample::VideoSample>;
using Audio = std::shared_ptr<const tavmir_sample::AudioSample>;

// A clock that moves half a second at every reading: a progress report after every sample.
tavmir_muxer::detail::Now hasty_clock() {
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return [t] { return *t += std::chrono::milliseconds(500); };
}

struct Decoded {
  std::vector<Video> pictures;
  std::vector<Audio> blocks;
};

Decoded decode(const fs::path& path, std::uint32_t rate = 48000) {
  tavmir_decode::DecoderOptions options;
  options.path = path;
  options.audio.sample_rate = rate;
  options.audio.channel_layout = tavmir_sample::AudioSampleChannelLayout::Mono{};
  auto decoder = tavmir_decode::create_decoder(options);
  Decoded out;
  while (auto sample = decoder->next_sample()) {
    if (auto* v = std::get_if<Video>(&*sample)) out.pictures.push_back(*v);
    if (auto* a = std::get_if<Audio>(&*sample)) out.blocks.push_back(*a);
  }
  return out;
}

double mean_red(const Video& picture) {
  const auto view = picture->data()->view();
  const auto plane = view->planes().front();
  double sum = 0;
  for (std::uint32_t y = 0; y < picture->height(); ++y) {
    for (std::uint32_t x = 0; x < picture->width(); ++x) sum += plane.data[y * plane.bytes_per_row + x * 4];
  }
  return sum / (picture->width() * picture->height());
}

double seconds(const tavmir_time::Time& t) { return static_cast<double>(t.value) / t.timescale; }

// 3 s at 10 pictures per second, picture n of brightness 8n.
fs::path counted_video(const TempDir& dir) {
  const auto path = dir / "screen.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=10:d=3", "-vf", "geq=lum='N*8':cb=128:cr=128,format=yuv420p",
          "-c:v", "mpeg4", "-q:v", "2", path.string()});
  return path;
}

fs::path sound(const TempDir& dir, const std::string& name, double seconds) {
  const auto path = dir / name;
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=" + std::to_string(seconds), "-ac", "2", path.string()});
  return path;
}

TEST(Offsets, PicturesBeforeTheOffsetAreDroppedAndTheRestStartAtZero) {
  TempDir dir;
  const auto input = counted_video(dir);
  const auto output = dir / "out.mp4";
  tavmir_muxer::run_mux_job(MuxJob{output, std::nullopt, MuxInput{input, 2.0}, std::nullopt});

  const auto in = decode(input).pictures;
  const auto out = decode(output).pictures;
  ASSERT_EQ(in.size(), 30u);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.front()->time().value, 0);
  EXPECT_NEAR(mean_red(out.front()), mean_red(in[20]), 4.0);
  EXPECT_NEAR(mean_red(out.back()), mean_red(in[29]), 4.0);
  EXPECT_NEAR(seconds(out.back()->time()), 0.9, 1e-3);
}

// A take is cut where its clip starts, inside a block of sound too: the file is as long as
// the rest of the take, and keeps the take's channels.
TEST(Offsets, ABlockAcrossTheOffsetIsCutAtIt) {
  TempDir dir;
  const auto input = sound(dir, "mic.wav", 3.0);
  const auto output = dir / "out.wav";
  tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{input, 2.0}, std::nullopt, std::nullopt});

  const auto probed = json::parse(tavmir_test_support::ffprobe(output, {"-show_streams"}));
  ASSERT_EQ(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["codec_name"], "pcm_f32le");
  EXPECT_EQ(probed["streams"][0]["sample_rate"], "48000");
  EXPECT_EQ(probed["streams"][0]["channels"], 2);
  // Blocks of 1024 frames: the one from 1.984 s to 2.005 s keeps its frames from 2.0 s on.
  const auto blocks = decode(output).blocks;
  std::uint64_t frames = 0;
  for (const auto& block : blocks) frames += block->samples();
  EXPECT_EQ(frames, 48000u);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front()->time().value, 0);
}

TEST(Inputs, OneEndingEarlyLeavesTheOtherToGoOnAlone) {
  TempDir dir;
  const auto video = counted_video(dir);
  const auto audio = sound(dir, "mic.wav", 4.5);
  const auto output = dir / "out.mp4";
  tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{audio, 0.5}, MuxInput{video, 0.0}, std::nullopt});

  const auto probed = json::parse(tavmir_test_support::ffprobe(output, {"-show_streams"}));
  ASSERT_EQ(probed["streams"].size(), 2u);
  EXPECT_EQ(probed["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probed["streams"][1]["codec_name"], "aac");
  const auto out = decode(output);
  EXPECT_EQ(out.pictures.size(), 30u);
  EXPECT_NEAR(seconds(out.blocks.back()->time()), 4.0, 0.05);
}

TEST(Failures, NothingToMuxAndMissingSamplesLeaveNoOutput) {
  TempDir dir;
  const auto video = counted_video(dir);
  const auto audio = sound(dir, "mic.wav", 1.0);
  const auto output = dir / "out.mp4";
  {
    tavmir_test_log::Capture log;
    EXPECT_EQ(error_text([&] { tavmir_muxer::run_mux_job(MuxJob{output, std::nullopt, std::nullopt, std::nullopt}); }),
              "At least one of audio or video must be enabled");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Creating encoder for path " + output.string(),
                                                        "Using FFmpegEncoder for file: \"" + output.string() + "\""}));
  }
  // The sound lies before its offset: the encoder never gets its first audio sample.
  EXPECT_EQ(error_text([&] {
              tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{audio, 5.0}, MuxInput{video, 0.0}, std::nullopt});
            }),
            "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.");
  for (const double offset : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(error_text([&] { tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{audio, offset}, std::nullopt, std::nullopt}); }),
              "Start offset must be non-negative")
        << offset;
  }
  EXPECT_EQ(error_text([&] {
              tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{dir / "missing.wav", 0.0}, std::nullopt, std::nullopt});
            }),
            "Input file does not exist");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Progress, FractionsOfTheLongestInputUnclamped) {
  TempDir dir;
  // A variable-rate MP3 without a length header: its reported length, estimated from its
  // loud start, is about half its real one.
  const auto loud_start = dir / "mic.mp3";
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=1:r=48000:a=0.5", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono",
          "-filter_complex", "[0][1]concat=n=2:v=0:a=1,atrim=0:5", "-c:a", "libmp3lame", "-q:a", "0", "-write_xing",
          "0", loud_start.string()});
  // Matroska written live has no length at all.
  const auto live = dir / "live.mkv";
  ffmpeg({"-f", "lavfi", "-i", "sine=r=48000:d=1", "-c:a", "flac", "-live", "1", live.string()});

  const struct {
    fs::path input;
    float low, high;
  } cases[] = {{loud_start, 1.5f, 2.5f}, {live, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    tavmir_async::broadcast::Sender<float> sender(4096);
    auto receiver = sender.subscribe();
    tavmir_muxer::detail::run_mux_job(
        MuxJob{dir / "out.wav", MuxInput{c.input, 0.0}, std::nullopt, tavmir_async::ProgressSender(sender)},
        hasty_clock());
    std::vector<float> fractions;
    while (auto value = receiver.try_recv()) fractions.push_back(*value);
    ASSERT_GT(fractions.size(), 10u) << c.input;
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GE(fractions.back(), c.low) << c.input;
    EXPECT_LE(fractions.back(), c.high) << c.input;
  }
}

TEST(Progress, AJobWithoutListenersStopsAtItsNextReport) {
  TempDir dir;
  const auto audio = sound(dir, "mic.wav", 1.0);
  tavmir_async::broadcast::Sender<float> sender(16);
  { auto gone = sender.subscribe(); }
  EXPECT_EQ(error_text([&] {
              tavmir_muxer::detail::run_mux_job(
                  MuxJob{dir / "out.wav", MuxInput{audio, 0.0}, std::nullopt, tavmir_async::ProgressSender(sender)},
                  hasty_clock());
            }),
            "channel closed");
  EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST(Alignment, SoundAndPictureMeetWithinOneBlock) {
  TempDir dir;
  // A white flash at 3.0 s of the picture and a click at 3.5 s of the sound.
  const auto video = dir / "screen.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=30:d=5", "-vf",
          "drawbox=c=white:t=fill:enable='between(t,3,3.1)'", "-c:v", "mpeg4", "-q:v", "2", video.string()});
  const auto audio = dir / "mic.wav";
  ffmpeg({"-f", "lavfi", "-i", "aevalsrc='if(between(t,3.5,3.55),0.8*sin(2*PI*1000*t),0)':s=44100:d=5",
          audio.string()});
  const auto output = dir / "out.mp4";
  tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{audio, 1.5}, MuxInput{video, 1.0}, std::nullopt});

  const auto out = decode(output);
  double flash = -1;
  for (const auto& picture : out.pictures) {
    if (mean_red(picture) > 128) {
      flash = seconds(picture->time());
      break;
    }
  }
  double click = -1;
  for (const auto& block : out.blocks) {
    const auto values = block->data()->samples();
    const auto loud = std::find_if(values.begin(), values.end(), [](float v) { return std::fabs(v) > 0.2f; });
    if (loud != values.end()) {
      click = seconds(block->time()) + static_cast<double>(loud - values.begin()) / block->sample_rate();
      break;
    }
  }
  EXPECT_NEAR(flash, 2.0, 0.04);
  EXPECT_NEAR(click, flash, 1024.0 / 48000);
}

}  // namespace muxer_test

namespace muxer_test {

// A take's sound as the decoder reads it in its own channels at 48000 Hz.
struct Heard {
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
};
Heard heard(const fs::path& path) {
  const auto probed = json::parse(tavmir_test_support::ffprobe(path, {"-select_streams", "a:0", "-show_streams"}));
  Heard h;
  h.channels = probed["streams"][0]["channels"].get<std::uint32_t>();
  tavmir_decode::DecoderOptions options;
  options.path = path;
  options.audio.sample_rate = 48000;
  options.audio.channel_layout = tavmir_sample::channel_layout_of(h.channels);
  options.video.enabled = false;
  auto decoder = tavmir_decode::create_decoder(options);
  while (auto sample = decoder->next_sample()) {
    if (auto* a = std::get_if<Audio>(&*sample)) h.frames += (*a)->samples();
  }
  return h;
}

// A microphone's take in the recordings export: its own channels, and every frame from its
// clip's start on, whether the cut falls on a block's edge or in a block.
TEST(Takes, AMonoTakeKeepsItsChannelAndItsLength) {
  TempDir dir;
  // What the recorder writes: a fragmented WAV of mono blocks of 480 frames.
  const auto recorded = dir / "mic.wav";
  {
    tavmir_encode::EncoderOptions options;
    options.path = recorded;
    options.fragmented = true;
    options.audio = tavmir_encode::AudioFormat::Wav;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < 300; ++i) {
      encoder->send_audio(tavmir_sample::make_memory_audio_sample(tavmir_sample::AudioSampleChannelLayout::Mono{}, 48000,
                                                                   {i * 480, 48000}, std::vector<float>(480, 0.1f)));
    }
    encoder->finish();
  }
  const auto m4a = dir / "mic.m4a";
  ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-c:a", "aac", m4a.string()});
  const auto stereo = sound(dir, "stereo.wav", 3.0);
  const struct {
    fs::path input;
    double offset;
  } cases[] = {{recorded, 0.0}, {recorded, 0.001}, {recorded, 1.5}, {m4a, 0.0}, {m4a, 0.25}, {stereo, 0.001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.filename().string() + " from " + std::to_string(c.offset));
    const auto output = dir / "out.wav";
    tavmir_muxer::run_mux_job(MuxJob{output, MuxInput{c.input, c.offset}, std::nullopt, std::nullopt});
    const Heard take = heard(c.input), exported = heard(output);
    EXPECT_EQ(exported.channels, take.channels);
    EXPECT_EQ(exported.frames, take.frames - static_cast<std::uint64_t>(std::llround(c.offset * 48000)));
    fs::remove(output);
  }
  // Beside a camera's pictures, in AAC.
  const auto camera = counted_video(dir);
  const auto merged = dir / "out.mp4";
  tavmir_muxer::run_mux_job(MuxJob{merged, MuxInput{recorded, 0.001}, MuxInput{camera, 0.0}, std::nullopt});
  EXPECT_EQ(heard(merged).channels, 1u);
  EXPECT_NEAR(tavmir_test_support::ffprobe_duration(merged), 3.0, 0.03);
}

}  // namespace muxer_test

// The MP4 files the program writes, made the way it makes them, for bench/players.sh to read
// with other programs: a screen recording (fragmented, 60 pictures a second), a video export
// (not fragmented, H.264 and AAC) and a recordings export (the recording and a microphone
// take through the muxer). Every picture is the same 75 % colour bars, so that a reader's
// colours can be compared with the screen's.
//
//   tavmir-players-files <folder> [seconds, default 3]

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tavmir_encode/encoder.hpp"
#include "tavmir_muxer/muxer.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kRate = 60;
constexpr std::uint32_t kSoundRate = 48000;

// White, yellow, cyan, green, magenta, red, blue at 75 %, and black; the order
// bench/players.sh reads them in.
constexpr std::uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                      {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

std::shared_ptr<const tavmir_sample::VideoSample> bars(tavmir_time::Time time) {
  static const auto bytes = [] {
    auto out = std::make_shared<std::vector<std::uint8_t>>();
    out->reserve(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto* c = kBars[x * 8 / kWidth];
        out->insert(out->end(), {c[2], c[1], c[0], 255});
      }
    }
    return out;
  }();
  return tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, kWidth, kHeight, time,
                                                 {{*bytes, kWidth * 4}}, bytes);
}

std::shared_ptr<const tavmir_sample::AudioSample> tone(std::uint32_t channels, std::int64_t first, std::size_t frames) {
  std::vector<float> values(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(first + static_cast<std::int64_t>(i)) / kSoundRate));
    for (std::uint32_t c = 0; c < channels; ++c) values[i * channels + c] = v;
  }
  tavmir_sample::AudioSampleChannelLayout layout = tavmir_sample::AudioSampleChannelLayout::Mono{};
  if (channels == 2) layout = tavmir_sample::AudioSampleChannelLayout::Stereo{};
  return tavmir_sample::make_memory_audio_sample(layout, kSoundRate, {first, static_cast<std::int32_t>(kSoundRate)},
                                                 std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tavmir-players-files <folder> [seconds]\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  fs::create_directories(folder);
  const int pictures = seconds * kRate;
  const std::size_t block = kSoundRate / kRate;

  {
    tavmir_encode::EncoderOptions options;
    options.path = folder / "recording.mp4";
    options.video = true;
    options.fragmented = true;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < pictures; ++i) encoder->send_video(bars({i, kRate}));
    encoder->finish();
  }
  {
    tavmir_encode::EncoderOptions options;
    options.path = folder / "microphone.wav";
    options.audio = tavmir_encode::AudioFormat::Wav;
    options.fragmented = true;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < pictures; ++i) encoder->send_audio(tone(1, static_cast<std::int64_t>(i * block), block));
    encoder->finish();
  }
  {
    tavmir_encode::EncoderOptions options;
    options.path = folder / "video-export.mp4";
    options.video = true;
    options.audio = tavmir_encode::AudioFormat::Aac;
    auto encoder = tavmir_encode::create_encoder(options);
    for (int i = 0; i < pictures; ++i) {
      encoder->send_video(bars({i, kRate}));
      encoder->send_audio(tone(2, static_cast<std::int64_t>(i * block), block));
    }
    encoder->finish();
  }
  tavmir_muxer::MuxJob job;
  job.output_path = folder / "recordings-export.mp4";
  job.video = tavmir_muxer::MuxInput{folder / "recording.mp4", 0.0};
  job.audio = tavmir_muxer::MuxInput{folder / "microphone.wav", 0.0};
  tavmir_muxer::run_mux_job(std::move(job));
  std::cout << folder.string() << "\n";
  return 0;
}

// The media codecs against the ffmpeg command on the same files, in one run:
//   decoding a 1080p30 H.264 file to RGBA  vs  ffmpeg -i f -pix_fmt rgba -f null -
//   encoding 1080p BGRA frames at quality 2  vs  ffmpeg -f rawvideo -pix_fmt bgra ... -c:v libx264 -b:v 30M
//   recovering a fragmented recording  vs  ffmpeg -i f -c copy
// Usage: tavmir-media-bench [seconds of video, default 4]. Run it under taskset on the cores
// to measure; ffmpeg gets the same cores.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavmir_decode/decoder.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_recovery/recovery.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void ffmpeg_timed(const std::vector<std::string>& args, double& elapsed) {
  elapsed = seconds([&] { tavmir_test_support::ffmpeg(args); });
}

void report(const char* what, double ours, double theirs, double units, const char* unit) {
  std::printf("%-34s ours %7.3f s (%7.1f %s/s)   ffmpeg %7.3f s (%7.1f %s/s)   ratio %.2f\n", what, ours,
              units / ours, unit, theirs, units / theirs, unit, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::atoi(argv[1]) : 4;
  const int frames = duration * 30;
  tavmir_test_support::TempDir dir;

  // The input of every measurement: 1080p30 pictures that change every frame.
  const auto raw = dir / "frames.bgra";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v",
                               std::to_string(frames), "-pix_fmt", "bgra", "-f", "rawvideo", raw.string()});
  const auto h264 = dir / "screen.mp4";
  tavmir_test_support::ffmpeg({"-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080", "-r", "30", "-i",
                               raw.string(), "-c:v", "libx264", "-b:v", "30M", h264.string()});

  // Decoding to RGBA.
  std::size_t pictures = 0;
  const double decode_ours = seconds([&] {
    tavmir_decode::DecoderOptions options;
    options.path = h264;
    auto decoder = tavmir_decode::create_decoder(options);
    while (decoder->next_sample()) ++pictures;
  });
  double decode_theirs = 0;
  ffmpeg_timed({"-i", h264.string(), "-pix_fmt", "rgba", "-f", "null", "-"}, decode_theirs);
  if (pictures != static_cast<std::size_t>(frames)) std::fprintf(stderr, "decoded %zu of %d\n", pictures, frames);
  report("decode 1080p30 H.264 to RGBA", decode_ours, decode_theirs, frames, "frames");

  // Encoding BGRA at quality 2: the frames are read into memory first, as rendered frames are.
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> samples;
  {
    std::ifstream in(raw, std::ios::binary);
    const std::size_t size = 1920 * 1080 * 4;
    for (int i = 0; i < frames; ++i) {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
      in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
      samples.push_back(tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::BGRA, 1920, 1080,
                                                                 {i, 30}, {{*bytes, 1920 * 4}}, bytes));
    }
  }
  const double encode_ours = seconds([&] {
    tavmir_encode::EncoderOptions options;
    options.path = dir / "ours.mp4";
    options.video = true;
    options.quality = 2;
    auto encoder = tavmir_encode::create_encoder(options);
    for (const auto& sample : samples) encoder->send_video(sample);
    encoder->finish();
  });
  samples.clear();
  double encode_theirs = 0;
  ffmpeg_timed({"-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080", "-r", "30", "-i", raw.string(), "-c:v",
                "libx264", "-b:v", "30M", (dir / "theirs.mp4").string()},
               encode_theirs);
  report("encode 1080p BGRA, quality 2", encode_ours, encode_theirs, frames, "frames");

  // Recovering a fragmented recording.
  const auto recording = dir / "recording.mp4";
  tavmir_test_support::ffmpeg({"-i", h264.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov",
                               recording.string()});
  const double recover_ours = seconds([&] {
    tavmir_recovery::recover_media({recording, dir / "recovery-recording.mp4", std::nullopt});
  });
  double recover_theirs = 0;
  ffmpeg_timed({"-i", recording.string(), "-c", "copy", (dir / "copy.mp4").string()}, recover_theirs);
  report("recover (remux) the recording", recover_ours, recover_theirs, static_cast<double>(fs::file_size(recording)) / 1e6,
         "MB");
  return 0;
}

// Each step of a screen's recording alone, at 4K unless told otherwise, on the processors
// this process is given (run it under taskset): ms a picture of wall time and of processor
// time (every thread of the process), for
//   the conversion alone       BGRA to 4:2:0 by our converter, one thread
//   x264 on NV12               a recording's encoder fed pictures it takes as they are
//   x264 on BGRA at the send   the conversion on the sending thread, then x264 (two or three
//                              processors: the recording's road)
//   x264 on BGRA given ahead   each picture given ahead as the one before is sent, converted
//                              on the encoder's own thread (four processors on)
// The encoders are a recording's (fragmented, its x264 settings, frame threads for the
// processors given), fed as fast as they take the pictures: an encoder behind its screen.
// The pictures are ffmpeg's moving testsrc2, a few of them taken in turn; the two BGRA roads
// run in turn, twice.
// Usage: tavmir-recording-steps-bench [pictures, default 120] [width height, default 3840 2160]

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ffmpeg/yuv.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using tavmir_sample::VideoSample;
using tavmir_sample::VideoSampleFormat;

// Distinct pictures taken in turn: enough to move, few enough to fit in memory at 8K.
constexpr int kDistinct = 8;

double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Cost {
  double wall = 0;       // s
  double processor = 0;  // s
};

Cost measure(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = process_seconds();
  step();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), process_seconds() - cpu};
}

void report(const char* what, const Cost& cost, int pictures) {
  std::printf("%-28s %8.2f ms a picture   processor %8.2f ms a picture   (%.1f pictures a second)\n", what,
              cost.wall * 1000 / pictures, cost.processor * 1000 / pictures, pictures / cost.wall);
  std::fflush(stdout);
}

std::vector<std::shared_ptr<std::vector<std::uint8_t>>> read_frames(const fs::path& raw, std::size_t size) {
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> out;
  std::ifstream in(raw, std::ios::binary);
  for (int i = 0; i < kDistinct; ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    if (!in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
      std::fprintf(stderr, "%s holds fewer than %d pictures\n", raw.c_str(), kDistinct);
      std::exit(1);
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

// A recording's encoder into `path`, fed `count` pictures; `ahead`: each one given ahead as
// the one before is sent.
Cost encode(const fs::path& path, int count, bool ahead, const std::function<std::shared_ptr<const VideoSample>(int)>& at) {
  tavmir_encode::EncoderOptions options;
  options.path = path;
  options.video = true;
  options.fragmented = true;
  options.quality = 2;
  options.frame_rate = 60;
  options.convert_ahead = ahead;
  auto encoder = tavmir_encode::create_encoder(options);
  // The first picture opens the codec: not a step of the recording's pace.
  encoder->send_video(at(0));
  std::shared_ptr<const VideoSample> next = at(1);
  const Cost cost = measure([&] {
    for (int i = 1; i <= count; ++i) {
      std::shared_ptr<const VideoSample> picture = std::move(next);
      next = at(i + 1);
      if (ahead) encoder->prepare_video(next);
      encoder->send_video(std::move(picture));
    }
    encoder->finish();
  });
  fs::remove(path);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 120;
  const std::uint32_t width = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 3840;
  const std::uint32_t height = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 2160;
  if (count < 1 || width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) {
    std::fprintf(stderr, "usage: %s [pictures] [even width and height]\n", argv[0]);
    return 2;
  }
  tavmir_test_support::TempDir dir;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const auto bgra_raw = dir / "frames.bgra";
  const auto nv12_raw = dir / "frames.nv12";
  for (const auto& [raw, format] : {std::pair{bgra_raw, "bgra"}, std::pair{nv12_raw, "nv12"}}) {
    tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=60", "-frames:v",
                                 std::to_string(kDistinct), "-pix_fmt", format, "-f", "rawvideo", raw.string()});
  }
  const std::size_t pixels = std::size_t{width} * height;
  const auto bgra = read_frames(bgra_raw, pixels * 4);
  const auto nv12 = read_frames(nv12_raw, pixels * 3 / 2);
  fs::remove(bgra_raw);
  fs::remove(nv12_raw);
  auto bgra_at = [&](int i) -> std::shared_ptr<const VideoSample> {
    const auto& bytes = bgra[static_cast<std::size_t>(i) % kDistinct];
    return tavmir_sample::make_memory_video_sample(VideoSampleFormat::BGRA, width, height, {i, 60},
                                                   {{*bytes, width * 4}}, bytes);
  };
  auto nv12_at = [&](int i) -> std::shared_ptr<const VideoSample> {
    const auto& bytes = nv12[static_cast<std::size_t>(i) % kDistinct];
    const std::span<const std::uint8_t> all(*bytes);
    return tavmir_sample::make_memory_video_sample(VideoSampleFormat::NV12, width, height, {i, 60},
                                                   {{all.first(pixels), width}, {all.subspan(pixels), width}}, bytes);
  };

  std::printf("%s, %d pictures a step, x264 with %u frame threads\n", size.c_str(), count,
              tavmir_encode::recording_frame_threads(0));
  std::vector<std::uint8_t> y(pixels), u(pixels / 4), v(pixels / 4);
  const Cost conversion = measure([&] {
    for (int i = 0; i < count; ++i) {
      const auto& bytes = bgra[static_cast<std::size_t>(i) % kDistinct];
      tavmir_encode::ffmpeg::video::rgb32_to_i420(bytes->data(), width * 4, static_cast<int>(width),
                                                  static_cast<int>(height), false, {y.data(), width},
                                                  {u.data(), width / 2}, {v.data(), width / 2});
    }
  });
  report("the conversion alone", conversion, count);
  report("x264 on NV12", encode(dir / "nv12.mp4", count, false, nv12_at), count);
  // In turn, twice: the machine's load moves between runs.
  for (int round = 0; round < 2; ++round) {
    report("x264 on BGRA at the send", encode(dir / "send.mp4", count, false, bgra_at), count);
    report("x264 on BGRA given ahead", encode(dir / "ahead.mp4", count, true, bgra_at), count);
  }
  return 0;
}

// The renderer's frames, to hold two builds against each other and to time (or profile) one
// timeline at a time:
//   tavmir-render-frames make DIR SECONDS
//     the render bench's media in DIR (a screen with a wandering cursor, a camera, and a
//     screen recording of moving text);
//   tavmir-render-frames render DIR CASE SECONDS FPS [OUT] [heap]
//     the video half of CASE ("corner": the corner layout alone; "zoom": the render bench's
//     timeline of a zoom and a layout change; "text": that timeline over the moving text) at
//     FPS into a shared-memory pool (with "heap": on the heap, as an export draws), each
//     frame's BGRA bytes written to OUT (a file or a pipe, "-" for none) when given; prints
//     the time and processor time a frame;
//   tavmir-render-frames compare A B WIDTH HEIGHT
//     two such streams frame by frame: per frame and over all, the largest byte difference,
//     the share of bytes within 3 and the PSNR.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "render_bench_media.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_render/renderer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_test_support/media.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavmir_render;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void make_media(const fs::path& dir, int duration) {
  fs::create_directories(dir);
  const auto d = std::to_string(duration);
  tavmir_bench::make_screen_and_camera(dir, d);
  // Lines of text of several sizes, black on white, scrolling up and sideways.
  std::string text = "color=c=white:size=1920x1080:rate=30:duration=" + d;
  for (int line = 0; line < 12; ++line) {
    const int size = 14 + line * 4;
    text += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:fontsize=" + std::to_string(size) +
            ":fontcolor=black:text='Line " + std::to_string(line) +
            " of a document, moving text for the renderer (0123456789)':x=40+" + std::to_string(line * 23) +
            "-mod(t*37\\," + std::to_string(300 + line * 10) + "):y=" + std::to_string(40 + line * 85) + "-t*11";
  }
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", text, "-c:v", "libx264", "-preset", "veryfast", "-b:v", "12M",
                               "-pix_fmt", "yuv420p", (dir / "text.mp4").string()});
  tavmir_bench::write_wandering_cursor(dir / "screen.cursor", duration);
  fs::copy_file(dir / "screen.cursor", dir / "text.cursor", fs::copy_options::overwrite_existing);
}

// The render bench's timeline (render_bench.cpp): a corner layout, a side layout from 60 % to
// 70 % of the time, a 2x zoom that follows the cursor from 20 % to 40 %.
RenderTimeline timeline_of(const fs::path& dir, const std::string& which, double end) {
  const std::optional<std::string> screen = "Screen:0";
  const std::optional<std::string> camera = "Camera:0";
  const std::string name = which == "text" ? "text" : "screen";
  RenderTimeline t;
  t.video = {VideoLayer{"Screen:0",
                        {VideoSegment{VideoSegmentKind::Video{dir / (name + ".mp4"), dir / (name + ".cursor"), true}, 0,
                                      0, end}},
                        ContentKind::Screen},
             VideoLayer{"Camera:0", {VideoSegment{VideoSegmentKind::Video{dir / "camera.mp4", std::nullopt, false}, 0, 0, end}},
                        ContentKind::Camera}};
  t.layout = {LayoutSegment{RenderLayoutKind::CornerOverlay{screen, camera, Corner::BottomRight}, 0, end * 0.6, true},
              LayoutSegment{RenderLayoutKind::Side{screen, camera, SidePosition::After}, end * 0.6, end * 0.7, true},
              LayoutSegment{RenderLayoutKind::CornerOverlay{screen, camera, Corner::BottomRight}, end * 0.7, end, true}};
  t.background = {BackgroundSegment{BackgroundKind::Gradient{Rgb{117, 58, 136}, Rgb{204, 43, 90}}, 0, end}};
  t.screen_zoom = {ScreenZoomSegment{end * 0.2, end * 0.4, 2.0f, std::nullopt}};
  if (which == "corner") {
    t.layout.resize(1);
    t.layout[0].segment_end_time = end;
    t.screen_zoom.clear();
  }
  return t;
}

tavmir_async::Task<int> play(Renderer& renderer, std::FILE* out) {
  int frames = 0;
  // TAVMIR_FRAME_TIMES=path: each frame's processor milliseconds, a line each.
  std::FILE* times = std::getenv("TAVMIR_FRAME_TIMES") ? std::fopen(std::getenv("TAVMIR_FRAME_TIMES"), "w") : nullptr;
  // TAVMIR_FRAMES=n: n frames at most (after TAVMIR_SEEK=seconds, when given).
  const int most = std::getenv("TAVMIR_FRAMES") ? std::atoi(std::getenv("TAVMIR_FRAMES")) : -1;
  if (std::getenv("TAVMIR_SEEK")) renderer.seek(std::atof(std::getenv("TAVMIR_SEEK")));
  while (most < 0 || frames < most) {
    const double before = cpu_seconds();
    auto frame = co_await renderer.render_video();
    if (times != nullptr) std::fprintf(times, "%d %.2f\n", frames, (cpu_seconds() - before) * 1000);
    if (!frame) break;
    if (out != nullptr) {
      const auto plane = frame->first->data()->view()->planes().front();
      const std::size_t row = static_cast<std::size_t>(frame->first->width()) * 4;
      for (std::uint32_t y = 0; y < frame->first->height(); ++y) {
        std::fwrite(plane.data.data() + static_cast<std::size_t>(y) * plane.bytes_per_row, 1, row, out);
      }
    }
    ++frames;
  }
  if (times != nullptr) std::fclose(times);
  co_return frames;
}

int render(const fs::path& dir, const std::string& which, double seconds, int fps, const char* out_path, bool heap) {
  RendererOptions options;
  options.mode = RendererMode::VideoOnly;
  options.frame_rate = static_cast<std::uint32_t>(fps);
  if (!heap) {
    options.pool = tavmir_shared_pool::SharedPool(tavmir_shared_pool::SharedPoolConfig{"render-frames", 0, false});
  }
  Renderer renderer(options);
  renderer.set_timeline(timeline_of(dir, which, seconds));
  std::FILE* out = out_path != nullptr ? std::fopen(out_path, "wb") : nullptr;
  if (out_path != nullptr && out == nullptr) {
    std::perror(out_path);
    return 1;
  }
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  const int frames = tavmir_async::Runtime::current_thread().block_on(play(renderer, out));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double used = cpu_seconds() - cpu;
  if (out != nullptr) std::fclose(out);
  std::fprintf(stderr, "%s: %d frames in %.3f s (%.1f frames/s), processor %.3f s (%.2f ms a frame)\n", which.c_str(),
               frames, wall, frames / wall, used, used * 1000 / std::max(frames, 1));
  return 0;
}

struct Tally {
  int largest = 0;
  std::size_t within_3 = 0;
  std::size_t bytes = 0;
  double squared = 0;
  void add(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int d = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
      largest = std::max(largest, d);
      within_3 += d <= 3 ? 1 : 0;
      squared += static_cast<double>(d) * d;
    }
    bytes += n;
  }
  double psnr() const { return squared == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * bytes / squared); }
};

int compare(const char* a_path, const char* b_path, int width, int height) {
  std::FILE* a = std::fopen(a_path, "rb");
  std::FILE* b = std::fopen(b_path, "rb");
  if (a == nullptr || b == nullptr) {
    std::perror("open");
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(width) * height * 4;
  std::vector<std::uint8_t> fa(size), fb(size);
  Tally all;
  int frames = 0, identical = 0;
  double worst_psnr = INFINITY;
  double worst_share = 1;
  for (;;) {
    const std::size_t ra = std::fread(fa.data(), 1, size, a);
    const std::size_t rb = std::fread(fb.data(), 1, size, b);
    if (ra != size || rb != size) {
      if (ra != rb) std::printf("the streams end apart (%zu and %zu bytes of a frame left)\n", ra, rb);
      break;
    }
    Tally one;
    one.add(fa.data(), fb.data(), size);
    // TAVMIR_DIFF_FRAME=n: frame n's largest channel difference a pixel, times 8, as diff.pgm.
    if (std::getenv("TAVMIR_DIFF_FRAME") && std::atoi(std::getenv("TAVMIR_DIFF_FRAME")) == frames) {
      std::FILE* pgm = std::fopen("diff.pgm", "wb");
      std::fprintf(pgm, "P5 %d %d 255\n", width, height);
      for (std::size_t i = 0; i < size; i += 4) {
        int d = 0;
        for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(static_cast<int>(fa[i + c]) - static_cast<int>(fb[i + c])));
        std::fputc(std::min(255, d * 8), pgm);
      }
      std::fclose(pgm);
    }
    all.largest = std::max(all.largest, one.largest);
    all.within_3 += one.within_3;
    all.bytes += one.bytes;
    all.squared += one.squared;
    const double share = static_cast<double>(one.within_3) / one.bytes;
    worst_share = std::min(worst_share, share);
    worst_psnr = std::min(worst_psnr, one.psnr());
    if (one.squared == 0) {
      ++identical;
    } else {
      std::printf("frame %d: largest %d, within 3 %.6f, PSNR %.2f dB\n", frames, one.largest, share, one.psnr());
    }
    ++frames;
  }
  std::printf("%d frames, %d identical; largest %d; within 3 %.6f (worst frame %.6f); PSNR %.2f dB (worst frame %.2f)\n",
              frames, identical, all.largest, all.bytes ? static_cast<double>(all.within_3) / all.bytes : 1.0,
              worst_share, all.psnr(), worst_psnr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "make" && argc == 4) {
    make_media(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (what == "render" && argc >= 6 && argc <= 8 && (argc < 8 || std::string(argv[7]) == "heap")) {
    const char* out = argc >= 7 && std::string(argv[6]) != "-" ? argv[6] : nullptr;
    return render(argv[2], argv[3], std::atof(argv[4]), std::atoi(argv[5]), out, argc == 8);
  }
  if (what == "compare" && argc == 6) return compare(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: tavmir-render-frames make DIR SECONDS | render DIR corner|zoom|text SECONDS FPS [OUT|-] [heap] | "
               "compare A B WIDTH HEIGHT\n");
  return 2;
}

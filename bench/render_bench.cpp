// The renderer against the ffmpeg command on the same files, in one run:
//   playback: the video half at scale 1 and 30 fps, 1080p, a 1080p30 screen recording and a
//     720p30 camera in a corner layout with a zoom, a layout change and a drawn cursor, into a
//     shared-memory pool  vs  ffmpeg decoding both files through a crop, scale and overlay
//     graph of the same shape to the null muxer;
//   export: `Renderer::render` (60 fps, 48 kHz, a microphone track) into the encoder at
//     quality 2  vs  ffmpeg running the same graph with fps=60 and the sound, libx264 at
//     30 Mb/s and AAC at 180 kb/s.
// Usage: tavmir-render-bench [playback seconds, default 20] [export seconds, default 30] [still]. Run
// it under taskset on the cores to measure; ffmpeg gets the same cores.

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render_bench_media.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_encode/encoder.hpp"
#include "tavmir_render/renderer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavmir_render;

// Processor seconds (user and system) of this process's threads, or of its waited-for children.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, double ours, double theirs, double units, const char* unit) {
  std::printf("%-46s ours %7.3f s (%7.1f %s/s)   ffmpeg %7.3f s (%7.1f %s/s)   ratio %.2f\n", what, ours,
              units / ours, unit, theirs, units / theirs, unit, ours / theirs);
  std::fflush(stdout);
}

// The recordings: screen and camera pictures that change every frame, a cursor that wanders
// over the screen and clicks now and then, and a microphone.
void make_media(const fs::path& dir, int duration) {
  const auto d = std::to_string(duration);
  tavmir_bench::make_screen_and_camera(dir, d);
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d, "-ac", "1",
                               "-c:a", "aac", "-b:a", "128k", (dir / "microphone.m4a").string()});
  tavmir_bench::write_wandering_cursor(dir / "screen.cursor", duration);
}

// A corner layout, a side layout from 60 % to 70 % of the time, a zoom that follows the
// cursor from 20 % to 40 %, the default gradient; the microphone without filters. `still`:
// the corner layout alone, no zoom (no motion blur but the cursor's).
RenderTimeline timeline_of(const fs::path& dir, double end, bool still = false) {
  const std::optional<std::string> screen = "Screen:0";
  const std::optional<std::string> camera = "Camera:0";
  RenderTimeline t;
  t.video = {VideoLayer{"Screen:0",
                        {VideoSegment{VideoSegmentKind::Video{dir / "screen.mp4", dir / "screen.cursor", true}, 0, 0,
                                      end}},
                        ContentKind::Screen},
             VideoLayer{"Camera:0", {VideoSegment{VideoSegmentKind::Video{dir / "camera.mp4", std::nullopt, false}, 0, 0, end}},
                        ContentKind::Camera}};
  t.audio = {AudioLayer{"Microphone:0", {AudioSegment{dir / "microphone.m4a", 0, 0, end, AudioFilters{}}}}};
  t.layout = {LayoutSegment{RenderLayoutKind::CornerOverlay{screen, camera, Corner::BottomRight}, 0, end * 0.6, true},
              LayoutSegment{RenderLayoutKind::Side{screen, camera, SidePosition::After}, end * 0.6, end * 0.7, true},
              LayoutSegment{RenderLayoutKind::CornerOverlay{screen, camera, Corner::BottomRight}, end * 0.7, end, true}};
  t.background = {BackgroundSegment{BackgroundKind::Gradient{Rgb{117, 58, 136}, Rgb{204, 43, 90}}, 0, end}};
  t.screen_zoom = {ScreenZoomSegment{end * 0.2, end * 0.4, 2.0f, std::nullopt}};
  if (still) {
    t.layout.resize(1);
    t.layout[0].segment_end_time = end;
    t.screen_zoom.clear();
  }
  return t;
}

// A picture of the same work as one filter graph: the screen cropped and scaled to fill the
// frame (as when zoomed; ffmpeg's crop cannot change its size per frame), the camera cropped
// square and scaled into the corner over it.
std::string graph(int fps) {
  return std::string("[0:v]crop=1440:810:240:135,scale=1920:1080[s];[1:v]crop=720:720,scale=288:288[c];") +
         "[s][c]overlay=1593:753:shortest=1" + (fps != 30 ? ",fps=" + std::to_string(fps) : "");
}

tavmir_async::Task<int> play(Renderer& renderer) {
  int frames = 0;
  while (auto frame = co_await renderer.render_video()) ++frames;
  co_return frames;
}

tavmir_async::Task<int> export_into(Renderer& renderer, tavmir_encode::Encoder& encoder) {
  int frames = 0;
  for (;;) {
    RenderOutput output = co_await renderer.render();
    if (auto* video = std::get_if<RenderOutput::Video>(&output.value)) {
      encoder.send_video(std::move(video->sample));
      ++frames;
    } else if (auto* audio = std::get_if<RenderOutput::Audio>(&output.value)) {
      encoder.send_audio(std::move(audio->sample));
    } else {
      break;
    }
  }
  encoder.finish();
  co_return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int playback_seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int export_seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  // A third argument "still": the playback without zoom and layout changes alone.
  const bool only_still = argc > 3 && std::string(argv[3]) == "still";
  tavmir_test_support::TempDir dir;
  make_media(dir.path(), std::max(playback_seconds, export_seconds));

  // Playback.
  for (const bool still : {true, false}) {
    if (playback_seconds <= 0 || (!still && only_still)) break;
    RendererOptions options;
    options.mode = RendererMode::VideoOnly;
    options.frame_rate = 30;
    options.pool = tavmir_shared_pool::SharedPool(tavmir_shared_pool::SharedPoolConfig{"playback-bench", 0, false});
    Renderer renderer(options);
    renderer.set_timeline(timeline_of(dir.path(), playback_seconds, still));
    int frames = 0;
    const double cpu = cpu_seconds();
    const double ours = seconds([&] { frames = tavmir_async::Runtime::current_thread().block_on(play(renderer)); });
    std::printf("  (our processor time: %.3f s, %.1f ms a frame)\n", cpu_seconds() - cpu,
                (cpu_seconds() - cpu) * 1000 / std::max(frames, 1));
    const double theirs = seconds([&] {
      tavmir_test_support::ffmpeg({"-i", (dir / "screen.mp4").string(), "-i", (dir / "camera.mp4").string(),
                                   "-filter_complex", graph(30), "-t",
                                   std::to_string(playback_seconds), "-f", "null", "-"});
    });
    report(still ? "playback 1080p30, corner layout only, pool" : "playback 1080p30, zoom, layout change, pool", ours,
           theirs, frames, "frames");
  }

  // Export.
  if (export_seconds > 0) {
    RendererOptions options;
    options.mode = RendererMode::Both;
    options.frame_rate = 60;
    options.sample_rate = 48000;
    options.rnn_denoiser_model_path = TAVMIR_RNN_MODEL;
    options.auto_denoiser = 0;
    Renderer renderer(options);
    renderer.set_timeline(timeline_of(dir.path(), export_seconds));
    int frames = 0;
    const double ours_cpu_start = cpu_seconds();
    const double ours = seconds([&] {
      tavmir_encode::EncoderOptions encoder_options;
      encoder_options.path = dir / "ours.mp4";
      encoder_options.video = true;
      encoder_options.quality = 2;
      encoder_options.audio = tavmir_encode::AudioFormat::Aac;
      auto encoder = tavmir_encode::create_encoder(encoder_options);
      frames = tavmir_async::Runtime::current_thread().block_on(export_into(renderer, *encoder));
    });
    const double ours_cpu = cpu_seconds() - ours_cpu_start;
    const double theirs_cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    const double theirs = seconds([&] {
      tavmir_test_support::ffmpeg(
          {"-i", (dir / "screen.mp4").string(), "-i", (dir / "camera.mp4").string(), "-i",
           (dir / "microphone.m4a").string(), "-filter_complex",
           graph(60) + "[v];[2:a]aresample=48000,aformat=channel_layouts=mono[m]", "-map", "[v]",
           "-map", "[m]", "-t", std::to_string(export_seconds), "-c:v", "libx264", "-b:v", "30M", "-c:a", "aac", "-b:a",
           "180k", (dir / "theirs.mp4").string()});
    });
    const double theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - theirs_cpu_start;
    report("export 1080p60 + 48 kHz into H.264/AAC", ours, theirs, frames, "frames");
    // Processor time does not depend on what else the cores run: the figure to compare when
    // they are shared.
    std::printf("  (processor time of the export: ours %.3f s   ffmpeg %.3f s   ratio ours/ffmpeg %.2f)\n", ours_cpu,
                theirs_cpu, ours_cpu / theirs_cpu);
  }
  return 0;
}

// The video export's body against the ffmpeg command on the same files, in one run: a 1080p
// screen recording with a 720p camera in its bottom-right corner (a custom layout without
// rounded corners) and a microphone, exported at 60 fps with mono AAC through
// `ExportVideoTask` (renderer thread, encoder at quality 2: libx264 at 30 Mb/s, AAC at
// 180 kb/s)  vs  ffmpeg running the matching scale/overlay graph with the same encoder
// settings. Usage: tavmir-export-bench [seconds, default 20]. Run it under taskset on the
// cores to measure; ffmpeg gets the same cores.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "shared/timeline/render/provider.hpp"
#include "tasks/export_video.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace ev = tavmir::tasks::export_video;

class BenchContext final : public tavmir_task::TaskContext {
 public:
  tavmir_async::CancellationToken cancellation_token() const override { return token_; }
  tavmir_async::Task<void> send_update(tavmir_task::TaskUpdatePtr) override { co_return; }
  bool in_task_worker() const override { return true; }

 private:
  tavmir_async::CancellationToken token_;
};

// Processor seconds (user and system) of this process's threads, or of its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto sum = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sum(usage.ru_utime) + sum(usage.ru_stime);
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

tavmir_store::Project project_of(const fs::path& dir, double duration) {
  using namespace tavmir_store;
  Project p;
  p.id = "bench";
  p.name = "Bench";
  p.render_target.width = 1920;
  p.render_target.height = 1080;
  Scene& scene = p.scenes["s"];
  scene.id = "s";
  Take& take = scene.takes["t"];
  take.id = "t";
  auto media = [&](const std::string& id, const fs::path& file, MediaKind kind) {
    Media& m = p.medias[id];
    m.id = id;
    m.kind = kind;
    m.status = MediaStatus::Ready{};
    m.duration = duration;
    m.project_source = id;
    m.location = file.string();
    Clip& c = take.clips[id];
    c.id = id;
    c.media = id;
    c.source = id;
  };
  media("screen", dir / "screen.mp4", MediaKind::Video);
  media("camera", dir / "camera.mp4", MediaKind::Video);
  media("mic", dir / "microphone.m4a", MediaKind::Audio);
  auto segment = [&](const std::string& id, SceneTimelineSegmentKind kind) {
    SceneTimelineSegment& s = scene.timeline.segments[id];
    s.id = id;
    s.start = 0;
    s.duration = duration;
    s.kind = std::move(kind);
  };
  segment("v1", SceneTimelineSegmentKind::VideoClip{"s", "t", "screen", 0, std::nullopt, VideoContentKind::Screen});
  segment("v2", SceneTimelineSegmentKind::VideoClip{"s", "t", "camera", 0, std::nullopt, VideoContentKind::Camera});
  segment("a1", SceneTimelineSegmentKind::AudioClip{"s", "t", "mic", 0, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, AudioContentKind::Microphone});
  segment("l1", SceneTimelineSegmentKind::Layout{LayoutKind::Custom{
                    {CustomLayoutSource{"Screen:0", 0, 0, 1920, 1080, 0, false},
                     CustomLayoutSource{"Camera:0", 1580, 880, 320, 180, 0, false}}}});
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::atoi(argv[1]) : 20;
  tavmir_test_support::TempDir dir;
  const auto d = std::to_string(duration);
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:duration=" + d, "-c:v", "libx264",
                               "-preset", "veryfast", "-b:v", "12M", "-pix_fmt", "yuv420p",
                               (dir.path() / "screen.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + d, "-c:v", "libx264",
                               "-preset", "veryfast", "-b:v", "6M", "-pix_fmt", "yuv420p",
                               (dir.path() / "camera.mp4").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:a", "aac",
                               (dir.path() / "microphone.m4a").string()});

  ev::ExportVideoTaskArgs args{project_of(dir.path(), duration), dir.path() / "ours.mp4",
                               tavmir_store::VideoEncoderKind::HardwareLegacy};
  std::function<tavmir::shared::timeline::render::provider::ModelResources()> models = [] {
    return tavmir::shared::timeline::render::provider::ModelResources{std::nullopt, TAVMIR_RNN_MODEL};
  };
  const double ours_cpu_start = cpu_seconds(RUSAGE_SELF);
  const double ours = seconds([&] {
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(ev::detail::export_video(std::make_shared<BenchContext>(), args, models));
  });
  const double ours_cpu = cpu_seconds(RUSAGE_SELF) - ours_cpu_start;
  const double theirs_cpu_start = cpu_seconds(RUSAGE_CHILDREN);
  const double theirs = seconds([&] {
    tavmir_test_support::ffmpeg(
        {"-i", (dir.path() / "screen.mp4").string(), "-i", (dir.path() / "camera.mp4").string(), "-i",
         (dir.path() / "microphone.m4a").string(), "-filter_complex",
         "[1:v]scale=320:180[c];[0:v][c]overlay=1580:880:shortest=1,fps=60[v];"
         "[2:a]aresample=48000,aformat=channel_layouts=mono[m]",
         "-map", "[v]", "-map", "[m]", "-t", d, "-c:v", "libx264", "-b:v", "30M", "-c:a", "aac", "-b:a", "180k",
         (dir.path() / "theirs.mp4").string()});
  });
  const double theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - theirs_cpu_start;
  const double frames = duration * 60.0;
  std::printf("export 1080p60 screen + 720p camera corner + mono AAC, %d s: ours %.3f s (%.1f frames/s)   "
              "ffmpeg %.3f s (%.1f frames/s)   speed ratio ours/ffmpeg %.2f\n",
              duration, ours, frames / ours, theirs, frames / theirs, theirs / ours);
  // Processor time does not depend on what else the cores run: the figure to compare when
  // they are shared.
  std::printf("processor time: ours %.3f s   ffmpeg %.3f s   ratio ffmpeg/ours %.2f\n", ours_cpu, theirs_cpu,
              theirs_cpu / ours_cpu);
  return 0;
}

// The video export of a plain recorded take against the ffmpeg command that a user would type
// for it: a 1080p60 screen recording (H.264 at the recorder's 30 Mb/s, fragmented) and a
// microphone WAV (48 kHz mono 32-bit float), one take with no layout segment (the derived
// full-screen screen), exported to a 640 x 360 render target through `ExportVideoTask`
// (renderer thread, encoder at quality 2: libx264 at 30 Mb/s and 60 fps, AAC at 180 kb/s)
//   vs  `ffmpeg -i screen.mp4 -i mic.wav -s 640x360 -c:v libx264 -c:a aac out.mp4`
// and, as the share of the encoder settings, the same command with ours
// (`-r 60 -b:v 30M -ac 1 -ar 48000 -b:a 180k`).
//
// Every run is a child process of its own (ours: this program again), so that its processor
// time and its peak resident memory are its own. The rounds alternate ours and ffmpeg's on the
// cores the bench is pinned to (taskset), which the children inherit.
//
// Usage: tavmir-export-take-bench [rounds, default 3] [minutes, default 1,5,15] [same, default
// the shortest length only: "all" or "none"]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

tavmir_store::Project take_project(const fs::path& screen, const fs::path& mic, double duration) {
  using namespace tavmir_store;
  Project p;
  p.id = "bench";
  p.name = "Bench";
  p.render_target.width = 640;
  p.render_target.height = 360;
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
  media("screen", screen, MediaKind::Video);
  media("mic", mic, MediaKind::Audio);
  auto segment = [&](const std::string& id, SceneTimelineSegmentKind kind) {
    SceneTimelineSegment& s = scene.timeline.segments[id];
    s.id = id;
    s.start = 0;
    s.duration = duration;
    s.kind = std::move(kind);
  };
  segment("v1", SceneTimelineSegmentKind::VideoClip{"s", "t", "screen", 0, std::nullopt, VideoContentKind::Screen});
  segment("a1", SceneTimelineSegmentKind::AudioClip{"s", "t", "mic", 0, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, AudioContentKind::Microphone});
  return p;
}

// The child that exports: <screen> <mic> <out> <seconds>.
int export_child(char** argv) {
  ev::ExportVideoTaskArgs args{take_project(argv[0], argv[1], std::atof(argv[3])), argv[2],
                               tavmir_store::VideoEncoderKind::HardwareLegacy};
  std::function<tavmir::shared::timeline::render::provider::ModelResources()> models = [] {
    return tavmir::shared::timeline::render::provider::ModelResources{std::nullopt, TAVMIR_RNN_MODEL};
  };
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on(ev::detail::export_video(std::make_shared<BenchContext>(), args, models));
  return 0;
}

struct Run {
  double cpu = 0;   // seconds, user and system
  double wall = 0;  // seconds
  double peak = 0;  // MB of resident memory at most
};

// Runs argv as a child whose output goes to `log`, and measures it alone.
Run measure(const std::vector<std::string>& argv, const fs::path& log) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::FILE* out = std::fopen(log.c_str(), "a");
    if (out != nullptr) {
      ::dup2(::fileno(out), 1);
      ::dup2(::fileno(out), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + argv[0] + " (see " + log.string() + ")");
  }
  auto sum = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  Run run;
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = sum(usage.ru_utime) + sum(usage.ru_stime);
  run.peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* format) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buffer[128];
  const std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(buffer, sizeof buffer, f.c_str(), median(v), *lo, *hi);
  return buffer;
}

std::vector<int> minutes_of(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--export") return export_child(argv + 2);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::vector<int> lengths = minutes_of(argc > 2 ? argv[2] : "1,5,15");
  const std::string same = argc > 3 ? argv[3] : "shortest";
  const std::string self = fs::canonical("/proc/self/exe").string();

  tavmir_test_support::TempDir dir;
  const fs::path log = dir.path() / "children.log";
  // One minute as the recorder writes it, repeated for the longer takes.
  const fs::path screen_minute = dir.path() / "screen-1.mp4";
  const fs::path mic_minute = dir.path() / "mic-1.wav";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=60:duration=60", "-c:v", "libx264",
                               "-b:v", "30M", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov",
                               screen_minute.string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=60,volume=0.5", "-ac", "1", "-c:a",
                               "pcm_f32le", mic_minute.string()});

  std::printf("export of a plain take, 1080p60 screen + 48 kHz mono WAV -> 640x360, %d rounds\n", rounds);
  for (const int minutes : lengths) {
    const double seconds = minutes * 60.0;
    const fs::path screen = dir.path() / ("screen-" + std::to_string(minutes) + ".mp4");
    const fs::path mic = dir.path() / ("mic-" + std::to_string(minutes) + ".wav");
    if (minutes != 1) {
      const std::string loops = std::to_string(minutes - 1);
      tavmir_test_support::ffmpeg({"-stream_loop", loops, "-i", screen_minute.string(), "-c", "copy", "-movflags",
                                   "frag_keyframe+empty_moov", screen.string()});
      tavmir_test_support::ffmpeg({"-stream_loop", loops, "-i", mic_minute.string(), "-c", "copy", mic.string()});
    }
    const fs::path& s = minutes == 1 ? screen_minute : screen;
    const fs::path& m = minutes == 1 ? mic_minute : mic;
    const bool with_same = same == "all" || (same == "shortest" && minutes == lengths.front());
    std::vector<double> ours_cpu, ours_wall, ours_peak, plain_cpu, plain_wall, plain_peak, same_cpu, same_peak;
    for (int round = 0; round < rounds; ++round) {
      const fs::path out = dir.path() / "out.mp4";
      const Run ours = measure({self, "--export", s.string(), m.string(), out.string(), std::to_string(seconds)}, log);
      fs::remove(out);
      const Run plain = measure({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s.string(), "-i", m.string(), "-s",
                                 "640x360", "-c:v", "libx264", "-c:a", "aac", out.string()},
                                log);
      fs::remove(out);
      ours_cpu.push_back(ours.cpu / minutes);
      ours_wall.push_back(ours.wall / minutes);
      ours_peak.push_back(ours.peak);
      plain_cpu.push_back(plain.cpu / minutes);
      plain_wall.push_back(plain.wall / minutes);
      plain_peak.push_back(plain.peak);
      if (with_same) {
        const Run equal = measure({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s.string(), "-i", m.string(), "-s",
                                   "640x360", "-r", "60", "-c:v", "libx264", "-b:v", "30M", "-c:a", "aac", "-ac",
                                   "1", "-ar", "48000", "-b:a", "180k", out.string()},
                                  log);
        fs::remove(out);
        same_cpu.push_back(equal.cpu / minutes);
        same_peak.push_back(equal.peak);
      }
      std::printf("  %2d min, round %d: ours %.1f s processor (%.1f s wall, %.0f MB)   ffmpeg %.1f s (%.1f s, %.0f MB)"
                  "   ratio %.2f\n",
                  minutes, round + 1, ours.cpu, ours.wall, ours.peak, plain.cpu, plain.wall, plain.peak,
                  ours.cpu / plain.cpu);
      std::fflush(stdout);
    }
    std::vector<double> ratio;
    for (std::size_t i = 0; i < ours_cpu.size(); ++i) ratio.push_back(ours_cpu[i] / plain_cpu[i]);
    std::printf("%2d min: processor a minute of video: ours %s s   ffmpeg %s s   ratio %s\n", minutes,
                spread(ours_cpu, "%.1f").c_str(), spread(plain_cpu, "%.1f").c_str(), spread(ratio, "%.2f").c_str());
    std::printf("        wall a minute: ours %s s   ffmpeg %s s;   peak memory: ours %s MB   ffmpeg %s MB\n",
                spread(ours_wall, "%.1f").c_str(), spread(plain_wall, "%.1f").c_str(),
                spread(ours_peak, "%.0f").c_str(), spread(plain_peak, "%.0f").c_str());
    if (!same_cpu.empty()) {
      std::vector<double> same_ratio;
      for (std::size_t i = 0; i < same_cpu.size(); ++i) same_ratio.push_back(ours_cpu[i] / same_cpu[i]);
      std::printf("        ffmpeg with our encoder settings: %s s a minute, %s MB;   ratio %s\n",
                  spread(same_cpu, "%.1f").c_str(), spread(same_peak, "%.0f").c_str(),
                  spread(same_ratio, "%.2f").c_str());
    }
    std::fflush(stdout);
    if (minutes != 1) {
      fs::remove(screen);
      fs::remove(mic);
    }
  }
  return 0;
}

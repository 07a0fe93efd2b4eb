// The playback service of the real executable at "Best" 1080p: a project of a screen
// recording with the camera in a corner plays for its whole length (30 s by default) while
// this process takes the frames as the main process would. Frames delivered per second and
// the service's CPU time, against the same run's `ffmpeg` decoding both files through an
// equivalent overlay graph to the null muxer. Run it on two cores:
//
//   taskset -c 0,1 ./build/bench/tavmir-playback-bench [seconds]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ipc/manager.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// User plus system time, whole seconds and microseconds summed apart. RUSAGE_CHILDREN counts a
// child only once it has ended and been waited for, so the difference of two readings covers the
// processes reaped between them, not those still running.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One scene whose two clips both start at 0 and fill the whole length. Each of "screen" and
// "camera" serves as the key of its media, its clip and its segment, which is how the three are
// linked. The timeline holds no Layout segment.
tavmir_store::store::Store project(const fs::path& screen, const fs::path& camera, double seconds) {
  using namespace tavmir_store;
  store::Store s;
  Project& p = s.root.projects["p"];
  p.id = "p";
  Scene& scene = p.scenes["s"];
  scene.id = "s";
  scene.takes["take"].id = "take";
  for (auto [id, path, kind] : {std::tuple{"screen", screen, VideoContentKind::Screen},
                                std::tuple{"camera", camera, VideoContentKind::Camera}}) {
    Media& m = p.medias[id];
    m.id = id;
    m.location = path.string();
    m.hidden_cursor = false;
    Clip& c = scene.takes["take"].clips[id];
    c.id = id;
    c.media = id;
    SceneTimelineSegment& seg = scene.timeline.segments[id];
    seg.id = id;
    seg.start = 0;
    seg.duration = seconds;
    seg.kind = SceneTimelineSegmentKind::VideoClip{"s", "take", id, 0, std::nullopt, kind};
  }
  return s;
}

struct Figures {
  // Counts only frames taken after the first Playing status, while inline_frames counts from the
  // first packet on.
  int frames = 0;
  int inline_frames = 0;
  // Seconds from the first Playing status to the end of the receive loop; stays 0 if playing never
  // began, which main checks before dividing.
  double wall = 0;
  // From the first frame played to the last: the rate without the start (decoders opened,
  // lanes filled) and the wait for the end.
  std::optional<Clock::time_point> first_frame, last_frame;
};

// Runs one playback from spawn to terminate and fills figures as messages arrive. The coroutine
// holds dir and store by value but figures by reference, so the caller's object has to outlive the
// task; main blocks on it.
tavmir_async::Task<void> play(fs::path dir, tavmir_store::store::Store store, Figures& figures) {
  auto address = tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "main.sock"});
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  tavmir::service::PlaybackArgs args{"p", {1920, 1080}, tavmir_store::PlaybackQuality::Best};
  tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
  auto handle = co_await tavmir::service::PlaybackHandle::spawn(manager, std::move(args), false, options);
  auto receiver = co_await handle.take_receiver();
  tavmir::service::PlaybackMainMessage snapshot = tavmir::service::PlaybackMainMessage::StoreSnapshot{std::move(store)};
  // The spawn arguments name the project only by its id "p"; the snapshot carries its content, so
  // it goes out ahead of Play.
  co_await handle.send(std::move(snapshot));
  tavmir::service::PlaybackMainMessage start = tavmir::service::PlaybackMainMessage::Play{};
  co_await handle.send(std::move(start));
  tavmir_shared_pool::ConsumerPool pool;
  std::optional<Clock::time_point> began;
  // Ends on the End status or when recv has nothing more to give. Anything that is neither a
  // status update nor a video packet makes std::get throw.
  while (auto m = co_await receiver.recv()) {
    using M = tavmir::service::PlaybackServiceMessage;
    if (auto* u = std::get_if<M::UpdatePlayback>(&m->message.value)) {
      if (u->status == tavmir_store::PlaybackStatus::Playing && !began) began = Clock::now();
      if (u->status == tavmir_store::PlaybackStatus::End) break;
      continue;
    }
    auto& packet = std::get<M::VideoPacket>(m->message.value).packet;
    // Has to look at the packet before the next line moves it away.
    if (!std::holds_alternative<tavmir_sample::VideoSamplePacketData::Shared>(packet.data.value)) ++figures.inline_frames;
    // Done for every packet, counted or not, as the receiving side's share of the work. It costs
    // CPU in this process, so it stays out of the service's figure.
    auto frame = std::move(packet).into_sample(pool);
    if (began) {
      ++figures.frames;
      if (!figures.first_frame) figures.first_frame = Clock::now();
      figures.last_frame = Clock::now();
    }
  }
  // Taken before terminate, so that shutting the service down does not lengthen the playing time.
  if (began) figures.wall = std::chrono::duration<double>(Clock::now() - *began).count();
  // The service's CPU time reaches children_cpu_seconds only after the process has been reaped, so
  // main takes its second reading after this.
  co_await handle.terminate(std::chrono::seconds(3));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  tavmir_test_support::TempDir dir;
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  // The environment is set before the sound server, ffmpeg and the service start, because child
  // processes inherit it as it stands at their launch.
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  setenv("TAVMIR_EXECUTION_SCOPE", "dev", 1);
  tavmir_test_support::PrivatePulse pulse;
  if (!pulse.running()) std::fprintf(stderr, "no sound server: %s (playing without sound)\n", pulse.reason().c_str());

  const std::string length = std::to_string(seconds);
  auto screen = dir / "screen.mp4", camera = dir / "camera.mp4";
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + length, "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", screen.string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=" + length, "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", camera.string()});

  // Read after both test files are encoded, since those ffmpeg runs are children too and would
  // otherwise count as the service's CPU.
  const double before = children_cpu_seconds();
  Figures figures;
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on(play(dir.path(), project(screen, camera, seconds), figures));
  const double service_cpu = children_cpu_seconds() - before;

  // The same two files through an overlay of the camera in a corner, decoded to nothing.
  const double ffmpeg_before = children_cpu_seconds();
  const auto ffmpeg_began = Clock::now();
  // The camera is scaled to 480x270 and placed 40 pixels from the right and bottom edges: x = 1920
  // - 480 - 40 = 1400, y = 1080 - 270 - 40 = 770.
  tavmir_test_support::ffmpeg({"-i", screen.string(), "-i", camera.string(), "-filter_complex",
                               "[1]scale=480:270[c];[0][c]overlay=W-w-40:H-h-40,format=bgra", "-f", "null", "-"});
  const double ffmpeg_wall = std::chrono::duration<double>(Clock::now() - ffmpeg_began).count();
  const double ffmpeg_cpu = children_cpu_seconds() - ffmpeg_before;

  // The CPU share can pass 100 %: 45 s of CPU in 30 s of playing is 150 %. The CPU time spans the
  // service's whole life, start included, while the wall time begins at Playing.
  std::printf("playback service, Best 1080p, %.0f s: %d frames in %.2f s = %.2f frames/s, CPU %.2f s (%.0f %% of one core)\n",
              seconds, figures.frames, figures.wall, figures.wall > 0 ? figures.frames / figures.wall : 0.0, service_cpu,
              figures.wall > 0 ? 100 * service_cpu / figures.wall : 0.0);
  // Frames are counted at their arrival, so n of them enclose n - 1 intervals: 901 frames over 30
  // s are 30 frames/s. A single frame has no span to divide by.
  if (figures.first_frame && figures.frames > 1) {
    const double span = std::chrono::duration<double>(*figures.last_frame - *figures.first_frame).count();
    std::printf("from the first frame to the last: %d frames in %.2f s = %.2f frames/s\n", figures.frames, span,
                (figures.frames - 1) / span);
  }
  std::printf("frames sent inline (copied through the socket): %d\n", figures.inline_frames);
  // ffmpeg's frame count is worked out from the 30 frames/s of the inputs, not read from its
  // output: 30 s give 900.
  std::printf("ffmpeg overlay to null: %.2f s wall, CPU %.2f s (%.0f frames at %.1f frames/s)\n", ffmpeg_wall,
              ffmpeg_cpu, seconds * 30, seconds * 30 / ffmpeg_wall);
  return 0;
}

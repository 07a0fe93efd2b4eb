// The playback service of the real executable at "Best" 1080p playing the render bench's
// timeline (render_bench.cpp): a 1080p30 screen recording with a drawn cursor that wanders and
// clicks, a 720p30 camera in the bottom-right corner, a side layout from 60 % to 70 % of the
// time and a 2x zoom that follows the cursor from 20 % to 40 %; or, with "held", the same
// zoom on a fixed point (it comes to rest at 2x). This process takes the frames as the main
// process would and counts, as a user sees them, the frame times that never came: in the
// zoom part (from the zoom's start to 1 s after its end, while the spring brings the picture
// back), before it and after it, with the frames a second in each. Run it on two cores:
//
//   taskset -c 2,3 ./build/bench/tavmir-playback-skips-bench [seconds, default 20] [held]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "ipc/manager.hpp"
#include "render_bench_media.hpp"
#include "service/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/store.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The render bench's media: screen and camera pictures that change every frame and a cursor
// that wanders over the screen and clicks now and then.
void make_media(const fs::path& dir, double duration) {
  const auto d = std::to_string(duration);
  tavmir_bench::make_screen_and_camera(dir, d);
  tavmir_bench::write_wandering_cursor(dir / "screen.cursor", duration);
}

tavmir_store::store::Store project(const fs::path& dir, double seconds, bool held) {
  using namespace tavmir_store;
  store::Store s;
  Project& p = s.root.projects["p"];
  p.id = "p";
  Scene& scene = p.scenes["s"];
  scene.id = "s";
  scene.takes["take"].id = "take";
  const auto segment = [&](const std::string& id, double start, double duration, SceneTimelineSegmentKind kind) {
    SceneTimelineSegment& seg = scene.timeline.segments[id];
    seg.id = id;
    seg.start = start;
    seg.duration = duration;
    seg.kind = std::move(kind);
  };
  for (auto [id, kind] : {std::pair{"screen", VideoContentKind::Screen}, std::pair{"camera", VideoContentKind::Camera}}) {
    Media& m = p.medias[id];
    m.id = id;
    m.location = (dir / (std::string(id) + ".mp4")).string();
    m.hidden_cursor = kind == VideoContentKind::Screen;
    if (kind == VideoContentKind::Screen) m.cursor_tracking_location = (dir / "screen.cursor").string();
    Clip& c = scene.takes["take"].clips[id];
    c.id = id;
    c.media = id;
    segment(id, 0, seconds, SceneTimelineSegmentKind::VideoClip{"s", "take", id, 0, std::nullopt, kind});
  }
  segment("corner", 0, seconds * 0.6, SceneTimelineSegmentKind::Layout{LayoutKind::ScreenWithCameraCorner{}});
  segment("side", seconds * 0.6, seconds * 0.1, SceneTimelineSegmentKind::Layout{LayoutKind::ScreenWithCameraSide{}});
  segment("corner-again", seconds * 0.7, seconds * 0.3,
          SceneTimelineSegmentKind::Layout{LayoutKind::ScreenWithCameraCorner{}});
  const ScreenZoomFocusPoint focus =
      held ? ScreenZoomFocusPoint{ScreenZoomFocusPoint::Position{0.5, 0.5}} : ScreenZoomFocusPoint{ScreenZoomFocusPoint::Cursor{}};
  segment("zoom", seconds * 0.2, seconds * 0.2, SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{2.0, focus}});
  return s;
}

// Frame times shown and when they came.
struct Shown {
  std::set<std::int64_t> frames;
  std::optional<Clock::time_point> first, last;
  int received = 0;
  void add(std::int64_t frame) {
    frames.insert(frame);
    ++received;
    const auto now = Clock::now();
    if (!first) first = now;
    last = now;
  }
};

struct Figures {
  Shown before;
  Shown zoom;
  Shown after;
  std::int64_t zoom_first = 0;  // frames [zoom_first, zoom_end) make the zoom part
  std::int64_t zoom_end = 0;
  int inline_frames = 0;
};

tavmir_async::Task<void> play(fs::path dir, tavmir_store::store::Store store, Figures& figures) {
  auto address = tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "main.sock"});
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  tavmir::service::PlaybackArgs args{"p", {1920, 1080}, tavmir_store::PlaybackQuality::Best};
  tavmir::service::handle::SpawnOptions options{TAVMIR_EXE};
  auto handle = co_await tavmir::service::PlaybackHandle::spawn(manager, std::move(args), false, options);
  auto receiver = co_await handle.take_receiver();
  tavmir::service::PlaybackMainMessage snapshot = tavmir::service::PlaybackMainMessage::StoreSnapshot{std::move(store)};
  co_await handle.send(std::move(snapshot));
  tavmir::service::PlaybackMainMessage start = tavmir::service::PlaybackMainMessage::Play{};
  co_await handle.send(std::move(start));
  tavmir_shared_pool::ConsumerPool pool;
  while (auto m = co_await receiver.recv()) {
    using M = tavmir::service::PlaybackServiceMessage;
    if (auto* u = std::get_if<M::UpdatePlayback>(&m->message.value)) {
      if (u->status == tavmir_store::PlaybackStatus::End) break;
      continue;
    }
    auto& packet = std::get<M::VideoPacket>(m->message.value).packet;
    if (!std::holds_alternative<tavmir_sample::VideoSamplePacketData::Shared>(packet.data.value)) ++figures.inline_frames;
    const auto frame = std::move(packet).into_sample(pool);
    const tavmir_time::Time time = frame->time();
    const auto index = static_cast<std::int64_t>(
        std::llround(static_cast<double>(time.value) * 30.0 / static_cast<double>(time.timescale)));
    (index < figures.zoom_first ? figures.before : index < figures.zoom_end ? figures.zoom : figures.after).add(index);
  }
  co_await handle.terminate(std::chrono::seconds(3));
}

void report(const char* part, const Shown& shown, std::int64_t first, std::int64_t end) {
  const std::int64_t expected = end - first;
  const double span = shown.first && shown.received > 1
                          ? std::chrono::duration<double>(*shown.last - *shown.first).count()
                          : 0.0;
  std::printf("%-34s %4lld of %4lld frame times skipped, %4d frames in %6.2f s = %5.2f frames/s\n", part,
              static_cast<long long>(expected - static_cast<std::int64_t>(shown.frames.size())),
              static_cast<long long>(expected), shown.received, span, span > 0 ? (shown.received - 1) / span : 0.0);
  // Which frame times were skipped tells a slow start from a slow drawing.
  std::string missing;
  for (std::int64_t i = first; i < end; ++i) {
    if (!shown.frames.contains(i)) missing += " " + std::to_string(i);
  }
  if (!missing.empty()) std::printf("    skipped:%s\n", missing.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const bool held = argc > 2 && std::string(argv[2]) == "held";
  tavmir_test_support::TempDir dir;
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  setenv("TAVMIR_EXECUTION_SCOPE", "dev", 1);
  tavmir_test_support::PrivatePulse pulse;
  if (!pulse.running()) std::fprintf(stderr, "no sound server: %s (playing without sound)\n", pulse.reason().c_str());
  make_media(dir.path(), seconds);

  Figures figures;
  const auto total = static_cast<std::int64_t>(std::llround(seconds * 30));
  figures.zoom_first = static_cast<std::int64_t>(std::llround(seconds * 0.2 * 30));
  figures.zoom_end = std::min(total, static_cast<std::int64_t>(std::llround((seconds * 0.4 + 1) * 30)));
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on(play(dir.path(), project(dir.path(), seconds, held), figures));

  std::printf("playback service, Best 1080p, %.0f s, zoom %s from %.1f s to %.1f s:\n", seconds,
              held ? "held on the middle" : "following the cursor", seconds * 0.2, seconds * 0.4);
  report("  before the zoom", figures.before, 0, figures.zoom_first);
  report("  zoom part (to 1 s after its end)", figures.zoom, figures.zoom_first, figures.zoom_end);
  report("  after it", figures.after, figures.zoom_end, total);
  std::printf("  frames sent inline (copied through the socket): %d\n", figures.inline_frames);
  return 0;
}

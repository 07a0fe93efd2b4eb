// The recording service, one run (starts its own Xvfb at 1280 × 720, repainted 30 times a
// second by another X client): 10 s of the display recorded through the real executable's
// "local_capture" service, its processor time and the frames written, against
// `ffmpeg -f x11grab` with the same encoder and settings (H.264 at 30 Mbit/s, fragmented
// MP4) for the same 10 s; and the bytes of a preview message per frame against the frame's
// own size.
//
// tavmir-local-capture-bench [seconds]

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

using namespace std::chrono_literals;
using namespace tavmir::service;

namespace {

// User plus system time of children that have ended and been waited for. A running child such as
// the X server adds nothing yet, and the total only grows, so callers subtract a reading taken
// before. The ffprobe runs of frames_in count too once they end.
double children_cpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Repaints the root in turns of two colours 30 times a second until `stop`.
void paint(const std::atomic<bool>& stop) {
  // A null name means the display in DISPLAY, so the variable must be set before this thread
  // starts.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (uint32_t i = 0; !stop; ++i) {
    uint32_t colour = (i & 1) ? 0x336699 : 0x996633;
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXEL, &colour);
    // Changing the background does not repaint by itself; the clear does. A width and height of 0
    // reach to the window's edges.
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    // Asking for a reply sends the buffered requests and waits until the server has processed
    // them. The reply is allocated with malloc and belongs to the caller.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // The sleep comes on top of the painting, so 1000 / 33, about 30.3 repaints a second, is the
    // ceiling.
    std::this_thread::sleep_for(33ms);
  }
  xcb_disconnect(c);
}

int frames_in(const std::filesystem::path& file) {
  // -count_frames makes ffprobe decode the whole stream, so the count is of readable frames and
  // not a header's claim. ffprobe reports it as a string, hence the stoi.
  auto j = nlohmann::json::parse(
      tavmir_test_support::ffprobe(file, {"-count_frames", "-select_streams", "v:0", "-show_streams"}));
  return std::stoi(j["streams"][0]["nb_read_frames"].get<std::string>());
}

// record fills the preview fields, main the processor time and frame count. preview_bytes is a sum
// over the previews, while frame_bytes is the size of the latest frame.
struct Run {
  double cpu = 0;
  int frames = 0;
  double preview_bytes = 0;
  int previews = 0;
  double frame_bytes = 0;
};

// Built outside the coroutine: GCC 12 cannot keep a braced list's array in a coroutine frame.
LocalCaptureArgs capture_args() {
  LocalCaptureArgs args;
  args.sources.push_back({"screen", std::nullopt});
  args.queue_configuration = LocalCaptureQueueConfiguration::HighQuality;
  return args;
}

// The ids form a chain: source "screen" leads to media "m", and "m" to service.mp4, the file main
// counts. The source must also be one that capture_args lists.
LocalCaptureMainMessage start_message(const std::filesystem::path& folder) {
  LocalCaptureRecordingOptions recording;
  recording.context = {"p", "s", "t"};
  recording.destination_ids = {{"screen", "m"}};
  recording.destination_paths = {{"m", folder / "service.mp4"}};
  recording.preferred_video_encoder = tavmir_store::VideoEncoderKind::Hardware;
  return LocalCaptureMainMessage::StartRecording{std::vector<std::string>{"screen"}, recording};
}

// Starts the recording, lets it run for `length` from the first Recording status, asks for the
// stop and goes on reading until the media's duration arrives. `run` is only a reference and must
// outlive the task; the other arguments are taken by value and live in the coroutine.
tavmir_async::Task<void> record(Run& run, tavmir::ipc::IpcName address, LocalCaptureArgs args,
                                LocalCaptureMainMessage start, std::chrono::seconds length) {
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  handle::SpawnOptions options{TAVMIR_EXE};
  auto service = co_await LocalCaptureHandle::spawn(manager, std::move(args), false, options);
  auto rx = co_await service.take_receiver();
  co_await service.send(std::move(start));
  std::optional<std::chrono::steady_clock::time_point> end;
  bool finished = false;
  while (!finished) {
    // Until `end` is set, each pass allows a fresh 60 s for the next message.
    auto deadline = end.value_or(std::chrono::steady_clock::now() + 60s);
    auto r = co_await tavmir_async::select_biased(tavmir_async::branch<"message">(rx.recv_op()),
                                                  tavmir_async::branch<"deadline">(tavmir_async::sleep_until_op(deadline)));
    if (r.is<"deadline">()) {
      LocalCaptureMainMessage stop = LocalCaptureMainMessage::StopRecording{};
      co_await service.send(std::move(stop));
      // From here on `end` no longer marks the recording's length but how long to wait for the
      // duration after the stop.
      end = std::chrono::steady_clock::now() + 60s;
      continue;
    }
    auto& m = r.get<"message">();
    if (!m) break;
    if (auto* status = std::get_if<LocalCaptureServiceMessage::StatusUpdate>(&m->message.value)) {
      // Only the first Recording status starts the clock; a repeated one must not extend the take
      // or the wait after the stop.
      if (!end && std::holds_alternative<LocalCaptureStatus::Recording>(status->status.value)) {
        end = std::chrono::steady_clock::now() + length;
      }
    } else if (auto* preview = std::get_if<LocalCaptureServiceMessage::PreviewVideoPacket>(&m->message.value)) {
      nlohmann::json value;
      // Turned back into JSON only to measure its length. That work falls on this process, so it
      // stays out of the service's processor time.
      value["PreviewVideoPacket"]["packet"] = tavmir_serde::to_json_value(preview->packet).get();
      value["PreviewVideoPacket"]["source"] = preview->source;
      run.preview_bytes += value.dump().size();
      // For a 1280x720 packet this is 1280 * 720 * 1.5 = 1,382,400 bytes.
      run.frame_bytes = preview->packet.width * preview->packet.height * 1.5;  // NV12
      ++run.previews;
    } else if (auto* media = std::get_if<LocalCaptureServiceMessage::MediaUpdates>(&m->message.value)) {
      // One source is recorded, so the first update is enough. An update without a duration does
      // not end the loop.
      if (!media->updates.empty() && media->updates[0].duration) finished = true;
    }
  }
  co_await service.terminate(10s);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  tavmir_test_support::Xvfb xvfb("1280x720x24");
  if (!xvfb.display()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.reason().c_str());
    return 1;
  }
  xvfb.use();
  tavmir_test_support::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::atomic<bool> stop{false};
  // Started once the display is chosen, and kept running through both recordings so that they see
  // the same load. It refers to `stop`, so it must be joined before main returns.
  std::thread painter(paint, std::cref(stop));

  Run service;
  const double before = children_cpu();
  {
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(record(service, tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{dir / "main.sock"}),
                            capture_args(), start_message(dir.path()), std::chrono::seconds(seconds)));
  }
  // Read after the service has been terminated and before frames_in, whose ffprobe would otherwise
  // be charged to the service.
  service.cpu = children_cpu() - before;
  service.frames = frames_in(dir / "service.mp4");

  // A new starting point, since the total now includes the service and the first ffprobe.
  const double before_ffmpeg = children_cpu();
  // A key frame at least every 60 frames, 2 s at 30 Hz; frag_keyframe starts a fragment at each.
  tavmir_test_support::ffmpeg({"-f", "x11grab", "-framerate", "30", "-video_size", "1280x720", "-i", *xvfb.display(),
                               "-t", std::to_string(seconds), "-c:v", "libx264", "-b:v", "30M", "-g", "60",
                               "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov",
                               (dir / "ffmpeg.mp4").string()});
  const double ffmpeg_cpu = children_cpu() - before_ffmpeg;
  const int ffmpeg_frames = frames_in(dir / "ffmpeg.mp4");
  stop = true;
  painter.join();

  std::printf("%d s of a 1280x720 display repainted at 30 Hz\n", seconds);
  std::printf("service (whole process): %.2f s CPU, %d frames written (%.1f per second)\n", service.cpu,
              service.frames, service.frames / static_cast<double>(seconds));
  std::printf("ffmpeg -f x11grab:        %.2f s CPU, %d frames written (%.1f per second)\n", ffmpeg_cpu,
              ffmpeg_frames, ffmpeg_frames / static_cast<double>(seconds));
  // Below 1 the service used less processor time than ffmpeg.
  std::printf("CPU ratio service/ffmpeg: %.2f\n", service.cpu / ffmpeg_cpu);
  // Without previews the averages would divide by zero.
  if (service.previews > 0) {
    // An average of 300 bytes against 1,382,400 would print as 0.02170%.
    std::printf("preview message: %.0f bytes per frame (%d previews) against %.0f bytes of NV12 frame (%.5f%%)\n",
                service.preview_bytes / service.previews, service.previews, service.frame_bytes,
                100.0 * service.preview_bytes / service.previews / service.frame_bytes);
  }
  return 0;
}

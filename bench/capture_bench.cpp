// Capture, one run each (starts its own Xvfb at 1920 × 1080):
// - a display at 60 Hz through the capture session while another process repaints the
//   screen, frames per second and CPU per frame, against a bare xcb_shm_get_image plus copy
//   loop of the same area;
// - the session's CPU per second on a still screen against a changing one;
// - a 4K picture by each road into a frame of the pool (its own Xvfb at 3840 × 2160): read
//   into a segment of ours and copied, against written by the server into the frame itself;
// - 1080p YUYV and MJPEG camera frames to NV12 against bare sws_scale and tjDecompress.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "camera_convert.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/screen.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "x_capture.hpp"
#include "x_segments.hpp"

#include "process_time.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Repaints the root in turns of two colours at about 120 Hz until `stop`.
void paint(const std::atomic<bool>& stop) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (int e = xcb_connection_has_error(c)) std::fprintf(stderr, "the painter could not connect: %d\n", e);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (uint32_t i = 0; !stop; ++i) {
    uint32_t colour = (i & 1) ? 0x336699 : 0x996633;
    xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::this_thread::sleep_for(8ms);
  }
  if (xcb_connection_has_error(c)) std::fprintf(stderr, "the painter lost its X connection\n");
  xcb_disconnect(c);
}

// CPU time of the screen capture thread, in seconds.
double capture_thread_cpu() { return tavmir_bench::threads_run_seconds(::getpid(), "screen-capture-"); }

void session_run(const tavmir_capture::SharedSource& display, std::chrono::seconds length, const char* label) {
  tavmir_capture::capture::CaptureOptions options;
  tavmir_capture::capture::ScreenCaptureConfig entry;
  entry.source = display;
  entry.max_frame_rate = 60;
  options.screens.push_back(entry);
  options.low_priority_capacity = 8;
  tavmir_capture::capture::CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  int frames = 0;
  std::this_thread::sleep_for(200ms);  // set-up done, the first buffers made
  for (;;) {
    try {
      if (!lane.try_recv()) break;
    } catch (const tavmir_async::Lagged&) {
    }
  }
  const double cpu0 = capture_thread_cpu();
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    try {
      if (lane.try_recv()) ++frames;
      else std::this_thread::sleep_for(1ms);
    } catch (const tavmir_async::Lagged&) {
    }
  }
  const double cpu = capture_thread_cpu() - cpu0;
  std::printf("%-34s %7.1f frames/s  %7.2f ms CPU/frame  %6.1f%% CPU\n", label, frames / double(length.count()),
              frames ? cpu * 1000 / frames : 0.0, cpu * 100 / length.count());
  session.stop();
}

void bare_shm_loop(std::chrono::seconds length) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::size_t size = 1920 * 1080 * 4;
  int fd = memfd_create("bench", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) {
    std::fprintf(stderr, "no shared memory of %zu bytes for the bare loop\n", size);
    if (fd >= 0) close(fd);
    xcb_disconnect(c);
    return;
  }
  auto* shm = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach_fd(c, seg, fd, 0);
  std::vector<uint8_t> out(size);
  int frames = 0;
  const double cpu0 = cpu_seconds();
  for (auto end = Clock::now() + length; Clock::now() < end; ++frames) {
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, s->root, 0, 0, 1920, 1080, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0), nullptr));
    std::memcpy(out.data(), shm, size);
  }
  const double cpu = cpu_seconds() - cpu0;
  std::printf("%-34s %7.1f frames/s  %7.2f ms CPU/frame (unpaced)\n", "bare xcb_shm_get_image + copy",
              frames / double(length.count()), cpu * 1000 / frames);
  munmap(shm, size);
  xcb_disconnect(c);
}

// A 4K picture into a frame of a memfd pool, a few frames in flight as in a take: the copy
// road (the server writes our segment, we convert it into the frame) against the server
// writing the frame itself. Wall time a picture (the server's part included: each request
// waits for its reply) and this process's CPU a picture.
void four_k_roads(int pictures) {
  namespace detail = tavmir_capture::capture::detail;
  tavmir_test_support::Xvfb xvfb("3840x2160x24");
  if (!xvfb.display()) {
    std::fprintf(stderr, "no 4K Xvfb: %s\n", xvfb.reason().c_str());
    return;
  }
  xcb_connection_t* c = xcb_connect(xvfb.display()->c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint16_t w = 3840, h = 2160;
  const std::size_t frame_bytes = std::size_t{w} * h * 4;
  tavmir_shared_pool::SharedPoolConfig config;
  config.scope = "capture-bench";
  config.memfd = true;
  config.delay_ms = 0;
  const tavmir_shared_pool::SharedPool pool(config);
  const detail::PixelLayout layout;
  const detail::Rect area{0, 0, w, h};
  auto run = [&](const char* label, auto&& picture) {
    std::deque<tavmir_shared_pool::SharedBuffer> in_flight;
    for (int i = 0; i < 8; ++i) {  // the buffers made, and the server's mappings
      in_flight.push_back(pool.allocate(frame_bytes));
      picture(in_flight.back());
      if (in_flight.size() > 4) in_flight.pop_front();
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < pictures; ++i) {
      in_flight.push_back(pool.allocate(frame_bytes));
      picture(in_flight.back());
      if (in_flight.size() > 4) in_flight.pop_front();
    }
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / pictures;
    const double cpu = (cpu_seconds() - cpu0) * 1000 / pictures;
    std::printf("%-34s %7.2f ms/picture  %7.2f ms CPU here/picture\n", label, wall, cpu);
  };
  {
    detail::OwnSegment own(c, frame_bytes);
    if (!own.ok()) return;
    run("4K copy road (own segment + copy)", [&](tavmir_shared_pool::SharedBuffer& frame) {
      auto r = xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, root, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, own.seg(), 0), nullptr);
      if (r == nullptr) return;
      detail::copy_pixels(layout, own.bytes(r->size), layout.stride(w), area, frame.as_mut_slice(), area, false);
      std::free(r);
    });
  }
  {
    detail::FrameSegments segments(c, pool);
    const auto offset = static_cast<uint32_t>(tavmir_shared_pool::SharedBuffer::payload_offset());
    run("4K written into the frame", [&](tavmir_shared_pool::SharedBuffer& frame) {
      const auto seg = segments.of(frame);
      if (!seg) return;
      std::free(xcb_shm_get_image_reply(
          c, xcb_shm_get_image(c, root, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, *seg, offset), nullptr));
    });
  }
  xcb_disconnect(c);
}

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void conversions() {
  using namespace tavmir_capture::camera;
  tavmir_test_support::TempDir dir;
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=1", "-frames:v", "1", "-pix_fmt",
                               "yuyv422", "-f", "rawvideo", (dir / "f.yuyv").string()});
  tavmir_test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=1", "-frames:v", "1", "-pix_fmt",
                               "yuvj422p", "-f", "mjpeg", (dir / "f.jpg").string()});
  auto yuyv = read_all(dir / "f.yuyv");
  auto jpeg = read_all(dir / "f.jpg");
  const int n = 200;
  std::vector<uint8_t> out(output_layout(tavmir_sample::VideoSampleFormat::NV12, 1920, 1080).size);
  Converter converter;
  auto time = [&](const char* label, auto&& body) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) body();
    std::printf("%-34s %7.2f ms/frame\n", label, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n);
  };
  CameraFrame yf{yuyv, 1920, 1080, 3840, fourcc('Y', 'U', 'Y', 'V'), std::nullopt, false};
  CameraFrame jf{jpeg, 1920, 1080, 0, fourcc('M', 'J', 'P', 'G'), std::nullopt, false};
  time("YUYV 1080p to NV12 (session)", [&] { converter.convert(yf, tavmir_sample::VideoSampleFormat::NV12, out); });
  SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_YUYV422, 1920, 1080, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  time("YUYV 1080p to NV12 (bare sws)", [&] {
    const uint8_t* src[1] = {yuyv.data()};
    int ss[1] = {3840};
    uint8_t* dst[2] = {out.data(), out.data() + 1920 * 1080};
    int ds[2] = {1920, 1920};
    sws_scale(sws, src, ss, 0, 1080, dst, ds);
  });
  sws_freeContext(sws);
  time("MJPEG 1080p to NV12 (session)", [&] { converter.convert(jf, tavmir_sample::VideoSampleFormat::NV12, out); });
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> planes(1920 * 1080 * 2);
  time("MJPEG 1080p decode (bare tjDecompress)", [&] {
    tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), planes.data(), 1920, 4, 1080, 0);
  });
  tjDestroy(tj);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--paint") {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::atomic<bool> never{false};
    paint(never);
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tavmir_test_support::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  tavmir_test_support::Xvfb xvfb("1920x1080x24");
  if (!xvfb.display()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.reason().c_str());
    return 1;
  }
  xvfb.use();
  tavmir_capture::SharedSource display;
  for (auto& s : tavmir_capture::screen::enumerate_screens()) {
    if (s->kind() == tavmir_capture::SourceKind::display()) display = s;
  }
  if (!display) return 1;
  session_run(display, 3s, "still display (session)");
  // The painter is a process of its own, as another application would be.
  pid_t painter = 0;
  char paint_arg[] = "--paint";
  char* paint_argv[] = {argv[0], paint_arg, nullptr};
  if (posix_spawn(&painter, "/proc/self/exe", nullptr, nullptr, paint_argv, environ) != 0) return 1;
  try {
    session_run(display, 3s, "changing display at 60 Hz (session)");
  } catch (const tavmir_capture::capture::CaptureError& e) {
    std::fprintf(stderr, "%s\n", e.debug_text().c_str());
  }
  bare_shm_loop(3s);
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  conversions();
  four_k_roads(120);
  return 0;
}

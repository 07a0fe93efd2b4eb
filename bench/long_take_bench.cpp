// A long take through the real executable's "local_capture" service, as the main process
// drives it: its own Xvfb at 1920x1080 showing a moving pattern (the pointer moved now and
// then), a private PulseAudio whose source "tavmir_mic" is the monitor of its null sink, fed
// in real time at 20 ms latency with a 440 Hz tone, the preview packets opened through a
// ConsumerPool as the main process opens them: the newest waiting one of each source, once
// nothing more is ready to read. Every 30 s a mark: 300 ms of silence in the tone and a white
// screen at the same moment.
//
// Run it pinned to two cores, under a desktop's descriptor limit (the limit is set here as
// `ulimit -n 1024` sets it, soft and hard; `--no-limit` keeps the inherited one):
//
//   taskset -c 0,1 ./build/bench/tavmir-long-take-bench [minutes, default 15] [--keep DIR]
//       [--size 3840x2160] [--hz N] [--ffmpeg] [--camera] [--exe PATH] [--busy F] [--kill-after S]
//       [--pull-after S | --pull-when-told] [--pull-command CMD --pulled DIR] [--no-cursor] [--log PATH]
//       [--group DIR] [--content square|pan|terminal] [--ffmpeg-command]
//
// With --ffmpeg the same take is recorded by `ffmpeg -f x11grab -framerate 60 ... -f pulse
// -c:v libx264 -preset superfast -pix_fmt yuv420p -b:v 30M -bf 0 -g 120 -x264-params
// rc-lookahead=0:sync-lookahead=0 -force_key_frames
// "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+0.9))" -fps_mode vfr` (the sound as
// 32-bit floats in its own file) instead of the service, and measured the same way: x264 set
// as the service sets it for a recording, a key picture at the first picture 0.9 s after the
// last and two seconds' worth of pictures at most between two.
//
// With --camera the take has a camera too: the bench's stand-in for one (tavmir-fake-camera,
// loaded into the service alone with LD_PRELOAD) at a node that the machine lacks, NV12
// 1280x720 at 30 Hz, recorded at that configuration into camera.mp4, its frames white in the
// marks as the screen is. With --ffmpeg --camera, ffmpeg records beside the screen a test
// pattern of the same size and rate (`-re -f lavfi -i testsrc2=size=1280x720:rate=30`, without
// marks) with the same libx264 settings (but for -g 60: two seconds at 30 Hz) into
// camera.mp4, so its memory is for the same work.
//
// With --busy F the screen is heavy to encode: squares of random colours at random places
// every tick, as many as would cover the fraction F of it. With --kill-after S the service
// is killed (SIGKILL) S s into the take, and what it lost is printed instead: the kill's time less the end of each
// file as it was left, on the clock of the stamps (from the first picture's stamp that the
// service logs).
//
// --hz N paints the screen N times a second (30 unless given). --no-cursor records the
// screen without its cursor track.
//
// A pulled drive (bench/pulled_drive.sh): the take's folder (--keep) on a drive of its own,
// and --pull-command CMD a command that makes what that drive holds readable at --pulled DIR
// as it is at that moment (a copy of the drive's bytes). With --pull-after S, S s into the
// take the service is stopped (SIGSTOP), its files as written (the kernel's view) are copied,
// CMD runs, and the service is killed; with --pull-when-told, CMD runs as soon as the service
// has told every medium's duration. Then it prints, per file, how much of it the drive kept
// against what had been written (and, for a pull during the take, against the pull's moment
// on the stamps' clock, as for a kill).
//
// It prints the sound's holes, the picture's holes over 0.2 s, picture minus sound at each
// mark, the stored durations against the files', the service's descriptors and mappings on
// /dev/shm and its memory at the start and the end, its threads' processor time over the
// take (grouped as print_thread_times says), the X server's (and its kernel's share), and
// counts of the service's log lines about lost or moved media. The service's log goes to
// service.log in the take's folder, or to --log PATH (off a slow drive under test: a log that
// waits for the drive holds the service up).

#include <fcntl.h>
#include <sys/stat.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/mman.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_cursor_serde/cursor.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/media.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"

#include "process_time.hpp"

using namespace std::chrono_literals;
using namespace tavmir::service;
using tavmir_bench::cores_busy_seconds;
using tavmir_bench::cores_of_this_process;
using tavmir_bench::process_cpu_seconds;
using tavmir_bench::threads_cpu_seconds;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr double kMarkEvery = 30.0;
constexpr double kMarkLength = 0.3;
// A hole of the sound: kShortestHole or longer below kQuiet.
constexpr float kQuiet = 0.01f;
constexpr double kShortestHole = 0.0004;
// The screen's size (--size WxH).
std::uint16_t screen_width = 1920;
std::uint16_t screen_height = 1080;

// --busy, --kill-after and --hz (the painter's rate).
double busy = 0;
// What the screen shows (--content): the square crossing it; every row changing at each
// paint (a picture panned, put with MIT-SHM, as a video or a scrolled page is); or a
// terminal as large as the screen printing a text file in a loop, which the X server
// scrolls (an xterm: the painter only moves the pointer).
enum class Content { Square, Pan, Terminal };
Content content = Content::Square;
double kill_after = 0;
int paint_hz = 30;

// A pulled drive: --pull-after, --pull-when-told, --pull-command, --pulled; the take's folder,
// and where the files as written at the pull are copied.
double pull_after = 0;
bool pull_when_told = false;
std::string pull_command;
fs::path pulled_dir;
fs::path take_dir;
fs::path written_dir;
// The service's log (--log PATH; service.log in the take's folder unless given).
fs::path log_path;

// The screen's cursor track (--no-cursor: a take without one).
bool with_cursor = true;

// The executable whose service records (--exe PATH, as another build to compare).
std::string service_exe = TAVMIR_EXE;

// The take's X server, whose processor time is printed beside the recorder's.
pid_t server_pid = 0;

// A memory control group that the recorder goes into (--group DIR): this process joins it
// once its Xvfb and PulseAudio run, so that the group holds the recorder (and this process's
// preview reader), as a program started in a limited group is. Its peak and the kernel's
// kills for memory in it are printed at the end.
std::optional<fs::path> memory_group;

std::optional<long long> number_in(const fs::path& file, const std::string& key = "") {
  std::ifstream in(file);
  for (std::string word; in >> word;) {
    if (key.empty()) return std::atoll(word.c_str());
    if (word == key && in >> word) return std::atoll(word.c_str());
  }
  return std::nullopt;
}

// The camera (--camera): the stand-in's node, which is also the source's id (no link of
// /dev/v4l names it), and the file that tells the stand-in when the marks fall.
bool with_camera = false;
std::string camera_node;
fs::path camera_marks_file;
constexpr std::uint32_t kCameraWidth = 1280;
constexpr std::uint32_t kCameraHeight = 720;
constexpr double kCameraRate = 30;

// How the service names the thread that encodes a source: this, then the source's id.
constexpr const char* kEncodeWorkerPrefix = "encode-worker-";

// Where the figures go (standard output, apart from the service's log).
FILE* figures = stdout;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string fmt_seconds(const char* before, double seconds) {
  char text[80];
  std::snprintf(text, sizeof text, "%s%.3f s", before, seconds);
  return text;
}

// When the marks fall: every kMarkEvery from the take's start on (none before it is known),
// and none in the last seconds of the take.
struct Marks {
  std::atomic<double> base{1e300};
  double length = 0;
  bool in_mark(double t) const {
    const double since = t - base.load();
    if (since < kMarkEvery * 0.5 || since > length - 5) return false;
    const double k = std::round(since / kMarkEvery);
    if (k < 1) return false;
    const double from = k * kMarkEvery;
    return since >= from && since < from + kMarkLength;
  }
};

// The tone into the null sink, in blocks of 10 ms; a block's values are silent where their
// moment of playing (now and the stream's latency) falls in a mark.
void feed(const std::atomic<bool>& stop, const Marks& marks, std::string& failure) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kRate / 50 * 8;  // 20 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "tavmir-long-take", PA_STREAM_PLAYBACK,
                               std::string(tavmir_test_support::PrivatePulse::kSink).c_str(), "tone", &spec, nullptr,
                               &attr, &error);
  if (s == nullptr) {
    failure = std::string("pa_simple_new: ") + pa_strerror(error);
    return;
  }
  constexpr std::size_t kFrames = kRate / 100;
  std::vector<float> block(kFrames * 2);
  double phase = 0;
  const double step = 2 * M_PI * 440.0 / kRate;
  while (!stop) {
    const pa_usec_t latency = pa_simple_get_latency(s, &error);
    const double first = now_s() + static_cast<double>(latency) / 1e6;
    for (std::size_t i = 0; i < kFrames; ++i) {
      const bool silent = marks.in_mark(first + static_cast<double>(i) / kRate);
      const float v = silent ? 0.0f : static_cast<float>(0.5 * std::sin(phase));
      phase = std::fmod(phase + step, 2 * M_PI);
      block[2 * i] = block[2 * i + 1] = v;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &error) < 0) {
      failure = std::string("pa_simple_write: ") + pa_strerror(error);
      break;
    }
  }
  pa_simple_free(s);
}

// A square crossing a grey screen `paint_hz` times a second, the screen white during a mark (the
// square goes on crossing it), the pointer moved every 5 s. `white_ends`: when the server had
// painted each mark's end.
void paint(const std::atomic<bool>& stop, const Marks& marks, std::vector<double>& white_ends) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t root = screen->root;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, root, 0, nullptr);
  auto fill = [&](std::uint32_t colour, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c, root, gc, 1, &r);
  };
  constexpr std::uint16_t kSide = 200;
  fill(0x404040, 0, 0, screen_width, screen_height);
  // The panned picture: wider than the screen by kPanSpan, in a segment the server reads.
  constexpr std::uint32_t kPanSpan = 1024, kPanStep = 8;
  const std::uint32_t pan_width = screen_width + kPanSpan;
  xcb_shm_seg_t segment = 0;
  if (content == Content::Pan) {
    const std::size_t bytes = std::size_t{pan_width} * screen_height * 4;
    const int fd = ::memfd_create("long-take-pan", MFD_CLOEXEC);
    void* pixels = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0
                       ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    if (pixels == MAP_FAILED) {
      std::fprintf(stderr, "no memory for the panned picture\n");
      std::abort();
    }
    // Blocks of colour, a gradient and a little noise: a map or a page of pictures.
    auto* px = static_cast<std::uint32_t*>(pixels);
    std::uint32_t noise = 777;
    for (std::uint32_t y = 0; y < screen_height; ++y) {
      for (std::uint32_t x = 0; x < pan_width; ++x) {
        const std::uint32_t cell = (x / 48) * 7919u + (y / 48) * 104729u;
        const std::uint32_t hash = cell * 2654435761u;
        noise = noise * 1103515245 + 12345;
        const std::uint32_t n = (noise >> 16) & 7;
        const std::uint32_t r = ((hash >> 8) & 0x7f) + x * 64 / pan_width + n;
        const std::uint32_t g = ((hash >> 16) & 0x7f) + y * 64 / screen_height + n;
        const std::uint32_t b = ((hash >> 24) & 0x7f) + ((x + y) & 63) + n;
        px[std::size_t{y} * pan_width + x] = (r << 16) | (g << 8) | b;
      }
    }
    ::munmap(pixels, bytes);
    segment = xcb_generate_id(c);
    xcb_shm_attach_fd(c, segment, fd, 1);  // the server owns the descriptor from here
  }
  bool white = false;
  std::int16_t last_x = 0, last_y = 0;
  std::uint32_t colour = 0x2060c0;
  std::uint32_t rng = 12345;
  double last_warp = 0;
  // Painted on a schedule: a paint that takes long does not slow the rate down.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / paint_hz));
  auto next_paint = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; !stop; ++i) {
    const double t = now_s();
    const bool mark = marks.in_mark(t);
    const std::uint32_t background = mark ? 0xffffff : 0x404040;
    const bool ended = white && !mark;
    if (content == Content::Terminal) {
      // The terminal paints itself.
    } else if (content == Content::Pan && !mark) {
      white = false;
      xcb_shm_put_image(c, root, gc, static_cast<std::uint16_t>(pan_width), screen_height,
                        static_cast<std::uint16_t>((i * kPanStep) % kPanSpan), 0, screen_width, screen_height, 0, 0,
                        screen->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
    } else if (mark != white || content == Content::Pan) {
      white = mark;
      fill(background, 0, 0, screen_width, screen_height);
    } else {
      fill(background, last_x, last_y, kSide, kSide);
    }
    last_x = static_cast<std::int16_t>((i * 12) % (screen_width - kSide));
    last_y = static_cast<std::int16_t>(440 + 300 * std::sin(static_cast<double>(i) / 45.0));
    colour = (colour + 0x030507) & 0x7f7f7f;
    if (content == Content::Square) fill(colour, last_x, last_y, kSide, kSide);
    if (busy > 0 && !mark) {
      constexpr std::uint16_t kBlock = 96;
      const auto blocks = static_cast<std::uint32_t>(busy * screen_width * screen_height / (kBlock * kBlock));
      for (std::uint32_t b = 0; b < blocks; ++b) {
        rng = rng * 1103515245 + 12345;
        const std::uint32_t place = rng >> 4;
        rng = rng * 1103515245 + 12345;
        fill((rng >> 8) & 0x7f7f7f, static_cast<std::int16_t>(place % (screen_width - kBlock)),
             static_cast<std::int16_t>((place / screen_width) % (screen_height - kBlock)), kBlock, kBlock);
      }
    }
    if (t - last_warp > 5) {
      last_warp = t;
      rng = rng * 1103515245 + 12345;
      xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<std::int16_t>((rng >> 8) % screen_width),
                       static_cast<std::int16_t>((rng >> 4) % screen_height));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (ended) white_ends.push_back(now_s());
    next_paint += period;
    const auto now = std::chrono::steady_clock::now();
    if (next_paint < now) next_paint = now;  // behind: no burst to catch up
    std::this_thread::sleep_until(next_paint);
  }
  xcb_disconnect(c);
}

// What /proc says of the service.
struct Resources {
  int descriptors = 0;  // all of them
  int shm_descriptors = 0;
  int shm_mappings = 0;
  long rss_kb = 0;
  long shmem_kb = 0;
  double shm_mb = 0;  // the sizes of the pool's objects it holds open or mapped (/dev/shm or memfd)
};

// A pool's object: a /dev/shm path, or a memfd of the pool ("/memfd:tavmir-shared-pool-...").
bool pool_object(const std::string& target) {
  return target.starts_with("/dev/shm/") || target.starts_with("/memfd:tavmir-shared-pool-");
}

Resources resources_of(pid_t pid) {
  Resources r;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::map<std::string, double> objects;  // by name, its size in MiB
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    ++r.descriptors;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && pool_object(target.string())) {
      ++r.shm_descriptors;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0) objects[target.string()] = static_cast<double>(st.st_size) / (1 << 20);
    }
  }
  std::ifstream maps(proc / "maps");
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find("/dev/shm/");
    if (at == std::string::npos) at = line.find("/memfd:tavmir-shared-pool-");
    if (at == std::string::npos) continue;
    ++r.shm_mappings;
    const std::string path = line.substr(at);
    if (objects.contains(path)) continue;
    // A mapping's object without a descriptor: its size is the mapping's.
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) objects[path] = static_cast<double>(to - from) / (1 << 20);
  }
  for (const auto& [object, mb] : objects) r.shm_mb += mb;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.rss_kb = std::atol(line.c_str() + 6);
    if (line.starts_with("RssShmem:")) r.shmem_kb = std::atol(line.c_str() + 9);
  }
  return r;
}

std::string resources_text(const Resources& r) {
  char text[240];
  std::snprintf(text, sizeof text,
                "%d descriptors of pool objects (%d in all), %d mappings of them (%.0f MB of objects), RSS %.0f MB "
                "(%.0f MB of it shared memory)",
                r.shm_descriptors, r.descriptors, r.shm_mappings, r.shm_mb, r.rss_kb / 1024.0, r.shmem_kb / 1024.0);
  return text;
}

struct Take {
  double started = 0;  // when the service first said Recording
  double stop_sent = 0;
  double stop_answered = 0;
  double killed = 0;  // when the service was killed (--kill-after)
  double pulled = 0;  // when the drive was pulled
  std::map<std::string, double> offsets;    // media id -> offset
  std::map<std::string, double> durations;  // media id -> stored duration
  std::vector<std::pair<double, Resources>> samples;  // seconds into the take
  Resources peak;
  void note_peak(const Resources& r) {
    peak.shm_descriptors = std::max(peak.shm_descriptors, r.shm_descriptors);
    peak.shm_mappings = std::max(peak.shm_mappings, r.shm_mappings);
    peak.rss_kb = std::max(peak.rss_kb, r.rss_kb);
    peak.shm_mb = std::max(peak.shm_mb, r.shm_mb);
  }
  int errors = 0;
  pid_t pid = 0;  // the recorder's
  // Processor seconds at the take's start and at its stop: the recorder's, and its cores'.
  double cpu_from = 0, cpu_to = 0, busy_from = 0, busy_to = 0;
  // The X server's, which puts every picture read.
  tavmir_bench::TaskTimes server_from, server_to;
  double sync_cpu = 0;  // the service's file-sync thread, by the stop
  // The recorder's threads at the take's start and at its stop.
  std::map<pid_t, tavmir_bench::ThreadTime> threads_from, threads_to;
  std::vector<std::string> unfinished;  // media whose files the service could not finish
  // The reader's own memory (this process, which opens the previews as the main process does).
  long reader_rss_kb = 0;
  // Previews that came, were opened, failed to open, and were superseded before they were
  // opened (a newer one of the same source came while they waited, as in the main process).
  int audio_previews = 0, video_previews = 0, unopened = 0, superseded = 0;
  // Why the failed ones did not open ("audio: <reason>", "video: <reason>"), as the main
  // process tells them apart: the consumer pool's bounds are not a lost buffer.
  std::map<std::string, int> unopened_why;
};

LocalCaptureArgs capture_args() {
  LocalCaptureArgs args;
  args.sources.push_back({"screen", std::nullopt});
  args.sources.push_back({"tavmir_mic", std::nullopt});
  if (with_camera) {
    LocalCaptureSourceConfiguration::Camera camera;
    camera.resolution = {static_cast<std::int32_t>(kCameraWidth), static_cast<std::int32_t>(kCameraHeight)};
    camera.framerate = static_cast<float>(kCameraRate);
    args.sources.push_back({camera_node, LocalCaptureSourceConfiguration{camera}});
  }
  args.queue_configuration = LocalCaptureQueueConfiguration::Balanced;  // the main process's
  return args;
}

LocalCaptureMainMessage start_message(const fs::path& folder) {
  LocalCaptureRecordingOptions recording;
  recording.context = {"p", "s", "t"};
  recording.destination_ids = {{"screen", "video"}, {"tavmir_mic", "audio"}};
  recording.destination_paths = {{"video", folder / "video.mp4"}, {"audio", folder / "audio.wav"}};
  if (with_cursor) recording.destination_cursor_tracking_paths = {{"video", folder / "video.cursor"}};
  recording.preferred_video_encoder = tavmir_store::VideoEncoderKind::Hardware;
  std::vector<std::string> sources{"screen", "tavmir_mic"};
  if (with_camera) {
    recording.destination_ids[camera_node] = "camera";
    recording.destination_paths["camera"] = folder / "camera.mp4";
    sources.push_back(camera_node);
  }
  return LocalCaptureMainMessage::StartRecording{std::move(sources), recording};
}

// The marks' schedule for the camera's stand-in, on its clock (steady_clock is
// CLOCK_MONOTONIC): written whole, then moved into place.
void tell_camera_marks(const Marks& marks) {
  const fs::path part = camera_marks_file.string() + ".part";
  {
    std::ofstream out(part);
    char text[160];
    std::snprintf(text, sizeof text, "%.6f %.3f %.3f %.3f\n", marks.base.load(), marks.length, kMarkEvery, kMarkLength);
    out << text;
  }
  std::error_code ec;
  fs::rename(part, camera_marks_file, ec);
}

// The take's files, by their names in its folder.
std::vector<std::string> take_files() {
  std::vector<std::string> names{"video.mp4", "audio.wav"};
  if (with_cursor) names.push_back("video.cursor");
  if (with_camera) names.push_back("camera.mp4");
  return names;
}

// The drive pulled: the files as the service wrote them copied first (what the kernel holds
// of them), then the command that takes what the drive itself holds.
void pull_drive() {
  std::error_code ec;
  fs::create_directories(written_dir, ec);
  for (const auto& name : take_files()) {
    fs::copy_file(take_dir / name, written_dir / name, fs::copy_options::overwrite_existing, ec);
  }
  const double from = now_s();
  const int status = std::system(pull_command.c_str());
  std::fprintf(figures, "pull command: status %d, %.2f s\n", status, now_s() - from);
}

tavmir_async::Task<void> record(Take& take, Marks& marks, tavmir::ipc::IpcName address, LocalCaptureArgs args,
                                LocalCaptureMainMessage start, double seconds) {
  auto manager = co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address));
  handle::SpawnOptions options{service_exe};
  // The camera's stand-in goes into the service alone: the spawn takes this environment.
  const char* preload = std::getenv("LD_PRELOAD");
  const std::optional<std::string> preload_before = preload ? std::optional<std::string>(preload) : std::nullopt;
  if (with_camera) {
    ::setenv("LD_PRELOAD", preload_before ? (std::string(TAVMIR_FAKE_CAMERA) + ":" + *preload_before).c_str() : TAVMIR_FAKE_CAMERA, 1);
    ::setenv("TAVMIR_FAKE_CAMERA_NODE", camera_node.c_str(), 1);
    ::setenv("TAVMIR_FAKE_CAMERA_MARKS", camera_marks_file.c_str(), 1);
  }
  auto service = co_await LocalCaptureHandle::spawn(manager, std::move(args), false, options);
  if (with_camera) {
    if (preload_before) {
      ::setenv("LD_PRELOAD", preload_before->c_str(), 1);
    } else {
      ::unsetenv("LD_PRELOAD");
    }
  }
  const pid_t pid = static_cast<pid_t>(service.pid());
  take.pid = pid;
  const double spawned = now_s();
  auto rx = co_await service.take_receiver();
  tavmir_shared_pool::ConsumerPool pool;
  bool start_sent = false;
  double next_sample = 0, next_peek = 0;
  double next_collect = now_s() + 2;
  bool finished = false;
  // The previews wait as the main process keeps them: the newest unread one of each source and
  // kind replaces the one before it, and they are opened once nothing more is ready to read.
  using Incoming = handle::Received<LocalCaptureServiceMessage>;
  std::map<std::pair<bool, std::string>, Incoming> waiting;
  auto open_waiting = [&] {
    for (auto& [key, incoming] : waiting) {
      auto& value = incoming.message.value;
      const bool is_video = key.first;
      auto failed = [&](std::string why) {
        ++take.unopened;
        ++take.unopened_why[(is_video ? "video: " : "audio: ") + why.substr(0, 100)];
      };
      try {
        if (auto* video = std::get_if<LocalCaptureServiceMessage::PreviewVideoPacket>(&value)) {
          if (!std::move(video->packet).into_sample(pool)) failed("no sample");
        } else if (auto* audio = std::get_if<LocalCaptureServiceMessage::PreviewAudioPacket>(&value)) {
          auto sample = std::move(audio->packet).into_sample(pool);
          if (sample) (void)sample->peak();
          if (!sample) failed("no sample");
        }
      } catch (const tavmir_shared_pool::BoundExceeded& e) {
        failed(std::string("the consumer pool's bounds: ") + e.what());
      } catch (const std::exception& e) {
        failed(e.what());
      }
    }
    waiting.clear();
  };
  while (!finished) {
    std::optional<Incoming> m;
    bool ticked = false;
    if (!waiting.empty()) {
      m = rx.try_recv();
      if (!m) {
        open_waiting();
        continue;
      }
    } else {
      auto r = co_await tavmir_async::select_biased(tavmir_async::branch<"message">(rx.recv_op()),
                                                    tavmir_async::branch<"tick">(tavmir_async::sleep_op(200ms)));
      if (r.is<"tick">()) {
        ticked = true;
      } else {
        m = std::move(r.get<"message">());
      }
    }
    const double now = now_s();
    if (now >= next_collect) {
      pool.collect_garbage();  // as the main process's clean-up actor does
      next_collect = now + 2;
    }
    if (take.started > 0 && take.stop_sent == 0) {
      const double into = now - take.started;
      if (into >= next_peek) {
        take.note_peak(resources_of(pid));
        take.reader_rss_kb = std::max(take.reader_rss_kb, resources_of(::getpid()).rss_kb);
        next_peek = into + 1;
      }
      if (into >= next_sample) {
        Resources res = resources_of(pid);
        take.note_peak(res);
        take.samples.emplace_back(into, res);
        std::fprintf(figures, "%6.0f s: %s\n", into, resources_text(res).c_str());
        std::fflush(figures);
        next_sample = next_sample == 0 ? 60 : next_sample + 60;
      }
      if (kill_after > 0 && into >= kill_after) {
        take.killed = now_s();
        ::kill(pid, SIGKILL);
        break;
      }
      if (pull_after > 0 && into >= pull_after) {
        // Nothing more is written from here: the files as written and the drive are of one moment.
        ::kill(pid, SIGSTOP);
        take.pulled = now_s();
        pull_drive();
        ::kill(pid, SIGKILL);
        break;
      }
      if (into >= seconds) {
        Resources res = resources_of(pid);
        take.samples.emplace_back(into, res);
        LocalCaptureMainMessage stop = LocalCaptureMainMessage::StopRecording{};
        co_await service.send(std::move(stop));
        take.stop_sent = now_s();
        take.cpu_to = process_cpu_seconds(pid);
        take.server_to = tavmir_bench::process_times(server_pid);
        take.threads_to = tavmir_bench::thread_times(pid);
        take.sync_cpu = threads_cpu_seconds(pid, "file-sync");
        take.busy_to = cores_busy_seconds();
      }
    }
    if (take.stop_sent > 0 && now - take.stop_sent > 120) break;
    // A take that has not started a minute and a half after the service: it never will.
    if (take.started == 0 && now - spawned > 90) break;
    if (ticked) continue;
    if (!m) break;
    auto& value = m->message.value;
    if (auto* status = std::get_if<LocalCaptureServiceMessage::StatusUpdate>(&value)) {
      if (!start_sent && std::holds_alternative<LocalCaptureStatus::Ready>(status->status.value)) {
        start_sent = true;
        co_await service.send(std::move(start));
      }
      if (take.started == 0 && std::holds_alternative<LocalCaptureStatus::Recording>(status->status.value)) {
        take.started = now_s();
        take.cpu_from = process_cpu_seconds(pid);
        take.server_from = tavmir_bench::process_times(server_pid);
        take.threads_from = tavmir_bench::thread_times(pid);
        take.busy_from = cores_busy_seconds();
        marks.base = take.started;
        if (with_camera) tell_camera_marks(marks);
      }
    } else if (auto* video = std::get_if<LocalCaptureServiceMessage::PreviewVideoPacket>(&value)) {
      ++take.video_previews;
      if (!waiting.insert_or_assign(std::pair{true, video->source}, std::move(*m)).second) ++take.superseded;
    } else if (auto* audio = std::get_if<LocalCaptureServiceMessage::PreviewAudioPacket>(&value)) {
      ++take.audio_previews;
      if (!waiting.insert_or_assign(std::pair{false, audio->source}, std::move(*m)).second) ++take.superseded;
    } else if (auto* media = std::get_if<LocalCaptureServiceMessage::MediaUpdates>(&value)) {
      for (const auto& update : media->updates) {
        if (update.offset) take.offsets[update.media_id] = *update.offset;
        // A duration, or neither: a file the service could not finish. Either ends the take.
        if (update.duration || !update.offset) {
          if (update.duration) take.durations[update.media_id] = *update.duration;
          if (!update.duration) take.unfinished.push_back(update.media_id);
          take.stop_answered = now_s();
          finished = true;
        }
      }
      if (finished && pull_when_told && take.pulled == 0) {
        take.pulled = now_s();
        pull_drive();
      }
    } else if (auto* error = std::get_if<LocalCaptureServiceMessage::ErrorPacket>(&value)) {
      ++take.errors;
      std::fprintf(figures, "error packet at %.1f s: %s\n", take.started > 0 ? now_s() - take.started : 0.0,
                  tavmir_serde::debug_string(error->error).c_str());
    }
  }
  co_await service.terminate(10s);
}

// The same take recorded by ffmpeg from the same screen and source, for comparison. At its
// best (the default): the screen grabbed by an ffmpeg process of its own, the microphone and
// the camera's stand-in each by their own, on the same cores; their processor time, threads
// and memory are summed as one recorder's. FFmpeg 5.1 reads all the inputs of one process in
// one loop, so that one command with x11grab and pulse lets x11grab's queue fill while it
// waits for the sound: `one_command` records so, as a user would type it, for comparison.
void record_ffmpeg(Take& take, Marks& marks, const fs::path& folder, double seconds, const std::string& display,
                   bool one_command) {
  const std::string size = std::to_string(screen_width) + "x" + std::to_string(screen_height);
  using Command = std::vector<std::string>;
  Command screen{"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "x11grab", "-framerate", "60", "-video_size", size,
                 "-i", display};
  Command microphone{"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "pulse", "-i", "tavmir_mic"};
  // A camera's work: a picture of the camera's size and rate, read in real time.
  const std::string pattern = "testsrc2=size=" + std::to_string(kCameraWidth) + "x" + std::to_string(kCameraHeight) +
                              ":rate=" + std::to_string(static_cast<int>(kCameraRate));
  Command camera{"ffmpeg", "-v", "error", "-nostdin", "-y", "-re", "-f", "lavfi", "-i", pattern};
  // The service's work: 4:2:0 pictures (a screen's BGRA would otherwise be encoded 4:4:4),
  // stamped as grabbed (-fps_mode vfr), none repeated to fill the 60 Hz; x264 as a recording
  // sets it: "superfast", no lookahead, no B pictures, a key picture at the first picture
  // 0.9 s after the last, and at most two seconds' worth of pictures (at the source's most a
  // second) between two. On up to four cores x264's own count of threads is the
  // recording's.
  auto x264 = [](Command& command, const std::string& input, const std::string& gop, const fs::path& file) {
    command.insert(command.end(), {"-map", input + ":v", "-c:v", "libx264", "-preset", "superfast", "-pix_fmt",
                                   "yuv420p", "-b:v", "30M", "-bf", "0", "-g", gop, "-x264-params",
                                   "rc-lookahead=0:sync-lookahead=0", "-force_key_frames",
                                   "expr:if(isnan(prev_forced_t),1,gte(t,prev_forced_t+0.9))", "-fps_mode", "vfr",
                                   file.string()});
  };
  auto sound = [&](Command& command, const std::string& input) {
    command.insert(command.end(), {"-map", input + ":a", "-c:a", "pcm_f32le", (folder / "audio.wav").string()});
  };
  std::vector<Command> commands;
  if (one_command) {
    screen.insert(screen.end(), {"-f", "pulse", "-i", "tavmir_mic"});
    if (with_camera) screen.insert(screen.end(), camera.begin() + 5, camera.end());
    x264(screen, "0", "120", folder / "video.mp4");
    sound(screen, "1");
    if (with_camera) x264(screen, "2", "60", folder / "camera.mp4");
    commands.push_back(std::move(screen));
  } else {
    x264(screen, "0", "120", folder / "video.mp4");
    sound(microphone, "0");
    commands.push_back(std::move(screen));
    commands.push_back(std::move(microphone));
    if (with_camera) {
      x264(camera, "0", "60", folder / "camera.mp4");
      commands.push_back(std::move(camera));
    }
  }
  std::vector<std::unique_ptr<tavmir_test_support::Child>> children;
  for (const auto& command : commands) children.push_back(std::make_unique<tavmir_test_support::Child>(command));
  std::vector<pid_t> pids;
  for (const auto& child : children) pids.push_back(child->pid());
  // The processes as one recorder: their times, threads and memory summed.
  auto cpu = [&] {
    double sum = 0;
    for (pid_t pid : pids) sum += process_cpu_seconds(pid);
    return sum;
  };
  auto threads = [&] {
    std::map<pid_t, tavmir_bench::ThreadTime> all;
    for (pid_t pid : pids) all.merge(tavmir_bench::thread_times(pid));
    return all;
  };
  auto resources = [&] {
    Resources sum;
    for (pid_t pid : pids) {
      const Resources r = resources_of(pid);
      sum.descriptors += r.descriptors, sum.shm_descriptors += r.shm_descriptors, sum.shm_mappings += r.shm_mappings;
      sum.rss_kb += r.rss_kb, sum.shmem_kb += r.shmem_kb, sum.shm_mb += r.shm_mb;
    }
    return sum;
  };
  take.pid = pids.front();
  take.started = now_s();
  take.cpu_from = cpu();
  take.server_from = tavmir_bench::process_times(server_pid);
  take.threads_from = threads();
  take.busy_from = cores_busy_seconds();
  marks.base = take.started;
  double next_sample = 0, next_peek = 0;
  for (;;) {
    const double into = now_s() - take.started;
    if (into >= seconds) break;
    if (into >= next_peek) {
      take.note_peak(resources());
      next_peek = into + 1;
    }
    if (into >= next_sample) {
      Resources res = resources();
      take.note_peak(res);
      take.samples.emplace_back(into, res);
      std::fprintf(figures, "%6.0f s: %s\n", into, resources_text(res).c_str());
      std::fflush(figures);
      next_sample = next_sample == 0 ? 60 : next_sample + 60;
    }
    std::this_thread::sleep_for(200ms);
  }
  take.samples.emplace_back(now_s() - take.started, resources());
  take.stop_sent = now_s();
  take.cpu_to = cpu();
  take.server_to = tavmir_bench::process_times(server_pid);
  take.threads_to = threads();
  take.busy_to = cores_busy_seconds();
  for (auto& child : children) child->kill(SIGINT);  // ffmpeg finishes its files
  for (auto& child : children) child->wait();
  take.stop_answered = now_s();
  if (!one_command) {
    std::fprintf(figures, "ffmpeg at its best: %zu processes (the screen, the microphone%s), their figures summed\n",
                 pids.size(), with_camera ? ", the camera's work" : "");
  } else {
    std::fprintf(figures, "ffmpeg as one command, as a user types it\n");
  }
}

// Where the recorder's processor time went during the take, by the names its threads have.
// The service's screen and camera are each encoded on a thread named for the source, and the
// codec's threads take the name of the thread that opened it: of the screen's threads of that
// name the first begun is the worker, the others x264's frame threads. The camera's are
// counted together, as its encoder. The rest is the total less those: the other threads, and
// those that ended during the take (a codec drained and opened again). ffmpeg: its main
// thread and the rest.
void print_thread_times(const Take& take, bool ffmpeg, double cores_seconds) {
  const double total = take.cpu_to - take.cpu_from;
  const double cores = take.busy_to - take.busy_from;
  const auto used = tavmir_bench::thread_times_between(take.threads_from, take.threads_to);
  // Names as the system keeps them, cut to 15 characters.
  auto system_name = [](const std::string& name) { return name.substr(0, 15); };
  std::map<std::string, std::pair<int, double>> by_name;  // threads and seconds
  for (const auto& [tid, thread] : used) {
    auto& [count, seconds] = by_name[thread.name];
    ++count;
    seconds += thread.times.seconds;
  }
  std::vector<std::pair<std::string, std::pair<int, double>>> names(by_name.begin(), by_name.end());
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  std::string listed;
  for (const auto& [name, figures_of] : names) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%s %.1f%s", listed.empty() ? "" : ", ", name.c_str(), figures_of.second,
                  figures_of.first > 1 ? (" (" + std::to_string(figures_of.first) + " threads)").c_str() : "");
    listed += text;
  }
  std::fprintf(figures, "%s threads' processor time during the take, s, by name: %s\n",
               ffmpeg ? "ffmpeg's" : "the service's", listed.c_str());
  if (ffmpeg) {
    const auto main_thread = used.find(take.pid);
    const double main_seconds = main_thread == used.end() ? 0 : main_thread->second.times.seconds;
    std::fprintf(figures, "thread times, s: %.0f (%.0f): %.0f+%.0f (ffmpeg (everything on its cores, %.0f s of them): "
                          "its main thread + the rest)\n",
                 total, cores, main_seconds, std::max(0.0, total - main_seconds), cores_seconds);
    return;
  }
  const std::string screen_worker = system_name(std::string(kEncodeWorkerPrefix) + "screen");
  const std::string camera_worker = system_name(std::string(kEncodeWorkerPrefix) + camera_node);
  const tavmir_bench::ThreadTime* worker = nullptr;
  for (const auto& [tid, thread] : used) {
    if (thread.name == screen_worker && (worker == nullptr || thread.times.start < worker->times.start)) worker = &thread;
  }
  double worker_s = 0, frame_threads_s = 0, capture_s = 0, camera_s = 0;
  int frame_threads = 0, camera_threads = 0;
  for (const auto& [tid, thread] : used) {
    const double s = thread.times.seconds;
    if (&thread == worker) {
      worker_s += s;
    } else if (thread.name == screen_worker) {
      frame_threads_s += s, ++frame_threads;
    } else if (thread.name.starts_with("screen-capture-")) {
      capture_s += s;
    } else if (with_camera && thread.name == camera_worker) {
      camera_s += s, ++camera_threads;
    }
  }
  const double rest = std::max(0.0, total - worker_s - frame_threads_s - capture_s - camera_s);
  std::fprintf(figures,
               "the service's processor time during the take, s: worker %.1f, x264's frame threads %.1f (%d living at the "
               "stop), screen capture %.1f, camera's encoder %.1f (%d threads), the rest %.1f\n",
               worker_s, frame_threads_s, frame_threads, capture_s, camera_s, camera_threads, rest);
  std::fprintf(figures,
               "thread times, s: %.0f (%.0f): %.0f/%.0f/%.0f/%.0f/%.0f (the service (everything on its cores, %.0f s of "
               "them): worker/x264's frame threads/screen capture/camera's encoder/the rest)\n",
               total, cores, worker_s, frame_threads_s, capture_s, camera_s, rest, cores_seconds);
}

// The sound's first channel, from a WAV file of 32-bit floats.
std::vector<float> wav_channel(const fs::path& path, std::uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  char riff[12];
  in.read(riff, 12);
  std::uint16_t channels = 0;
  std::vector<float> out;
  while (in) {
    char id[4];
    std::uint32_t size = 0;
    in.read(id, 4);
    in.read(reinterpret_cast<char*>(&size), 4);
    if (!in) break;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      std::vector<char> fmt(size);
      in.read(fmt.data(), size);
      std::memcpy(&channels, fmt.data() + 2, 2);
      std::memcpy(&rate, fmt.data() + 4, 4);
    } else if (std::memcmp(id, "data", 4) == 0) {
      std::vector<float> frame(channels);
      while (in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(channels * sizeof(float)))) {
        out.push_back(frame[0]);
      }
      break;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
  return out;
}

std::vector<double> packet_times(const fs::path& file) {
  auto j = nlohmann::json::parse(tavmir_test_support::ffprobe(
      file, {"-select_streams", "v:0", "-show_entries", "packet=pts_time"}));
  std::vector<double> times;
  for (const auto& p : j["packets"]) times.push_back(std::stod(p["pts_time"].get<std::string>()));
  std::sort(times.begin(), times.end());
  return times;
}

// Whether each picture, in presentation order, is the white of a mark.
std::vector<bool> white_frames(const fs::path& file) {
  const std::string command = "ffmpeg -v error -nostdin -i '" + file.string() +
                              "' -vf scale=16:9:flags=area,format=gray -fps_mode passthrough -f rawvideo -";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<bool> white;
  unsigned char frame[144];
  while (pipe != nullptr && std::fread(frame, 1, sizeof frame, pipe) == sizeof frame) {
    double sum = 0;
    for (unsigned char v : frame) sum += v;
    white.push_back(sum / sizeof frame > 200);
  }
  if (pipe != nullptr) ::pclose(pipe);
  return white;
}

double probed_seconds(const fs::path& file) {
  const std::string probed = tavmir_test_support::ffprobe(file, {"-show_entries", "format=duration"});
  auto j = nlohmann::json::parse(probed);
  return std::stod(j["format"]["duration"].get<std::string>());
}

// Lines of the log that hold `needle`, with those the log left out.
std::pair<long, long> log_count(const std::string& log, const std::string& needle) {
  long lines = 0, all = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) continue;
    ++lines;
    ++all;
    const auto more = line.find(" more left out of the log)");
    if (more != std::string::npos) {
      const auto open = line.rfind('(', more);
      if (open != std::string::npos) all += std::atol(line.c_str() + open + 1);
    }
  }
  return {lines, all};
}

// A picture file's figures, printed: its length in the file and as stored, its pictures
// against the source's ticks (`hz` a second for `recorded` seconds), its holes over 0.2 s.
// Gives the first picture after each white run (a mark's end), none when the decoded
// pictures do not match the packets.
std::vector<double> picture_figures(const char* what, const fs::path& file, double stored, double hz,
                                    double recorded) {
  const std::vector<double> pictures = packet_times(file);
  int gaps = 0, long_gaps = 0;
  std::string long_at;  // the first of those over 0.5 s: where, how long
  const auto fmt_gap = [](double at, double gap) {
    char text[48];
    std::snprintf(text, sizeof text, " %.1f+%.2f", at, gap);
    return std::string(text);
  };
  double gap_total = 0, gap_largest = 0, gap_largest_at = 0;
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    const double gap = pictures[i] - pictures[i - 1];
    if (gap > 0.5 && ++long_gaps <= 12) long_at += fmt_gap(pictures[i - 1], gap);
    if (gap > 0.2) {
      ++gaps;
      gap_total += gap;
      if (gap > gap_largest) gap_largest = gap, gap_largest_at = pictures[i - 1];
    }
  }
  std::fprintf(figures,
               "%s: %.3f s in its file, stored %.3f s; %zu pictures (%.1f a second, %.0f %% of the %.0f Hz ticks); "
               "%d holes over 0.2 s, %.3f s in all (largest %.3f s at %.1f s), %d over 0.5 s\n",
               what, probed_seconds(file), stored, pictures.size(),
               pictures.empty() ? 0.0 : pictures.size() / std::max(1.0, pictures.back()),
               100.0 * static_cast<double>(pictures.size()) / std::max(1.0, recorded * hz), hz, gaps, gap_total,
               gap_largest, gap_largest_at, long_gaps);
  if (long_gaps > 0) std::fprintf(figures, "%s's holes over 0.5 s (at+length, s):%s\n", what, long_at.c_str());
  const std::vector<bool> white = white_frames(file);
  std::vector<double> marks;
  if (white.size() != pictures.size()) {
    std::fprintf(figures, "(%zu pictures decoded against %zu packets: marks not read)\n", white.size(),
                 pictures.size());
  } else {
    for (std::size_t i = 1; i < white.size(); ++i) {
      if (!white[i] && white[i - 1]) marks.push_back(pictures[i]);
    }
  }
  return marks;
}

// The end of a media file's first stream as a reader finds it (its packets, complete
// fragments), in seconds from its start, and its packets; none when it cannot be read.
std::optional<std::pair<double, int>> media_end(const fs::path& file, std::string* why = nullptr) {
  double end = 0;
  int packets = 0;
  try {
    const auto j = nlohmann::json::parse(tavmir_test_support::ffprobe(
        file, {"-select_streams", "0", "-show_entries", "packet=pts_time,duration_time"}));
    for (const auto& packet : j.value("packets", nlohmann::json::array())) {
      const double pts = std::stod(packet.value("pts_time", std::string("0")));
      const double length = std::stod(packet.value("duration_time", std::string("0")));
      end = std::max(end, pts + length);
      ++packets;
    }
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
  return std::pair{end, packets};
}

// The events of a cursor track, whole records only, and the time of its last.
std::pair<int, double> cursor_events(const fs::path& file) {
  int events = 0;
  double last = 0;
  try {
    auto reader = tavmir_cursor_serde::read_header(tavmir_cursor_serde::open_cursor_file(file));
    while (auto e = tavmir_cursor_serde::read_event(reader)) {
      ++events;
      last = static_cast<double>(e->time.value) / e->time.timescale;
    }
  } catch (const std::exception&) {
  }
  return {events, last};
}

// The first stamp of a source, as the service logged it.
std::optional<double> first_stamp(const std::string& log, const std::string& source) {
  const std::string said = "Setting start time for source " + source + " to ";
  const auto at = log.find(said);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(log.substr(at + said.size()));
}

// How much of `written` the drive kept as written: the length of the longest start of it
// that `kept` holds too, its first 4 KiB left out of the comparison (the headers that a
// file's end rewrites: a WAV's sizes, an MP4's lengths).
std::uint64_t kept_as_written(const fs::path& kept, const fs::path& written) {
  std::error_code ec;
  const std::uint64_t kept_size = fs::file_size(kept, ec);
  if (ec) return 0;
  std::ifstream a(kept, std::ios::binary), b(written, std::ios::binary);
  constexpr std::uint64_t kHeaders = 4096;
  std::vector<char> x(1 << 16), y(1 << 16);
  std::uint64_t at = 0;
  a.seekg(kHeaders);
  b.seekg(kHeaders);
  if (!a || !b) return 0;
  at = kHeaders;
  for (;;) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    const auto n = static_cast<std::size_t>(std::min(a.gcount(), b.gcount()));
    const auto differ = std::mismatch(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin()).first;
    at += static_cast<std::uint64_t>(differ - x.begin());
    if (differ != x.begin() + static_cast<std::ptrdiff_t>(n) || n < x.size()) return std::min(at, kept_size);
  }
}

// The seconds that the first `bytes` of a media file hold, as a reader finds them.
double seconds_of_start(const fs::path& file, std::uint64_t bytes, const fs::path& scratch) {
  std::ifstream in(file, std::ios::binary);
  std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 16);
  while (bytes > 0 && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(bytes, chunk.size())));
    out.write(chunk.data(), in.gcount());
    bytes -= static_cast<std::uint64_t>(in.gcount());
  }
  out.close();
  const auto end = media_end(scratch);
  return end ? end->first : 0;
}

// What a pulled drive kept of each file: against what had been written by then, and for a
// pull during the take against the pull's moment on the stamps' clock.
void print_pulled(const Take& take) {
  const std::string log = tavmir_test_support::read_file(log_path);
  if (take.stop_answered > 0) {
    std::fprintf(figures, "pulled %.3f s after the durations were told (%ux%u, a take of %.1f s)\n",
                 take.pulled - take.stop_answered, unsigned{screen_width}, unsigned{screen_height},
                 take.stop_sent - take.started);
  } else {
    std::fprintf(figures, "pulled %.2f s into the take (%ux%u)\n", take.pulled - take.started, unsigned{screen_width},
                 unsigned{screen_height});
  }
  const std::map<std::string, std::pair<std::string, std::string>> media{
      {"video.mp4", {"screen", "video"}}, {"audio.wav", {"tavmir_mic", "audio"}}, {"camera.mp4", {camera_node, "camera"}}};
  for (const auto& name : take_files()) {
    std::error_code ec;
    const auto bytes = [&](const fs::path& p) {
      const auto size = fs::file_size(p, ec);
      return ec ? -1.0 : static_cast<double>(size);
    };
    const fs::path kept_file = pulled_dir / name;
    const fs::path written_file = take.stop_answered > 0 ? take_dir / name : written_dir / name;
    const double kept_bytes = bytes(kept_file), written_bytes = bytes(written_file);
    if (name.ends_with(".cursor")) {
      const auto [kept, kept_last] = cursor_events(kept_file);
      const auto [written, written_last] = cursor_events(written_file);
      std::fprintf(figures, "%s: kept %.0f of %.0f bytes, %d of %d events (the last kept at %.3f s, written %.3f s)\n",
                   name.c_str(), std::max(0.0, kept_bytes), written_bytes, kept, written, kept_last, written_last);
      continue;
    }
    std::string why;
    const auto kept = kept_bytes > 0 ? media_end(kept_file, &why) : std::nullopt;
    const auto written = media_end(written_file);
    const std::uint64_t same = kept_bytes > 0 ? kept_as_written(kept_file, written_file) : 0;
    const double kept_s = same > 0 ? seconds_of_start(written_file, same, written_dir / ("start-" + name)) : 0;
    const double readable_s = kept ? kept->first : 0;
    const double written_s = written ? written->first : 0;
    std::string against;
    const auto& [source, id] = media.at(name);
    if (take.stop_answered > 0) {
      const auto stored = take.durations.find(id);
      if (stored != take.durations.end()) against = fmt_seconds(", stored ", stored->second);
    } else if (const auto first = first_stamp(log, source)) {
      against = fmt_seconds(", lost since the pull's moment ", take.pulled - *first - kept_s);
    }
    std::fprintf(figures, "%s: kept %.0f of %.0f bytes as written, %.3f s of %.3f s written%s; read as it is: %.3f s%s\n",
                 name.c_str(), static_cast<double>(same), written_bytes, kept_s, written_s, against.c_str(), readable_s,
                 kept || kept_bytes <= 0 ? "" : (" (unreadable: " + why.substr(0, 80) + ")").c_str());
  }
}

// What a killed service lost of each medium: the kill less the end of its file as it was
// left (complete fragments), both on the stamps' clock, from the first stamp it logged.
void print_losses(const Take& take, const fs::path& dir) {
  const std::string log = tavmir_test_support::read_file(log_path);
  std::fprintf(figures, "killed %.2f s into the take (%ux%u, busy %.2f)\n", take.killed - take.started,
               unsigned{screen_width}, unsigned{screen_height}, busy);
  struct Medium {
    std::string source;
    fs::path file;
  };
  std::vector<Medium> media{{"screen", dir / "video.mp4"}, {"tavmir_mic", dir / "audio.wav"}};
  if (with_camera) media.push_back({camera_node, dir / "camera.mp4"});
  for (const Medium& m : media) {
    const std::optional<double> first = first_stamp(log, m.source);
    std::string why;
    const auto read = media_end(m.file, &why);
    if (!read) {
      std::fprintf(figures, "%s: cannot be read: %s\n", m.file.filename().c_str(), why.c_str());
      continue;
    }
    const auto [end, packets] = *read;
    if (!first) {
      std::fprintf(figures, "%s: no first stamp in the log\n", m.file.filename().c_str());
      continue;
    }
    std::fprintf(figures, "%s: %d packets, ends %.3f s after its first stamp; lost %.3f s\n",
                 m.file.filename().c_str(), packets, end, take.killed - *first - end);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 15;
  bool limit = true;
  double slow_output = 0;
  bool with_ffmpeg = false;
  bool ffmpeg_one_command = false;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-limit") {
      limit = false;
    } else if (arg == "--slow-output" && i + 1 < argc) {
      slow_output = std::atof(argv[++i]);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--size" && i + 1 < argc) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w < 400 || h < 400 || w > 8192 || h > 8192) {
        std::fprintf(stderr, "--size WxH, at least 400x400\n");
        return 2;
      }
      screen_width = static_cast<std::uint16_t>(w);
      screen_height = static_cast<std::uint16_t>(h);
    } else if (arg == "--exe" && i + 1 < argc) {
      service_exe = argv[++i];
    } else if (arg == "--ffmpeg") {
      with_ffmpeg = true;
    } else if (arg == "--ffmpeg-command") {
      with_ffmpeg = ffmpeg_one_command = true;
    } else if (arg == "--camera") {
      with_camera = true;
    } else if (arg == "--content" && i + 1 < argc) {
      const std::string kind = argv[++i];
      if (kind == "pan") {
        content = Content::Pan;
      } else if (kind == "terminal") {
        content = Content::Terminal;
      } else if (kind != "square") {
        std::fprintf(stderr, "--content square, pan or terminal\n");
        return 2;
      }
    } else if (arg == "--busy" && i + 1 < argc) {
      busy = std::atof(argv[++i]);
    } else if (arg == "--hz" && i + 1 < argc) {
      paint_hz = std::clamp(std::atoi(argv[++i]), 1, 240);
    } else if (arg == "--kill-after" && i + 1 < argc) {
      kill_after = std::atof(argv[++i]);
    } else if (arg == "--pull-after" && i + 1 < argc) {
      pull_after = std::atof(argv[++i]);
    } else if (arg == "--log" && i + 1 < argc) {
      log_path = fs::absolute(argv[++i]);
    } else if (arg == "--no-cursor") {
      with_cursor = false;
    } else if (arg == "--pull-when-told") {
      pull_when_told = true;
    } else if (arg == "--pull-command" && i + 1 < argc) {
      pull_command = argv[++i];
    } else if (arg == "--pulled" && i + 1 < argc) {
      pulled_dir = argv[++i];
    } else if (arg == "--group" && i + 1 < argc) {
      memory_group = fs::path(argv[++i]);
    } else {
      minutes = std::atof(argv[i]);
    }
  }
  if (limit) {
    rlimit nofile{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) std::perror("setrlimit");
  }
  tavmir_test_support::Xvfb xvfb(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24");
  if (!xvfb.display()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.reason().c_str());
    return 1;
  }
  xvfb.use();
  server_pid = xvfb.pid();
  tavmir_test_support::TempDir temp;
  if (with_camera) {
    // The stand-in's node: one the machine lacks (it stands in for none that exists).
    for (int n = 63; n >= 32 && camera_node.empty(); --n) {
      std::error_code ec;
      const std::string node = "/dev/video" + std::to_string(n);
      if (!fs::exists(fs::symlink_status(node, ec))) camera_node = node;
    }
    if (camera_node.empty()) {
      std::fprintf(stderr, "no free /dev/videoN for the camera\n");
      return 1;
    }
    camera_marks_file = temp.path() / "camera-marks";
  }
  const fs::path dir = fs::absolute(keep.value_or(temp.path()));
  fs::create_directories(dir);
  if ((pull_after > 0 || pull_when_told) && (pull_command.empty() || pulled_dir.empty())) {
    std::fprintf(stderr, "a pull needs --pull-command CMD and --pulled DIR\n");
    return 2;
  }
  take_dir = dir;
  written_dir = temp.path() / "written";
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  ::setenv("HOME", temp.path().c_str(), 1);
  tavmir_test_support::PrivatePulse pulse;
  if (!pulse.running()) {
    std::fprintf(stderr, "no PulseAudio: %s\n", pulse.reason().c_str());
    return 1;
  }
  pulse.load_module("module-remap-source source_name=tavmir_mic master=" +
                    tavmir_test_support::PrivatePulse::monitor_source() + " channels=2 rate=44100");
  // The service's log (its standard output and error, which it shares with this process)
  // goes to the take's folder; the figures go to this process's standard output.
  // With --slow-output S, through a pipe that is read on by a thread that stops reading for
  // S seconds every minute, as a terminal or a log collector that falls behind does.
  std::fflush(stdout);
  const int figures_fd = ::dup(1);
  if (log_path.empty()) log_path = dir / "service.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::thread output_reader;
  if (slow_output > 0) {
    int ends[2];
    if (::pipe(ends) != 0) return 1;
    ::dup2(ends[1], 1);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
    output_reader = std::thread([from = ends[0], to = log_fd, slow_output] {
      char chunk[4096];
      double next_stop = now_s() + 60;
      for (;;) {
        if (now_s() > next_stop) {
          std::this_thread::sleep_for(std::chrono::duration<double>(slow_output));
          next_stop += 60;
        }
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n <= 0) break;
        (void)!::write(to, chunk, static_cast<std::size_t>(n));
      }
      ::close(from);
      ::close(to);
    });
  } else {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close(log_fd);
  }
  figures = ::fdopen(figures_fd, "w");

  Marks marks;
  marks.length = minutes * 60;
  std::atomic<bool> stop{false};
  std::string feed_failure;
  std::vector<double> white_ends;
  std::thread feeder(feed, std::cref(stop), std::cref(marks), std::ref(feed_failure));
  // What the sink plays, on the clock: where each mark's silence ends at the source.
  std::optional<tavmir_test_support::MonitorRecorder> monitor;
  try {
    monitor.emplace();
    if (!monitor->wait_settled(20)) std::fprintf(figures, "the monitor's clock did not settle\n");
  } catch (const std::exception& e) {
    std::fprintf(figures, "the monitor cannot be recorded: %s\n", e.what());
  }
  std::thread painter(paint, std::cref(stop), std::cref(marks), std::ref(white_ends));
  std::unique_ptr<tavmir_test_support::Child> terminal;
  if (content == Content::Terminal) {
    // xterm's own font, 6x13: as many columns and rows as fill the screen, at its corner.
    const fs::path text = temp.path() / "printed.txt";
    {
      std::ofstream out(text);
      for (int line = 1; line <= 5000; ++line) {
        out << line << "  The recorder keeps a live screen's pace while a terminal prints this file in a loop, "
            << "line after line, " << (line * 7919) % 100000 << "\n";
      }
    }
    const std::string geometry = std::to_string(screen_width / 6) + "x" + std::to_string(screen_height / 13) + "+0+0";
    terminal = std::make_unique<tavmir_test_support::Child>(std::vector<std::string>{
        "xterm", "-b", "0", "-geometry", geometry, "-e", "sh", "-c", "while :; do cat \"$0\"; done", text.string()});
  }
  if (memory_group) {
    // The whole process (every thread), then what it starts.
    std::ofstream procs(*memory_group / "cgroup.procs");
    procs << ::getpid() << std::endl;
    if (!procs) {
      std::fprintf(stderr, "cannot join %s\n", memory_group->c_str());
      return 1;
    }
  }

  Take take;
  if (with_ffmpeg) {
    record_ffmpeg(take, marks, dir, minutes * 60, *xvfb.display(), ffmpeg_one_command);
  } else {
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(record(take, marks, tavmir::ipc::IpcName(tavmir::ipc::IpcName::FilePath{temp / "main.sock"}),
                            capture_args(), start_message(dir), minutes * 60));
  }
  stop = true;
  feeder.join();
  painter.join();
  if (terminal) {
    terminal->kill(SIGTERM);
    terminal->wait();
  }
  std::vector<double> tone_back;   // where each mark's silence ended at the source
  std::vector<double> source_gaps;  // where the source's own short silences ended (the tone's underruns)
  if (monitor) {
    for (double t : monitor->onsets(0.1f, 0.2)) {
      if (t > take.started && t < take.stop_sent) tone_back.push_back(t);
    }
    for (double t : monitor->onsets(kQuiet, kShortestHole)) {
      const bool mark = std::any_of(tone_back.begin(), tone_back.end(), [&](double m) { return std::fabs(m - t) < 0.05; });
      if (!mark && t > take.started && t < take.stop_sent) source_gaps.push_back(t);
    }
    monitor.reset();
  }
  if (!feed_failure.empty()) std::fprintf(figures, "the tone failed: %s\n", feed_failure.c_str());
  if (memory_group) {
    const auto peak = number_in(*memory_group / "memory.max_usage_in_bytes");
    const auto peak2 = number_in(*memory_group / "memory.peak");
    const auto kills = number_in(*memory_group / "memory.oom_control", "oom_kill");
    const auto kills2 = number_in(*memory_group / "memory.events", "oom_kill");
    std::fprintf(figures, "the group's peak: %.0f MB; killed for memory in it: %lld\n",
                 static_cast<double>(peak.value_or(peak2.value_or(-1))) / 1e6, kills.value_or(kills2.value_or(-1)));
  }
  if (take.started == 0) {
    std::fprintf(figures, "the take never started\n");
    return 1;
  }
  if (take.killed > 0) {
    print_losses(take, dir);
    return 0;
  }
  if (take.pulled > 0) {
    print_pulled(take);
    if (take.stop_answered == 0) return 0;
  }
  const double recorded = take.stop_sent - take.started;
  std::fprintf(figures, "\n%.1f min recorded (%ux%u painted %d times a second, 44.1 kHz stereo), the stop answered in %.2f s; "
              "%d error packets; %d audio and %d video previews came, %d superseded while they waited, %d failed to open\n",
              recorded / 60, unsigned{screen_width}, unsigned{screen_height}, paint_hz, take.stop_answered > 0 ? take.stop_answered - take.stop_sent : -1.0, take.errors,
              take.audio_previews, take.video_previews, take.superseded, take.unopened);
  for (const auto& [why, count] : take.unopened_why) std::fprintf(figures, "  %d failed to open, %s\n", count, why.c_str());
  std::fprintf(figures,
               "processor time during the take on its %d cores (%.0f s of them): the %s %.0f s, everything on them %.0f s\n",
               cores_of_this_process(), recorded * cores_of_this_process(), with_ffmpeg ? "ffmpeg" : "service",
               take.cpu_to - take.cpu_from, take.busy_to - take.busy_from);
  std::fprintf(figures, "the X server's processor time during the take: %.2f s, of it the kernel's %.2f s\n",
               take.server_to.seconds - take.server_from.seconds, take.server_to.system - take.server_from.system);
  print_thread_times(take, with_ffmpeg, recorded * cores_of_this_process());
  if (!with_ffmpeg) std::fprintf(figures, "the service's file-sync thread: %.2f s of processor time\n", take.sync_cpu);
  if (with_camera && !with_ffmpeg) {
    std::fprintf(figures, "with a camera: %s, the stand-in's NV12 %ux%u at %.0f Hz\n", camera_node.c_str(),
                 kCameraWidth, kCameraHeight, kCameraRate);
  } else if (with_camera) {
    std::fprintf(figures, "with a camera's work: testsrc2 %ux%u at %.0f Hz\n", kCameraWidth, kCameraHeight, kCameraRate);
  }
  if (!take.samples.empty()) {
    const char* who = with_ffmpeg ? "ffmpeg" : "service";
    std::fprintf(figures, "%s at %.0f s: %s\n", who, take.samples.front().first, resources_text(take.samples.front().second).c_str());
    std::fprintf(figures, "%s at %.0f s: %s\n", who, take.samples.back().first, resources_text(take.samples.back().second).c_str());
    std::fprintf(figures, "%s peak:", who);
    std::fprintf(figures, " %d descriptors and %d mappings of pool objects (%.0f MB of objects), RSS %.0f MB\n",
                 take.peak.shm_descriptors, take.peak.shm_mappings, take.peak.shm_mb, take.peak.rss_kb / 1024.0);
    if (!with_ffmpeg) std::fprintf(figures, "the preview reader's peak RSS: %.0f MB\n", take.reader_rss_kb / 1024.0);
  }
  for (const auto& media : take.unfinished) std::fprintf(figures, "medium %s: its file could not be finished\n", media.c_str());

  // A take whose service was killed may leave files that cannot be read whole.
  try {
    // The sound: runs of near silence (a sine of 0.5 is never below kQuiet for kShortestHole)
    // are holes, or marks when they last about the mark's 300 ms. A mark is placed where its
    // silence ends.
    std::uint32_t rate = kRate;
    const std::vector<float> sound = wav_channel(dir / "audio.wav", rate);
    std::vector<double> sound_marks;
    struct Hole {
      double at, length;
    };
    std::vector<Hole> holes;
    for (std::size_t i = 0; i < sound.size();) {
      if (std::fabs(sound[i]) >= kQuiet) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < sound.size() && std::fabs(sound[j]) < kQuiet) ++j;
      const double length = static_cast<double>(j - i) / rate;
      const double at = static_cast<double>(i) / rate;
      if (length >= kShortestHole) {
        if (length > kMarkLength - 0.03 && length < kMarkLength + 0.03) {
          sound_marks.push_back(static_cast<double>(j) / rate);
        } else {
          const bool with_mark = length > kMarkLength + 0.03;  // a mark with a hole beside it
          if (with_mark) sound_marks.push_back(static_cast<double>(j) / rate);
          holes.push_back({at, with_mark ? length - kMarkLength : length});
        }
      }
      i = j;
    }
    // A hole of the file that the source had too (where the tone came back, placed on the
    // clock by the mark before it) is the source's own silence.
    auto at_source = [&](const Hole& h) {
      double file_mark = -1, clock_mark = 0;
      for (std::size_t k = 0; k < sound_marks.size() && k < tone_back.size(); ++k) {
        if (sound_marks[k] <= h.at) file_mark = sound_marks[k], clock_mark = tone_back[k];
      }
      if (file_mark < 0) return false;
      const double back = clock_mark + (h.at + h.length - file_mark);
      return std::any_of(source_gaps.begin(), source_gaps.end(), [&](double g) { return std::fabs(g - back) < 0.05; });
    };
    int own = 0, lost = 0;
    double own_total = 0, lost_total = 0, lost_largest = 0, lost_largest_at = 0;
    for (const Hole& h : holes) {
      if (at_source(h)) {
        ++own, own_total += h.length;
      } else {
        ++lost, lost_total += h.length;
        if (h.length > lost_largest) lost_largest = h.length, lost_largest_at = h.at;
      }
    }
    const double sound_seconds = static_cast<double>(sound.size()) / rate;
    std::fprintf(figures,
                 "sound: %.3f s in its file, stored %.3f s; %zu holes, %.3f s in all: %d of %.3f s the source had too "
                 "(%zu short silences at the source), %d of %.3f s not (largest %.3f s at %.1f s)\n",
                 sound_seconds, take.durations.count("audio") ? take.durations["audio"] : -1.0, holes.size(),
                 own_total + lost_total, own, own_total, source_gaps.size(), lost, lost_total, lost_largest,
                 lost_largest_at);

    // The picture.
    const double off_video = take.offsets.count("video") ? take.offsets["video"] : 0;
    const double off_audio = take.offsets.count("audio") ? take.offsets["audio"] : 0;
    const std::vector<double> picture_marks =
        picture_figures("picture", dir / "video.mp4", take.durations.count("video") ? take.durations["video"] : -1.0, 60,
                        recorded);
    std::fprintf(figures, "offsets: video %.3f s, audio %.3f s; marks: %zu in the sound, %zu in the picture, %zu painted, %zu at the monitor\n",
                 off_video, off_audio, sound_marks.size(), picture_marks.size(), white_ends.size(), tone_back.size());
    // Picture minus sound at each mark's end, on the take's timeline (a file's time less its
    // offset); beside it the same at the source (the painter's end of the white, the monitor's
    // return of the tone, on the clock) and the difference of the two, the recording's own.
    auto nearest = [](const std::vector<double>& list, double t) {
      double best = 1e9;
      for (double v : list) {
        if (std::fabs(v - t) < std::fabs(best - t)) best = v;
      }
      return best;
    };
    auto minus_sound = [&](const char* what, const std::vector<double>& marks_in_file, double off_picture,
                           const std::vector<double>& shown_ends) {
      std::fprintf(figures, "%s minus sound at the marks (minute: in the files / at the source / the recording's, ms):\n", what);
      double worst = 0;
      for (double a : sound_marks) {
        const double sound_at = a - off_audio;
        const double picture_at = nearest(marks_in_file, sound_at + off_picture) - off_picture;
        if (std::fabs(picture_at - sound_at) > 5) continue;
        const double into = sound_at;  // seconds into the take, about
        const double shown = nearest(shown_ends, take.started + into);
        const double heard = nearest(tone_back, shown);
        const bool known = std::fabs(shown - take.started - into) < 5 && std::fabs(heard - shown) < 1;
        const double files = (picture_at - sound_at) * 1000;
        if (known) {
          const double source = (shown - heard) * 1000;
          worst = std::max(worst, std::fabs(files - source));
          std::fprintf(figures, "  %5.1f: %+5.0f / %+4.0f / %+5.0f\n", into / 60, files, source, files - source);
        } else {
          std::fprintf(figures, "  %5.1f: %+5.0f / ? / ?\n", into / 60, files);
        }
      }
      std::fprintf(figures, "the recording's largest %s minus sound: %.0f ms\n", what, worst);
    };
    minus_sound("picture", picture_marks, off_video, white_ends);

    // The camera: its pictures against its 30 Hz, and its marks as the screen's (the stand-in
    // whitens the frames due in a mark).
    if (with_camera) {
      const fs::path file = dir / "camera.mp4";
      std::error_code ec;
      if (!fs::exists(file, ec)) {
        std::fprintf(figures, "camera: no file\n");
      } else {
        auto j = nlohmann::json::parse(tavmir_test_support::ffprobe(
            file, {"-select_streams", "v:0", "-show_entries", "stream=width,height,avg_frame_rate,codec_name"}));
        const auto& stream = j["streams"].empty() ? nlohmann::json::object() : j["streams"][0];
        std::fprintf(figures, "camera: %s %dx%d, %s pictures a second on average\n",
                     stream.value("codec_name", std::string("?")).c_str(), stream.value("width", 0),
                     stream.value("height", 0), stream.value("avg_frame_rate", std::string("?")).c_str());
        const double off_camera = take.offsets.count("camera") ? take.offsets["camera"] : 0;
        const std::vector<double> camera_marks = picture_figures(
            "camera", file, take.durations.count("camera") ? take.durations["camera"] : -1.0, kCameraRate, recorded);
        // Where each mark's white ends on the clock: at the camera's first tick after the mark
        // (its ticks from the stand-in's STREAMON), else at the mark's end.
        std::optional<double> ticks_from;
        try {
          ticks_from = std::stod(tavmir_test_support::read_file(camera_marks_file.string() + ".stream"));
        } catch (const std::exception&) {
        }
        std::vector<double> mark_ends;
        for (double k = 1; k * kMarkEvery < marks.length - 5; ++k) {
          const double end = take.started + k * kMarkEvery + kMarkLength;
          mark_ends.push_back(ticks_from ? *ticks_from + std::ceil((end - *ticks_from) * kCameraRate) / kCameraRate : end);
        }
        std::fprintf(figures, "offsets: camera %.3f s; marks: %zu in the camera\n", off_camera, camera_marks.size());
        if (!with_ffmpeg) minus_sound("camera", camera_marks, off_camera, mark_ends);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(figures, "the take's files could not be read whole: %s\n", e.what());
  }

  std::string log;
  try {
    log = tavmir_test_support::read_file(log_path);
  } catch (const std::exception&) {
  }
  for (const char* needle : {"Lagged", "Filling a gap", "Leaving out", "Skipped",
                             "starts afresh", "Failed to allocate", "Failed to create shared memory", "held up",
                             "Error running microphone capture", "Error capturing screen"}) {
    const auto [lines, all] = log_count(log, needle);
    if (lines > 0) std::fprintf(figures, "log \"%s\": %ld lines (%ld with those left out)\n", needle, lines, all);
  }
  if (output_reader.joinable()) output_reader.detach();
  return 0;
}

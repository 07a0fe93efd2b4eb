// The bench camera on its own, as the service meets it:
//   LD_PRELOAD=./build/bench/tavmir-fake-camera.so ./build/bench/tavmir-fake-camera-check
// It lists the node's folder through std::filesystem, opens the node, asks what it offers,
// streams 90 frames (3 s) with four buffers, and holds every buffer for half a second once:
// the frames due then are dropped. It prints what it saw and exits 1 on anything amiss.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Failed checks so far. A check that fails is counted and the run goes on, so one run can report
// several; a non-zero total turns the exit status into 1.
int failures = 0;

// errno is printed as it stands, so it explains a failed system call but not a value that merely
// compares wrong.
void expect(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s (errno %d)\n", what, errno);
  }
}

}  // namespace

int main() {
  const char* env = std::getenv("TAVMIR_FAKE_CAMERA_NODE");
  const fs::path node = env != nullptr ? env : "/dev/video63";
  bool listed = false;
  std::error_code ec;
  // The error_code overloads end the walk instead of throwing; a folder that can't be read leaves
  // `listed` false and fails the check below.
  for (fs::directory_iterator it(node.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == node) listed = it->is_character_file();
  }
  expect(listed, "the node is listed as a character device");
  expect(fs::is_character_file(node, ec), "is_character_file");
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  expect(fd >= 0, "open");
  // Everything below needs the descriptor, so this failure ends the run at once.
  if (fd < 0) return 1;
  struct stat st {};
  expect(::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 81, "fstat: a video device");
  v4l2_capability cap{};
  expect(::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0, "QUERYCAP");
  v4l2_frmivalenum iv{};
  iv.pixel_format = V4L2_PIX_FMT_NV12;
  iv.width = 1280;
  iv.height = 720;
  expect(::ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0 && iv.discrete.denominator == 30, "1/30 s");
  // Index 0 came from the zeroed struct. V4L2 enumerations signal their end with EINVAL, so index
  // 1 must fail that way if 1/30 s is the only interval.
  iv.index = 1;
  expect(::ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0 && errno == EINVAL, "one interval only");
  expect(::ioctl(fd, VIDIOC_G_INPUT, &iv) < 0 && errno == ENOTTY, "ENOTTY for the rest");
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Only the type is filled in; the pixel format checked here is the one the call wrote back.
  expect(::ioctl(fd, VIDIOC_S_FMT, &f) == 0 && f.fmt.pix.pixelformat == V4L2_PIX_FMT_NV12, "S_FMT");
  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  expect(::ioctl(fd, VIDIOC_REQBUFS, &req) == 0 && req.count == 4, "REQBUFS");
  std::vector<std::pair<void*, std::size_t>> maps;
  // The driver may grant another count than requested, so the loop follows req.count.
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    expect(::ioctl(fd, VIDIOC_QUERYBUF, &b) == 0, "QUERYBUF");
    // QUERYBUF has just filled in the length and offset, so it must come before the mapping.
    void* p = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
    expect(p != MAP_FAILED, "mmap");
    maps.emplace_back(p, b.length);
    // Buffers are queued before STREAMON so that there is somewhere to put the first frames.
    expect(::ioctl(fd, VIDIOC_QBUF, &b) == 0, "QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  expect(::ioctl(fd, VIDIOC_STREAMON, &type) == 0, "STREAMON");
  std::uint32_t frames = 0, last_sequence = 0, skipped = 0;
  std::int64_t first_us = 0, last_us = 0;
  bool held = false;
  std::vector<v4l2_buffer> holding;
  while (frames < 90) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
      expect(false, "a frame within a second");
      break;
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (::ioctl(fd, VIDIOC_DQBUF, &b) != 0) {
      expect(errno == EAGAIN, "DQBUF: EAGAIN when none is ready");
      continue;
    }
    expect((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, "monotonic stamps");
    const std::int64_t us = std::int64_t{b.timestamp.tv_sec} * 1'000'000 + b.timestamp.tv_usec;
    if (frames == 0) first_us = us;
    // A gap in sequence numbers is the count of dropped frames: 32 followed by 48 adds 48 - 32 - 1
    // = 15.
    if (frames > 0) skipped += b.sequence - last_sequence - 1;
    last_sequence = b.sequence;
    last_us = us;
    ++frames;
    // `b` is the first buffer held and the inner loop takes the other three, so `frames` goes from
    // 30 to 33 and nothing is left queued during the sleep.
    if (frames == 30 && !held) {  // every buffer out for half a second
      held = true;
      holding.push_back(b);
      while (holding.size() < 4) {
        pollfd q{fd, POLLIN, 0};
        (void)::poll(&q, 1, 1000);
        v4l2_buffer h{};
        h.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        h.memory = V4L2_MEMORY_MMAP;
        if (::ioctl(fd, VIDIOC_DQBUF, &h) == 0) {
          skipped += h.sequence - last_sequence - 1;
          last_sequence = h.sequence;
          holding.push_back(h);
          ++frames;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (auto& h : holding) expect(::ioctl(fd, VIDIOC_QBUF, &h) == 0, "QBUF again");
      // `b` went back to the queue with the held ones; falling through would queue it a second
      // time.
      continue;
    }
    expect(::ioctl(fd, VIDIOC_QBUF, &b) == 0, "QBUF again");
  }
  expect(::ioctl(fd, VIDIOC_STREAMOFF, &type) == 0, "STREAMOFF");
  for (auto& [p, n] : maps) ::munmap(p, n);
  expect(::close(fd) == 0, "close");
  // Sequence numbers count dropped frames too, so the rate printed below stays true across the
  // hold: 90 frames and 15 skipped end at sequence 104, and 104 intervals over 3.467 s give 30 a
  // second.
  const double span = static_cast<double>(last_us - first_us) / 1e6;
  std::printf("%s: \"%s\", %u frames, sequence 0..%u (%u skipped), %.3f s of stamps (%.2f frames a second of "
              "sequence)\n",
              node.c_str(), reinterpret_cast<const char*>(cap.card), frames, last_sequence, skipped, span,
              span > 0 ? last_sequence / span : 0.0);
  // Half a second at 30 frames a second is 15; the margin of five either way absorbs timing
  // jitter. Gaps anywhere in the run count, not just those from the hold.
  expect(skipped >= 10 && skipped <= 20, "about 15 frames dropped while every buffer was held");
  return failures == 0 ? 0 : 1;
}

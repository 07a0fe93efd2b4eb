// The camera device over V4L2: four mmap buffers, poll and DQBUF.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_capture/camera_session.hpp"

namespace tavmir_capture::camera {
namespace {

constexpr unsigned kVideoMajor = 81;
// The number asked for; the driver may grant another.
constexpr uint32_t kBufferCount = 4;

// Repeats a call that a signal interrupted. Other failures return a negative value with errno
// still set for the caller.
int v4l2_ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

tavmir::Error system_failure(std::string what, int err) {
  return tavmir::Error(fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message()));
}

// Owns the descriptor and the buffer mappings. The order of use is set_format, which maps the
// buffers, then start, then next_frame repeatedly.
class V4l2Device final : public CameraDevice {
 public:
  explicit V4l2Device(const std::filesystem::path& link) : path_(link) {
    // Nothing but a character device is opened at all (a FIFO or a file named like a camera).
    struct stat before {};
    // A failing stat is let through, so that open below reports the actual error.
    if (::stat(link.c_str(), &before) == 0 && !S_ISCHR(before.st_mode)) {
      throw tavmir::Error(link.string() + " is not a video capture device");
    }
    // With O_NONBLOCK, taking a frame never blocks in the driver; the waiting is done by poll with
    // a timeout.
    fd_ = ::open(link.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw system_failure("Failed to open " + link.string(), errno);
    struct stat st {};
    // Checks the opened descriptor itself, as the path may lead elsewhere by now. Each failure
    // from here on closes fd_ by hand, because the destructor does not run when a constructor
    // throws.
    if (::fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != kVideoMajor) {
      ::close(fd_);
      fd_ = -1;
      throw tavmir::Error(link.string() + " is not a video capture device");
    }
    v4l2_capability cap{};
    if (v4l2_ioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      throw system_failure("Failed to query " + link.string(), err);
    }
    // One camera can have several nodes: capabilities covers the whole device, device_caps only
    // the node opened here, so the latter is preferred when present.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
      ::close(fd_);
      fd_ = -1;
      throw tavmir::Error(link.string() + " is not a video capture device");
    }
  }
  // Streaming stops before the memory it uses is unmapped, and the descriptor is closed last.
  ~V4l2Device() override {
    stop();
    for (auto& b : buffers_) ::munmap(b.data, b.length);
    if (fd_ >= 0) ::close(fd_);
  }

  std::vector<CameraConfiguration> configurations() override {
    auto queries = node_queries(fd_);
    return session_configurations(*queries);
  }

  void set_format(const CameraConfiguration& c) override {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = c.width;
    f.fmt.pix.height = c.height;
    f.fmt.pix.pixelformat = c.pixel_format;
    f.fmt.pix.field = V4L2_FIELD_ANY;
    if (v4l2_ioctl(fd_, VIDIOC_S_FMT, &f) < 0) throw system_failure("Failed to set the camera format", errno);
    // The driver may adjust what it was asked for. Another size is accepted, another pixel format
    // is not.
    if (f.fmt.pix.pixelformat != c.pixel_format) {
      throw tavmir::Error("The camera did not take the format " + fourcc_text(c.pixel_format));
    }
    // Keeps the values the driver settled on, which next_frame reports in place of the requested
    // ones.
    format_ = f.fmt.pix;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The interval is the time per frame in seconds, so 1/30 means 30 frames a second.
    p.parm.capture.timeperframe.numerator = c.interval.numerator;
    p.parm.capture.timeperframe.denominator = c.interval.denominator;
    (void)v4l2_ioctl(fd_, VIDIOC_S_PARM, &p);  // a camera without rate control keeps its own

    // Comes after the format is set, because the buffer size depends on it.
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (v4l2_ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) {
      throw system_failure("Failed to get camera buffers", errno);
    }
    // Buffers granted beyond kBufferCount are neither mapped nor queued.
    for (uint32_t i = 0; i < req.count && i < kBufferCount; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (v4l2_ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) throw system_failure("Failed to query a camera buffer", errno);
      void* data = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd_, b.m.offset);
      if (data == MAP_FAILED) throw system_failure("Failed to map a camera buffer", errno);
      // The position in buffers_ equals the driver's index, which next_frame relies on. Storing
      // each mapping at once lets the destructor unmap it if a later one fails.
      buffers_.push_back({static_cast<uint8_t*>(data), b.length});
    }
  }

  void start() override {
    for (uint32_t i = 0; i < buffers_.size(); ++i) queue(i);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (v4l2_ioctl(fd_, VIDIOC_STREAMON, &type) < 0) throw system_failure("Failed to start the camera", errno);
    streaming_ = true;
  }

  // The frame's data points into a mapped buffer and is not a copy: it holds until the next call,
  // which gives that buffer back to the driver. An empty result means no frame this time, after a
  // timeout, a signal or EAGAIN.
  std::optional<CameraFrame> next_frame(std::chrono::milliseconds timeout) override {
    if (pending_) {
      queue(*pending_);
      pending_.reset();
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR) throw system_failure("Failed to wait for a camera frame", errno);
    if (r <= 0) return std::nullopt;
    // An error together with POLLIN still leaves a frame to take, so only an error alone counts as
    // the camera's loss.
    if ((p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLIN) == 0) {
      throw tavmir::Error("The camera went away");
    }
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (v4l2_ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      if (errno == EAGAIN) return std::nullopt;
      throw system_failure("Failed to take a camera frame", errno);
    }
    if (b.index >= buffers_.size()) throw tavmir::Error("The camera returned an unknown buffer");
    // Noted before the size check, so a buffer refused there is still given back on the next call.
    pending_ = b.index;
    const auto& buffer = buffers_[b.index];
    if (b.bytesused > buffer.length) {
      throw tavmir::Error(fmt::format("The camera used {} bytes of a {}-byte buffer", b.bytesused, buffer.length));
    }
    CameraFrame frame;
    frame.data = {buffer.data, b.bytesused};
    frame.width = format_.width;
    frame.height = format_.height;
    frame.bytes_per_line = format_.bytesperline;
    frame.pixel_format = format_.pixelformat;
    // A damaged frame is passed on with this mark, and the caller decides.
    frame.error = (b.flags & V4L2_BUF_FLAG_ERROR) != 0;
    // Only monotonic timestamps are taken over. 12 s and 345678 µs become 12345678000 ns, which
    // needs 64 bits, hence the casts before multiplying.
    if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
      frame.monotonic_nanos = static_cast<int64_t>(b.timestamp.tv_sec) * 1'000'000'000 +
                              static_cast<int64_t>(b.timestamp.tv_usec) * 1000;
    }
    return frame;
  }

  // Does nothing unless streaming. The ioctl result is ignored because the destructor calls this
  // and must not throw.
  void stop() override {
    if (!streaming_) return;
    streaming_ = false;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)v4l2_ioctl(fd_, VIDIOC_STREAMOFF, &type);
  }

 private:
  // Hands a buffer to the driver for filling; its contents may change until it is dequeued again.
  void queue(uint32_t index) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    if (v4l2_ioctl(fd_, VIDIOC_QBUF, &b) < 0) throw system_failure("Failed to queue a camera buffer", errno);
  }

  struct Mapped {
    uint8_t* data;
    std::size_t length;
  };
  std::filesystem::path path_;
  int fd_ = -1;
  v4l2_pix_format format_{};
  std::vector<Mapped> buffers_;
  // Index of the buffer behind the last frame handed out, empty when there is none to give back.
  std::optional<uint32_t> pending_;
  bool streaming_ = false;
};

}  // namespace

std::unique_ptr<CameraDevice> open_v4l2_device(const std::filesystem::path& link) {
  return std::make_unique<V4l2Device>(link);
}

}  // namespace tavmir_capture::camera

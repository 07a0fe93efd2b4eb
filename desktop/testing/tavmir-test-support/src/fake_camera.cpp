// A V4L2 camera for the benchmarks and the recording tests on machines without one, loaded
// into the recording program with LD_PRELOAD: one capture node at TAVMIR_FAKE_CAMERA_NODE (default
// "/dev/video63"; nothing is stood in when the real folder has a node of that name) that
// offers NV12 1280x720 at exactly 1/30 s a frame, as a USB camera does. Its frames fall due
// every 1/30 s of CLOCK_MONOTONIC from STREAMON, each stamped with its due time; a frame due
// while the reader holds every buffer is dropped and its sequence number skipped. A bar moves
// across a grey picture by 16 pixels a frame, so the encoder has work.
//
// With TAVMIR_FAKE_CAMERA_MARKS naming a file that holds "base length every mark" (seconds of
// CLOCK_MONOTONIC; the long-take bench writes it when the take starts), a frame due in a
// mark (from base + k * every, k >= 1, for `mark` seconds, none in the last 5 s of `length`)
// is white, and STREAMON's time goes into "<that file>.stream".
//
// With TAVMIR_FAKE_CAMERA_UNPLUGGED naming a file, the camera is unplugged while that file
// exists, as a USB camera pulled out: the node is neither listed nor found, and every
// descriptor opened before answers ENODEV from then on (a waiting poll wakes to it), also
// once it is plugged back; an open after that gets a new camera on the node.
//
// Only what the service calls on the node's path or on the descriptors it hands out is
// answered here: the node's entry at the end of a listing of its folder, stat of the path,
// open, fstat, ioctl, mmap and close of the descriptor. The descriptor is an eventfd, readable
// while a frame waits, so poll works unchanged; the buffers are a memfd that mmap maps (and
// munmap unmaps) as the kernel's own. Everything else goes straight to the C library.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kRate = 30;
constexpr std::uint32_t kFrameBytes = kWidth * kHeight * 3 / 2;
constexpr std::uint32_t kMaxBuffers = 8;
constexpr std::uint32_t kBarWidth = 64;
constexpr int kMaxFd = 1 << 16;
constexpr unsigned kMajor = 81;
constexpr unsigned kMinor = 63;

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#define REAL(name) static const auto real_##name = next<decltype(&::name)>(#name)

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The node's path and folder, and whether it is stood in at all.
struct Node {
  std::string path;
  std::string folder;
  std::string name;
  bool active = false;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string marks_file;
  std::string unplugged_file;
};

const Node& node() {
  static const Node n = [] {
    Node n;
    const char* env = std::getenv("TAVMIR_FAKE_CAMERA_NODE");
    n.path = env != nullptr && env[0] == '/' ? env : "/dev/video63";
    const auto slash = n.path.rfind('/');
    n.folder = slash == 0 ? "/" : n.path.substr(0, slash);
    n.name = n.path.substr(slash + 1);
    if (const char* marks = std::getenv("TAVMIR_FAKE_CAMERA_MARKS")) n.marks_file = marks;
    if (const char* unplugged = std::getenv("TAVMIR_FAKE_CAMERA_UNPLUGGED")) n.unplugged_file = unplugged;
    REAL(stat);
    struct stat st {};
    if (real_stat(n.path.c_str(), &st) == 0) {
      std::fprintf(stderr, "fake camera: %s exists; nothing stood in\n", n.path.c_str());
      return n;
    }
    if (real_stat(n.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || n.name.empty()) return n;
    n.folder_dev = st.st_dev;
    n.folder_ino = st.st_ino;
    n.active = true;
    return n;
  }();
  return n;
}

// Whether the camera is pulled out now.
bool unplugged() {
  if (node().unplugged_file.empty()) return false;
  REAL(stat);
  struct stat st {};
  return real_stat(node().unplugged_file.c_str(), &st) == 0;
}

bool is_node(const char* path) { return path != nullptr && node().active && node().path == path && !unplugged(); }

// Whether a directory descriptor is the node's folder.
bool is_folder(int dirfd) {
  REAL(fstat);
  struct stat st {};
  return real_fstat(dirfd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == node().folder_dev &&
         st.st_ino == node().folder_ino;
}

bool is_node_at(int dirfd, const char* path) {
  if (path == nullptr || !node().active) return false;
  if (path[0] == '/' || dirfd == AT_FDCWD) return is_node(path);
  return node().name == path && is_folder(dirfd) && !unplugged();
}

void fill_stat(struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = makedev(0, 5);
  st->st_ino = 0x7a6d63;
  st->st_mode = S_IFCHR | 0660;
  st->st_nlink = 1;
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_rdev = makedev(kMajor, kMinor);
  st->st_blksize = 4096;
}

// The marks' schedule, once the bench has written it.
struct Marks {
  bool known = false;
  double base = 0, length = 0, every = 0, mark = 0;
  std::int64_t next_look = 0;
  bool in_mark(double t) const {
    if (!known || every <= 0) return false;
    const double since = t - base;
    if (since < every * 0.5 || since > length - 5) return false;
    const double k = std::round(since / every);
    if (k < 1) return false;
    return since >= k * every && since < k * every + mark;
  }
  void look(std::int64_t now) {
    if (known || node().marks_file.empty() || now < next_look) return;
    next_look = now + 500'000'000;
    REAL(open);
    const int fd = real_open(node().marks_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[256] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    REAL(close);
    real_close(fd);
    if (n > 0 && std::sscanf(text, "%lf %lf %lf %lf", &base, &length, &every, &mark) == 4) known = true;
  }
};

struct Device {
  int fd = -1;     // the eventfd handed out
  int memfd = -1;  // the buffers
  std::uint32_t count = 0;
  std::uint32_t stride = 0;  // bytes between buffers: a frame rounded up to pages
  std::array<v4l2_buffer, kMaxBuffers> info{};
  std::array<bool, kMaxBuffers> queued{}, done{};
  std::deque<std::uint32_t> incoming, ready;
  std::uint8_t* pixels = nullptr;  // this library's own mapping of the buffers
  bool streaming = false;
  bool stop = false;
  bool gone = false;  // unplugged since it was opened
  std::int64_t started = 0;
  std::condition_variable wake;
  std::thread producer;
  Marks marks;
};

std::mutex lock;
// Made on first use (other libraries' constructors call in before this one's run) and never
// destroyed (a device left streaming at exit keeps its thread).
std::map<int, std::unique_ptr<Device>>& devices() {
  static auto& all = *new std::map<int, std::unique_ptr<Device>>;
  return all;
}
std::array<std::atomic<bool>, kMaxFd> owned{};

bool ours(int fd) { return fd >= 0 && fd < kMaxFd && owned[static_cast<std::size_t>(fd)].load(); }

void draw(std::uint8_t* frame, std::uint64_t sequence, bool white) {
  const std::uint8_t background = white ? 235 : 72;
  const std::uint32_t x = static_cast<std::uint32_t>((sequence * 16) % (kWidth - kBarWidth));
  const std::uint8_t bar = static_cast<std::uint8_t>(white ? 200 : 120 + sequence % 100);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = frame + std::size_t{y} * kWidth;
    std::memset(row, background, kWidth);
    std::memset(row + x, bar, kBarWidth);
  }
  std::uint8_t* chroma = frame + std::size_t{kWidth} * kHeight;
  std::memset(chroma, 128, std::size_t{kWidth} * kHeight / 2);
  if (!white) {
    for (std::uint32_t y = 0; y < kHeight / 2; ++y) {
      std::uint8_t* row = chroma + std::size_t{y} * kWidth + (x & ~1u);
      for (std::uint32_t i = 0; i < kBarWidth; i += 2) row[i] = 90, row[i + 1] = 180;
    }
  }
}

// Frames due every 1/30 s from STREAMON; one late wake-up drops the ticks it slept through.
void produce(Device* d) {
  std::unique_lock held(lock);
  std::int64_t tick = 0;
  while (!d->stop) {
    const std::int64_t due = d->started + tick * 1'000'000'000 / kRate;
    d->wake.wait_until(held, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)),
                       [&] { return d->stop || monotonic_ns() >= due; });
    if (d->stop) break;
    if (d->gone || unplugged()) {
      // Pulled out: the reader's poll wakes, to ENODEV.
      d->gone = true;
      const std::uint64_t one = 1;
      (void)!::write(d->fd, &one, sizeof one);
      break;
    }
    const std::int64_t now = monotonic_ns();
    tick = std::max(tick, (now - d->started) * kRate / 1'000'000'000);
    const std::int64_t at = d->started + tick * 1'000'000'000 / kRate;
    d->marks.look(now);
    if (!d->incoming.empty()) {
      const std::uint32_t index = d->incoming.front();
      d->incoming.pop_front();
      d->queued[index] = false;
      const bool white = d->marks.in_mark(static_cast<double>(at) / 1e9);
      held.unlock();
      draw(d->pixels + std::size_t{index} * d->stride, static_cast<std::uint64_t>(tick), white);
      held.lock();
      if (d->stop) break;
      v4l2_buffer& b = d->info[index];
      b.sequence = static_cast<std::uint32_t>(tick);
      b.timestamp.tv_sec = at / 1'000'000'000;
      b.timestamp.tv_usec = (at % 1'000'000'000) / 1000;
      b.bytesused = kFrameBytes;
      d->done[index] = true;
      d->ready.push_back(index);
      const std::uint64_t one = 1;
      (void)!::write(d->fd, &one, sizeof one);
    }
    ++tick;
  }
}

void drain(int fd) {
  std::uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

// Ends streaming: the lock is let go while the producer finishes.
void stream_off(Device* d, std::unique_lock<std::mutex>& held) {
  if (d->producer.joinable()) {
    d->stop = true;
    d->wake.notify_all();
    std::thread t = std::move(d->producer);
    held.unlock();
    t.join();
    held.lock();
  }
  d->streaming = false;
  d->stop = false;
  d->incoming.clear();
  d->ready.clear();
  d->queued.fill(false);
  d->done.fill(false);
  drain(d->fd);
}

void free_buffers(Device* d) {
  if (d->pixels != nullptr) {
    REAL(munmap);
    real_munmap(d->pixels, std::size_t{d->stride} * d->count);
  }
  d->pixels = nullptr;
  if (d->memfd >= 0) {
    REAL(close);
    real_close(d->memfd);
  }
  d->memfd = -1;
  d->count = 0;
}

void fill_format(v4l2_pix_format& p) {
  p = {};
  p.width = kWidth;
  p.height = kHeight;
  p.pixelformat = V4L2_PIX_FMT_NV12;
  p.field = V4L2_FIELD_NONE;
  p.bytesperline = kWidth;
  p.sizeimage = kFrameBytes;
  p.colorspace = V4L2_COLORSPACE_REC709;
}

void fill_buffer(const Device& d, std::uint32_t index, v4l2_buffer& b) {
  const std::uint32_t type = b.type;
  b = d.info[index];
  b.type = type;
  b.index = index;
  b.memory = V4L2_MEMORY_MMAP;
  b.length = kFrameBytes;
  b.m.offset = index * d.stride;
  b.field = V4L2_FIELD_NONE;
  b.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE |
            (d.queued[index] ? V4L2_BUF_FLAG_QUEUED : 0u) | (d.done[index] ? V4L2_BUF_FLAG_DONE : 0u);
}

int fail(int err) {
  errno = err;
  return -1;
}

// Where the frames' ticks fall, for the bench: STREAMON's time into "<marks file>.stream".
void tell_start(std::int64_t started) {
  if (node().marks_file.empty()) return;
  REAL(open);
  const int fd = real_open((node().marks_file + ".stream").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.9f\n", static_cast<double>(started) / 1e9);
  (void)!::write(fd, text, static_cast<std::size_t>(n));
  REAL(close);
  real_close(fd);
}

int device_ioctl(Device* d, unsigned long request, void* arg, std::unique_lock<std::mutex>& held) {
  if (d->gone || unplugged()) {
    d->gone = true;
    return fail(ENODEV);
  }
  if (arg == nullptr) return fail(EFAULT);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = {};
      std::snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "tavmir_fake");
      std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "Tavmir Bench Camera");
      std::snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "platform:tavmir-fake-camera");
      c->version = (6u << 16) | (1u << 8);
      c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* f = static_cast<v4l2_fmtdesc*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index != 0) return fail(EINVAL);
      const std::uint32_t index = f->index, type = f->type;
      *f = {};
      f->index = index;
      f->type = type;
      f->pixelformat = V4L2_PIX_FMT_NV12;
      std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "Y/UV 4:2:0");
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* s = static_cast<v4l2_frmsizeenum*>(arg);
      if (s->pixel_format != V4L2_PIX_FMT_NV12 || s->index != 0) return fail(EINVAL);
      s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      s->discrete.width = kWidth;
      s->discrete.height = kHeight;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* iv = static_cast<v4l2_frmivalenum*>(arg);
      if (iv->pixel_format != V4L2_PIX_FMT_NV12 || iv->width != kWidth || iv->height != kHeight || iv->index != 0) {
        return fail(EINVAL);
      }
      iv->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      iv->discrete.numerator = 1;
      iv->discrete.denominator = kRate;
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_FMT && d->count != 0) return fail(EBUSY);
      fill_format(f->fmt.pix);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      p->parm.capture = {};
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe.numerator = 1;
      p->parm.capture.timeperframe.denominator = kRate;
      p->parm.capture.readbuffers = 4;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      if (d->streaming) return fail(EBUSY);
      free_buffers(d);
      r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
      if (r->count == 0) return 0;
      const std::uint32_t count = std::min(std::max(r->count, 2u), kMaxBuffers);
      const auto page = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
      const std::uint32_t stride = (kFrameBytes + page - 1) / page * page;
      const int memfd = ::memfd_create("tavmir-fake-camera", MFD_CLOEXEC);
      if (memfd < 0) return fail(ENOMEM);
      REAL(mmap);
      void* pixels = MAP_FAILED;
      if (::ftruncate(memfd, off_t{stride} * count) == 0) {
        pixels = real_mmap(nullptr, std::size_t{stride} * count, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
      }
      if (pixels == MAP_FAILED) {
        REAL(close);
        real_close(memfd);
        return fail(ENOMEM);
      }
      d->memfd = memfd;
      d->pixels = static_cast<std::uint8_t*>(pixels);
      d->stride = stride;
      d->count = count;
      d->info = {};
      d->queued.fill(false);
      d->done.fill(false);
      r->count = count;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= d->count) return fail(EINVAL);
      fill_buffer(*d, b->index, *b);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= d->count ||
          d->queued[b->index]) {
        return fail(EINVAL);
      }
      if (d->done[b->index]) {  // handed back before it was dequeued
        return fail(EINVAL);
      }
      d->queued[b->index] = true;
      d->incoming.push_back(b->index);
      fill_buffer(*d, b->index, *b);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      if (!d->streaming) return fail(EINVAL);
      if (d->ready.empty()) return fail(EAGAIN);
      const std::uint32_t index = d->ready.front();
      d->ready.pop_front();
      d->done[index] = false;
      if (d->ready.empty()) drain(d->fd);
      fill_buffer(*d, index, *b);
      return 0;
    }
    case VIDIOC_STREAMON: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->count == 0) return fail(EINVAL);
      if (d->streaming) return 0;
      d->streaming = true;
      d->stop = false;
      d->started = monotonic_ns();
      tell_start(d->started);
      d->producer = std::thread(produce, d);
      return 0;
    }
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      stream_off(d, held);
      return 0;
    }
    case VIDIOC_ENUMINPUT:
    case VIDIOC_ENUMSTD:
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
      return fail(EINVAL);
    default:
      return fail(ENOTTY);
  }
}

int open_node() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return -1;
  if (fd >= kMaxFd) {
    REAL(close);
    real_close(fd);
    return fail(EMFILE);
  }
  auto d = std::make_unique<Device>();
  d->fd = fd;
  std::lock_guard held(lock);
  devices()[fd] = std::move(d);
  owned[static_cast<std::size_t>(fd)] = true;
  return fd;
}

// The node's entry, once per listing of its folder, after the folder's own entries.
struct Listing {
  bool given = false;
  dirent entry{};
  dirent64 entry64{};
};
std::mutex listings_lock;
// Made on first use, never destroyed, as the devices.
std::map<DIR*, Listing>& listings() {
  static auto& all = *new std::map<DIR*, Listing>;
  return all;
}

template <class Entry>
Entry* node_entry(DIR* dir, Entry Listing::*which) {
  if (!node().active || !is_folder(::dirfd(dir)) || unplugged()) return nullptr;
  std::lock_guard held(listings_lock);
  Listing& listing = listings()[dir];
  if (listing.given) return nullptr;
  listing.given = true;
  Entry& e = listing.*which;
  e = {};
  e.d_ino = 0x7a6d63;
  e.d_reclen = sizeof(Entry);
  e.d_type = DT_CHR;
  std::snprintf(e.d_name, sizeof e.d_name, "%s", node().name.c_str());
  return &e;
}

void forget_listing(DIR* dir) {
  std::lock_guard held(listings_lock);
  listings().erase(dir);
}

}  // namespace

extern "C" {

// Listings of the node's folder.

dirent* readdir(DIR* dir) {
  REAL(readdir);
  const int saved = errno;
  dirent* e = real_readdir(dir);
  if (e != nullptr || errno != saved) return e;
  return node_entry(dir, &Listing::entry);
}

dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  const int saved = errno;
  dirent64* e = real_readdir64(dir);
  if (e != nullptr || errno != saved) return e;
  return node_entry(dir, &Listing::entry64);
}

int closedir(DIR* dir) {
  forget_listing(dir);
  REAL(closedir);
  return real_closedir(dir);
}

// The node's path.

int stat(const char* path, struct stat* st) {
  if (is_node(path)) return fill_stat(st), 0;
  REAL(stat);
  return real_stat(path, st);
}

int stat64(const char* path, struct stat64* st) {
  if (is_node(path)) return fill_stat(reinterpret_cast<struct stat*>(st)), 0;
  REAL(stat64);
  return real_stat64(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (is_node(path)) return fill_stat(st), 0;
  REAL(lstat);
  return real_lstat(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  if (is_node(path)) return fill_stat(reinterpret_cast<struct stat*>(st)), 0;
  REAL(lstat64);
  return real_lstat64(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  if (is_node_at(dirfd, path)) return fill_stat(st), 0;
  REAL(fstatat);
  return real_fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  if (is_node_at(dirfd, path)) return fill_stat(reinterpret_cast<struct stat*>(st)), 0;
  REAL(fstatat64);
  return real_fstatat64(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) {
  if (is_node_at(dirfd, path)) {
    std::memset(sx, 0, sizeof *sx);
    sx->stx_mask = STATX_BASIC_STATS;
    sx->stx_blksize = 4096;
    sx->stx_nlink = 1;
    sx->stx_uid = ::getuid();
    sx->stx_gid = ::getgid();
    sx->stx_mode = S_IFCHR | 0660;
    sx->stx_ino = 0x7a6d63;
    sx->stx_rdev_major = kMajor;
    sx->stx_rdev_minor = kMinor;
    sx->stx_dev_minor = 5;
    return 0;
  }
  REAL(statx);
  return real_statx(dirfd, path, flags, mask, sx);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (is_node(path) && (flags & (O_CREAT | O_DIRECTORY)) == 0) return open_node();
  REAL(open);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (is_node(path) && (flags & (O_CREAT | O_DIRECTORY)) == 0) return open_node();
  REAL(open64);
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (is_node_at(dirfd, path) && (flags & (O_CREAT | O_DIRECTORY)) == 0) return open_node();
  REAL(openat);
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (is_node_at(dirfd, path) && (flags & (O_CREAT | O_DIRECTORY)) == 0) return open_node();
  REAL(openat64);
  return real_openat64(dirfd, path, flags, mode);
}

// The descriptor.

int fstat(int fd, struct stat* st) {
  if (ours(fd)) return fill_stat(st), 0;
  REAL(fstat);
  return real_fstat(fd, st);
}

int fstat64(int fd, struct stat64* st) {
  if (ours(fd)) return fill_stat(reinterpret_cast<struct stat*>(st)), 0;
  REAL(fstat64);
  return real_fstat64(fd, st);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (ours(fd)) {
    std::unique_lock held(lock);
    auto it = devices().find(fd);
    if (it != devices().end()) return device_ioctl(it->second.get(), request, arg, held);
  }
  REAL(ioctl);
  return real_ioctl(fd, request, arg);
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  if (ours(fd)) {
    std::lock_guard held(lock);
    auto it = devices().find(fd);
    if (it != devices().end()) {
      const Device& d = *it->second;
      if ((flags & MAP_SHARED) == 0 || offset < 0 || d.count == 0 || d.stride == 0 ||
          static_cast<std::uint64_t>(offset) % d.stride != 0 || static_cast<std::uint64_t>(offset) / d.stride >= d.count ||
          length > d.stride) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      REAL(mmap);
      return real_mmap(address, length, prot, flags, d.memfd, offset);
    }
  }
  REAL(mmap);
  return real_mmap(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off64_t offset) {
  return mmap(address, length, prot, flags, fd, static_cast<off_t>(offset));
}

int close(int fd) {
  if (ours(fd)) {
    std::unique_ptr<Device> gone;
    {
      std::unique_lock held(lock);
      auto it = devices().find(fd);
      if (it != devices().end()) {
        Device* d = it->second.get();
        stream_off(d, held);
        free_buffers(d);
        gone = std::move(it->second);
        devices().erase(it);
        owned[static_cast<std::size_t>(fd)] = false;
      }
    }
  }
  REAL(close);
  return real_close(fd);
}

}  // extern "C"

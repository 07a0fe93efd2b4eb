#include "x_segments.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "x11.hpp"

namespace tavmir_capture::capture::detail {

namespace {

std::atomic<uint64_t> own_made{0};
std::atomic<uint64_t> frame_attached{0};
std::atomic<uint64_t> frame_detached{0};
std::atomic<uint64_t> rows_read{0};
std::atomic<uint64_t> rows_all{0};

}  // namespace

ShmRoad shm_road(xcb_connection_t* c) {
  auto v = x11::reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!v || (v->major_version == 1 && v->minor_version < 2) || v->major_version < 1) return ShmRoad::NoShm;
  // A descriptor goes only over a local socket; sent over TCP it would break the connection.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_UNIX) {
    return ShmRoad::NotLocal;
  }
  return ShmRoad::Descriptors;
}

OwnSegment::OwnSegment(xcb_connection_t* c, std::size_t size) : c_(c), size_(size) {
  int fd = ::memfd_create("tavmir-screen-capture", MFD_CLOEXEC);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return;
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return;
  }
  seg_ = xcb_generate_id(c);
  // The request takes the descriptor over.
  auto cookie = xcb_shm_attach_fd_checked(c, seg_, fd, 0);
  if (auto* err = xcb_request_check(c, cookie)) {
    std::free(err);
    ::munmap(map, size);
    seg_ = 0;
    return;
  }
  data_ = static_cast<uint8_t*>(map);
  own_made.fetch_add(1, std::memory_order_relaxed);
}

OwnSegment::~OwnSegment() {
  if (data_ == nullptr) return;
  xcb_shm_detach(c_, seg_);
  xcb_flush(c_);
  ::munmap(data_, size_);
}

FrameSegments::FrameSegments(xcb_connection_t* c, tavmir_shared_pool::SharedPool pool, std::size_t max_kept)
    : c_(c), pool_(std::move(pool)), max_kept_(std::max<std::size_t>(1, max_kept)),
      given_back_seen_(pool_.given_back()) {}

FrameSegments::~FrameSegments() {
  if (segments_.empty()) return;
  while (!segments_.empty()) detach(segments_.begin());
  xcb_flush(c_);
}

void FrameSegments::detach(Segments::iterator it) {
  xcb_shm_detach(c_, it->second.seg);
  segments_.erase(it);
  frame_detached.fetch_add(1, std::memory_order_relaxed);
}

std::optional<xcb_shm_seg_t> FrameSegments::of(const tavmir_shared_pool::SharedBuffer& buffer) {
  const std::pair<uint64_t, uint64_t> key{buffer.ref().size, buffer.ref().index};
  if (auto it = segments_.find(key); it != segments_.end()) {
    it->second.used = ++uses_;
    return it->second.seg;
  }
  if (refused_) return std::nullopt;
  if (segments_.size() >= max_kept_) {
    detach(std::min_element(segments_.begin(), segments_.end(),
                            [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  // Its place first: once attached, nothing is left to fail but the server's answer.
  const xcb_shm_seg_t seg = xcb_generate_id(c_);
  const auto it = segments_.emplace(key, Entry{seg, ++uses_}).first;
  // The request takes the descriptor over, and the pool keeps its own.
  const int fd = ::fcntl(buffer.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    segments_.erase(it);
    return std::nullopt;
  }
  auto cookie = xcb_shm_attach_fd_checked(c_, seg, fd, 0);
  if (auto* err = xcb_request_check(c_, cookie)) {
    refused_ = err->error_code;
    std::free(err);
    segments_.erase(it);
    return std::nullopt;
  }
  frame_attached.fetch_add(1, std::memory_order_relaxed);
  return seg;
}

void FrameSegments::detach_given_back() {
  const uint64_t given_back = pool_.given_back();
  if (given_back == given_back_seen_) return;
  given_back_seen_ = given_back;
  bool any = false;
  for (auto it = segments_.begin(); it != segments_.end();) {
    auto next = std::next(it);
    if (!pool_.holds(it->first.first, it->first.second)) {
      detach(it);
      any = true;
    }
    it = next;
  }
  if (any) xcb_flush(c_);
}

SegmentCounts segment_counts() {
  return {own_made.load(std::memory_order_relaxed), frame_attached.load(std::memory_order_relaxed),
          frame_detached.load(std::memory_order_relaxed), rows_read.load(std::memory_order_relaxed),
          rows_all.load(std::memory_order_relaxed)};
}

void count_frame_rows(uint64_t read, uint64_t rows) {
  rows_read.fetch_add(read, std::memory_order_relaxed);
  rows_all.fetch_add(rows, std::memory_order_relaxed);
}

}  // namespace tavmir_capture::capture::detail

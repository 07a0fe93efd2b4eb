#pragma once

// The MIT-SHM segments a screen is read through: the frames' own pool buffers, each attached
// once, into which the X server writes a picture that the frame takes as it is, and a segment
// of the capture's own for the pictures that are copied into their frames.

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "tavmir_shared_pool/producer.hpp"

namespace tavmir_capture::capture::detail {

// How the screen's images can come: through segments passed by descriptor (MIT-SHM 1.2 over
// a local socket), only in replies because the server is reached over a network (a display
// "host:0", ssh -X: no descriptor passes, and the server shares no memory with us), or only
// in replies because the server has no MIT-SHM 1.2.
enum class ShmRoad { Descriptors, NotLocal, NoShm };
ShmRoad shm_road(xcb_connection_t* c);

// A memfd segment of the capture's own: the server maps the descriptor, so nothing outlives
// us. Not `ok()` when it cannot be made or the server refuses it.
class OwnSegment {
 public:
  OwnSegment(xcb_connection_t* c, std::size_t size);
  ~OwnSegment();
  OwnSegment(const OwnSegment&) = delete;
  OwnSegment& operator=(const OwnSegment&) = delete;
  bool ok() const { return data_ != nullptr; }
  xcb_shm_seg_t seg() const { return seg_; }
  std::size_t size() const { return size_; }
  // The first `n` bytes, never past the segment.
  std::span<const uint8_t> bytes(std::size_t n) const { return {data_, std::min(n, size_)}; }

 private:
  xcb_connection_t* c_;
  std::size_t size_;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* data_ = nullptr;
};

// The pool buffers of one connection's frames attached as segments, by the buffer's size
// class and index (which name one object for the pool's whole life: a buffer the pool gave
// back is never named again). Each stays attached while the pool has its buffer, so that the
// server writes a picture into pages it has mapped already, however seldom the buffer comes
// again (a source's frames are kept by the pool, SharedPool::keep); one the pool gave back
// is detached at the next `detach_given_back`, so that the server holds no buffer the pool
// let go of. At most `max_kept`, the one used longest ago making room.
class FrameSegments {
 public:
  static constexpr std::size_t kMaxKept = 24;

  FrameSegments(xcb_connection_t* c, tavmir_shared_pool::SharedPool pool, std::size_t max_kept = kMaxKept);
  ~FrameSegments();  // detaches them all
  FrameSegments(const FrameSegments&) = delete;
  FrameSegments& operator=(const FrameSegments&) = delete;

  // The segment of `buffer`'s object, attached at its first use. None when no descriptor is
  // left to pass (this picture is copied), or when the server refuses the object: then
  // `refused()` holds, with the server's error code. Nothing stays attached of a failure.
  std::optional<xcb_shm_seg_t> of(const tavmir_shared_pool::SharedBuffer& buffer);
  void detach_given_back();
  std::size_t attached() const { return segments_.size(); }
  std::optional<uint8_t> refused() const { return refused_; }

 private:
  struct Entry {
    xcb_shm_seg_t seg = 0;
    uint64_t used = 0;  // the use's number
  };
  using Segments = std::map<std::pair<uint64_t, uint64_t>, Entry>;
  void detach(Segments::iterator it);

  xcb_connection_t* c_;
  tavmir_shared_pool::SharedPool pool_;
  std::size_t max_kept_;
  Segments segments_;
  uint64_t uses_ = 0;
  uint64_t given_back_seen_ = 0;
  std::optional<uint8_t> refused_;
};

// What this process's screen captures did with segments, for the tests.
struct SegmentCounts {
  uint64_t own_made = 0;
  uint64_t frame_attached = 0;
  uint64_t frame_detached = 0;
  // Of the rows of the pictures read, those the server was asked for.
  uint64_t rows_read = 0;
  uint64_t rows = 0;
};
SegmentCounts segment_counts();
void count_frame_rows(uint64_t read, uint64_t rows);

}  // namespace tavmir_capture::capture::detail

#pragma once

// Video samples: a timed frame, immutable and shared as std::shared_ptr<const VideoSample>.
// Consumers see only these interfaces, never the concrete kind. The objects that `data` and
// `view` return, and the byte ranges they hand out, keep the sample alive; a sample keeps
// alive whatever holds its bytes (a pool buffer, a buffer view of another process's pool).
//
// Packets (tavmir_sample/sample.hpp) carry a sample to another process:
// VideoSamplePacket::from_sample on the sending side, std::move(packet).into_sample(pool) on
// the receiving side. A frame in a pool buffer travels as a SharedBufferRef; any other frame
// travels inline (logged as inefficient). The receiver never maps the sender's buffer: it
// reads it from the buffer's descriptor, once, where it copies the frame (copy_rows), and a
// buffer that its sender shrank is a failed read (tavmir_shared_pool::BufferShrank).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavmir_sample/sample.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_time/time.hpp"

namespace tavmir_sample {

using tavmir_shared_pool::SharedBufferRef;
using tavmir_time::Time;

// The largest side of a frame that another process may send: the renderer's largest.
inline constexpr std::uint32_t kMaxVideoSide = 16384;

// One plane as a consumer sees it: `bytes_per_row` apart, possibly more than a row's pixels.
struct VideoSamplePlane {
  std::span<const std::uint8_t> data;
  std::uint32_t bytes_per_row = 0;
};

// A plane's extent without its bytes: what a reader checks before it reads.
struct VideoSamplePlaneLayout {
  std::uint64_t size = 0;
  std::uint32_t bytes_per_row = 0;
};

// "VideoSamplePlane { data.len(): 8294400, bytes_per_row: 7680 }"
std::string debug_text(const VideoSamplePlane& plane);
std::string debug_text(const VideoSamplePlaneLayout& plane);

// A frame whose planes all lie in one pool buffer.
struct VideoSampleSharedPlanes {
  VideoSampleFormat format = VideoSampleFormat::BGRA;
  SharedBufferRef shared_ref;
  std::vector<VideoSamplePacketSharedDataPlane> planes;
};

class VideoSampleView {
 public:
  virtual ~VideoSampleView() = default;
  virtual VideoSampleFormat format() const = 0;
  // In plane order: BGRA and RGBA one, NV12 the luma and then the chroma plane. A frame of
  // another process's buffer is read whole into this process for it, once: a reader that
  // copies the frame anyway uses plane_layouts and copy_rows.
  virtual std::vector<VideoSamplePlane> planes() const = 0;
  // The planes' sizes and rows, in the same order, without reading a byte. By default those
  // of planes().
  virtual std::vector<VideoSamplePlaneLayout> plane_layouts() const;
  // Copies `rows` rows of `row_bytes` bytes of plane `index`, which lie its bytes_per_row
  // apart from its first byte, into `out` back to back. Throws when they do not lie inside
  // the plane or do not fit `out`, and when they cannot be read (a buffer of another process
  // that shrank under its reader). By default from planes().
  virtual void copy_rows(std::size_t index, std::size_t row_bytes, std::size_t rows,
                         std::span<std::uint8_t> out) const;
};

// What a copy_rows checks first: throws unless `rows` rows of `row_bytes` bytes, lying
// `bytes_per_row` apart, fit inside plane `index` of `size` bytes and into `out` bytes.
void check_copy_rows(std::size_t index, std::uint64_t size, std::uint32_t bytes_per_row, std::size_t row_bytes,
                     std::size_t rows, std::size_t out);

class VideoSampleData {
 public:
  virtual ~VideoSampleData() = default;
  virtual std::unique_ptr<VideoSampleView> view() const = 0;
  // The planes in one pool buffer, if they are: what a packet sends, so a buffer of this
  // process's own pool counts as shared from then on (SharedBuffer::share). A reader in
  // this process uses view().
  virtual std::optional<VideoSampleSharedPlanes> shared_planes() const = 0;
};

// Where a picture differs from an earlier one of its source: a reader that still holds what
// it made of picture `since` remakes rows [first_row, end_row) only. `source` names one
// capture in this process; `sequence` counts its pictures.
struct VideoSampleChanges {
  std::uint64_t source = 0;
  std::uint64_t sequence = 0;
  std::uint64_t since = 0;
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
};

class VideoSample {
 public:
  virtual ~VideoSample() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual Time time() const = 0;
  virtual std::unique_ptr<VideoSampleData> data() const = 0;
  // None unless its source knows: then every row may differ from any earlier picture.
  virtual std::optional<VideoSampleChanges> changes() const { return std::nullopt; }

  // "VideoSample: width=1920, height=1080, time=Time { ... }, format=BGRA, planes=[...]"
  std::string debug_text() const;
  // That line on standard output, whole.
  void debug_print() const;
};

// A sample with another time that wraps `sample` (nothing is copied).
std::shared_ptr<const VideoSample> retime_video_sample(std::shared_ptr<const VideoSample> sample, Time time);

// A frame whose planes were copied, once and back to back, into one buffer of a producer's
// pool, so that another process can read it without its bytes crossing a socket.
class SharedVideoSample final : public VideoSample, public std::enable_shared_from_this<SharedVideoSample> {
 public:
  // `sample` itself when its planes already lie in a pool buffer. Throws the pool's error
  // unchanged, or a clear one for planes of 4 GiB or more, which a plane table cannot name.
  static std::shared_ptr<const VideoSample> from_planes(std::shared_ptr<const VideoSample> sample,
                                                        const tavmir_shared_pool::SharedPool& pool);

  SharedVideoSample(tavmir_shared_pool::SharedBuffer buffer, VideoSampleFormat format,
                    std::vector<VideoSamplePacketSharedDataPlane> planes, Time time, std::uint32_t width,
                    std::uint32_t height);

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  Time time() const override { return time_; }
  std::unique_ptr<VideoSampleData> data() const override;

 private:
  class Data;
  class View;
  tavmir_shared_pool::SharedBuffer buffer_;
  VideoSampleFormat format_;
  std::vector<VideoSamplePacketSharedDataPlane> planes_;
  Time time_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace tavmir_sample

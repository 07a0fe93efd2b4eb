/*
 * Copies rows out of video planes after checking their bounds, describes samples as text, gives a
 * sample a new time, and moves frames into shared pool buffers. The base view methods are built on
 * planes(), so a view that supplies just its planes gets layouts and row copies from them, while
 * one with a cheaper way can override these. SharedVideoSample::from_planes packs a frame's planes
 * into one pool buffer with a table of offsets. Its Data and View objects, like the retiming
 * wrapper, share ownership of the sample behind them, so the memory lasts as long as any of them
 * does.
 */
#include "tavmir_sample/video.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_sample {

std::string debug_text(const VideoSamplePlane& plane) {
  return fmt::format("VideoSamplePlane {{ data.len(): {}, bytes_per_row: {} }}", plane.data.size(),
                     plane.bytes_per_row);
}

// Prints the same text as the overload above, so a description reads alike whether it was made
// from planes or from layouts.
std::string debug_text(const VideoSamplePlaneLayout& plane) {
  return fmt::format("VideoSamplePlane {{ data.len(): {}, bytes_per_row: {} }}", plane.size, plane.bytes_per_row);
}

// The fallback goes through planes(), which may have to fetch the pixels. Views that know their
// sizes without that override it.
std::vector<VideoSamplePlaneLayout> VideoSampleView::plane_layouts() const {
  std::vector<VideoSamplePlaneLayout> out;
  for (const auto& plane : planes()) out.push_back({plane.data.size(), plane.bytes_per_row});
  return out;
}

// The one bounds check for row copies, used by the base copy_rows and by overrides that read
// elsewhere. `size` is the plane's length and `out` the room at the destination, both in bytes.
void check_copy_rows(std::size_t index, std::uint64_t size, std::uint32_t bytes_per_row, std::size_t row_bytes,
                std::size_t rows, std::size_t out) {
  using Wide = unsigned __int128;
  // Two rows of 8 bytes, 7680 apart, need 7680 + 8 = 7688 bytes of the plane but 16 at the
  // destination. Zero rows need nothing, and are split off because rows - 1 would wrap. The counts
  // come from the caller at full width, so the products are taken in 128 bits.
  const Wide needed = rows == 0 ? 0 : Wide{rows - 1} * bytes_per_row + row_bytes;
  // The stride matters from the second row on; a single row has to fit in the plane and nothing
  // more.
  if ((rows > 1 && bytes_per_row < row_bytes) || needed > size || Wide{rows} * row_bytes > out) {
    throw tavmir::Error(fmt::format("{} rows of {} bytes do not lie inside plane {} ({} bytes, {} bytes per row) or "
                                    "do not fit {} bytes",
                                    rows, row_bytes, index, size, bytes_per_row, out));
  }
}

// Copies the first `rows` rows of a plane, `row_bytes` of each, and packs them without padding.
void VideoSampleView::copy_rows(std::size_t index, std::size_t row_bytes, std::size_t rows,
                                std::span<std::uint8_t> out) const {
  // Kept in a local because `plane` below refers into it.
  const auto all = planes();
  if (index >= all.size()) throw tavmir::Error(fmt::format("The frame has no plane {}", index));
  const VideoSamplePlane& plane = all[index];
  check_copy_rows(index, plane.data.size(), plane.bytes_per_row, row_bytes, rows, out.size());
  for (std::size_t r = 0; r < rows; ++r) {
    // The source steps by the plane's stride and the destination by the row's own length, which
    // drops the padding.
    std::memcpy(out.data() + r * row_bytes, plane.data.data() + r * std::size_t{plane.bytes_per_row}, row_bytes);
  }
}

std::string VideoSample::debug_text() const {
  // The data object is gone after this statement, so a view has to keep alive what it reads from.
  auto view = data()->view();
  std::string planes;
  // Layouts rather than planes, so describing a frame does not fetch its pixels where the view can
  // avoid it.
  for (const auto& plane : view->plane_layouts()) {
    if (!planes.empty()) planes += ", ";
    // Qualified because the member debug_text hides the free functions of that name.
    planes += tavmir_sample::debug_text(plane);
  }
  return fmt::format("VideoSample: width={}, height={}, time={}, format={}, planes=[{}]", width(), height(),
                     tavmir_serde::debug_string(time()), tavmir_serde::debug_string(view->format()), planes);
}

void VideoSample::debug_print() const {
  const std::string line = debug_text() + "\n";
  // One write, so that lines of several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {

// Answers time() itself and passes everything else to the inner sample. It shares ownership of
// that sample, so a pool buffer behind it stays in use while the wrapper lives.
class RetimedVideoSample final : public VideoSample {
 public:
  RetimedVideoSample(std::shared_ptr<const VideoSample> inner, Time time) : inner_(std::move(inner)), time_(time) {}
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }
  Time time() const override { return time_; }
  // Passing on the inner data keeps its shared planes visible: a packet made from the wrapper
  // carries the same buffer reference with the new time.
  std::unique_ptr<VideoSampleData> data() const override { return inner_->data(); }
  std::optional<VideoSampleChanges> changes() const override { return inner_->changes(); }

 private:
  std::shared_ptr<const VideoSample> inner_;
  Time time_;
};

}  // namespace

std::shared_ptr<const VideoSample> retime_video_sample(std::shared_ptr<const VideoSample> sample, Time time) {
  return std::make_shared<RetimedVideoSample>(std::move(sample), time);
}

// ---------------------------------------------------------------------------------------

class SharedVideoSample::View final : public VideoSampleView {
 public:
  explicit View(std::shared_ptr<const SharedVideoSample> sample) : sample_(std::move(sample)) {}
  VideoSampleFormat format() const override { return sample_->format_; }
  // The spans point into the pool buffer itself and nothing is copied. They are valid while the
  // sample lives.
  std::vector<VideoSamplePlane> planes() const override {
    const auto payload = sample_->buffer_.as_slice();
    std::vector<VideoSamplePlane> out;
    out.reserve(sample_->planes_.size());
    for (const auto& plane : sample_->planes_)
      out.push_back({payload.subspan(plane.offset, plane.size), plane.bytes_per_row});
    return out;
  }

 private:
  std::shared_ptr<const SharedVideoSample> sample_;
};

class SharedVideoSample::Data final : public VideoSampleData {
 public:
  explicit Data(std::shared_ptr<const SharedVideoSample> sample) : sample_(std::move(sample)) {}
  std::unique_ptr<VideoSampleView> view() const override { return std::make_unique<View>(sample_); }
  std::optional<VideoSampleSharedPlanes> shared_planes() const override {
    return VideoSampleSharedPlanes{sample_->format_, sample_->buffer_.share(), sample_->planes_};
  }

 private:
  std::shared_ptr<const SharedVideoSample> sample_;
};

SharedVideoSample::SharedVideoSample(tavmir_shared_pool::SharedBuffer buffer, VideoSampleFormat format,
                                     std::vector<VideoSamplePacketSharedDataPlane> planes, Time time,
                                     std::uint32_t width, std::uint32_t height)
    : buffer_(std::move(buffer)), format_(format), planes_(std::move(planes)), time_(time), width_(width),
      height_(height) {}

// Needs the sample to be owned by a shared_ptr, as from_planes creates it.
std::unique_ptr<VideoSampleData> SharedVideoSample::data() const { return std::make_unique<Data>(shared_from_this()); }

std::shared_ptr<const VideoSample> SharedVideoSample::from_planes(std::shared_ptr<const VideoSample> sample,
                                                                  const tavmir_shared_pool::SharedPool& pool) {
  std::shared_ptr<const SharedVideoSample> made;
  {
    auto data = sample->data();
    // Already in a shared buffer: the same sample is returned, without a copy and without using
    // `pool`.
    if (data->shared_planes()) return sample;
    auto view = data->view();
    const auto planes = view->planes();
    std::uint64_t total = 0;
    // Summed in 64 bits, so the check below sees the real total.
    for (const auto& plane : planes) total += plane.data.size();
    // Offsets and sizes of the plane table are 32-bit.
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      throw tavmir::Error(fmt::format("The frame's planes hold {} bytes, more than a shared buffer's plane table "
                                      "can describe (4 GiB less one byte)",
                                      total));
    }
    // One buffer for all planes, laid end to end. A 5 x 3 NV12 frame with planes of 15 and 12
    // bytes takes 27 bytes, and its table reads {0, 15, 5}, {15, 12, 6}.
    auto buffer = pool.allocate(total);
    auto payload = buffer.as_mut_slice();
    std::vector<VideoSamplePacketSharedDataPlane> table;
    table.reserve(planes.size());
    std::uint32_t offset = 0;
    for (const auto& plane : planes) {
      // An empty plane may have a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (!plane.data.empty()) std::memcpy(payload.data() + offset, plane.data.data(), plane.data.size());
      // Lossless, as is the running offset: neither can exceed the total checked above.
      const auto size = static_cast<std::uint32_t>(plane.data.size());
      // Planes are copied whole with their row padding, so the stride stays as it was.
      table.push_back({offset, size, plane.bytes_per_row});
      offset += size;
    }
    // The buffer moves into the sample after the last write through `payload`.
    made = std::make_shared<SharedVideoSample>(std::move(buffer), view->format(), std::move(table), sample->time(),
                                               sample->width(), sample->height());
  }
  return made;
}

}  // namespace tavmir_sample

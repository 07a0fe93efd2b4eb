// Samples into packets and back. A packet comes from another process: everything it claims
// about its data is checked against the data before a byte of it is read.

#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/overloaded.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/video.hpp"
#include "tavmir_shared_pool/consumer.hpp"

namespace tavmir_sample {

namespace {

using tavmir_shared_pool::ConsumerPool;
using tavmir_shared_pool::SharedBufferView;

// What a plane must hold: `rows` rows of `row_bytes` bytes.
struct PlaneNeed {
  // Counted in 64 bits. The bytes in use in one row, without the padding that may follow them.
  std::uint64_t row_bytes;
  std::uint64_t rows;
};

// Lists the planes a format needs, in plane order, for check_planes to hold against the packet. A
// 5 x 3 NV12 frame gives {5, 3} for luma and {6, 2} for chroma: (5 + 1) / 2 * 2 = 6 bytes and (3 +
// 1) / 2 = 2 rows.
std::vector<PlaneNeed> plane_needs(VideoSampleFormat format, std::uint32_t width, std::uint32_t height) {
  // Widened before the arithmetic below, because w * 4 and w + 1 could wrap in 32 bits.
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  switch (format) {
    case VideoSampleFormat::BGRA:
    case VideoSampleFormat::RGBA:
      return {{w * 4, h}};
    case VideoSampleFormat::NV12:
      // Chroma pairs cover 2 x 2 pixels; odd sizes round up, as FFmpeg lays them out.
      return {{w, h}, {(w + 1) / 2 * 2, (h + 1) / 2}};
  }
  return {};
}

// The into_sample checks end here, so their errors share one prefix. It never returns, and callers
// go on after the call as if the condition held.
[[noreturn]] void refuse(std::string_view kind, const std::string& why) {
  throw tavmir::Error(fmt::format("Invalid {} sample packet: {}", kind, why));
}

// Runs first in both into_sample methods, so a packet with a bad stamp is refused before any
// buffer is opened.
void check_time(std::string_view kind, const Time& time) {
  // Every stamp the system makes has a positive timescale, and readers divide by it.
  if (time.timescale <= 0) refuse(kind, fmt::format("timescale {} is not positive", time.timescale));
}

// `sizes[i]` and `rows_apart[i]`: plane i's length and bytes per row.
void check_planes(VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                  const std::vector<std::pair<std::uint64_t, std::uint32_t>>& planes) {
  // The caller has already limited both sides to kMaxVideoSide, and the sums below rely on that.
  const auto needs = plane_needs(format, width, height);
  // Planes beyond those the format needs are accepted and not measured here; fewer is an error,
  // since the loop below indexes `planes` by the needed count.
  if (planes.size() < needs.size()) {
    refuse("video", fmt::format("a {} frame has {} planes, the packet {}", tavmir_serde::debug_string(format),
                                needs.size(), planes.size()));
  }
  for (std::size_t i = 0; i < needs.size(); ++i) {
    const auto [row_bytes, rows] = needs[i];
    const auto [size, bytes_per_row] = planes[i];
    // An empty plane needs no bytes. Without this line, rows - 1 would wrap around for zero rows.
    if (rows == 0 || row_bytes == 0) continue;
    // A stride shorter than a row would make rows overlap, and a reader stepping by it would mix
    // their pixels.
    if (bytes_per_row < row_bytes) {
      refuse("video", fmt::format("rows of plane {} are {} bytes apart, shorter than a row of {} bytes", i,
                                  bytes_per_row, row_bytes));
    }
    // The last row needs its pixels but no padding after them: 3 rows of 20 bytes, 32 apart, need
    // 2 * 32 + 20 = 84 bytes, not 96. With limited sides and a 32-bit stride the product stays far
    // below 64 bits.
    const std::uint64_t needed = (rows - 1) * bytes_per_row + row_bytes;
    if (size < needed) {
      refuse("video", fmt::format("plane {} holds {} bytes, {} rows of {} bytes {} bytes apart need {}", i, size, rows,
                                  row_bytes, bytes_per_row, needed));
    }
  }
}

// A frame rebuilt from a packet. The Data and View objects it hands out each own a pointer to it,
// so the buffer stays held until the last of them is gone, even if the caller has dropped the
// sample. data() calls shared_from_this, so an instance must be owned by a shared_ptr, as
// into_sample arranges.
class PacketVideoSample final : public VideoSample, public std::enable_shared_from_this<PacketVideoSample> {
 public:
  PacketVideoSample(VideoSamplePacket packet, std::optional<SharedBufferView> view)
      : packet_(std::move(packet)), view_(std::move(view)) {}

  std::uint32_t width() const override { return packet_.width; }
  std::uint32_t height() const override { return packet_.height; }
  Time time() const override { return packet_.time; }
  std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  // Holds a view exactly when the packet's data is Shared.
  class View final : public VideoSampleView {
   public:
    explicit View(std::shared_ptr<const PacketVideoSample> s) : s_(std::move(s)) {}
    // Both kinds of packet data have a `format` member, so one generic lambda serves them.
    VideoSampleFormat format() const override {
      return std::visit([](const auto& d) { return d.format; }, s_->packet_.data.value);
    }
    // For shared data the first call reads the whole buffer into this process, and the read may
    // throw. The spans point into the sample's own memory, so they outlive this view but not the
    // sample.
    std::vector<VideoSamplePlane> planes() const override {
      std::vector<VideoSamplePlane> out;
      std::visit(tavmir::Overloaded{[&](const VideoSamplePacketData::Shared& shared) {
                                      // Cutting the payload by offset and size relies on
                                      // into_sample having checked that each plane ends within the
                                      // buffer.
                                      const std::span<const std::uint8_t> payload = s_->payload();
                                      for (const auto& p : shared.planes)
                                        out.push_back({payload.subspan(p.offset, p.size), p.bytes_per_row});
                                    },
                                    [&](const VideoSamplePacketData::Owned& owned) {
                                      for (const auto& p : owned.planes) out.push_back({p.data, p.bytes_per_row});
                                    }},
                 s_->packet_.data.value);
      return out;
    }
    // Answers from the plane table alone, where the base class would go through planes() and so
    // pull in the whole payload just to learn sizes.
    std::vector<VideoSamplePlaneLayout> plane_layouts() const override {
      std::vector<VideoSamplePlaneLayout> out;
      std::visit(tavmir::Overloaded{[&](const VideoSamplePacketData::Shared& shared) {
                                      for (const auto& p : shared.planes) out.push_back({p.size, p.bytes_per_row});
                                    },
                                    [&](const VideoSamplePacketData::Owned& owned) {
                                      for (const auto& p : owned.planes) out.push_back({p.data.size(), p.bytes_per_row});
                                    }},
                 s_->packet_.data.value);
      return out;
    }
    // Copies just the requested rows, without filling payload_. Owned data is already in this
    // process and takes the base class path.
    void copy_rows(std::size_t index, std::size_t row_bytes, std::size_t rows,
                   std::span<std::uint8_t> out) const override {
      const auto* shared = std::get_if<VideoSamplePacketData::Shared>(&s_->packet_.data.value);
      if (shared == nullptr) return VideoSampleView::copy_rows(index, row_bytes, rows, out);
      if (index >= shared->planes.size()) throw tavmir::Error(fmt::format("The frame has no plane {}", index));
      const auto& p = shared->planes[index];
      // Must come before the read: read_rows is given a position in the buffer, not in the plane,
      // so this check is what keeps the rows inside plane `index`.
      check_copy_rows(index, p.size, p.bytes_per_row, row_bytes, rows, out.size());
      // Straight from the buffer's descriptor into the reader's memory.
      s_->view_->read_rows(p.offset, row_bytes, p.bytes_per_row, rows, out);
    }

   private:
    std::shared_ptr<const PacketVideoSample> s_;
  };
  class Data final : public VideoSampleData {
   public:
    explicit Data(std::shared_ptr<const PacketVideoSample> s) : s_(std::move(s)) {}
    std::unique_ptr<VideoSampleView> view() const override { return std::make_unique<View>(s_); }
    // Hands back the reference the frame arrived with, so from_sample can pass a rebuilt frame on
    // without copying its pixels. Owned data gives nullopt, which sends from_sample to the copying
    // path.
    std::optional<VideoSampleSharedPlanes> shared_planes() const override {
      const auto* shared = std::get_if<VideoSamplePacketData::Shared>(&s_->packet_.data.value);
      if (shared == nullptr) return std::nullopt;
      return VideoSampleSharedPlanes{shared->format, s_->view_->ref(), shared->planes};
    }

   private:
    std::shared_ptr<const PacketVideoSample> s_;
  };

  // The buffer's payload, read into this process at the first call.
  std::span<const std::uint8_t> payload() const {
    // Threads that call at the same time wait for a single read. If the read throws, the flag
    // stays unset and the next call tries again; payload_ is assigned after the read succeeds, so
    // it never holds a partial one.
    std::call_once(read_once_, [this] {
      std::vector<std::uint8_t> bytes(view_->ref().size);
      view_->read(0, bytes);
      payload_ = std::move(bytes);
    });
    return payload_;
  }

  VideoSamplePacket packet_;
  // Empty for owned data. While it is set, the buffer stays held for this sample.
  std::optional<SharedBufferView> view_;
  // These two are mutable because payload() fills them from const methods.
  mutable std::once_flag read_once_;
  mutable std::vector<std::uint8_t> payload_;
};

// A block rebuilt from a packet. Unlike a video frame it never goes back to the buffer for its
// values: into_sample has read them before constructing it, so samples() cannot fail on a buffer
// that changed later.
class PacketAudioSample final : public AudioSample, public std::enable_shared_from_this<PacketAudioSample> {
 public:
  // `values`: what the view's buffer held when the packet arrived.
  PacketAudioSample(AudioSamplePacket packet, std::optional<SharedBufferView> view, std::vector<float> values)
      : packet_(std::move(packet)), view_(std::move(view)), values_(std::move(values)) {}

  AudioSampleFormat format() const override { return AudioSampleFormat::PackedF32; }
  std::uint32_t sample_rate() const override { return packet_.sample_rate; }
  AudioSampleChannelLayout channel_layout() const override { return packet_.channel_layout; }
  Time time() const override { return packet_.time; }
  std::uint64_t samples() const override { return packet_.samples; }
  std::unique_ptr<AudioSampleData> data() const override { return std::make_unique<Data>(shared_from_this()); }

 private:
  class Data final : public AudioSampleData {
   public:
    explicit Data(std::shared_ptr<const PacketAudioSample> s) : s_(std::move(s)) {}
    std::span<const float> samples() const override {
      // The view marks shared data. Without one, values_ is empty and the values are those inside
      // the packet.
      if (s_->view_) return s_->values_;
      return std::get<AudioSamplePacketData::Owned>(s_->packet_.data.value).value;
    }
    std::optional<SharedBufferRef> shared_ref() const override {
      if (s_->view_) return s_->view_->ref();
      return std::nullopt;
    }

   private:
    std::shared_ptr<const PacketAudioSample> s_;
  };

  AudioSamplePacket packet_;
  // Kept although the values are already copied: it holds the buffer and supplies shared_ref()
  // when the block is passed on.
  std::optional<SharedBufferView> view_;
  std::vector<float> values_;
};

// Turns an empty result into an error. The into_sample methods call it after their checks, so a
// refused packet opens nothing.
SharedBufferView open_shared(ConsumerPool& pool, const SharedBufferRef& ref) {
  auto view = pool.open(ref);
  if (!view) throw tavmir::Error("Shared buffer not found");
  return std::move(*view);
}

}  // namespace

// Builds the packet from what the sample offers. A sample with shared planes crosses as a
// reference and its pixels are not touched; any other has its planes copied into the packet.
VideoSamplePacket VideoSamplePacket::from_sample(const VideoSample& sample) {
  VideoSamplePacket packet{sample.width(), sample.height(), sample.time(), {}};
  auto data = sample.data();
  if (auto shared = data->shared_planes()) {
    packet.data =
        VideoSamplePacketData::Shared{shared->format, std::move(shared->shared_ref), std::move(shared->planes)};
    return packet;
  }
  auto view = data->view();
  VideoSamplePacketData::Owned owned{view->format(), {}};
  // Copied because the spans belong to the sample, and the packet may outlive it.
  for (const auto& plane : view->planes()) {
    owned.planes.push_back({std::vector<std::uint8_t>(plane.data.begin(), plane.data.end()), plane.bytes_per_row});
  }
  packet.data = std::move(owned);
  return packet;
}

// Checks the stamp, the sides and the plane table, and then opens the buffer, in that order. It
// consumes the packet, which becomes part of the sample; call it on a copy to keep the original.
std::shared_ptr<const VideoSample> VideoSamplePacket::into_sample(ConsumerPool pool) && {
  check_time("video", time);
  // The renderer's largest frame: no window shows more, and nothing larger is taken in.
  if (width > kMaxVideoSide || height > kMaxVideoSide) {
    refuse("video", fmt::format("a frame of {} x {} is over {} pixels a side", width, height, kMaxVideoSide));
  }
  std::optional<SharedBufferView> view;
  if (auto* shared = std::get_if<VideoSamplePacketData::Shared>(&data.value)) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> planes;
    for (std::size_t i = 0; i < shared->planes.size(); ++i) {
      const auto& p = shared->planes[i];
      // Added in 64 bits: offset 4294967295 with size 10 gives 4294967305, where a 32-bit sum
      // would wrap to 9 and pass.
      if (std::uint64_t{p.offset} + p.size > shared->shared_ref.size) {
        refuse("video", fmt::format("plane {} (offset {}, size {}) leaves the shared buffer's {} bytes", i, p.offset,
                                    p.size, shared->shared_ref.size));
      }
      planes.emplace_back(p.size, p.bytes_per_row);
    }
    check_planes(shared->format, width, height, planes);
    view = open_shared(pool, shared->shared_ref);
  } else {
    const auto& owned = std::get<VideoSamplePacketData::Owned>(data.value);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> planes;
    for (const auto& p : owned.planes) planes.emplace_back(p.data.size(), p.bytes_per_row);
    check_planes(owned.format, width, height, planes);
    tavmir_log::warn("tavmir_sample::video::serialization", "Using inefficient owned data deserialization");
  }
  // The packet is moved last, since `shared` and `owned` above point into it.
  return std::make_shared<PacketVideoSample>(std::move(*this), std::move(view));
}

// The audio counterpart: a reference if the block has one, otherwise a copy of its values.
AudioSamplePacket AudioSamplePacket::from_sample(const AudioSample& sample) {
  AudioSamplePacket packet{sample.sample_rate(), sample.channel_layout(), sample.format(), sample.time(),
                           sample.samples(),     {}};
  auto data = sample.data();
  if (auto ref = data->shared_ref()) {
    packet.data = AudioSamplePacketData::Shared{std::move(*ref)};
  } else {
    const auto values = data->samples();
    packet.data = AudioSamplePacketData::Owned{std::vector<float>(values.begin(), values.end())};
  }
  return packet;
}

std::shared_ptr<const AudioSample> AudioSamplePacket::into_sample(ConsumerPool pool) && {
  check_time("audio", time);
  // The count is the sender's claim and may be as large as 2^64 - 1 frames. Two channels of that
  // would wrap in 64 bits, and the later multiplication by sizeof(float) needs room too.
  const unsigned __int128 values_count = static_cast<unsigned __int128>(samples) * channel_count(channel_layout);
  std::optional<SharedBufferView> view;
  std::vector<float> values;
  if (auto* shared = std::get_if<AudioSamplePacketData::Shared>(&data.value)) {
    // The values lie at the start of the buffer, whose size is its pool's size class.
    if (values_count * sizeof(float) > shared->value.size) {
      refuse("audio", fmt::format("{} frames of {} channels do not fit in the shared buffer's {} bytes", samples,
                                  channel_count(channel_layout), shared->value.size));
    }
    // The buffer size compared above is itself a claim of the packet. This limit bounds the
    // allocation below and makes the narrowing to size_t lossless.
    if (values_count > kMaxAudioValues) {
      refuse("audio", fmt::format("a block of {} values is over {} values", static_cast<std::uint64_t>(values_count),
                                  kMaxAudioValues));
    }
    view = open_shared(pool, shared->value);
    // Its values are read at once: what its sender does to the buffer afterwards changes
    // nothing here.
    values.resize(static_cast<std::size_t>(values_count));
    view->read(0, {reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(float)});
  } else {
    const auto& owned = std::get<AudioSamplePacketData::Owned>(data.value).value;
    // Inline values have no spare room, so their number must match exactly, neither fewer nor
    // more.
    if (values_count != owned.size()) {
      refuse("audio", fmt::format("{} frames of {} channels are not its {} values", samples,
                                  channel_count(channel_layout), owned.size()));
    }
    tavmir_log::warn("tavmir_sample::audio::serialization", "Using inefficient owned data deserialization");
  }
  return std::make_shared<PacketAudioSample>(std::move(*this), std::move(view), std::move(values));
}

}  // namespace tavmir_sample

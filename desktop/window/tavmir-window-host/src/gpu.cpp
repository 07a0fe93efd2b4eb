// The channel registry, the uploads' checks and the frame arithmetic: no GL here.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_window_host/gpu.hpp"

namespace tavmir_window::gpu {

namespace {

constexpr std::string_view kTarget = "tavmir_window::gpu";

std::uint32_t bytes_per_pixel(VideoSampleFormat format) { return format == VideoSampleFormat::NV12 ? 1 : 4; }

// Checks that `plane` holds `rows` rows of `row_bytes` bytes, `bytes_per_row` apart, before
// any of its bytes is read: the producer may be another process.
void check_plane(const tavmir_sample::VideoSamplePlaneLayout& plane, std::string_view name, std::uint64_t row_bytes,
                 std::uint64_t rows) {
  if (plane.bytes_per_row < row_bytes)
    throw tavmir::Error(fmt::format("Rows of the {} plane are shorter than the sample's width. Bytes per row: {}, "
                                    "needed: {}",
                                    name, plane.bytes_per_row, row_bytes));
  const std::uint64_t needed = rows == 0 ? 0 : (rows - 1) * plane.bytes_per_row + row_bytes;
  if (plane.size < needed)
    throw tavmir::Error(fmt::format("The {} plane holds too little data. Bytes: {}, needed: {}", name, plane.size,
                                    needed));
}

}  // namespace

const ChannelTexture* GpuContext::channel_texture(const std::string& channel) const {
  auto it = textures_.find(channel);
  // A record that never took a whole frame (its first read failed) shows nothing yet.
  return it == textures_.end() || it->second.generation == 0 ? nullptr : &it->second;
}

void set_surface_channels(GpuContext& context, std::uint64_t surface, std::span<const std::string> channels) {
  for (auto& [name, users] : context.users_) users.erase(surface);
  for (const auto& name : channels) context.users_[name].insert(surface);
  for (auto it = context.users_.begin(); it != context.users_.end();) {
    if (it->second.empty()) {
      context.textures_.erase(it->first);
      it = context.users_.erase(it);
    } else {
      ++it;
    }
  }
}

void push_texture(GpuContext& context, std::string channel, const std::shared_ptr<const VideoSample>& sample) {
  if (!context.users_.contains(channel)) {
    tavmir_log::debug(kTarget, "Skipping push for texture '{}', as it's not being used by any surface", channel);
    return;
  }
  if (!sample) throw tavmir::Error("The sample is missing");
  auto data = sample->data();
  if (!data) throw tavmir::Error("The sample has no data");
  auto view = data->view();
  if (!view) throw tavmir::Error("The sample's data cannot be read");
  const VideoSampleFormat format = view->format();
  const std::uint32_t w = sample->width();
  const std::uint32_t h = sample->height();
  if (w > kMaxSampleSide || h > kMaxSampleSide)
    throw tavmir::Error(fmt::format("Sample width or height is too large. Width: {}, Height: {}", w, h));
  const auto max_side = static_cast<std::uint32_t>(std::max(context.max_texture_size_, 0));
  if (w > max_side || h > max_side)
    throw tavmir::Error(fmt::format("Sample width or height is too large for the GPU. Width: {}, Height: {}, "
                                    "Maximum: {}",
                                    w, h, max_side));
  if (w == 0 || h == 0)
    throw tavmir::Error(fmt::format("Sample has no pixels. Width: {}, Height: {}", w, h));
  const bool nv12 = format == VideoSampleFormat::NV12;
  if (nv12 && (w < 2 || h < 2))
    throw tavmir::Error(fmt::format("NV12 sample is too small for its chroma plane. Width: {}, Height: {}", w, h));

  const std::size_t row_bytes = std::size_t{w} * bytes_per_pixel(format);
  const std::size_t chroma_row_bytes = nv12 ? std::size_t{w / 2} * 2 : 0;
  const std::size_t chroma_rows = nv12 ? h / 2 : 0;

  // Every check comes before the record is made: a sample that only claims a large size
  // must not make this process allocate it. The layouts read no byte: a frame of another
  // process's buffer is read once, by the copy into the record.
  const auto planes = view->plane_layouts();
  const std::size_t wanted = nv12 ? 2 : 1;
  if (planes.size() < wanted)
    throw tavmir::Error(fmt::format("Sample has too few planes. Planes: {}, needed: {}", planes.size(), wanted));
  if (nv12) {
    if (planes[0].bytes_per_row > kMaxBytesPerRow)
      throw tavmir::Error(
          fmt::format("Bytes per row is too large for luminance plane. Bytes per row: {}", planes[0].bytes_per_row));
    if (planes[1].bytes_per_row > kMaxBytesPerRow)
      throw tavmir::Error(
          fmt::format("Bytes per row is too large for chroma plane. Bytes per row: {}", planes[1].bytes_per_row));
    check_plane(planes[0], "luminance", row_bytes, h);
    check_plane(planes[1], "chroma", chroma_row_bytes, chroma_rows);
  } else {
    if (planes[0].bytes_per_row > kMaxBytesPerRow)
      throw tavmir::Error(fmt::format("Bytes per row is too large. Bytes per row: {}", planes[0].bytes_per_row));
    check_plane(planes[0], "colour", row_bytes, h);
  }

  auto it = context.textures_.find(channel);
  if (it == context.textures_.end() || it->second.format != format || it->second.width != w ||
      it->second.height != h) {
    ChannelTexture fresh;
    fresh.id = context.next_texture_id_++;
    fresh.width = w;
    fresh.height = h;
    fresh.format = format;
    fresh.primary.resize(row_bytes * h);
    fresh.secondary.resize(chroma_row_bytes * chroma_rows);
    it = context.textures_.insert_or_assign(channel, std::move(fresh)).first;
  }
  ChannelTexture& texture = it->second;
  // A frame that cannot be read whole (its buffer shrank under the reader) is dropped with
  // the exception: the record may hold part of it, but its generation stays, so the surfaces
  // keep the last whole frame they took up (a record without one is shown as none).
  view->copy_rows(0, row_bytes, h, texture.primary);
  if (nv12) view->copy_rows(1, chroma_row_bytes, chroma_rows, texture.secondary);
  ++texture.generation;
}

FrameGeometry calculate_frame(std::span<const ipc::FramebufferView> views, std::span<const SlotTexture> slots,
                              std::uint32_t width, std::uint32_t height, double scale_factor, bool dark_mode) {
  if (views.size() > kMaxSlots) throw tavmir::Error("Unable to calculate vertices and metadata, too many views");
  const auto scale = static_cast<float>(scale_factor);
  const float lw = static_cast<float>(width) / scale;
  const float lh = static_cast<float>(height) / scale;
  FrameGeometry out;
  out.vertices.reserve(views.size() * 6);
  out.metadata.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& view = views[i];
    const SlotTexture slot = i < slots.size() ? slots[i] : SlotTexture{};
    const auto x = static_cast<float>(view.x);
    const auto y = static_cast<float>(view.y);
    const auto w = static_cast<float>(view.width);
    const auto h = static_cast<float>(view.height);
    const float left = 2 * x / lw - 1;
    const float bottom = 1 - 2 * y / lh - 2 * h / lh;
    const float right = left + 2 * w / lw;
    const float top = bottom + 2 * h / lh;
    const std::array<std::array<float, 2>, 6> corners{
        {{left, bottom}, {right, bottom}, {left, top}, {left, top}, {right, bottom}, {right, top}}};
    for (const auto& [cx, cy] : corners)
      out.vertices.push_back({{cx, cy, 0.0f, 1.0f}, static_cast<std::uint32_t>(i), slot.nv12 ? 1u : 0u,
                              dark_mode ? 1u : 0u});
    const auto tw = static_cast<float>(slot.width);
    const auto th = static_cast<float>(slot.height);
    // fmin gives the other operand when one is not a number.
    const float s = std::fmin(w / tw, h / th);
    const float fw = s * tw;
    const float fh = s * th;
    out.metadata.push_back({{(x + (w - fw) * 0.5f) * scale, (y + (h - fh) * 0.5f) * scale}, {fw * scale, fh * scale}});
  }
  return out;
}

}  // namespace tavmir_window::gpu

#pragma once

// Video under the pages: one GpuContext per process (the channel registry and the latest
// frame of every shown channel) and one WindowSurface per window (a GtkGLArea under the
// transparent browser view, drawn with OpenGL). Main thread only.
//
// GTK 3 gives each toplevel window a GL share group of its own, so textures cannot be shared
// between windows: a push checks the sample and copies its planes once into the channel's
// record (the sample is released at once), and each surface that shows the channel uploads
// that record into textures of its own at its next draw. That copy is the one read of a
// frame from a service's buffer (VideoSampleView::copy_rows, from the buffer's descriptor):
// a buffer that shrank under it fails the push, and the process goes on.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavmir_sample/video.hpp"
#include "tavmir_window_model/page.hpp"

struct _GtkOverlay;
struct _GtkWidget;

namespace tavmir_window::gpu {

using tavmir_sample::VideoSample;
using tavmir_sample::VideoSampleFormat;

// The shader binds eight texture pairs and eight frame places.
inline constexpr std::size_t kMaxSlots = 8;
inline constexpr std::uint32_t kMaxSampleSide = 100000;
inline constexpr std::uint32_t kMaxBytesPerRow = 100000;

// Where a slot's frame lies, in physical pixels from the client area's top-left corner.
struct FrameMetadata {
  std::array<float, 2> position{};
  std::array<float, 2> size{};
};
static_assert(sizeof(FrameMetadata) == 16);

struct VertexInput {
  std::array<float, 4> position{};  // clip space
  std::uint32_t channel = 0;        // the slot
  std::uint32_t is_nv12 = 0;
  std::uint32_t is_dark_mode = 0;
};
static_assert(sizeof(VertexInput) == 28);

// What a slot's texture is, as the frame arithmetic needs it.
struct SlotTexture {
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  bool nv12 = false;
};

struct FrameGeometry {
  std::vector<VertexInput> vertices;  // six per view
  std::vector<FrameMetadata> metadata;
};

// The vertices and frame places of `views` (already in slot order) on a surface of
// `width` x `height` physical pixels. Throws with more than eight views.
FrameGeometry calculate_frame(std::span<const ipc::FramebufferView> views, std::span<const SlotTexture> slots,
                              std::uint32_t width, std::uint32_t height, double scale_factor, bool dark_mode);

// The latest frame of a channel, in tight rows.
struct ChannelTexture {
  std::uint64_t id = 0;          // a new record (new size or format) has a new id
  std::uint64_t generation = 0;  // counts the uploads into this record
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VideoSampleFormat format = VideoSampleFormat::RGBA;
  std::vector<std::uint8_t> primary;    // width x height; 4 bytes a pixel, 1 for NV12 luma
  std::vector<std::uint8_t> secondary;  // NV12 chroma: (width / 2) x (height / 2), U and V
};

class GpuContext {
 public:
  // Makes a GL context on a hidden window and compiles the shader with it, to learn that
  // windows can draw and how large a texture may be. Needs GTK initialised. Throws
  // "failed to create GPU adapter" (with the reason below it) when there is no GL.
  static std::shared_ptr<GpuContext> create();
  // Without probing the display; the registry and the uploads' checks work the same.
  explicit GpuContext(std::int32_t max_texture_size) : max_texture_size_(max_texture_size) {}

  std::int32_t max_texture_size() const { return max_texture_size_; }
  const std::unordered_map<std::string, std::set<std::uint64_t>>& channel_users() const { return users_; }
  // The channel's record, once it has taken a whole frame.
  const ChannelTexture* channel_texture(const std::string& channel) const;
  std::uint64_t take_surface_id() { return next_surface_id_++; }

 private:
  friend void set_surface_channels(GpuContext& context, std::uint64_t surface, std::span<const std::string> channels);
  friend void push_texture(GpuContext& context, std::string channel, const std::shared_ptr<const VideoSample>& sample);

  std::int32_t max_texture_size_;
  std::unordered_map<std::string, std::set<std::uint64_t>> users_;
  std::unordered_map<std::string, ChannelTexture> textures_;
  std::uint64_t next_surface_id_ = 0;
  std::uint64_t next_texture_id_ = 1;
};

// The channels that a surface shows now; channels that no surface shows any more lose
// their frame at once.
void set_surface_channels(GpuContext& context, std::uint64_t surface, std::span<const std::string> channels);
// Takes a sample's frame into its channel. A channel that no surface shows is skipped
// without opening the sample. Throws on a sample that cannot be held or read safely, and on
// one that cannot be read whole (tavmir_shared_pool::BufferShrank); the channel's generation
// then stays.
void push_texture(GpuContext& context, std::string channel, const std::shared_ptr<const VideoSample>& sample);

class WindowSurface {
 public:
  // Puts a GL area into `overlay` (already in its window) as its main child (under every
  // overlay) and makes its context; the window's cairo drawing is flushed after each of its
  // paints, before GTK composes it over the area. Throws when the window cannot draw with GL.
  static std::unique_ptr<WindowSurface> configure(std::shared_ptr<GpuContext> context, _GtkOverlay* overlay);
  WindowSurface(const WindowSurface&) = delete;
  WindowSurface& operator=(const WindowSurface&) = delete;
  ~WindowSurface();

  std::uint64_t id() const;
  _GtkWidget* widget() const;
  // Takes the area's size in physical pixels and its scale factor.
  void resize();
  void set_dark_mode(bool dark);
  void set_views(std::vector<ipc::FramebufferView> views);
  // The area draws once more at the next frame of the window.
  void request_redraw();

  std::uint32_t width() const;
  std::uint32_t height() const;
  double scale_factor() const;
  // Frames drawn so far (failed ones not counted).
  std::uint64_t frames_drawn() const;
  // The last frame drawn, RGBA rows from the top; physical pixels.
  struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
      const auto* p = &rgba[(std::size_t{y} * width + x) * 4];
      return {p[0], p[1], p[2], p[3]};
    }
  };
  Pixels read_pixels() const;

  struct State;

 private:
  explicit WindowSurface(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

inline std::unique_ptr<WindowSurface> configure_surface(std::shared_ptr<GpuContext> context, _GtkOverlay* overlay) {
  return WindowSurface::configure(std::move(context), overlay);
}

}  // namespace tavmir_window::gpu

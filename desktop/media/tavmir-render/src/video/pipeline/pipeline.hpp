#pragma once

// The video render loop: one call renders the frame at the frame clock's position, with the
// metadata of where each layer was drawn, and advances the clock. Between frames it keeps
// the finished frame's state, from which the animations move on.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_render_model/frame.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "video/pipeline/source/manager.hpp"
#include "video/pipeline/state.hpp"
#include "video/pipeline/surface/surface.hpp"
#include "video/pipeline/transformers/draw.hpp"

namespace tavmir_render::video::pipeline {

struct VideoPipelineConfig {
  std::optional<tavmir_shared_pool::SharedPool> pool;
  std::uint32_t frame_rate = 30;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1;
  float source_scale = 1;
  // Whether the video sources' decoders convert pictures ahead of their drawing.
  bool convert_ahead = true;
};

using VideoFrame = std::pair<std::shared_ptr<const tavmir_sample::VideoSample>, tavmir_render::VideoMetadata>;

// width / scale, truncated toward zero, saturating, not-a-number 0.
std::int32_t surface_side(std::uint32_t side, float scale);

class VideoPipeline {
 public:
  // Fails with "Invalid render scale" for a scale or source scale that is not a finite
  // number of at least 0.1, or with the surface's error.
  explicit VideoPipeline(VideoPipelineConfig config);

  // Renders the frame at frame_index / frame_rate and advances `frame_index`; nothing once
  // that time reaches `duration`. A failure leaves the clock and the previous frame as they
  // were.
  tavmir_async::Task<std::optional<VideoFrame>> render_frame(std::uint32_t& frame_index, const RenderTimeline& timeline,
                                                             double duration);

  // Forgets the previous frame: the next one starts at rest.
  void reset_previous() { previous_.reset(); }
  // A new timeline: what the steps noted about the old one may be said again.
  void forget_notes() { notes_.forget(); }
  void set_skip_transitions(bool value) { skip_transitions_ = value; }
  SourceManager& sources() { return *sources_; }
  std::int32_t surface_width() const { return surface_width_; }
  std::int32_t surface_height() const { return surface_height_; }
  const std::optional<FrameState>& previous() const { return previous_; }

 private:
  // What the last frame drew under its cursor, and the frame as it left: a frame that would
  // draw exactly that again (a 60 fps export of 30 fps recordings, every second frame) takes
  // it from there and draws only its cursor anew.
  struct UnderCursor {
    transformers::BackgroundFill fill;
    std::vector<std::pair<std::shared_ptr<const tavmir_sample::VideoSample>, compositor::DrawOptions>> layers;
    // The layer that covered the surface, when one did: nothing under it was drawn.
    std::optional<std::size_t> cover;
    std::shared_ptr<const tavmir_sample::VideoSample> frame;
    // The pixels where the cursor was drawn, as they were before.
    compositor::PixelBox patch;
    std::vector<std::uint8_t> patch_pixels;
  };
  static UnderCursor under_cursor_of(const TransformContext& ctx, const FrameState& state);
  // Whether `b` draws the pixels of `a` (which was drawn) on a surface of that size.
  static bool draws_alike(const UnderCursor& a, const UnderCursor& b, int width, int height);
  // Copies the last frame under its cursor onto the canvas: false (nothing written) when its
  // pixels are not laid out as the canvas's.
  static bool restore_under_cursor(const UnderCursor& last, const transformers::Canvas& canvas);
  static void keep_under_cursor(UnderCursor& now, const compositor::DrawOptions* cursor,
                                const transformers::Canvas& canvas);

  std::optional<FrameState> previous_;
  std::optional<UnderCursor> under_cursor_;
  TimelineNotes notes_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<surface::SurfaceManager> surface_;
  std::optional<tavmir_shared_pool::SharedPool> pool_;
  std::uint32_t frame_rate_;
  float scale_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::int32_t surface_width_;
  std::int32_t surface_height_;
  bool skip_transitions_ = false;
};

// Where each layer of `state` was placed by the layout, in output pixels.
tavmir_render::VideoMetadata frame_metadata(const FrameState& state, float scale);

}  // namespace tavmir_render::video::pipeline

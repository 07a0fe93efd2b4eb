#pragma once

// The drawing steps of a frame: the background over the whole surface (filled when a layer
// first shows what lies under it, never under one that covers the surface), then every layer
// in order as a rounded rectangle of its picture with a drop shadow (and a motion blur while
// it moves), then the cursor, turned by its tilt.

#include <cstdint>
#include <memory>
#include <optional>

#include "video/compositor/compositor.hpp"
#include "video/pipeline/state.hpp"

namespace tavmir_render::video::pipeline::transformers {

// The surface being drawn: premultiplied BGRA, rows of width x 4 bytes.
struct Canvas {
  compositor::Compositor& engine;
  std::uint8_t* pixels;
  int width;
  int height;
};

// A sample's first plane as the compositor reads it, kept alive by `image.owner`. Fails
// with "No sample planes found", "NV12 format is not supported" or "Unable to create image
// from data" (a plane shorter than its rows, rows shorter than width x 4).
compositor::Image sample_to_image(const tavmir_sample::VideoSample& sample);

// Draws the last layer that gives every pixel of the surface by itself (a full-screen
// recording at its own size), under which the background and the layers would not show,
// and tells which it is. Without one, what it left on the surface is to be drawn over.
std::optional<std::size_t> draw_covering_layer(const TransformContext& ctx, const FrameState& state, Canvas& canvas);
// The fill under the layers: the background segment at the frame's time (a gradient from
// `start` to `end`), black without one.
struct BackgroundFill {
  compositor::Color start;
  std::optional<compositor::Color> end;
};
BackgroundFill background_fill(const TransformContext& ctx, const FrameState& state);
void draw_background(const TransformContext& ctx, const FrameState& state, Canvas& canvas);
// How a layer and the cursor are drawn in this frame.
compositor::DrawOptions layer_options(const TransformContext& ctx, const RenderLayerState& layer);
compositor::DrawOptions cursor_options(const TransformContext& ctx, const CursorState& cursor);
// The layers from `first` on.
void draw_layers(const TransformContext& ctx, const FrameState& state, Canvas& canvas, std::size_t first = 0);
void draw_cursor(const TransformContext& ctx, const FrameState& state, Canvas& canvas);

}  // namespace tavmir_render::video::pipeline::transformers

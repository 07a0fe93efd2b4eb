/*
 * Turns a finished frame state into compositor calls. `layer_options` and `cursor_options` choose
 * the rectangles, blur and opacity from the animated values, and `sample_to_image` gives the
 * compositor a view of the pixels without copying them. `draw_covering_layer` looks for a layer
 * that makes everything below it needless; otherwise the background, the layers and the cursor are
 * painted in that order onto the same canvas, each over the last. The state is read and never
 * changed here.
 */
#include "video/pipeline/transformers/draw.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_decode/decoder.hpp"

namespace tavmir_render::video::pipeline::transformers {

namespace {

// An edge must move by more than this (canvas pixels) for the motion blur.
constexpr float kBlurTrigger = 1.0f;

// The state keeps a corner and a size, the compositor takes edges: x 10 and width 30 become l 10
// and r 40.
compositor::RectF rect_of(float x, float y, float width, float height) { return {x, y, x + width, y + height}; }
compositor::RectF rect_of(const Rect& r) { return rect_of(r.x, r.y, r.width, r.height); }

// One edge is enough, so a layer that grows about its centre counts as moving too. A shift of
// exactly 1 does not.
bool moved(const compositor::RectF& a, const compositor::RectF& b) {
  return std::abs(a.l - b.l) > kBlurTrigger || std::abs(a.t - b.t) > kBlurTrigger ||
         std::abs(a.r - b.r) > kBlurTrigger || std::abs(a.b - b.b) > kBlurTrigger;
}

compositor::RectF current_rect(const RenderLayerState& layer) {
  return rect_of(layer.x.current, layer.y.current, layer.width.current, layer.height.current);
}

}  // namespace

// The result points into the sample's own memory. `owner` holds the view, so the pixels last as
// long as the image, even if the sample goes first.
compositor::Image sample_to_image(const tavmir_sample::VideoSample& sample) {
  std::shared_ptr<const tavmir_sample::VideoSampleView> view = sample.data()->view();
  const auto planes = view->planes();
  if (planes.empty()) throw tavmir::Error("No sample planes found");
  const auto format = view->format();
  if (format == tavmir_sample::VideoSampleFormat::NV12) throw tavmir::Error("NV12 format is not supported");
  const auto& plane = planes.front();
  // Computed in 64 bits: in 32 bits a width of 0x40000000 times 4 would wrap to 0, and the row
  // check below would pass.
  const std::uint64_t row = static_cast<std::uint64_t>(sample.width()) * 4;
  // The plane must hold full rows, padding included: 100x10 pixels with 512 bytes a row need 5120
  // bytes. The limit on the sizes keeps them within `int` for the casts below, and four times a
  // size within 32 bits.
  if (plane.bytes_per_row < row ||
      plane.data.size() < static_cast<std::uint64_t>(plane.bytes_per_row) * sample.height() ||
      sample.width() > 0x3fffffffu || sample.height() > 0x3fffffffu) {
    throw tavmir::Error("Unable to create image from data");
  }
  compositor::Image image;
  image.data = plane.data.data();
  image.bytes_per_row = plane.bytes_per_row;
  image.width = static_cast<int>(sample.width());
  image.height = static_cast<int>(sample.height());
  // Any other format that got this far is passed on as not BGRA.
  image.bgra = format == tavmir_sample::VideoSampleFormat::BGRA;
  image.owner = std::move(view);
  return image;
}

// Segments are half open and the first match wins, as with the zoom segments. No `end` colour
// means a plain fill; a kind that is neither solid nor gradient makes `std::get` throw.
BackgroundFill background_fill(const TransformContext& ctx, const FrameState& state) {
  for (const BackgroundSegment& segment : ctx.timeline.background) {
    if (segment.segment_start_time <= state.time && state.time < segment.segment_end_time) {
      if (const auto* solid = std::get_if<BackgroundKind::Solid>(&segment.kind.value)) {
        return {compositor::Color{solid->value.r, solid->value.g, solid->value.b}, std::nullopt};
      }
      const auto& gradient = std::get<BackgroundKind::Gradient>(segment.kind.value);
      return {compositor::Color{gradient.start.r, gradient.start.g, gradient.start.b},
              compositor::Color{gradient.end.r, gradient.end.g, gradient.end.b}};
    }
  }
  return {compositor::Color{0, 0, 0}, std::nullopt};
}

void draw_background(const TransformContext& ctx, const FrameState& state, Canvas& canvas) {
  // Filled when first needed: a layer that covers the surface hides it whole.
  const BackgroundFill fill = background_fill(ctx, state);
  canvas.engine.fill_later(canvas.pixels, canvas.width, canvas.height, fill.start, fill.end);
}

compositor::DrawOptions layer_options(const TransformContext& ctx, const RenderLayerState& layer) {
  compositor::DrawOptions options;
  // Without transitions the layer is drawn where the layout put it, with no blur, so the animated
  // rectangle and crop are not read. Radius and opacity still come from their current values.
  if (ctx.skip_transitions) {
    options.src = rect_of(layer.source_rect);
    options.dst = rect_of(layer.layout_rect);
  } else {
    options.src = rect_of(layer.crop_x.current, layer.crop_y.current, layer.crop_width.current,
                          layer.crop_height.current);
    options.dst = current_rect(layer);
    if (ctx.previous != nullptr) {
      // A layer that has just appeared has no earlier rectangle and gets no blur.
      if (const RenderLayerState* before = find_layer_state(ctx.previous->layers, layer.id)) {
        const auto previous = current_rect(*before);
        if (moved(options.dst, previous)) options.motion_blur_previous = previous;
      }
    }
  }
  options.radius = layer.radius.current;
  options.opacity = layer.opacity.current;
  options.shadow = true;
  return options;
}

// Returns an index into `state.layers`. What lies below that layer needs no drawing, and the
// layers after it are still to be drawn on top.
std::optional<std::size_t> draw_covering_layer(const TransformContext& ctx, const FrameState& state, Canvas& canvas) {
  // Every picture is read first, in drawing order, so that one that cannot be drawn fails
  // the frame as it would when drawn, hidden or not. A decoded picture not converted yet
  // cannot fail: it stays so until needed, and a covering one is converted straight onto
  // the surface (no picture of its own, no copy).
  std::vector<std::optional<compositor::Image>> images(state.layers.size());
  for (std::size_t i = 0; i < state.layers.size(); ++i) {
    if (dynamic_cast<const tavmir_decode::DeferredPicture*>(state.layers[i].sample.get()) == nullptr) {
      images[i] = sample_to_image(*state.layers[i].sample);
    }
  }
  // Goes from the topmost layer down, so the first hit hides the most. The test comes before the
  // decrement because the index is unsigned: three layers give 2, 1, 0, and an empty list gives no
  // round.
  for (std::size_t i = images.size(); i-- > 0;) {
    const tavmir_sample::VideoSample& sample = *state.layers[i].sample;
    const compositor::DrawOptions options = layer_options(ctx, state.layers[i]);
    if (!images[i]) {
      const auto& picture = dynamic_cast<const tavmir_decode::DeferredPicture&>(sample);
      // The order of the two tests matters: `write_opaque_bgra` writes to the surface, so it may
      // run only once the picture is known to cover it unchanged. If either says no, the picture
      // is converted and offered to `cover` like the others.
      if (compositor::Compositor::covers_as_is(canvas.width, canvas.height, static_cast<int>(sample.width()),
                                               static_cast<int>(sample.height()), options) &&
          picture.write_opaque_bgra(canvas.pixels, static_cast<std::size_t>(canvas.width) * 4)) {
        return i;
      }
      images[i] = sample_to_image(sample);
    }
    if (canvas.engine.cover(canvas.pixels, canvas.width, canvas.height, *images[i], options)) return i;
  }
  return std::nullopt;
}

void draw_layers(const TransformContext& ctx, const FrameState& state, Canvas& canvas, std::size_t first) {
  for (std::size_t i = first; i < state.layers.size(); ++i) {
    const RenderLayerState& layer = state.layers[i];
    // Held in a local so that its `owner` keeps the pixels alive until the draw call returns.
    const compositor::Image image = sample_to_image(*layer.sample);
    canvas.engine.draw(canvas.pixels, canvas.width, canvas.height, image, layer_options(ctx, layer));
  }
}

compositor::DrawOptions cursor_options(const TransformContext& ctx, const CursorState& cursor) {
  compositor::DrawOptions options;
  options.dst = rect_of(cursor.x.current, cursor.y.current, cursor.width.current, cursor.height.current);
  options.src = rect_of(0, 0, static_cast<float>(cursor.image->width()), static_cast<float>(cursor.image->height()));
  // Blur compares the animated rectangles of both frames, while the tilt was measured between
  // targets.
  if (ctx.previous != nullptr && ctx.previous->cursor) {
    const CursorState& before = *ctx.previous->cursor;
    const auto previous = rect_of(before.x.current, before.y.current, before.width.current, before.height.current);
    if (moved(options.dst, previous)) options.motion_blur_previous = previous;
  }
  options.shadow = true;
  options.opacity = cursor.opacity.current;
  options.rotation_degrees = cursor.tilt.current;
  // The tilt turns the picture about the top left corner of its rectangle, not about its centre.
  options.pivot_x = cursor.x.current;
  options.pivot_y = cursor.y.current;
  return options;
}

void draw_cursor(const TransformContext& ctx, const FrameState& state, Canvas& canvas) {
  if (!state.cursor) return;
  const compositor::Image image = sample_to_image(*state.cursor->image);
  canvas.engine.draw(canvas.pixels, canvas.width, canvas.height, image, cursor_options(ctx, *state.cursor));
}

}  // namespace tavmir_render::video::pipeline::transformers

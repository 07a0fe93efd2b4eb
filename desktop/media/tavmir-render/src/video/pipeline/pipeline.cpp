/*
 * Renders one frame per call: the frame index gives a time, the transformer steps fill a
 * FrameState, layers and then the cursor are drawn on the canvas, and the pixels are read back and
 * stamped with the frame's time. The finished state carries over to the next call through the
 * context. Without a pool, a record of what lay under the cursor carries over too. When the next
 * frame would draw the same thing there, the old pixels are copied back and just the cursor is
 * drawn anew.
 */
#include "video/pipeline/pipeline.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "numeric.hpp"
#include "tavmir_base/error.hpp"
#include "video/pipeline/transformers/animate.hpp"
#include "video/pipeline/transformers/cursor.hpp"
#include "video/pipeline/transformers/layout.hpp"
#include "video/pipeline/transformers/load.hpp"

namespace tavmir_render::video::pipeline {

namespace {

constexpr float kMinScale = 0.1f;

// Returns its argument so that it can guard the initializer of scale_. That member is declared
// before surface_width_ and surface_height_, so a bad scale throws before anything is divided by
// it.
float checked_scale(float scale) {
  if (!std::isfinite(scale) || scale < kMinScale) throw tavmir::Error("Invalid render scale");
  return scale;
}

// Compares representations, not values: 0.0 and -0.0 count as different, which costs at most a
// redraw, while a not-a-number equals itself when its bits match.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool same_rect(const compositor::RectF& a, const compositor::RectF& b) {
  return same_bits(a.l, b.l) && same_bits(a.t, b.t) && same_bits(a.r, b.r) && same_bits(a.b, b.b);
}

// Whether two drawings give the same pixels: the same numbers, to the bit.
bool same_options(const compositor::DrawOptions& a, const compositor::DrawOptions& b) {
  if (a.motion_blur_previous.has_value() != b.motion_blur_previous.has_value()) return false;
  if (a.motion_blur_previous && !same_rect(*a.motion_blur_previous, *b.motion_blur_previous)) return false;
  return same_rect(a.src, b.src) && same_rect(a.dst, b.dst) && same_bits(a.radius, b.radius) &&
         same_bits(a.opacity, b.opacity) && a.shadow == b.shadow && same_bits(a.rotation_degrees, b.rotation_degrees) &&
         same_bits(a.pivot_x, b.pivot_x) && same_bits(a.pivot_y, b.pivot_y);
}

bool same_color(const compositor::Color& a, const compositor::Color& b) {
  return a.r == b.r && a.g == b.g && a.b == b.b;
}

}  // namespace

// Needs the state as the last transformer step left it, because the stored options are compared to
// the bit with those of the next frame. Layers keep their drawing order, so an index into this
// list is also an index into state.layers. The cover, frame and patch are filled in later by
// render_frame.
VideoPipeline::UnderCursor VideoPipeline::under_cursor_of(const TransformContext& ctx, const FrameState& state) {
  UnderCursor under;
  under.fill = transformers::background_fill(ctx, state);
  under.layers.reserve(state.layers.size());
  for (const RenderLayerState& layer : state.layers) {
    under.layers.emplace_back(layer.sample, transformers::layer_options(ctx, layer));
  }
  return under;
}

bool VideoPipeline::draws_alike(const UnderCursor& a, const UnderCursor& b, int width, int height) {
  // Equal counts come first because the cover index of `a` and the loop below are used on b.layers
  // without another check.
  if (a.layers.size() != b.layers.size()) return false;
  std::size_t first = 0;
  if (a.cover) {
    // A picture copied at its own size over the whole surface gives its own pixels, however
    // near whole pixels its edges lie (a spring never comes to rest exactly); what lies
    // under it is not drawn.
    const std::size_t i = *a.cover;
    const auto& [picture, options] = b.layers[i];
    const auto covers = [&](const compositor::DrawOptions& o) {
      return compositor::Compositor::covers_as_is(width, height, static_cast<int>(picture->width()),
                                                  static_cast<int>(picture->height()), o);
    };
    if (picture != a.layers[i].first || !covers(a.layers[i].second) || !covers(options)) return false;
    // With the cover at layer 1 of 4, the comparison goes on at layer 2; layer 0 and the fill may
    // differ, since neither shows.
    first = i + 1;
  } else if (!same_color(a.fill.start, b.fill.start) || a.fill.end.has_value() != b.fill.end.has_value() ||
             (a.fill.end && !same_color(*a.fill.end, *b.fill.end))) {
    return false;
  }
  for (std::size_t i = first; i < a.layers.size(); ++i) {
    // Both hold their pictures, so the same address is the same picture.
    if (a.layers[i].first != b.layers[i].first || !same_options(a.layers[i].second, b.layers[i].second)) return false;
  }
  return true;
}

// Works in two copies: first the whole last frame, its cursor included, then the saved patch over
// the place where that cursor was drawn. All checks come before the first write, so after a false
// the caller can draw the frame in full.
bool VideoPipeline::restore_under_cursor(const UnderCursor& last, const transformers::Canvas& canvas) {
  if (!last.frame || last.frame->width() != static_cast<std::uint32_t>(canvas.width) ||
      last.frame->height() != static_cast<std::uint32_t>(canvas.height)) {
    return false;
  }
  const auto view = last.frame->data()->view();
  const auto planes = view->planes();
  const std::size_t row = static_cast<std::size_t>(canvas.width) * 4;
  const std::size_t size = row * static_cast<std::size_t>(canvas.height);
  // The frame is copied as one block, which is right only for four-byte BGRA pixels in rows
  // without padding and with enough bytes for every row.
  if (view->format() != tavmir_sample::VideoSampleFormat::BGRA || planes.empty() || planes[0].bytes_per_row != row ||
      planes[0].data.size() < size) {
    return false;
  }
  std::memcpy(canvas.pixels, planes[0].data.data(), size);
  const compositor::PixelBox& box = last.patch;
  // An empty patch, as after a frame without a cursor, leaves nothing to undo: the copied frame is
  // already the picture wanted.
  if (box.empty()) return true;
  const std::size_t patch_row = static_cast<std::size_t>(box.x1 - box.x0) * 4;
  for (int y = box.y0; y < box.y1; ++y) {
    // On a canvas 100 wide with a patch from x 10 to 14 and y from 3, row 5 copies 16 bytes from
    // patch offset 2 * 16 = 32 to canvas offset 5 * 400 + 40 = 2040.
    std::memcpy(canvas.pixels + static_cast<std::size_t>(y) * row + static_cast<std::size_t>(box.x0) * 4,
                last.patch_pixels.data() + static_cast<std::size_t>(y - box.y0) * patch_row, patch_row);
  }
  return true;
}

// Has to run before the cursor is drawn, or the patch would hold the cursor itself. Rows are
// stored packed, patch width times four bytes each, the layout restore_under_cursor reads back. A
// null cursor gives an empty patch.
void VideoPipeline::keep_under_cursor(UnderCursor& now, const compositor::DrawOptions* cursor,
                                      const transformers::Canvas& canvas) {
  now.patch = cursor ? compositor::Compositor::reach_of(canvas.width, canvas.height, *cursor) : compositor::PixelBox{};
  now.patch_pixels.clear();
  if (now.patch.empty()) return;
  const compositor::PixelBox& box = now.patch;
  const std::size_t row = static_cast<std::size_t>(canvas.width) * 4;
  const std::size_t patch_row = static_cast<std::size_t>(box.x1 - box.x0) * 4;
  now.patch_pixels.resize(patch_row * static_cast<std::size_t>(box.y1 - box.y0));
  for (int y = box.y0; y < box.y1; ++y) {
    std::memcpy(now.patch_pixels.data() + static_cast<std::size_t>(y - box.y0) * patch_row,
                canvas.pixels + static_cast<std::size_t>(y) * row + static_cast<std::size_t>(box.x0) * 4, patch_row);
  }
}

// The surface shrinks as the scale grows: a side of 1920 gives 960 at scale 2 and 3840 at scale
// 0.5.
std::int32_t surface_side(std::uint32_t side, float scale) {
  return numeric::saturate<std::int32_t>(static_cast<float>(side) / scale);
}

VideoPipeline::VideoPipeline(VideoPipelineConfig config)
    : pool_(std::move(config.pool)), frame_rate_(config.frame_rate), scale_(checked_scale(config.scale)),
      width_(config.width), height_(config.height), surface_width_(surface_side(config.width, config.scale)),
      surface_height_(surface_side(config.height, config.scale)) {
  // Checked here, before the source manager is given it. The surface is also created in the body
  // because pool_ is declared after surface_ and so would not be initialized yet in surface_'s own
  // initializer.
  checked_scale(config.source_scale);
  sources_ = std::make_unique<SourceManager>(width_, height_, config.source_scale, config.convert_ahead);
  surface_ = surface::create_surface_manager(surface_width_, surface_height_, pool_);
}

// Multiplies by the scale that surface_side divided by, going from surface units back to output
// pixels: x = 100 at scale 2 is reported as 200.
tavmir_render::VideoMetadata frame_metadata(const FrameState& state, float scale) {
  tavmir_render::VideoMetadata metadata;
  metadata.layers.reserve(state.layers.size());
  for (const RenderLayerState& layer : state.layers) {
    metadata.layers.push_back(tavmir_render::LayerBoundingBox{
        layer.id,
        numeric::saturate<std::int32_t>(layer.layout_rect.x * scale),
        numeric::saturate<std::int32_t>(layer.layout_rect.y * scale),
        numeric::saturate<std::uint32_t>(layer.layout_rect.width * scale),
        numeric::saturate<std::uint32_t>(layer.layout_rect.height * scale),
        numeric::saturate<std::uint32_t>(layer.layout_radius * scale),
        layer.hide_on_cursor_overlap,
    });
  }
  return metadata;
}

tavmir_async::Task<std::optional<VideoFrame>> VideoPipeline::render_frame(std::uint32_t& frame_index,
                                                                           const RenderTimeline& timeline,
                                                                           double duration) {
  const double t = static_cast<double>(frame_index) / static_cast<double>(frame_rate_);
  // At 30 frames a second with a duration of 1.5, index 44 is the last one rendered, as 45 / 30
  // reaches 1.5. The negated comparison also ends the video when either number is not-a-number.
  if (!(t < duration)) co_return std::nullopt;

  // The context holds a pointer into previous_, so that member must not be reset or replaced until
  // the steps and the drawing are done, not even while the coroutine is suspended.
  TransformContext ctx{timeline,
                       duration,
                       *sources_,
                       static_cast<double>(frame_rate_),
                       previous_ ? &*previous_ : nullptr,
                       width_,
                       height_,
                       surface_width_,
                       surface_height_,
                       scale_,
                       skip_transitions_,
                       &notes_};
  FrameState state;
  state.time = t;
  std::optional<UnderCursor> under;
  std::exception_ptr failure;
  try {
    // Declared before the settle guard, so it is destroyed after it and the engine still has its
    // canvas when it settles.
    auto canvas = surface_->canvas();
    // The background is filled when first needed, or here at the latest (also when the frame
    // fails, while its surface is still there).
    struct Settle {
      compositor::Compositor& engine;
      ~Settle() { engine.settle(); }
    } settle{canvas.engine};
    co_await transformers::load_layers(ctx, state);
    transformers::preserve_missing_layers(ctx, state);
    transformers::load_exiting_layers(ctx, state);
    co_await transformers::load_cursor(ctx, state);

    // From here on the coroutine has no further co_await: the remaining steps and the drawing run
    // straight through.
    transformers::calculate_layout(ctx, state);
    transformers::apply_zoom(ctx, state);
    transformers::animate_layers(ctx, state);
    transformers::place_cursor(ctx, state);
    transformers::animate_cursor(ctx, state);
    transformers::hide_layers_under_cursor(ctx, state);
    transformers::animate_opacity(ctx, state);
    // Frames drawn into the pool are not held back for this: its buffers are few.
    const std::optional<UnderCursor> last = std::exchange(under_cursor_, std::nullopt);
    // The old record has already been taken out of the member, so a failure below leaves none
    // behind and the next frame is drawn in full.
    if (!pool_) under = under_cursor_of(ctx, state);
    // The comparison goes first because a successful restore overwrites the canvas.
    if (last && under && draws_alike(*last, *under, canvas.width, canvas.height) &&
        restore_under_cursor(*last, canvas)) {
      // No covering layer was looked for on this path; the old index still holds, since
      // draws_alike checked the layer at that place in both frames.
      under->cover = last->cover;
    } else {
      // What a full-surface layer covers is not drawn.
      const std::optional<std::size_t> cover = transformers::draw_covering_layer(ctx, state, canvas);
      if (!cover) transformers::draw_background(ctx, state, canvas);
      transformers::draw_layers(ctx, state, canvas, cover ? *cover + 1 : 0);
      if (under) under->cover = cover;
    }
    if (under) {
      // The pixels under the cursor as the next frame may need them, the background in.
      canvas.engine.settle();
      std::optional<compositor::DrawOptions> cursor;
      if (state.cursor) cursor = transformers::cursor_options(ctx, *state.cursor);
      keep_under_cursor(*under, cursor ? &*cursor : nullptr, canvas);
    }
    transformers::draw_cursor(ctx, state, canvas);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    throw tavmir::Error::context_over(failure, fmt::format("Failed to run render transformations at time {}", t))
        .context("Failed to render video frame");
  }

  std::shared_ptr<const tavmir_sample::VideoSample> sample;
  try {
    sample = surface_->read_pixels(pool_);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "Failed to render video frame");
  }
  // Taken before the state is moved into previous_, which would leave no layers to read.
  auto metadata = frame_metadata(state, scale_);
  previous_ = std::move(state);
  const auto timescale = tavmir::checked_cast<std::int32_t>(frame_rate_);
  // The stamp is the exact fraction index / rate, 45/30 for index 45, not the rounded double `t`,
  // and it needs the index before it is advanced.
  sample = tavmir_sample::retime_video_sample(std::move(sample), tavmir_time::Time{frame_index, timescale});
  if (under) {
    // The record shares the delivered sample instead of copying it, so the frame's memory lives on
    // at least until the next render takes the record.
    under->frame = sample;
    under_cursor_ = std::move(under);
  }
  // Advanced last, so a call that threw can be repeated for the same frame.
  ++frame_index;
  co_return VideoFrame{std::move(sample), std::move(metadata)};
}

}  // namespace tavmir_render::video::pipeline

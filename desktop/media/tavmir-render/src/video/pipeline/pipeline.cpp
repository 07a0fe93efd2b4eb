#include "video/pipeline/pipeline.hpp"

#include <cmath>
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

float checked_scale(float scale) {
  if (!std::isfinite(scale) || scale < kMinScale) throw tavmir::Error("Invalid render scale");
  return scale;
}

}  // namespace

std::int32_t surface_side(std::uint32_t side, float scale) {
  return numeric::saturate<std::int32_t>(static_cast<float>(side) / scale);
}

VideoPipeline::VideoPipeline(VideoPipelineConfig config)
    : pool_(std::move(config.pool)), frame_rate_(config.frame_rate), scale_(checked_scale(config.scale)),
      width_(config.width), height_(config.height), surface_width_(surface_side(config.width, config.scale)),
      surface_height_(surface_side(config.height, config.scale)) {
  checked_scale(config.source_scale);
  sources_ = std::make_unique<SourceManager>(width_, height_, config.source_scale, config.convert_ahead);
  surface_ = surface::create_surface_manager(surface_width_, surface_height_, pool_);
}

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
  if (!(t < duration)) co_return std::nullopt;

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
  std::exception_ptr failure;
  try {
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

    transformers::calculate_layout(ctx, state);
    transformers::apply_zoom(ctx, state);
    transformers::animate_layers(ctx, state);
    transformers::place_cursor(ctx, state);
    transformers::animate_cursor(ctx, state);
    transformers::hide_layers_under_cursor(ctx, state);
    transformers::animate_opacity(ctx, state);
    // What a full-surface layer covers is not drawn.
    const std::optional<std::size_t> cover = transformers::draw_covering_layer(ctx, state, canvas);
    if (!cover) transformers::draw_background(ctx, state, canvas);
    transformers::draw_layers(ctx, state, canvas, cover ? *cover + 1 : 0);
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
  auto metadata = frame_metadata(state, scale_);
  previous_ = std::move(state);
  const auto timescale = tavmir::checked_cast<std::int32_t>(frame_rate_);
  sample = tavmir_sample::retime_video_sample(std::move(sample), tavmir_time::Time{frame_index, timescale});
  ++frame_index;
  co_return VideoFrame{std::move(sample), std::move(metadata)};
}

}  // namespace tavmir_render::video::pipeline

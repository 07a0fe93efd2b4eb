#pragma once

// Frame-based motion: every frame moves every animated value by one frame period of the
// renderer's frame rate, whatever the wall clock does, so playback and export show the same
// motion. The screen zoom, the layers' rectangles, crops and radii, and their opacity.

#include "video/pipeline/state.hpp"

namespace tavmir_render::video::pipeline::transformers {

// 1 / frame rate in single precision.
float frame_period(double frame_rate);

// One value one frame further towards `target`, from `previous` (the same value in the
// previous frame) or, without one, from its own `initial`.
void step(AnimatedValue& value, const AnimatedValue* previous, float target, const AnimationConfig& config, float dt);

void apply_zoom(const TransformContext& ctx, FrameState& state);
void animate_layers(const TransformContext& ctx, FrameState& state);
void animate_opacity(const TransformContext& ctx, FrameState& state);

}  // namespace tavmir_render::video::pipeline::transformers

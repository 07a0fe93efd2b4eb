#pragma once

// The drawn cursor of a recording made with the system cursor hidden: it belongs to the
// first layer that needs one, follows that layer through layout changes and zoom, leans in
// the direction of motion, shrinks while a button is down, and fades out the layers it
// covers that hide under the cursor.

#include "tavmir_async/task.hpp"
#include "video/pipeline/state.hpp"

namespace tavmir_render::video::pipeline::transformers {

tavmir_async::Task<void> load_cursor(const TransformContext& ctx, FrameState& state);
void place_cursor(const TransformContext& ctx, FrameState& state);
void animate_cursor(const TransformContext& ctx, FrameState& state);
void hide_layers_under_cursor(const TransformContext& ctx, FrameState& state);

}  // namespace tavmir_render::video::pipeline::transformers

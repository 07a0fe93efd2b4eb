#pragma once

// Layer loading: the layers that the layout at the frame time names, with their pictures
// and cursor information; layers that failed to load kept from the previous frame for up to
// 0.5 s; layers that left the layout kept, fading out, for less than 0.5 s.

#include <string>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_cursor_analyzer/analysis.hpp"
#include "video/pipeline/state.hpp"

namespace tavmir_render::video::pipeline::transformers {

// The first layout segment with start <= t < end, or null.
const LayoutSegment* layout_at(const RenderTimeline& timeline, double t);
// The layer ids a layout names, in order.
std::vector<std::string> layout_layer_ids(const RenderLayoutKind& kind);

// The cursor at media time m: focus at m + 0.6 s, pointer at m + 0.06 s, button and shape
// at m.
CursorInfo cursor_info_at(const tavmir_cursor_analyzer::CursorAnalysis& analysis, double m);

// Fills `state.layers` for `state.time`; a source that cannot be made fails the step, a
// picture that cannot be had leaves its layer out (with a warning).
tavmir_async::Task<void> load_layers(const TransformContext& ctx, FrameState& state);
// Both only with a previous frame.
void preserve_missing_layers(const TransformContext& ctx, FrameState& state);
void load_exiting_layers(const TransformContext& ctx, FrameState& state);

}  // namespace tavmir_render::video::pipeline::transformers

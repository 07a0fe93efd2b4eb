#pragma once

// The layout step: where each layer that the layout at the frame time names goes on the
// surface, which part of its picture shows, its corner radius and whether it hides under
// the cursor. All numbers in single precision, in surface pixels.

#include <string>
#include <vector>

#include "video/pipeline/state.hpp"

namespace tavmir_render::video::pipeline::transformers {

struct LayoutPlacement {
  std::string id;
  Rect rect;
  Rect crop;  // relative to the layer's source rectangle
  float radius = 0;
  bool hide_on_cursor_overlap = false;
};

struct LayoutSource {
  std::string id;
  float width = 0;
  float height = 0;
};

// The part of a `sw` x `sh` picture that fills a `tw` x `th` target without distortion,
// centred.
Rect cover_crop(float sw, float sh, float tw, float th);

// The placements of one layout kind for a surface of `surface_width` x `surface_height`
// (output `width` wide). Throws "Invalid layout kind for ..." when a required layer is absent.
// A named layer that is not among the sources (no clip of it there) places nothing, with a
// warning once per timeline through `notes`.
std::vector<LayoutPlacement> compute_placements(const RenderLayoutKind& kind, const std::vector<LayoutSource>& sources,
                                                float surface_width, float surface_height, float width,
                                                TimelineNotes* notes = nullptr);

void calculate_layout(const TransformContext& ctx, FrameState& state);

}  // namespace tavmir_render::video::pipeline::transformers

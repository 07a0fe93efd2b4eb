#pragma once

// The render timeline (schema/timeline.tvs) and what its readers share: the queries by
// layer and time that layer loading and the audio renderer make.
//
// A timeline is immutable once built; the renderer and its threads hold it through a
// std::shared_ptr<const RenderTimeline>, so a rebuild never disturbs a frame being drawn
// from the previous one.

#include <string>
#include <string_view>
#include <vector>

#include "tavmir_render_model/timeline.hpp"

namespace tavmir_render {

// The timeline of a provider without a project: every list empty.
inline RenderTimeline empty_timeline() { return {}; }

// The developer form: indented JSON, records keyed by their field names in schema order.
// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
std::string to_developer_json(const RenderTimeline& timeline);

// Queries of the timeline by layer id and time; a missing layer logs "Layer <id> not found"
// (target "tavmir_render::cursor").
namespace cursor {

const VideoLayer* find_layer(const std::vector<VideoLayer>& layers, std::string_view id);
// The first segment of the layer with start <= t < end.
const VideoSegment* clip_at(const std::vector<VideoLayer>& layers, std::string_view id, double t);
// The segments of the first layer with that id that start before `to` and end after `from`.
std::vector<const AudioSegment*> clips_in_window(const std::vector<AudioLayer>& layers, std::string_view id,
                                                 double from, double to);

}  // namespace cursor

}  // namespace tavmir_render

#pragma once

// A project's timeline as the export model: every scene where the project's timeline
// resolution places it, one video track per resolved video layer and one audio track per
// audio layer (content kinds in the order none, Camera, Screen; none, Microphone), one clip
// per clip segment that can be exported, as long as the resolved timeline (scenes without
// clips included). Layouts and screen zooms are never exported.

#include <filesystem>
#include <map>
#include <string>

#include "tavmir_export_timeline/model.hpp"

namespace tavmir_store {
struct Project;
}

namespace tavmir_export_timeline_adapter {

// Media id -> the path of the media file to name in the document (a copy beside it, say).
using MediaPaths = std::map<std::string, std::filesystem::path>;

// The model of the project's whole timeline; clip paths come from `media_paths`, else from
// the media's location, unchanged. A segment whose clip or media is missing, whose media has
// no path or no duration is left out with a warning (target "tavmir_export_timeline_adapter":
// "Clip not found: ", "Media not found: ", "Media is not ready, skipping segment: ", "Video
// media does not have a duration, skipping segment: ", "Audio media ..."). Fails only when
// the timeline cannot be resolved, with that error.
tavmir_export_timeline::ExportTimeline build_export_timeline(const tavmir_store::Project& project,
                                                             const MediaPaths& media_paths);

}  // namespace tavmir_export_timeline_adapter

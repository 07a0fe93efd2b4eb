#pragma once

// The exports that write files of a project's recordings into a new folder: the raw
// recordings (one file per clip of every used take, or one per take joining its video and
// its audio) and the timeline for editing software (the used media copied beside its FCP7
// document). What they decide before any file is written is here, apart from their bodies.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/kinds.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_muxer/muxer.hpp"
#include "tavmir_store/project.hpp"

namespace tavmir_async::broadcast {
template <typename T>
class Receiver;
}

namespace tavmir::tasks {

// A name as part of a file name: cleaned for files, spaces as "_" ("Cam 1" -> "Cam_1").
std::string file_name_part(std::string_view name);

// File names in one folder: a name already handed out gets "_2", "_3"... before its
// extension. A stem too long for the folder's file system is cut (whole UTF-8 characters) so
// that the name fits with its number and extension.
class UniqueNames {
 public:
  UniqueNames() = default;
  explicit UniqueNames(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string take(const std::string& stem, const std::string& extension);

 private:
  std::filesystem::path folder_;
  std::set<std::string> used_;
};

namespace export_recordings {

inline constexpr const char* kExportRecordingsTarget = "tavmir::tasks::export_recordings";

// One output file.
struct ExportGroup {
  std::vector<const tavmir_store::ProjectSource*> sources;  // video side first
  std::optional<tavmir_muxer::MuxInput> audio;
  std::optional<tavmir_muxer::MuxInput> video;
  std::size_t scene_index = 0;  // in the project's scene order
  std::size_t take_index = 0;   // among all takes of its scene by start time
};

// The groups of every take that a scene timeline uses, scene by scene; a take's clips in id
// order.
std::vector<ExportGroup> export_groups(const tavmir_store::Project& project, bool merge_audio_and_video);

// "S<scene>_T<take>_<names>.<mp4|wav>", the names cleaned for files and joined with "_".
std::string group_file_stem(const ExportGroup& group);
std::string group_extension(const ExportGroup& group);

// Sends each fraction f of group `index` of `count` as the share index / count + f / count,
// one delivery after another, until the channel closes or `stop` is cancelled; values lost
// while a delivery was slow are noted and skipped, never the end of the forwarding.
tavmir_async::Task<void> forward_recording_progress(tavmir_async::broadcast::Receiver<float> progress,
                                                    std::shared_ptr<TaskContext> context, std::size_t index,
                                                    std::size_t count, tavmir_async::CancellationToken stop);

}  // namespace export_recordings

namespace export_timeline {

inline constexpr const char* kExportTimelineTarget = "tavmir::tasks::export_timeline";

// A media that a scene timeline uses, with the scenes (positions in the project's order)
// that use it, each once, in the order found.
struct MediaUsage {
  const tavmir_store::Media* media = nullptr;
  std::vector<std::size_t> scenes;
};

// Scenes in order, each scene's clip segments by start and id; rows in first-use order.
// Logs "clip not found: " and "media not found: " for segments it leaves out.
std::vector<MediaUsage> media_usage(const tavmir_store::Project& project);

}  // namespace export_timeline

}  // namespace tavmir::tasks

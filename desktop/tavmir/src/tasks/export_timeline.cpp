#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tasks/drive_faults.hpp"
#include "tasks/export_files.hpp"
#include "tasks/media_errors.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_encode/fragmented_length.hpp"
#include "tavmir_export_timeline/export.hpp"
#include "tavmir_export_timeline_adapter/adapter.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store_core/sequence_keys.hpp"
#include "util/directory.hpp"

namespace tavmir::tasks::export_timeline {

namespace {

// A copy stopped by the request's cancellation.
struct CopyCancelled {};

// The error of a side of the copy, its error number kept below the text.
[[noreturn]] void copy_failed(const std::string& what, int error) {
  throw tavmir::Error::context_over(
      std::make_exception_ptr(std::system_error(error, std::generic_category())),
      fmt::format("{}: {}", what, std::error_code(error, std::generic_category()).message()));
}

// What copy_file_range answers when it cannot copy between these two files (another file
// system, one that does not copy this way, a kernel without it) rather than failing to.
bool kernel_will_not_copy(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Copies the regular file at `from` to `to`, under a hidden name beside it until the copy is
// whole (tavmir::PartialFile), in pieces with `cancel` looked at before each: by the kernel
// where it can (the same file system), else through a buffer (another file system: a USB
// stick, another partition). A recording finished before its header was given its length
// (an older take) is handed over with it: the editor would otherwise take the start of its
// last fragment for its end. The copy plays either way, so a failure of that pass is only
// warned about. A failure or a cancel leaves nothing at `to`, nor beside it.
void copy_media_file(const std::filesystem::path& from, const std::filesystem::path& to,
                     const tavmir_async::CancellationToken& cancel) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) copy_failed(from.string(), errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) copy_failed(from.string(), errno);
  if (!S_ISREG(st.st_mode)) throw tavmir::Error(fmt::format("{}: not a regular file", from.string()));
  std::optional<tavmir::PartialFile> out;
  try {
    out.emplace(tavmir::PartialFile::create(to, [&cancel] { return cancel.is_cancelled(); }));
  } catch (const std::system_error& e) {
    copy_failed(to.string(), e.code().value());
  }
  std::vector<char> buffer;
  std::uint64_t copied = 0;
  for (;;) {
    std::int64_t n = -1;
    if (buffer.empty()) {
      // Both files' offsets move with every piece, so the buffer goes on where the kernel stopped.
      n = out->copy_piece(in);
      if (n == -ECANCELED) throw CopyCancelled{};
      // A kernel that will not copy, or says a file that has bytes ends at once (some file
      // systems do), leaves the copy to the buffer.
      const bool refused = n < 0 && kernel_will_not_copy(static_cast<int>(-n));
      if (refused || (n == 0 && copied == 0 && st.st_size > 0)) {
        buffer.resize(tavmir::kWritePiece);
        continue;
      }
      if (n < 0) copy_failed(to.string(), static_cast<int>(-n));
    } else {
      do {
        n = ::read(in, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) copy_failed(from.string(), errno);
      if (n > 0) {
        const int error = out->write(buffer.data(), static_cast<std::size_t>(n));
        if (error == ECANCELED) throw CopyCancelled{};
        if (error != 0) copy_failed(to.string(), error);
      }
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  try {
    // A cancel stops the pass between two of its boxes; the copy then goes, as one cancelled
    // while it was made.
    (void)tavmir_encode::write_fragmented_length(out->fd(), to, [&cancel] { return cancel.is_cancelled(); });
  } catch (const std::exception& e) {
    tavmir_log::warn(kExportTimelineTarget, "Could not write the length of {}: {}", to.string(), tavmir::describe(e));
  }
  if (out->stopped()) throw CopyCancelled{};
  try {
    out->commit();
  } catch (const std::system_error& e) {
    if (e.code().value() == ECANCELED) throw CopyCancelled{};
    copy_failed(to.string(), e.code().value());
  }
}

std::string scene_part(std::vector<std::size_t> scenes) {
  std::sort(scenes.begin(), scenes.end());
  std::string part;
  for (std::size_t s : scenes) {
    if (!part.empty()) part += "-";
    part += std::to_string(s + 1);
  }
  return part;
}

std::string remapped_text(const tavmir_export_timeline_adapter::MediaPaths& paths) {
  std::string text = "ConversionOptions { remapped_medias: {";
  bool first = true;
  for (const auto& [id, path] : paths) {
    text += fmt::format("{}\"{}\": {}", first ? "" : ", ", id, tavmir::util::directory::quoted(path));
    first = false;
  }
  return text + "} }";
}

}  // namespace

std::vector<MediaUsage> media_usage(const tavmir_store::Project& project) {
  std::vector<MediaUsage> rows;
  const auto scenes = tavmir_store_core::sequence::ordered_scenes(project.scenes);
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    std::vector<const tavmir_store::SceneTimelineSegment*> segments;
    for (const auto& [id, segment] : scenes[s]->timeline.segments) segments.push_back(&segment);
    std::stable_sort(segments.begin(), segments.end(), [](const auto* a, const auto* b) {
      if (a->start != b->start) return a->start < b->start;
      return a->id < b->id;
    });
    for (const auto* segment : segments) {
      const std::string* scene_id = nullptr;
      const std::string* take_id = nullptr;
      const std::string* clip_id = nullptr;
      if (const auto* video = std::get_if<tavmir_store::SceneTimelineSegmentKind::VideoClip>(&segment->kind.value)) {
        scene_id = &video->scene_id, take_id = &video->take_id, clip_id = &video->clip_id;
      } else if (const auto* audio =
                     std::get_if<tavmir_store::SceneTimelineSegmentKind::AudioClip>(&segment->kind.value)) {
        scene_id = &audio->scene_id, take_id = &audio->take_id, clip_id = &audio->clip_id;
      } else {
        continue;
      }
      const tavmir_store::Clip* clip = tavmir_store::get_clip(project, *scene_id, *take_id, *clip_id);
      if (!clip) {
        tavmir_log::warn(kExportTimelineTarget, "clip not found: {}", *clip_id);
        continue;
      }
      const tavmir_store::Media* media = tavmir_store::get_media(project, clip->media);
      if (!media) {
        tavmir_log::warn(kExportTimelineTarget, "media not found: {}", clip->media);
        continue;
      }
      auto row = std::find_if(rows.begin(), rows.end(), [&](const MediaUsage& r) { return r.media->id == media->id; });
      if (row == rows.end()) {
        rows.push_back(MediaUsage{media, {}});
        row = rows.end() - 1;
      }
      if (std::find(row->scenes.begin(), row->scenes.end(), s) == row->scenes.end()) row->scenes.push_back(s);
    }
  }
  return rows;
}

namespace {

// Stops the running copy when the body ends before it (a worker that ends while it exports).
struct StopOnExit {
  tavmir_async::CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

tavmir_async::Task<ExportTimelineTaskResult> export_timeline_body(std::shared_ptr<TaskContext> context,
                                                                  const ExportTimelineTaskArgs& args) {
  // What an export killed in the middle left in its folder goes first.
  const std::filesystem::path chosen = args.output_dir;
  auto sweep = tavmir_async::spawn_blocking([chosen] { return remove_abandoned_exports(chosen); });
  if (const std::size_t removed = co_await sweep.join(); removed > 0) {
    tavmir_log::info(kExportTimelineTarget, "Removed {} unfinished export files", removed);
  }
  const std::filesystem::path export_dir =
      tavmir::util::directory::unique_timestamped_dir(args.output_dir, args.project.name);
  const std::filesystem::path media_dir = export_dir / "medias";
  try {
    (void)tavmir::create_own_folder(media_dir);
  } catch (const std::system_error&) {
    throw tavmir::Error::context_over(
        std::current_exception(), "Failed to create media directory: " + tavmir::util::directory::quoted(media_dir));
  }
  StopOnExit stop{context->cancellation_token().child_token()};
  const tavmir_async::CancellationToken& cancel = stop.token;
  const std::vector<MediaUsage> rows = media_usage(args.project);
  const double m = static_cast<double>(rows.size());
  tavmir_export_timeline_adapter::MediaPaths remapped;
  UniqueNames names(media_dir);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (cancel.is_cancelled()) throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    const tavmir_store::Media& media = *rows[k].media;
    const std::string scenes = scene_part(rows[k].scenes);
    if (!media.location) {
      tavmir_log::warn(kExportTimelineTarget, "media has no location: {}", media.id);
      continue;
    }
    const std::filesystem::path location(*media.location);
    std::string extension = location.filename().extension().string();
    if (extension.size() <= 1) {
      tavmir_log::warn(kExportTimelineTarget, "media has no extension: {}", media.id);
      continue;
    }
    extension.erase(0, 1);
    std::string source_name = "Source";
    auto source = args.project.sources.find(media.project_source);
    if (source != args.project.sources.end()) {
      source_name = source->second.name;
    } else {
      tavmir_log::warn(kExportTimelineTarget, "project source not found: {}", media.project_source);
    }
    const std::string stem = "S" + scenes + "_" + file_name_part(source_name);
    const std::filesystem::path target = media_dir / names.take(stem, extension);
    tavmir_log::info(kExportTimelineTarget, "copying media {} to {}", location.string(), target.string());
    auto copy = tavmir_async::spawn_blocking([location, target, cancel] {
      try {
        copy_media_file(location, target, cancel);
      } catch (const CopyCancelled&) {
        return false;
      }
      return true;
    });
    if (!co_await copy.join()) throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    remapped[media.id] = target;
    ExportTimelineTaskUpdate update{ExportTimelineTaskUpdate::Progress{static_cast<double>(k + 1) / m * 0.5}};
    co_await send_progress(*context, std::move(update));
  }
  if (cancel.is_cancelled()) throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
  tavmir_log::info(kExportTimelineTarget, "Converting timeline to export timeline with options: {}",
                   remapped_text(remapped));
  tavmir_export_timeline::ExportTimeline model =
      tavmir_export_timeline_adapter::build_export_timeline(args.project, remapped);
  {
    ExportTimelineTaskUpdate update{ExportTimelineTaskUpdate::Progress{0.8}};
    co_await send_progress(*context, std::move(update));
  }
  tavmir_export_timeline::ExportOptions options{export_dir / "project.xml", tavmir_export_timeline::ExportFormat::Fcp7};
  tavmir_log::info(kExportTimelineTarget, "Exporting timeline with options: {}", tavmir_serde::debug_string(options));
  tavmir_export_timeline::export_timeline(std::move(model), std::move(options));
  co_return ExportTimelineTaskResult{export_dir};
}

}  // namespace

tavmir_async::Task<ExportTimelineTaskResult> ExportTimelineTask::execute(std::shared_ptr<TaskContext> context,
                                                                         const ExportTimelineTaskArgs& args) {
  co_return co_await with_drive_faults(export_timeline_body(std::move(context), args));
}

}  // namespace tavmir::tasks::export_timeline

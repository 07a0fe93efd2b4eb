#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tasks/export_files.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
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

constexpr std::size_t kCopyPiece = 8 << 20;
// Where the kernel will not copy, the pieces go through a buffer of this size.
constexpr std::size_t kBufferPiece = 1 << 20;

// A copy stopped by the request's cancellation.
struct CopyCancelled {};

[[noreturn]] void copy_failed(const std::string& what, int error) {
  throw tavmir::Error(fmt::format("{}: {}", what, std::error_code(error, std::generic_category()).message()));
}

// What copy_file_range answers when it cannot copy between these two files (another file
// system, one that does not copy this way, a kernel without it) rather than failing to.
bool kernel_will_not_copy(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// One buffer of `in` read and written whole to `out`, each at its own offset: the bytes
// copied, 0 at the end of `in`, or -1 with `errno` (`reading` tells which side failed).
ssize_t copy_through(int in, int out, std::vector<char>& buffer, bool& reading) {
  ssize_t n = -1;
  do {
    n = ::read(in, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  reading = true;
  if (n <= 0) return n;
  reading = false;
  for (ssize_t written = 0; written < n;) {
    const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    written += w;
  }
  return n;
}

// Copies the regular file at `from` into a new file `to` (created exclusively) in pieces,
// testing `cancel` before each: by the kernel where it can (the same file system), else
// through a buffer (another file system: a USB stick, another partition). A failure or a
// cancel removes what was written of `to`.
void copy_media_file(const std::filesystem::path& from, const std::filesystem::path& to,
                     const tavmir_async::CancellationToken& cancel) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) copy_failed(from.string(), errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int error = errno;
    ::close(in);
    copy_failed(from.string(), error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    throw tavmir::Error(fmt::format("{}: not a regular file", from.string()));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    copy_failed(to.string(), error);
  }
  auto give_up = [&] {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
  };
  // Both files' offsets move with every piece, so the buffer goes on where the kernel stopped.
  std::vector<char> buffer;
  std::uint64_t copied = 0;
  for (;;) {
    if (cancel.is_cancelled()) {
      give_up();
      throw CopyCancelled{};
    }
    bool reading = true;
    ssize_t n = -1;
    if (buffer.empty()) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kCopyPiece, 0);
      if (n < 0 && errno == EINTR) continue;
      // A kernel that will not copy, or says a file that has bytes ends at once (some file
      // systems do), leaves the copy to the buffer.
      const bool refused = n < 0 && kernel_will_not_copy(errno);
      if (refused || (n == 0 && copied == 0 && st.st_size > 0)) {
        buffer.resize(kBufferPiece);
        continue;
      }
    } else {
      n = copy_through(in, out, buffer, reading);
    }
    if (n == 0) break;
    if (n < 0) {
      const int error = errno;
      give_up();
      copy_failed(reading ? from.string() : to.string(), error);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    copy_failed(to.string(), error);
  }
}

// A recording finished before its header was given its length (an older take) is handed
// over with it: the editor would otherwise take the start of its last fragment for its end.
// The copy plays either way, so a failure is only warned about. A cancel stops the pass
// between two of its boxes; the copy then goes, as one cancelled while it was made.
void tell_length(const std::filesystem::path& copy, const tavmir_async::CancellationToken& cancel) {
  try {
    (void)tavmir_encode::write_fragmented_length(copy, [&cancel] { return cancel.is_cancelled(); });
  } catch (const std::exception& e) {
    tavmir_log::warn(kExportTimelineTarget, "Could not write the length of {}: {}", copy.string(), tavmir::describe(e));
  }
  if (cancel.is_cancelled()) {
    ::unlink(copy.c_str());
    throw CopyCancelled{};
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

tavmir_async::Task<ExportTimelineTaskResult> ExportTimelineTask::execute(std::shared_ptr<TaskContext> context,
                                                                         const ExportTimelineTaskArgs& args) {
  const std::filesystem::path export_dir =
      tavmir::util::directory::unique_timestamped_dir(args.output_dir, args.project.name);
  const std::filesystem::path media_dir =
      tavmir::util::directory::ensure_dir(export_dir / "medias", "Failed to create media directory: ");
  tavmir_async::CancellationToken cancel = context->cancellation_token();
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
        tell_length(target, cancel);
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

}  // namespace tavmir::tasks::export_timeline

#pragma once

// The eleven task kinds: each binds its name, payload records, scheduling constants, caching
// rule, affinity and body (tavmir_task/kind.hpp says what a kind is). Built: the permission
// bodies (tasks/permissions.hpp), "transcribe_media" (tasks/transcribe_media.hpp), the exports
// (tasks/export_video.hpp, tasks/export_files.hpp), thumbnails, waveforms, source pictures,
// the developer timeline and "recover_media" (tasks/recover_media.hpp).
// The kinds and their table are in tavmir-task-jobs, beside the bodies.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/payloads.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_task/kind.hpp"
#include "tavmir_task/task_error.hpp"

namespace tavmir::tasks {

using tavmir_task::TaskAffinity;
using tavmir_task::TaskContext;

// {"<kind>": "true"}
TaskAffinity kind_only_affinity(std::string_view kind);
// {"<kind>": "<path as text, U+FFFD for what is not UTF-8>"}
TaskAffinity kind_and_path_affinity(std::string_view kind, const std::filesystem::path& path);
// {"<kind>": "true", "project": "<project id>"}
TaskAffinity kind_and_project_affinity(std::string_view kind, const std::string& project_id);

// Sends one update; a failure to deliver it becomes the body's error (its text kept).
tavmir_async::Task<void> send_update_or_fail(TaskContext& context, tavmir_task::TaskUpdatePtr update);
template <class U>
tavmir_async::Task<void> send_progress(TaskContext& context, U update) {
  co_await send_update_or_fail(context, tavmir_task::make_update(std::move(update)));
}

// The failure of a body that this build does not have.
[[noreturn]] void body_not_built(std::string_view kind);

enum class AffinityShape { KindOnly, KindAndPath, KindAndProject };

template <class Derived, class A, class R, class U, std::size_t MaxConcurrency, bool Poisonous, bool CacheResults,
          AffinityShape Shape>
struct KindBase {
  using Args = A;
  using Result = R;
  using Update = U;
  static constexpr std::size_t kMaxConcurrency = MaxConcurrency;
  static constexpr bool kPoisonous = Poisonous;
  static constexpr bool kCacheResults = CacheResults;

  static TaskAffinity affinity(const Args& args) {
    if constexpr (Shape == AffinityShape::KindOnly) {
      return kind_only_affinity(Derived::kName);
    } else if constexpr (Shape == AffinityShape::KindAndPath) {
      return kind_and_path_affinity(Derived::kName, args.path);
    } else {
      return kind_and_project_affinity(Derived::kName, args.project.id);
    }
  }

  static std::optional<std::filesystem::path> cached_media(const Args& args) {
    if constexpr (Shape == AffinityShape::KindAndPath) {
      return args.path;
    } else {
      return std::nullopt;
    }
  }

  static tavmir_async::Task<Result> execute(std::shared_ptr<TaskContext>, const Args&) {
    body_not_built(Derived::kName);
    co_return Result{};
  }
};

#define TAVMIR_TASK_KIND(ns, Type, name, max, poisonous, cached, shape)                                            \
  namespace ns {                                                                                                   \
  struct Type : KindBase<Type, Type##Args, Type##Result, Type##Update, max, poisonous, cached, AffinityShape::shape> { \
    static constexpr std::string_view kName = name;                                                                \
    static constexpr std::string_view kTypePath = "tavmir::tasks::" #ns "::" #Type;                                 \
  };                                                                                                               \
  }

// A kind whose body this build has (defined beside the work it runs, tavmir-task-jobs).
#define TAVMIR_TASK_KIND_BUILT(ns, Type, name, max, poisonous, cached, shape)                                      \
  namespace ns {                                                                                                   \
  struct Type : KindBase<Type, Type##Args, Type##Result, Type##Update, max, poisonous, cached, AffinityShape::shape> { \
    static constexpr std::string_view kName = name;                                                                \
    static constexpr std::string_view kTypePath = "tavmir::tasks::" #ns "::" #Type;                                 \
    static tavmir_async::Task<Result> execute(std::shared_ptr<TaskContext> context, const Args& args);             \
  };                                                                                                               \
  }

TAVMIR_TASK_KIND_BUILT(export_video, ExportVideoTask, "export_video", 4, false, false, KindAndProject)
TAVMIR_TASK_KIND_BUILT(check_permissions, CheckPermissionsTask, "check_permissions", 4, true, false, KindOnly)
TAVMIR_TASK_KIND_BUILT(request_permissions, RequestPermissionsTask, "request_permissions", 4, false, false, KindOnly)
TAVMIR_TASK_KIND_BUILT(compute_waveform, ComputeWaveformTask, "compute_waveform", 2, false, true, KindAndPath)
TAVMIR_TASK_KIND_BUILT(compute_thumbnail, ComputeThumbnailTask, "compute_thumbnail", 2, false, true, KindAndPath)
TAVMIR_TASK_KIND_BUILT(recover_media, RecoverMediaTask, "recover_media", 4, false, false, KindAndPath)
TAVMIR_TASK_KIND_BUILT(export_timeline, ExportTimelineTask, "export_timeline", 4, false, false, KindAndProject)
TAVMIR_TASK_KIND_BUILT(export_recordings, ExportRecordingsTask, "export_recordings", 4, false, false, KindAndProject)
TAVMIR_TASK_KIND_BUILT(source_thumbnail, SourceThumbnailTask, "source_thumbnail", 1, false, false, KindOnly)
TAVMIR_TASK_KIND_BUILT(transcribe_media, TranscribeMediaTask, "transcribe_media", 1, false, false, KindOnly)
TAVMIR_TASK_KIND_BUILT(dev_export_render_timeline, DevExportRenderTimelineTask, "dev_export_render_timeline", 4, false,
                 false, KindAndProject)

#undef TAVMIR_TASK_KIND
#undef TAVMIR_TASK_KIND_BUILT

// Adds the eleven kinds to the kind table, in its order. Every process calls it at start,
// before the table's first use (tests may add kinds of their own before it); later calls do
// nothing.
void register_kinds();

}  // namespace tavmir::tasks

#include "tasks/kinds.hpp"

#include <mutex>
#include <vector>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir::tasks {

TaskAffinity kind_only_affinity(std::string_view kind) { return TaskAffinity::from_pairs({{std::string(kind), "true"}}); }

TaskAffinity kind_and_path_affinity(std::string_view kind, const std::filesystem::path& path) {
  return TaskAffinity::from_pairs({{std::string(kind), tavmir::utf8::to_lossy(path.native())}});
}

TaskAffinity kind_and_project_affinity(std::string_view kind, const std::string& project_id) {
  return TaskAffinity::from_pairs({{std::string(kind), "true"}, {"project", project_id}});
}

tavmir_async::Task<void> send_update_or_fail(TaskContext& context, tavmir_task::TaskUpdatePtr update) {
  bool sent = true;
  std::string failure;
  try {
    co_await context.send_update(std::move(update));
  } catch (const tavmir::Error&) {
    throw;
  } catch (const std::exception& error) {
    sent = false;
    failure = error.what();
  }
  if (!sent) throw tavmir::Error(failure);
}

void body_not_built(std::string_view kind) {
  throw tavmir_task::TaskFailure(
      tavmir_task::TaskError::Other{"Task '" + std::string(kind) + "' is not part of this build yet"});
}

void register_kinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_payloads();
    using tavmir_task::kind_entry;
    const std::vector<tavmir_task::TaskKindEntry> kinds = {
        kind_entry<export_video::ExportVideoTask>(),
        kind_entry<check_permissions::CheckPermissionsTask>(),
        kind_entry<request_permissions::RequestPermissionsTask>(),
        kind_entry<compute_waveform::ComputeWaveformTask>(),
        kind_entry<compute_thumbnail::ComputeThumbnailTask>(),
        kind_entry<recover_media::RecoverMediaTask>(),
        kind_entry<export_timeline::ExportTimelineTask>(),
        kind_entry<export_recordings::ExportRecordingsTask>(),
        kind_entry<source_thumbnail::SourceThumbnailTask>(),
        kind_entry<transcribe_media::TranscribeMediaTask>(),
        kind_entry<dev_export_render_timeline::DevExportRenderTimelineTask>({1, 1}),
    };
    tavmir_task::add_task_kinds(kinds);
  });
}

}  // namespace tavmir::tasks

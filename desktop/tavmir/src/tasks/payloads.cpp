/*
 * Gathers pointers to the payload descriptors of the task kinds, three per kind, and hands the
 * whole list to the payload families in one call. A small template does the work for one kind, and
 * each kind's block names its three record types. A once flag guards the run, so threads that call
 * at the same time do not add the records twice.
 */
#include "tasks/payloads.hpp"

#include <mutex>

namespace tavmir::tasks {

namespace {

using tavmir_task::payload_type;
using tavmir_task::TaskArgs;
using tavmir_task::TaskResult;
using tavmir_task::TaskUpdate;

// Per kind, in the order of the kind table: arguments, result, update.
template <class A, class R, class U>
void add_kind(std::vector<const tavmir_task::PayloadType*>& out) {
  // The position of a template argument picks the family, so two swapped at a call site would file
  // a record under the wrong one. The list holds addresses of the descriptors, not copies of them.
  out.push_back(&payload_type<TaskArgs, A>());
  out.push_back(&payload_type<TaskResult, R>());
  out.push_back(&payload_type<TaskUpdate, U>());
}

}  // namespace

void register_payloads() {
  static std::once_flag once;
  // The list is local to the lambda: should anything here throw, the flag stays unset and the next
  // call builds a fresh list.
  std::call_once(once, [] {
    std::vector<const tavmir_task::PayloadType*> types;
    {
      using namespace export_video;
      // The braces around each block end its using-directive, so one kind's names are not visible
      // in the next block.
      add_kind<ExportVideoTaskArgs, ExportVideoTaskResult, ExportVideoTaskUpdate>(types);
    }
    {
      using namespace check_permissions;
      add_kind<CheckPermissionsTaskArgs, CheckPermissionsTaskResult, CheckPermissionsTaskUpdate>(types);
    }
    {
      using namespace request_permissions;
      add_kind<RequestPermissionsTaskArgs, RequestPermissionsTaskResult, RequestPermissionsTaskUpdate>(types);
    }
    {
      using namespace compute_waveform;
      add_kind<ComputeWaveformTaskArgs, ComputeWaveformTaskResult, ComputeWaveformTaskUpdate>(types);
    }
    {
      using namespace compute_thumbnail;
      add_kind<ComputeThumbnailTaskArgs, ComputeThumbnailTaskResult, ComputeThumbnailTaskUpdate>(types);
    }
    {
      using namespace recover_media;
      add_kind<RecoverMediaTaskArgs, RecoverMediaTaskResult, RecoverMediaTaskUpdate>(types);
    }
    {
      using namespace export_timeline;
      add_kind<ExportTimelineTaskArgs, ExportTimelineTaskResult, ExportTimelineTaskUpdate>(types);
    }
    {
      using namespace export_recordings;
      add_kind<ExportRecordingsTaskArgs, ExportRecordingsTaskResult, ExportRecordingsTaskUpdate>(types);
    }
    {
      using namespace source_thumbnail;
      add_kind<SourceThumbnailTaskArgs, SourceThumbnailTaskResult, SourceThumbnailTaskUpdate>(types);
    }
    {
      using namespace transcribe_media;
      add_kind<TranscribeMediaTaskArgs, TranscribeMediaTaskResult, TranscribeMediaTaskUpdate>(types);
    }
    {
      using namespace dev_export_render_timeline;
      add_kind<DevExportRenderTimelineTaskArgs, DevExportRenderTimelineTaskResult, DevExportRenderTimelineTaskUpdate>(
          types);
    }
    // Eleven kinds with three records each make 33 pointers here; a new kind needs its own block
    // above this call.
    tavmir_task::add_payload_types(types);
  });
}

}  // namespace tavmir::tasks

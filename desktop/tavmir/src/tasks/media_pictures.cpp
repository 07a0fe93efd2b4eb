// The small request bodies over one media call each: a media file's thumbnail and waveform
// (the codec work on the blocking pool, so the worker keeps reading its messages), and the
// developer's JSON form of a project's render timeline.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/timeline/render/builder.hpp"
#include "shared/timeline/render/provider.hpp"
#include "tasks/export_video.hpp"
#include "tasks/kinds.hpp"
#include "tasks/media_errors.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_thumbnail/create_thumbnail.hpp"
#include "tavmir_waveform/waveform.hpp"

namespace tavmir::tasks {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes `bytes` beside `path` and renames the whole over it (tavmir::write_whole_file),
// keeping an earlier file's mode; the file is on the drive when this returns. Anything at the
// path but a regular file (a link, a FIFO, a device, a folder) is refused untouched. Throws
// "<path>: <why>"; a failure leaves the path as it was and no file beside it.
void replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  try {
    tavmir::write_whole_file(path, bytes);
  } catch (const std::system_error& e) {
    throw tavmir::Error::context_over(std::current_exception(),
                                      fmt::format("{}: {}", path.string(), errno_text(e.code().value())));
  } catch (const tavmir::Error& e) {
    throw tavmir::Error::context_over(std::current_exception(), fmt::format("{}: {}", path.string(), e.text()));
  }
}

}  // namespace

namespace compute_thumbnail {

tavmir_async::Task<ComputeThumbnailTaskResult> ComputeThumbnailTask::execute(std::shared_ptr<TaskContext>,
                                                                           const ComputeThumbnailTaskArgs& args) {
  tavmir_thumbnail::ThumbnailArgs thumbnail_args;
  thumbnail_args.path = args.path;
  thumbnail_args.time = args.time;
  thumbnail_args.max_width = 200;
  thumbnail_args.max_height = 200;
  auto job = tavmir_async::spawn_blocking(
      [thumbnail_args = std::move(thumbnail_args)] {
        return with_media_errors([&] { return tavmir_thumbnail::create_thumbnail(thumbnail_args); });
      });
  tavmir_thumbnail::Thumbnail thumbnail = co_await job.join();
  co_return ComputeThumbnailTaskResult{std::move(thumbnail)};
}

}  // namespace compute_thumbnail

namespace compute_waveform {

tavmir_async::Task<ComputeWaveformTaskResult> ComputeWaveformTask::execute(std::shared_ptr<TaskContext>,
                                                                         const ComputeWaveformTaskArgs& args) {
  tavmir_waveform::WaveformArgs waveform_args;
  waveform_args.path = args.path;
  waveform_args.points_per_second = 100;
  auto job = tavmir_async::spawn_blocking(
      [waveform_args = std::move(waveform_args)] {
        return with_media_errors([&] { return tavmir_waveform::compute_waveform(waveform_args); });
      });
  std::vector<std::uint8_t> waveform = co_await job.join();
  co_return ComputeWaveformTaskResult{std::move(waveform)};
}

}  // namespace compute_waveform

namespace dev_export_render_timeline {

tavmir_async::Task<DevExportRenderTimelineTaskResult> DevExportRenderTimelineTask::execute(
    std::shared_ptr<TaskContext>, const DevExportRenderTimelineTaskArgs& args) {
  namespace render_timeline = tavmir::shared::timeline::render;
  export_video::refuse_output_over_input(args.output_path, args.project);
  auto provider = std::make_shared<render_timeline::provider::FixedProjectProvider>(
      std::make_shared<const tavmir_store::Project>(args.project));
  render_timeline::TimelineAdapter adapter = co_await render_timeline::build_render_timeline(provider, false);
  std::string text;
  try {
    text = tavmir_render::to_developer_json(*adapter.timeline);
  } catch (const tavmir::Error& error) {
    throw tavmir::Error(std::string("Failed to serialize timeline to JSON: ") + error.what());
  }
  auto job = tavmir_async::spawn_blocking([path = args.output_path, text = std::move(text)] {
    try {
      replace_file_contents(path, text);
    } catch (const tavmir::Error& error) {
      throw tavmir::Error(std::string("Failed to write timeline to file: ") + error.what());
    }
  });
  co_await job.join();
  co_return DevExportRenderTimelineTaskResult{};
}

}  // namespace dev_export_render_timeline

}  // namespace tavmir::tasks

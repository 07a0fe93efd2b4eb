// The small request bodies over one media call each: a media file's thumbnail and waveform
// (the codec work on the blocking pool, so the worker keeps reading its messages), and the
// developer's JSON form of a project's render timeline.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shared/timeline/render/builder.hpp"
#include "shared/timeline/render/provider.hpp"
#include "tasks/export_video.hpp"
#include "tasks/kinds.hpp"
#include "tasks/media_errors.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_render/timeline.hpp"
#include "tavmir_thumbnail/create_thumbnail.hpp"
#include "tavmir_waveform/waveform.hpp"

namespace tavmir::tasks {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes `bytes` beside `path` and renames the whole over it, keeping an earlier file's mode.
// Anything at the path but a regular file (a FIFO, a device, a folder) is refused untouched.
// Throws the system error's text; a failure leaves the path as it was and no file beside it.
void replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  struct stat existing {};
  mode_t mode = 0644;
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        throw tavmir::Error(fmt::format("{}: not a regular file", path.string()));
      }
    } else if (!S_ISREG(existing.st_mode)) {
      throw tavmir::Error(fmt::format("{}: not a regular file", path.string()));
    }
    if (S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
  }
  std::random_device random;
  const std::filesystem::path temporary =
      path.parent_path() / fmt::format(".{}.tmp-{:08x}", path.filename().string(), random());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw tavmir::Error(fmt::format("{}: {}", path.string(), errno_text(errno)));
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw tavmir::Error(fmt::format("{}: {}", path.string(), errno_text(error)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw tavmir::Error(fmt::format("{}: {}", path.string(), errno_text(error)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw tavmir::Error(fmt::format("{}: {}", path.string(), errno_text(error)));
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

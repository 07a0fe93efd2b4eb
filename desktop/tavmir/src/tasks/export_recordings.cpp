/*
 * Turns the used takes of a project into audio, video or joined files in a new folder. The export
 * body sweeps leftovers, plans all groups, then runs one mux job per group, one after another, on
 * a blocking thread, while a detached forwarder turns that job's progress into a share of the
 * whole. The groups point into the project, which must outlive them. A cancel reaches both the
 * wait and the running job, and is reported only once the job has ended.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tasks/drive_faults.hpp"
#include "tasks/export_files.hpp"
#include "tasks/media_errors.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/errors.hpp"
#include "tavmir_async/progress.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store_core/sequence_keys.hpp"
#include "util/directory.hpp"

namespace tavmir::tasks {

std::string file_name_part(std::string_view name) {
  std::string part = tavmir::util::directory::sanitize_file_name(name);
  std::replace(part.begin(), part.end(), ' ', '_');
  return part;
}

// Tries the plain name first, then numbers from 2 until the set accepts one: taking "S1_T1_Cam"
// with "mp4" twice gives "S1_T1_Cam.mp4" and "S1_T1_Cam_2.mp4". It compares with names this object
// handed out, not with files on the drive.
std::string UniqueNames::take(const std::string& stem, const std::string& extension) {
  auto named = [&](const std::string& suffix) {
    // The stem is fitted anew for each suffix, since "_10.mp4" needs one byte more than "_9.mp4".
    // Two long stems that become equal through the cut collide in the set and are told apart by
    // number.
    return tavmir::fit_file_name(stem, suffix.size(), folder_) + suffix;
  };
  std::string name = named("." + extension);
  for (int n = 2; !used_.insert(name).second; ++n) name = named(fmt::format("_{}.{}", n, extension));
  return name;
}

namespace export_recordings {

namespace {

using tavmir_store::Clip;
using tavmir_store::Media;
using tavmir_store::MediaKind;
using tavmir_store::Project;
using tavmir_store::ProjectSource;
using tavmir_store::SourceKind;

// A clip whose source and media were both found; the pointers are never null and lead into the
// project.
struct Candidate {
  const Clip* clip;
  const ProjectSource* source;
  const Media* media;
};

// Null for an unknown key, so a clip with a dangling id is skipped instead of ending the export.
template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

template <typename Kind>
bool is_source(const ProjectSource& source) {
  return std::holds_alternative<Kind>(source.kind.value);
}
bool is_audio(const Media& media) { return media.kind == MediaKind::Audio; }
bool is_video(const Media& media) { return media.kind == MediaKind::Video; }

}  // namespace

// Plans the output files without touching the drive. Each scene's timeline names the takes in use;
// for each of those, the joined pair comes first when merging finds one, then one group for each
// remaining clip that has a source and a media with a location.
std::vector<ExportGroup> export_groups(const Project& project, bool merge_audio_and_video) {
  std::vector<ExportGroup> groups;
  const auto scenes = tavmir_store_core::sequence::ordered_scenes(project.scenes);
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    const tavmir_store::Scene& scene = *scenes[s];
    // A set, because several segments may play the same take; segments that are neither video nor
    // audio clips add nothing.
    std::set<std::string> used_takes;
    for (const auto& [id, segment] : scene.timeline.segments) {
      if (const auto* video = std::get_if<tavmir_store::SceneTimelineSegmentKind::VideoClip>(&segment.kind.value)) {
        used_takes.insert(video->take_id);
      } else if (const auto* audio =
                     std::get_if<tavmir_store::SceneTimelineSegmentKind::AudioClip>(&segment.kind.value)) {
        used_takes.insert(audio->take_id);
      }
    }
    std::vector<const tavmir_store::Take*> takes;
    for (const auto& [id, take] : scene.takes) takes.push_back(&take);
    // Stable, so takes with equal start times keep the order of the map.
    std::stable_sort(takes.begin(), takes.end(), [](const auto* a, const auto* b) {
      // The total order of doubles: NaNs last, never breaking the sort.
      const double x = a->started_at, y = b->started_at;
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return x < y;
    });
    for (std::size_t t = 0; t < takes.size(); ++t) {
      const tavmir_store::Take& take = *takes[t];
      // Unused takes are skipped only after sorting, so they still count in the number: if only
      // the second of three takes is used, t is 1 and its file says T2.
      if (!used_takes.count(take.id)) continue;
      // Ids of the clips already placed in a group, so that the loop over single clips does not
      // export a joined clip again.
      std::set<std::string> handled;
      std::vector<Candidate> candidates;
      for (const auto& [id, clip] : take.clips) {
        const ProjectSource* source = find_in(project.sources, clip.source);
        const Media* media = find_in(project.medias, clip.media);
        if (source && media) candidates.push_back({&clip, source, media});
      }
      if (merge_audio_and_video) {
        auto first = [&](auto&& match) -> const Candidate* {
          for (const Candidate& c : candidates) {
            if (match(c)) return &c;
          }
          return nullptr;
        };
        // The kind of source decides before the kind of media: a camera clip wins over an earlier
        // video clip from another source, and a microphone likewise on the audio side.
        const Candidate* a = first([](const Candidate& c) { return is_source<SourceKind::Camera>(*c.source); });
        if (!a) a = first([](const Candidate& c) { return is_video(*c.media); });
        const Candidate* b = first([](const Candidate& c) { return is_source<SourceKind::Microphone>(*c.source); });
        if (!b) b = first([](const Candidate& c) { return is_audio(*c.media); });
        // Both searches can end at the same clip, for instance a camera source whose media is
        // audio when there is no microphone. Without two distinct clips that both have a location
        // nothing is marked as handled, and the clips go on to single files.
        if (a && b && a != b && a->media->location && b->media->location) {
          ExportGroup group;
          group.sources = {a->source, b->source};
          group.audio = tavmir_muxer::MuxInput{*b->media->location, b->clip->start_offset};
          group.video = tavmir_muxer::MuxInput{*a->media->location, a->clip->start_offset};
          group.scene_index = s;
          group.take_index = t;
          groups.push_back(std::move(group));
          handled.insert(a->clip->id);
          handled.insert(b->clip->id);
        }
      }
      // Takes every clip when nothing was joined, else the rest. A camera, a microphone and a
      // screen clip give two files with merging, the joined one and the screen's, and three
      // without.
      for (const auto& [id, clip] : take.clips) {
        if (handled.count(clip.id)) continue;
        const Media* media = find_in(project.medias, clip.media);
        if (!media || !media->location) continue;
        const ProjectSource* source = find_in(project.sources, clip.source);
        if (!source) continue;
        ExportGroup group;
        group.sources = {source};
        tavmir_muxer::MuxInput input{*media->location, clip.start_offset};
        if (is_audio(*media)) {
          group.audio = std::move(input);
        } else {
          // Whatever is not audio counts as video here and therefore gets the "mp4" extension.
          group.video = std::move(input);
        }
        group.scene_index = s;
        group.take_index = t;
        groups.push_back(std::move(group));
        handled.insert(clip.id);
      }
    }
  }
  return groups;
}

// Indexes count from 0 but names from 1: scene 0, take 1 with the sources "Cam 1" and "Mic" gives
// "S1_T2_Cam_1_Mic". Two sources of the same name in one take give equal stems, which UniqueNames
// separates later.
std::string group_file_stem(const ExportGroup& group) {
  std::string names;
  for (const ProjectSource* source : group.sources) {
    if (!names.empty()) names += "_";
    names += file_name_part(source->name);
  }
  return fmt::format("S{}_T{}_{}", group.scene_index + 1, group.take_index + 1, names);
}

// The video side decides: a joined group is "mp4", and "wav" is left for audio alone.
std::string group_extension(const ExportGroup& group) { return group.video ? "mp4" : "wav"; }

// At half of the group with index 1 of 4 it sends 1/4 + 0.5/4 = 0.375. It runs detached from the
// export body, so it holds the context by shared pointer and the channel and token by value.
tavmir_async::Task<void> forward_recording_progress(tavmir_async::broadcast::Receiver<float> progress,
                                                    std::shared_ptr<TaskContext> context, std::size_t index,
                                                    std::size_t count, tavmir_async::CancellationToken stop) {
  const double n = static_cast<double>(count);
  for (;;) {
    float fraction = 0;
    try {
      auto next = co_await tavmir_async::select(tavmir_async::branch<"stop">(stop.cancelled_op()),
                                                tavmir_async::branch<"progress">(progress.recv_op()));
      if (next.is<"stop">()) co_return;
      fraction = next.get<"progress">();
    } catch (const tavmir_async::Lagged& lagged) {
      // A busy main process loses a few fractions, not the export.
      tavmir_log::debug(kExportRecordingsTarget, "Skipped progress values: {}", lagged.what());
      continue;
    } catch (const tavmir_async::ChannelClosed&) {
      co_return;
    }
    ExportRecordingsTaskUpdate update{
        ExportRecordingsTaskUpdate::Progress{static_cast<double>(index) / n + static_cast<double>(fraction) / n}};
    // A failed delivery is swallowed: progress is only information, and the next fraction gets its
    // own try.
    try {
      co_await context->send_update(tavmir_task::make_update(std::move(update)));
    } catch (const std::exception&) {
    }
  }
}

namespace {

// Stops the running mux job when the body ends before it (a worker that ends while it exports).
struct StopOnExit {
  tavmir_async::CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

tavmir_async::Task<ExportRecordingsTaskResult> export_recordings(std::shared_ptr<TaskContext> context,
                                                                 const ExportRecordingsTaskArgs& args) {
  tavmir_log::info(kExportRecordingsTarget, "Exporting recordings for project {}", args.project.name);
  // What an export killed in the middle left in its folder goes first.
  const std::filesystem::path chosen = args.output_dir;
  // Directory work would hold up the other coroutines, so it runs on a blocking thread with its
  // own copy of the path.
  auto sweep = tavmir_async::spawn_blocking([chosen] { return remove_abandoned_exports(chosen); });
  if (const std::size_t removed = co_await sweep.join(); removed > 0) {
    tavmir_log::info(kExportRecordingsTarget, "Removed {} unfinished export files", removed);
  }
  const std::filesystem::path export_dir =
      tavmir::util::directory::unique_timestamped_dir(args.output_dir, args.project.name);
  tavmir_log::info(kExportRecordingsTarget, "Exporting recordings to {}", export_dir.string());
  const bool merge = args.options.merge_audio_and_video.value_or(false);
  // These groups point into args.project, and args is itself a reference, so the caller must keep
  // the arguments alive until the task ends.
  const std::vector<ExportGroup> groups = export_groups(args.project, merge);
  const std::size_t n = groups.size();
  tavmir_async::CancellationToken cancel = context->cancellation_token();
  // A child token: cancelling the task reaches the job through it, while the cancel on exit leaves
  // the task's own token untouched.
  StopOnExit stop{cancel.child_token()};
  // One set of names for the whole folder, shared by all rounds of the loop.
  UniqueNames names(export_dir);
  for (std::size_t i = 0; i < n; ++i) {
    const ExportGroup& group = groups[i];
    tavmir_log::info(kExportRecordingsTarget, "Exporting group {} of {}", i + 1, n);
    const std::filesystem::path output = export_dir / names.take(group_file_stem(group), group_extension(group));
    // Holds 16 fractions; a forwarder that falls further behind gets Lagged and carries on with
    // newer ones.
    tavmir_async::broadcast::Sender<float> sender(16);
    tavmir_async::CancellationToken stop_forwarding;
    // Subscribes before the sender moves into the job below. Nobody joins this task: it ends when
    // the channel closes with the job's sender, or through stop_forwarding.
    tavmir_async::spawn(forward_recording_progress(sender.subscribe(), context, i, n, stop_forwarding)).detach();
    tavmir_muxer::MuxJob job;
    job.output_path = output;
    job.audio = group.audio;
    job.video = group.video;
    job.progress = tavmir_async::ProgressSender(std::move(sender));
    // A cancel stops the job before its next sample or the next piece it writes.
    job.stopped = [token = stop.token] { return token.is_cancelled(); };
    // The preferred hardware encoder has no counterpart here: libx264 either way.
    auto shared_job = std::make_shared<tavmir_muxer::MuxJob>(std::move(job));
    // The lambda shares ownership of the job, so the blocking thread does not depend on this
    // coroutine's frame staying alive.
    auto mux = tavmir_async::spawn_blocking(
        [shared_job] { with_media_errors([&] { tavmir_muxer::run_mux_job(std::move(*shared_job)); }); });
    bool cancelled = false;
    try {
      // Waits for the cancel or the end of the job; an error of the job comes out of this wait as
      // an exception.
      auto outcome = co_await tavmir_async::select(tavmir_async::branch<"cancel">(cancel.cancelled_op()),
                                                   tavmir_async::branch<"mux">(mux.join_op()));
      cancelled = outcome.is<"cancel">();
    } catch (const std::exception& e) {
      // A job that the cancel stopped may end before the wait sees the cancel.
      if (tavmir_async::is_abort(e) || !cancel.is_cancelled()) throw;
      cancelled = true;
    }
    if (cancelled) {
      tavmir_log::info(kExportRecordingsTarget, "Received cancel signal, terminating export recordings task...");
      // The job fails at its next sample or piece and leaves no file; waiting for it keeps
      // the worker busy until nothing writes any more.
      stop_forwarding.cancel();
      // The stopped job is expected to fail; its error is dropped so that the caller sees
      // Cancelled instead.
      try {
        co_await mux.join();
      } catch (const std::exception&) {
      }
      throw tavmir_task::TaskFailure(tavmir_task::TaskError::Cancelled{});
    }
    // A failed job has thrown out of the wait; its forwarder ends with the channel.
  }
  // A project without usable clips skips the loop, so nothing is divided by a count of 0, and the
  // result still names the folder.
  co_return ExportRecordingsTaskResult{export_dir};
}

}  // namespace

// Wraps the whole body, so that drive failures from any step, the sweep included, pass through the
// same translation.
tavmir_async::Task<ExportRecordingsTaskResult> ExportRecordingsTask::execute(std::shared_ptr<TaskContext> context,
                                                                             const ExportRecordingsTaskArgs& args) {
  co_return co_await with_drive_faults(export_recordings(std::move(context), args));
}

}  // namespace export_recordings

}  // namespace tavmir::tasks

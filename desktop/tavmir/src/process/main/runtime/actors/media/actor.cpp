/*
 * Serves waveforms and thumbnails of a project's media to the browser views, and brings a
 * project's media in line with the files in its folder. Thumbnail requests look up a file location
 * in the store and hand the decoding to the task actor. Resolving goes through a queue to one
 * loop, which finds the files, ends takes that were cut short and passes damaged media to the
 * recovery actor. State changes leave as commands; the store itself is only read here.
 */
#include "process/main/runtime/actors/media/actor.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "process/main/runtime/actors/media/waveform.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_window_model/scheme_resources.hpp"

namespace tavmir::process::main::runtime::actors::media {

namespace {

namespace resource = tavmir_window::resource;
namespace resources = tavmir_window::resources;
using tavmir::tasks::compute_thumbnail::ComputeThumbnailTask;

tavmir_async::Task<void> run_media_actor(tavmir_async::mpsc::Receiver<ResolveMedias> requests,
                                         tavmir_store::manager::StoreManager store, command::CommandActorHandle commands,
                                         recovery::RecoveryActorHandle recovery,
                                         const tavmir::util::wait::WaitClock& clock) {
  // Projects are resolved one at a time, in the order of the queue. The loop ends when the queue
  // gives no more requests.
  while (auto request = co_await requests.recv()) {
    try {
      co_await resolve_project_medias(std::move(*request), store, commands, recovery, clock);
    } catch (const std::exception&) {
      // Caught for each request, so that a project that cannot be resolved does not end the loop
      // for the ones after it.
      tavmir_log::error(kLogTarget, "Error resolving medias: {}", tavmir::Error::from_current().alternate_form());
    }
  }
}

tavmir_async::Task<resource::ResourceResponse> thumbnail_of(std::filesystem::path path, double time,
                                                            const task::TaskActorHandle& tasks) {
  // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
  ComputeThumbnailTask::Args args{std::move(path), time};
  // The task's failure is not caught here: it passes through to whoever asked for the resource.
  const auto result = co_await run_for_resource<ComputeThumbnailTask>(tasks, std::move(args));
  resource::ResourceResponse response;
  static_assert(resources::Thumbnail::kContentType == resources::TakeThumbnail::kContentType);
  response.content_type = std::string(resources::Thumbnail::kContentType);
  response.body = resource::BytesBody{result->thumbnail.bytes};
  co_return response;
}

tavmir_async::Task<resource::ResourceResponse> serve_thumbnail(resource::ResourceRequest request,
                                                               const tavmir_store::manager::StoreManager& store,
                                                               const task::TaskActorHandle& tasks) {
  const auto params = resources::Thumbnail::from(request);
  // A request without a time takes the picture at 0, as does one whose time cannot be read as a
  // number.
  const double time = params.seconds ? thumbnail_time(*params.seconds) : 0.0;
  std::filesystem::path location;
  {
    // The guard lives only in this block. The location is copied out, so the store is not locked
    // while the thumbnail is made.
    auto guard = co_await store.state().read();
    const auto& projects = guard->root.projects;
    auto project = projects.find(params.project_id);
    if (project == projects.end()) throw resource::ResourceError::not_found("Project not found");
    auto media = project->second.medias.find(params.id);
    if (media == project->second.medias.end()) throw resource::ResourceError::not_found("Media not found");
    if (!media->second.location) throw resource::ResourceError::not_found("Media location not found");
    location = std::filesystem::path(*media->second.location);
  }
  co_return co_await thumbnail_of(std::move(location), time, tasks);
}

// The take's screen media, else its camera media, each only with a location; at half its
// duration when that is over 2 s.
tavmir_async::Task<resource::ResourceResponse> serve_take_thumbnail(resource::ResourceRequest request,
                                                                    const tavmir_store::manager::StoreManager& store,
                                                                    const task::TaskActorHandle& tasks) {
  const auto params = resources::TakeThumbnail::from(request);
  std::filesystem::path location;
  double time = 0.0;
  {
    auto guard = co_await store.state().read();
    const auto& root = guard->root;
    const std::string& project_id = params.project_id;
    const tavmir_store::Take* take = tavmir_store::get_take(root, project_id, params.scene_id, params.take_id);
    if (take == nullptr) throw resource::ResourceError::not_found("Take not found");
    const tavmir_store::Media* screen = nullptr;
    const tavmir_store::Media* camera = nullptr;
    for (const auto& [clip_id, clip] : take->clips) {
      const auto* source = tavmir_store::get_project_source(root, project_id, clip.source);
      const auto* media = tavmir_store::get_media(root, project_id, clip.media);
      // A clip whose source or media is no longer in the project is passed over, so the other
      // clips can still give a picture.
      if (source == nullptr || media == nullptr) continue;
      if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source->kind.value)) {
        // When a take has several clips of one kind, the last one in the order of the map stays.
        screen = media;
      } else if (std::holds_alternative<tavmir_store::SourceKind::Camera>(source->kind.value)) {
        camera = media;
      }
    }
    const tavmir_store::Media* chosen = nullptr;
    // A screen that has no location yet does not block the camera: the camera is tried next, and
    // only when neither has a location is the request answered as not found.
    if (screen != nullptr && screen->location) {
      chosen = screen;
    } else if (camera != nullptr && camera->location) {
      chosen = camera;
    }
    if (chosen == nullptr) throw resource::ResourceError::not_found("Media not found");
    // A take of 10 s is shown at 5 s. One of exactly 2 s, or of unknown duration, is shown at its
    // start.
    if (chosen->duration && *chosen->duration > 2.0) time = *chosen->duration / 2;
    location = std::filesystem::path(*chosen->location);
  }
  co_return co_await thumbnail_of(std::move(location), time, tasks);
}

// A take that has no end and that no recording writes was being recorded when the program or
// the machine ended: it ends where its files do, at their last write (or at its start, when
// none of them is there), so that it no longer reads as being recorded. Its files are
// repaired as the media's are.
tavmir_async::Task<void> end_interrupted_takes(std::string project_id, std::filesystem::path folder,
                                               const tavmir_store::manager::StoreManager& store,
                                               const command::CommandActorHandle& commands) {
  struct Unended {
    tavmir_store::TakeScope scope;
    double started_at = 0;
    std::vector<std::string> media_ids;
  };
  // Copies what is needed out of the state, so that the files can be looked at later without
  // holding the store. A project that is gone gives an empty list, and then nothing is done.
  auto unended_of = [project_id](const tavmir_store::store::Store& state) {
    std::vector<Unended> out;
    const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
    if (project == nullptr) return out;
    const auto live = tavmir_store::live_takes(state.root, project_id);
    for (const auto& [scene_id, scene] : project->scenes) {
      for (const auto& [take_id, take] : scene.takes) {
        // Matched by scene and take id together; live_takes was already asked for this project
        // alone.
        const bool recorded = std::any_of(live.begin(), live.end(), [&](const tavmir_store::TakeScope& scope) {
          return scope.scene_id == scene_id && scope.take_id == take_id;
        });
        if (take.ended_at || recorded) continue;
        Unended unended{tavmir_store::TakeScope{.project_id = project_id, .take_id = take_id, .scene_id = scene_id},
                        take.started_at, {}};
        for (const auto& [clip_id, clip] : take.clips) unended.media_ids.push_back(clip.media);
        out.push_back(std::move(unended));
      }
    }
    return out;
  };
  const auto view = store.view();
  std::vector<Unended> unended = co_await view.read_with(unended_of);
  if (unended.empty()) co_return;
  // Runs on a blocking thread, as it asks the disk for file times. It captures copies and so
  // touches neither the store nor this coroutine's variables.
  auto ends_of = [folder, unended]() {
    std::vector<double> ends;
    for (const auto& take : unended) {
      // Never before the start. For a take started at 100, a last write at 160 gives 160, while a
      // last write at 90 or no file at all gives 100.
      ends.push_back(std::max(take.started_at, last_written(folder, take.media_ids).value_or(take.started_at)));
    }
    return ends;
  };
  const std::vector<double> ends = co_await tavmir_async::spawn_blocking(std::move(ends_of)).join();
  // The two lists run in parallel: ends_of adds exactly one end for each take, in the same order,
  // so ends[i] belongs to unended[i].
  for (std::size_t i = 0; i < unended.size(); ++i) {
    tavmir_log::info(kLogTarget, "Take {} was cut short while it was recorded: it ends at its files' last write",
                     unended[i].scope.take_id);
    tavmir_store::GenericCommand ended;
    ended.kind = tavmir_store::CommandKind::TakeEndedAtUpdate{ends[i]};
    ended.scope = tavmir_store::Scope::Take{unended[i].scope};
    co_await commands.send(std::move(ended));
  }
}

}  // namespace

// Reads the whole text as a number of seconds, or gives 0. "1.5" and "+1.5" give 1.5; an empty
// text, "+-1" and "1.5s" give 0.
double thumbnail_time(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes no "+"; a sign after it would be a second sign.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return 0.0;
  }
  double value = 0.0;
  const char* end = digits.data() + digits.size();
  auto [at, error] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // Stopping before the end means that text follows the number, and then the number is not used
  // either.
  if (error != std::errc() || at != end) return 0.0;
  return value;
}

tavmir_async::Task<void> MediaActorHandle::resolve_medias(std::string project_id, std::filesystem::path project_path) const {
  // Copied into the coroutine, so that waiting for room in the queue does not depend on this
  // handle.
  auto sender = sender_;
  ResolveMedias request{std::move(project_id), std::move(project_path)};
  co_await sender.send(std::move(request));
}

bool MediaActorHandle::accepts(const resource::ResourceRequest& request) const {
  return resources::media_resource(request.tag).has_value();
}

tavmir_async::Task<resource::ResourceResponse> MediaActorHandle::handle(resource::ResourceRequest request) const {
  // The handle's parts are copied: the answer may outlive the caller's reference.
  auto store = store_;
  auto tasks = tasks_;
  // Read before the request is moved into one of the handlers. On the path to the error below
  // nothing has moved it, so its tag can still be named there.
  const auto which = resources::media_resource(request.tag);
  if (which == resources::MediaResource::Waveform) co_return co_await serve_waveform(std::move(request), store, tasks);
  if (which == resources::MediaResource::Thumbnail) {
    co_return co_await serve_thumbnail(std::move(request), store, tasks);
  }
  if (which == resources::MediaResource::TakeThumbnail) {
    co_return co_await serve_take_thumbnail(std::move(request), store, tasks);
  }
  throw resource::ResourceError::bad_request("Unhandled service request: " + request.tag);
}

// The steps build on each other: media are copied from the store, matched with files, and the
// resulting commands sent. Then interrupted takes are ended, media still being recorded are taken
// off the repair list, and the rest are repaired once their locations show in the store. A missing
// project or folder throws before any command is sent.
tavmir_async::Task<void> resolve_project_medias(ResolveMedias request, tavmir_store::manager::StoreManager store,
                                                command::CommandActorHandle commands,
                                                recovery::RecoveryActorHandle recovery,
                                                const tavmir::util::wait::WaitClock& clock) {
  const std::string project_id = request.project_id;
  tavmir_log::info(kLogTarget, "Resolving medias for project: {}", project_id);
  std::vector<tavmir_store::Media> medias;
  {
    auto guard = co_await store.state().read();
    const auto& projects = guard->root.projects;
    auto project = projects.find(project_id);
    if (project == projects.end()) throw tavmir::Error("Project not found for media resolution");
    // Copied under the guard, which is released before the search of the folder begins.
    for (const auto& [id, media] : project->second.medias) medias.push_back(media);
  }
  const std::filesystem::path folder = request.project_path / "medias";
  std::error_code ec;
  // The error code form does not throw: a folder that cannot be examined is treated as missing and
  // gets the error below.
  if (!std::filesystem::is_directory(folder, ec)) {
    throw tavmir::Error("Medias folder not found in path: " + tavmir::utf8::to_lossy(folder.native()));
  }
  tavmir_log::info(kLogTarget, "Found {} medias, mapping locations", medias.size());
  // The search reads the disk, so it runs on a blocking thread with its own copies of the id, the
  // folder and the media.
  auto job = tavmir_async::spawn_blocking([project_id, folder, medias = std::move(medias)]() mutable {
    return find_media_files(project_id, folder, std::move(medias));
  });
  FoundMediaFiles found = co_await job.join();
  // Sent one by one in the order found, ahead of the wait below, which watches the store for
  // locations.
  for (auto& command : found.commands) co_await commands.send(std::move(command));
  co_await end_interrupted_takes(project_id, folder, store, commands);
  // A take that a recording still writes (or finishes) is no interrupted one: repaired now,
  // its files would end where the repair read them.
  auto live_of = [project_id](const tavmir_store::store::Store& state) {
    std::set<std::string> live;
    const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
    if (project == nullptr) return live;
    for (const auto& scope : tavmir_store::live_takes(state.root, project_id)) {
      const tavmir_store::Take* take = tavmir_store::get_take(*project, scope.scene_id, scope.take_id);
      if (take == nullptr) continue;
      for (const auto& [clip_id, clip] : take->clips) live.insert(clip.media);
    }
    return live;
  };
  const auto view = store.view();
  // Read after the search and the sends, not with the media at the top, so that a recording begun
  // in the meantime is seen as well.
  const std::set<std::string> live = co_await view.read_with(live_of);
  std::erase_if(found.to_recover, [&live](const std::string& media_id) {
    if (!live.contains(media_id)) return false;
    tavmir_log::info(kLogTarget, "Media {} is being recorded, leaving it to its recording", media_id);
    return true;
  });
  if (found.to_recover.empty()) co_return;

  tavmir_log::warn(kLogTarget, "Found {} corrupted medias, attempting recovery...", found.to_recover.size());
  // A copy for the condition, which is moved into the wait; the original list is still needed to
  // start the recoveries.
  const std::vector<std::string> waiting = found.to_recover;
  // Gives no value while the project, one of the media or one of the locations is missing, and
  // true once all are there. It captures by value and so stands on its own while it is being
  // waited on.
  tavmir::util::wait::Condition<bool> located = [project_id, waiting](const tavmir_store::store::Store& state) -> std::optional<bool> {
    auto project = state.root.projects.find(project_id);
    if (project == state.root.projects.end()) return std::nullopt;
    for (const auto& id : waiting) {
      auto media = project->second.medias.find(id);
      if (media == project->second.medias.end() || !media->second.location) return std::nullopt;
    }
    return true;
  };
  std::optional<tavmir::Error> timed_out;
  try {
    co_await tavmir::util::wait::wait_for_condition<bool>(store, kLocationWait, std::move(located), clock);
  } catch (const std::exception&) {
    // Only kept here and logged afterwards. The wait is a courtesy to the repair, not a condition
    // for it: when it fails, the recoveries below are started all the same.
    timed_out = tavmir::Error::from_current();
  }
  if (timed_out) {
    tavmir_log::error(kLogTarget, "Error while waiting for medias to be resolved: {}", timed_out->alternate_form());
  }
  // Each start is awaited before the next, in the order of the list.
  for (const auto& media_id : found.to_recover) co_await recovery.start_recovery(project_id, media_id);
}

// Starts the resolving loop detached and returns the handle that feeds it. The clock is passed on
// by reference and used by the loop as long as it runs, so it must outlive the actor.
MediaActorHandle spawn(tavmir_store::manager::StoreManager store, task::TaskActorHandle tasks,
                       recovery::RecoveryActorHandle recovery, command::CommandActorHandle commands,
                       const tavmir::util::wait::WaitClock& clock) {
  auto [tx, rx] = tavmir_async::mpsc::channel<ResolveMedias>(kMediaQueueCapacity);
  // The store is copied into the loop here because the handle takes the original on the next line.
  tavmir_async::spawn(run_media_actor(std::move(rx), store, std::move(commands), std::move(recovery), clock)).detach();
  return MediaActorHandle(std::move(store), std::move(tasks), std::move(tx));
}

}  // namespace tavmir::process::main::runtime::actors::media

/*
 * Carries an export from its command to its final notification. An export method copies the
 * project out of the store, and start_export then creates the task request, shows the notification
 * and spawns a detached runner, with a progress forwarder beside it when the export reports
 * progress. The runner awaits the worker, stops the forwarder and writes the final state. The two
 * share a stop flag, which must be set and the forwarder joined before that last update.
 * RunningExports maps each request id to a token that is cancelled once the worker has answered,
 * and end_exports waits on those tokens at shutdown.
 */
#include "process/main/runtime/actors/export/actor.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "effempeg/effempeg.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "tasks/drive_faults.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_analytics/analytics.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/select.hpp"
#include "tavmir_base/drive_fault.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store/project/timeline/resolve.hpp"

namespace tavmir::process::main::runtime::actors::export_ {

namespace {

namespace fs = std::filesystem;
namespace tasks = tavmir::tasks;
using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using tavmir_store::NotificationKind;

// The texts and commands of one of the four exports.
struct ExportText {
  // Appended to nothing and thrown as it stands by copy_project, while the texts ending in a colon
  // are prefixes for an error's own text.
  const char* not_found;
  const char* run_failed;
  const char* final_failed;
  const char* progress_failed;
  const char* updates_closed;
  const char* invalid_total;    // video only
  const char* invalid_progress;
  const char* title;
  const char* success_title;
  const char* usage;            // none: the developer export
  const char* what;             // what a failure's description says could not be exported
};

// The four tables have static storage because the detached coroutines keep a pointer to one of
// them long after the export call has returned.
const ExportText kVideoText{"Project not found for export video command",
                            "Failed to run export video task: ",
                            "Failed to update export video notification: ",
                            "Failed to update export video notification progress: ",
                            "Export video task updates channel closed",
                            "Received invalid total time for export video task update",
                            "Received invalid progress for export video task update",
                            "Exporting video...",
                            "Export complete",
                            "project.export_video",
                            "video"};
// The total-time text is null because only the video's progress is worked out from a time and a
// total; timeline and recordings updates carry a ready share.
const ExportText kTimelineText{"Project not found for export timeline command",
                               "Failed to run export timeline task: ",
                               "Failed to update export timeline notification: ",
                               "Failed to update export timeline notification progress: ",
                               "Export timeline task updates channel closed",
                               nullptr,
                               "Received invalid progress for export timeline task update",
                               "Exporting timeline...",
                               "Export complete",
                               "project.export_timeline",
                               "timeline"};
const ExportText kRecordingsText{"Project not found for export recordings command",
                                 "Failed to run export recordings task: ",
                                 "Failed to update export recordings notification: ",
                                 "Failed to update export recordings notification progress: ",
                                 "Export recordings task updates channel closed",
                                 nullptr,
                                 "Received invalid progress for export recordings task update",
                                 "Exporting recordings...",
                                 "Export complete",
                                 "project.export_recordings",
                                 "recordings"};
// The progress texts may be null because start_export spawns no forwarder for this export, and the
// null usage name turns usage() into a no-op. Giving this export progress means filling them in
// first.
const ExportText kDevText{"Project not found for dev render timeline export command",
                          "Failed to run dev render timeline export task: ",
                          "Failed to update dev render timeline export notification: ",
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          "Exporting render timeline (dev)...",
                          "Render timeline export complete",
                          nullptr,
                          "render timeline"};

// Joins the two parts with a dot: "project.export_video" and "started" are captured as
// "project.export_video.started".
void usage(const ExportText& text, const char* what) {
  if (text.usage != nullptr) tavmir_analytics::capture(std::string(text.usage) + "." + what);
}

GenericCommand bare_command(CommandKind kind) {
  GenericCommand command;
  command.kind = std::move(kind);
  return command;
}

// Serves log lines and also the path inside the notification's open command, so a change here
// alters what that button opens.
std::string path_text(const fs::path& path) { return tavmir::utf8::to_lossy(path.native()); }

// The progress fraction of an update, or none after a line saying why it is skipped.
std::optional<double> progress_of(const tasks::export_video::ExportVideoTaskUpdate& update, const ExportText& text) {
  // Throws std::bad_variant_access for an update that is not Progress; the forwarder catches it,
  // logs it and goes on with the next update.
  const auto& p = std::get<tasks::export_video::ExportVideoTaskUpdate::Progress>(update.value);
  // Written as a negated comparison so that NaN is rejected together with zero and negative
  // totals. An infinite total passes here and is caught by the finite check below.
  if (!(p.total_time > 0)) {
    tavmir_log::warn(kExportActorTarget, "{}", text.invalid_total);
    return std::nullopt;
  }
  // A value that is not finite would be written as null and spoil the store's snapshot.
  if (!std::isfinite(p.time) || !std::isfinite(p.total_time)) {
    tavmir_log::warn(kExportActorTarget, "{}", text.invalid_progress);
    return std::nullopt;
  }
  // A time of 30 in a total of 120 gives 0.25.
  return p.time / p.total_time;
}

// Shared by the update types whose Progress has a percentage. The value is passed on unscaled, so
// it has to be on the same scale as the video's time divided by total.
template <class U>
std::optional<double> percentage_of(const U& update, const ExportText& text) {
  const double share = std::get<typename U::Progress>(update.value).percentage;
  if (!std::isfinite(share)) {
    tavmir_log::warn(kExportActorTarget, "{}", text.invalid_progress);
    return std::nullopt;
  }
  return share;
}

// The overload is picked by the update type of the task K in forward_export_progress; a new export
// with progress needs one of its own.
std::optional<double> progress_of(const tasks::export_timeline::ExportTimelineTaskUpdate& update, const ExportText& text) {
  return percentage_of(update, text);
}
std::optional<double> progress_of(const tasks::export_recordings::ExportRecordingsTaskUpdate& update,
                                  const ExportText& text) {
  return percentage_of(update, text);
}

// Set by the runner and read by the forwarder. It is held through a shared_ptr because both
// coroutines outlive the start_export call that creates it.
struct Stop {
  std::atomic<bool> stopped{false};
};

// Runs until the updates channel fails or the stop flag is seen. An update that cannot be read or
// has no usable progress is skipped, and none of these failures reaches the export itself.
template <class K>
tavmir_async::Task<void> forward_export_progress(tavmir_async::broadcast::Receiver<tavmir_task::TaskUpdatePtr> updates,
                                                 std::string notification_id, command::CommandActorHandle commands,
                                                 std::shared_ptr<Stop> stop, const ExportText* text) {
  for (;;) {
    tavmir_task::TaskUpdatePtr update;
    try {
      // Any exception from recv ends the forwarder, not just that one update.
      update = co_await updates.recv();
    } catch (const std::exception&) {
      tavmir_log::info(kExportActorTarget, "{}", text->updates_closed);
      co_return;
    }
    // Checked after the wait, not before it, so an update that arrives once the runner has set the
    // flag is dropped instead of being shown.
    if (stop->stopped.load()) co_return;  // the final state is on its way
    std::optional<double> progress;
    try {
      progress = progress_of(tavmir_task::downcast_update<K>(std::move(update)), *text);
    } catch (const std::exception&) {
      tavmir_log::warn(kExportActorTarget, "{}{}", text->progress_failed, tavmir::Error::from_current().alternate_form());
      continue;
    }
    if (!progress) continue;
    notification::NotificationChanges changes;
    changes.progress = std::optional<double>(*progress);
    changes.description = std::optional<std::string>();
    std::optional<tavmir::Error> failure;
    try {
      co_await notification::update_notification(commands, notification_id, std::move(changes));
    } catch (const std::exception&) {
      // A failed notification update is logged and the loop goes on, so one lost step does not end
      // the progress display.
      failure = tavmir::Error::from_current();
    }
    if (failure) tavmir_log::warn(kExportActorTarget, "{}{}", text->progress_failed, failure->alternate_form());
  }
}

// The result's folder for the open action; the requested path when the result has none.
template <class R>
fs::path opened_path(const R& result, const fs::path& requested) {
  // Decided at compile time by whether the result type has a member called export_dir. Renaming
  // that member would still compile and quietly switch the open action to the requested path.
  if constexpr (requires { result.export_dir; }) {
    return result.export_dir;
  } else {
    return requested;
  }
}

// Takes the export out of the ones under way once its worker has answered, however the
// runner ends.
struct Answered {
  // Null means disarmed: start_export resets it once the runner is about to take over, and the
  // destructor then does nothing.
  std::shared_ptr<RunningExports> running;
  tavmir_task::TaskRequestId id;
  ~Answered() {
    if (!running) return;
    std::optional<tavmir_async::CancellationToken> answered;
    {
      // The token is copied and its entry erased under the lock, but cancelled only after the lock
      // is released, so whatever the cancellation wakes can take the same mutex. An id that is no
      // longer in the map is ignored.
      std::lock_guard lock(running->mutex);
      if (auto found = running->answered.find(id); found != running->answered.end()) {
        answered = found->second;
        running->answered.erase(found);
      }
    }
    if (answered) answered->cancel();
  }
};

// The detached second half of an export: it awaits the worker, cleans up after a crash, ends the
// forwarder and writes the final notification. Nobody awaits it, so the outcome is reported only
// through the notification, the log and the usage events.
template <class K>
tavmir_async::Task<void> run_export(const task::TaskActorHandle& tasks, tavmir_task::SharedTaskRequest request,
                                    fs::path requested, std::string notification_id,
                                    command::CommandActorHandle commands,
                                    std::optional<tavmir_async::JoinHandle<void>> forwarder, std::shared_ptr<Stop> stop,
                                    const ExportText* text, bool opens_folder, std::shared_ptr<RunningExports> running) {
  std::shared_ptr<const typename K::Result> result;
  std::optional<tavmir::Error> failure;
  bool cancelled = false;
  std::optional<std::string> described;
  {
    // The id is read before the request is moved into run below. The enclosing braces end this
    // guard's life as soon as the worker has answered, so end_exports does not also wait for the
    // sweep, the forwarder or the final notification.
    Answered answered{std::move(running), request->id};
    try {
      result = co_await tasks.run<K>(std::move(request));
    } catch (const std::exception&) {
      failure = tavmir::Error::from_current();
    }
  }
  if (failure) {
    // Null when the error did not come from the task itself; such a failure is never treated as
    // cancelled or crashed and gets no description.
    const auto* task_failure = failure->find<tavmir_task::TaskFailure>();
    cancelled = task_failure != nullptr &&
                std::holds_alternative<tavmir_task::TaskError::Cancelled>(task_failure->error().value);
    // A worker that died while it wrote left its hidden file beside the path: the video's
    // in the path's folder, the others' in the folder they made inside the chosen one.
    constexpr bool kVideo = std::is_same_v<K, tasks::export_video::ExportVideoTask>;
    // The developer export is in neither group, so the whole sweep is discarded at compile time
    // for it.
    constexpr bool kInFolders = std::is_same_v<K, tasks::export_recordings::ExportRecordingsTask> ||
                                std::is_same_v<K, tasks::export_timeline::ExportTimelineTask>;
    if constexpr (kVideo || kInFolders) {
      // Only a crashed worker leads to a sweep; a cancelled task or one that reported an error
      // does not.
      if (task_failure != nullptr && std::holds_alternative<tavmir_task::TaskError::Crashed>(task_failure->error().value)) {
        // For a video requested as /a/film.mp4 the folder swept is /a; for recordings or a
        // timeline requested in /a/out it is /a/out itself.
        const fs::path folder = kVideo ? requested.parent_path() : requested;
        // Directory work can block, so it runs through spawn_blocking while this coroutine waits
        // without holding up the runtime. The folder is captured by value for the other thread.
        auto sweep = tavmir_async::spawn_blocking([folder] {
          return kVideo ? effempeg::format::remove_abandoned_outputs(folder) : tasks::remove_abandoned_exports(folder);
        });
        const std::size_t removed = co_await sweep.join();
        if (removed > 0) tavmir_log::info(kExportActorTarget, "Removed {} unfinished export files", removed);
      }
    }
    // What the drive did, in the body's words (its failure's message starts with it).
    if (task_failure != nullptr) {
      // Only the Other alternative carries a message to search. When no drive fault is found in
      // it, the description stays empty and the details go to the log alone.
      if (const auto* other = std::get_if<tavmir_task::TaskError::Other>(&task_failure->error().value)) {
        if (const auto fault = tavmir::drive_fault_in_message(other->value)) {
          described = fmt::format("The {} could not be exported. {}.", text->what, tavmir::drive_fault_text(*fault));
        }
      }
    }
  }
  // No progress after the final state: the forwarder stops and ends before it is sent.
  stop->stopped.store(true);
  // Joining after the flag is set fixes the order: a progress update already being sent finishes
  // before the final one starts. Without the join it could land later and put a progress bar back
  // on a finished export.
  if (forwarder) co_await forwarder->join();

  notification::NotificationChanges changes;
  // Progress and description are assigned empty values explicitly instead of being left as
  // constructed. Success keeps both empty; a failure may put the drive fault's text in the
  // description below.
  changes.progress = std::optional<double>();
  changes.description = std::optional<std::string>();
  if (result) {
    const fs::path opened = opened_path(*result, requested);
    // Timeline and recordings exports produce a folder and open it; the video and developer
    // exports produce a file and open the folder around it.
    CommandKind open = opens_folder ? CommandKind(CommandKind::RequestOpenFolder{path_text(opened)})
                                    : CommandKind(CommandKind::RequestOpenFileInFolder{path_text(opened)});
    tavmir_store::NotificationAction action;
    action.label = "Open in Explorer";
    action.command = tavmir_serde::Box<GenericCommand>(bare_command(std::move(open)));
    action.delete_ = true;
    usage(*text, "succeeded");
    changes.title = text->success_title;
    changes.kind = NotificationKind::Success;
    std::vector<tavmir_store::NotificationAction> actions;
    actions.push_back(std::move(action));
    changes.actions = std::move(actions);
  } else {
    // Dereferences failure, which relies on run either returning a result or throwing; a null
    // result without an exception would break that rule.
    tavmir_log::error(kExportActorTarget, "{}{}", text->run_failed, failure->alternate_form());
    usage(*text, "failed");
    // A cancelled export shares the failure path: it is logged as an error, counted as failed and
    // shown with the Failure kind. Only the title tells the two apart.
    changes.title = cancelled ? "Export cancelled" : "Export failed";
    changes.description = std::move(described);
    changes.kind = NotificationKind::Failure;
  }
  std::optional<tavmir::Error> unsent;
  try {
    co_await notification::update_notification(commands, notification_id, std::move(changes));
  } catch (const std::exception&) {
    // The export is already over at this point, so a notification that cannot be updated is only
    // logged.
    unsent = tavmir::Error::from_current();
  }
  if (unsent) tavmir_log::warn(kExportActorTarget, "{}{}", text->final_failed, unsent->alternate_form());
}

// The part of the store an export needs, held by value so that no lock has to stay open while the
// export runs.
struct ProjectCopy {
  tavmir_store::Project project;
  tavmir_store::VideoEncoderKind encoder{};
};

tavmir_async::Task<ProjectCopy> copy_project(const tavmir_store::manager::StoreManager& store,
                                             const std::string& project_id, const ExportText& text) {
  // The read guard lives until the copy is returned. The export then works on that snapshot, and
  // edits made to the project afterwards do not change its output.
  auto guard = co_await store.state().read();
  auto found = guard->root.projects.find(project_id);
  if (found == guard->root.projects.end()) throw tavmir::Error(text.not_found);
  co_return ProjectCopy{found->second, guard->root.settings.preferred_video_encoder};
}

}  // namespace

bool has_clip(const tavmir_store::Project& project) {
  // Looks at the resolved timeline, not the raw project. One non-empty video or audio track is
  // enough; layers whose tracks are all empty count as no clip.
  const auto resolved = tavmir_store::store::project::timeline::resolve::resolve(project);
  auto placed = [](const auto& layers) {
    for (const auto& [kind, tracks] : layers) {
      for (const auto& track : tracks) {
        if (!track.empty()) return true;
      }
    }
    return false;
  };
  return placed(resolved.video_layers) || placed(resolved.audio_layers);
}

// Never returns normally: callers rely on the throw to skip the rest of their start. The
// notification is created first so that the user sees the reason, and if creating it fails, that
// error is thrown instead.
tavmir_async::Task<void> refuse_without_clip(const command::CommandActorHandle& commands, std::string what) {
  notification::NewNotification shown;
  shown.title = "Export failed";
  shown.description = "The " + what + " could not be exported. There is no clip on the timeline.";
  shown.kind = NotificationKind::Failure;
  shown.foreground = true;
  shown.closeable = true;
  co_await notification::create_notification(commands, std::move(shown));
  throw tavmir::Error("Requested to export the " + what + " of a timeline without a clip");
}

std::int32_t cancel_command_id(tavmir_task::TaskRequestId id) {
  // The cancel commands are given a 32-bit signed id, so 2147483647 still passes and 2147483648
  // throws instead of wrapping to a number that could name another task.
  if (id > static_cast<tavmir_task::TaskRequestId>(std::numeric_limits<std::int32_t>::max())) {
    throw tavmir::Error("out of range integral type conversion attempted");
  }
  return static_cast<std::int32_t>(id);
}

namespace {

// Steps 4 to 11 of a start: request, subscription, cancel command, notification, tasks.
template <class K, class CancelKind>
tavmir_async::Task<void> start_export(const task::TaskActorHandle& tasks, command::CommandActorHandle commands,
                                      typename K::Args args, fs::path requested, const ExportText* text,
                                      bool opens_folder, bool with_progress, std::shared_ptr<RunningExports> running) {
  auto request = co_await tasks.create_request<K>(std::move(args), tavmir_task::TaskPriority::High);
  {
    std::lock_guard lock(running->mutex);
    // Registered before the first step that can fail and before the task runs, so that end_exports
    // can already find this export.
    running->answered.emplace(request->id, tavmir_async::CancellationToken{});
  }
  // Until the runner has it, a failure here takes it out again.
  Answered unstarted{running, request->id};
  std::optional<tavmir_async::broadcast::Receiver<tavmir_task::TaskUpdatePtr>> updates;
  std::vector<tavmir_store::NotificationAction> actions;
  if (with_progress) {
    // Subscribed before the runner is spawned, so no update of the run can come ahead of the
    // subscription.
    updates.emplace(co_await tasks.subscribe_task_updates(request->id));
    // May throw for an id that is too large. It comes before the notification is created, so such
    // a failure leaves no orphaned notification, and the guard above removes the entry.
    const std::int32_t cancel_id = cancel_command_id(request->id);
    if constexpr (!std::is_same_v<CancelKind, void>) {
      tavmir_store::NotificationAction cancel;
      cancel.label = "Cancel";
      cancel.command = tavmir_serde::Box<GenericCommand>(bare_command(CancelKind{cancel_id}));
      actions.push_back(std::move(cancel));
    }
  }
  notification::NewNotification shown;
  shown.title = text->title;
  shown.kind = NotificationKind::Info;
  if (with_progress) shown.progress = 0.0;
  shown.foreground = true;
  shown.closeable = true;
  shown.actions = std::move(actions);
  // Both coroutines address the notification by this id, so it has to exist before either is
  // spawned.
  std::string id = co_await notification::create_notification(commands, std::move(shown));
  auto stop = std::make_shared<Stop>();
  std::optional<tavmir_async::JoinHandle<void>> forwarder;
  // A void CancelKind drops this branch at compile time, so the forwarder is not instantiated for
  // a task type that has no progress_of overload.
  if constexpr (!std::is_same_v<CancelKind, void>) {
    if (updates) {
      // The id and the command handle are copied here because the runner takes the originals by
      // move just below; the forwarder must therefore be spawned first.
      forwarder.emplace(tavmir_async::spawn(forward_export_progress<K>(std::move(*updates), id, commands, stop, text)));
    }
  }
  // Disarms the guard. From here the runner's own Answered is responsible for the entry; leaving
  // this one armed would mark the export as answered when this function returns, while its worker
  // is still busy.
  unstarted.running.reset();
  // Detached, so the export call completes once the export has started, not when it has finished.
  tavmir_async::spawn(run_export<K>(tasks, std::move(request), std::move(requested), std::move(id), std::move(commands),
                                    std::move(forwarder), stop, text, opens_folder, std::move(running)))
      .detach();
}

}  // namespace

tavmir_async::Task<void> ExportActorHandle::export_video(std::string project_id, fs::path output) const {
  tavmir_log::info(kExportActorTarget, "Starting video export for project {} in path {}", project_id, path_text(output));
  // Counted before the project is looked up, so a start that is refused below is counted as well.
  usage(kVideoText, "started");
  ProjectCopy copy = co_await copy_project(store_, project_id, kVideoText);
  // The refusal throws, so the code after this line runs only for a project with a clip.
  if (!has_clip(copy.project)) co_await refuse_without_clip(commands_, "video");
  tasks::export_video::ExportVideoTaskArgs args;
  args.project = std::move(copy.project);
  // Copied, not moved, because the same path is handed to start_export below for the open action
  // and the crash sweep.
  args.output_path = output;
  args.preferred_video_encoder = copy.encoder;
  co_await start_export<tasks::export_video::ExportVideoTask, CommandKind::RequestProjectExportVideoCancel>(
      *task, commands_, std::move(args), std::move(output), &kVideoText, false, true, running_);
}

tavmir_async::Task<void> ExportActorHandle::export_timeline(std::string project_id, fs::path output_dir,
                                                            tavmir_store::ExportTimelineOptions options) const {
  tavmir_log::info(kExportActorTarget, "Starting timeline export for project {} in path {} with options {}", project_id,
                   path_text(output_dir), tavmir_serde::to_text(options));
  usage(kTimelineText, "started");
  ProjectCopy copy = co_await copy_project(store_, project_id, kTimelineText);
  if (!has_clip(copy.project)) co_await refuse_without_clip(commands_, "timeline");
  tasks::export_timeline::ExportTimelineTaskArgs args;
  args.project = std::move(copy.project);
  args.output_dir = output_dir;
  // The two flags choose opening the result as a folder and showing progress with a Cancel button.
  co_await start_export<tasks::export_timeline::ExportTimelineTask, CommandKind::RequestProjectExportTimelineCancel>(
      *task, commands_, std::move(args), std::move(output_dir), &kTimelineText, true, true, running_);
}

tavmir_async::Task<void> ExportActorHandle::export_recordings(std::string project_id, fs::path output_dir,
                                                              tavmir_store::ExportRecordingsOptions options) const {
  tavmir_log::info(kExportActorTarget, "Starting recordings export for project {} in path {} with options {}",
                   project_id, path_text(output_dir), tavmir_serde::to_text(options));
  usage(kRecordingsText, "started");
  ProjectCopy copy = co_await copy_project(store_, project_id, kRecordingsText);
  // No clip is required here, unlike the video and timeline exports: recordings can be exported
  // from a project whose timeline is empty.
  tasks::export_recordings::ExportRecordingsTaskArgs args;
  args.project = std::move(copy.project);
  args.output_dir = output_dir;
  args.options = std::move(options);
  args.preferred_video_encoder = copy.encoder;
  co_await start_export<tasks::export_recordings::ExportRecordingsTask,
                        CommandKind::RequestProjectExportRecordingsCancel>(
      *task, commands_, std::move(args), std::move(output_dir), &kRecordingsText, true, true, running_);
}

tavmir_async::Task<void> ExportActorHandle::dev_export_render_timeline(std::string project_id, fs::path output) const {
  tavmir_log::info(kExportActorTarget, "Starting dev render timeline export for project {} in path {}", project_id,
                   path_text(output));
  ProjectCopy copy = co_await copy_project(store_, project_id, kDevText);
  tasks::dev_export_render_timeline::DevExportRenderTimelineTaskArgs args;
  args.project = std::move(copy.project);
  args.output_path = output;
  // With void and no progress there is no subscription, Cancel button or forwarder. The export is
  // still registered in running_, so end_exports covers it too.
  co_await start_export<tasks::dev_export_render_timeline::DevExportRenderTimelineTask, void>(
      *task, commands_, std::move(args), std::move(output), &kDevText, false, false, running_);
}

tavmir_async::Task<void> ExportActorHandle::end_exports(tavmir_async::Duration limit) const {
  std::vector<std::pair<tavmir_task::TaskRequestId, tavmir_async::CancellationToken>> running;
  {
    std::lock_guard lock(running_->mutex);
    // Works on a copy because the lock must not be held across the awaits below: a finishing
    // export needs the same mutex to remove its entry. Exports registered after this copy are not
    // waited for.
    running.assign(running_->answered.begin(), running_->answered.end());
  }
  if (running.empty()) co_return;
  tavmir_log::info(kExportActorTarget, "Ending the exports under way: {}", running.size());
  // All cancellations are requested before any waiting starts, so the exports wind down side by
  // side and not one after another.
  for (const auto& [id, answered] : running) {
    std::optional<tavmir::Error> unsent;
    try {
      co_await task->cancel_task(id);
    } catch (...) {
      // One request that fails is logged and the others are still sent; the wait below includes
      // this export all the same.
      unsent = tavmir::Error::from_current();
    }
    if (unsent) tavmir_log::error(kExportActorTarget, "Failed to end the export {}: {:#}", id, *unsent);
  }
  // One deadline for all exports together. With a limit of 5 seconds, a first export that takes 3
  // leaves 2 for the next.
  const auto until = tavmir_async::Clock::now() + limit;
  for (const auto& [id, answered] : running) {
    const auto left = until - tavmir_async::Clock::now();
    bool in_time = left > tavmir_async::Duration::zero();
    if (in_time) {
      using tavmir_async::branch;
      // Whichever comes first wins: the token that Answered cancels when the worker has answered,
      // or the rest of the shared time.
      auto next = co_await tavmir_async::select(branch<"answered">(answered.cancelled_op()),
                                                branch<"limit">(tavmir_async::sleep_op(left)));
      in_time = next.is<"answered">();
    }
    if (!in_time) {
      // Running out of time is not an error: the wait moves on, so the call as a whole stays
      // bounded by the limit.
      tavmir_log::warn(kExportActorTarget, "The export {} did not end in time: it ends with its worker", id);
    }
  }
}

ExportActorHandle new_handle(command::CommandActorHandle commands, const tavmir_store::manager::StoreManager& store,
                             const task::TaskActorHandle& task, command::CommandActorHandle) {
  // Each call puts its own copy of the task handle behind a shared_ptr, so the new handle does not
  // depend on the lifetime of the caller's reference.
  return ExportActorHandle(std::make_shared<const task::TaskActorHandle>(task), store, std::move(commands));
}

}  // namespace tavmir::process::main::runtime::actors::export_

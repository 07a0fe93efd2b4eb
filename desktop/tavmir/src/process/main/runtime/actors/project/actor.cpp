#include "process/main/runtime/actors/project/actor.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/dialogs.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_builder.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store_persistence/project.hpp"

namespace tavmir::process::main::runtime::actors::project {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::Scope;
using tavmir_store_persistence::project::Changes;

std::string outcome_debug(const MetadataOutcome& outcome) {
  if (const auto* value = std::get_if<ProjectMetadata>(&outcome)) return "Ok(" + debug_string(*value) + ")";
  return "Err(" + std::get<tavmir::Error>(outcome).alternate_form() + ")";
}

std::string outcome_debug(const DoneOutcome& outcome) {
  return outcome ? "Err(" + outcome->alternate_form() + ")" : std::string("Ok(())");
}

template <class Outcome>
tavmir::Error reply_error(const Outcome& undelivered, bool success) {
  return tavmir::Error((success ? "Failed to send reply to project actor: " : "Failed to send reply to project actor ") +
                       outcome_debug(undelivered));
}

}  // namespace

Scope project_scope(std::string project_id) {
  return Scope::Project{tavmir_store::ProjectScope{std::move(project_id)}};
}

tavmir::Error reply_send_error(const MetadataOutcome& undelivered) {
  return reply_error(undelivered, undelivered.index() == 0);
}

tavmir::Error reply_send_error(const DoneOutcome& undelivered) { return reply_error(undelivered, !undelivered); }

std::string local_bundle_name(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
  return std::string(buf, n);
}

ProjectActor::ProjectActor(command::CommandActorHandle commands, RequestSender self,
                           tavmir_store::manager::StoreManager store, SharedProjects projects,
                           RequestReceiver requests, tavmir_store::manager::UpdateReceiver updates,
                           ProjectActorOptions options)
    : commands_(std::move(commands)),
      self_(std::move(self)),
      store_(std::move(store)),
      projects_(std::move(projects)),
      requests_(std::move(requests)),
      updates_(std::move(updates)),
      options_(std::move(options)) {}

tavmir_store::store::IdGenerator& ProjectActor::ids() {
  const auto& ids = store_.environment().ids;
  return ids ? *ids : *tavmir_store::store::Environment::system().ids;
}

std::string ProjectActor::bundle_base_name() const {
  const auto& clock = options_.clock ? options_.clock : store_.environment().clock;
  return local_bundle_name(clock ? clock->now() : std::chrono::system_clock::now());
}

tavmir_async::Task<void> ProjectActor::run() {
  tavmir_async::Interval interval(options_.auto_save_period);
  for (;;) {
    enum class Next { Request, Update, Tick, Lagged, Closed } next = Next::Tick;
    std::optional<ProjectActorRequest> request;
    std::optional<tavmir_store::manager::StoreUpdate> update;
    std::uint64_t missed = 0;
    std::string closed_text;
    bool requests_closed = false;
    try {
      auto ready = co_await tavmir_async::select(tavmir_async::branch<"request">(requests_.recv_op()),
                                                 tavmir_async::branch<"update">(updates_.recv_op()),
                                                 tavmir_async::branch<"tick">(interval.tick_op()));
      if (auto* received = ready.get_if<"request">()) {
        request = std::move(*received);
        requests_closed = !request;
        next = Next::Request;
      } else if (auto* received = ready.get_if<"update">()) {
        update = std::move(*received);
        next = Next::Update;
      }
    } catch (const tavmir_async::Lagged& lagged) {
      next = Next::Lagged;
      missed = lagged.missed();
    } catch (const tavmir_async::ChannelClosed& e) {
      next = Next::Closed;
      closed_text = e.what();
    }
    if (requests_closed) co_return;

    std::optional<tavmir::Error> failed;
    const char* what = "";
    try {
      switch (next) {
        case Next::Request:
          enqueue(std::move(*request));
          break;
        case Next::Update:
          what = "Failed to handle store update: ";
          co_await handle_store_update(std::move(*update));
          break;
        case Next::Tick:
          what = "Failed to handle auto save interval: ";
          co_await auto_save_tick();
          break;
        case Next::Lagged:
          tavmir_log::warn(kLogTarget, "Project actor lagged store updates: {}", missed);
          // The lost stretch may hold changes of any open project: the next tick saves them all.
          what = "Failed to handle store update: ";
          co_await handle_lag();
          break;
        case Next::Closed:
          tavmir_log::error(kLogTarget, "Failed to receive store update: {}", closed_text);
          co_return;
      }
    } catch (...) {
      failed = tavmir::Error::from_current();
    }
    if (failed) tavmir_log::error(kLogTarget, "{}{:#}", what, *failed);
  }
}

namespace {

// The lane of a request: the project it is about, by id, else the path it names; a new
// project has a lane of its own.
std::string lane_of(const ProjectActorRequest& request, std::uint64_t fresh) {
  auto by = [](const std::optional<std::string>& id, const std::optional<std::filesystem::path>& path) {
    if (path) return "path:" + path->lexically_normal().string();
    return "project:" + id.value_or("");
  };
  switch (request.value.index()) {
    case 0:
      return "new:" + std::to_string(fresh);
    case 1:
      return "path:" + std::get<1>(request.value).project_path.lexically_normal().string();
    case 2: {
      const auto& r = std::get<2>(request.value);
      return by(r.project_id, r.project_path);
    }
    case 3: {
      // The closing mark goes to the id: with one, the request keeps its place among that
      // project's requests.
      const auto& r = std::get<3>(request.value);
      return r.project_id ? "project:" + *r.project_id : by(r.project_id, r.project_path);
    }
    case 4:
      return "project:" + std::get<4>(request.value).project_id;
    case 5:
      return "project:" + std::get<5>(request.value).project_id;
    case 6:
      return "project:" + std::get<6>(request.value).project_id;
    default:
      // A wait for the closes holds up no project.
      return "new:" + std::to_string(fresh);
  }
}

}  // namespace

void ProjectActor::enqueue(ProjectActorRequest request) {
  bool start = false;
  std::string lane;
  {
    std::lock_guard lock(mutex_);
    if (auto* close = std::get_if<ProjectActorRequest::Close>(&request.value)) {
      // One close of a project at a time: a second one while the first is queued or under
      // way gets the first's outcome, rather than closing a project that has gone.
      auto [under_way, first] = closes_.try_emplace(close->project_id);
      if (!first) {
        under_way->second.joined.push_back(std::move(close->reply));
        return;
      }
    }
    lane = lane_of(request, ++lanes_made_);
    auto [queue, made] = lanes_.try_emplace(lane);
    queue->second.push_back(std::move(request));
    start = made;
  }
  if (start) tavmir_async::spawn(run_lane(shared_from_this(), std::move(lane))).detach();
}

tavmir_async::Task<void> ProjectActor::run_lane(std::shared_ptr<ProjectActor> self, std::string lane) {
  for (;;) {
    std::optional<ProjectActorRequest> next;
    {
      std::lock_guard lock(self->mutex_);
      auto queue = self->lanes_.find(lane);
      if (queue->second.empty()) {
        self->lanes_.erase(queue);
        co_return;
      }
      next.emplace(std::move(queue->second.front()));
      queue->second.pop_front();
    }
    std::optional<tavmir::Error> failed;
    try {
      co_await self->handle_request(std::move(*next));
    } catch (...) {
      failed = tavmir::Error::from_current();
    }
    if (failed) tavmir_log::error(kLogTarget, "Failed to handle project actor request: {:#}", *failed);
  }
}

namespace {

// Whether the patch puts a take in its scene: a take that begins recording (its media
// `Recording`, its clips) goes to the file at once.
bool makes_take(const tavmir_store::GenericPatch& patch) {
  const auto* scene = std::get_if<tavmir_store::PatchKind::Scene>(&patch.kind.value);
  return scene != nullptr && !scene->value->takes_minsert.empty();
}

}  // namespace

tavmir_async::Task<void> ProjectActor::handle_store_update(tavmir_store::manager::StoreUpdate update) {
  const auto* records = update.patch_records();
  if (records == nullptr) co_return;
  // Per project, the entities its stored data changed in: the next save compares only those.
  std::map<std::string, Changes> touched;
  std::vector<std::string> takes_made;
  for (const auto& record : *records) {
    const std::string* id = record.patch->scope.project_id();
    if (id == nullptr || !record.patch->touches_persisted_project()) continue;
    touched.try_emplace(*id, Changes::none()).first->second.add(*record.patch);
    if (makes_take(*record.patch) && std::find(takes_made.begin(), takes_made.end(), *id) == takes_made.end()) {
      takes_made.push_back(*id);
    }
  }
  if (touched.empty()) co_return;
  co_await mark_dirty(std::move(touched), true);
  if (takes_made.empty()) co_return;
  // A take's rows are on the drive by the time its files hold their first second: whatever
  // ends the program or the machine then, the next open finds the take and repairs its files.
  // The save is not waited for here: the store's next updates go on being marked meanwhile.
  for (auto& id : takes_made) {
    tavmir_log::info(kLogTarget, "A take has begun: saving the project now ({})", id);
    save_now(std::move(id));
  }
}

tavmir_async::Task<void> ProjectActor::handle_lag() {
  std::map<std::string, Changes> touched;
  {
    auto table = co_await projects_->read();
    for (const auto& [id, handle] : *table) touched.emplace(id, Changes{});  // what changed is lost
  }
  co_await mark_dirty(std::move(touched), false);
}

tavmir_async::Task<void> ProjectActor::mark_dirty(std::map<std::string, Changes> touched, bool warn_missing) {
  std::vector<std::string> newly_dirty;
  {
    auto table = co_await projects_->write();
    for (const auto& [id, changed] : touched) {
      auto found = table->find(id);
      if (found == table->end()) {
        if (warn_missing) {
          tavmir_log::warn(kLogTarget, "Received store update, but project handle not found for project: {}", id);
        }
        continue;
      }
      ++found->second.changes;
      found->second.unsaved.add(changed);
      found->second.lasting_failure = false;
      if (found->second.dirty) continue;
      found->second.dirty = true;
      newly_dirty.push_back(id);
    }
  }
  for (auto& id : newly_dirty) co_await send_storage_status(std::move(id), tavmir_store::ProjectStorageStatus::Dirty);
}

tavmir_async::Task<void> ProjectActor::auto_save_tick() {
  std::vector<std::string> dirty;
  {
    auto table = co_await projects_->read();
    std::lock_guard lock(mutex_);
    for (const auto& [id, handle] : *table) {
      if (handle.dirty && !handle.lasting_failure && !queued_saves_.contains(id)) dirty.push_back(id);
    }
  }
  // The actor is its queue's only reader, so waiting for room here could never end: a
  // full queue leaves the project dirty for the next tick.
  for (auto& id : dirty) {
    {
      std::lock_guard lock(mutex_);
      queued_saves_.insert(id);
    }
    Offer outcome = offer(self_, ProjectActorRequest{ProjectActorRequest::Save{id}});
    if (outcome == Offer::Sent) continue;
    std::lock_guard lock(mutex_);
    queued_saves_.erase(id);
    if (outcome == Offer::Closed) throw tavmir::Error("Failed to send request to project actor: channel closed");
  }
}

void ProjectActor::save_now(std::string project_id) {
  // Straight into its lane, as the loop puts a request there: no queue of its own to fill.
  // A save queued and not begun copies the store when it runs: it is not queued twice.
  {
    std::lock_guard lock(mutex_);
    if (!queued_saves_.insert(project_id).second) return;
  }
  enqueue(ProjectActorRequest{ProjectActorRequest::Save{std::move(project_id)}});
}

tavmir_async::Task<void> ProjectActor::save(std::string project_id) {
  {
    std::lock_guard lock(mutex_);
    queued_saves_.erase(project_id);
  }
  co_await send_storage_status(project_id, tavmir_store::ProjectStorageStatus::Saving);
  std::optional<tavmir::Error> failed;
  try {
    co_await save_project(project_id);
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (failed) {
    tavmir_log::error(kLogTarget, "Failed to save project: {:#}", *failed);
    co_await send_storage_status(project_id, tavmir_store::ProjectStorageStatus::Error);
    co_await tell_save_outcome(std::move(project_id), failed);
    co_return;
  }
  // Changes that came while the save ran are not in the file yet.
  bool dirty = false;
  {
    auto table = co_await projects_->read();
    auto found = table->find(project_id);
    dirty = found != table->end() && found->second.dirty;
  }
  co_await send_storage_status(project_id, dirty ? tavmir_store::ProjectStorageStatus::Dirty
                                                 : tavmir_store::ProjectStorageStatus::Saved);
  co_await tell_save_outcome(project_id, std::nullopt);
  if (!options_.saved) co_return;
  std::optional<tavmir::Error> untold;
  try {
    co_await options_.saved(std::move(project_id));
  } catch (...) {
    untold = tavmir::Error::from_current();
  }
  if (untold) tavmir_log::error(kLogTarget, "Failed to tell that the project was saved: {:#}", *untold);
}

tavmir_async::Task<std::string> ProjectActor::project_name(std::string project_id) {
  auto name_of = [project_id](const tavmir_store::store::Store& store) -> std::optional<std::string> {
    const tavmir_store::Project* project = tavmir_store::get_project(store.root, project_id);
    if (project == nullptr) return std::nullopt;
    return project->name;
  };
  co_return (co_await store_.view().read_with(std::move(name_of))).value_or(project_id);
}

tavmir_async::Task<std::string> ProjectActor::save_failure_text(std::string project_id, tavmir::Error failure) {
  std::optional<std::filesystem::path> database;
  {
    auto table = co_await projects_->read();
    if (auto found = table->find(project_id); found != table->end()) database = found->second.project_file;
  }
  if (!database) co_return std::string(failure.text());
  // The drive's answer may take a while: off the runtime's threads.
  auto told = tavmir_async::spawn_blocking([failure = std::move(failure), database = std::move(*database)] {
    return tavmir_store_persistence::project::save_failure_text(failure, database);
  });
  co_return co_await told.join();
}

tavmir_async::Task<void> ProjectActor::tell_save_outcome(std::string project_id,
                                                         const std::optional<tavmir::Error>& failure) {
  const bool lasting = failure && tavmir_store_persistence::project::is_lasting_save_failure(*failure);
  // Told already, or nothing to tell: the table says which, under its lock. A notice that
  // promised a save which cannot come is told again, in the words of a lasting failure.
  std::optional<std::string> saved_notice;
  std::optional<std::string> promised_notice;
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    if (found == table->end()) co_return;  // not open: it has nothing left to lose
    std::optional<std::string>& notice = found->second.save_failure_notice;
    bool& told_lasting = found->second.save_failure_told_lasting;
    if (failure) {
      if (notice && (told_lasting || !lasting || notice->empty())) co_return;
      if (notice) promised_notice = *notice;
      if (!notice) notice.emplace();
      told_lasting = lasting;
    } else {
      if (!notice) co_return;
      told_lasting = false;
      saved_notice = std::exchange(notice, std::nullopt);
      if (saved_notice->empty()) co_return;
    }
  }
  const std::string name = co_await project_name(project_id);
  std::string why;
  if (failure) why = co_await save_failure_text(project_id, *failure);
  std::optional<tavmir::Error> unsent;
  try {
    if (failure) {
      std::string description = "\"" + name + "\": " + why +
                                (lasting ? ". It cannot be saved as it is: the changes since its last save are not saved."
                                         : ". It is saved again as soon as it can be, and when it is closed.");
      if (promised_notice) {
        notification::NotificationChanges changes;
        changes.description = std::optional<std::string>(std::move(description));
        co_await notification::update_notification(commands_, std::move(*promised_notice), std::move(changes));
        co_return;
      }
      notification::NewNotification shown;
      shown.title = "Project could not be saved";
      shown.description = std::move(description);
      shown.kind = tavmir_store::NotificationKind::Failure;
      shown.foreground = true;
      shown.closeable = true;
      std::string id = co_await notification::create_notification(commands_, std::move(shown));
      auto table = co_await projects_->write();
      auto found = table->find(project_id);
      if (found != table->end() && found->second.save_failure_notice) found->second.save_failure_notice = std::move(id);
    } else {
      notification::NotificationChanges changes;
      changes.title = "Project saved";
      changes.description = std::optional<std::string>("\"" + name + "\" is saved again.");
      changes.kind = tavmir_store::NotificationKind::Success;
      co_await notification::update_notification(commands_, std::move(*saved_notice), std::move(changes));
    }
  } catch (...) {
    unsent = tavmir::Error::from_current();
  }
  if (unsent) tavmir_log::error(kLogTarget, "Failed to tell whether the project was saved: {:#}", *unsent);
}

tavmir_async::Task<void> ProjectActor::tell_close_refused(std::string project_id, const tavmir::Error& failure,
                                                          bool unsaved) {
  const std::string name = co_await project_name(project_id);
  // Not a co_await inside a conditional expression: this compiler mishandles those.
  std::string why(failure.text());
  if (unsaved) why = co_await save_failure_text(project_id, failure);
  std::optional<tavmir::Error> unsent;
  try {
    notification::NewNotification shown;
    shown.title = "Project was not closed";
    shown.description = unsaved ? "\"" + name + "\" stays open: the changes since its last save were not saved (" + why + ")."
                                : "\"" + name + "\" stays open: " + why + ".";
    shown.kind = tavmir_store::NotificationKind::Failure;
    shown.foreground = true;
    shown.closeable = true;
    co_await notification::create_notification(commands_, std::move(shown));
  } catch (...) {
    unsent = tavmir::Error::from_current();
  }
  if (unsent) tavmir_log::error(kLogTarget, "Failed to tell that the project was not closed: {:#}", *unsent);
}

std::string unsaved_changes_text(const std::string& name, const std::string& cause) {
  return "The changes to \"" + name + "\" since its last save were not saved: " + cause + ".";
}

tavmir_async::Task<bool> ProjectActor::close_without_unsaved(std::string project_id, const OpenOf& open,
                                                             const tavmir::Error& failure, CloseDialogs ask) {
  if (!ask) {
    co_await tell_close_refused(std::move(project_id), failure, true);
    co_return false;
  }
  const std::string name = co_await project_name(project_id);
  const std::string why = co_await save_failure_text(project_id, failure);
  dialog::MessageDialog box;
  box.title = "Changes not saved";
  box.text = unsaved_changes_text(name, why) + " Close it without them?";
  box.level = dialog::MessageDialogLevel::Warning;
  box.buttons = dialog::DialogButtons::YesNo;
  box.system_modal = true;
  std::optional<dialog::MessageDialogChoice> answer;
  std::optional<tavmir::Error> unshown;
  try {
    answer = co_await ask->show_closable_message_dialog(std::move(box), open.left);
  } catch (...) {
    unshown = tavmir::Error::from_current();
  }
  if (!answer) {
    tavmir_log::error(kLogTarget, "Failed to show message dialog: {}", *unshown);
    co_await tell_close_refused(std::move(project_id), failure, true);
    co_return false;
  }
  if (open.left.is_cancelled()) {
    // Its open ended while the box stood (deleted, say): the answer has nothing to act on.
    tavmir_log::info(kLogTarget, "The project that the box asked about is no longer open ({})", project_id);
    co_return false;
  }
  if (answer->kind != dialog::MessageDialogChoice::Kind::Yes) {
    tavmir_log::info(kLogTarget, "The project stays open with its unsaved changes ({})", project_id);
    co_return false;
  }
  // A notice of the failed saves that promised a save at the close says what became of them.
  std::optional<std::string> notice;
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    if (found != table->end() && found->second.open_token == open.token && found->second.save_failure_notice &&
        !found->second.save_failure_notice->empty()) {
      notice = std::exchange(found->second.save_failure_notice, std::nullopt);
    }
  }
  if (notice) {
    std::optional<tavmir::Error> unsent;
    try {
      notification::NotificationChanges changes;
      changes.description = std::optional<std::string>(
          "\"" + name + "\" was closed without the changes since its last save (" + why + ").");
      co_await notification::update_notification(commands_, std::move(*notice), std::move(changes));
    } catch (...) {
      unsent = tavmir::Error::from_current();
    }
    if (unsent) tavmir_log::error(kLogTarget, "Failed to tell that the project was closed unsaved: {:#}", *unsent);
  }
  co_return true;
}

tavmir_async::Task<void> ProjectActor::save_project(std::string project_id, bool whole) {
  tavmir_log::info(kLogTarget, "Saving project... ({})", project_id);
  // The count of changes is read before the store is copied: a change counted later may
  // be missing from the copy, so it keeps the project dirty.
  // What changed since the last save is taken at the same time: the copy holds at least that.
  std::optional<tavmir_store_persistence::project::ProjectDatabase> database;
  std::uint64_t changes = 0;
  Changes unsaved;
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    if (found != table->end()) {
      database = found->second.database;
      changes = found->second.changes;
      unsaved = std::exchange(found->second.unsaved, Changes::none());
    }
  }
  if (!database) {
    // The store is asked all the same: a project it lacks is the first thing to report.
    const Changes none = Changes::none();
    co_await copy_project(project_id, &none);
    throw tavmir::Error("Project handle not found for project: " + project_id);
  }

  // The table is not held across the write: the other projects' requests go on meanwhile,
  // and this project's wait in its lane. After a failure nothing is known of what the file
  // holds. Only the changed entities are copied from the store when they are known and the
  // whole is not asked for; the whole project when the save must write every row.
  std::exception_ptr failure;
  try {
    bool saved = false;
    if (!unsaved.all && !whole) {
      tavmir_store::Project part = co_await copy_project(project_id, &unsaved);
      saved = co_await tavmir_store_persistence::project::save_changed(*database, std::move(part), unsaved);
    }
    if (!saved) {
      tavmir_store::Project copy = co_await copy_project(project_id, nullptr);
      co_await tavmir_store_persistence::project::save(*database, std::move(copy));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool lasting = tavmir_store_persistence::project::is_lasting_save_failure(tavmir::Error::from(failure));
    {
      auto table = co_await projects_->write();
      if (auto found = table->find(project_id); found != table->end()) {
        found->second.unsaved = Changes{};
        // A change that came after the copy may mend it: only the project as copied fails again.
        found->second.lasting_failure = lasting && found->second.changes == changes;
      }
    }
    std::rethrow_exception(failure);
  }
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    if (found != table->end() && found->second.changes == changes) found->second.dirty = false;
  }
  tavmir_log::info(kLogTarget, "Project saved. ({})", project_id);
}

tavmir_async::Task<tavmir_store::Project> ProjectActor::copy_project(std::string project_id, const Changes* changed) {
  auto lookup = [project_id, changed](const tavmir_store::store::Store& store) -> std::optional<tavmir_store::Project> {
    const tavmir_store::Project* project = tavmir_store::get_project(store.root, project_id);
    if (project == nullptr) return std::nullopt;
    if (changed != nullptr) return tavmir_store_persistence::project::changed_part(*project, *changed);
    return *project;
  };
  std::optional<tavmir_store::Project> project = co_await store_.view().read_with(std::move(lookup));
  if (!project) throw tavmir::Error("Project not found: " + project_id);
  co_return std::move(*project);
}

tavmir_async::Task<void> ProjectActor::send_command(CommandKind kind, std::optional<Scope> scope) {
  tavmir_store::GenericCommandBuilder builder;
  builder.kind(std::move(kind)).scope(std::move(scope));
  tavmir_store::GenericCommand command;
  try {
    command = builder.build();
  } catch (const tavmir_store::GenericCommandBuilderError& e) {
    throw e.into_error();
  }
  co_await commands_.send(std::move(command));
}

tavmir_async::Task<void> ProjectActor::send_storage_status(std::string project_id,
                                                           tavmir_store::ProjectStorageStatus status) {
  CommandKind kind = CommandKind::ProjectStorageStatusUpdate{status};
  co_await send_command(std::move(kind), project_scope(std::move(project_id)));
}

tavmir_async::Task<std::string> ProjectActor::start_loading_session() {
  tavmir_store::ProjectLoadingSession session;
  session.id = new_id();
  session.status = tavmir_store::ProjectLoadingSessionStatus::Loading{std::nullopt};
  std::string id = session.id;
  CommandKind kind = CommandKind::ProjectLoadingSessionCreate{std::move(session)};
  co_await send_command(std::move(kind), std::nullopt);
  co_return id;
}

tavmir_async::Task<void> ProjectActor::fail_loading_session(std::string session_id, std::string text) {
  CommandKind kind = CommandKind::ProjectLoadingSessionStatusUpdate{
      tavmir_store::ProjectLoadingSessionStatus::Error{std::move(text)}};
  Scope scope = Scope::ProjectLoadingSession{tavmir_store::ProjectLoadingSessionScope{std::move(session_id)}};
  co_await send_command(std::move(kind), std::move(scope));
}

tavmir_async::Task<void> ProjectActor::close_loading_session(std::string session_id) {
  CommandKind kind = CommandKind::ProjectLoadingSessionClose{};
  Scope scope = Scope::ProjectLoadingSession{tavmir_store::ProjectLoadingSessionScope{std::move(session_id)}};
  co_await send_command(std::move(kind), std::move(scope));
}

tavmir_async::Task<void> ProjectActor::handle_request(ProjectActorRequest request) {
  co_await project::dispatch(*this, std::move(request));
}

ProjectActorHandle spawn(command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                         ProjectActorOptions options) {
  auto [tx, rx] = tavmir_async::mpsc::channel<ProjectActorRequest>(kQueueCapacity);
  auto projects = std::make_shared<tavmir_async::RwLock<ProjectTable>>();
  // Taken here, before the task starts, so that no update after the start is missed.
  auto updates = store.subscribe();
  auto actor = std::make_shared<ProjectActor>(std::move(commands), tx, std::move(store), projects, std::move(rx),
                                              std::move(updates), std::move(options));
  tavmir_async::spawn([](std::shared_ptr<ProjectActor> self) -> tavmir_async::Task<void> {
    co_await self->run();
  }(std::move(actor))).detach();
  return ProjectActorHandle(std::move(tx), std::move(projects));
}

}  // namespace tavmir::process::main::runtime::actors::project

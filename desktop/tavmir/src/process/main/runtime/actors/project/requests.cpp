// The requests that bring a project in (create, open, duplicate) and take one out (close,
// delete), and the removal of a project's media files.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/project/actor.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "process/main/runtime/actors/project/leaving.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "util/directory.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::project {

namespace fs = std::filesystem;
using tavmir_store::CommandKind;
using tavmir_store::Scope;
using util::directory::quoted;

namespace {

// None, or Some("name") with the name's quotes and backslashes escaped.
std::string template_debug(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(";
  tavmir_serde::debug_append(out, *name);
  return out + ")";
}

tavmir::Error current_error() {
  try {
    throw;
  } catch (const CreateBundleError& e) {
    return e.into_error();
  } catch (const OpenBundleError& e) {
    return e.into_error();
  } catch (...) {
    return tavmir::Error::from_current();
  }
}

template <class Outcome>
void deliver(tavmir_async::oneshot::Sender<Outcome>& reply, Outcome outcome) {
  // The debug form is made first: a refused send drops the value.
  tavmir::Error undelivered = reply_send_error(outcome);
  if (!reply.send(std::move(outcome))) throw undelivered;
}

template <class Job>
auto blocking(Job job) -> tavmir_async::Task<std::invoke_result_t<Job&>> {
  co_return co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

// The canonical form of `path`, links followed, or none when it does not resolve.
std::optional<fs::path> canonical_or_none(const fs::path& path, std::string* error = nullptr) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) {
    if (error != nullptr) *error = ec.message();
    return std::nullopt;
  }
  return out;
}

// A media folder that is a link leads out of the bundle, to folders of the user's own.
bool is_link(const fs::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular_file_following_links(const fs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path from a page may hold NUL, at which the system would cut it short: the project
// there would not be the one named.
void refuse_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    throw tavmir::Error("Project path must not contain a NUL character: " + quoted(path));
  }
}

}  // namespace

// ------------------------------------------------------------------ loading sessions

tavmir_store::Project ProjectActor::from_template(std::string_view name) {
  if (options_.templates) return options_.templates(name, ids());
  return build_project_from_template(name, ids());
}

tavmir_async::Task<void> ProjectActor::finish_session(std::string session_id, MetadataReply reply,
                                                      MetadataOutcome outcome, std::string prefix) {
  if (auto* error = std::get_if<tavmir::Error>(&outcome)) {
    co_await fail_loading_session(std::move(session_id), std::string(error->text()));
    outcome = tavmir::Error(prefix + std::string(error->text()));
  } else {
    co_await close_loading_session(std::move(session_id));
  }
  deliver(reply, std::move(outcome));
}

tavmir_async::Task<void> ProjectActor::register_project(tavmir_store::Project project, ProjectHandle handle,
                                                        bool refuse_open) {
  {
    auto table = co_await projects_->write();
    // Checked where the entry goes in: opens run side by side, and a copy of a bundle
    // carries the same id; taking the open one's place would take its unsaved changes and
    // its undo history.
    auto found = table->find(project.id);
    if (refuse_open && found != table->end()) {
      throw tavmir::Error("Project " + project.id + " is already open from " + quoted(found->second.root));
    }
    if (found != table->end()) found->second.left.cancel();
    handle.open_token = ++opens_made_;
    table->insert_or_assign(project.id, std::move(handle));
    // Sent under the table's lock, as a close's mark is: the store holds the project before
    // any mark of this open reaches it.
    CommandKind kind = CommandKind::ProjectCreate{std::move(project)};
    co_await send_command(std::move(kind), std::nullopt);
  }
}

// ------------------------------------------------------------------ create

tavmir_async::Task<void> ProjectActor::create_project(std::optional<std::string> template_, MetadataReply reply) {
  std::string session = co_await start_loading_session();
  MetadataOutcome outcome = tavmir::Error("");
  try {
    outcome = co_await create_steps(std::move(template_));
  } catch (...) {
    outcome = current_error();
  }
  co_await finish_session(std::move(session), std::move(reply), std::move(outcome),
                          "Failed to create project: ");
}

tavmir_async::Task<ProjectMetadata> ProjectActor::create_steps(std::optional<std::string> template_) {
  tavmir_log::info(kLogTarget, "Creating new project from template {}", template_debug(template_));
  tavmir_store::Project project = from_template(template_ ? *template_ : "empty");
  fs::path root = co_await unique_project_bundle_path(bundle_base_name());
  // The folder is this request's own: until the project is registered, a failure takes it
  // away again, so that no empty or half-written bundle is left in the projects folder.
  std::optional<ProjectHandle> handle;
  std::exception_ptr failed;
  try {
    handle.emplace(co_await create_project_bundle(root));
    co_await tavmir_store_persistence::project::save(handle->database, project);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    handle.reset();  // its database closed before its files go
    auto remove = [root]() {
      std::error_code ec;
      fs::remove_all(root, ec);
      if (ec) {
        tavmir_log::warn(kPathLogTarget, "Failed to remove the bundle of a project that was not created: {}: {}",
                         quoted(root), ec.message());
      }
    };
    co_await blocking(std::move(remove));
    std::rethrow_exception(failed);
  }
  ProjectMetadata metadata{project.id, root, project.name};
  co_await register_project(std::move(project), std::move(*handle));
  co_return metadata;
}

// ------------------------------------------------------------------ open

tavmir_async::Task<void> ProjectActor::open_project(std::filesystem::path project_path,
                                                    std::optional<std::optional<std::string>> create_if_missing,
                                                    MetadataReply reply) {
  std::string session = co_await start_loading_session();
  MetadataOutcome outcome = tavmir::Error("");
  try {
    outcome = co_await open_steps(std::move(project_path), std::move(create_if_missing));
  } catch (...) {
    outcome = current_error();
  }
  co_await finish_session(std::move(session), std::move(reply), std::move(outcome),
                          "Failed to open project: ");
}

tavmir_async::Task<ProjectMetadata> ProjectActor::open_steps(
    fs::path project_path, std::optional<std::optional<std::string>> create_if_missing) {
  tavmir_log::info(kLogTarget, "Opening project from path: {}", quoted(project_path));
  refuse_nul(project_path);

  // The bundle folder: the path itself, or the folder of a ".tvproj" file.
  const bool creating = create_if_missing.has_value();
  auto actualize = [project_path, creating]() -> fs::path {
    struct ::stat st {};
    if (::stat(project_path.c_str(), &st) != 0) {
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) {
        throw tavmir::Error("Project cannot be read in path: " + quoted(project_path) + ": " + std::strerror(error));
      }
      if (creating) return project_path;
      throw tavmir::Error("Project does not exist in path: " + quoted(project_path));
    }
    if (S_ISDIR(st.st_mode)) return project_path;
    if (project_path.extension() == ".tvproj") {
      if (!project_path.has_parent_path()) throw tavmir::Error("Project path must be a directory");
      return project_path.parent_path();
    }
    throw tavmir::Error("Project path must be a directory or a file with the .tvproj extension");
  };
  fs::path bundle = co_await blocking(std::move(actualize));
  tavmir_log::info(kLogTarget, "Actualized project path to: {}", quoted(bundle));

  std::optional<std::pair<std::string, tavmir_sqlite_manager::SqliteManager>> focused;
  // A bundle whose close is under way is opened once that close has ended, from what it
  // saved: focused now, it would leave with the close.
  for (std::optional<tavmir_async::CancellationToken> closing;; closing.reset()) {
    auto table = co_await projects_->read();
    // Canonical forms of the open bundles, and of those whose close has taken them out of
    // the table already. One whose folder no longer resolves is skipped, so that it cannot
    // keep every other project from opening; a requested folder that does not resolve
    // matches nothing.
    std::vector<std::pair<std::string, fs::path>> roots;
    for (const auto& [id, handle] : *table) roots.emplace_back(id, handle.root);
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, close] : closes_) {
        if (close.root && !table->contains(id)) roots.emplace_back(id, *close.root);
      }
    }
    auto resolve = [bundle, roots]() {
      std::optional<std::string> match;
      std::vector<std::string> unresolved;
      auto wanted = canonical_or_none(bundle);
      for (const auto& [id, root] : roots) {
        std::string error;
        auto resolved = canonical_or_none(root, &error);
        if (!resolved) {
          unresolved.push_back("Failed to resolve the folder of open project " + id + " at " + quoted(root) +
                               ": " + error);
          continue;
        }
        if (wanted && !match && *resolved == *wanted) match = id;
      }
      return std::make_pair(match, unresolved);
    };
    auto [match, unresolved] = co_await blocking(std::move(resolve));
    for (const auto& line : unresolved) tavmir_log::warn(kLogTarget, "{}", line);
    if (match) {
      std::lock_guard lock(mutex_);
      if (auto close = closes_.find(*match); close != closes_.end()) closing = close->second.ended;
    }
    if (closing) {
      table.unlock();
      tavmir_log::info(kLogTarget, "Waiting for the close of the project before opening it again ({})", *match);
      co_await closing->cancelled();
      continue;
    }
    // Matched where a close had taken it, and that close has ended since: looked at again.
    if (match && !table->contains(*match)) continue;
    if (match) {
      tavmir_log::warn(kLogTarget, "Requested to open project that is already open, focusing it instead");
      CommandKind focus = CommandKind::ProjectFocus{};
      co_await send_command(std::move(focus), project_scope(*match));
      focused.emplace(*match, table->at(*match).database.manager);
    }
    break;
  }
  if (focused) {
    // Read outside the table: the project's own save may hold its file a while.
    std::string name;
    {
      auto transaction = co_await focused->second.begin();
      auto row = co_await transaction.fetch_one("SELECT name FROM projects");
      name = row.text("name");
    }
    co_return ProjectMetadata{focused->first, bundle, name, true};
  }

  std::optional<ProjectHandle> handle;
  bool not_found = false;
  try {
    handle.emplace(co_await open_project_bundle(bundle));
  } catch (const OpenBundleError& e) {
    if (e.kind() != OpenBundleError::Kind::ProjectNotFound) throw e.into_error();
    not_found = true;
  }

  if (!not_found) {
    // Kept as read: a project closed as it was opened then writes nothing.
    tavmir_store::Project project = co_await load_project(*handle, true);
    ProjectMetadata metadata{project.id, bundle, project.name};
    co_await register_project(std::move(project), std::move(*handle), true);
    co_return metadata;
  }

  if (!create_if_missing) throw tavmir::Error("Project does not exist in path: " + quoted(bundle));
  ProjectHandle created = co_await create_project_bundle(bundle);
  tavmir_log::info(kLogTarget, "Project did not exist, creating new project from template: {}",
                   template_debug(*create_if_missing));
  tavmir_store::Project project = from_template(*create_if_missing ? **create_if_missing : "empty");
  co_await tavmir_store_persistence::project::save(created.database, project);
  ProjectMetadata metadata{project.id, bundle, project.name};
  co_await register_project(std::move(project), std::move(created));
  co_return metadata;
}

// ------------------------------------------------------------------ duplicate

tavmir_async::Task<fs::path> ProjectActor::find_bundle(std::optional<std::string> project_id,
                                                       std::optional<fs::path> project_path) {
  if (project_path) {
    refuse_nul(*project_path);
    co_return *project_path;
  }
  if (!project_id) throw tavmir::Error("Either project path or project id must be provided");
  auto table = co_await projects_->read();
  auto found = table->find(*project_id);
  if (found == table->end()) throw tavmir::Error("Project with id " + *project_id + " not found");
  co_return found->second.root;
}

tavmir_async::Task<void> ProjectActor::duplicate_project(std::optional<std::string> project_id,
                                                         std::optional<std::filesystem::path> project_path,
                                                         MetadataReply reply) {
  std::string session = co_await start_loading_session();
  MetadataOutcome outcome = tavmir::Error("");
  try {
    outcome = co_await duplicate_steps(std::move(project_id), std::move(project_path));
  } catch (...) {
    outcome = current_error();
  }
  co_await finish_session(std::move(session), std::move(reply), std::move(outcome),
                          "Failed to duplicate project: ");
}

tavmir_async::Task<ProjectMetadata> ProjectActor::duplicate_steps(std::optional<std::string> project_id,
                                                                  std::optional<fs::path> project_path) {
  fs::path source_root = co_await find_bundle(std::move(project_id), std::move(project_path));
  tavmir_log::info(kLogTarget, "Duplicating project from path: {}", quoted(source_root));
  // Only read from: a project that cannot be written can still be copied.
  ProjectHandle source = co_await open_project_bundle(source_root, true);
  tavmir_store::Project copy = co_await load_project(source);
  copy.id = new_id();
  copy.name = "Copy of " + copy.name;

  fs::path root = co_await unique_project_bundle_path(bundle_base_name());
  tavmir_log::info(kLogTarget, "Duplicating project {} to path: {}", quoted(source_root), quoted(root));
  ProjectHandle handle = co_await create_project_bundle(root);
  co_await tavmir_store_persistence::project::save(handle.database, copy);

  tavmir_log::info(kLogTarget, "Copying medias to duplicate project...");
  auto copy_medias = [from = source.medias_dir, to = handle.medias_dir]() {
    if (is_link(from)) {
      tavmir_log::warn(kLogTarget, "Skipping medias folder that is a symbolic link: {}", quoted(from));
      return;
    }
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path& path = entry.path();
      // By the entry's own metadata: a link is never followed out of the bundle, so a
      // link to a private file cannot end up in the copy.
      struct ::stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        tavmir_log::warn(kLogTarget, "Skipping media that is a symbolic link: {}", quoted(path));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!path.has_filename()) {
        tavmir_log::warn(kLogTarget, "Media has no name: {}", quoted(path));
        continue;
      }
      fs::path destination = to / path.filename();
      tavmir_log::info(kLogTarget, "Copying media: {} -> {}", quoted(path), quoted(destination));
      fs::copy_file(path, destination, fs::copy_options::overwrite_existing);
    }
  };
  co_await blocking(std::move(copy_medias));

  ProjectMetadata metadata{copy.id, root, copy.name};
  co_await register_project(std::move(copy), std::move(handle));
  co_return metadata;
}

// ------------------------------------------------------------------ close

tavmir_async::Task<void> ProjectActor::close(std::string project_id, CloseDialogs ask, DoneReply reply) {
  // However the close ends, the closes that joined it get its outcome (or, like this one,
  // none).
  struct Ending {
    ProjectActor* actor;
    std::string id;
    std::optional<DoneOutcome> outcome;
    ~Ending() { actor->end_close(id, outcome); }
  } ending{this, project_id, std::nullopt};
  // A failure of the closing mark ends the request without a reply.
  const std::optional<OpenOf> open = co_await mark_closing(project_id);
  DoneOutcome outcome;
  if (!open) {
    // Never open, or closed by the close just before this one (pressed twice): there is
    // nothing to save, to ask about or to take away, and a project of that id opened later
    // is not this close's.
    tavmir_log::info(kLogTarget, "The project is not open: nothing to close ({})", project_id);
    ending.outcome = outcome;
    deliver(reply, std::move(outcome));
    co_return;
  }
  try {
    co_await close_steps(project_id, *open, std::move(ask));
  } catch (...) {
    outcome = current_error();
  }
  if (outcome) {
    // Still open: it is not left closing for good, so that it can be closed again (once
    // the disk has room, say) or its edits given up by quitting.
    std::optional<tavmir::Error> unmarked;
    try {
      co_await unmark_closing(project_id, open->token);
    } catch (...) {
      unmarked = tavmir::Error::from_current();
    }
    if (unmarked) tavmir_log::error(kLogTarget, "Failed to unmark closing project: {:#}", *unmarked);
    outcome = tavmir::Error("Failed to close project: " + std::string(outcome->text()));
  }
  ending.outcome = outcome;
  deliver(reply, std::move(outcome));
}

tavmir_async::Task<std::optional<ProjectActor::OpenOf>> ProjectActor::mark_closing(std::string project_id,
                                                                                    bool only_open) {
  std::optional<fs::path> root;
  std::optional<OpenOf> open;
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    if (found != table->end() || !only_open) {
      CommandKind closing = CommandKind::ProjectClosingUpdate{true};
      co_await send_command(std::move(closing), project_scope(project_id));
    }
    if (found != table->end()) {
      found->second.closing = true;
      root = found->second.root;
      open.emplace(OpenOf{found->second.open_token, found->second.left});
    }
  }
  if (!root) co_return std::nullopt;
  std::lock_guard lock(mutex_);
  if (auto close = closes_.find(project_id); close != closes_.end()) close->second.root = std::move(root);
  co_return open;
}

tavmir_async::Task<void> ProjectActor::unmark_closing(std::string project_id, std::optional<std::uint64_t> token) {
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    if (found == table->end() || (token && found->second.open_token != *token)) co_return;
    found->second.closing = false;
  }
  CommandKind open = CommandKind::ProjectClosingUpdate{false};
  co_await send_command(std::move(open), project_scope(std::move(project_id)));
}

void ProjectActor::end_close(const std::string& project_id, const std::optional<DoneOutcome>& outcome) noexcept {
  std::optional<CloseUnderWay> ended;
  {
    std::lock_guard lock(mutex_);
    auto found = closes_.find(project_id);
    if (found == closes_.end()) return;
    ended.emplace(std::move(found->second));
    closes_.erase(found);
  }
  ended->ended.cancel();
  if (!outcome) return;
  for (auto& reply : ended->joined) (void)reply.send(DoneOutcome(*outcome));
}

tavmir_async::Task<void> ProjectActor::await_closes(tavmir_async::oneshot::Sender<std::monostate> reply) {
  std::vector<tavmir_async::CancellationToken> under_way;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, close] : closes_) under_way.push_back(close.ended);
  }
  for (const auto& ended : under_way) co_await ended.cancelled();
  // A requester that has gone needs no answer.
  (void)reply.send(std::monostate{});
}

namespace {

// The takes of the project being recorded (recording, or their files being finished), and
// which of them, if any, is the one recording; where the recorder's target points plays no
// part.
struct RecordedTakes {
  std::vector<tavmir_store::TakeScope> takes;
  std::optional<std::string> recording;
};

RecordedTakes recorded_into(const tavmir_store::store::Store& state, const std::string& project_id) {
  RecordedTakes out;
  out.takes = tavmir_store::live_takes(state.root, project_id);
  const auto& active = state.root.recorder.active_take;
  for (const auto& take : out.takes) {
    if (take.take_id == active) out.recording = take.take_id;
  }
  return out;
}

// Each take is gone or no longer being recorded (a start on its way keeps its take the
// active one until the start is over), and the one that the close stopped has its end,
// unless it never started (its media are errors).
bool recording_over(const tavmir_store::store::Store& state, const std::string& project_id,
                    const RecordedTakes& recorded) {
  const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
  if (project == nullptr) return true;
  for (const auto& scope : recorded.takes) {
    const tavmir_store::Take* take = tavmir_store::get_take(*project, scope.scene_id, scope.take_id);
    if (take == nullptr) continue;
    if (tavmir_store::is_live_take(state.root, *project, *take)) return false;
    if (scope.take_id != recorded.recording || take->ended_at) continue;
    for (const auto& [clip_id, clip] : take->clips) {
      const tavmir_store::Media* media = tavmir_store::get_media(*project, clip.media);
      if (media != nullptr && !std::holds_alternative<tavmir_store::MediaStatus::Error>(media->status.value)) {
        return false;
      }
    }
  }
  return true;
}

// The media of `takes` still `Recording`, with their files: no live recording writes them.
std::vector<std::pair<std::string, std::optional<std::string>>> unfinished_media(
    const tavmir_store::store::Store& state, const std::string& project_id,
    const std::vector<tavmir_store::TakeScope>& takes) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
  if (project == nullptr) return out;
  for (const auto& scope : takes) {
    const tavmir_store::Take* take = tavmir_store::get_take(*project, scope.scene_id, scope.take_id);
    if (take == nullptr) continue;
    for (const auto& [clip_id, clip] : take->clips) {
      const tavmir_store::Media* media = tavmir_store::get_media(*project, clip.media);
      if (media != nullptr && std::holds_alternative<tavmir_store::MediaStatus::Recording>(media->status.value)) {
        out.emplace_back(media->id, media->location);
      }
    }
  }
  return out;
}

// The takes being recorded into the project once the store shows its closing mark (or no
// longer holds it). Commands are applied in the order they were queued: a start that looked
// before the mark went out has its take in the store by then, and none makes one after. A
// project `open` here has its entry sent before its mark: until the store holds it, the
// entry is still on its way, and the project not gone.
tavmir_async::Task<RecordedTakes> recorded_once_marked(tavmir_store::manager::StoreManager store,
                                                       std::string project_id, bool open,
                                                       tavmir_async::Duration limit) {
  // One deadline for the whole wait: other updates of the store (meters, other projects)
  // must not put it off.
  const tavmir_async::Instant deadline = tavmir_async::Clock::now() + limit;
  auto updates = store.subscribe();
  auto marked = [&project_id, open](const tavmir_store::store::Store& state) -> std::optional<RecordedTakes> {
    const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
    if (project == nullptr ? open : !project->closing) return std::nullopt;
    return recorded_into(state, project_id);
  };
  for (;;) {
    const auto view = store.view();
    std::optional<RecordedTakes> recorded = co_await view.read_with(marked);
    if (recorded) co_return std::move(*recorded);
    // The store sends its updates before it lets readers in: the mark's comes after this look.
    bool timed_out = false;
    try {
      using tavmir_async::branch;
      auto next = co_await tavmir_async::select(branch<"update">(updates.recv_op()),
                                                branch<"limit">(tavmir_async::sleep_until_op(deadline)));
      timed_out = next.is<"limit">();
    } catch (const tavmir_async::Lagged&) {
      // Missed updates change nothing: the store is looked at again.
    }
    if (timed_out) throw tavmir::Error("The project was not marked as closing");
  }
}

}  // namespace

tavmir_async::Task<void> ProjectActor::stop_recording_into(std::string project_id) {
  const RecordedTakes recorded = co_await recorded_once_marked(store_, project_id, true, options_.mark_limit);
  if (recorded.takes.empty()) co_return;
  if (recorded.recording) {
    tavmir_log::info(kLogTarget, "Stopping the recording into the project before closing it ({})", project_id);
    // As a quit stops one: no preview of the take, and the recorder stays for the page to close.
    CommandKind::RequestRecorderStopRecording stop;
    stop.close_recorder = false;
    stop.show_preview = false;
    co_await send_command(std::move(stop), std::nullopt);
  } else {
    // Stopped already: the files that the service still finishes are waited for all the same.
    tavmir_log::info(kLogTarget, "Waiting for the files of the take recorded into the project before closing it ({})",
                     project_id);
  }
  tavmir::util::wait::Condition<bool> over =
      [project_id, recorded](const tavmir_store::store::Store& state) -> std::optional<bool> {
    if (!recording_over(state, project_id, recorded)) return std::nullopt;
    return true;
  };
  bool stopped = true;
  try {
    const auto limit = std::chrono::duration_cast<tavmir_async::Duration>(options_.recording_stop_limit);
    co_await tavmir::util::wait::wait_for_condition(store_, limit, std::move(over));
  } catch (const std::exception&) {
    stopped = false;
  }
  if (!stopped) throw tavmir::Error("The recording into the project did not stop");
  co_await end_unfinished(std::move(project_id), recorded.takes);
}

tavmir_async::Task<void> ProjectActor::end_unfinished(std::string project_id,
                                                      std::vector<tavmir_store::TakeScope> takes) {
  auto unfinished_of = [&project_id, &takes](const tavmir_store::store::Store& state) {
    return unfinished_media(state, project_id, takes);
  };
  auto unfinished = co_await store_.view().read_with(unfinished_of);
  if (unfinished.empty()) co_return;
  // As after a crash: a file is repaired at the next open, and a medium with none is over now.
  auto without_file = [unfinished]() {
    std::vector<std::string> ids;
    for (const auto& [id, location] : unfinished) {
      std::error_code ec;
      const bool file = location && fs::is_regular_file(*location, ec) && fs::file_size(*location, ec) > 0 && !ec;
      if (!file) ids.push_back(id);
    }
    return ids;
  };
  const std::vector<std::string> ended = co_await blocking(std::move(without_file));
  for (const auto& id : ended) {
    std::string failure = "No media file found for media: " + id;
    tavmir_log::error(kLogTarget, "{}", failure);
    CommandKind error = CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus::Error{std::move(failure)}};
    tavmir_store::Scope scope = tavmir_store::Scope::Media{tavmir_store::MediaScope{id, project_id}};
    co_await send_command(std::move(error), std::move(scope));
  }
  if (!ended.empty()) {
    // The close's save copies the project from the store: the marks are in it first. One
    // applied after that copy, before the leaving project's own, would be saved by neither.
    tavmir::util::wait::Condition<bool> marked =
        [project_id, ended](const tavmir_store::store::Store& state) -> std::optional<bool> {
      for (const auto& id : ended) {
        const tavmir_store::Media* media = tavmir_store::get_media(state.root, project_id, id);
        if (media != nullptr && std::holds_alternative<tavmir_store::MediaStatus::Recording>(media->status.value)) {
          return std::nullopt;
        }
      }
      return true;
    };
    co_await tavmir::util::wait::wait_for_condition(store_, kLeaveLimit, std::move(marked));
  }
  if (unfinished.size() > ended.size()) {
    tavmir_log::warn(kLogTarget,
                     "{} media of the project being closed were left unfinished with no recording behind them: they "
                     "are repaired at its next open ({})",
                     unfinished.size() - ended.size(), project_id);
  }
}

tavmir_async::Task<void> ProjectActor::close_steps(std::string project_id, OpenOf open, CloseDialogs ask) {
  tavmir_log::info(kLogTarget, "Closing project... ({})", project_id);
  std::optional<tavmir::Error> unstopped;
  try {
    co_await stop_recording_into(project_id);
  } catch (...) {
    unstopped = tavmir::Error::from_current();
  }
  if (unstopped) {
    // It stays open, its edits saved all the same: a quit after this loses none of them.
    std::optional<tavmir::Error> unsaved;
    try {
      co_await save_project(project_id);
    } catch (...) {
      unsaved = tavmir::Error::from_current();
    }
    co_await tell_save_outcome(project_id, unsaved);
    co_await tell_close_refused(project_id, *unstopped, false);
    throw *unstopped;
  }
  // The store takes the project's commands until "project.close" is applied: what they
  // change after the save below is followed from here and saved once the project has left.
  auto updates = store_.subscribe();
  // Nothing unsaved, the save is left out: a project whose drive has gone (pulled, turned
  // read-only) closes all the same. The store's project is compared with what the last save
  // wrote, since a change the store holds may not have been counted yet.
  std::optional<tavmir_store_persistence::project::ProjectDatabase> clean;
  {
    auto table = co_await projects_->read();
    auto found = table->find(project_id);
    if (found == table->end() || found->second.open_token != open.token) {
      throw tavmir::Error("Project handle not found for project: " + project_id);
    }
    if (!found->second.dirty) clean = found->second.database;
  }
  if (clean) {
    const tavmir_store::Project held = co_await copy_project(project_id, nullptr);
    if (!tavmir_store_persistence::project::unchanged_since_save(*clean, held)) clean.reset();
  }
  bool without_unsaved = false;
  if (clean) {
    tavmir_log::info(kLogTarget, "Nothing to save before closing the project ({})", project_id);
  } else {
    // Whole: the store's updates are counted as changes on the actor's own loop, which may
    // not have come to the last ones yet (the stop's own, the take's end and the marks of
    // media without a file, or an edit just before the close). The leaving project, copied
    // after, starts from them.
    std::optional<tavmir::Error> unsaved;
    try {
      co_await save_project(project_id, true);
    } catch (...) {
      unsaved = tavmir::Error::from_current();
    }
    co_await tell_save_outcome(project_id, unsaved);
    if (unsaved) {
      without_unsaved = co_await close_without_unsaved(project_id, open, *unsaved, std::move(ask));
      if (!without_unsaved) throw *unsaved;
    }
  }
  clean.reset();
  auto copy = [project_id](const tavmir_store::store::Store& state) -> std::optional<LeavingProject> {
    const auto found = state.root.projects.find(project_id);
    if (found == state.root.projects.end()) return std::nullopt;
    return LeavingProject(project_id, found->second, state.patch_sequence);
  };
  std::optional<LeavingProject> leaving = co_await store_.view().read_with(copy);
  if (!leaving) throw tavmir::Error("Project not found: " + project_id);
  std::optional<tavmir_store_persistence::project::ProjectDatabase> database;
  {
    auto table = co_await projects_->write();
    auto found = table->find(project_id);
    // Another open of the id since (this one deleted meanwhile) is not this close's to end.
    if (found == table->end() || found->second.open_token != open.token) {
      throw tavmir::Error("Project handle not found for project: " + project_id);
    }
    database = found->second.database;
    found->second.left.cancel();
    table->erase(found);
    queued_saves_.erase(project_id);
    CommandKind close = CommandKind::ProjectClose{};
    co_await send_command(std::move(close), project_scope(project_id));
  }
  if (without_unsaved) {
    // Nothing more is written: the file and its folder are let go with the database.
    tavmir_log::warn(kLogTarget, "Project closed without the changes since its last save ({})", project_id);
    co_return;
  }
  co_await save_while_leaving(std::move(project_id), std::move(*database), updates, std::move(*leaving));
}

tavmir_async::Task<void> ProjectActor::save_while_leaving(std::string project_id,
                                                          tavmir_store_persistence::project::ProjectDatabase database,
                                                          tavmir_store::manager::UpdateReceiver& updates,
                                                          LeavingProject leaving) {
  std::optional<tavmir::Error> lost;
  try {
    co_await follow_until_left(store_, updates, leaving, project_id, kLeaveLimit);
  } catch (const tavmir_async::Lagged& lagged) {
    lost = tavmir::Error("Failed to follow the project while it closed: " + std::to_string(lagged.missed()) +
                         " store updates were missed");
  } catch (...) {
    lost = tavmir::Error::from_current().context("Failed to follow the project while it closed");
  }
  if (!leaving.stored_data_changed() && !lost) co_return;
  // What was followed is a state that the store held, whole: saved, even when the rest is lost.
  tavmir_log::info(kLogTarget, "Saving the changes made while closing the project... ({})", project_id);
  bool saved = false;
  if (!lost && !leaving.changes().all) {
    // Built apart from the co_await: temporaries inside it are destroyed twice by this compiler.
    tavmir_store::Project part = tavmir_store_persistence::project::changed_part(leaving.project(), leaving.changes());
    saved = co_await tavmir_store_persistence::project::save_changed(database, std::move(part), leaving.changes());
  }
  if (!saved) co_await tavmir_store_persistence::project::save(database, std::move(leaving.project()));
  tavmir_log::info(kLogTarget, "Project saved. ({})", project_id);
  if (lost) throw *lost;
}

// ------------------------------------------------------------------ delete

tavmir_async::Task<void> ProjectActor::delete_project(std::optional<std::filesystem::path> project_path,
                                                      std::optional<std::string> project_id, DoneReply reply) {
  std::vector<std::string> marked;
  if (project_id) {
    const std::optional<OpenOf> open = co_await mark_closing(*project_id);
    if (open) marked.push_back(*project_id);
  }
  DoneOutcome outcome;
  try {
    co_await delete_steps(std::move(project_id), std::move(project_path), marked);
  } catch (...) {
    outcome = current_error();
  }
  if (outcome) {
    // A project that stays is not left closing: takes may start into it again.
    for (auto& id : marked) {
      std::optional<tavmir::Error> unmarked;
      try {
        co_await unmark_closing(std::move(id));
      } catch (...) {
        unmarked = tavmir::Error::from_current();
      }
      if (unmarked) tavmir_log::error(kLogTarget, "Failed to unmark closing project: {:#}", *unmarked);
    }
    outcome = tavmir::Error("Failed to delete project: " + std::string(outcome->text()));
  }
  deliver(reply, std::move(outcome));
}

tavmir_async::Task<void> ProjectActor::delete_steps(std::optional<std::string> project_id,
                                                    std::optional<fs::path> project_path,
                                                    std::vector<std::string>& marked) {
  fs::path root = co_await find_bundle(std::move(project_id), std::move(project_path));
  tavmir_log::info(kLogTarget, "Deleting project from path: {}", quoted(root));

  // A page can name any folder: the file-system root, the home folder and the projects
  // folder itself are never a project's to remove.
  auto guard = [root]() {
    auto resolved = canonical_or_none(root);
    if (!resolved) return;
    std::vector<fs::path> refused{fs::path("/")};
    if (auto home = tavmir_paths::home_dir()) {
      refused.push_back(*home);
      refused.push_back(*home / "Tavmir Projects");
    }
    for (const auto& path : refused) {
      auto canonical = canonical_or_none(path);
      if (canonical && *canonical == *resolved) {
        throw tavmir::Error("unable to delete project, refusing to delete the folder " + quoted(root));
      }
    }
  };
  co_await blocking(std::move(guard));

  std::string id;
  {
    std::optional<ProjectHandle> handle;
    try {
      handle.emplace(co_await open_project_bundle(root));
    } catch (const OpenBundleError& e) {
      if (e.kind() != OpenBundleError::Kind::ProjectNotFound) throw e.into_error();
    }
    if (!handle) throw tavmir::Error("unable to delete project, project not found in path: " + quoted(root));
    tavmir_store::Project project = co_await load_project(*handle);
    id = project.id;
  }
  // Its files would go while the recording still writes them.
  if (std::find(marked.begin(), marked.end(), id) == marked.end()) {
    const std::optional<OpenOf> open = co_await mark_closing(id, true);
    if (open) marked.push_back(id);
  }
  const bool open = std::find(marked.begin(), marked.end(), id) != marked.end();
  const RecordedTakes recorded = co_await recorded_once_marked(store_, id, open, options_.mark_limit);
  if (!recorded.takes.empty()) throw tavmir::Error("Can't delete a project while a take is being recorded into it");

  {
    auto table = co_await projects_->write();
    auto found = table->find(id);
    if (found != table->end()) {
      found->second.left.cancel();
      table->erase(found);
      queued_saves_.erase(id);
      CommandKind close = CommandKind::ProjectClose{};
      co_await send_command(std::move(close), project_scope(id));
    }
  }

  tavmir_log::info(kLogTarget, "Deleting project files...");
  auto remove = [root]() {
    // Bundles that the application names are removed whole (links inside are removed, not
    // followed). Any other folder was someone's before it became a bundle: only the
    // bundle's own entries go, and the folder itself only when nothing else is left.
    if (root.filename().string().ends_with(kBundleExtension)) {
      fs::remove_all(root);
      return;
    }
    for (const char* file : {"project.tvproj", "project.tvproj-wal", "project.tvproj-shm", "project.tvproj-journal"}) {
      fs::remove(root / file);
    }
    fs::remove_all(root / kMediasDirName);
    std::error_code ec;
    if (fs::is_empty(root, ec) && !ec) fs::remove(root);
  };
  co_await blocking(std::move(remove));

  CommandKind deleted = CommandKind::ProjectDelete{};
  co_await send_command(std::move(deleted), project_scope(std::move(id)));
}

// ------------------------------------------------------------------ delete medias

tavmir_async::Task<void> ProjectActor::delete_project_medias(std::string project_id, DoneReply reply) {
  DoneOutcome outcome;
  try {
    fs::path medias;
    {
      auto table = co_await projects_->read();
      auto found = table->find(project_id);
      if (found == table->end()) {
        throw tavmir::Error("Project handle not found for project: " + project_id);
      }
      medias = found->second.medias_dir;
    }
    // The files go after the store has dropped the project's media: a medium it holds now
    // came since (a take being recorded) and keeps its files.
    const auto view = store_.view();
    const std::set<std::string> held = co_await view.read_with([&project_id](const tavmir_store::store::Store& state) {
      std::set<std::string> names;
      const tavmir_store::Project* project = tavmir_store::get_project(state.root, project_id);
      if (project == nullptr) return names;
      for (const auto& [id, media] : project->medias) {
        names.insert(id);
        for (const auto* location : {&media.location, &media.cursor_tracking_location}) {
          if (*location) names.insert(fs::path(**location).filename().string());
        }
      }
      return names;
    });
    tavmir_log::info(kLogTarget, "Deleting project medias from path: {}", quoted(medias));
    auto remove = [medias, held, state = store_.state(), project_id]() {
      if (is_link(medias)) throw tavmir::Error("Project medias directory is a symbolic link: " + quoted(medias));
      for (const auto& entry : fs::directory_iterator(medias)) {
        const fs::path& path = entry.path();
        const std::string name = path.filename().string();
        const std::string stem = path.stem().string();
        bool kept = held.contains(name) || held.contains(stem);
        if (!kept) {
          // A walk of a big folder takes a while, and a take may begin meanwhile (its media
          // go to the store before the service is asked for their files). Looked up and
          // removed under the store's lock, so that no medium comes between the two.
          auto guard = state.blocking_read();
          const tavmir_store::Project* project = tavmir_store::get_project(guard->root, project_id);
          kept = project != nullptr && (project->medias.contains(name) || project->medias.contains(stem));
          if (!kept && is_regular_file_following_links(path)) fs::remove(path);
        }
        if (kept) {
          tavmir_log::info(kLogTarget, "Keeping media that the project holds: {}", quoted(path));
        } else {
          tavmir_log::info(kLogTarget, "Deleting media: {}", quoted(path));
        }
      }
    };
    co_await blocking(std::move(remove));
  } catch (...) {
    outcome = current_error();
  }
  deliver(reply, std::move(outcome));
}

}  // namespace tavmir::process::main::runtime::actors::project

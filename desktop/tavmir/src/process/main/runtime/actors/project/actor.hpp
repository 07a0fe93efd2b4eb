#pragma once

// The project actor: one task that owns the table of open projects, marks a project dirty
// when the store changes its stored data, saves dirty projects on every auto-save tick (and a
// project at once when a take begins in it) and carries out the project requests. It never
// writes the store: every change goes out as a command on the command actor's queue and
// comes back as a store update.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/actors/project/handle.hpp"
#include "process/main/runtime/actors/project/leaving.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/oneshot.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_store/scope.hpp"

namespace tavmir_store {
struct Project;
}

namespace tavmir::process::main::runtime::actors::project {

// How long a close waits, by default, for the stop of a recording into its project.
inline constexpr std::chrono::seconds kRecordingStopLimit{30};
// How long a close waits, by default, for the store to show its project closing: the whole
// wait, however busy the store is meanwhile.
inline constexpr std::chrono::seconds kMarkLimit{30};

struct ProjectActorOptions {
  // How often dirty projects are saved; the first tick comes at once.
  std::chrono::steady_clock::duration auto_save_period = std::chrono::seconds(5);
  // The clock whose local time names new bundles; none: the store's clock.
  std::shared_ptr<const tavmir_store::store::Clock> clock;
  // Where new project records come from, given the template's name; none: the templates
  // (build_project_from_template). Benchmarks put a large record here.
  std::function<tavmir_store::Project(std::string_view name, tavmir_store::store::IdGenerator& ids)> templates;
  // How long a close or a delete waits for the store to show its project closing.
  std::chrono::steady_clock::duration mark_limit = kMarkLimit;
  // How long a close waits for the stop of a recording into its project.
  std::chrono::steady_clock::duration recording_stop_limit = kRecordingStopLimit;
  // Told of each good save of a project by its id (its drive had room for it), after its
  // status: the repairs that found no room there are tried again. A failure is logged.
  std::function<tavmir_async::Task<void>(std::string project_id)> saved;
};

// The loop takes requests, store updates and ticks one at a time, but the requests
// themselves run in lanes: those about one project (by its id, or by the path it names)
// one after another in arrival order, those about different projects side by side. So a
// long load or save of one project never holds up the requests of another, nor the marking
// of changes. Made with std::make_shared (its lanes keep it alive).
class ProjectActor : public std::enable_shared_from_this<ProjectActor> {
 public:
  ProjectActor(command::CommandActorHandle commands, RequestSender self, tavmir_store::manager::StoreManager store,
               SharedProjects projects, RequestReceiver requests, tavmir_store::manager::UpdateReceiver updates,
               ProjectActorOptions options);

  // Ends when the store's update channel closes (or with the runtime).
  tavmir_async::Task<void> run();
  // Runs one request to its end, on the calling task.
  tavmir_async::Task<void> handle_request(ProjectActorRequest request);
  // Saves what changed since the last save, as the changes counted so far name it; `whole`,
  // the whole project as the store holds it (the file is written where it differs).
  tavmir_async::Task<void> save_project(std::string project_id, bool whole = false);
  // The project as the store holds it: the part that a save of `changed` needs, or the whole.
  tavmir_async::Task<tavmir_store::Project> copy_project(std::string project_id,
                                                         const tavmir_store_persistence::project::Changes* changed);

  // The requests, one member each (dispatch() calls them; requests.cpp).
  tavmir_async::Task<void> create_project(std::optional<std::string> template_, MetadataReply reply);
  tavmir_async::Task<void> open_project(std::filesystem::path project_path,
                                        std::optional<std::optional<std::string>> create_if_missing,
                                        MetadataReply reply);
  tavmir_async::Task<void> duplicate_project(std::optional<std::string> project_id,
                                             std::optional<std::filesystem::path> project_path, MetadataReply reply);
  tavmir_async::Task<void> delete_project(std::optional<std::filesystem::path> project_path,
                                          std::optional<std::string> project_id, DoneReply reply);
  tavmir_async::Task<void> delete_project_medias(std::string project_id, DoneReply reply);
  tavmir_async::Task<void> save(std::string project_id);
  tavmir_async::Task<void> close(std::string project_id, CloseDialogs ask, DoneReply reply);
  tavmir_async::Task<void> await_closes(tavmir_async::oneshot::Sender<std::monostate> reply);

 private:
  // Queues the request in its lane, starting the lane's task when it has none.
  void enqueue(ProjectActorRequest request);
  static tavmir_async::Task<void> run_lane(std::shared_ptr<ProjectActor> self, std::string lane);

  tavmir_async::Task<void> handle_store_update(tavmir_store::manager::StoreUpdate update);
  tavmir_async::Task<void> handle_lag();
  tavmir_async::Task<void> mark_dirty(std::map<std::string, tavmir_store_persistence::project::Changes> touched,
                                      bool warn_missing);
  tavmir_async::Task<void> auto_save_tick();
  // Queues a Save of the project in its lane, unless one is queued that has not begun.
  void save_now(std::string project_id);
  // Run after every save of an open project: the first failure after a good save tells the
  // user with a notification, and the next good save turns that notification into a success.
  // A notification that cannot be sent is logged.
  tavmir_async::Task<void> tell_save_outcome(std::string project_id, const std::optional<tavmir::Error>& failure);
  // A close that failed tells the user that the project stays open and why: for one whose
  // save failed (`unsaved`), what was not saved. A notification that cannot be sent is logged.
  tavmir_async::Task<void> tell_close_refused(std::string project_id, const tavmir::Error& failure, bool unsaved);
  // The project's name in the store, or its id when the store has no such project.
  tavmir_async::Task<std::string> project_name(std::string project_id);
  // What the user is told of a failed save of the project: a full or gone drive in those
  // words (tavmir_store_persistence::project::save_failure_text), else the failure's text.
  tavmir_async::Task<std::string> save_failure_text(std::string project_id, tavmir::Error failure);

  // The store commands of the actor, built with kind and scope only.
  tavmir_async::Task<void> send_command(tavmir_store::CommandKind kind, std::optional<tavmir_store::Scope> scope);
  tavmir_async::Task<void> send_storage_status(std::string project_id, tavmir_store::ProjectStorageStatus status);
  tavmir_async::Task<std::string> start_loading_session();
  tavmir_async::Task<void> fail_loading_session(std::string session_id, std::string text);
  tavmir_async::Task<void> close_loading_session(std::string session_id);

  tavmir_async::Task<ProjectMetadata> create_steps(std::optional<std::string> template_);
  tavmir_async::Task<ProjectMetadata> open_steps(std::filesystem::path project_path,
                                                 std::optional<std::optional<std::string>> create_if_missing);
  tavmir_async::Task<ProjectMetadata> duplicate_steps(std::optional<std::string> project_id,
                                                      std::optional<std::filesystem::path> project_path);
  // Ends a loading session and replies; the outcome's failure has no prefix yet.
  tavmir_async::Task<void> finish_session(std::string session_id, MetadataReply reply, MetadataOutcome outcome,
                                          std::string prefix);
  // Inserts the handle and sends the project to the store; with `refuse_open`, a project
  // whose id is open already (a copy of an open bundle) is refused instead.
  tavmir_async::Task<void> register_project(tavmir_store::Project project, ProjectHandle handle,
                                            bool refuse_open = false);
  tavmir_async::Task<std::filesystem::path> find_bundle(std::optional<std::string> project_id,
                                                        std::optional<std::filesystem::path> project_path);
  // One open of a project, as a close holds it: the entry's token and its end.
  struct OpenOf {
    std::uint64_t token = 0;
    tavmir_async::CancellationToken left;
  };
  tavmir_async::Task<void> close_steps(std::string project_id, OpenOf open, CloseDialogs ask);
  // After a close's save failed: whether the user, asked with `ask`, closes the project without
  // its unsaved changes. Without `ask` (or its box), or answered no, the close is refused; the
  // first two say so in a notification. The box is about `open`: it closes, answering no, once
  // that open has left the table (the user has nothing left to answer).
  tavmir_async::Task<bool> close_without_unsaved(std::string project_id, const OpenOf& open,
                                                 const tavmir::Error& failure, CloseDialogs ask);
  // Marks the project closing, in its table entry (where a start looks) and in the store,
  // both under the table's write lock: a start that looked before has queued its take by
  // then, and one that looks after is refused. The store's mark goes out for a project that
  // is not open too, unless `only_open`. The open marked, none when the project is not open.
  tavmir_async::Task<std::optional<OpenOf>> mark_closing(std::string project_id, bool only_open = false);
  // Takes the mark back from a project still open, after a close or delete that failed: with
  // `token`, only from that open of it.
  tavmir_async::Task<void> unmark_closing(std::string project_id, std::optional<std::uint64_t> token = std::nullopt);
  // The close's entry goes; the closes that joined it get its outcome (none: no answer).
  void end_close(const std::string& project_id, const std::optional<DoneOutcome>& outcome) noexcept;
  // Follows the project's changes in `updates` until it has left the store and saves what the
  // store then held, when they changed what the file stores. Fails when the project cannot be
  // followed to its removal (updates lost, or none for kLeaveLimit), after saving what was.
  tavmir_async::Task<void> save_while_leaving(std::string project_id,
                                              tavmir_store_persistence::project::ProjectDatabase database,
                                              tavmir_store::manager::UpdateReceiver& updates,
                                              LeavingProject leaving);
  // A take recording into the project is stopped, as the user stops one, and its end and its
  // finished media are waited for, so that the save keeps them; so are the files of a take
  // stopped already and still being finished. Only a live recording is waited for: media
  // that none writes are ended at once. Fails when the recording is not over within its
  // limit (ProjectActorOptions::recording_stop_limit).
  tavmir_async::Task<void> stop_recording_into(std::string project_id);
  // The media of the takes the close waited for that are still `Recording`, with no
  // recording behind them, end as after a crash: one without a file is an error now, one
  // with a file is left for the next open to repair.
  tavmir_async::Task<void> end_unfinished(std::string project_id, std::vector<tavmir_store::TakeScope> takes);
  // Adds to `marked` the id of an open project that it marks closing.
  tavmir_async::Task<void> delete_steps(std::optional<std::string> project_id,
                                        std::optional<std::filesystem::path> project_path,
                                        std::vector<std::string>& marked);

  tavmir_store::store::IdGenerator& ids();
  std::string new_id() { return ids().new_id(); }
  tavmir_store::Project from_template(std::string_view name);
  std::string bundle_base_name() const;

  command::CommandActorHandle commands_;
  RequestSender self_;
  tavmir_store::manager::StoreManager store_;
  SharedProjects projects_;
  RequestReceiver requests_;
  tavmir_store::manager::UpdateReceiver updates_;
  ProjectActorOptions options_;
  // Shared by the loop and the lanes' tasks, under the mutex: the requests waiting in each
  // lane (a lane ends when it runs dry), and the ids whose Save is queued and has not run
  // yet (the tick does not queue them again).
  std::mutex mutex_;
  std::map<std::string, std::deque<ProjectActorRequest>> lanes_;
  std::uint64_t lanes_made_ = 0;
  std::set<std::string> queued_saves_;
  // The tokens given to opens so far (under the table's write lock, where they are given).
  std::uint64_t opens_made_ = 0;
  // A close from the arrival of its request until it has ended, by project id (under the
  // mutex): a second close of the project meanwhile gets its outcome instead of closing it
  // again, an open of its bundle waits for it to end, and so does a quit.
  struct CloseUnderWay {
    std::optional<std::filesystem::path> root;  // once the close has begun on an open project
    tavmir_async::CancellationToken ended;
    std::vector<DoneReply> joined;
  };
  std::map<std::string, CloseUnderWay> closes_;
};

// How long a close waits, between two store updates, for its project to leave the store.
inline constexpr std::chrono::seconds kLeaveLimit{30};

// Makes the queue (32) and the empty table, subscribes to the store and starts the actor
// detached on the current runtime. Never fails and does not wait for the loop to begin.
ProjectActorHandle spawn(command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
                         ProjectActorOptions options = {});

// What the user is told of a project whose changes since its last save were not saved: the
// close's box and the quit's.
std::string unsaved_changes_text(const std::string& name, const std::string& cause);

// The scope that addresses project `project_id`.
tavmir_store::Scope project_scope(std::string project_id);

// The local time "%Y-%m-%d %H-%M-%S" of `time`, in the C library's time zone.
std::string local_bundle_name(std::chrono::system_clock::time_point time);

// "Failed to send reply to project actor: <reply>" after a success, "Failed to send reply
// to project actor <reply>" after a failure; the reply in its debug form.
tavmir::Error reply_send_error(const MetadataOutcome& undelivered);
tavmir::Error reply_send_error(const DoneOutcome& undelivered);

}  // namespace tavmir::process::main::runtime::actors::project

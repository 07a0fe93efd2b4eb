/*
 * Carries deletion requests through in coroutines that ask the user and then send a further
 * command, so the store's records are changed by that command and not here. The
 * start_deletion_effect overloads at the end choose the coroutine by command type and hand it to
 * spawn_effect. Contents, takes and scenes with takes share one path: a warning box,
 * after_live_takes while something records, then send_on_say_so with a command built by follow_up.
 * A whole project goes straight to the project actor instead. Media files go in a separate effect,
 * started by the ProjectContentsDelete command that the first effect sent.
 */
#include "process/main/runtime/actors/command/deletion_effects.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/say_so.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

using dialog::MessageDialog;
using dialog::DialogButtons;
using dialog::MessageDialogChoice;
using dialog::MessageDialogLevel;

// Every answer other than Ok counts as a no. A null `dialogs` is replaced by
// unavailable_dialogs(), so callers need no null check of their own.
tavmir_async::Task<bool> confirmed(const std::shared_ptr<const dialog::Dialogs>& dialogs, MessageDialog box) {
  // This copy lives in the coroutine frame and keeps the dialogs object alive while the box is
  // open, although the parameter is only a reference.
  const std::shared_ptr<const dialog::Dialogs> shown = dialogs ? dialogs : dialog::unavailable_dialogs();
  MessageDialogChoice choice = co_await shown->show_message_dialog(std::move(box));
  co_return choice.kind == MessageDialogChoice::Kind::Ok;
}

// `system_modal` is true for contents, project and scene deletions, and false for a single take.
MessageDialog warning(std::string title, std::string text, bool system_modal) {
  return MessageDialog{std::move(title), std::move(text), system_modal, MessageDialogLevel::Warning,
                       DialogButtons::OkCancel};
}

tavmir_store::Scope project_scope(std::string id) {
  return tavmir_store::Scope::Project{tavmir_store::ProjectScope{std::move(id)}};
}

}  // namespace

// Parameters are taken by value because the coroutine outlives the call that started it. The order
// matters: flags are checked, the user agrees, live takes end, and only then does the delete
// command go out.
tavmir_async::Task<void> request_project_contents_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                         tavmir_store::manager::StoreManager store,
                                                         CommandActorHandle commands, std::string project_id,
                                                         bool delete_medias, bool delete_takes) {
  // One phrase serves the box, the waiting notice and the refusal: both flags give "medias and
  // takes", so the box is titled "Delete ALL medias and takes?".
  std::string what;
  if (delete_medias && delete_takes) {
    what = "medias and takes";
  } else if (delete_medias) {
    what = "medias";
  } else if (delete_takes) {
    what = "takes";
  } else {
    // With neither flag set there is nothing to delete, so this fails before a box is shown.
    throw tavmir::Error("Invalid delete project contents command");
  }
  // Values are built apart from the co_await expressions: temporaries inside them are
  // destroyed twice by this compiler.
  MessageDialog box = warning("Delete ALL " + what + "?",
                              "Are you REALLY sure you want to delete all " + what +
                                  " in the project? THE ACTION IS IRREVERSIBLE.",
                              true);
  const bool ok = co_await confirmed(dialogs, std::move(box));
  if (!ok) co_return;
  // No take leaves the project while it records: the contents go once none does.
  StoreCheck live = [project_id](const tavmir_store::store::Store& state) {
    // A live take anywhere in the project holds back the whole deletion, even when only medias
    // were asked for. The check has its own copy of the id, since `project_id` is moved into the
    // command's scope further down.
    return !tavmir_store::live_takes(state.root, project_id).empty();
  };
  std::string title = "Delete ALL " + what;
  std::string waits = "A take is still recording into the project: the " + what + " are deleted when it ends";
  // `store` and `commands` are not moved here: both are needed again for the final send.
  co_await after_live_takes(store, commands, std::move(live), std::move(title), std::move(waits));
  // The records first: the store may refuse all the same, and the files go only once it has
  // taken the change (the command's own effect after it).
  tavmir_store::GenericCommand contents =
      follow_up(tavmir_store::CommandKind::ProjectContentsDelete{delete_medias, delete_takes},
                project_scope(std::move(project_id)));
  // Only the first letter is raised: "medias were not deleted" becomes "Medias were not deleted".
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  std::string refused = what + " were not deleted";
  refused.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(refused.front())));
  // The result is not looked at, because no further step here depends on whether the store agreed.
  co_await send_on_say_so(std::move(commands), std::move(store), std::move(contents), std::move(refused));
}

// The handle is held by value, so it stays in the coroutine frame until the project actor has
// answered; a failure passes on to whoever awaits this.
tavmir_async::Task<void> delete_project_medias(project::ProjectActorHandle project, std::string project_id) {
  co_await project.delete_project_medias(std::move(project_id));
}

// Unlike the other deletions, this one sends no follow-up delete command and does not wait for
// live takes here: the project actor decides, and its error is both told and thrown on.
tavmir_async::Task<void> request_project_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                project::ProjectActorHandle project, CommandActorHandle commands,
                                                std::optional<std::string> project_path,
                                                std::optional<std::string> project_id) {
  MessageDialog box = warning("Delete project?",
                              "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.",
                              true);
  const bool ok = co_await confirmed(dialogs, std::move(box));
  if (!ok) co_return;
  // Stays empty when the request named no path; the actor is given path and id as they came.
  std::optional<std::filesystem::path> path;
  if (project_path) path.emplace(std::move(*project_path));
  // The error is kept outside the handler because co_await is not allowed inside a catch block,
  // and telling the user needs one.
  std::optional<tavmir::Error> failed;
  try {
    co_await project.delete_project(std::move(path), std::move(project_id));
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (!failed) co_return;
  // The title says already what failed.
  constexpr std::string_view kFailed = "Failed to delete project: ";
  // "Failed to delete project: disk full" is told as "disk full"; a text without the prefix is
  // told whole. Only the view is shortened, so `failed` keeps its full text for the throw below.
  std::string_view cause = failed->text();
  if (cause.starts_with(kFailed)) cause.remove_prefix(kFailed.size());
  tavmir::Error refusal{std::string(cause)};
  std::string refused = "Project was not deleted";
  co_await tell_refused(std::move(commands), std::move(refused), std::move(refusal));
  // Thrown after the user was told, so that the effect still ends as a failure and with the
  // original wording.
  throw *failed;
}

tavmir_async::Task<bool> scene_recordings_may_go(std::shared_ptr<const dialog::Dialogs> dialogs) {
  MessageDialog box = warning("Delete scene with recordings?",
                              "This scene contains recorded tracks. If you proceed, the recordings will be lost. "
                              "Do you want to proceed?",
                              true);
  co_return co_await confirmed(dialogs, std::move(box));
}

tavmir_async::Task<void> request_project_scene_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                      tavmir_store::manager::StoreManager store,
                                                      CommandActorHandle commands, std::string project_id,
                                                      std::string scene_id, std::optional<tavmir_store::Scope> scope,
                                                      std::optional<std::uint32_t> interaction) {
  // Only this flag leaves the block. `scene` points into the state that the guard holds, and the
  // guard must be gone before the box opens, or the read would last as long as the user takes to
  // answer.
  bool has_takes = false;
  {
    const auto reader = store.state();
    auto guard = co_await reader.read();
    const tavmir_store::Scene* scene = tavmir_store::get_scene(guard->root, project_id, scene_id);
    if (scene == nullptr) throw tavmir::Error("Scene not found for scene delete command");
    has_takes = !scene->takes.empty();
  }
  // Built before the branch because both ways send the same command; `scope` is moved from after
  // this, so later steps use the separate ids.
  tavmir_store::GenericCommand remove =
      follow_up(tavmir_store::CommandKind::ProjectSceneDelete{}, std::move(scope), interaction);
  // An empty scene loses no recordings, so its command is sent at once, with no box and no wait.
  if (!has_takes) {
    co_await commands.send(std::move(remove));
    co_return;
  }
  const bool ok = co_await scene_recordings_may_go(std::move(dialogs));
  // A declined box is an error here, whereas the contents, project and take deletions just return.
  if (!ok) throw tavmir::Error("Scene deletion was not confirmed");
  StoreCheck live = [project_id, scene_id](const tavmir_store::store::Store& state) {
    return scene_holds_live_take(state, project_id, scene_id);
  };
  std::string title = "Delete scene";
  std::string waits = "A take is still recording into the scene: it is deleted when the take ends";
  co_await after_live_takes(store, commands, std::move(live), std::move(title), std::move(waits));
  // A scene that went meanwhile is what the user asked for.
  StoreCheck gone = [project_id, scene_id](const tavmir_store::store::Store& state) {
    return tavmir_store::get_scene(state.root, project_id, scene_id) == nullptr;
  };
  std::string refused = "Scene was not deleted";
  co_await send_on_say_so(std::move(commands), std::move(store), std::move(remove), std::move(refused),
                          std::move(gone));
}

namespace {

// Gone means the ids are complete but lead to no take, Live that the take is recording, Held that
// it exists and is not recording.
enum class TakeNow { Gone, Live, Held };

// The take that the scope names, as the store holds it now; a scope that names none counts
// as held (the store says what is wrong with it).
TakeNow take_now(const tavmir_store::store::Store& state, const std::optional<tavmir_store::Scope>& scope) {
  const std::string* project_id = scope ? scope->project_id() : nullptr;
  const std::string* scene_id = scope ? scope->scene_id() : nullptr;
  const std::string* take_id = scope ? scope->take_id() : nullptr;
  // A scope with a project and a scene but no take id gives Held. Neither the live nor the gone
  // check then holds, so the delete is sent on without waiting and the store answers it.
  if (project_id == nullptr || scene_id == nullptr || take_id == nullptr) return TakeNow::Held;
  const tavmir_store::Project* project = tavmir_store::get_project(state.root, *project_id);
  const tavmir_store::Take* take = project ? tavmir_store::get_take(*project, *scene_id, *take_id) : nullptr;
  // A missing project ends here too, since `take` is then null.
  if (take == nullptr) return TakeNow::Gone;
  return tavmir_store::is_live_take(state.root, *project, *take) ? TakeNow::Live : TakeNow::Held;
}

}  // namespace

tavmir_async::Task<void> request_take_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                             tavmir_store::manager::StoreManager store, CommandActorHandle commands,
                                             std::optional<tavmir_store::Scope> scope,
                                             std::optional<std::uint32_t> interaction, bool close_take_preview_dialog) {
  MessageDialog box = warning("Delete take?", "Are you sure you want to delete this take?", false);
  const bool ok = co_await confirmed(dialogs, std::move(box));
  if (!ok) co_return;
  // Needed only for closing the preview at the end; it stays empty when the scope is absent or
  // names no project.
  std::optional<std::string> project_id;
  if (scope) {
    if (const std::string* id = scope->project_id()) project_id = *id;
  }
  // The store refuses to delete a take that records: the delete waits for its end, and the
  // user knows why nothing went yet.
  StoreCheck live = [scope](const tavmir_store::store::Store& state) { return take_now(state, scope) == TakeNow::Live; };
  std::string title = "Delete take";
  std::string waits = "The take is still recording: it is deleted when it ends";
  co_await after_live_takes(store, commands, std::move(live), std::move(title), std::move(waits));
  // `scope` is copied, not moved, because the gone check below captures it afterwards.
  tavmir_store::GenericCommand remove = follow_up(tavmir_store::CommandKind::TakeDelete{}, scope, interaction);
  // A take that went meanwhile (another delete, an undo) is what the user asked for.
  StoreCheck gone = [scope](const tavmir_store::store::Store& state) { return take_now(state, scope) == TakeNow::Gone; };
  std::string refused = "Take was not deleted";
  // `commands` is kept rather than moved, as the close command still has to go through it.
  const bool deleted =
      co_await send_on_say_so(commands, std::move(store), std::move(remove), std::move(refused), std::move(gone));
  // Refused, the preview stays open.
  if (!deleted) co_return;
  // The close command is scoped to the project alone, not to the deleted take. Without a project
  // id it is not sent, even if it was asked for.
  if (close_take_preview_dialog && project_id) {
    tavmir_store::GenericCommand close =
        follow_up(tavmir_store::CommandKind::ProjectTakePreviewDialogClose{}, project_scope(std::move(*project_id)));
    co_await commands.send(std::move(close));
  }
}

// The coroutine itself does not use the project actor, but deleting the media files later does.
// Refusing here keeps records from going while their files would have to stay.
void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectContentsDelete& request) {
  if (!context.project) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    // The dereference relies on the dispatch having checked that the command names a project.
    spawn_effect(request_project_contents_delete(context.dialogs, context.store, context.self,
                                                 *command_project_id(command),
                                                 request.delete_medias, request.delete_takes));
  }
}

void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::ProjectContentsDelete& change) {
  // Takes alone (delete_medias false, delete_takes true) start no file deletion here.
  if (!change.delete_medias) return;
  auto project_id = command_project_id(command);
  if (!project_id) return;  // no project's records went, so no files go either
  if (!context.project) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    spawn_effect(delete_project_medias(*context.project, std::move(*project_id)));
  }
}

void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectDelete& request) {
  if (!context.project) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    // The project is named by the request's own path and id, not by the command's scope.
    spawn_effect(request_project_delete(context.dialogs, *context.project, context.self, request.project_path,
                                        request.project_id));
  }
}

void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectSceneDelete&) {
  // The dispatch has checked both ids.
  spawn_effect(request_project_scene_delete(context.dialogs, context.store, context.self, *command_project_id(command),
                                            *command.scope->scene_id(), command.scope, command.interaction));
}

void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestTakeDelete& request) {
  // A request that leaves the flag out counts as false, so the preview stays as it is.
  spawn_effect(request_take_delete(context.dialogs, context.store, context.self, command.scope, command.interaction,
                                   request.close_take_preview_dialog.value_or(false)));
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

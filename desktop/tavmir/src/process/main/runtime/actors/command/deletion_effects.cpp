#include "process/main/runtime/actors/command/deletion_effects.hpp"

#include <string>
#include <utility>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/notification.hpp"
#include "tavmir_async/broadcast.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

using dialog::MessageDialog;
using dialog::DialogButtons;
using dialog::MessageDialogChoice;
using dialog::MessageDialogLevel;

tavmir_async::Task<bool> confirmed(const std::shared_ptr<const dialog::Dialogs>& dialogs, MessageDialog box) {
  const std::shared_ptr<const dialog::Dialogs> shown = dialogs ? dialogs : dialog::unavailable_dialogs();
  MessageDialogChoice choice = co_await shown->show_message_dialog(std::move(box));
  co_return choice.kind == MessageDialogChoice::Kind::Ok;
}

MessageDialog warning(std::string title, std::string text, bool system_modal) {
  return MessageDialog{std::move(title), std::move(text), system_modal, MessageDialogLevel::Warning,
                       DialogButtons::OkCancel};
}

tavmir_store::Scope project_scope(std::string id) {
  return tavmir_store::Scope::Project{tavmir_store::ProjectScope{std::move(id)}};
}

}  // namespace

tavmir_async::Task<void> request_project_contents_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                         CommandActorHandle commands, std::string project_id,
                                                         bool delete_medias, bool delete_takes) {
  std::string what;
  if (delete_medias && delete_takes) {
    what = "medias and takes";
  } else if (delete_medias) {
    what = "medias";
  } else if (delete_takes) {
    what = "takes";
  } else {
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
  // The records first: the store may refuse (a take is being recorded into the project), and
  // the files go only once it has taken the change (the command's own effect after it).
  tavmir_store::GenericCommand contents =
      follow_up(tavmir_store::CommandKind::ProjectContentsDelete{delete_medias, delete_takes},
                project_scope(std::move(project_id)));
  co_await commands.send(std::move(contents));
}

tavmir_async::Task<void> delete_project_medias(project::ProjectActorHandle project, std::string project_id) {
  co_await project.delete_project_medias(std::move(project_id));
}

tavmir_async::Task<void> request_project_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                project::ProjectActorHandle project,
                                                std::optional<std::string> project_path,
                                                std::optional<std::string> project_id) {
  MessageDialog box = warning("Delete project?",
                              "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.",
                              true);
  const bool ok = co_await confirmed(dialogs, std::move(box));
  if (!ok) co_return;
  std::optional<std::filesystem::path> path;
  if (project_path) path.emplace(std::move(*project_path));
  co_await project.delete_project(std::move(path), std::move(project_id));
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
  bool has_takes = false;
  {
    const auto reader = store.state();
    auto guard = co_await reader.read();
    const tavmir_store::Scene* scene = tavmir_store::get_scene(guard->root, project_id, scene_id);
    if (scene == nullptr) throw tavmir::Error("Scene not found for scene delete command");
    has_takes = !scene->takes.empty();
  }
  if (has_takes) {
    const bool ok = co_await scene_recordings_may_go(std::move(dialogs));
    if (!ok) throw tavmir::Error("Scene deletion was not confirmed");
  }
  tavmir_store::GenericCommand remove =
      follow_up(tavmir_store::CommandKind::ProjectSceneDelete{}, std::move(scope), interaction);
  co_await commands.send(std::move(remove));
}

namespace {

enum class TakeNow { Gone, Live, Held };

// The take that the scope names, as the store holds it now; a scope that names none counts
// as held (the store says what is wrong with it).
TakeNow take_now(const tavmir_store::store::Store& state, const std::optional<tavmir_store::Scope>& scope) {
  const std::string* project_id = scope ? scope->project_id() : nullptr;
  const std::string* scene_id = scope ? scope->scene_id() : nullptr;
  const std::string* take_id = scope ? scope->take_id() : nullptr;
  if (project_id == nullptr || scene_id == nullptr || take_id == nullptr) return TakeNow::Held;
  const tavmir_store::Project* project = tavmir_store::get_project(state.root, *project_id);
  const tavmir_store::Take* take = project ? tavmir_store::get_take(*project, *scene_id, *take_id) : nullptr;
  if (take == nullptr) return TakeNow::Gone;
  return tavmir_store::is_live_take(state.root, *project, *take) ? TakeNow::Live : TakeNow::Held;
}

// Follows the store until the take is no longer being recorded (or has gone), however long
// its recording lasts: the stop, which the user asked for first, ends the wait.
tavmir_async::Task<void> take_ended(tavmir_store::manager::StoreManager store,
                                    std::optional<tavmir_store::Scope> scope) {
  auto updates = store.subscribe();
  auto now = [&scope](const tavmir_store::store::Store& state) { return take_now(state, scope); };
  for (;;) {
    const auto view = store.view();
    const TakeNow take = co_await view.read_with(now);
    if (take != TakeNow::Live) co_return;
    // The store sends its updates before it lets readers in: the take's end comes after this look.
    try {
      (void)co_await updates.recv();
    } catch (const tavmir_async::Lagged&) {
      // Missed updates change nothing: the store is looked at again.
    }
  }
}

}  // namespace

tavmir_async::Task<void> request_take_delete(std::shared_ptr<const dialog::Dialogs> dialogs,
                                             tavmir_store::manager::StoreManager store, CommandActorHandle commands,
                                             std::optional<tavmir_store::Scope> scope,
                                             std::optional<std::uint32_t> interaction, bool close_take_preview_dialog) {
  MessageDialog box = warning("Delete take?", "Are you sure you want to delete this take?", false);
  const bool ok = co_await confirmed(dialogs, std::move(box));
  if (!ok) co_return;
  std::optional<std::string> project_id;
  if (scope) {
    if (const std::string* id = scope->project_id()) project_id = *id;
  }
  auto now = [&scope](const tavmir_store::store::Store& state) { return take_now(state, scope); };
  const auto view = store.view();
  const TakeNow take = co_await view.read_with(now);
  if (take == TakeNow::Live) {
    // The store refuses to delete a take that records: the delete waits for its end, and
    // the user knows why nothing went yet.
    std::string title = "Delete take";
    std::string text = "The take is still recording: it is deleted when it ends";
    std::string unsent = "Failed to tell that the take is deleted when it ends";
    co_await notification::tell_user(commands, std::move(title), std::move(text), tavmir_store::NotificationKind::Info,
                                     kLogTarget, std::move(unsent));
    co_await take_ended(store, scope);
  }
  tavmir_store::GenericCommand remove = follow_up(tavmir_store::CommandKind::TakeDelete{}, scope, interaction);
  const std::optional<tavmir::Error> refused = co_await commands.send_answered(std::move(remove));
  // A take that went meanwhile (another delete, an undo) is what the user asked for.
  bool kept = false;
  if (refused) kept = co_await view.read_with(now) != TakeNow::Gone;
  if (kept) {
    std::string title = "Take was not deleted";
    std::string text = std::string(refused->text()) + ".";
    std::string unsent = "Failed to tell that the take was not deleted";
    co_await notification::tell_user(commands, std::move(title), std::move(text),
                                     tavmir_store::NotificationKind::Failure, kLogTarget, std::move(unsent));
    co_return;
  }
  if (close_take_preview_dialog && project_id) {
    tavmir_store::GenericCommand close =
        follow_up(tavmir_store::CommandKind::ProjectTakePreviewDialogClose{}, project_scope(std::move(*project_id)));
    co_await commands.send(std::move(close));
  }
}

void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::RequestProjectContentsDelete& request) {
  if (!context.project) {
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  } else {
    spawn_effect(request_project_contents_delete(context.dialogs, context.self, *command_project_id(command),
                                                 request.delete_medias, request.delete_takes));
  }
}

void start_deletion_effect(const CommandActorContext& context, const GenericCommand& command,
                           const CommandKind::ProjectContentsDelete& change) {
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
    spawn_effect(request_project_delete(context.dialogs, *context.project, request.project_path, request.project_id));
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
  spawn_effect(request_take_delete(context.dialogs, context.store, context.self, command.scope, command.interaction,
                                   request.close_take_preview_dialog.value_or(false)));
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

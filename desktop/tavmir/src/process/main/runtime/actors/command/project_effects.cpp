#include "process/main/runtime/actors/command/project_effects.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/recording_effects.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/actors/project/actor.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_store/command_variants.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;

}  // namespace

tavmir_async::Task<void> prepare_project(project::ProjectMetadata project, Preparation preparation) {
  tavmir_log::info(kLogTarget, "Preparing project: {}", project.id);
  tavmir_log::info(kLogTarget, "Waiting for project to be registered by the store...");
  const std::string id = project.id;
  tavmir::util::wait::Condition<bool> registered = [id](const tavmir_store::store::Store& store) -> std::optional<bool> {
    if (store.root.projects.contains(id)) return true;
    return std::nullopt;
  };
  co_await tavmir::util::wait::wait_for_condition<bool>(preparation.store, std::chrono::seconds(3), registered);
  tavmir_log::info(kLogTarget, "Project registered by the store");

  // Values are built apart from the co_await expressions: temporaries inside them are
  // destroyed twice by this compiler.
  GenericCommand refresh = follow_up(CommandKind::RequestSourcesRefreshAutoBindings{});
  co_await preparation.commands.send(std::move(refresh));

  tavmir_store::RecentProject recent;
  recent.id = project.id;
  recent.name = project.name;
  recent.path = tavmir::utf8::to_lossy(project.path.native());
  recent.last_opened_at = unix_seconds_now("second time provided was later than self");
  GenericCommand insert = follow_up(CommandKind::AppActivityRecentProjectsInsert{std::move(recent)});
  co_await preparation.commands.send(std::move(insert));

  // A project that was open already has its media resolved, and a take may be recording
  // into it: looking again would take the files being written for interrupted ones.
  if (project.focused) {
    tavmir_log::info(kLogTarget, "Project was open already, its medias stay as they are");
    co_return;
  }
  if (!preparation.media) throw tavmir::Error(not_available_text("media"));
  std::string project_id = project.id;
  std::filesystem::path project_path = project.path;
  co_await preparation.media->resolve_medias(std::move(project_id), std::move(project_path));
}

tavmir_async::Task<void> request_project_create(project::ProjectActorHandle actor, Preparation preparation,
                                                std::optional<tavmir_store::NewProjectIntent> intent,
                                                std::optional<std::string> template_) {
  project::ProjectMetadata created = co_await actor.create_project(std::move(template_));
  if (intent) {
    const auto tool = *intent == tavmir_store::NewProjectIntent::Structured ? tavmir_store::ActiveProjectTool::Script
                                                                            : tavmir_store::ActiveProjectTool::Record;
    GenericCommand select = follow_up(CommandKind::SelectActiveProjectTool{tool},
                                      tavmir_store::Scope::Project{tavmir_store::ProjectScope{created.id}});
    co_await preparation.commands.send(std::move(select));
  }
  co_await prepare_project(std::move(created), std::move(preparation));
}

tavmir_async::Task<void> request_project_open(project::ProjectActorHandle actor, Preparation preparation,
                                              std::string project_path, bool create_if_not_exist,
                                              std::optional<std::string> template_) {
  std::optional<std::optional<std::string>> create_from_template;
  if (create_if_not_exist) create_from_template.emplace(std::move(template_));
  std::filesystem::path path(std::move(project_path));
  project::ProjectMetadata opened = co_await actor.open_project(std::move(path), std::move(create_from_template));
  co_await prepare_project(std::move(opened), std::move(preparation));
}

tavmir_async::Task<void> request_project_duplicate(project::ProjectActorHandle actor, Preparation preparation,
                                                   std::optional<std::string> project_id,
                                                   std::optional<std::string> project_path) {
  std::optional<std::filesystem::path> path;
  if (project_path) path.emplace(std::move(*project_path));
  project::ProjectMetadata copy = co_await actor.duplicate_project(std::move(project_id), std::move(path));
  co_await prepare_project(std::move(copy), std::move(preparation));
}

namespace {

constexpr std::string_view kCloseFailed = "Failed to close project: ";

// Closes the project; a failure is logged and answered without the prefix.
tavmir_async::Task<std::optional<tavmir::Error>> close_logged(project::ProjectActorHandle actor, std::string project_id,
                                                               std::shared_ptr<const dialog::Dialogs> ask = nullptr) {
  std::optional<tavmir::Error> failed;
  try {
    co_await actor.close(std::move(project_id), std::move(ask));
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (!failed) co_return std::nullopt;
  // The actor's own answer says already what failed; a failure to reach it does not.
  std::string_view cause = failed->text();
  if (cause.starts_with(kCloseFailed)) {
    tavmir_log::error(kLogTarget, "{:?}", *failed);
    cause.remove_prefix(kCloseFailed.size());
  } else {
    tavmir_log::error(kLogTarget, "Failed to close project: {:?}", *failed);
  }
  co_return tavmir::Error(std::string(cause));
}

// The box that quitting shows for the projects whose close failed, as (name, cause).
dialog::MessageDialog unsaved_at_exit_box(const std::vector<std::pair<std::string, std::string>>& unsaved) {
  dialog::MessageDialog box;
  box.title = "Changes not saved";
  for (const auto& [name, cause] : unsaved) {
    if (!box.text.empty()) box.text += "\n\n";
    box.text += project::unsaved_changes_text(name, cause);
  }
  box.level = dialog::MessageDialogLevel::Warning;
  box.buttons = dialog::DialogButtons::Ok;
  box.system_modal = true;
  return box;
}

}  // namespace

tavmir_async::Task<void> request_project_close(project::ProjectActorHandle actor, std::string project_id,
                                               std::shared_ptr<const dialog::Dialogs> dialogs) {
  co_await close_logged(std::move(actor), std::move(project_id), std::move(dialogs));
}

tavmir_async::Task<void> request_exit_after_closing(ExitRecording recording,
                                                    std::optional<project::ProjectActorHandle> actor,
                                                    window::WindowActorHandle window) {
  // Their workers remove what they wrote before the quit ends them: in a folder the user
  // chose, no later sweep would look.
  if (recording.exports) co_await recording.exports->end_exports(kExportEndLimit);
  // The take's files are finished before its project closes: the close saves them whole.
  const tavmir_store::manager::StoreManager store = recording.store;
  auto finishing = finish_recording_before_exit(std::move(recording.commands), std::move(recording.store),
                                                std::move(recording.recording), recording.limit);
  co_await std::move(finishing);
  if (actor) {
    std::vector<std::string> ids;
    try {
      ids = co_await actor->open_project_ids();
    } catch (...) {
      tavmir_log::error(kLogTarget, "Failed to close project: {:?}", tavmir::Error::from_current());
    }
    // Every project gets its close, even after another failed: quitting must not leave
    // the others unsaved. What could not be saved is lost with the quit: the user is told
    // before the windows go.
    std::vector<std::pair<std::string, std::string>> unsaved;
    for (auto& id : ids) {
      std::optional<tavmir::Error> failed = co_await close_logged(*actor, id);
      if (!failed) continue;
      // A close that failed once its save went through (its recording did not stop) leaves
      // nothing unsaved to ask about.
      bool saved = false;
      {
        auto table = co_await actor->projects()->read();
        auto found = table->find(id);
        saved = found != table->end() && !found->second.dirty;
      }
      if (saved) {
        tavmir_log::info(kLogTarget, "The changes to project {} are saved, though it did not close", id);
        continue;
      }
      auto name_of = [id](const tavmir_store::store::Store& state) -> std::optional<std::string> {
        const auto found = state.root.projects.find(id);
        if (found == state.root.projects.end()) return std::nullopt;
        return found->second.name;
      };
      const auto view = store.view();
      std::optional<std::string> name = co_await view.read_with(std::move(name_of));
      unsaved.emplace_back(name.value_or(id), std::string(failed->text()));
    }
    // A close that began before (the page's) has taken its project out of the open ones
    // and may still be saving what came during it: the program ends after it.
    std::optional<tavmir::Error> unfinished;
    try {
      co_await actor->await_closes();
    } catch (...) {
      unfinished = tavmir::Error::from_current();
    }
    if (unfinished) tavmir_log::error(kLogTarget, "Failed to wait for the closes of projects: {:?}", *unfinished);
    if (!unsaved.empty()) {
      std::optional<tavmir::Error> unshown;
      try {
        if (!recording.dialogs) throw tavmir::Error("Native dialogs are not available yet");
        dialog::MessageDialog box = unsaved_at_exit_box(unsaved);
        co_await recording.dialogs->show_message_dialog(std::move(box));
      } catch (...) {
        unshown = tavmir::Error::from_current();
      }
      if (unshown) tavmir_log::error(kLogTarget, "Failed to show message dialog: {}", *unshown);
    }
  }
  co_await window.exit();
}

namespace {

// The project actor, or none after the effect "not available yet" has started.
const project::ProjectActorHandle* project_of(const CommandActorContext& context, const GenericCommand& command) {
  if (!context.project) spawn_effect(not_available(std::string(wire_name(command.kind))));
  return context.project ? &*context.project : nullptr;
}

Preparation preparation_of(const CommandActorContext& context) { return {context.store, context.self, context.media}; }

}  // namespace

void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectCreate& request) {
  if (const auto* actor = project_of(context, command)) {
    spawn_effect(request_project_create(*actor, preparation_of(context), request.intent, request.template_));
  }
}

void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectOpen& request) {
  if (const auto* actor = project_of(context, command)) {
    spawn_effect(request_project_open(*actor, preparation_of(context), request.project_path,
                                      request.create_if_not_exist, request.template_));
  }
}

void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectDuplicate& request) {
  if (const auto* actor = project_of(context, command)) {
    spawn_effect(request_project_duplicate(*actor, preparation_of(context), request.project_id, request.project_path));
  }
}

void start_project_effect(const CommandActorContext& context, const GenericCommand& command,
                          const CommandKind::RequestProjectClose&) {
  if (const auto* actor = project_of(context, command)) {
    spawn_effect(request_project_close(*actor, *command_project_id(command), context.dialogs));
  }
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

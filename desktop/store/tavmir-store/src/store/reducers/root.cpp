// The commands on the whole state tree: the logs dialog, the open projects and loading
// sessions, the account and the settings record as a whole. Every command goes on to the
// slices afterwards, these too.

#include <string>

#include "store/reducers/reducers.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/media_times.hpp"

namespace tavmir_store::store::root {


const std::string& required_session_id(const GenericCommand& command) {
  const auto* scope = command.scope ? std::get_if<Scope::ProjectLoadingSession>(&command.scope->value) : nullptr;
  if (scope == nullptr) throw tavmir::Error("Expected a project loading session scope");
  return scope->value.project_loading_session_id;
}

void reduce(ReduceContext<Root>& ctx) {
  const GenericCommand& command = ctx.command();
  if (const auto* open = ctx.command_as<CommandKind::LogsDialogOpen>()) {
    auto patch = ctx.builder();
    patch.set_logs_dialog(LogsDialog{open->session_id});
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::LogsDialogClose>() != nullptr) {
    auto patch = ctx.builder();
    patch.set_logs_dialog(std::nullopt);
    ctx.push(patch);
  } else if (const auto* create = ctx.command_as<CommandKind::ProjectLoadingSessionCreate>()) {
    auto patch = ctx.builder();
    patch.insert_project_loading_session(create->session.id, create->session);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::ProjectLoadingSessionClose>() != nullptr) {
    const std::string& id = required_session_id(command);
    // Pushed also when the session is not held: an empty removal.
    auto patch = ctx.builder();
    patch.remove_project_loading_session(id);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::ProjectClose>() != nullptr) {
    const std::string& id = app::required_project_id(command);
    auto patch = ctx.builder();
    patch.remove_project(id);
    ctx.push(patch);
  } else if (const auto* create = ctx.command_as<CommandKind::ProjectCreate>()) {
    // Keyed by the id inside the record; an open project of that id is replaced.
    check_media_times(create->project);
    auto patch = ctx.builder();
    patch.insert_project(create->project.id, create->project);
    ctx.push(patch);
  } else if (const auto* account = ctx.command_as<CommandKind::AccountUpdate>()) {
    auto patch = ctx.builder();
    patch.set_account(account->account);
    ctx.push(patch);
  } else if (const auto* settings = ctx.command_as<CommandKind::SettingsUpdate>()) {
    auto patch = ctx.builder();
    patch.set_settings(settings->settings);
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::root

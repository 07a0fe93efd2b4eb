// The application shell: screens, sources, notifications, permissions, advices, framebuffers.

#include <set>
#include <string>
#include <string_view>

#include "store/reducers/reducers.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/map.hpp"

namespace tavmir_store::store::app {

// Advices exist both for the application and per project; a command addressed inside a
// project belongs to that project's reducer.
bool addressed_outside_projects(const GenericCommand& command) {
  // A command without a scope counts as outside, and so does one whose scope carries no project
  // id. The scope is tested first because it is optional.
  return !command.scope || command.scope->project_id() == nullptr;
}

// Accepts the project scope itself, not a deeper scope that also carries a project id, and throws
// otherwise, which ends the command without patches. The returned reference points into the
// command, so it must not outlive it. The activity reducer uses this function too.
const std::string& required_project_id(const GenericCommand& command) {
  const auto* scope = command.scope ? std::get_if<Scope::Project>(&command.scope->value) : nullptr;
  if (scope == nullptr) throw tavmir::Error("Expected a project scope");
  return scope->value.project_id;
}

// "sources.update": the listed sources replace those of their ids; a hard refresh also drops
// every stored source that is not listed. Removals look only at the sources held before the
// command, never at those this command inserts.
void update_sources(ReduceContext<App>& ctx, const CommandKind::SourcesUpdate& update) {
  const App& app = ctx.state();
  auto patch = ctx.builder();
  // A missing flag means a plain refresh: stored sources that are not listed stay.
  if (update.hard_refresh.value_or(false)) {
    // The views point into the strings of the update, which outlives this set, so no id is copied.
    // With a and b stored and b and c listed, a hard refresh removes a, then inserts b and c.
    std::set<std::string_view> listed;
    for (const SourceUpdate& s : update.sources) listed.insert(s.id);
    for (const auto& [id, source] : app.sources) {
      if (!listed.contains(id)) patch.remove_source(id);
    }
  }
  for (const SourceUpdate& s : update.sources) {
    // Built from scratch rather than from the stored source, so nothing of the old entry carries
    // over: a field not set here has its default value.
    Source source;
    source.id = s.id;
    source.kind = s.kind;
    source.name = s.name;
    source.status = s.status;
    source.authorized = s.authorized;
    source.supported_configurations = s.supported_configurations;
    patch.insert_source(s.id, std::move(source));
  }
  for (const std::string& id : update.removals) patch.remove_source(id);
  ctx.push(patch);
}

// Handles the commands that change the application entity itself, at most one arm per command.
// Arms that need an id from the scope throw when the scope is of the wrong type; arms that find
// nothing to change return without a patch. Screen changes triggered by project and loading
// session commands are decided here as well, from the root as it stood before the command.
void reduce(ReduceContext<App>& ctx) {
  const GenericCommand& command = ctx.command();
  const App& app = ctx.state();
  if (const auto* update = ctx.command_as<CommandKind::AppActiveScreenUpdate>()) {
    auto patch = ctx.builder();
    patch.set_active_screen(update->screen);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::AppPermissionsUpdate>()) {
    auto patch = ctx.builder();
    patch.set_permissions(update->update);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::AppActivityUpdate>()) {
    auto patch = ctx.builder();
    patch.set_activity(update->update);
    ctx.push(patch);
  } else if (const auto* open = ctx.command_as<CommandKind::AppWizardDialogOpen>()) {
    auto patch = ctx.builder();
    patch.set_wizard_dialog(open->dialog);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::AppWizardDialogClose>() != nullptr) {
    auto patch = ctx.builder();
    // The dialog is an optional field, and setting it to no value is what closes it.
    patch.set_wizard_dialog(std::nullopt);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::AppFramebufferMetadataUpdate>()) {
    auto patch = ctx.builder();
    // Entries are inserted by id into one patch; framebuffers that the command does not mention
    // are not touched.
    for (const FramebufferMetadata& metadata : update->metadatas) patch.insert_framebuffer(metadata.id, metadata);
    ctx.push(patch);
  } else if (const auto* create = ctx.command_as<CommandKind::AdviceCreate>()) {
    // Returning without a patch leaves the command to the reducers below, where the project's own
    // advices are handled.
    if (!addressed_outside_projects(command)) return;
    auto patch = ctx.builder();
    patch.insert_advice(create->advice.id, create->advice);
    ctx.push(patch);
  } else if (const auto* close = ctx.command_as<CommandKind::AdviceClose>()) {
    if (!addressed_outside_projects(command)) return;
    auto patch = ctx.builder();
    patch.remove_advice(close->id);
    ctx.push(patch);
  } else if (const auto* create = ctx.command_as<CommandKind::NotificationCreate>()) {
    auto patch = ctx.builder();
    patch.insert_notification(create->notification.id, create->notification);
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::NotificationDelete>() != nullptr) {
    // The payload is not used here: the id of the notification to remove comes from the scope, so
    // a missing or different scope is an error and not a no-op.
    const auto* scope = command.scope ? std::get_if<Scope::Notification>(&command.scope->value) : nullptr;
    if (scope == nullptr) throw tavmir::Error("NotificationDelete command must have a scope");
    auto patch = ctx.builder();
    patch.remove_notification(scope->value.notification_id);
    ctx.push(patch);
  } else if (const auto* update = ctx.command_as<CommandKind::SourcesUpdate>()) {
    update_sources(ctx, *update);
  } else if (const auto* create = ctx.command_as<CommandKind::ProjectLoadingSessionCreate>()) {
    auto patch = ctx.builder();
    // The id comes from the payload, because the root still shows the state from before the
    // command and does not yet hold a session made by it.
    patch.set_active_screen(ActiveScreen::ProjectLoading{create->session.id});
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::ProjectLoadingSessionClose>() != nullptr) {
    const auto* scope = command.scope ? std::get_if<Scope::ProjectLoadingSession>(&command.scope->value) : nullptr;
    if (scope == nullptr) throw tavmir::Error("Expected a project loading session scope");
    // Only the closing session's own screen goes back to the new-project screen.
    const auto* shown = std::get_if<ActiveScreen::ProjectLoading>(&app.active_screen.value);
    // With session s2 on screen, closing s1 changes nothing here; the same holds when the screen
    // is not a loading screen at all.
    if (shown == nullptr || shown->session_id != scope->value.project_loading_session_id) return;
    auto patch = ctx.builder();
    patch.set_active_screen(ActiveScreen::NewProject{});
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::ProjectClose>() != nullptr) {
    const std::string& closing = required_project_id(command);
    const auto* shown = std::get_if<ActiveScreen::Project>(&app.active_screen.value);
    // Closing a project in the background leaves the user's current screen as it is.
    if (shown == nullptr || shown->id != closing) return;
    // The root still holds the closing project: show the first other one, if any.
    ActiveScreen next = ActiveScreen::NewProject{};
    // The choice follows the order of the projects map, not the time of opening. With a, b and c
    // open, closing a shows b and closing b shows a; with a alone, the new-project screen stays
    // chosen. The closing project must be skipped, or the screen would name a project that is
    // going away.
    for (const auto& [id, project] : ctx.root().projects) {
      if (id != closing) {
        next = ActiveScreen::Project{id};
        break;
      }
    }
    auto patch = ctx.builder();
    patch.set_active_screen(std::move(next));
    ctx.push(patch);
  } else if (ctx.command_as<CommandKind::ProjectFocus>() != nullptr) {
    // Throws when the command has no project scope, before any patch is built.
    const std::string& id = required_project_id(command);
    if (tavmir::lookup(ctx.root().projects, &id) == nullptr) throw tavmir::Error("Project not found");
    auto patch = ctx.builder();
    patch.set_active_screen(ActiveScreen::Project{id});
    ctx.push(patch);
  } else if (const auto* create = ctx.command_as<CommandKind::ProjectCreate>()) {
    auto patch = ctx.builder();
    // Taken from the payload without a lookup: the root from before the command does not hold the
    // new project yet.
    patch.set_active_screen(ActiveScreen::Project{create->project.id});
    ctx.push(patch);
  }
}

}  // namespace tavmir_store::store::app

/*
 * Turns user requests about the active tool, scenes and context menus into store commands or a
 * call to the menu actor. Each start_scene_effect overload copies what it needs from the context
 * and command into a coroutine and hands that to spawn_effect. The merge is the long path: it
 * looks for takes that would be lost, asks the user, waits for live takes to end, and then sends
 * its command through send_on_say_so.
 */
#include "process/main/runtime/actors/command/scene_effects.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "process/main/runtime/actors/command/deletion_effects.hpp"
#include "process/main/runtime/actors/command/effects.hpp"
#include "process/main/runtime/actors/command/say_so.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/entity_lookup.hpp"
#include "tavmir_store_core/sequence_keys.hpp"
#include "util/wait.hpp"

namespace tavmir::process::main::runtime::actors::command::effects {

namespace {

// The wait condition for the tool update: it gives the project's id while the active screen is a
// project, and nothing for another screen, which keeps the wait going.
std::optional<std::string> project_on_screen(const tavmir_store::store::Store& store) {
  const auto* screen = std::get_if<tavmir_store::ActiveScreen::Project>(&store.root.app.active_screen.value);
  if (screen == nullptr) return std::nullopt;
  return screen->id;
}

}  // namespace

tavmir_async::Task<void> request_project_active_tool_update(tavmir_store::manager::StoreManager store,
                                                            CommandActorHandle commands,
                                                            tavmir_store::ActiveProjectTool tool) {
  tavmir::util::wait::Condition<std::string> condition = project_on_screen;
  // The project is the one found on screen when the wait ends, not one named by the request, whose
  // scope is not passed in.
  std::string project_id =
      co_await tavmir::util::wait::wait_for_condition<std::string>(store, std::chrono::seconds(3), condition);
  // Built apart from the co_await: temporaries inside it are destroyed twice by this compiler.
  tavmir_store::GenericCommand select =
      follow_up(tavmir_store::CommandKind::SelectActiveProjectTool{tool},
                tavmir_store::Scope::Project{tavmir_store::ProjectScope{std::move(project_id)}});
  co_await commands.send(std::move(select));
}

tavmir_async::Task<void> request_project_scene_split(CommandActorHandle commands,
                                                     std::optional<tavmir_store::Scope> scope, std::int32_t position,
                                                     std::optional<std::uint32_t> interaction) {
  // The position goes on as it came, with no range check here.
  tavmir_store::GenericCommand split =
      follow_up(tavmir_store::CommandKind::ProjectSceneSplit{position}, std::move(scope), interaction);
  co_await commands.send(std::move(split));
}

tavmir_async::Task<void> request_project_scene_merge_with_previous(std::shared_ptr<const dialog::Dialogs> dialogs,
                                                                   tavmir_store::manager::StoreManager store,
                                                                   CommandActorHandle commands,
                                                                   std::optional<tavmir_store::Scope> scope,
                                                                   std::optional<std::uint32_t> interaction) {
  // Only the script joins the scene before: a scene's takes leave the project with it, so
  // they go only as a scene delete lets them go. Anything else the reducer judges.
  std::optional<tavmir_store::SceneScope> takes_go;
  // A missing scope, or one that is not a scene, leaves takes_go empty, and the merge is then sent
  // without a question.
  if (const auto* scene = scope ? std::get_if<tavmir_store::Scope::Scene>(&scope->value) : nullptr) {
    // The read guard lives only inside this block, so it is released before the dialog opens and
    // is not held while the user thinks.
    const auto reader = store.state();
    auto guard = co_await reader.read();
    const tavmir_store::Project* project = tavmir_store::get_project(guard->root, scene->value.project_id);
    if (project != nullptr) {
      const auto found = tavmir_store_core::sequence::scene_neighbours(project->scenes, scene->value.scene_id);
      // All three conditions must hold: the scene is known, it has one before it, and it has
      // takes. A first scene with two takes has no previous scene, so no box is shown and the
      // command goes straight on. The scope is copied because the original is moved into the
      // command next.
      if (found && found->previous != nullptr && !found->current->takes.empty()) takes_go = scene->value;
    }
  }
  // Built before the question, so the command keeps the scene of the request whatever the user
  // opens meanwhile.
  tavmir_store::GenericCommand merge =
      follow_up(tavmir_store::CommandKind::ProjectSceneMergeWithPrevious{}, std::move(scope), interaction);
  if (!takes_go) {
    co_await commands.send(std::move(merge));
    co_return;
  }
  const bool ok = co_await scene_recordings_may_go(std::move(dialogs));
  // Declining ends the effect as an error before anything has been sent.
  if (!ok) throw tavmir::Error("Scene merge was not confirmed");
  // As the scene's delete: the merge waits for the end of a take recorded into the scene.
  StoreCheck live = [at = *takes_go](const tavmir_store::store::Store& state) {
    return scene_holds_live_take(state, at.project_id, at.scene_id);
  };
  std::string title = "Merge scene";
  std::string waits = "A take is still recording into the scene: it is merged when the take ends";
  // This must come before the send: the merge removes the takes, and one still recording would go
  // with them. The store and the command handle are copied here because the send below needs them
  // too.
  co_await after_live_takes(store, commands, std::move(live), std::move(title), std::move(waits));
  // A scene that went meanwhile has taken its takes along: what the user let go.
  StoreCheck gone = [at = *takes_go](const tavmir_store::store::Store& state) {
    return tavmir_store::get_scene(state.root, at.project_id, at.scene_id) == nullptr;
  };
  std::string refused = "Scene was not merged";
  // The returned answer is dropped, as a refusal has been told to the user by then.
  co_await send_on_say_so(std::move(commands), std::move(store), std::move(merge), std::move(refused),
                          std::move(gone));
}

tavmir_async::Task<void> request_context_menu_show(menu::MenuActorHandle menu, std::uint32_t window_id,
                                                   std::vector<tavmir_store::MenuItem> items) {
  co_await menu.show_context_menu(window_id, std::move(items));
}

void start_scene_effect(const CommandActorContext& context, const GenericCommand&,
                        const CommandKind::RequestProjectActiveToolUpdate& request) {
  spawn_effect(request_project_active_tool_update(context.store, context.self, request.tool));
}

void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestProjectSceneSplit& request) {
  spawn_effect(request_project_scene_split(context.self, command.scope, request.position, command.interaction));
}

void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestProjectSceneMergeWithPrevious&) {
  // The scope and interaction are copied into the coroutine's own parameters, so it does not
  // depend on the command living on.
  spawn_effect(request_project_scene_merge_with_previous(context.dialogs, context.store, context.self, command.scope,
                                                          command.interaction));
}

void start_scene_effect(const CommandActorContext& context, const GenericCommand& command,
                        const CommandKind::RequestContextMenuShow& request) {
  // The dispatch has checked the source window.
  if (context.menu) {
    // The source window is dereferenced without a test, so this overload must be reached through
    // the dispatch's check.
    spawn_effect(request_context_menu_show(*context.menu, *command.source_window, request.menu.items));
  } else {
    // Without a menu actor the request still gets an answer, which names the command by its wire
    // name.
    spawn_effect(not_available(std::string(wire_name(command.kind))));
  }
}

}  // namespace tavmir::process::main::runtime::actors::command::effects

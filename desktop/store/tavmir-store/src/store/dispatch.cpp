// The slice dispatch: which reducer sees a command, in which order, and the three patches
// that the dispatch builds itself (teleprompter, player, windows), whose slices have no
// reducer of their own.

#include <string>
#include <utility>

#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/store/reduce.hpp"

namespace tavmir_store::store {

namespace {

void push(PatchList& patches, PatchKind kind, Scope scope) {
  patches.push_back(GenericPatch{std::move(kind), std::move(scope)});
}

// Teleprompter and player.
void reduce_small_slices(const GenericCommand& command, PatchList& patches) {
  if (const auto* update = command.kind.get_if<CommandKind::TeleprompterFontSizeUpdate>()) {
    TeleprompterPatch patch;
    patch.font_size = update->font_size;
    push(patches, PatchKind::Teleprompter{std::move(patch)}, Scope::Teleprompter{});
  } else if (const auto* update = command.kind.get_if<CommandKind::PlayerUpdate>()) {
    // The session id is left out: an update of the position never changes the session.
    PlayerPatch patch;
    patch.time = update->time;
    patch.duration = update->duration;
    patch.status = update->status;
    push(patches, PatchKind::Player{std::move(patch)}, Scope::Player{});
  }
}

void reduce_windows(const GenericCommand& command, PatchList& patches) {
  const auto* update = command.kind.get_if<CommandKind::WindowsTeleprompterWindowUpdate>();
  if (update == nullptr) return;
  WindowsPatch patch;
  patch.teleprompter_window.emplace(update->window);
  push(patches, PatchKind::Windows{std::move(patch)}, Scope::Windows{});
}

template <class Map>
auto find(const Map& map, const std::string* id) -> const typename Map::mapped_type* {
  if (id == nullptr) return nullptr;
  auto it = map.find(*id);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void reduce_slices(const Root& root, const GenericCommand& command, PatchList& patches) {
  app::reduce(root.app, root, command, patches);
  recorder::reduce(root.recorder, command, patches);
  capture::reduce(root.capture, command, patches);
  reduce_small_slices(command, patches);
  settings::reduce(root, command, patches);
  reduce_windows(command, patches);
  feedback_reporting::reduce(root.feedback_reporting, command, patches);

  if (!command.scope) return;
  const Scope& scope = *command.scope;
  if (const std::string* id = scope.project_id()) {
    if (const Project* project = find(root.projects, id)) {
      project::reduce(*project, root, *id, command, patches);
    }
  }
  if (const std::string* id = scope.project_loading_session_id()) {
    if (const ProjectLoadingSession* session = find(root.project_loading_sessions, id)) {
      project_loading_session::reduce(*session, *id, command, patches);
    }
  }
}

void app::reduce_children(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
  activity::reduce(app.activity, root, command, patches);
  if (!command.scope) return;
  const Scope& scope = *command.scope;
  if (const Source* source = find(app.sources, scope.source_id())) {
    store::source::reduce(*source, *scope.source_id(), command, patches);
  } else if (const Notification* notification = find(app.notifications, scope.notification_id())) {
    notification::reduce(*notification, *scope.notification_id(), command, patches);
  }
}

void project::reduce_children(const Project& project, const Root& root, const std::string& project_id,
                              const GenericCommand& command, PatchList& patches) {
  playback::reduce(project.playback, project_id, command, patches);
  if (!command.scope) return;
  const Scope& scope = *command.scope;
  // Scene, scene timeline, take, segment and clip scopes all carry the scene id.
  if (const Scene* scene = find(project.scenes, scope.scene_id())) {
    scene::reduce(*scene, root, ProjectChildPath{project_id, *scope.scene_id()}, command, patches);
  } else if (const Media* media = find(project.medias, scope.media_id())) {
    media::reduce(*media, ProjectChildPath{project_id, *scope.media_id()}, command, patches);
  } else if (const ProjectSource* source = find(project.sources, scope.project_source_id())) {
    project_source::reduce(*source, root, ProjectChildPath{project_id, *scope.project_source_id()}, command,
                           patches);
  }
}

void project::scene::reduce_children(const Scene& scene, const Root&, const ProjectChildPath& path,
                                     const GenericCommand& command, PatchList& patches) {
  scene_timeline::reduce_children(scene.timeline, path, command, patches);
  if (!command.scope) return;
  // Take and clip scopes carry the take id.
  const std::string* take_id = command.scope->take_id();
  if (const Take* take = find(scene.takes, take_id)) {
    take::reduce(*take, TakePath{path.project_id, path.child_id, *take_id}, command, patches);
  }
}

void project::scene_timeline::reduce_children(const SceneTimeline&, const ProjectChildPath&, const GenericCommand&,
                                              PatchList&) {}

void project::take::reduce_children(const Take&, const TakePath&, const GenericCommand&, PatchList&) {}

}  // namespace tavmir_store::store

// The slice dispatch: which reducer sees a command, in which order, and the three patches
// that the dispatch builds itself (teleprompter, player, windows), whose slices have no
// reducer of their own.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "tavmir_base/map.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/store/reduce.hpp"

namespace tavmir_store::store {

using tavmir::lookup;

namespace {

// The command's wire tag and payload. The envelope's command is still its JSON (the value
// under "kind": the tag under its own "kind" beside the payload's fields); these two are the
// only places that read it.
std::string_view wire_tag(const GenericCommand& command) {
  const nlohmann::json& kind = command.kind.json.get();
  if (!kind.is_object()) return {};
  auto tag = kind.find("kind");
  if (tag == kind.end() || !tag->is_string()) return {};
  return tag->get_ref<const std::string&>();
}

template <class T>
T payload(const GenericCommand& command, const char* key) {
  const nlohmann::json& kind = command.kind.json.get();
  auto field = kind.find(key);
  nlohmann::json value = field == kind.end() ? nlohmann::json() : *field;
  return tavmir_serde::from_value<T>(std::move(value));
}

void push(PatchList& patches, PatchKind kind, Scope scope) {
  patches.push_back(GenericPatch{std::move(kind), std::move(scope)});
}

// Teleprompter and player.
void reduce_small_slices(const GenericCommand& command, std::string_view tag, PatchList& patches) {
  if (tag == "teleprompter.font_size.update") {
    TeleprompterPatch patch;
    patch.font_size = payload<double>(command, "font_size");
    push(patches, PatchKind::Teleprompter{std::move(patch)}, Scope::Teleprompter{});
  } else if (tag == "player.update") {
    // The session id is left out: an update of the position never changes the session.
    PlayerPatch patch;
    patch.time = payload<double>(command, "time");
    patch.duration = payload<double>(command, "duration");
    patch.status = payload<PlayerStatus>(command, "status");
    push(patches, PatchKind::Player{std::move(patch)}, Scope::Player{});
  }
}

void reduce_windows(const GenericCommand& command, std::string_view tag, PatchList& patches) {
  if (tag != "windows.teleprompter_window.update") return;
  WindowsPatch patch;
  patch.teleprompter_window.emplace(payload<std::optional<WindowState>>(command, "window"));
  push(patches, PatchKind::Windows{std::move(patch)}, Scope::Windows{});
}

}  // namespace

void reduce_slices(const Root& root, const GenericCommand& command, PatchList& patches) {
  const std::string_view tag = wire_tag(command);

  app::reduce(root.app, root, command, patches);
  recorder::reduce(root.recorder, command, patches);
  capture::reduce(root.capture, command, patches);
  reduce_small_slices(command, tag, patches);
  settings::reduce(root, command, patches);
  reduce_windows(command, tag, patches);
  feedback_reporting::reduce(root.feedback_reporting, command, patches);

  if (!command.scope) return;
  const Scope& scope = *command.scope;
  if (const std::string* id = scope.project_id()) {
    if (const Project* project = lookup(root.projects, id)) {
      project::reduce(*project, root, *id, command, patches);
    }
  }
  if (const std::string* id = scope.project_loading_session_id()) {
    if (const ProjectLoadingSession* session = lookup(root.project_loading_sessions, id)) {
      project_loading_session::reduce(*session, *id, command, patches);
    }
  }
}

void app::reduce_children(const App& app, const Root& root, const GenericCommand& command, PatchList& patches) {
  activity::reduce(app.activity, root, command, patches);
  if (!command.scope) return;
  const Scope& scope = *command.scope;
  if (const Source* source = lookup(app.sources, scope.source_id())) {
    store::source::reduce(*source, *scope.source_id(), command, patches);
  } else if (const Notification* notification = lookup(app.notifications, scope.notification_id())) {
    notification::reduce(*notification, *scope.notification_id(), command, patches);
  }
}

void project::reduce_children(const Project& project, const Root& root, const std::string& project_id,
                              const GenericCommand& command, PatchList& patches) {
  playback::reduce(project.playback, project_id, command, patches);
  if (!command.scope) return;
  const Scope& scope = *command.scope;
  // Scene, scene timeline, take, segment and clip scopes all carry the scene id.
  if (const Scene* scene = lookup(project.scenes, scope.scene_id())) {
    scene::reduce(*scene, root, ProjectChildPath{project_id, *scope.scene_id()}, command, patches);
  } else if (const Media* media = lookup(project.medias, scope.media_id())) {
    media::reduce(*media, ProjectChildPath{project_id, *scope.media_id()}, command, patches);
  } else if (const ProjectSource* source = lookup(project.sources, scope.project_source_id())) {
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
  if (const Take* take = lookup(scene.takes, take_id)) {
    take::reduce(*take, TakePath{path.project_id, path.child_id, *take_id}, command, patches);
  }
}

void project::scene_timeline::reduce_children(const SceneTimeline&, const ProjectChildPath&, const GenericCommand&,
                                              PatchList&) {}

void project::take::reduce_children(const Take&, const TakePath&, const GenericCommand&, PatchList&) {}

}  // namespace tavmir_store::store

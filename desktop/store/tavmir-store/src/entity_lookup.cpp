/*
 * Finds records of the state tree by the ids on their path and works out which takes are being
 * recorded. A lookup goes down one map at a time and gives null at the first id that is missing;
 * what it returns points into the root or project passed in, so it must not outlive that value.
 * The recording queries combine the recorder's active take and target with the projects that hold
 * the take, because a copied project holds the same take ids.
 */
#include "tavmir_store/entity_lookup.hpp"

#include <string>
#include <variant>
#include <vector>

#include "tavmir_base/map.hpp"

namespace tavmir_store_core::patch {

void push_project_patch(tavmir_store::PatchBuilder<tavmir_store::ProjectPatch>& builder,
                        std::vector<tavmir_store::GenericPatch>& patches) {
  builder.push_into(patches);
}

}  // namespace tavmir_store_core::patch

namespace tavmir_store {

using tavmir::lookup;

const Project* get_project(const Root& root, const std::string& project_id) {
  return lookup(root.projects, project_id);
}

const Scene* get_scene(const Root& root, const std::string& project_id, const std::string& scene_id) {
  const Project* project = get_project(root, project_id);
  return project ? lookup(project->scenes, scene_id) : nullptr;
}

const Take* get_take(const Root& root, const std::string& project_id, const std::string& scene_id,
                     const std::string& take_id) {
  const Project* project = get_project(root, project_id);
  return project ? get_take(*project, scene_id, take_id) : nullptr;
}

const Media* get_media(const Root& root, const std::string& project_id, const std::string& media_id) {
  const Project* project = get_project(root, project_id);
  return project ? get_media(*project, media_id) : nullptr;
}

const ProjectSource* get_project_source(const Root& root, const std::string& project_id,
                                        const std::string& project_source_id) {
  const Project* project = get_project(root, project_id);
  return project ? lookup(project->sources, project_source_id) : nullptr;
}

const Take* get_take(const Project& project, const std::string& scene_id, const std::string& take_id) {
  const Scene* scene = lookup(project.scenes, scene_id);
  return scene ? lookup(scene->takes, take_id) : nullptr;
}

const Clip* get_clip(const Project& project, const std::string& scene_id, const std::string& take_id,
                     const std::string& clip_id) {
  const Take* take = get_take(project, scene_id, take_id);
  return take ? lookup(take->clips, clip_id) : nullptr;
}

const Media* get_media(const Project& project, const std::string& media_id) {
  return lookup(project.medias, media_id);
}

namespace {

// The scene of `project` that holds the active take, or null.
const Scene* recorded_scene(const Root& root, const Project& project) {
  const auto& take = root.recorder.active_take;
  if (!take) return nullptr;
  // The active take is known by its id alone, so each scene's takes are searched; the first scene
  // that has the id wins.
  for (const auto& [id, scene] : project.scenes) {
    if (scene.takes.contains(*take)) return &scene;
  }
  return nullptr;
}

// A paused recording still counts as recording.
bool records(const RecorderStatus& status) {
  return std::holds_alternative<RecorderStatus::Recording>(status.value) ||
         std::holds_alternative<RecorderStatus::Paused>(status.value);
}

// The project the recorder's target names, when it holds the active take: the target stays
// while a take records, so it tells the project recorded into from a copy of it, which keeps
// the same ids.
const Project* targeted_recording(const Root& root) {
  // Null also when the target's project is gone or does not hold the active take; callers then
  // fall back to matching by take id alone.
  const Recorder& recorder = root.recorder;
  if (!recorder.active_take || !recorder.active_target) return nullptr;
  const Project* project = get_project(root, recorder.active_target->project_id);
  return project != nullptr && recorded_scene(root, *project) != nullptr ? project : nullptr;
}

}  // namespace

// With an active take, only the ids decide. If project A and its copy B both hold take t and the
// target names A, t is live in A and not in B; without a usable target it is live in both.
bool is_live_take(const Root& root, const Project& project, const Take& take) {
  const Recorder& recorder = root.recorder;
  if (recorder.active_take) {
    if (*recorder.active_take != take.id) return false;
    const Project* recorded = targeted_recording(root);
    return recorded == nullptr || recorded->id == project.id;
  }
  // A take begins only once the service is ready, so no other take finishes beside an
  // active one.
  if (!records(recorder.status)) return false;
  // With no active take, one clip whose media is still in the Recording status makes the take
  // live. Clips whose media is not in the project are passed over.
  for (const auto& [clip_id, clip] : take.clips) {
    const Media* media = get_media(project, clip.media);
    if (media != nullptr && std::holds_alternative<MediaStatus::Recording>(media->status.value)) return true;
  }
  return false;
}

std::vector<TakeScope> live_takes(const Root& root, const std::string& project_id) {
  std::vector<TakeScope> out;
  const Project* project = get_project(root, project_id);
  if (project == nullptr) return out;
  for (const auto& [scene_id, scene] : project->scenes) {
    for (const auto& [take_id, take] : scene.takes) {
      // TakeScope is filled with the take id before the scene id, the reverse of the parameter
      // order of get_take.
      if (is_live_take(root, *project, take)) out.push_back(TakeScope{project_id, take_id, scene_id});
    }
  }
  return out;
}

// Unlike live_takes, this goes by the recorder's active take alone and never looks at media
// statuses, so without one the result is empty.
std::vector<TakeScope> active_takes(const Root& root) {
  std::vector<TakeScope> out;
  const auto& take = root.recorder.active_take;
  if (!take) return out;
  if (const Project* recorded = targeted_recording(root)) {
    // Neither dereference can meet an empty value: targeted_recording gives a project only when a
    // target is set and a scene of that project holds the take.
    out.push_back(TakeScope{root.recorder.active_target->project_id, *take, recorded_scene(root, *recorded)->id});
    return out;
  }
  // No target settles which project is meant, so each project that holds the take adds one entry,
  // a copy included.
  for (const auto& [project_id, project] : root.projects) {
    if (const Scene* scene = recorded_scene(root, project)) out.push_back(TakeScope{project_id, *take, scene->id});
  }
  return out;
}

}  // namespace tavmir_store

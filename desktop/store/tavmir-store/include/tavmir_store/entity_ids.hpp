#pragma once

// The ids of a project's takes, clips and timeline segments are unique in the whole
// project, as its file keys them, although the store keeps each under its parent. A take or
// a scene that a command brings (`take.create`, `project.scene.create`) comes with ids of
// its sender's making: one that the project holds under another parent, or an entry keyed
// by another id than its own, would make every later save fail. They are refused where
// they enter the store.

#include <string>

#include "tavmir_store/model_store.hpp"

namespace tavmir_store {

// Throws tavmir::Error when `scene`, put into `project` under its id (in place of the scene
// of that id), would hold a take, clip or segment whose id another scene holds, the same
// clip id twice, or an entry keyed by another id: "Take t is already in scene s", "Clip c
// is already in take t of scene s", "Timeline segment g is already in scene s", "Take k of
// scene s holds the id t".
void check_new_ids(const Project& project, const Scene& scene);
// The same for `take` put into scene `scene_id` of `project` (in place of its take of that
// id).
void check_new_ids(const Project& project, const std::string& scene_id, const Take& take);

}  // namespace tavmir_store

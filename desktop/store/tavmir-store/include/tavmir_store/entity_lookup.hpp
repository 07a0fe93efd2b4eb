#pragma once

// Written by hand beside the generated store model (tavmir_store/model_store.hpp): the
// lookups of store entities by the ids on their path, and the push of a project's patch
// builder under the name that the project reducer uses.

#include <string>
#include <vector>

#include "tavmir_store/model_store.hpp"

namespace tavmir_store_core::patch {

// The push of a project's builder, under the name that the project reducer uses.
void push_project_patch(tavmir_store::PatchBuilder<tavmir_store::ProjectPatch>& builder,
                        std::vector<tavmir_store::GenericPatch>& patches);

}  // namespace tavmir_store_core::patch

namespace tavmir_store {

// Lookups by the ids on a path: the addressed record, or null. They never create anything.
const Project* get_project(const Root& root, const std::string& project_id);
const Scene* get_scene(const Root& root, const std::string& project_id, const std::string& scene_id);
const Take* get_take(const Root& root, const std::string& project_id, const std::string& scene_id,
                     const std::string& take_id);
const Media* get_media(const Root& root, const std::string& project_id, const std::string& media_id);
const ProjectSource* get_project_source(const Root& root, const std::string& project_id,
                                        const std::string& project_source_id);

// The same, from a project already at hand.
const Take* get_take(const Project& project, const std::string& scene_id, const std::string& take_id);
const Clip* get_clip(const Project& project, const std::string& scene_id, const std::string& take_id,
                     const std::string& clip_id);
const Media* get_media(const Project& project, const std::string& media_id);

// Two ideas, one name each: the active take is the take recording now; a live take is one
// recording or having its files finished. No change takes a live take away from its
// project: the guards of the reducers, the undo and the redo, the close and the deletes ask
// is_live_take (or live_takes).
//
// The take recording is the recorder's active take, where the store holds it: the start
// made it in its scene, and nothing moves it from there while it records. The recorder's
// target, which stays while a take records, names its project: a copy of that project
// keeps the same ids.
//
// The path of the take recording: in the target's project when that holds it; otherwise
// every take of the active take's id that the store holds (the ids are unique within a
// project only).
std::vector<TakeScope> active_takes(const Root& root);

// A take is live from its start until its files are whole: while it is the active
// take, and, once the stop has cleared that, while the service finishes its files. The
// service reports the recording over (the recorder's status leaves `Recording` and `Paused`)
// only after it has sent their ends, which make the media `Ready`: without an active take, a
// take with a medium still `Recording` is being finished while the status says the
// recording goes on. A medium left `Recording` once the status has left (a finishing that
// failed, a crash) belongs to no live recording, and is recovered at the project's next
// open.
bool is_live_take(const Root& root, const Project& project, const Take& take);
// The live takes of `project_id`, as their paths; none for a project the store
// does not hold.
std::vector<TakeScope> live_takes(const Root& root, const std::string& project_id);

}  // namespace tavmir_store

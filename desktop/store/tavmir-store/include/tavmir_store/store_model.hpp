#pragma once

// The store model: the records of the state tree, the scopes, the patch records and kinds,
// the routing and application of patches, the builders and the debug forms, all generated
// from schema/*.tvs (see tools/modelgen/SCHEMA.md, "Store entities"); and the few helpers
// beside them that the schema does not describe.
//
// Generated, per entity X (the records in tavmir_store/project.hpp and app.hpp, the rest in
// tavmir_store/*_store.hpp):
//   XPatch X::apply_patch(const XPatch&)                    the inverse; PatchError refuses
//   std::optional<GenericPatch> X::apply_generic_patch(...)  routing below X; none if unreached
//   PatchBuilder<XPatch>                                     set_, insert_, remove_, push_into
// and once: EntityKind, PatchKind, GenericPatch, touches_persisted_project, Scope::project_id()
// and the other id accessors, Debug<T> of every type (tavmir_serde/debug.hpp).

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

}  // namespace tavmir_store

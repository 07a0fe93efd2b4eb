/*
 * Lists the ids of the open projects from the table that handle clones share, and builds the debug
 * text of a project's metadata.
 */
#include "process/main/runtime/actors/project/handle.hpp"

#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_serde/debug.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::project {

std::string debug_string(const ProjectMetadata& metadata) {
  std::string out = "ProjectMetadata { id: ";
  tavmir_serde::debug_append(out, metadata.id);
  out += ", path: " + util::directory::quoted(metadata.path) + ", name: ";
  tavmir_serde::debug_append(out, metadata.name);
  return out + " }";
}

tavmir_async::Task<std::vector<std::string>> ProjectActorHandle::open_project_ids() const {
  // From here on the body uses this local and not the member, so nothing after the wait for the
  // lock reads the handle itself.
  auto projects = projects_;
  auto table = co_await projects->read();
  std::vector<std::string> ids;
  for (const auto& [id, handle] : *table) ids.push_back(id);
  co_return ids;
}

}  // namespace tavmir::process::main::runtime::actors::project

#pragma once

// The project actor's own types that its schema (project.tvs) names: the record of one open
// project, the table of them that the actor shares with its handles, what create, open and
// duplicate answer, and the boxes of a close.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "process/main/runtime/actors/dialogs.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/sync.hpp"
#include "tavmir_store_persistence/project.hpp"

namespace tavmir::process::main::runtime::actors::project {

// What create, open and duplicate answer: the project now open and its bundle folder.
struct ProjectMetadata {
  std::string id;
  std::filesystem::path path;
  std::string name;
  // An open of a project that was open already, which was only focused.
  bool focused = false;
  bool operator==(const ProjectMetadata&) const = default;
};

// ProjectMetadata { id: "..", path: "..", name: ".." }
std::string debug_string(const ProjectMetadata& metadata);

// One open project: its bundle, its opened database and whether the store holds stored
// data that no save has written yet.
struct ProjectHandle {
  std::filesystem::path root;
  std::filesystem::path project_file;
  std::filesystem::path medias_dir;
  tavmir_store_persistence::project::ProjectDatabase database;
  bool dirty = false;
  // Counts the store changes of stored data seen so far: a save clears `dirty` only when no
  // change came after the copy it wrote.
  std::uint64_t changes = 0;
  // The entities those changes touched since the last save took them (all until a save,
  // and after a failed one or lost updates).
  tavmir_store_persistence::project::Changes unsaved{};
  // Set from the first failed save until a save goes through: the id of the notification
  // that told the user (empty while it is being sent), so that a run of failures tells once.
  std::optional<std::string> save_failure_notice{};
  // The notice says that trying again cannot mend the failure (else it says that the project
  // is saved again as soon as it can be).
  bool save_failure_told_lasting = false;
  // The last save failed in a way that the same project fails again (a unique key, a row
  // the file cannot hold), and nothing changed since: the ticks wait for the next change.
  bool lasting_failure = false;
  // A close or a delete of the project has begun: no take starts into it from then on (the
  // start looks here, under the table's lock).
  bool closing = false;
  // Which open of the project this entry is (every open, create and copy has its own): a
  // close, its box and the box's answer act on the open they began on, never on a project
  // of the same id opened since. Given by the actor as the entry goes in.
  std::uint64_t open_token = 0;
  // Cancelled once the entry has left the table: what waits on this open ends with it.
  tavmir_async::CancellationToken left{};
};

// The boxes a close asks with: whether to close a project whose changes cannot be saved
// without them. None: such a close is refused.
using CloseDialogs = std::shared_ptr<const dialog::Dialogs>;

using ProjectTable = std::map<std::string, ProjectHandle>;
using SharedProjects = std::shared_ptr<tavmir_async::RwLock<ProjectTable>>;

}  // namespace tavmir::process::main::runtime::actors::project

#pragma once

// The undo and redo histories of the projects, in memory only.
//
// A recorded command leaves one entry: the inverse patches that take its change back and a
// copy of the command. Undo and redo take a step from the back of their list: the newest
// entry N together with the unbroken run of older entries that share N's transaction id or,
// failing that, N's interaction id (compared with N, never with the entry taken last).

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavmir_async/sync.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir_store::history {

struct HistoryEntry {
  // The patches that undo the change, in the order of application (the inverse of the
  // change made last comes first).
  std::vector<store::SharedPatch> patches;
  GenericCommand command;
};

// The histories of one project; guarded by its own lock.
struct History {
  std::deque<HistoryEntry> undo;  // newest at the back
  std::deque<HistoryEntry> redo;  // next to redo at the back

  // Appends at the back, first element first.
  void push_undo_entries(std::vector<HistoryEntry> entries);
  void push_redo_entries(std::vector<HistoryEntry> entries);
  // Removes one step from the back; the entry taken from the back comes first. Empty when
  // the list is.
  std::vector<HistoryEntry> pop_undo_step();
  std::vector<HistoryEntry> pop_redo_step();
};

using HistoryGuard = tavmir_async::WriteGuard<History>;

// One History per project id (exact, case-sensitive match). The map itself is guarded by
// the store manager's histories lock: lookups need it held shared, insertion exclusive. A
// guard handed out here must not outlive that access.
class HistoryManager {
 public:
  // Waits for exclusive access to the project's history. Throws tavmir::Error "Project not
  // found" at once, locking nothing, when no history exists under the id.
  tavmir_async::Task<HistoryGuard> lock_project(std::string project_id) const;
  // As lock_project, but first inserts an empty history when there is none (the caller
  // holds the histories lock exclusively).
  tavmir_async::Task<HistoryGuard> lock_or_create_project(std::string project_id);

 private:
  // Each history sits in a box of its own, so that its lock keeps its place while the map
  // grows.
  std::unordered_map<std::string, std::unique_ptr<tavmir_async::RwLock<History>>> histories_;
};

}  // namespace tavmir_store::history

#pragma once

// The undo and redo histories of the projects, in memory only.
//
// A recorded command leaves one entry: the inverse patches that take its change back and a
// copy of the command. Undo and redo take a step from the back of their list: the newest
// entry N together with the unbroken run of older entries that share N's transaction id or,
// failing that, N's interaction id (compared with N, never with the entry taken last).
//
// A project's history is bounded in bytes: past kHistoryLimitBytes the oldest entries are
// given up, so that a long session, or the history of a project closed long ago, cannot grow
// without end. A history outlives its project's close, within that bound, so that an undo
// after the project is opened again still works.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavmir_async/sync.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir_store::history {

// What the undo and redo entries of one project may weigh together: 64 MiB. The 4 000
// commands that grow a project to a thousand scenes weigh about 12 MB (bench/README.md, the
// grown project).
inline constexpr std::size_t kHistoryLimitBytes = std::size_t{64} << 20;

struct HistoryEntry {
  // The patches that undo the change, in the order of application (the inverse of the
  // change made last comes first).
  std::vector<store::SharedPatch> patches;
  GenericCommand command;
  // The takes (ids) that the change which made this entry brought into its project: its
  // patches take them away again. Any other take that they would take away came since,
  // outside the history (a take recorded into a scene that the entry removes).
  std::vector<std::string> takes_made = {};
  // What it weighs, set as it enters a list (weigh()).
  std::size_t bytes = 0;
};

// What an entry holds in memory, in bytes, as near as its text tells: twice the compact JSON
// text of its patches and its command, its take ids, and a fixed share for the records of
// each patch and of the entry (within about a tenth of the heap that a grown project's
// history holds).
std::size_t weigh(const HistoryEntry& entry);

// The histories of one project; guarded by its own lock. The lists change through the
// operations below only, which keep `bytes`.
struct History {
  std::deque<HistoryEntry> undo;  // newest at the back
  std::deque<HistoryEntry> redo;  // next to redo at the back
  // The weight of every entry of both lists.
  std::size_t bytes = 0;
  // Past this weight the oldest entries go.
  std::size_t limit_bytes = kHistoryLimitBytes;

  // Appends at the back, first element first, weighing each; then gives up the oldest
  // steps until the history is within its limit: whole steps, as pop_undo_step and
  // pop_redo_step form them from the back, from the front of `undo`, then from the front of
  // `redo` (those that would be redone last). The step at the back of the list appended to
  // always stays, even when it alone is over the limit.
  void push_undo_entries(std::vector<HistoryEntry> entries);
  void push_redo_entries(std::vector<HistoryEntry> entries);
  // Removes one step from the back; the entry taken from the back comes first. Empty when
  // the list is.
  std::vector<HistoryEntry> pop_undo_step();
  std::vector<HistoryEntry> pop_redo_step();
  // Puts a step that pop_undo_step or pop_redo_step gave back where it was, as it was.
  void restore_undo_step(std::vector<HistoryEntry> step);
  void restore_redo_step(std::vector<HistoryEntry> step);
  void clear_redo();
  // Empties both lists.
  void clear();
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

  // The limit of the histories made from now on (kHistoryLimitBytes unless set).
  void set_limit_bytes(std::size_t limit) { limit_bytes_ = limit; }

 private:
  std::size_t limit_bytes_ = kHistoryLimitBytes;
  // Each history sits in a box of its own, so that its lock keeps its place while the map
  // grows.
  std::unordered_map<std::string, std::unique_ptr<tavmir_async::RwLock<History>>> histories_;
};

}  // namespace tavmir_store::history

#pragma once

// The project database: the file "project.tvproj" of a bundle, one project per file.
// Opening brings the file to the current schema; a load reads the whole project on a
// connection the caller gives (a transaction it then drops); a save writes in one
// transaction, so the file holds either the previous save or the new one.
//
// A database keeps what its last save wrote, or what load_and_keep read (shared by its
// copies): the next save of the same project writes only the rows that differ, and the file
// then holds what a full save would. A first save, a save after a failed one, and a save of a
// file that changed since (its change counter or modification time moved: another process
// wrote it) rewrite everything. A caller that knows which entities changed since
// (`Changes`, from the store's patches) hands over only those entities and has only those
// compared.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_sqlite_manager/manager.hpp"

namespace tavmir_store {
struct Project;
struct GenericPatch;
}

namespace tavmir_store_persistence::project {

struct SavedState;

// The entities whose rows changed since a project's last save, as its caller follows the
// store: scenes (with their takes, clips and timeline segments), media and sources by id;
// `all` when that is not known. The project's own row is compared whatever this says. A save
// takes the rows of the entities not named to be as the file holds them.
struct Changes {
  bool all = true;
  std::set<std::string> scenes;
  std::set<std::string> medias;
  std::set<std::string> sources;

  // None known yet: the state right after a save.
  static Changes none() {
    Changes c;
    c.all = false;
    return c;
  }
  // Adds the entities that a patch of the project's stored data changes (one whose
  // touches_persisted_project() is true); a patch whose reach is not known makes it `all`.
  void add(const tavmir_store::GenericPatch& patch);
  void add(const Changes& other);
};

struct ProjectDatabase {
  ProjectDatabase(std::filesystem::path path, tavmir_sqlite_manager::SqliteManager manager);

  std::filesystem::path path;
  tavmir_sqlite_manager::SqliteManager manager;
  // What the last save wrote; empty before the first and after a failed one.
  std::shared_ptr<SavedState> saved;
};

// The twelve statements of the project schema, in order. Released entries never change.
std::vector<std::string> migrations();

// Opens and migrates the file at `path`; a missing one is made when `create` is set. A file
// that this open did not make must be a project database already: anything else (another
// program's database, no database, an empty file) fails with "Not a project database:
// <path>" before anything is written to it.
tavmir_async::Task<ProjectDatabase> open_database(std::filesystem::path path, bool create = true);

// The default project with the id, name, scenes, sources and media the file holds. Fails
// on the first row or JSON text that does not decode, and on a file without a project or
// whose project has no id; never returns part of a project. Each table is read
// once, so the time grows with the rows.
tavmir_async::Task<tavmir_store::Project> load(tavmir_sqlite_manager::SqliteConnection& connection);
// The same load in a transaction of the database's own (dropped afterwards), which then keeps
// what it read as the rows of the file, as a save keeps what it wrote: the next save of the
// project writes only what differs from them, and nothing when it is as it was read. A project
// whose times the load had to repair keeps no rows (its next save writes it whole).
tavmir_async::Task<tavmir_store::Project> load_and_keep(const ProjectDatabase& database);

// Makes the file's content `project` in one transaction: the rows that differ from the
// last save, or all of them (see above). `project` must stay unchanged until the save ends.
// A required number that is not finite fails the save (naming the record and the field) and
// leaves the file as it was. The project is kept (copied, or moved from the second form).
tavmir_async::Task<void> save(const ProjectDatabase& database, const tavmir_store::Project& project);
tavmir_async::Task<void> save(const ProjectDatabase& database, tavmir_store::Project&& project);

// The part of `project` that a save of `changes` needs: its own fields (id, name) and the
// scenes, media and sources that `changes` names, copied; a named one it lacks was removed.
tavmir_store::Project changed_part(const tavmir_store::Project& project, const Changes& changes);

// A save by difference with only the changed entities at hand (`changed`: a changed_part),
// comparing only their rows with what the last save wrote; the kept project takes them over.
// False, with nothing written, when the file needs every row: `changes.all`, no kept rows, the
// file changed since, or an entry keyed by another id. The caller then saves the whole project,
// which is a full save (the kept rows are dropped) unless `changes.all` was the reason.
tavmir_async::Task<bool> save_changed(const ProjectDatabase& database, tavmir_store::Project&& changed,
                                      Changes changes);

// Whether `project` is what the file was last known to hold: its rows are those kept from the
// last save (or from the load that kept them), so that a save would write nothing. Reads
// nothing from the file (a project whose drive has gone can tell); false while no rows are
// kept (before the first save, after a failed one, after a load that repaired the project).
bool unchanged_since_save(const ProjectDatabase& database, const tavmir_store::Project& project);

// What a save refuses before it writes: a project that the file cannot hold as it is (a
// required number that is not finite). Carried inside the tavmir::Error of the save; what()
// names the record and the field.
class UnstorableProject : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a save that failed so fails again, the same way, every time the same project is
// saved: the project cannot be stored as it is (UnstorableProject), or the file refuses a
// row for good (a unique key, a value of the wrong type or size:
// tavmir_sqlite_manager::DatabaseError::lasting). A full disk, a busy or locked file, a
// failed read or write may pass.
bool is_lasting_save_failure(const tavmir::Error& error);

// What a user is told of a failed save of the file at `database`: a drive's fault in the
// words every road uses (tavmir_base/drive_fault.hpp: "the drive is full", "the drive is
// gone", "the drive is read-only"), as the system told SQLite or, when the file could not be
// opened, read or written, as the drive answers now; "the project's folder is gone (moved,
// or its drive unmounted)"; else the failure's own text. It may wait on the drive: not on a
// runtime's thread.
std::string save_failure_text(const tavmir::Error& error, const std::filesystem::path& database);

// Counts of the rows the last save of `database` wrote, by kind: for tests and benchmarks.
struct SaveCounts {
  bool full = false;
  std::size_t inserted = 0;
  std::size_t updated = 0;
  std::size_t deleted = 0;
};
SaveCounts last_save_counts(const ProjectDatabase& database);

}  // namespace tavmir_store_persistence::project

#pragma once

// The project database: the file "project.tvproj" of a bundle, one project per file.
// Opening brings the file to the current schema; a load reads the whole project on a
// connection the caller gives (a transaction it then drops); a save rewrites the whole file
// in one transaction, so the file holds either the previous save or the new one.

#include <filesystem>
#include <string>
#include <vector>

#include "tavmir_async/task.hpp"
#include "tavmir_sqlite_manager/manager.hpp"

namespace tavmir_store {
struct Project;
}

namespace tavmir_store_persistence::project {

struct ProjectDatabase {
  std::filesystem::path path;
  tavmir_sqlite_manager::SqliteManager manager;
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

// Replaces the file's content with `project` in one transaction. `project` must stay
// unchanged until the save ends. A required number that is not finite fails the save
// (naming the record and the field) and leaves the file as it was.
tavmir_async::Task<void> save(const ProjectDatabase& database, const tavmir_store::Project& project);

}  // namespace tavmir_store_persistence::project

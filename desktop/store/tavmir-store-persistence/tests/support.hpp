#pragma once

// Running the persistence operations from a test, and projects to store.

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "tavmir_test_support/process.hpp"

namespace persistence_test {

template <class T>
T run(tavmir_async::Task<T> task) {
  static auto runtime = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "test"});
  return runtime.block_on(std::move(task));
}

// The text of the error a call throws, or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const tavmir::Error& e) {
    return std::string(e.text());
  }
  return "no error";
}

// The output of the sqlite3 command: the file as another program sees it. Like any other
// program it waits a while for a lock that a connection of the test still holds.
inline std::string query(const std::filesystem::path& db, const std::string& sql) {
  auto r = tavmir_test_support::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql});
  if (r.exit_code != 0) throw tavmir::Error("sqlite3: " + r.err);
  return r.out;
}

tavmir_store_persistence::project::ProjectDatabase open_project(const std::filesystem::path& path);
tavmir_store::Project load_project(const tavmir_store_persistence::project::ProjectDatabase& db);
void save_project(const tavmir_store_persistence::project::ProjectDatabase& db, const tavmir_store::Project& project);

// The part of a project that its file keeps: every field without @transient in the schema.
// The transient ones are put back to the defaults of a new record.
tavmir_store::Project persisted_part(const tavmir_store::Project& p);

// A project with every stored field varied: every layout, segment kind, media and
// transcription status, source kind and configuration, scripts with code blocks.
tavmir_store::Project random_project(std::mt19937& rng, int scenes, int segments_per_scene);

}  // namespace persistence_test

#pragma once

// A project on disk: a bundle folder holding the database "project.tvproj" and the media
// folder "medias". New bundles are "<name>.tvprojbundle" in "Tavmir Projects" in the home
// folder. File-system work runs on the blocking pool; database work goes through the
// persistence layer, so none of it blocks the calling task's thread.

#include <exception>
#include <filesystem>
#include <string>

#include "process/main/runtime/actors/project/handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir_store {
struct Project;
}

namespace tavmir::process::main::runtime::actors::project {

inline constexpr const char* kProjectFileName = "project.tvproj";
inline constexpr const char* kMediasDirName = "medias";
inline constexpr const char* kBundleExtension = ".tvprojbundle";
inline constexpr int kMaxBundleNameAttempts = 100;

class CreateBundleError : public std::exception {
 public:
  enum class Kind { ProjectAlreadyExists, Other };
  static CreateBundleError already_exists() { return CreateBundleError(Kind::ProjectAlreadyExists, std::nullopt); }
  static CreateBundleError other(tavmir::Error error) { return CreateBundleError(Kind::Other, std::move(error)); }
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override;
  // The general error value: this error kept whole, or for `Other` the wrapped value itself.
  tavmir::Error into_error() const;

 private:
  CreateBundleError(Kind kind, std::optional<tavmir::Error> error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<tavmir::Error> error_;
};

class OpenBundleError : public std::exception {
 public:
  enum class Kind { ProjectNotFound, MalformedProject, Other };
  static OpenBundleError not_found() { return OpenBundleError(Kind::ProjectNotFound, std::nullopt); }
  static OpenBundleError malformed(tavmir::Error error) {
    return OpenBundleError(Kind::MalformedProject, std::move(error));
  }
  static OpenBundleError other(tavmir::Error error) { return OpenBundleError(Kind::Other, std::move(error)); }
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The general error value: this error kept whole (`MalformedProject` shows the wrapped
  // value's outermost text and none of its causes), or for `Other` the wrapped value itself.
  tavmir::Error into_error() const;

 private:
  OpenBundleError(Kind kind, std::optional<tavmir::Error> error);
  Kind kind_;
  std::optional<tavmir::Error> error_;
  std::string text_;
};

// "Tavmir Projects" in the home folder; fails with "Failed to obtain the home directory for
// the current user." without one. Does not touch the disk.
std::filesystem::path default_projects_dir();

// Makes a new, empty bundle folder "<name>.tvprojbundle" (else "<name> 2.tvprojbundle" up
// to "<name> 100.tvprojbundle") in the default projects folder, which is made first when
// missing. Each candidate is created exclusively; a taken one is logged and skipped.
tavmir_async::Task<std::filesystem::path> unique_project_bundle_path(std::string name);
// The same in `folder` (the default projects folder's own steps, for tests).
tavmir_async::Task<std::filesystem::path> unique_project_bundle_path_in(std::filesystem::path folder,
                                                                        std::string name);

// Turns an existing folder into a bundle: the media folder (kept when present) and a new
// project database. Throws CreateBundleError.
tavmir_async::Task<ProjectHandle> create_project_bundle(std::filesystem::path root);

// The handle of an existing bundle. Throws OpenBundleError: not found, malformed (the media
// folder missing or no folder, the database no regular file), or another error ("Project
// cannot be read: ..." with why, "Project is read-only: <path>" unless only read from, the
// database's own, "Not a project database: ..." among them).
tavmir_async::Task<ProjectHandle> open_project_bundle(std::filesystem::path root, bool read_only = false);

// The project the bundle's database holds, read in a transaction that is then dropped. With
// `keep`, the database keeps what was read, so that the project's next save writes only what
// changed since (tavmir_store_persistence::project::load_and_keep).
tavmir_async::Task<tavmir_store::Project> load_project(const ProjectHandle& handle, bool keep = false);

// True when the path's metadata can be read, links followed (a dangling link does not exist).
bool path_exists(const std::filesystem::path& path);

}  // namespace tavmir::process::main::runtime::actors::project

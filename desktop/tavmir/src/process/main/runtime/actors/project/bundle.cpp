/*
 * Makes, opens and loads project bundles on disk: a root folder with a database file and a media
 * folder in it. The path functions claim a new folder under a free name; create_project_bundle
 * then needs that folder to be there and adds the media folder and the database, while
 * open_project_bundle checks a bundle that exists before it opens the database. Both return a
 * ProjectHandle with the three paths and the open database, and load_project reads the project
 * through it. The file checks run as blocking jobs, and their failures reach the caller as
 * CreateBundleError or OpenBundleError.
 */
#include "process/main/runtime/actors/project/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_store/project.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime::actors::project {

namespace fs = std::filesystem;
using util::directory::quoted;

// Reads error_ without a test for each kind but ProjectAlreadyExists, so those kinds must be built
// with an error.
const char* CreateBundleError::what() const noexcept {
  if (kind_ == Kind::ProjectAlreadyExists) return "Project already exists";
  return error_->what();
}

// A wrapped error goes out as it came in, without another layer around it; only the kind that
// wraps none is converted itself.
tavmir::Error CreateBundleError::into_error() const {
  if (kind_ == Kind::ProjectAlreadyExists) return tavmir::Error::from(*this);
  return *error_;
}

// Fixes the text by kind at construction. MalformedProject and Other read `error`, so they must be
// given one; ProjectNotFound needs none. A malformed bundle with the error "bad header" reads
// "Project file is malformed: bad header".
OpenBundleError::OpenBundleError(Kind kind, std::optional<tavmir::Error> error)
    : kind_(kind), error_(std::move(error)) {
  switch (kind_) {
    case Kind::ProjectNotFound:
      text_ = "Project path does not exist";
      break;
    case Kind::MalformedProject:
      text_ = "Project file is malformed: " + std::string(error_->text());
      break;
    case Kind::Other:
      text_ = std::string(error_->text());
      break;
  }
}

// MalformedProject is converted from this object, not unwrapped, because the wrapped error lacks
// the "Project file is malformed" prefix.
tavmir::Error OpenBundleError::into_error() const {
  if (kind_ == Kind::Other) return *error_;
  return tavmir::Error::from(*this);
}

// Links are followed, so a dangling link counts as absent. So does a path that stat cannot reach
// for another reason, such as a denied folder; look() below tells these apart.
bool path_exists(const fs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only names the folder; unique_project_bundle_path_in makes it when it is missing.
fs::path default_projects_dir() {
  auto home = tavmir_paths::home_dir();
  if (!home) throw tavmir::Error("Failed to obtain the home directory for the current user.");
  return *home / "Tavmir Projects";
}

tavmir_async::Task<fs::path> unique_project_bundle_path(std::string name) {
  fs::path folder = default_projects_dir();
  co_return co_await unique_project_bundle_path_in(std::move(folder), std::move(name));
}

// The path returned is a folder already made, as create_project_bundle requires, not just a free
// name. Throws once kMaxBundleNameAttempts names are taken.
tavmir_async::Task<fs::path> unique_project_bundle_path_in(fs::path folder, std::string name) {
  // The base name comes from the caller; one that would name no folder of its own (or a
  // folder elsewhere) is refused before anything is made.
  std::string base = util::directory::sanitize_file_name(name);
  if (base.empty() || base == "." || base == "..") {
    throw tavmir::Error("Failed to generate a unique project path for: " + name);
  }
  // The job owns copies of its inputs because it runs on another thread; the unsanitized `name`
  // goes along for the error text.
  auto job = [folder = std::move(folder), base, name]() -> fs::path {
    if (!path_exists(folder)) util::directory::projects_dir(folder);
    for (int i = 0; i < kMaxBundleNameAttempts; ++i) {
      // The first try has no number and the second gets 2: "Demo" gives "Demo", "Demo 2", "Demo
      // 3", each followed by the extension.
      std::string file = i == 0 ? base + kBundleExtension : base + " " + std::to_string(i + 1) + kBundleExtension;
      fs::path candidate = folder / file;
      // Making the folder is itself the test of the name: true ends the search, false counts as
      // taken and moves on to the next number.
      if (util::directory::project_dir(candidate)) return candidate;
      tavmir_log::info(kPathLogTarget, "Project file already exists, generating a new one: {}", quoted(candidate));
    }
    throw tavmir::Error("Failed to generate a unique project path for: " + name);
  };
  co_return co_await tavmir_async::spawn_blocking(std::move(job)).join();
}

namespace {

struct BundlePaths {
  fs::path root;
  fs::path project_file;
  fs::path medias_dir;
};

// The argument is moved from first, so the two inner paths are built from paths.root.
BundlePaths paths_of(fs::path root) {
  BundlePaths paths{std::move(root), {}, {}};
  paths.project_file = paths.root / kProjectFileName;
  paths.medias_dir = paths.root / kMediasDirName;
  return paths;
}

tavmir_async::Task<tavmir_store_persistence::project::ProjectDatabase> open_database(fs::path file, bool create) {
  co_return co_await tavmir_store_persistence::project::open_database(std::move(file), create);
}

// Whether this process may write there (a read-only file system counts as no).
bool writable(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// What open_project_bundle's checks found.
struct BundleCheck {
  // Each state but Ready becomes its own OpenBundleError; `text` is filled for Malformed and
  // Refused only.
  enum class State { Ready, NotFound, Malformed, Refused } state = State::Ready;
  std::string text;
};

// The metadata of `path`, links followed; none when nothing is there. Anything else that
// keeps it from being read is said, with why.
std::optional<struct ::stat> look(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  // Saved at once, since building the message below may change errno.
  const int error = errno;
  // ENOTDIR means that a parent in the path is no folder. If the root is a plain file, the look at
  // the project file inside it ends here, and the open reports the project as not found.
  if (error == ENOENT || error == ENOTDIR) return std::nullopt;
  throw tavmir::Error("Project cannot be read: " + quoted(path) + ": " + std::strerror(error));
}

}  // namespace

// The root must exist and hold no database yet. A failure after the media folder is made leaves
// that folder behind, which does not hinder another try.
tavmir_async::Task<ProjectHandle> create_project_bundle(fs::path root) {
  BundlePaths paths = paths_of(std::move(root));
  // The checks and the media folder: 0 ready, 1 the database exists already.
  auto prepare = [paths]() -> int {
    if (path_exists(paths.project_file)) return 1;
    if (!path_exists(paths.root)) {
      throw tavmir::Error("Project root directory does not exist: " + quoted(paths.root));
    }
    std::error_code ec;
    // A media folder that is there already is no error.
    fs::create_directories(paths.medias_dir, ec);
    if (ec) {
      throw tavmir::Error::context_over(std::make_exception_ptr(std::system_error(ec)),
                                        "Failed to create project medias directory: " + quoted(paths.medias_dir));
    }
    return 0;
  };
  std::optional<tavmir::Error> failed;
  int state = 0;
  try {
    state = co_await tavmir_async::spawn_blocking(std::move(prepare)).join();
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (failed) throw CreateBundleError::other(*failed);
  if (state == 1) throw CreateBundleError::already_exists();

  // Optional so that the database can be opened inside the try and moved into the handle after it.
  std::optional<tavmir_store_persistence::project::ProjectDatabase> database;
  try {
    database.emplace(co_await open_database(paths.project_file, true));
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (failed) throw CreateBundleError::other(*failed);
  co_return ProjectHandle{paths.root, paths.project_file, paths.medias_dir, std::move(*database), false};
}

// The order of the checks decides the error: a missing root or database file is not found, even
// when the media folder is missing too; a missing media folder alone is malformed. With
// `read_only` the write checks are skipped.
tavmir_async::Task<ProjectHandle> open_project_bundle(fs::path root, bool read_only) {
  BundlePaths paths = paths_of(std::move(root));
  auto check = [paths, read_only]() -> BundleCheck {
    using State = BundleCheck::State;
    // A look that throws, as on a denied folder, ends up as an error of kind Other, not as not
    // found.
    auto root_st = look(paths.root);
    if (!root_st) return {State::NotFound, {}};
    auto file_st = look(paths.project_file);
    if (!file_st) return {State::NotFound, {}};
    auto medias_st = look(paths.medias_dir);
    if (!medias_st) return {State::Malformed, "Project medias directory does not exist: " + quoted(paths.medias_dir)};
    if (!S_ISDIR(medias_st->st_mode)) {
      return {State::Malformed, "Project medias directory is not a directory: " + quoted(paths.medias_dir)};
    }
    // A pipe or a device in its place would hold the database's thread for good.
    if (!S_ISREG(file_st->st_mode)) {
      return {State::Malformed, "Project database is not a file: " + quoted(paths.project_file)};
    }
    // A project that cannot be written would open, then fail every save and its close: the
    // edits made meanwhile would be lost.
    for (const fs::path* path : {&paths.root, &paths.project_file, &paths.medias_dir}) {
      if (!read_only && !writable(*path)) return {State::Refused, "Project is read-only: " + quoted(*path)};
    }
    return {State::Ready, {}};
  };
  std::optional<tavmir::Error> failed;
  BundleCheck found;
  try {
    found = co_await tavmir_async::spawn_blocking(std::move(check)).join();
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (failed) throw OpenBundleError::other(*failed);
  switch (found.state) {
    case BundleCheck::State::NotFound:
      throw OpenBundleError::not_found();
    case BundleCheck::State::Malformed:
      throw OpenBundleError::malformed(tavmir::Error(found.text));
    case BundleCheck::State::Refused:
      throw OpenBundleError::other(tavmir::Error(found.text));
    case BundleCheck::State::Ready:
      break;
  }

  std::optional<tavmir_store_persistence::project::ProjectDatabase> database;
  try {
    database.emplace(co_await open_database(paths.project_file, false));
  } catch (...) {
    failed = tavmir::Error::from_current();
  }
  if (failed) throw OpenBundleError::other(*failed);
  co_return ProjectHandle{paths.root, paths.project_file, paths.medias_dir, std::move(*database), false};
}

// The handle is held by reference while the task is suspended, so the caller must keep it alive
// until the load ends.
tavmir_async::Task<tavmir_store::Project> load_project(const ProjectHandle& handle, bool keep) {
  if (keep) co_return co_await tavmir_store_persistence::project::load_and_keep(handle.database);
  auto manager = handle.database.manager;
  auto transaction = co_await manager.begin();
  // Dropped uncommitted: the read leaves the file as it was.
  co_return co_await tavmir_store_persistence::project::load(transaction.connection());
}

}  // namespace tavmir::process::main::runtime::actors::project

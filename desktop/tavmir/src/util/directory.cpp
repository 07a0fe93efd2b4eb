#include "util/directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/file.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_paths/paths.hpp"

namespace tavmir::util::directory {
namespace fs = std::filesystem;

namespace {

fs::path base_folder(std::optional<fs::path> home, const char* missing_message, const char* create_message) {
  if (!home) throw Error(std::string(missing_message));
  fs::path dir = *home / "tavmir";
  std::error_code ec;
  if (fs::exists(dir, ec)) return dir;
  ensure_dir(dir, create_message);
  // Logs and databases are this user's own.
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

// Creates the folder, marked as this program's own, unless something is there; true when
// this call created it.
bool create_exclusively(const fs::path& path) {
  try {
    return tavmir::create_own_folder(path);
  } catch (const std::system_error& e) {
    throw Error::from(std::system_error(e.code(), "mkdir " + quoted(path)));
  }
}

std::string local_time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string quoted(const fs::path& path) {
  // Paths come from pages and second instances as well, and a megabyte of one would go into
  // every line that names it.
  const std::string& text = path.native();
  return utf8::debug_quoted(utf8::quoted_part(text)) + utf8::cut_note(text);
}

fs::path ensure_dir(const fs::path& dir, std::string_view message) {
  std::error_code ec;
  // Anything that exists counts, a plain file too: the failure shows when it is used.
  if (fs::exists(dir, ec)) return dir;
  fs::create_directories(dir, ec);
  if (ec) {
    throw Error::context_over(std::make_exception_ptr(std::system_error(ec)),
                              std::string(message) + quoted(dir));
  }
  return dir;
}

fs::path projects_dir(const fs::path& dir) { return ensure_dir(dir, "Failed to create projects directory: "); }

bool project_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  throw Error::context_over(std::make_exception_ptr(std::system_error(errno, std::generic_category())),
                            "Failed to create project directory: " + quoted(dir));
}

fs::path runtime_dir() {
  return base_folder(tavmir_paths::data_home(), "Failed to obtain the runtime directory for the current user.",
                     "Failed to create runtime directory: ");
}

fs::path cache_dir() {
  return base_folder(tavmir_paths::cache_home(), "Failed to obtain the cache directory for the current user.",
                     "Failed to create cache directory: ");
}

fs::path ipc_dir() {
  // Sockets live in the private runtime folder: nobody else may reach them.
  fs::path dir = tavmir_paths::private_runtime_dir_path() / "ipc";
  try {
    return tavmir_paths::private_runtime_subdir("ipc");
  } catch (const std::exception&) {
    throw Error::context_over(std::current_exception(), "Failed to create IPC directory: " + quoted(dir));
  }
}

fs::path temp_dir() { return ensure_dir(runtime_dir() / "temp", "Failed to create temp directory: "); }
fs::path log_dir() {
  fs::path dir = runtime_dir() / "logs";
  std::error_code ec;
  bool existed = fs::exists(dir, ec);
  ensure_dir(dir, "Failed to create log directory: ");
  // Logs hold paths, commands and e-mail addresses: the folder is this user's alone.
  if (!existed) fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}
fs::path modules_dir() { return ensure_dir(runtime_dir() / "modules", "Failed to create modules directory: "); }

fs::path activity_db_path() { return runtime_dir() / "activity.db"; }
fs::path settings_db_path() { return runtime_dir() / "settings.db"; }
fs::path account_db_path() { return runtime_dir() / "account.db"; }

fs::path resource_path(std::string_view relative) {
  fs::path exe;
  try {
    exe = tavmir_paths::current_exe();
  } catch (const std::exception&) {
    throw Error::from_current();
  }
  return resource_path_of(exe, relative);
}

fs::path resource_path_of(const fs::path& exe, std::string_view relative) {
  if (!exe.has_parent_path()) throw Error("Failed to get parent directory");
  fs::path path = exe.parent_path() / "resources" / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Error("Resource not found: " + quoted(path));
  return path;
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes of multi-byte UTF-8 characters are never below 0x80, so this is safe per byte.
    bool forbidden = c < 0x20 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '/' ||
                     ch == '\\' || ch == '|' || ch == '?' || ch == '*';
    if (!forbidden) out += ch;
  }
  return out;
}

fs::path unique_timestamped_dir(const fs::path& base, std::string_view name) {
  std::string n = sanitize_file_name(name);
  // "", "." and ".." would name the base folder or its parent, not a folder of its own.
  if (n == "." || n == "..") n.clear();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) throw Error::from(std::system_error(ec, "mkdir " + quoted(base)));

  // A long name is cut so that the name with its suffix fits the file system.
  auto named = [&](const std::string& suffix) { return base / (tavmir::fit_file_name(n, suffix.size(), base) + suffix); };
  if (!n.empty() && create_exclusively(named(""))) return named("");
  fs::path stamped = named("_" + sanitize_file_name(local_time_stamp()));
  if (create_exclusively(stamped)) return stamped;

  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> number(1, 9999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = named("_" + std::to_string(number(generator)));
    if (create_exclusively(candidate)) return candidate;
  }
  throw Error("failed to find unique dir");
}

}  // namespace tavmir::util::directory

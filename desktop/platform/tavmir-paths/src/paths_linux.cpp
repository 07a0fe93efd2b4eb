#include "tavmir_paths/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"

namespace tavmir_paths {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> xdg_home(const char* name, const char* fallback) {
  if (auto v = absolute_env(name)) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::system_error errno_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(pw.pw_dir);
}

std::optional<fs::path> data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache"); }

void ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder is ours, so set exactly what we want.
    if (::chmod(dir.c_str(), 0700) != 0) throw errno_error(errno, "chmod " + dir.string());
    return;
  }
  if (errno != EEXIST) throw errno_error(errno, "mkdir " + dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw errno_error(errno, "lstat " + dir.string());
  // Someone else may have put something here first (in /tmp anybody can): use only a real
  // directory of ours that nobody else can enter.
  if (!S_ISDIR(st.st_mode)) {
    throw tavmir::Error::format("{} exists and is not a directory", dir.string());
  }
  if (st.st_uid != ::geteuid()) {
    throw tavmir::Error::format("{} is owned by another user (uid {})", dir.string(), st.st_uid);
  }
  if ((st.st_mode & 077) != 0) {
    throw tavmir::Error::format("{} is open to other users (mode {:04o})", dir.string(),
                                st.st_mode & 07777);
  }
}

fs::path private_runtime_dir_path() {
  if (auto xdg = absolute_env("XDG_RUNTIME_DIR")) return *xdg / "tavmir";
  return fs::path("/tmp") / fmt::format("tavmir-{}", ::geteuid());
}

fs::path private_runtime_dir() {
  fs::path dir = private_runtime_dir_path();
  return tavmir::with_context_lazy(
      [&] { return "Failed to prepare the private runtime folder " + dir.string(); },
      [&] {
        ensure_private_dir(dir);
        return dir;
      });
}

fs::path private_runtime_subdir(std::string_view name) {
  fs::path dir = private_runtime_dir() / name;
  return tavmir::with_context_lazy(
      [&] { return "Failed to prepare the private runtime folder " + dir.string(); },
      [&] {
        ensure_private_dir(dir);
        return dir;
      });
}

fs::path current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "Failed to read /proc/self/exe");
  return p;
}

}  // namespace tavmir_paths

/*
 * Works out per-user folders from environment variables, the account entry and user-dirs.dirs, and
 * creates the private runtime folder. The lookups build on each other: user_dir needs config_home,
 * which falls back to home_dir, and videos_dir tries user_dir before the home folder. They return
 * nullopt when there is no answer, while the runtime folder functions throw, since their callers
 * must not go on with a folder that failed its checks. Nothing is cached, so a changed variable
 * takes effect at the next call.
 */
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
#include "tavmir_base/file.hpp"

namespace tavmir_paths {
namespace fs = std::filesystem;

namespace {

// The test of the first character rejects an empty value along with a relative one.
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
  // sysconf gives -1 when it has no fixed limit, hence the default size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A user without an entry is reported as success with a null result, so both have to be tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return std::nullopt;
  }
  // pw_dir points into buf; the path takes its own copy before buf goes away.
  return fs::path(pw.pw_dir);
}

std::optional<fs::path> data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache"); }

namespace {

constexpr std::uintmax_t kUserDirsMaxBytes = 64 * 1024;

// The quoted value of one assignment, with the shell's backslash escapes undone.
std::optional<std::string> unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      // Whatever follows a backslash is taken literally, so \" does not end the value.
      out += v[++i];
    } else if (c == '"') {
      // The closing quote must be the last character: the whole assignment is refused if anything
      // follows, which is why user_dir trims blanks and a trailing \r first.
      return i + 1 == v.size() ? std::optional<std::string>(out) : std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> user_dir_value(std::string_view value) {
  auto text = unquote(value);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  // Requires the end or a slash after $HOME, so "$HOMEX/v" is not taken for a path in the home
  // folder.
  if (v == "$HOME" || v.starts_with("$HOME/")) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // Drops the 5 characters of "$HOME" and then all leading slashes, because joining an absolute
    // path with / would discard the home folder: "$HOME/Filme" leaves "Filme".
    v.remove_prefix(5);
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    return v.empty() ? *home : *home / fs::path(v);
  }
  if (v.starts_with("/")) return fs::path(v);
  return std::nullopt;
}

bool is_dir(const fs::path& p) {
  // With an error code, a missing or unreachable path counts as no directory instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> user_dir(std::string_view name) {
  auto config = config_home();
  if (!config) return std::nullopt;
  // Only a regular file of a sane size: anything else (a fifo, a device, a huge file) is
  // not a user-dirs file.
  std::string content;
  try {
    content = tavmir::read_regular_file<std::string>(*config / "user-dirs.dirs", kUserDirsMaxBytes);
  } catch (const tavmir::Error&) {
    return std::nullopt;
  }
  // The "=" belongs to the key, so a longer variable name that merely begins the same way does not
  // match.
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::optional<fs::path> found;
  std::string_view rest = content;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // A matching line whose value is refused leaves an earlier good one in place.
    if (!line.starts_with(key)) continue;
    // Like the shell that the file is written for, the last assignment counts.
    if (auto value = user_dir_value(line.substr(key.size()))) found = std::move(value);
  }
  return found;
}

std::optional<fs::path> videos_dir() {
  if (auto configured = user_dir("VIDEOS"); configured && is_dir(*configured)) return configured;
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (is_dir(*home / "Videos")) return *home / "Videos";
  return home;
}

void ensure_private_dir(const fs::path& dir) {
  // mkdir both tests and creates in one step, and fails with EEXIST on anything already there, a
  // symbolic link included. It makes one level only, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the folder is ours, so set exactly what we want.
    if (::chmod(dir.c_str(), 0700) != 0) throw errno_error(errno, "chmod " + dir.string());
    return;
  }
  if (errno != EEXIST) throw errno_error(errno, "mkdir " + dir.string());
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a good folder is still refused as no
  // directory.
  if (::lstat(dir.c_str(), &st) != 0) throw errno_error(errno, "lstat " + dir.string());
  // Someone else may have put something here first (in /tmp anybody can): use only a real
  // directory of ours that nobody else can enter.
  if (!S_ISDIR(st.st_mode)) {
    throw tavmir::Error::format("{} exists and is not a directory", dir.string());
  }
  if (st.st_uid != ::geteuid()) {
    throw tavmir::Error::format("{} is owned by another user (uid {})", dir.string(), st.st_uid);
  }
  // Any group or other bit is enough to refuse: 0755 & 077 is 055. The mode is reported, not
  // repaired.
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
  // The cause from ensure_private_dir is kept and the folder's name put in front of it; the text
  // is built by a lambda.
  return tavmir::with_context_lazy(
      [&] { return "Failed to prepare the private runtime folder " + dir.string(); },
      [&] {
        ensure_private_dir(dir);
        return dir;
      });
}

fs::path private_runtime_subdir(std::string_view name) {
  // Prepares the parent first, so the sub-folder is never made inside a folder that failed the
  // checks.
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
  // The link /proc/self/exe is kept by the kernel, so the result does not depend on argv[0] or the
  // working directory.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "Failed to read /proc/self/exe");
  return p;
}

}  // namespace tavmir_paths

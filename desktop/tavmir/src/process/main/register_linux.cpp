#include "process/main/register.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/open_files.hpp"
#include "tavmir_base/partial_file.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/session_lock.hpp"
#include "tavmir_paths/paths.hpp"

extern char** environ;

namespace tavmir::process::main {
namespace fs = std::filesystem;

namespace {

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// The list is small; anything larger is not a list we should rewrite.
constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;
// A helper that takes longer than this must not hold up the start.
constexpr auto kHelperTimeout = std::chrono::seconds(10);

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close's own error (a delayed write error on some file systems), or 0.
  int close() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

constexpr std::string_view kTempInfix = ".tmp-";

// Removes "<name>.tmp-<pid>" files that a start which has ended left behind (a full disk,
// a crash between writing and renaming).
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().native() + std::string(kTempInfix);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size());
    std::uint32_t pid = 0;
    auto [rest, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || parse_ec != std::errc() || rest != digits.data() + digits.size()) continue;
    if (pid == static_cast<std::uint32_t>(::getpid()) || tavmir_log::is_process_alive(pid)) continue;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    ::unlink(it->path().c_str());
  }
}

// Written beside the target and renamed over it, so a reader never sees half a file. The
// new file takes the mode (and, where allowed, the owner) of the one it replaces. The
// temporary file never outlives a failure.
void write_file_atomically(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::from(std::system_error(ec, "mkdir " + path.parent_path().string()));
  remove_stale_temporaries(path);

  struct stat old {};
  bool keep = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  fs::path tmp = path;
  tmp += std::string(kTempInfix) + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // our own, from an attempt that this process gave up on
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep ? 0600 : 0666));
  if (fd.get() < 0) throw Error::from(errno_error("create " + tmp.string()));
  auto fail = [&](int err, const std::string& what) -> Error {
    fd.close();
    ::unlink(tmp.c_str());
    return Error::from(std::system_error(err, std::generic_category(), what + " " + tmp.string()));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw fail(n < 0 ? errno : EIO, "write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (keep) {
    // The owner first: a change of owner clears the set-id bits that the mode then restores.
    // Only a privileged process may give it another owner; otherwise the copy stays ours.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) throw fail(errno, "chmod");
  }
  if (::fsync(fd.get()) != 0) throw fail(errno, "sync");
  if (int err = fd.close()) throw fail(err, "close");
  // On the drive, its folder synced, before the registration is done.
  try {
    tavmir::rename_synced(tmp, path);
  } catch (const std::system_error& e) {
    if (fs::exists(fs::symlink_status(tmp))) throw fail(e.code().value(), "rename");
    throw Error::from(std::system_error(e.code(), "sync " + path.parent_path().string()));
  }
}

struct ExistingList {
  std::string content;  // "" when there is no such file
};

// The file's content, or "" when there is no such file. Only a regular file of a sane size
// that its owner may write is read: anything else (a FIFO would block the open, a device
// would never end) is left alone. Any other failure throws: a file that exists is never
// rewritten without what it held.
ExistingList read_unless_missing(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw Error::from(errno_error("stat " + path.string()));
  }
  auto left_alone = [&path](std::string_view why) {
    return LeftAlone(fmt::format("{} {}; left as it is", path.string(), why));
  };
  if (!S_ISREG(st.st_mode)) throw left_alone("is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxListBytes) {
    throw left_alone(fmt::format("is larger than {} bytes", kMaxListBytes));
  }
  // The user made it read-only (a root process may write anyway, so access() does not tell).
  if ((st.st_mode & S_IWUSR) == 0) throw left_alone("is read-only");

  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw Error::from(errno_error("open " + path.string()));
  if (::fstat(fd.get(), &st) != 0) throw Error::from(errno_error("stat " + path.string()));
  if (!S_ISREG(st.st_mode)) throw left_alone("is not a regular file");
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from(errno_error("read " + path.string()));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxListBytes) throw left_alone(fmt::format("is larger than {} bytes", kMaxListBytes));
  }
  return {std::move(content)};
}

// Runs a helper program (argv, never read as a shell's words) with its output discarded and
// the desktop's limit of open files.
void run_quietly(const std::vector<std::string>& argv) {
  std::vector<std::string> args = tavmir::open_files::with_desktop_limit(argv);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Error::from(std::system_error(rc, std::generic_category(), "Failed to run " + argv[0]));
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + kHelperTimeout;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) throw Error::from(errno_error("waitpid"));
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw Error(fmt::format("{} did not finish within {} seconds", argv[0],
                              std::chrono::duration_cast<std::chrono::seconds>(kHelperTimeout).count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Error(fmt::format("{} failed with status {}", argv[0],
                            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
}

std::string desktop_entry(std::string_view name, const std::string& exec, std::string_view field_code,
                          std::string_view mime_type, const std::optional<fs::path>& icon) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += fmt::format("Name={}\n", name);
  text += fmt::format("Exec={} {}\n", exec, field_code);
  if (icon) text += fmt::format("Icon={}\n", icon->string());
  text += fmt::format("MimeType={};\n", mime_type);
  text += "NoDisplay=true\nTerminal=false\n";
  return text;
}

std::string mime_package() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"{}\">\n"
      "    <comment>Tavmir Project</comment>\n"
      "    <glob pattern=\"*.tvproj\"/>\n"
      "  </mime-type>\n"
      "</mime-info>\n",
      kProjectMimeType);
}

// Sets `key=value;` in the [Default Applications] group, keeping every other line.
std::string with_defaults(const std::string& existing,
                          const std::vector<std::pair<std::string, std::string>>& defaults) {
  std::vector<std::string> lines;
  std::istringstream in(existing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string group = "[Default Applications]";
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == group) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(group);
    start = lines.size() - 1;
  }
  std::size_t end = start + 1;
  while (end < lines.size() && !(lines[end].starts_with("[") && lines[end].ends_with("]"))) ++end;

  for (const auto& [key, value] : defaults) {
    std::string line = key + "=" + value + ";";
    bool found = false;
    for (std::size_t i = start + 1; i < end; ++i) {
      std::string_view l = lines[i];
      auto eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = l.substr(0, eq);
      while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
      if (k == key) {
        lines[i] = line;
        found = true;
      }
    }
    if (!found) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start + 1), line);
      ++end;
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::string scheme_desktop_file_name(std::string_view scheme) {
  return std::string(scheme) + "-url-handler.desktop";
}

std::string desktop_exec_program(const fs::path& exe) {
  const std::string& s = exe.native();
  if (!utf8::is_valid(s)) throw Error("The executable path is not UTF-8: " + utf8::to_lossy(s));
  // Quoted always, so blanks and reserved characters stay part of the program path.
  // Inside the quotes ", `, $ and \ take a backslash; then the value's own escaping doubles
  // every backslash, and % is written %%.
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      throw Error("The executable path holds a control character: " + utf8::to_lossy(s));
    }
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

void register_file_and_protocol_for(const fs::path& exe) {
  using tavmir_execution_scope::ExecutionScope;
  std::string scheme =
      tavmir_execution_scope::current_execution_scope() == ExecutionScope::Dev ? "tavmir-dev" : "tavmir";
  std::string exec = desktop_exec_program(exe);

  auto data = tavmir_paths::data_home();
  auto config = tavmir_paths::config_home();
  if (!data || !config) throw Error("Failed to obtain the data and config folders of the current user");
  fs::path applications = *data / "applications";
  fs::path mime = *data / "mime";

  // The scheme: only this scope's one; the other scope's entry stays as it is.
  std::string scheme_entry = scheme_desktop_file_name(scheme);
  write_file_atomically(applications / scheme_entry,
                        desktop_entry("Tavmir", exec, "%u", "x-scheme-handler/" + scheme, std::nullopt));

  // The project file type, the same in every scope: the last primary start owns it.
  std::optional<fs::path> icon;
  if (exe.has_parent_path()) {
    fs::path candidate = exe.parent_path() / "resources" / "file-icon.ico";
    std::error_code ec;
    if (fs::exists(candidate, ec)) icon = candidate;
  }
  write_file_atomically(mime / "packages" / "tavmir-project.xml", mime_package());
  write_file_atomically(applications / std::string(kProjectDesktopFile),
                        desktop_entry("Tavmir", exec, "%f", kProjectMimeType, icon));

  fs::path mimeapps = *config / "mimeapps.list";
  // A list that is a link (to a dotfiles folder, say) stays one: its target is replaced.
  std::error_code ec;
  if (fs::is_symlink(mimeapps, ec)) {
    mimeapps = fs::canonical(mimeapps, ec);
    if (ec) throw Error::from(std::system_error(ec, "resolve " + (*config / "mimeapps.list").string()));
  }
  // A list that is left alone, or cannot be written, does not keep the caches from being
  // updated.
  std::exception_ptr list_failure;
  try {
    ExistingList existing = read_unless_missing(mimeapps);
    write_file_atomically(mimeapps, with_defaults(existing.content, {{"x-scheme-handler/" + scheme, scheme_entry},
                                                                     {std::string(kProjectMimeType),
                                                                      std::string(kProjectDesktopFile)}}));
  } catch (...) {
    list_failure = std::current_exception();
  }

  // The desktop reads the caches, not the sources.
  run_quietly({"update-mime-database", mime.string()});
  run_quietly({"update-desktop-database", applications.string()});
  if (list_failure) std::rethrow_exception(list_failure);
}

void register_file_and_protocol() {
  fs::path exe;
  try {
    exe = tavmir_paths::current_exe();
  } catch (const std::exception&) {
    throw Error::from_current();
  }
  register_file_and_protocol_for(exe);
}

}  // namespace tavmir::process::main

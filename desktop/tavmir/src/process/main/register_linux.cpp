#include "process/main/register.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_paths/paths.hpp"

extern char** environ;

namespace tavmir::process::main {
namespace fs = std::filesystem;

namespace {

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Written beside the target and renamed over it, so a reader never sees half a file.
void write_file_atomically(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error::from(std::system_error(ec, "mkdir " + path.parent_path().string()));
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) throw Error::from(errno_error("write " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_error("rename " + tmp.string());
    fs::remove(tmp, ec);
    throw Error::from(err);
  }
}

// The file's content, or "" when there is no such file. Any other failure throws: a file
// that exists is never rewritten without what it held.
std::string read_unless_missing(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "";
    throw Error::from(errno_error("open " + path.string()));
  }
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errno_error("read " + path.string());
      ::close(fd);
      throw Error::from(err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Runs a helper program (argv, never a shell) with its output discarded.
void run_quietly(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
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
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::from(errno_error("waitpid"));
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
  std::string existing = read_unless_missing(mimeapps);
  write_file_atomically(mimeapps, with_defaults(existing, {{"x-scheme-handler/" + scheme, scheme_entry},
                                                           {std::string(kProjectMimeType),
                                                            std::string(kProjectDesktopFile)}}));

  // The desktop reads the caches, not the sources.
  run_quietly({"update-mime-database", mime.string()});
  run_quietly({"update-desktop-database", applications.string()});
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

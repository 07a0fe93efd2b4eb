/*
 * Runs other programs and forked code for tests and looks at live processes through /proc, with
 * helpers for files and temporary folders. Running a program turns its arguments and environment
 * into spawn arrays, collects both outputs until they close, and only then reaps the child. The
 * searches for browser and child processes share one reader of /proc, which gives a snapshot: a
 * process found may have ended by the time the caller uses its pid.
 */
#include "tavmir_test_support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn_strings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>


namespace tavmir_test_support {
namespace fs = std::filesystem;

// Returns only after both pipes are closed by every process that holds them. A grandchild that
// inherits an output and stays alive therefore keeps this call waiting, even when the child itself
// has ended.
ProcessResult run(const std::vector<std::string>& argv, const EnvChanges& env,
                  const std::optional<fs::path>& cwd) {
  SpawnStrings strings(argv, env);
  char** envp = strings.envp();
  char** argp = strings.argp();

  // Close-on-exec keeps the pipe's own descriptors out of the program. The copies made on 1 and 2
  // do not carry that flag, so they alone survive the exec.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The file actions run in order before the exec, so a relative program path holding a slash is
  // resolved from cwd.
  if (cwd) ::posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The spawn call returns its error number instead of setting errno, hence rc in the exception.
  // The write ends are already closed here: had this process kept them, the reads below would
  // never see the end of the output.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }

  ProcessResult result;
  // Both pipes are watched together. Reading one to its end first could leave the child blocked on
  // the other once that pipe is full, and neither side would go on.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe stays in the array without waking
        // the loop again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // wait4 gives the usage of this one child, whereas getrusage would mix in other children already
  // reaped.
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The body works on a copy of this process's memory, so only its return value comes back, cut to
// its low 8 bits: 256 arrives as 0. A death by signal is reported as 128 plus its number, so
// SIGKILL (9) gives 137. An exception in the body gives 127, a failed change of user 126.
int run_forked(const std::function<int()>& body, bool unprivileged) {
  if (unprivileged && ::geteuid() != 0) {
    throw std::system_error(EPERM, std::generic_category(), "run_forked: only root can become another user");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    int code = 127;
    // The order matters: once the user id has changed, the process has lost the right to change
    // its groups.
    if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0)) {
      ::_exit(126);
    }
    try {
      code = body();
    } catch (...) {
      code = 127;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in this string itself, so path_ must be taken from it after
  // the call.
  std::string tmpl = (fs::temp_directory_path() / "tavmir-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, whatever a test did to the modes.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added before the iterator steps into the folder, which it could not list
    // without them. Symlinks are left out because the change would reach their target, outside
    // this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A line counts only when a newline ends it: "a\nb" gives just "a", and "a\n\n" gives "a" and an
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;  // the command's name, as the kernel keeps it (15 bytes at most)
};

// Every living process: zombies hold nothing but their exit status.
std::vector<ProcessEntry> living_processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Folders of processes are named by digits alone; other entries of /proc are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    // A process that ended since the folder was listed gives an empty line and is skipped here.
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    ProcessEntry process;
    rest >> state >> process.ppid;
    if (state == "Z" || state == "X") continue;
    process.pid = std::stoi(name);
    process.name = line.substr(open + 1, close - open - 1);
    out.push_back(std::move(process));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

// Finds descendants at any depth, starting from this process. One whose parent has died was given
// a new parent and is found only if that one is also in the tree.
std::vector<pid_t> web_processes() {
  const auto all = living_processes();
  std::vector<pid_t> ours = {::getpid()};
  std::vector<pid_t> found;
  // Parents are listed before their children only by chance: look until nothing is added.
  for (bool added = true; added;) {
    added = false;
    for (const ProcessEntry& p : all) {
      if (std::find(ours.begin(), ours.end(), p.pid) != ours.end()) continue;
      if (std::find(ours.begin(), ours.end(), p.ppid) == ours.end()) continue;
      ours.push_back(p.pid);
      added = true;
      // Names are cut to 15 bytes, so the 16 letters of "WebKitWebProcess" lose their last one.
      if (p.name.starts_with("WebKitWebProces") || p.name.starts_with("WebKitGPUProces")) found.push_back(p.pid);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<pid_t> children_running(pid_t parent, const std::string& needle) {
  std::vector<pid_t> found;
  for (const ProcessEntry& p : living_processes()) {
    if (p.ppid != parent) continue;
    std::ifstream cmdline("/proc/" + std::to_string(p.pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The kernel separates arguments with zero bytes; as blanks they let the needle span several
    // arguments, such as "prog --flag".
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.find(needle) != std::string::npos) found.push_back(p.pid);
  }
  return found;
}

}  // namespace tavmir_test_support

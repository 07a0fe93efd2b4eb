/*
 * Raises the soft limit on open files to the hard limit and remembers the earlier value. Commands
 * can then be wrapped in a shell that sets this value again before running the program; while
 * nothing was raised, they stay as they are.
 */
#include "tavmir_base/open_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tavmir::open_files {
namespace {

// RLIM_INFINITY while nothing was raised.
std::atomic<rlim_t> desktop_soft{RLIM_INFINITY};

// The executable file `name` names, looked up in PATH as posix_spawnp does; none if none.
std::optional<std::string> find_program(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current folder.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

void raise_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // Stored only on success. A second call returns above, as the soft limit now equals the hard
  // one, so the first value is kept.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) desktop_soft.store(before);
}

std::optional<std::uint64_t> desktop_limit() {
  const rlim_t soft = desktop_soft.load();
  if (soft == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(soft);
}

std::vector<std::string> with_desktop_limit(std::vector<std::string> argv) {
  const auto limit = desktop_limit();
  if (!limit || argv.empty()) return argv;
  auto program = find_program(argv[0]);
  // Left unwrapped, so that the caller's own start fails instead of a shell that did start.
  if (!program) return argv;
  // The limit arrives as $0 and the command as "$@", so no argument needs quoting. With 1024 and
  // {"ls", "-l"} the shell sets 1024 and becomes /bin/ls -l; exec keeps the process id, and a
  // failing ulimit is ignored.
  std::vector<std::string> out{"/bin/sh", "-c", "ulimit -S -n \"$0\" 2>/dev/null; exec \"$@\"",
                               std::to_string(*limit), std::move(*program)};
  for (std::size_t i = 1; i < argv.size(); ++i) out.push_back(std::move(argv[i]));
  return out;
}

}  // namespace tavmir::open_files

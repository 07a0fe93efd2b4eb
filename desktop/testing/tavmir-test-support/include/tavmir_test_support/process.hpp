#pragma once

// Helpers for tests that work with real child processes and real folders.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavmir_test_support {

struct ProcessResult {
  int exit_code = -1;     // -1 when ended by a signal
  int signal = 0;
  long max_rss_kib = 0;   // the child's peak resident memory
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (searched in PATH when it has no slash) with the current environment
// changed by `env`, waits for it and returns its status and output. Standard input is
// /dev/null. Throws std::system_error when it cannot be started.
ProcessResult run(const std::vector<std::string>& argv, const EnvChanges& env = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Runs `body` in a forked child and returns its exit code (the body's result; 128 + the
// signal when it was killed; 127 when it threw). With `unprivileged`, the child first gives
// up root for the user and group "nobody" (65534), so that permissions hold for it as they
// would for a user; the files it must reach have to be reachable by that user. Tests run as
// root in CI: this is how they see what a user sees. Throws std::system_error when the child
// cannot be started, or (with `unprivileged`) when this process is not root.
int run_forked(const std::function<int()>& body, bool unprivileged = false);
// The user and group ids of "nobody", for chown before `run_forked(..., true)`.
inline constexpr unsigned kNobodyId = 65534;

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The complete lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The living children of `parent` whose command line holds `needle`.
std::vector<pid_t> children_running(pid_t parent, const std::string& needle);

// WebKit's web content and GPU processes among the living descendants of this process (a
// sandbox may stand between): those of the views this process made.
std::vector<pid_t> web_processes();

}  // namespace tavmir_test_support

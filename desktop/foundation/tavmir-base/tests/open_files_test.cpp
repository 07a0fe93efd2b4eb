// The soft limit of open files: raised for this process, given back to the programs it starts,
// their arguments passed on as they are.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavmir_base/open_files.hpp"

extern char** environ;

namespace open_files_test {

// What `argv` writes on its standard output, spawned as the program spawns its helpers.
std::string output_of(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(OpenFiles, TheProgramsStartedGetTheDesktopsSoftLimitBack) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "a hard limit of " << before.rlim_max;
  // As a desktop session starts a program: a soft limit below the hard one.
  rlimit desktop = before;
  desktop.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  tavmir::open_files::raise_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  EXPECT_EQ(tavmir::open_files::desktop_limit(), 256u);

  const std::string hard = std::to_string(before.rlim_max) + "\n";
  EXPECT_EQ(output_of({"sh", "-c", "ulimit -S -n; ulimit -H -n"}), hard + hard) << "without: the raised limit";
  EXPECT_EQ(output_of(tavmir::open_files::with_desktop_limit({"sh", "-c", "ulimit -S -n; ulimit -H -n"})),
            "256\n" + hard);
  // Arguments are the program's, never the shell's words.
  EXPECT_EQ(output_of(tavmir::open_files::with_desktop_limit({"printf", "%s|", "a b", "$(echo x)", "\"q\" ;'"})),
            "a b|$(echo x)|\"q\" ;'|");
  // A program that is not found fails to spawn, as it would have.
  EXPECT_EQ(tavmir::open_files::with_desktop_limit({"tavmir-no-such-program", "x"}),
            (std::vector<std::string>{"tavmir-no-such-program", "x"}));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace open_files_test

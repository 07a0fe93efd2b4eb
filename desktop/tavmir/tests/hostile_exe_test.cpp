// The real executable in a hostile home: special files and links where logs and lists are
// read, a session id that points elsewhere, odd arguments. Every child runs with a home and
// runtime folder of its own and is killed if it hangs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exe_home.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmir_test_support::Child;
using tavmir_test_support::EnvChanges;
using tavmir_test_support::ProcessResult;
using tavmir_test_support::write_file;

namespace hostile_exe_test {

class HostileExeTest : public ExeHomeTest {
 protected:
  // Runs tavmir until it ends, or kills it after `limit` (and fails).
  ProcessResult tavmir(std::vector<std::string> args, EnvChanges extra = {}, std::chrono::seconds limit = 30s) const {
    args.insert(args.begin(), TAVMIR_EXE);
    Child child(args, env(std::move(extra)));
    // Collects output until the child closes it (it ended) or the time is up.
    child.wait_until([](const std::string&, const std::string&) { return false; }, limit);
    // Its output may close a moment before it has ended.
    auto ended = [&child] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid != 0;
    };
    for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(10ms);
    if (!ended()) {
      ADD_FAILURE() << "tavmir " << (args.size() > 1 ? args[1] : "") << " did not end within " << limit.count()
                    << " s";
      child.kill(SIGKILL);
    }
    return child.wait();
  }
  fs::path logs() const { return tmp_ / "home" / ".local" / "share" / "tavmir" / "logs"; }

};

std::string header(const std::string& name, int pid) {
  return "{\"name\":\"" + name + "\",\"pid\":" + std::to_string(pid) + "}\n";
}
std::string record(std::int64_t time, const std::string& args) {
  return "{\"time\":" + std::to_string(time) + ",\"level\":3,\"args\":\"" + args + "\"}\n";
}

// A log file whose second line is `zeros` bytes long (a hole: nothing on disk), then a record.
void write_file_with_giant_line(const fs::path& path, std::size_t zeros) {
  std::string head = header("giant", 3) + record(1000, "before the giant line");
  write_file(path, head);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string tail = "\n" + record(3000, "after the giant line");
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + zeros)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

TEST_F(HostileExeTest, TheLogReaderSkipsSpecialFilesAndLinksOutAndDropsGiantLines) {
  fs::path plain = logs() / "100";
  write_file(plain / "1-0.log", header("main", 1) + record(2000, "good one"));
  fs::path session = logs() / "200";
  write_file(session / "1-0.log", header("main", 1) + record(2000, "good one"));
  ASSERT_EQ(::mkfifo((session / "9-0.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", session / "8-0.log");
  write_file(tmp_ / "elsewhere" / "7-0.log", header("stranger", 7) + record(1, "not of this session"));
  fs::create_symlink(tmp_ / "elsewhere" / "7-0.log", session / "7-0.log");
  write_file_with_giant_line(session / "3-0.log", std::size_t{512} << 20);

  ProcessResult baseline = tavmir({"log", "--session", "100"});
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;

  ProcessResult r = tavmir({"log", "--session", "200"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* expected :
       {"[main:1] good one", "[giant:3] before the giant line", "[giant:3] after the giant line",
        "Skipping log file 9-0.log: not a regular file", "Skipping log file 8-0.log: a link out of the session folder",
        "Skipping log file 7-0.log: a link out of the session folder",
        "Skipped 1 log line(s) of giant:3 longer than 4194304 bytes"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("not of this session"), std::string::npos);
  // The giant line never sat in memory: the reader's peak is about that of a plain session.
  EXPECT_LT(r.max_rss_kib - baseline.max_rss_kib, 64L * 1024)
      << "peak " << r.max_rss_kib << " KiB, plain session " << baseline.max_rss_kib << " KiB";

  // Following the session as it is written does not block on them either.
  Child watcher({TAVMIR_EXE, "log", "--watch"}, env());
  EXPECT_TRUE(watcher.wait_for_out("after the giant line", 20s)) << watcher.out() << watcher.err();
  watcher.kill(SIGKILL);
  watcher.wait();
}

TEST_F(HostileExeTest, LinkedSessionFoldersAreNeitherListedNorCleanedUp) {
  fs::path victim = tmp_ / "victim";
  write_file(victim / "keep.txt", "mine");
  for (int id = 1; id <= 6; ++id) fs::create_directories(logs() / std::to_string(id));
  fs::create_symlink(victim, logs() / "0");  // the oldest of all, were it a session

  ProcessResult list = tavmir({"log", "--list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.find(" - 0 ("), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Skipping session 0: a link"), std::string::npos) << list.out;

  // A start of the main role cleans up: the two oldest real sessions go, the link stays.
  ProcessResult main = tavmir({});
  EXPECT_EQ(main.exit_code, 101) << main.err;
  for (int i = 0; i < 100 && fs::exists(logs() / "2"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(logs() / "1"));
  EXPECT_FALSE(fs::exists(logs() / "2"));
  EXPECT_TRUE(fs::is_symlink(logs() / "0"));
  EXPECT_FALSE(fs::exists(victim / "lock"));
  EXPECT_EQ(tavmir_test_support::read_file(victim / "keep.txt"), "mine");

  // Even when asked for by name, a link is no session.
  ProcessResult shown = tavmir({"log", "--session", "0"});
  EXPECT_FALSE(fs::exists(victim / "lock"));
  EXPECT_EQ(shown.out.find("keep"), std::string::npos);
}

TEST_F(HostileExeTest, ASessionIdThatIsNoNumberIsRefused) {
  // logs/../../../x is <home>/.local/x.
  fs::path target = tmp_ / "home" / ".local" / "x";
  fs::create_directories(target);
  fs::create_directories(logs());
  for (auto args : std::vector<std::vector<std::string>>{{"log", "--list"}, {"dump-build-info"}}) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = tavmir(args, {{"TAVMIR_LOG_SESSION_ID", "../../../x"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string why =
        "Ignoring TAVMIR_LOG_SESSION_ID \"../../../x\": a session id is a decimal integer; logging to the terminal only\n";
    auto at = r.err.find(why);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(why, at + 1), std::string::npos) << "said once";
    EXPECT_TRUE(fs::is_empty(target));
  }
  // The master's own form still joins its session.
  fs::create_directories(logs() / "1700000000");
  ProcessResult joined = tavmir({"log", "--list"}, {{"TAVMIR_LOG_SESSION_ID", "1700000000"}});
  EXPECT_EQ(joined.err.find("Ignoring"), std::string::npos) << joined.err;
  EXPECT_FALSE(fs::is_empty(logs() / "1700000000"));
}

TEST_F(HostileExeTest, AListThatIsAFifoDoesNotBlockTheStart) {
  fs::path config = tmp_ / "home" / ".config";
  fs::create_directories(config);
  ASSERT_EQ(::mkfifo((config / "mimeapps.list").c_str(), 0600), 0);
  ProcessResult r = tavmir({}, {}, 30s);
  EXPECT_EQ(r.exit_code, 101) << r.out << r.err;
  EXPECT_NE(r.out.find("Did not set the default applications: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mimeapps.list is not a regular file; left as it is"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::lstat((config / "mimeapps.list").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A second start is not blocked either.
  ProcessResult again = tavmir({}, {}, 30s);
  EXPECT_EQ(again.exit_code, 101) << again.err;
}

TEST_F(HostileExeTest, UnexpectedArgumentsAreListedInTheOrderGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string listed;
  };
  const std::vector<Case> cases = {
      // The overlay refuses -1; retried as the main role, its own name is the target.
      {{"screen-overlay", "--target", "screen", "--target-id", "-1"}, "--target screen --target-id -1"},
      {{"log", "--list", "a b", "c"}, "--list a b c"},
  };
  for (const auto& c : cases) {
    ProcessResult r = tavmir(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("The following arguments were not expected: " + c.listed + "\n"), std::string::npos)
        << r.err;
  }
}

}  // namespace hostile_exe_test

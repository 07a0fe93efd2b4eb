// The `log` role as a real process: listing, printing, following and watching sessions that
// real processes wrote.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "exe_home.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
using tavmir_test_support::Child;
using tavmir_test_support::EnvChanges;
using tavmir_test_support::ProcessResult;
using tavmir_test_support::write_file;
using tavmir_test_support::lines_of;

namespace log_role_test {

class LogRoleTest : public ExeHomeTest {
 protected:
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), TAVMIR_EXE);
    return args;
  }
  ProcessResult tavmir(std::vector<std::string> args, EnvChanges extra = {}) const {
    return tavmir_test_support::run(argv(std::move(args)), env(std::move(extra)));
  }
  fs::path logs() const { return tmp_ / "home" / ".local" / "share" / "tavmir" / "logs"; }

};

const std::string kClock = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]";

std::string record(std::int64_t time, int level, const std::string& args) {
  return "{\"time\":" + std::to_string(time) + ",\"level\":" + std::to_string(level) + ",\"args\":\"" + args + "\"}\n";
}

TEST_F(LogRoleTest, ListsAndPrintsSessions) {
  auto r = tavmir({"log", "--list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No sessions found\n");

  // A real session: the main role logs its start and the fatal stop where this build ends.
  auto main = tavmir({});
  ASSERT_EQ(main.exit_code, 101) << main.err;
  std::vector<std::string> ids;
  for (auto& e : fs::directory_iterator(logs())) ids.push_back(e.path().filename().string());
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];

  // Hand-made sessions around it.
  write_file(logs() / "86400" / "100-0.log",
             "{\"name\":\"main\",\"pid\":100}\n" + record(3723000, 3, "one") + record(3723500, 2, "two \\\"q\\\"\\nnext"));
  write_file(logs() / "-5" / "7-0.log", "not a header\n");
  fs::create_directories(logs() / "abc");

  for (auto args : std::vector<std::vector<std::string>>{{"log", "--list"}, {"log", "-l", "-s", "x", "-w"}}) {
    r = tavmir(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string listing = "Sessions:\n - -5 (1969-12-31 23:59:55 UTC)\n - 86400 (1970-01-02 00:00:00 UTC)\n - " + id +
                          " (";
    EXPECT_NE(r.out.find(listing), std::string::npos) << r.out;
    // The odd name is warned about through the role's own logger.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(kClock + " \\[WARN \\] \\[log:[0-9]+\\] Failed to parse timestamp "
                                                             "from session id: abc, invalid digit found in string\n")))
        << r.out;
  }
  fs::remove(logs() / "abc");

  // Without a session named, the newest: the main role's own records, panic included.
  r = tavmir({"log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(kClock + " \\[INFO \\] \\[main:[0-9]+\\] Using execution scope: prod\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(kClock + " \\[ERROR\\] \\[main:[0-9]+\\] thread 'main' panicked at "
                                                           "'Failed to create window manager: ")))
      << r.out;

  // A named one, with record times as UTC clock times.
  r = tavmir({"log", "--session", "86400"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "01:02:03 [INFO ] [main:100] one\n01:02:03 [WARN ] [main:100] two \"q\"\nnext\n");
  auto coloured = tavmir({"log", "--session", "86400"}, {{"NO_COLOR", std::nullopt}});
  EXPECT_EQ(coloured.out.substr(0, coloured.out.find('\n') + 1),
            "01:02:03\x1b[0m\x1b[34m [INFO ]\x1b[0m\x1b[0m\x1b[34m [main:100]\x1b[0m one\n");

  // Stops: ids are compared as text; a file without a header spoils its session.
  r = tavmir({"log", "--session", "086400"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("panicked at 'No session found with the given id'"), std::string::npos) << r.err;
  r = tavmir({"log", "--session", "-5"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("panicked at 'Failed to open session: expected ident at line 1 column 2'"), std::string::npos)
      << r.err;

  // Another folder, empty.
  fs::create_directories(tmp_ / "empty");
  r = tavmir({"log", "--override-log-path", (tmp_ / "empty").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No sessions found\n");
}

TEST_F(LogRoleTest, MergesFilesOfASessionByTime) {
  fs::path dir = tmp_ / "logs";
  std::string a = "{\"name\":\"main\",\"pid\":10}\n", b = "{\"name\":\"playback\",\"pid\":12}\n";
  for (int i = 0; i < 60; ++i) (i % 3 == 0 ? b : a) += record(1000 * i, 3, "r" + std::to_string(i));
  write_file(dir / "5" / "10-0.log", a);
  write_file(dir / "5" / "12-0.log", b);
  auto r = tavmir({"log", "--override-log-path", dir.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 60u) << r.out;
  // Every record once; each file in its own order.
  std::vector<int> seen, from_a, from_b;
  for (auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(kClock + " \\[INFO \\] \\[(main:10|playback:12)\\] r([0-9]+)")))
        << line;
    int n = std::stoi(m[2]);
    seen.push_back(n);
    (m[1] == "main:10" ? from_a : from_b).push_back(n);
  }
  EXPECT_TRUE(std::is_sorted(from_a.begin(), from_a.end()));
  EXPECT_TRUE(std::is_sorted(from_b.begin(), from_b.end()));
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 60; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(LogRoleTest, FollowsASessionWhileItsWriterRuns) {
  fs::path dir = tmp_ / "logs";
  Child writer({LOG_WRITER, "master", "--log-dir", dir.string(), "stream", "40", "25"}, env());
  ASSERT_TRUE(writer.wait_for_out("record 0"));
  // Reaped as soon as it ends: a child that is not reaped still exists.
  ProcessResult ended;
  std::thread reaper([&] { ended = writer.wait(); });
  auto r = tavmir({"log", "--override-log-path", dir.string()});
  reaper.join();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 40u) << r.out;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(lines[i].ends_with("] record " + std::to_string(i))) << lines[i];
}

TEST_F(LogRoleTest, WatchSwitchesToNewSessions) {
  fs::path dir = tmp_ / "logs";
  write_file(dir / "1000" / "1-0.log", "{\"name\":\"main\",\"pid\":1}\n" + record(0, 3, "old session"));
  Child viewer(argv({"log", "--watch", "--override-log-path", dir.string()}), env());
  ASSERT_TRUE(viewer.wait_for_out("old session\n")) << viewer.out() << viewer.err();

  // A newer session folder without any log file yet: not switched to, and the watcher lives on.
  fs::create_directories(dir / "2000");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(viewer.out().find("DETECTED"), std::string::npos);
  // Whole at once, as a writer's lines come.
  write_file(dir / "2000" / "9-0.tmp", "{\"name\":\"late\",\"pid\":9}\n" + record(1000, 3, "late record"));
  fs::rename(dir / "2000" / "9-0.tmp", dir / "2000" / "9-0.log");
  ASSERT_TRUE(viewer.wait_for_out("late record\n")) << viewer.out() << viewer.err();
  EXPECT_NE(viewer.out().find("old session\n\n\nDETECTED NEW SESSION: 2000, SWITCHING TO IT\n\n\n"), std::string::npos)
      << viewer.out();

  // A live session started by a real master.
  Child writer({LOG_WRITER, "master", "--log-dir", dir.string(), "stream", "10", "50"}, env());
  ASSERT_TRUE(viewer.wait_for_out("] record 9\n")) << viewer.out() << viewer.err();
  EXPECT_EQ(writer.wait().exit_code, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(viewer.out(), m, std::regex("DETECTED NEW SESSION: ([0-9]{10}), SWITCHING TO IT")));
  EXPECT_TRUE(fs::exists(dir / m[1].str()));
  EXPECT_EQ(viewer.err(), "");
  viewer.kill(SIGTERM);
  viewer.wait();
}

}  // namespace log_role_test

// Real writer processes: a master and its slaves in one session, terminal lines, set-up
// failures, and clean-up beside a live writer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "tavmir_log/logger/gc.hpp"
#include "tavmir_log/session_lock.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace tl = tavmir_log;
using tavmir_test_support::Child;
using tavmir_test_support::EnvChanges;
using tavmir_test_support::ProcessResult;
using tavmir_test_support::read_file;
using tavmir_test_support::lines_of;
using tavmir_test_support::TempDir;

namespace process_test {

// Drives the LOG_WRITER program as real child processes and checks exit codes, both output streams
// and the files left on disk. Runs that end by themselves go through writer(), which removes the
// caller's session id and turns colour off unless the test names those variables itself. Tests
// that need a process still alive start a Child with "hold", wait until "up" is printed so that
// set-up is known to be over, and end it by closing its standard input. Folder contents come back
// sorted, so tests can compare them by position.
ProcessResult writer(std::vector<std::string> args, EnvChanges env = {}) {
  args.insert(args.begin(), LOG_WRITER);
  if (!env.contains("TAVMIR_LOG_SESSION_ID")) env["TAVMIR_LOG_SESSION_ID"] = std::nullopt;
  if (!env.contains("NO_COLOR")) env["NO_COLOR"] = "1";
  return tavmir_test_support::run(args, env);
}

// Directory iteration has no fixed order, so the paths are sorted; callers rely on this when they
// pick files[0] or left[1].
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask drops the file type bits and keeps the nine permission bits, so a folder and a file can
// both be compared with plain octal values such as 0700 and 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(WriterProcesses, AMasterAndTwoSlavesShareOneSession) {
  TempDir tmp;
  fs::path logs = tmp / "logs";
  // One message with each kind of text the two outputs treat differently: quotes, tab, newline, a
  // control byte, two-byte and three-byte UTF-8, and a slash. The space after \x01 also ends the
  // hex escape, which would otherwise swallow the letters "ca".
  const std::string tricky = "say \"hi\"\tthen\nbreak \x01 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac / done";
  // The arguments are a small script run in order: the master logs, starts two slaves with one
  // message each, then logs an error. That makes three processes and four records.
  auto r = writer({"master", "--log-dir", logs.string(), "log", "info", "tavmir", tricky, "spawn", "playback",
                   "from playback", "spawn", "local_capture", "from capture", "log", "error", "tavmir", "bad"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto sessions = entries(logs);
  ASSERT_EQ(sessions.size(), 1u);
  fs::path session = sessions[0];
  // Ten digits without a leading zero is the form of a present-day Unix time in seconds, for
  // example 1700000000.
  EXPECT_TRUE(std::regex_match(session.filename().string(), std::regex("[1-9][0-9]{9}")));
  EXPECT_EQ(mode_of(session), 0700u);

  std::map<std::string, std::vector<std::string>> by_name;  // logger name -> lines
  std::map<std::string, std::string> pid_of;
  int lock_files = 0;
  for (auto& f : entries(session)) {
    // The lock file shares the folder with the logs but has no header line, so it is counted apart
    // and kept away from the parsing below.
    if (f.filename() == "lock") {
      ++lock_files;
      continue;
    }
    EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex("([0-9]+)-0\\.log"))) << f;
    EXPECT_EQ(mode_of(f), 0600u) << f;
    auto lines = lines_of(read_file(f));
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("\\{\"name\":\"([a-z_]+)\",\"pid\":([0-9]+)\\}"))) << lines[0];
    // The pid in the file name must be the one in the header: pid 4321 writes 4321-0.log.
    EXPECT_EQ(f.filename().string(), m[2].str() + "-0.log");
    pid_of[m[1]] = m[2];
    by_name[m[1]] = std::vector<std::string>(lines.begin() + 1, lines.end());
  }
  EXPECT_EQ(lock_files, 1);
  // Two files with the same logger name would overwrite each other in the map, so three keys prove
  // three differently named loggers.
  ASSERT_EQ(by_name.size(), 3u);

  // Time is thirteen digits, which is milliseconds since 1970, and the greedy group takes
  // everything up to the closing quote and brace, escaped quotes included.
  std::regex record("\\{\"time\":([0-9]{13}),\"level\":([1-5]),\"args\":\"(.*)\"\\}");
  // Turns each record into its level number, a space and the message still in its escaped form, so
  // an info line reads "3 from playback".
  auto args_of = [&](const std::string& name) {
    std::vector<std::string> out;
    for (auto& line : by_name[name]) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, record)) << line;
      out.push_back(m[2].str() + " " + m[3].str());
    }
    return out;
  };
  // In the file the message must stay on one line: quotes, tab, newline and the control byte are
  // escaped, while UTF-8 text and the slash go through as they are.
  const std::string escaped = "say \\\"hi\\\"\\tthen\\nbreak \\u0001 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac / done";
  EXPECT_EQ(args_of("main"), (std::vector<std::string>{"3 " + escaped, "1 bad"}));
  EXPECT_EQ(args_of("playback"), std::vector<std::string>{"3 from playback"});
  EXPECT_EQ(args_of("local_capture"), std::vector<std::string>{"3 from capture"});

  // Terminal: info on standard output, errors on standard error, no colour with NO_COLOR.
  const std::string clock = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]";
  // The terminal gets the message unescaped, so the tab, the newline and the raw control byte are
  // expected here, unlike in the file.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(clock + " \\[INFO \\] \\[main:" + pid_of["main"] + "\\] say \"hi\"\tthen\nbreak \x01 caf")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(clock + " \\[INFO \\] \\[playback:" + pid_of["playback"] + "\\] from playback\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^" + clock + " \\[ERROR\\] \\[main:" + pid_of["main"] + "\\] bad\n$")))
      << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

TEST(WriterProcesses, ColourUnlessNoColorOrDumbTerminal) {
  // Naming NO_COLOR with no value keeps writer() from putting in its default of "1", so this run
  // has neither variable set.
  auto coloured = writer({"slave", "log", "warn", "t", "w"}, {{"NO_COLOR", std::nullopt}, {"TERM", std::nullopt}});
  // The pid is only known from the output: it starts seven characters after the start of "[slave:"
  // and runs to the closing bracket.
  std::string pid = coloured.out.substr(coloured.out.find("[slave:") + 7);
  pid = pid.substr(0, pid.find(']'));
  // The colour of the name follows from the pid modulo five, so pid 1234 gives index 4 and code
  // 37.
  std::string colour = std::vector<std::string>{"34", "32", "36", "35", "37"}[std::stoul(pid) % 5];
  EXPECT_NE(coloured.out.find("\x1b[0m\x1b[33m [WARN ]\x1b[0m\x1b[0m\x1b[" + colour + "m [slave:" + pid + "]\x1b[0m w\n"),
            std::string::npos)
      << coloured.out;
  auto dumb = writer({"slave", "log", "warn", "t", "w"}, {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}});
  EXPECT_NE(dumb.out.find(" [WARN ] [slave:"), std::string::npos);
  EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos);
  // An empty NO_COLOR still counts as set and turns colour off, even with a capable terminal.
  auto xterm = writer({"slave", "log", "warn", "t", "w"}, {{"NO_COLOR", ""}, {"TERM", "xterm"}});
  EXPECT_EQ(xterm.out.find('\x1b'), std::string::npos);
}

TEST(WriterProcesses, SlavesWithoutASessionAndSetUpFailures) {
  TempDir tmp;
  // No session id: terminal only, and not a word about it.
  auto r = writer({"slave", "--log-dir", tmp.path().string(), "log", "info", "t", "x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(entries(tmp.path()).empty());

  // The session folder is gone: reported, and logging goes on.
  r = writer({"slave", "--log-dir", tmp.path().string(), "log", "info", "t", "still here"},
             {{"TAVMIR_LOG_SESSION_ID", "1700000000"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Failed to initialize logger file output: Log directory does not exist\n");
  EXPECT_NE(r.out.find("still here"), std::string::npos);
  // The slave must not create the missing session folder by itself.
  EXPECT_TRUE(entries(tmp.path()).empty());

  // Debug is dropped at info; a second set-up fails and the first logger stays.
  fs::create_directories(tmp / "1700000000");
  r = writer({"slave", "--log-dir", tmp.path().string(), "log", "debug", "t", "hidden", "init-again", "log", "info", "t",
              "after"},
             {{"TAVMIR_LOG_SESSION_ID", "1700000000"}});
  EXPECT_NE(r.err.find("second init: attempted to set a logger after the logging system was already initialized"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("hidden"), std::string::npos);
  // The second set-up's file stays behind with its header line only.
  auto files = entries(tmp / "1700000000");
  // Sorted by name these are the pid's -0.log, its -1.log and then "lock", since digits come
  // before letters; the indexes below depend on it.
  ASSERT_EQ(files.size(), 3u);
  std::string text = read_file(files[0]);
  EXPECT_TRUE(files[1].filename().string().ends_with("-1.log")) << files[1];
  EXPECT_EQ(lines_of(read_file(files[1])).size(), 1u);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("\"args\":\"after\""), std::string::npos);
}

TEST(WriterProcesses, ALiveWriterHoldsItsSession) {
  TempDir tmp;
  fs::path session = tmp / "1700000000";
  fs::create_directories(session);
  Child child({LOG_WRITER, "slave", "--log-dir", tmp.path().string(), "log", "info", "t", "up", "hold"},
              {{"TAVMIR_LOG_SESSION_ID", "1700000000"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(child.wait_for_out("up"));
  // The living writer holds a lock on its session, so an exclusive try has to fail at once and not
  // wait for it.
  EXPECT_THROW(tl::try_lock_session_exclusive(session), tl::LockWouldBlock);
  EXPECT_TRUE(tl::is_process_alive(static_cast<std::uint32_t>(child.pid())));
  child.close_stdin();
  // Waiting for the end comes before the next lock attempt, because the session is free only once
  // the writer has gone.
  EXPECT_EQ(child.wait().exit_code, 0);
  EXPECT_NO_THROW(tl::try_lock_session_exclusive(session));
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& p : entries(dir)) out.push_back(p.filename().string());
  return out;
}

TEST(CleanUp, KeepsTheNewestAndSkipsLiveSessions) {
  auto& log = tavmir_test_log::sink();
  const std::string target = "tavmir_log::logger::gc";
  TempDir tmp;
  // Each session gets a subfolder, so removing one has to work on a folder that is not empty.
  for (int id = 100; id <= 107; ++id) fs::create_directories(tmp / std::to_string(id) / "sub");
  // Throws away what was captured for this target before, so the counts below start from nothing.
  log.take(target);

  // Session 101 is written by a live process.
  Child child({LOG_WRITER, "slave", "--log-dir", tmp.path().string(), "log", "info", "t", "up", "hold"},
              {{"TAVMIR_LOG_SESSION_ID", "101"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(child.wait_for_out("up"));
  tl::logger::gc::run_gc(tmp.path(), 5);
  // Eight sessions with five to keep makes 100, 101 and 102 the candidates. The live 101 survives,
  // and 103 is not removed in its place, so six remain.
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"101", "103", "104", "105", "106", "107"}));
  // A session in use is no fault: skipped quietly, at debug level.
  auto records = log.take(target);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, tl::Level::Debug);
  EXPECT_EQ(records[0].message, "Skipping log session directory GC, it is in use: \"101\"");

  // Once its writer has ended it can go; odd names are warned about and left alone, "-3" is
  // the oldest of all, and a plain file is a candidate whose lock cannot be taken.
  child.close_stdin();
  child.wait();
  fs::create_directories(tmp / "-3");
  fs::create_directories(tmp / "abc");
  fs::create_directories(tmp / "12.5");
  tavmir_test_support::write_file(tmp / "99", "");
  // Eight names now count as sessions: -3, 99, 101 and 103 to 107. The three oldest are
  // candidates; -3 and 101 go, while 99 stays because no lock file can be opened below a plain
  // file.
  tl::logger::gc::run_gc(tmp.path(), 5);
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"103", "104", "105", "106", "107", "12.5", "99", "abc"}));
  records = log.take(target);
  std::vector<std::string> messages;
  for (auto& r : records) messages.push_back(std::string(tl::level_name(r.level)) + " " + r.message);
  // Warnings and errors arrive in the order the folder is walked, which is not fixed, so they are
  // compared sorted.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"ERROR Failed to acquire lock for log session directory GC: Not a directory",
                                                "WARN Skipping invalid session directory GC: \"12.5\"",
                                                "WARN Skipping invalid session directory GC: \"abc\""}));

  // Exactly as many as kept: nothing is touched, not even locked.
  fs::remove(tmp / "99");
  tl::logger::gc::run_gc(tmp.path(), 5);
  // Taking a session's lock leaves a "lock" file behind, so its absence shows that the pass
  // stopped before locking.
  EXPECT_FALSE(fs::exists(tmp / "103" / "lock"));
  // A missing log folder: nothing happens.
  tl::logger::gc::run_gc(tmp / "missing", 5);
  EXPECT_TRUE(log.take(target).size() == 2u);  // the two odd names again
}

TEST(CleanUp, TheMastersPassRunsOnItsOwnThread) {
  TempDir tmp;
  fs::path logs = tmp / "logs";
  for (int id = 1; id <= 7; ++id) fs::create_directories(logs / std::to_string(id));
  Child master({LOG_WRITER, "master", "--log-dir", logs.string(), "--max-sessions", "3", "log", "info", "t", "up", "hold"},
               {{"TAVMIR_LOG_SESSION_ID", std::nullopt}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(master.wait_for_out("up"));
  // Polls for up to five seconds while the master is held open, because the clean-up runs beside
  // its logging and may finish after "up" is printed.
  for (int i = 0; i < 500 && names(logs).size() > 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  master.close_stdin();
  ASSERT_EQ(master.wait().exit_code, 0);
  auto left = names(logs);
  // Seven old sessions and the master's own make eight; with three to keep, 1 to 5 are removed.
  // The order is by text, so a ten-digit id starting with 1 comes before "6".
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].size(), 10u);  // the master's own session
  EXPECT_EQ(left[1], "6");
  EXPECT_EQ(left[2], "7");
}

}  // namespace process_test

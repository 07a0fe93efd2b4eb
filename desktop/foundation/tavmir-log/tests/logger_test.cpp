// The writing half in one process: line format, terminal layout, level checks, log files
// and the session lock.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "tavmir_base/error.hpp"
#include "tavmir_log/log_line.hpp"
#include "tavmir_log/logger.hpp"
#include "tavmir_log/logger/file.hpp"
#include "tavmir_log/logger/terminal.hpp"
#include "tavmir_log/session_lock.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace tl = tavmir_log;
namespace term = tavmir_log::logger::terminal;
using tavmir_test_support::read_file;
using tavmir_test_support::TempDir;

namespace logger_test {

std::string json_string(std::string_view s) {
  std::string out;
  tl::append_json_string(out, s);
  return out;
}

TEST(LogLine, StringsAreEscapedAsTheFormatSays) {
  // The control character case passes its length, 3, because a plain literal would end at the zero
  // byte. 0x7f is not escaped, as JSON only requires that below 0x20.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain / text", "\"plain / text\""},
      {"a \"quoted\" \\ path", R"("a \"quoted\" \\ path")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5\""},
      // Bytes that are not UTF-8 would make the line unreadable: they become U+FFFD.
      {"bad \xff\xfe end \xc3", "\"bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json_string(in), want) << in;

  std::string line;
  // Both functions append to the string they are given, so the second line lands after the first.
  tl::append_header_line(line, "local_capture", 4294967295u);
  tl::append_record_line(line, -1, 2, "line\nbreak \"q\"");
  EXPECT_EQ(line,
            "{\"name\":\"local_capture\",\"pid\":4294967295}\n"
            "{\"time\":-1,\"level\":2,\"args\":\"line\\nbreak \\\"q\\\"\"}\n");
}

TEST(TerminalTime, RecordTimesAndSessionDates) {
  // Input is in milliseconds, and only the time of day is shown. 3723000 is 3600 + 120 + 3
  // seconds, so 01:02:03, and 999 ms more changes nothing. Rounding goes down, which puts -1 into
  // the last second of the day before.
  const std::vector<std::pair<std::int64_t, std::string>> times = {
      {0, "00:00:00"},           {-1, "23:59:59"},     {3723000, "01:02:03"}, {3723999, "01:02:03"},
      {86399999, "23:59:59"},    {INT64_MAX, "unknown"}, {INT64_MIN, "unknown"},
      // The last supported day, 262142-12-31, and the one after it.
      {8210266876799000, "23:59:59"}, {8210266876800000, "unknown"},
      {-8334601228800000, "00:00:00"}, {-8334601228801000, "unknown"}};
  for (const auto& [ms, want] : times) EXPECT_EQ(term::format_record_time(ms), want) << ms;

  // Input is in seconds here. Years past 9999 get a plus sign, and year 0 exists: the last case
  // lies 365 days before it, in year -1.
  const std::vector<std::pair<std::int64_t, std::string>> dates = {
      {86400, "1970-01-02 00:00:00 UTC"},  {-5, "1969-12-31 23:59:55 UTC"},
      {1700000000, "2023-11-14 22:13:20 UTC"}, {253402300800, "+10000-01-01 00:00:00 UTC"},
      {-62167219200, "0000-01-01 00:00:00 UTC"}, {-62198755200, "-0001-01-01 00:00:00 UTC"}};
  for (const auto& [s, want] : dates) EXPECT_EQ(term::utc_date_time_text(s), want) << s;

  // The current time cannot be predicted, so only the shape hh:mm:ss is checked.
  std::string local = term::local_time_text();
  ASSERT_EQ(local.size(), 8u);
  EXPECT_EQ(local[2], ':');
  EXPECT_EQ(local[5], ':');
}

// Reads what a stream wrote into a pipe.
std::string written(const std::function<void(term::ColorStream&)>& write, bool color) {
  // Everything is written before anything is read, so the output must fit into the pipe's buffer,
  // or the write would wait forever.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  {
    // The stream lives only in this block and is gone before its descriptor is closed.
    term::ColorStream stream(fds[1], color);
    write(stream);
  }
  ::close(fds[1]);
  // read() reports the end only once the write end is closed; with it still open the loop would
  // never finish.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Terminal, LineLayoutWithAndWithoutColour) {
  // Returns a writer for one line, for written() to call. The values are captured by copy, as the
  // outer call has returned by then; the message view points to a literal.
  auto line = [](std::uint64_t level, std::uint32_t pid, std::string_view msg) {
    return [=](term::ColorStream& s) { EXPECT_TRUE(term::write_line(s, "01:02:03", level, "main", pid, msg)); };
  };
  // Pid 12 gives 12 % 5 = 2, cyan (36), and pid 10 below gives 0, blue (34). A line break in the
  // message goes out unchanged.
  EXPECT_EQ(written(line(2, 12, "hi\nthere"), true),
            "01:02:03\x1b[0m\x1b[33m [WARN ]\x1b[0m\x1b[0m\x1b[36m [main:12]\x1b[0m hi\nthere\n");
  EXPECT_EQ(written(line(1, 10, "x"), true), "01:02:03\x1b[0m\x1b[31m [ERROR]\x1b[0m\x1b[0m\x1b[34m [main:10]\x1b[0m x\n");
  // Level names are padded to five characters so that the columns line up; level 9 has no name and
  // shows its number, padded likewise.
  const std::vector<std::pair<std::uint64_t, std::string>> plain = {
      {1, "01:02:03 [ERROR] [main:7] m\n"}, {2, "01:02:03 [WARN ] [main:7] m\n"},
      {3, "01:02:03 [INFO ] [main:7] m\n"}, {4, "01:02:03 [DEBUG] [main:7] m\n"},
      {5, "01:02:03 [TRACE] [main:7] m\n"}, {9, "01:02:03 [9    ] [main:7] m\n"}};
  for (const auto& [level, want] : plain) EXPECT_EQ(written(line(level, 7, "m"), false), want);

  // Name colours by pid modulo 5.
  const term::Color palette[] = {term::Color::Blue, term::Color::Green, term::Color::Cyan, term::Color::Magenta,
                                 term::Color::White};
  // Ten pids in a row meet each of the five colours twice.
  for (std::uint32_t pid = 10; pid < 20; ++pid) EXPECT_EQ(term::name_color(pid), palette[pid % 5]);
}

TEST(Terminal, AClosedPipeFailsTheLineButNotTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With the read end closed, a write fails with EPIPE and also raises SIGPIPE, which by default
  // ends the process.
  term::ColorStream stream(fds[1], false);
  EXPECT_FALSE(term::write_line(stream, "00:00:00", 3, "log", 1, "lost"));
  EXPECT_FALSE(term::write_line(stream, "00:00:00", 3, "log", 1, "lost again"));
  ::close(fds[1]);
  sigset_t pending;
  // A SIGPIPE that was blocked but left pending would strike as soon as it is unblocked, so none
  // may remain.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Writes into a vector it does not own: the logger takes ownership of the sink, and the test still
// needs to see what arrived. The vector must outlive the logger.
struct Seen final : tl::Sink {
  std::vector<std::string>* lines;
  explicit Seen(std::vector<std::string>* l) : lines(l) {}
  bool enabled(const tl::Metadata&) const override { return true; }
  void log(const tl::Record& r) override {
    lines->push_back(std::string(tl::level_name(r.metadata.level)) + " " + std::string(r.metadata.target));
  }
  void flush() override {}
};

TEST(Logger, LevelAndTargetSilencing) {
  std::vector<std::string> seen;
  tl::logger::LoggerConfig config;
  config.level = tl::LevelFilter::Debug;
  // An entry drops records of its own level and of the more severe ones, for targets starting with
  // its text. With Warn for "gpu", an error of gpu_hal is dropped and an info passes.
  config.target_levels = {{tl::LevelFilter::Debug, "tavmir_transcribe"}, {tl::LevelFilter::Off, "sqlite"},
                          {tl::LevelFilter::Warn, "gpu"}};
  std::vector<std::unique_ptr<tl::Sink>> outputs;
  outputs.push_back(std::make_unique<Seen>(&seen));
  tl::logger::Logger logger(config, std::move(outputs));

  struct Case {
    tl::Level level;
    const char* target;
    bool passes;
  };
  const std::vector<Case> cases = {
      {tl::Level::Warn, "tavmir_transcribe::engine", false},  // silenced, not capped
      {tl::Level::Error, "tavmir_transcribe", false},
      {tl::Level::Debug, "tavmir_transcribers", false},  // a plain prefix, not a module path
      {tl::Level::Trace, "tavmir_transcribe", false},    // above the logger's own level
      {tl::Level::Error, "sqlite::db", true},           // off silences nothing
      {tl::Level::Error, "gpu_hal", false},
      {tl::Level::Info, "gpu_hal", true},
      {tl::Level::Info, "tavmir::process::main", true},
      {tl::Level::Debug, "tavmir", true},
  };
  for (const auto& c : cases) {
    seen.clear();
    logger.log(tl::Record{{c.level, c.target}, "m"});
    EXPECT_EQ(seen.size(), c.passes ? 1u : 0u) << tl::level_name(c.level) << " " << c.target;
  }
  EXPECT_TRUE(logger.enabled({tl::Level::Error, "tavmir_transcribe"}));  // the list is not asked here
  EXPECT_FALSE(logger.enabled({tl::Level::Trace, "x"}));
}

TEST(Logger, BreadcrumbsTakeInfoAndMoreSevere) {
  // Static, so that the lambda can reach it without a capture.
  static std::vector<std::pair<std::string, int>> crumbs;
  tl::logger::set_breadcrumb_recorder([](std::string_view type, std::string_view message, int level) {
    crumbs.emplace_back(std::string(type) + ":" + std::string(message), level);
  });
  tl::logger::BreadcrumbOutput out;
  for (auto level : {tl::Level::Error, tl::Level::Warn, tl::Level::Info, tl::Level::Debug, tl::Level::Trace}) {
    out.log(tl::Record{{level, "t"}, tl::level_name(level)});
  }
  // Unset again, so that logging after this test no longer adds to the list.
  tl::logger::set_breadcrumb_recorder(nullptr);
  // The number rises with severity, and debug and trace leave no crumb.
  const std::vector<std::pair<std::string, int>> want = {{"log:ERROR", 3}, {"log:WARN", 2}, {"log:INFO", 1}};
  EXPECT_EQ(crumbs, want);
}

// The file name expected for this process: with pid 4242 and n = 1 it is 4242-1.log.
fs::path own_log(const fs::path& dir, int n) { return dir / (std::to_string(::getpid()) + "-" + std::to_string(n) + ".log"); }

TEST(FileOutput, NamesHeaderRecordsAndModes) {
  TempDir tmp;
  fs::path session = tmp / "1700000000";
  fs::create_directories(session);
  {
    auto out = tl::logger::file::create_unique_log_file(tl::LevelFilter::Info, "main", session);
    EXPECT_EQ(out->path(), own_log(session, 0));
    out->log(tl::Record{{tl::Level::Info, "t"}, "caf\xc3\xa9 \"x\"\n\x01"});
    // Less severe than the output's Info level, so it must leave no line; the count of two line
    // feeds below covers header and one record.
    out->log(tl::Record{{tl::Level::Debug, "t"}, "not written"});
    out->flush();
    std::string text = read_file(out->path());
    std::string header = "{\"name\":\"main\",\"pid\":" + std::to_string(::getpid()) + "}\n";
    // Stops the test on a mismatch, since the substr() below relies on the header being there.
    ASSERT_TRUE(text.starts_with(header)) << text;
    std::string record = text.substr(header.size());
    // The time differs on each run, so only the text before and after it is compared.
    EXPECT_TRUE(record.starts_with("{\"time\":")) << record;
    EXPECT_TRUE(record.ends_with(",\"level\":3,\"args\":\"caf\xc3\xa9 \\\"x\\\"\\n\\u0001\"}\n")) << record;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    struct stat st {};
    ASSERT_EQ(::stat(out->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((session / "lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The session is held while the output exists.
    EXPECT_THROW(tl::try_lock_session_exclusive(session), tl::LockWouldBlock);
  }
  // The lock taken here is a temporary and is gone after this statement, so the next output can
  // lock the session again.
  EXPECT_NO_THROW(tl::try_lock_session_exclusive(session));

  // The same process id again in one session: the next counter.
  auto second = tl::logger::file::create_unique_log_file(tl::LevelFilter::Off, "main", session);
  // The file with counter 0 still exists, so the name with counter 1 is taken.
  EXPECT_EQ(second->path(), own_log(session, 1));
  second->log(tl::Record{{tl::Level::Error, "t"}, "filtered"});
  // The header is written even at level Off, and it is read back here without a flush().
  EXPECT_EQ(read_file(second->path()), "{\"name\":\"main\",\"pid\":" + std::to_string(::getpid()) + "}\n");
}

TEST(FileOutput, Failures) {
  TempDir tmp;
  try {
    tl::logger::file::create_unique_log_file(tl::LevelFilter::Info, "x", tmp / "gone");
    // FAIL() records the failure and returns from the test; it is no exception of the code under
    // test, so the handler below does not see it.
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Log directory does not exist");
  }
  // Occupies the counters 0 to 99, after which the search for a free name gives up.
  for (int n = 0; n < 100; ++n) tavmir_test_support::write_file(own_log(tmp.path(), n), "");
  try {
    tl::logger::file::create_unique_log_file(tl::LevelFilter::Info, "x", tmp.path());
    FAIL();
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "Failed to find a unique log file name");
  }
  // The lock was given back.
  EXPECT_NO_THROW(tl::try_lock_session_exclusive(tmp.path()));
}

TEST(SessionLock, SharedLocksCoexistExclusiveExcludes) {
  TempDir tmp;
  EXPECT_FALSE(fs::exists(tmp / "lock"));
  {
    auto exclusive = tl::try_lock_session_exclusive(tmp.path());
    EXPECT_TRUE(fs::exists(tmp / "lock"));
    try {
      // The lock belongs to the open file, not to the process, so a second attempt from the same
      // process is refused as well.
      tl::try_lock_session_exclusive(tmp.path());
      FAIL();
    } catch (const tl::LockWouldBlock& e) {
      EXPECT_STREQ(e.what(), "operation would block");
    }
  }
  auto a = tl::lock_session_shared(tmp.path());
  auto b = tl::lock_session_shared(tmp.path());
  EXPECT_THROW(tl::try_lock_session_exclusive(tmp.path()), tl::LockWouldBlock);
  // One shared lock is still held after this, and that alone keeps the exclusive one out.
  a.release();
  EXPECT_THROW(tl::try_lock_session_exclusive(tmp.path()), tl::LockWouldBlock);
  b.release();
  EXPECT_NO_THROW(tl::try_lock_session_exclusive(tmp.path()));

  // A file where the session folder should be: the lock file cannot be opened at all.
  tavmir_test_support::write_file(tmp / "99", "");
  try {
    // The folder is opened as a directory, so a plain file gives ENOTDIR. That must stay distinct
    // from a lock held by someone else.
    tl::try_lock_session_exclusive(tmp / "99");
    FAIL();
  } catch (const tl::LockWouldBlock&) {
    FAIL() << "not a would-block failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
}

TEST(SessionLock, ProcessAlive) {
  EXPECT_TRUE(tl::is_process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(tl::is_process_alive(1));  // someone else's, still there
  EXPECT_FALSE(tl::is_process_alive(0));
  // As a signed pid this would be -1, which kill() takes as every process it may signal, so it has
  // to be refused before the call.
  EXPECT_FALSE(tl::is_process_alive(4294967295u));
  pid_t child = ::fork();
  // _Exit ends the child without running the exit handlers it inherited from the test process.
  if (child == 0) std::_Exit(0);
  int status;
  ::waitpid(child, &status, 0);
  // Only after waitpid() is the pid gone: a child that has ended but was not waited for still
  // answers kill() with success.
  EXPECT_FALSE(tl::is_process_alive(static_cast<std::uint32_t>(child)));
}

}  // namespace logger_test

// The reading half: session listing, log file listing, whole lines only, and sessions read
// as one stream merged by time, also while a real writer process appends to them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_log/reader/input.hpp"
#include "tavmir_log/reader/session.hpp"
#include "tavmir_log/session_lock.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace ta = tavmir_async;
namespace tl = tavmir_log;
using tl::reader::input::LogEntry;
using tl::reader::session::LogSession;
using tl::reader::session::NextRecord;
using tl::reader::session::SessionReader;
using tavmir_test_support::Child;
using tavmir_test_support::TempDir;
using tavmir_test_support::write_file;
using namespace std::chrono_literals;

namespace reader_test {

// Writes session folders by hand, or lets a real writer fill one, and reads them back through the
// session reader. Each hand-made log file starts with a header() line followed by record() lines,
// and the coroutines open() and drain() run on a small runtime until the reader says it is
// finished. A reader may also answer that it is waiting, which means nothing is ready yet, so the
// drain loop sleeps and asks again. Some tests call the listing functions or the record loop
// directly, to check steps that a whole session would hide.
std::string header(const std::string& name, std::uint32_t pid) {
  return "{\"name\":\"" + name + "\",\"pid\":" + std::to_string(pid) + "}\n";
}
// The text is put in as it stands, so callers must pass it already escaped for JSON, as the test
// with quotes and a newline does.
std::string record(std::int64_t time, int level, const std::string& args) {
  return "{\"time\":" + std::to_string(time) + ",\"level\":" + std::to_string(level) + ",\"args\":\"" + args + "\"}\n";
}

LogSession session_at(const fs::path& dir) { return {dir.filename().string(), dir, {}}; }

ta::Runtime runtime() { return ta::Runtime::multi_thread({.workers = 2, .thread_name = "reader-rt"}); }

// Tells a stream that ended from one the caller stopped reading: "finished" stays false when the
// limit or the patience ran out first.
struct Drained {
  std::vector<LogEntry> entries;
  bool finished = false;
};

// Takes entries until finished (or until `limit` entries, or `patience` without any).
ta::Task<Drained> drain(SessionReader& reader, std::size_t limit = SIZE_MAX, ta::Duration patience = 10s) {
  Drained d;
  auto last = ta::Clock::now();
  while (d.entries.size() < limit) {
    NextRecord next = co_await reader.next();
    if (next.kind() == NextRecord::Kind::Finished) {
      d.finished = true;
      break;
    }
    if (next.kind() == NextRecord::Kind::Waiting) {
      // Patience is measured from the last record and not from the start, so a slow but steady
      // stream can run for longer than ten seconds.
      if (ta::Clock::now() - last > patience) break;
      // An awaited sleep gives the thread back to the runtime, so the file tasks can go on filling
      // their queues.
      co_await ta::sleep(2ms);
      continue;
    }
    d.entries.push_back(std::move(next.entry()));
    last = ta::Clock::now();
  }
  co_return d;
}

// The path is taken by value so that the coroutine keeps its own copy for as long as it is
// suspended.
ta::Task<SessionReader> open(fs::path dir) {
  LogSession s = session_at(dir);
  co_return co_await SessionReader::open(std::move(s));
}

// The settle time lets every file's task queue its entries before the first is taken. Without it
// the merge may start with some files still empty, so callers that pass none must not check the
// order between files.
ta::Task<Drained> open_and_drain(fs::path dir, ta::Duration settle = 0ms) {
  SessionReader reader = co_await open(dir);
  if (settle > 0ms) co_await ta::sleep(settle);
  co_return co_await drain(reader);
}

// An exception thrown inside the coroutine comes out of block_on, so failures can be compared as
// text; "<opened>" stands for success and matches none of the expected messages.
std::string error_of(ta::Runtime& rt, const fs::path& dir) {
  try {
    rt.block_on(open(dir));
  } catch (const std::exception& e) {
    return tavmir::describe(e);
  }
  return "<opened>";
}

TEST(Sessions, ListingKeysAndWarnings) {
  auto& log = tavmir_test_log::sink();
  const std::string target = "tavmir_log::reader::session";
  TempDir tmp;
  EXPECT_TRUE(tl::reader::session::parse_session_id(tmp / "missing").empty());
  // Two of these are legal numbers in other ways: fourteen nines fit an integer but are rejected
  // as a time, and twenty nines do not even fit 64 bits. That is why their warnings differ.
  for (const char* name : {"1700000000", "-5", "+", "abc", "99999999999999", "99999999999999999999", "86400"}) {
    fs::create_directories(tmp / name);
  }
  write_file(tmp / "12", "a plain file is listed too");
  log.take(target);
  auto sessions = tl::reader::session::parse_session_id(tmp.path());
  std::vector<std::string> ids;
  for (auto& s : sessions) ids.push_back(s.id);
  // The order is by time, oldest first. Sorted as text, 1700000000 would come before 86400.
  EXPECT_EQ(ids, (std::vector<std::string>{"-5", "12", "86400", "1700000000"}));
  EXPECT_EQ(sessions[0].timestamp.time_since_epoch().count(), -5);
  EXPECT_EQ(sessions[0].path, tmp / "-5");

  std::vector<std::string> warnings;
  for (auto& r : log.take(target)) {
    EXPECT_EQ(r.level, tl::Level::Warn);
    warnings.push_back(r.message);
  }
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Failed to parse timestamp from session id: +, invalid digit found in string",
                          "Failed to parse timestamp from session id: 99999999999999",
                          "Failed to parse timestamp from session id: 99999999999999999999, number too large to fit in "
                          "target type",
                          "Failed to parse timestamp from session id: abc, invalid digit found in string"}));
}

TEST(Sessions, LogFilesAndOpeningFailures) {
  TempDir tmp;
  // Only names whose extension is exactly ".log" count. The upper-case one is left out, and ".log"
  // alone is a name without an extension, while "3.x.log" qualifies by its last part.
  for (const char* name : {"1-0.log", "2-0.LOG", "lock", ".log", "notes.log.txt", "3.x.log"}) {
    write_file(tmp / "s" / name, header("n", 1));
  }
  std::vector<std::string> names;
  for (auto& f : tl::reader::input::open_log_input(tmp / "s")) names.push_back(*f.file_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1-0.log", "3.x.log"}));

  auto rt = runtime();
  EXPECT_EQ(error_of(rt, tmp / "missing"), "Log path does not exist");
  write_file(tmp / "file", "");
  EXPECT_EQ(error_of(rt, tmp / "file"), "Not a directory");
  // One file without its header spoils the whole session.
  write_file(tmp / "bad" / "1-0.log", header("main", 1) + record(1, 3, "fine"));
  // An empty file has no first line to read, whereas the "{}" written later is valid JSON that
  // lacks the name, so the two fail with different messages.
  write_file(tmp / "bad" / "2-0.log", "");
  EXPECT_EQ(error_of(rt, tmp / "bad"), "Failed to read header");
  write_file(tmp / "bad" / "2-0.log", "{}\n");
  EXPECT_EQ(error_of(rt, tmp / "bad"), "missing field `name` at line 1 column 2");

  // No log file at all: finished at once.
  fs::create_directories(tmp / "empty");
  Drained d = rt.block_on(open_and_drain(tmp / "empty"));
  EXPECT_TRUE(d.finished);
  EXPECT_TRUE(d.entries.empty());
  // Opening a session for reading creates its lock file, even when there is nothing to read.
  EXPECT_TRUE(fs::exists(tmp / "empty" / "lock"));
}

TEST(SessionReader, MergesByTimeAndEndsFinished) {
  TempDir tmp;
  fs::path s = tmp / "5";
  write_file(s / "1-0.log", header("main", 1) + record(5, 3, "five"));
  write_file(s / "2-0.log", header("playback", 2) + record(3, 2, "three a"));
  write_file(s / "3-0.log", header("playback", 3) + record(3, 1, "three b\\nwith \\\"quotes\\\""));
  // The times in this file run -1, 9, 0. The merge only compares the next entry of each file, so 0
  // stays behind 9 and comes last of all.
  write_file(s / "4-0.log", header("main", 4) + record(-1, 4, "before 1970") + record(9, 5, "nine") + record(0, 9, "zero"));
  auto rt = runtime();
  // Once every file's task has queued its entries, the merge is by time.
  Drained d = rt.block_on(open_and_drain(s, 500ms));
  EXPECT_TRUE(d.finished);
  std::vector<std::string> got;
  for (auto& e : d.entries) got.push_back(std::to_string(e.time) + " " + *e.name + ":" + std::to_string(e.pid) + " " + e.args);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "-1 main:4 before 1970");
  // Two files both have time 3 and nothing fixes which goes first, so this pair is compared
  // sorted.
  std::vector<std::string> threes = {got[1], got[2]};
  std::sort(threes.begin(), threes.end());
  EXPECT_EQ(threes, (std::vector<std::string>{"3 playback:2 three a", "3 playback:3 three b\nwith \"quotes\""}));
  EXPECT_EQ(got[3], "5 main:1 five");
  // One file's records keep their order, whatever their times.
  EXPECT_EQ(got[4], "9 main:4 nine");
  EXPECT_EQ(got[5], "0 main:4 zero");
  // A level outside 1 to 5 is passed on as it was written.
  EXPECT_EQ(d.entries[5].level, 9u);
}

TEST(SessionReader, NoRecordIsLostUnderBackPressure) {
  TempDir tmp;
  fs::path s = tmp / "6";
  constexpr int kFiles = 4, kPerFile = 300;
  for (int f = 0; f < kFiles; ++f) {
    std::string text = header("p" + std::to_string(f), static_cast<std::uint32_t>(100 + f));
    // Times interleave over the files: with four files, record 2 of file 1 gets time 2 * 4 + 1 =
    // 9.
    for (int i = 0; i < kPerFile; ++i) text += record(i * kFiles + f, 3, std::to_string(f) + ":" + std::to_string(i));
    write_file(s / (std::to_string(100 + f) + "-0.log"), text);
  }
  auto rt = runtime();
  // No settle time here, so reading and queueing overlap; the loop below therefore checks the
  // order within each file only.
  Drained d = rt.block_on(open_and_drain(s));
  EXPECT_TRUE(d.finished);
  ASSERT_EQ(d.entries.size(), static_cast<std::size_t>(kFiles * kPerFile));
  std::vector<int> next(kFiles, 0);
  for (auto& e : d.entries) {
    // The pid was 100 plus the file's index, so taking 100 away finds the counter to compare with.
    int f = static_cast<int>(e.pid) - 100;
    EXPECT_EQ(e.args, std::to_string(f) + ":" + std::to_string(next[f])) << "file order";
    ++next[f];
  }
}

TEST(SessionReader, FollowsALiveWriterProcess) {
  TempDir tmp;
  fs::path logs = tmp / "logs";
  Child writer({LOG_WRITER, "master", "--log-dir", logs.string(), "stream", "60", "15"},
               {{"TAVMIR_LOG_SESSION_ID", std::nullopt}, {"NO_COLOR", "1"}});
  // Once the first record is printed the session folder exists, so the folder iterator below has
  // an entry to point at.
  ASSERT_TRUE(writer.wait_for_out("record 0"));
  fs::path session = fs::directory_iterator(logs)->path();
  // Reaped as soon as it ends: a child that is not reaped still exists.
  tavmir_test_support::ProcessResult ended;
  std::thread reaper([&] { ended = writer.wait(); });
  auto rt = runtime();
  bool live = false;
  // The lambda captures nothing and takes its values as parameters, because captures live in the
  // lambda object while parameters are kept in the coroutine itself.
  Drained d = rt.block_on([](fs::path dir, bool* live) -> ta::Task<Drained> {
    SessionReader reader = co_await open(dir);
    *live = reader.live();
    co_return co_await drain(reader);
  }(session, &live));
  EXPECT_TRUE(live);
  EXPECT_TRUE(d.finished);  // once the writer is gone
  ASSERT_EQ(d.entries.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(d.entries[i].args, "record " + std::to_string(i));
    EXPECT_EQ(*d.entries[i].name, "main");
    EXPECT_EQ(d.entries[i].pid, static_cast<std::uint32_t>(writer.pid()));
  }
  // "ended" is written by the reaper thread, so it may be read only after this join.
  reaper.join();
  EXPECT_EQ(ended.exit_code, 0);
}

TEST(SessionReader, APartialLastLineIsWaitedFor) {
  TempDir tmp;
  fs::path s = tmp / "7";
  fs::create_directories(s);
  // This process is the live writer: it holds the session and its pid is in the header.
  auto held = tl::lock_session_shared(s);
  auto pid = static_cast<std::uint32_t>(::getpid());
  // One whole record and then a line cut in the middle of a key, with no newline, as a reader may
  // find it while a writer is still appending.
  write_file(s / "x.log", header("main", pid) + record(1, 3, "whole") + "{\"time\":2,\"lev");
  auto rt = runtime();
  // The reader has to outlive several block_on calls, and each coroutine holds its own share of
  // it.
  auto reader = std::make_shared<std::optional<SessionReader>>();
  reader->emplace(rt.block_on(open(s)));
  auto take = [&](std::size_t n) {
    return rt.block_on([](std::shared_ptr<std::optional<SessionReader>> r, std::size_t n) -> ta::Task<Drained> {
      co_return co_await drain(**r, n, 700ms);
    }(reader, n));
  };
  // Five are asked for but one is complete, so the drain ends after 700 ms without a new record.
  Drained first = take(5);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_FALSE(first.finished);  // still waiting on the cut line
  {
    std::FILE* f = std::fopen((s / "x.log").c_str(), "a");
    // Joined to the first half this gives "level":3, so the reader must have kept the bytes it had
    // already read.
    std::fputs("el\":3,\"args\":\"completed\"}\n", f);
    std::fclose(f);
  }
  Drained second = take(1);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].args, "completed");
  reader->reset();
}

// The writer appends its last lines and ends right after the reader found the end of the
// file and before it asks whether the writer lives: those lines are still read.
fs::path g_last_words;
// Stands in for the check whether a process lives. A plain function cannot capture, so the path
// comes from g_last_words, which the test sets first; the answer is always "no longer alive",
// after the two lines are in the file.
bool writes_then_ends(std::uint32_t) {
  std::FILE* f = std::fopen(g_last_words.c_str(), "a");
  std::fputs((record(2, 3, "last") + record(3, 3, "words")).c_str(), f);
  std::fclose(f);
  return false;
}

TEST(SessionReader, LinesWrittenJustBeforeTheWriterEndsAreRead) {
  TempDir tmp;
  g_last_words = tmp / "x.log";
  // The file has no header line, because the record loop is handed the name and pid by its caller
  // and starts at the records.
  write_file(g_last_words, record(1, 3, "first"));
  int fd = ::open(g_last_words.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Nobody receives until block_on has returned, so the channel needs room for all three entries
  // or the sender would wait for ever.
  auto [sender, receiver] = ta::mpsc::channel<LogEntry>(20);
  auto rt = runtime();
  rt.block_on(tl::reader::input::read_records(tl::reader::input::LineReader(fd),
                                              std::make_shared<const std::string>("main"), std::move(sender), 42,
                                              true, &writes_then_ends));
  std::vector<std::string> args;
  while (auto entry = receiver.try_recv()) args.push_back(entry->args);
  // "first" is read before the end of the file is met; the other two can only come from another
  // read after the check has said no.
  EXPECT_EQ(args, (std::vector<std::string>{"first", "last", "words"}));
}

TEST(SessionReader, AnUnreadableRecordEndsOnlyItsFile) {
  std::mutex m;
  std::vector<std::string> panics;
  // The hook may be called from a worker thread, hence the mutex. It refers to locals of this
  // test, so it is taken out again before they go.
  tavmir::set_panic_hook([&](const tavmir::PanicInfo& i) {
    std::lock_guard l(m);
    panics.push_back(std::string(i.message));
  });
  TempDir tmp;
  fs::path s = tmp / "8";
  // A time of 1.5 is valid JSON but not an integer. The record after it is sound, yet must not
  // appear, since reading of this file stops at the bad line.
  write_file(s / "1-0.log", header("main", 1) + record(1, 3, "before") + "{\"time\":1.5,\"level\":3,\"args\":\"x\"}\n" +
                                record(3, 3, "never"));
  write_file(s / "2-0.log", header("other", 2) + record(2, 3, "other file"));
  auto rt = runtime();
  Drained d = rt.block_on(open_and_drain(s));
  tavmir::reset_panic_hook();
  EXPECT_TRUE(d.finished);
  std::vector<std::string> args;
  for (auto& e : d.entries) args.push_back(e.args);
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<std::string>{"before", "other file"}));
  ASSERT_EQ(panics.size(), 1u);
  // Only the start is compared, so the position that may follow in the message does not matter.
  EXPECT_TRUE(panics[0].starts_with("Failed to read record from log file: invalid type: floating point `1.5`, expected i64"))
      << panics[0];
}

}  // namespace reader_test

// Threads at once: many threads logging into one file, and a session read by a task while
// its file readers run on other workers. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <thread>

#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_log/log_line.hpp"
#include "tavmir_log/logger.hpp"
#include "tavmir_log/logger/file.hpp"
#include "tavmir_log/reader/session.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
namespace ta = tavmir_async;
namespace tl = tavmir_log;
using tavmir_test_support::TempDir;

namespace stress_test {

// Puts load on both halves of the log. Eight threads first share one logger and one file, and the
// file is then checked for whole lines and for each thread's own order. After that, sessions of
// several files are drained by a coroutine while other workers read the files, and the number of
// records must come out exact.
TEST(LogStress, ThreadsWriteWholeLinesInTheirOrder) {
  TempDir tmp;
  constexpr int kThreads = 8, kRecords = 1500;
  std::vector<std::unique_ptr<tl::Sink>> outputs;
  auto file = tl::logger::file::create_unique_log_file(tl::LevelFilter::Trace, "stress", tmp.path());
  // The path is copied out first, because the file object is moved into the logger's outputs on
  // the next line.
  fs::path path = file->path();
  outputs.push_back(std::move(file));
  tl::logger::LoggerConfig config;
  config.level = tl::LevelFilter::Trace;
  tl::logger::Logger logger(config, std::move(outputs));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) {
        // The tail of x's varies from 0 to 96 characters, so lines differ in length and mixed
        // writes would show. Thread 3, record 100 logs "3:100xxx".
        std::string message = std::to_string(t) + ":" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x');
        logger.log(tl::Record{{tl::Level::Info, "stress"}, message});
      }
    });
  }
  for (auto& th : threads) th.join();

  // The logger is still alive here, so every line must have reached the file without help from its
  // destructor.
  std::string text = tavmir_test_support::read_file(path);
  std::vector<int> next(kThreads, 0);
  // Skips the header line, which is no record.
  std::size_t start = text.find('\n') + 1;
  int lines = 0;
  // Only text ending in a newline counts as a line, so a cut last line would show up as a count
  // that is too low.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    tl::LogRecord r = tl::json_reader::from_slice_log_record(std::string_view(text).substr(start, nl - start));
    int t = std::stoi(r.args.substr(0, r.args.find(':')));
    // The number parser stops at the first x, so "100xxx" gives 100.
    int i = std::stoi(r.args.substr(r.args.find(':') + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(lines, kThreads * kRecords);
}

// Counts records and has no time limit: the loop ends only when the reader says finished, and
// sleeps between tries so that the workers can fill the queues.
ta::Task<std::size_t> drain(fs::path dir) {
  tl::reader::session::LogSession session{dir.filename().string(), dir, {}};
  auto reader = co_await tl::reader::session::SessionReader::open(std::move(session));
  std::size_t n = 0;
  while (true) {
    auto next = co_await reader.next();
    if (next.kind() == tl::reader::session::NextRecord::Kind::Finished) break;
    if (next.kind() == tl::reader::session::NextRecord::Kind::Waiting) {
      co_await ta::sleep(std::chrono::milliseconds(1));
      continue;
    }
    ++n;
  }
  co_return n;
}

TEST(LogStress, ASessionIsReadWhileItsFileReadersRunElsewhere) {
  TempDir tmp;
  constexpr int kFiles = 6, kPerFile = 400;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    tl::append_header_line(text, "p", static_cast<std::uint32_t>(f + 1));
    // Every file uses the same times 0 to 399, so the merge meets equal times again and again.
    for (int i = 0; i < kPerFile; ++i) tl::append_record_line(text, i, 3, "r");
    tavmir_test_support::write_file(tmp / "1" / (std::to_string(f) + ".log"), text);
  }
  auto rt = ta::Runtime::multi_thread({.workers = 4, .thread_name = "stress-rt"});
  // Reading does not use up a session: each round opens it anew and must again find 6 * 400 = 2400
  // records.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(rt.block_on(drain(tmp / "1")), static_cast<std::size_t>(kFiles * kPerFile));
  }
}

}  // namespace stress_test

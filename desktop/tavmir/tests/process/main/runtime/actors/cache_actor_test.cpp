// The cache actor on real folders: the task cache's files through its handle, the version
// folder and the removal of other versions' folders, and when collections run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/main/runtime/actors/cache/actor.hpp"
#include "tasks/kinds.hpp"
#include "tasks/payloads.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace cache_actor_test {

namespace fs = std::filesystem;
namespace cache = tavmir::process::main::runtime::actors::cache;
using namespace std::chrono_literals;
using tavmir_async::Task;

// A clock the test moves; a sleep ends once the test has moved it far enough.
class ManualClock final : public tavmir::util::wait::WaitClock {
 public:
  tavmir_async::Instant now() const override { return start_ + passed_; }
  // The deadline is fixed when the sleep begins, and an advance that lands exactly on it ends the
  // sleep. Waiting goes in real steps of 1 ms, which lets the other tasks of the runtime proceed,
  // the one that moves the clock among them.
  Task<void> sleep(tavmir_async::Duration d) const override {
    const auto until = now() + d;
    while (now() < until) co_await tavmir_async::sleep(1ms);
  }
  void advance(tavmir_async::Duration d) { passed_ += d; }

 private:
  tavmir_async::Instant start_ = tavmir_async::Clock::now();
  tavmir_async::Duration passed_{};
};

// A well-formed key: 64 characters, each a lower-case hex digit.
const std::string kHash(64, 'a');

// Keeps warnings and anything more severe, cut after the first colon that a space follows. "Failed
// to read task cache file: reason" becomes "Failed to read task cache file:", so the tests do not
// depend on paths or system messages. A line without such a colon stays whole.
std::vector<std::string> problems(tavmir_test_log::Capture& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.records()) {
    if (line.level > tavmir_log::Level::Warn) continue;
    const auto colon = line.message.find(": ");
    lines.push_back(colon == std::string::npos ? line.message : line.message.substr(0, colon + 1));
  }
  return lines;
}

// Lists built outside the coroutines: g++ 12 cannot hold a braced list's array in a frame.
template <class... A>
std::vector<std::string> list(A... a) {
  std::vector<std::string> out;
  (out.push_back(std::string(a)), ...);
  return out;
}

tavmir_task::TaskResultPtr waveform(std::vector<std::uint8_t> bytes) {
  return tavmir_task::make_result(tavmir::tasks::compute_waveform::ComputeWaveformTaskResult{std::move(bytes)});
}

TEST(CacheActor, EntriesAreFilesOfTheTaskFolder) {
  // Has to come before the first `get`, which turns the "type" member of a file back into a result
  // of that type.
  tavmir::tasks::register_payloads();
  tavmir_test_support::TempDir dir;
  const fs::path tasks = dir / "0.9.2___prod" / "tasks";
  fs::create_directories(tasks);
  // The handle is built by hand and nothing reads `rx`: no actor runs in this test. Reads, writes
  // and removals must therefore work through the shared slot alone.
  auto [tx, rx] = tavmir_async::mpsc::channel<cache::CacheMessage>(8);
  auto slot = std::make_shared<tavmir_async::Mutex<std::optional<fs::path>>>();
  cache::CacheActorHandle handle(tx, slot);
  struct Case {
    std::string content;  // "fifo": a FIFO; "link": a link to a result elsewhere
    std::string problem;
  };
  // Opening a FIFO to read normally blocks until a writer appears, so `get` has to refuse it
  // without waiting. The link leads to a valid result, which leaves the link itself as the only
  // ground for refusal.
  const std::vector<Case> broken = {
      {"{}", "Failed to deserialize task cache file:"},
      {R"({"type":"NoSuchResult","x":1})", "Failed to deserialize task cache file:"},
      {R"({"type":"ComputeWaveformTaskResult"})", "Failed to deserialize task cache file:"},
      {"fifo", "Failed to read task cache file:"},
      {"link", "Failed to read task cache file:"},
  };
  // In order: a path out of the folder, upper-case digits, one digit too few, and nothing at all.
  const std::vector<std::string> bad_keys = {"../x", std::string(64, 'A'), std::string(63, 'a'), ""};
  const std::vector<std::uint8_t> bytes_1_2_255 = {1, 2, 255};
  auto runtime = tavmir_async::Runtime::current_thread();
  // The coroutine uses its captures through the lambda object. That object is a temporary which
  // lives until `block_on` returns, and so outlasts the coroutine.
  runtime.block_on([&]() -> Task<void> {
    tavmir_test_log::Capture log;
    // Before the folder is known: a warning each, nothing stored.
    EXPECT_FALSE(co_await handle.get(kHash));
    co_await handle.set(kHash, waveform(std::vector<std::uint8_t>(1, 1)));
    co_await handle.remove(kHash);
    EXPECT_EQ(problems(log), list("Unable to get cache entry, no cache directory set",
                                  "Unable to set cache entry, no cache directory set",
                                  "Unable to remove cache entry, no cache directory set"));
    {
      // The block around this guard releases the lock before the next call on the handle, which
      // needs the same slot to find the folder.
      auto guard = co_await slot->lock();
      *guard = dir / "0.9.2___prod";
    }
    EXPECT_FALSE(co_await handle.get(kHash));  // a miss costs no line
    co_await handle.set(kHash, waveform(bytes_1_2_255));
    EXPECT_EQ(tavmir_test_support::read_file(tasks / kHash), R"({"type":"ComputeWaveformTaskResult","waveform":[1,2,255]})");
    auto got = co_await handle.get(kHash);
    EXPECT_TRUE(got);
    // A plain `if` stands here because ASSERT_TRUE expands to a `return`, which a coroutine does
    // not allow.
    if (got) {
      EXPECT_EQ(tavmir_task::payload_as<tavmir::tasks::compute_waveform::ComputeWaveformTaskResult>(**got)->waveform,
                bytes_1_2_255);
    }
    co_await handle.remove(kHash);
    EXPECT_FALSE(fs::exists(tasks / kHash));
    // Still the three warnings from before the folder was known: the miss, the write, the read and
    // the removal added none.
    EXPECT_EQ(problems(log).size(), 3u);

    std::ofstream(dir / "elsewhere") << R"({"type":"ComputeWaveformTaskResult","waveform":[9]})";
    for (const auto& c : broken) {
      // A fresh capture for each case keeps the lines of earlier cases out of the comparison.
      tavmir_test_log::Capture lines;
      // The previous entry has to go first: `mkfifo` and `create_symlink` both fail on a name that
      // exists.
      fs::remove(tasks / kHash);
      if (c.content == "fifo") {
        EXPECT_EQ(::mkfifo((tasks / kHash).c_str(), 0600), 0);
      } else if (c.content == "link") {
        fs::create_symlink(dir / "elsewhere", tasks / kHash);
      } else {
        std::ofstream(tasks / kHash) << c.content;
      }
      EXPECT_FALSE(co_await handle.get(kHash)) << c.content;
      EXPECT_EQ(problems(lines), list(c.problem)) << c.content;
    }
    // The next set replaces what was there.
    fs::remove(tasks / kHash);
    std::ofstream(tasks / kHash) << "{}";
    // The file holds `{}`, which `get` has just been shown to reject. A broken entry must not
    // block its key for good.
    co_await handle.set(kHash, waveform(std::vector<std::uint8_t>(1, 7)));
    EXPECT_TRUE(co_await handle.get(kHash));

    // Keys that are not 64 lower-case hex digits name no file.
    for (const std::string& bad : bad_keys) {
      // Each of the three calls must report exactly one problem, and none may fail silently or
      // throw.
      tavmir_test_log::Capture lines;
      EXPECT_FALSE(co_await handle.get(bad));
      co_await handle.set(bad, waveform(std::vector<std::uint8_t>(1, 1)));
      co_await handle.remove(bad);
      EXPECT_EQ(problems(lines), list("Failed to read task cache file:", "Failed to write task cache file:",
                                      "Failed to remove task cache file:"));
    }
    // Removing what is not there is a failure of its own; an export's result is not kept.
    {
      tavmir_test_log::Capture lines;
      // A valid key with no file. `get` treats that as an ordinary miss, while `remove` reports
      // it.
      co_await handle.remove(std::string(64, 'b'));
      EXPECT_EQ(problems(lines), list("Failed to remove task cache file:"));
    }
    auto exported = tavmir_task::make_result(tavmir::tasks::export_video::ExportVideoTaskResult{});
    co_await handle.set(std::string(64, 'c'), exported);
    EXPECT_FALSE(fs::exists(tasks / std::string(64, 'c')));
  }());
}

TEST(CacheActor, MakesItsFolderAndRemovesOtherVersionsOfItsScopeOnly) {
  tavmir_test_support::TempDir dir;
  // An empty version leaves the three underscores and the scope, for example "___prod", and
  // `substr(3)` leaves "prod". The test thus follows whichever scope this build uses.
  const std::string scope = cache::version_folder_name("").substr(3);
  const std::string other_scope = scope == "prod" ? "dev" : "prod";
  // 0.10.0 is above the running 0.9.2 and must go as well: the rule is a different version, not an
  // older one.
  for (const std::string& name : {"0.9.1___" + scope, "0.10.0___" + scope, "0.9.1___" + other_scope, std::string("misc")}) {
    fs::create_directories(dir / "cache" / name / "tasks");
    std::ofstream(dir / "cache" / name / "tasks" / kHash) << "x";
  }
  // A plain file and, below, a link to a folder, both named like old version folders. Neither may
  // be removed, nor may anything behind the link.
  std::ofstream(dir / "cache" / ("0.9.0___" + scope)) << "a file";
  fs::create_directories(dir / "kept");
  std::ofstream(dir / "kept" / "file") << "x";
  fs::create_directory_symlink(dir / "kept", dir / "cache" / ("0.8.0___" + scope));

  ManualClock clock;
  cache::CacheActorOptions options;
  options.version = "0.9.2";
  options.cache_root = dir / "cache";
  // The actor keeps a pointer to the clock. The clock is declared before the runtime, so it is
  // destroyed after it.
  options.clock = &clock;
  auto runtime = tavmir_async::Runtime::current_thread();
  std::vector<std::string> left;
  runtime.block_on([&]() -> Task<void> {
    auto handle = cache::spawn(options);
    // Start-up runs in the background, so the slot is polled for up to 5000 rounds. The guard is a
    // temporary that ends with the condition, which frees the lock before each sleep.
    for (int i = 0; i < 5000 && !(co_await handle.slot()->lock())->has_value(); ++i) co_await tavmir_async::sleep(1ms);
    EXPECT_EQ(**co_await handle.slot()->lock(), dir / "cache" / ("0.9.2___" + scope));
    EXPECT_TRUE(fs::is_directory(dir / "cache" / ("0.9.2___" + scope) / "tasks"));
    // Real time passes but the test's clock stands still, so the removal must not have begun.
    co_await tavmir_async::sleep(20ms);
    EXPECT_TRUE(fs::exists(dir / "cache" / ("0.9.1___" + scope)));  // not before 10 s
    clock.advance(10s);
    // The wait watches only one of the two folders to be removed; the pause after it leaves time
    // for the other, and for wrong removals to show.
    for (int i = 0; i < 5000 && fs::exists(dir / "cache" / ("0.10.0___" + scope)); ++i) co_await tavmir_async::sleep(1ms);
    co_await tavmir_async::sleep(20ms);
  }());
  for (const auto& entry : fs::directory_iterator(dir / "cache")) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Of the old entries only 0.9.1 and 0.10.0 in this scope are gone. Both lists are sorted because
  // a directory is read in no fixed order.
  std::vector<std::string> expected = {"0.8.0___" + scope, "0.9.0___" + scope, "0.9.1___" + other_scope,
                                       "0.9.2___" + scope, "misc"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(dir / "kept" / "file"));
}

TEST(CacheActor, AFolderThatCannotBeMadeLeavesTheCacheUnset) {
  tavmir_test_support::TempDir dir;
  // A folder cannot be created below a plain file, so start-up fails without any change to
  // permissions.
  std::ofstream(dir / "cache") << "a file where the folder belongs";
  cache::CacheActorOptions options;
  options.version = "0.9.2";
  options.cache_root = dir / "cache";
  tavmir_test_log::Capture log;
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([&]() -> Task<void> {
    auto handle = cache::spawn(options);
    for (int i = 0; i < 5000 && problems(log).empty(); ++i) co_await tavmir_async::sleep(1ms);
    // With the slot empty, calls on the handle end in the "no cache directory set" warnings shown
    // in the first test.
    EXPECT_FALSE((co_await handle.slot()->lock())->has_value());
  }());
  bool said = false;
  for (const auto& line : log.records()) {
    said |= line.message.starts_with("Failed to initialize cache actor: Failed to create version cache directory: ");
  }
  EXPECT_TRUE(said);
}

// A collection runs at start; after one that trimmed, a Gc within the period is ignored; the
// next tick runs one again.
TEST(CacheActor, CollectionsRunAtStartAndAtMostOncePerPeriodAfterATrim) {
  tavmir_test_support::TempDir dir;
  ManualClock clock;
  cache::CacheActorOptions options;
  options.version = "0.9.2";
  options.cache_root = dir / "cache";
  options.clock = &clock;
  // With a limit of one, the two files added below give the first collection exactly one to
  // remove.
  options.max_entries = 1;
  // Made ahead of the actor, under the name it will use itself, so that its first collection
  // already finds entries.
  const fs::path tasks = dir / "cache" / cache::version_folder_name("0.9.2") / "tasks";
  fs::create_directories(tasks);
  auto add = [&](char c) { std::ofstream(tasks / std::string(64, c)) << "x"; };
  add('a');
  add('b');
  tavmir_test_log::Capture log;
  // Counts only collections that removed exactly one entry; one that found nothing to remove does
  // not add to it.
  auto trims = [&] {
    std::size_t n = 0;
    for (const auto& line : log.records()) n += line.message.starts_with("Cache GC completed, removed 1 entries") ? 1 : 0;
    return n;
  };
  auto count = [&] { return std::distance(fs::directory_iterator(tasks), fs::directory_iterator()); };
  auto runtime = tavmir_async::Runtime::current_thread();
  runtime.block_on([&]() -> Task<void> {
    auto handle = cache::spawn(options);
    for (int i = 0; i < 5000 && trims() < 1; ++i) co_await tavmir_async::sleep(1ms);
    // The job's completion line comes just before its GcCompleted: let the actor note it at
    // the time the clock shows now.
    co_await tavmir_async::sleep(50ms);
    EXPECT_EQ(count(), 1);
    // Back to two files, one over the limit, so a collection that ran now would show in the count.
    add('c');
    clock.advance(30s);
    auto sender = handle.sender();
    co_await sender.send(cache::CacheMessage::Gc);
    co_await tavmir_async::sleep(30ms);
    EXPECT_EQ(count(), 2);  // held back
    // The clock now stands 60 s after the start. The first trim was noted at 0 s, the request at
    // 30 s was ignored, and the tick at 60 s trims again.
    clock.advance(30s);      // the next tick
    for (int i = 0; i < 5000 && trims() < 2; ++i) co_await tavmir_async::sleep(1ms);
    EXPECT_EQ(count(), 1);
  }());
  // Exactly two: the request that was held back must not have been made up for later with a trim
  // of its own.
  EXPECT_EQ(trims(), 2u);
}

}  // namespace cache_actor_test

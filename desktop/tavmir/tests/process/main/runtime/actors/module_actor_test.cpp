// The module actor against a model file of the test's own, served on 127.0.0.1: files on
// disk that are good or bad, downloads that succeed or fail, the waiters, and two
// processes fetching the same module at once.

#include "process/main/runtime/actors/module/actor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "process/main/runtime/actors/jobs/jobs.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/process.hpp"

namespace module_actor_test {

namespace fs = std::filesystem;
namespace module = tavmir::process::main::runtime::actors::module;
using namespace std::chrono_literals;
using module::Module;
using tavmir_test_support::HttpAnswer;
using tavmir_test_support::HttpServer;

// A case that spawns the actor itself builds a ModuleFixture, plants files or scripts the server's
// answer, opens a log capture and only then spawns, because the actor's own lines are part of what
// is checked. Requests go through the actor's handle and run on one runtime shared by the process,
// while the test thread blocks on the result or polls the captured log. Outcomes are read from the
// answered path, the log, the requests the server has seen and the bytes left on disk. The
// two-process case starts this same binary twice and hands each child its job in environment
// variables.
constexpr Module kSmall = Module::WhisperModelGgmlSmallQ5;
const std::string kTarget = module::kLogTarget;

// Built on first use and then shared, so tasks of one case run on the same two workers as those of
// the next.
tavmir_async::Runtime& rt() {
  static auto r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "module-test"});
  return r;
}

// The 30 s limit keeps an actor that never answers from hanging the whole binary.
template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(30s, std::move(task)));
}

// The fixed seed gives every fixture the same bytes, so a size or content taken from one fixture
// holds for another. Each character keeps the low 8 bits of one 32-bit draw.
std::string model_bytes(std::size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A home of its own for the actor's folders, and the model served on its path.
struct ModuleFixture {
  // Declared first and so destroyed last: the server and the environment guard are gone before the
  // folder object is.
  tavmir_test_support::TempDir tmp;
  EnvGuard env;
  HttpServer server;
  // The size is also written out in the expected failure texts ("the module has 5000000"), so the
  // two must change together.
  std::string model = model_bytes(5000000);
  std::string digest;

  // XDG_DATA_HOME has to be set before an actor is spawned, since modules() and path() expect its
  // files below this folder.
  ModuleFixture() {
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    // The reference copy lies outside "data", so leftovers() does not see it. It gives the digest
    // here and is the target of the planted link later.
    tavmir_test_support::write_file(tmp / "reference.bin", model);
    digest = module::file_sha256_hex(tmp / "reference.bin");
    serve(HttpAnswer{200, {}, model});
  }
  // Calling it again changes what the next request gets; the retry after a failed download depends
  // on that.
  void serve(HttpAnswer answer) { server.on("GET", "/models/small.bin", std::move(answer)); }
  // Returned by value, so a case can spoil one field without touching the fixture.
  module::ModuleTable table() const {
    return {{kSmall, module::ModuleSource{server.url() + "/models/small.bin", digest, model.size()}}};
  }
  fs::path modules() const { return tmp / "data" / "tavmir" / "modules"; }
  // The name on disk is unrelated to the URL, which ends in small.bin.
  fs::path path() const { return modules() / "whisper-model-ggml-small-q5_1.bin"; }
  // The spawn happens inside a coroutine, so it runs on the runtime and not on the bare test
  // thread. The table is a parameter because a coroutine frame keeps its own parameters, while
  // captures would stay in the lambda object.
  module::ModuleActorHandle spawn(module::ModuleTable t) {
    return run([](module::ModuleTable t) -> tavmir_async::Task<module::ModuleActorHandle> {
      co_return module::spawn(std::move(t));
    }(std::move(t)));
  }
  module::ModuleActorHandle spawn() { return spawn(table()); }
  // What is in the modules folder besides the module: temporary files left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(modules(), ec)) {
      if (entry.path() != path()) out.push_back(entry.path().filename().string());
    }
    return out;
  }
};

// Lines of other targets are dropped, so they cannot disturb the comparisons of whole lists and
// counts.
std::vector<std::string> lines(tavmir_test_log::Capture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.records()) {
    if (line.target == kTarget) out.push_back(line.message);
  }
  return out;
}

// Waits (at most 20 s) for a line that starts with `prefix`; returns it, or "".
std::string wait_line(tavmir_test_log::Capture& log, const std::string& prefix) {
  // Every pass scans the capture from its start, so a line logged before the call counts too, and
  // the earliest match is the one returned.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    for (const auto& line : lines(log)) {
      if (line.starts_with(prefix)) return line;
    }
    std::this_thread::sleep_for(2ms);
  }
  return "";
}

// One request starts the download and the other only joins the waiters. That is why "initializing"
// is logged twice, but "already in progress", "downloading" and "module ready" once each, with a
// single HTTP request.
TEST(ModuleActor, AMissingModuleIsDownloadedOnceAndEveryWaiterAnswered) {
  ModuleFixture f;
  tavmir_test_log::Capture log;
  f.serve(HttpAnswer{200, {}, f.model, 300ms});  // both requests arrive while it downloads
  auto actor = f.spawn();
  // Spawned rather than run one after the other: waiting for the first answer would let the second
  // request arrive after the download.
  auto first = rt().spawn(actor.get_module_path(kSmall));
  auto second = rt().spawn(actor.get_module_path(kSmall));
  EXPECT_EQ(first.blocking_join(), f.path());
  EXPECT_EQ(second.blocking_join(), f.path());
  EXPECT_EQ(tavmir_test_support::read_file(f.path()), f.model);
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.server.requests().size(), 1u);
  EXPECT_TRUE(f.leftovers().empty());

  auto seen = lines(log);
  auto count = [&](const std::string& line) { return std::count(seen.begin(), seen.end(), line); };
  EXPECT_EQ(count("initializing module: WhisperModelGgmlSmallQ5"), 2);
  EXPECT_EQ(count("module initialization already in progress: WhisperModelGgmlSmallQ5, skipping"), 1);
  EXPECT_EQ(count("downloading module: WhisperModelGgmlSmallQ5 to " + f.path().string()), 1);
  EXPECT_EQ(count("module ready: WhisperModelGgmlSmallQ5 -> " + f.path().string()), 1);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.starts_with("Downloading"); }), 0)
      << "a download within a second shows no progress";

  // Ready: served from memory, never verified again; without a reply nothing happens.
  log.records();
  // A request for a module that is not ready logs at least "initializing module", so an unchanged
  // count shows that both calls below took the short way.
  const auto before = lines(log).size();
  run(actor.preload(kSmall));
  EXPECT_EQ(run(actor.get_module_path(kSmall)), f.path());
  EXPECT_EQ(lines(log).size(), before);
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(ModuleActor, AGoodFileOnDiskIsVerifiedAndNotDownloaded) {
  ModuleFixture f;
  fs::create_directories(f.modules());
  tavmir_test_support::write_file(f.path(), f.model);
  tavmir_test_log::Capture log;
  auto actor = f.spawn();
  EXPECT_EQ(run(actor.get_module_path(kSmall)), f.path());
  // The whole list is compared, so an extra "downloading" or "removing" line would fail the case
  // as well.
  EXPECT_EQ(lines(log), (std::vector<std::string>{
                            "initializing module: WhisperModelGgmlSmallQ5",
                            "Verifying module WhisperModelGgmlSmallQ5 in path: " + f.path().string(),
                            "module ready: WhisperModelGgmlSmallQ5 -> " + f.path().string()}));
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(ModuleActor, WhatIsWrongOnDiskIsRemovedAndDownloadedAgain) {
  struct Case {
    const char* name;
    std::function<void(const ModuleFixture&)> plant;
    // Only the start of the cause, because a digest or a reason follows it.
    std::string cause;
  };
  // The truncated file is a regular one, so it is hashed and its 1000 bytes give another digest.
  // The other three are refused before there is a digest, even the link whose target has the right
  // bytes. An ordinary open of the FIFO for reading would block until a writer came.
  const std::vector<Case> cases = {
      {"a truncated download", [](const ModuleFixture& f) { tavmir_test_support::write_file(f.path(), f.model.substr(0, 1000)); },
       "invalid module checksum. expected "},
      {"a link to a good file",
       [](const ModuleFixture& f) { fs::create_symlink(f.tmp / "reference.bin", f.path()); }, "unable to hash module: "},
      {"a FIFO", [](const ModuleFixture& f) { ::mkfifo(f.path().c_str(), 0600); }, "unable to hash module: "},
      {"a folder", [](const ModuleFixture& f) { fs::create_directory(f.path()); }, "unable to hash module: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFixture f;
    fs::create_directories(f.modules());
    c.plant(f);
    tavmir_test_log::Capture log;
    auto actor = f.spawn();
    EXPECT_EQ(run(actor.get_module_path(kSmall)), f.path());
    // The path has been answered by now, so the line about the removal is already in the capture.
    const std::string removed = wait_line(log, "unable to verify existing module: ");
    EXPECT_TRUE(removed.starts_with("unable to verify existing module: " + c.cause)) << removed;
    EXPECT_TRUE(removed.ends_with(", removing it")) << removed;
    // symlink_status does not follow links; a plain status would also accept a link to a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.path())));
    EXPECT_EQ(tavmir_test_support::read_file(f.path()), f.model);
    EXPECT_EQ(f.server.requests().size(), 1u);
    // A link is removed, never what it points at.
    EXPECT_EQ(tavmir_test_support::read_file(f.tmp / "reference.bin"), f.model);
  }
}

TEST(ModuleActor, AFailedDownloadLeavesNothingAndTheWaitersWait) {
  // Nine characters, which is where the 9 in the first two expected causes comes from.
  const std::string page = "not found";
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string cause;  // of "unable to download module: "
  };
  // Needed only for the model's size. Each fixture made in the loop points XDG_DATA_HOME at its
  // own folder after this one did.
  ModuleFixture sizes;
  // The right length with the wrong content gets past every length check, so only the digest can
  // refuse it.
  const std::string wrong(sizes.model.size(), 'w');
  // The first answer is refused by its announced length, the second by the count when the body
  // ends. The third has no end, so it must be cut off once more than 5000000 bytes have come.
  const std::vector<Case> cases = {
      {"an error page", HttpAnswer{404, {}, page}, "the answer announces 9 bytes, the module has 5000000"},
      {"an error page without its length", HttpAnswer{404, {}, page, {}, false, false, false},
       "the answer ended after 9 of the module's 5000000 bytes"},
      {"an endless body", HttpAnswer{200, {}, "", {}, false, true}, "the answer runs past the module's 5000000 bytes"},
      {"another file of the same size", HttpAnswer{200, {}, wrong}, "invalid module checksum. expected "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFixture f;
    f.serve(c.answer);
    tavmir_test_log::Capture log;
    auto actor = f.spawn();
    auto waiter = rt().spawn(actor.get_module_path(kSmall));
    // The disk is looked at only after this line, which marks the end of the attempt; before it a
    // temporary file could still be there.
    const std::string failed = wait_line(log, "unable to download module: ");
    EXPECT_TRUE(failed.starts_with("unable to download module: " + c.cause)) << failed;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.path())));
    EXPECT_TRUE(f.leftovers().empty()) << ::testing::PrintToString(f.leftovers());
    EXPECT_FALSE(waiter.is_finished());
    // The next request tries again, and the waiter is answered with it.
    f.serve(HttpAnswer{200, {}, f.model});
    // The new answer has to be in place before this call, which starts the second attempt at once.
    run(actor.preload(kSmall));
    EXPECT_EQ(waiter.blocking_join(), f.path());
    EXPECT_EQ(tavmir_test_support::read_file(f.path()), f.model);
  }
}

TEST(ModuleActor, AModuleWithoutItsSettingsIsNeverFetched) {
  ModuleFixture f;
  fs::create_directories(f.modules());
  // These bytes are not the model, so verifying them would end in their removal. That they survive
  // shows the file was not even checked.
  tavmir_test_support::write_file(f.path(), "kept");
  auto table = f.table();
  // The address stays in the table; a missing digest alone is enough to refuse the fetch.
  table[kSmall].sha256.clear();
  tavmir_test_log::Capture log;
  auto actor = f.spawn(table);
  auto waiter = rt().spawn(actor.get_module_path(kSmall));
  EXPECT_EQ(wait_line(log, "unable to download module: "),
            "unable to download module: no download address configured for WhisperModelGgmlSmallQ5");
  EXPECT_EQ(tavmir_test_support::read_file(f.path()), "kept");
  EXPECT_TRUE(f.server.requests().empty());
  EXPECT_FALSE(waiter.is_finished());
  // Nothing will answer this request any more, so its task is ended here instead of staying on the
  // shared runtime.
  waiter.abort();
}

TEST(ModuleActor, AModulesFolderThatCannotBeMadeEndsTheActor) {
  ModuleFixture f;
  fs::create_directories(f.tmp / "data");
  // A regular file where a parent folder is needed makes creating the modules folder fail.
  tavmir_test_support::write_file(f.tmp / "data" / "tavmir", "a file where the folder goes");
  tavmir_test_log::Capture log;
  auto actor = f.spawn();
  // The request is not left waiting: with the actor gone its channel is closed, and the caller
  // gets that as an exception.
  EXPECT_THROW(run(actor.get_module_path(kSmall)), tavmir_async::ChannelClosed);
  EXPECT_TRUE(wait_line(log, "unable to initialize module actor: ").starts_with("unable to initialize module actor: "));
  EXPECT_THROW(run(actor.preload(kSmall)), tavmir_async::ChannelClosed);
}

TEST(ModuleActor, ProgressOfADownloadWithoutAnAnnouncedLength) {
  ModuleFixture f;
  HttpAnswer slow{200, {}, f.model};
  slow.announce_length = false;
  slow.pause_at = 1000000;
  // Just over the second after which progress is shown, so the pause brings out exactly one line.
  slow.pause = 1100ms;
  f.serve(slow);
  tavmir_test_log::Capture log;
  auto actor = f.spawn();
  EXPECT_EQ(run(actor.get_module_path(kSmall)), f.path());
  std::vector<std::string> progress;
  for (const auto& line : lines(log)) {
    if (line.starts_with("Downloading module")) progress.push_back(line);
  }
  ASSERT_EQ(progress.size(), 1u);
  // Without an announced length the total stays 0.00 MB and the share 0%, although the table knows
  // the size. The received amount depends on how the data arrives, so only its form is checked.
  EXPECT_TRUE(std::regex_match(
      progress[0], std::regex(R"(Downloading module WhisperModelGgmlSmallQ5 - progress: 0% \(\d\.\d\d MB / 0\.00 MB\))")))
      << progress[0];
}

// One of the two processes of the next test.
TEST(ModuleChild, DISABLED_FetchesTheModule) {
  const char* url = std::getenv("TAVMIR_TEST_MODULE_URL");
  // The parent sets the three variables together, so the address stands for all of them. This also
  // covers a run by hand with disabled tests switched on.
  if (url == nullptr) GTEST_SKIP() << "only run by TwoProcessesFetchingAtOnce";
  module::ModuleTable table = {{kSmall, module::ModuleSource{url, std::getenv("TAVMIR_TEST_MODULE_SHA256"),
                                                             std::stoull(std::getenv("TAVMIR_TEST_MODULE_SIZE"))}}};
  auto actor = run([](module::ModuleTable t) -> tavmir_async::Task<module::ModuleActorHandle> {
    co_return module::spawn(std::move(t));
  }(table));
  const fs::path path = run(actor.get_module_path(kSmall));
  // The other process may still be downloading at this moment, so the file must be whole as soon
  // as its path is answered.
  EXPECT_EQ(module::file_sha256_hex(path), table[kSmall].sha256);
}

TEST(ModuleActor, TwoProcessesFetchingAtOnceBothEndWithAVerifiedFile) {
  ModuleFixture f;
  // The delay makes the two downloads overlap.
  f.serve(HttpAnswer{200, {}, f.model, 300ms});
  const tavmir_test_support::EnvChanges env = {{"XDG_DATA_HOME", (f.tmp / "data").string()},
                                               {"TAVMIR_TEST_MODULE_URL", f.table()[kSmall].url},
                                               {"TAVMIR_TEST_MODULE_SHA256", f.digest},
                                               {"TAVMIR_TEST_MODULE_SIZE", std::to_string(f.model.size())}};
  // The link leads to the running test binary, and the filter narrows the child to the one
  // disabled test.
  const std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=ModuleChild.DISABLED_FetchesTheModule"};
  // Both children are started before either is waited for; otherwise the second would simply find
  // the finished file.
  tavmir_test_support::Child one(argv, env);
  tavmir_test_support::Child two(argv, env);
  for (auto* child : {&one, &two}) {
    auto result = child->wait();
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // An exit code of 0 also comes from a skipped test or a filter that matches nothing, so the
    // count of passed tests is checked too.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  }
  EXPECT_EQ(tavmir_test_support::read_file(f.path()), f.model);
  EXPECT_TRUE(f.leftovers().empty()) << ::testing::PrintToString(f.leftovers());
}

}  // namespace module_actor_test

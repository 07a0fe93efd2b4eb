// The task manager over a scripted executor and cache: deduplication, priority raises,
// failures of owners and joiners, cancels, the typed view, the cache rules (cached kinds
// only, keyed by the media file's size and time), and ids.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "task_kinds.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/process.hpp"

namespace manager_test {

using namespace task_kinds;
using namespace std::chrono_literals;
using tavmir_task::TaskError;
using tavmir_task::TaskManager;
using tavmir_task::TaskPriority;

template <class T>
T block_on(Task<T> task) {
  // With a single thread, tasks take turns only where they suspend, so the tests need few locks of
  // their own.
  auto runtime = tavmir_async::Runtime::current_thread();
  return runtime.block_on(std::move(task));
}

// Wraps a sample result as the successful outcome that a scripted executor hands back.
tavmir_task::TaskOutcome ok(SampleResult r) { return tavmir_task::ok_outcome(tavmir_task::make_result(std::move(r))); }

struct Rig {
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<ScriptedCache> cache = std::make_shared<ScriptedCache>();
  TaskManager manager;
  tavmir_test_support::TempDir dir;
  std::filesystem::path media = dir / "a.wav";

  // Executor and cache are declared ahead of the manager because its initialiser already uses
  // them. Without a cache the manager gets a null pointer and skips every lookup.
  explicit Rig(bool with_cache = true) : manager(with_cache ? cache : nullptr, {executor}) {
    samples::add();
    // The temporary stream is closed at the end of the statement, so the 5 bytes are in the file
    // before a run looks at its size.
    std::ofstream(media) << "sound";
  }

  template <class K = SampleTask>
  Task<tavmir_task::SharedTaskRequest> request(TaskPriority priority = TaskPriority::Normal) {
    // The arguments are the same on each call, so requests of one kind from the same rig are equal
    // and differ only in id and priority. Ids follow the order of creation, which is how the tests
    // know them in advance.
    SampleArgs args{media, 1.0};
    co_return co_await manager.create_request<K>(std::move(args), priority);
  }
  template <class K = SampleTask>
  tavmir_async::JoinHandle<std::shared_ptr<const SampleResult>> start(tavmir_task::SharedTaskRequest r) {
    // Spawned rather than awaited, so that a test can start several runs and answer them while
    // they wait.
    return tavmir_async::spawn(manager.run<K>(std::move(r)));
  }
  Task<void> executed(std::size_t n) {
    co_await until([&] {
      std::lock_guard lock(executor->mutex);
      // Counts the executions still waiting for an answer, not all that ever ran, so a test asks
      // for 1 again after it has answered an earlier run.
      return executor->waiting.size() >= n;
    });
  }
};

// Gives the error text, or an empty string if the task succeeded, so comparing with a message also
// proves that it failed.
template <class T>
Task<std::string> failure(tavmir_async::JoinHandle<T>& handle) {
  try {
    co_await handle.join();
  } catch (const std::exception&) {
    co_return tavmir::Error::from_current().short_form();
  }
  co_return "";
}

TEST(TaskManager, EqualRequestsShareOneExecutionAndOnlyAMoreUrgentJoinerRaisesIt) {
  block_on([]() -> Task<void> {
    Rig rig(false);
    auto a = rig.start(co_await rig.request());
    co_await rig.executed(1);
    // The ids are 1 for a, 2 for b and 3 for c. Low is less urgent than the owner's Normal and
    // raises nothing; High raises the execution, under the owner's id 1.
    auto b = rig.start(co_await rig.request(TaskPriority::Low));
    auto c = rig.start(co_await rig.request(TaskPriority::High));
    // Answering only after the raise is seen makes sure that c met the execution while it was
    // still running.
    co_await until([&] { return !rig.executor->raised.empty(); });
    rig.executor->answer(1, ok(SampleResult{{7}}));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    auto rc = co_await c.join();
    EXPECT_EQ(ra->bytes, std::vector<std::uint8_t>{7});
    // Compares pointers: the joiners get the very object the owner got, not an equal copy.
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(ra, rc);
    EXPECT_EQ(rig.executor->executed, std::vector<tavmir_task::TaskRequestId>{1});
    EXPECT_EQ(rig.executor->raised, (std::vector<std::pair<tavmir_task::TaskRequestId, TaskPriority>>{{1, TaskPriority::High}}));
  }());
}

TEST(TaskManager, AFailedOrMistypedExecutionFailsOwnerAndJoinersAndTheNextRequestRunsAgain) {
  struct Case {
    tavmir_task::TaskOutcome outcome;
    std::string owner;
  };
  // The first two outcomes are errors from the executor. The third is a success of the wrong type,
  // which only the check made by the owner's run turns into a failure.
  const std::vector<Case> cases = {
      {tavmir_task::err_outcome(TaskError::Busy{}), "busy"},
      {tavmir_task::err_outcome(TaskError::Other{""}), "other "},
      {tavmir_task::ok_outcome(tavmir_task::make_result(OtherResult{3})),
       "Executor returned a result of unexpected type for task sample"},
  };
  for (const auto& c : cases) {
    block_on([](const Case& c) -> Task<void> {
      // A new rig for each case starts the ids at 1 again.
      Rig rig;
      auto owner = rig.start(co_await rig.request());
      co_await rig.executed(1);
      auto joiner = rig.start(co_await rig.request());
      co_await tavmir_async::sleep(5ms);  // the joiner reaches the slot
      // Had the joiner not been waiting by now, it would have found no entry and started an
      // execution of its own.
      rig.executor->answer(1, c.outcome);
      EXPECT_EQ(co_await failure(owner), c.owner);
      // A joiner learns only that the shared run failed, not the owner's reason.
      EXPECT_EQ(co_await failure(joiner), "Deduplicated task result failed sample");
      auto again = rig.start(co_await rig.request());
      co_await rig.executed(1);
      // Ids 1 and 2 went to the owner and the joiner, so the new run is 3.
      rig.executor->answer(3, ok(SampleResult{}));
      co_await again.join();
      // One execution for the failed run and one for the repeat; the joiner caused none.
      EXPECT_EQ(rig.executor->executed.size(), 2u);
      // The failed run stores nothing, so the single set belongs to the repeat.
      EXPECT_EQ(std::count(rig.cache->calls.begin(), rig.cache->calls.end(), "set"), 1);
    }(c));
  }
}

// A joiner's cancel ends its own wait, as cancelled, and the execution goes on for the
// others; the owner's reaches its executor, and its joiners then fail.
TEST(TaskManager, ACancelEndsAJoinersWaitOrReachesTheOwnersExecutor) {
  block_on([]() -> Task<void> {
    Rig rig(false);
    // Here the owner is 1, the joiner to be cancelled 2 and the other joiner 3.
    auto owner = rig.start(co_await rig.request());
    co_await rig.executed(1);
    auto joiner = rig.start(co_await rig.request());
    auto other = rig.start(co_await rig.request());
    auto cancel = [&](tavmir_task::TaskRequestId id) -> Task<std::string> {
      try {
        co_await rig.manager.cancel(id);
      } catch (const std::exception&) {
        co_return tavmir::Error::from_current().short_form();
      }
      co_return "";
    };
    // Starts as the refusal so that the loop is entered. A spawned joiner is in the table only
    // once it has run that far, and until then its cancel is refused; 400 tries with 5 ms between
    // them bound the wait at about two seconds.
    std::string refused = "Task not found: 2";
    for (int i = 0; i < 400 && !refused.empty(); ++i) {  // until it has joined
      refused = co_await cancel(2);
      if (!refused.empty()) co_await tavmir_async::sleep(5ms);
    }
    EXPECT_EQ(refused, "");
    if (!refused.empty()) {  // the joiner would wait for ever
      rig.executor->answer(1, ok(SampleResult{{7}}));
      co_return;
    }
    EXPECT_EQ(co_await failure(joiner), "cancelled");
    EXPECT_EQ(co_await cancel(9), "Task not found: 9");
    // Cancelling a joiner must not reach the executor, or the owner and the other joiner would
    // lose their result.
    EXPECT_TRUE(rig.executor->cancelled.empty());
    rig.executor->answer(1, ok(SampleResult{{7}}));
    const std::vector<std::uint8_t> seven(1, 7);
    auto owned = co_await owner.join();
    auto shared = co_await other.join();
    EXPECT_EQ(owned->bytes, seven);
    EXPECT_EQ(shared, owned);
    // Its entry went with the execution.
    EXPECT_EQ(co_await cancel(2), "Task not found: 2");

    // The ids go on from 3, so this owner is 4 and its follower 5.
    auto second = rig.start(co_await rig.request());
    co_await rig.executed(1);
    auto follower = rig.start(co_await rig.request());
    co_await tavmir_async::sleep(5ms);  // the follower reaches the slot
    EXPECT_EQ(co_await cancel(4), "");
    EXPECT_EQ(rig.executor->cancelled, std::vector<tavmir_task::TaskRequestId>{4});
    // The test itself supplies the cancelled outcome. The owner reports it as it is, while the
    // follower gets the general message for a failed shared run.
    rig.executor->answer(4, tavmir_task::err_outcome(TaskError::Cancelled{}));
    EXPECT_EQ(co_await failure(second), "cancelled");
    EXPECT_EQ(co_await failure(follower), "Deduplicated task result failed sample");
  }());
}

TEST(TaskManager, WithoutAnAcceptingExecutorARunFailsAndLeavesNothingBehind) {
  block_on([]() -> Task<void> {
    Rig rig;
    rig.executor->accepting = false;
    auto refused = rig.start(co_await rig.request());
    // The run throws before it puts an entry in the table. A leftover entry would make the next
    // equal request join a run that never started.
    EXPECT_EQ(co_await failure(refused), "No executor found for task sample");
    rig.executor->accepting = true;
    auto run = rig.start(co_await rig.request());
    co_await rig.executed(1);
    // The refused request had already used id 1.
    rig.executor->answer(2, ok(SampleResult{}));
    co_await run.join();
  }());
}

TEST(TaskManager, OnlyCachedKindsUseTheCacheKeyedByTheMediaFile) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    Rig rig;
    // First run executes and stores; the second reads the store and runs nothing.
    auto first = rig.start(co_await rig.request());
    co_await rig.executed(1);
    rig.executor->answer(1, ok(SampleResult{{1}}));
    co_await first.join();
    auto second = co_await rig.manager.run<SampleTask>(co_await rig.request());
    EXPECT_EQ(second->bytes, std::vector<std::uint8_t>{1});
    EXPECT_EQ(rig.executor->executed.size(), 1u);
    // The second run ends at its get: a hit returns before the table or the executor is touched.
    EXPECT_EQ(rig.cache->calls, (std::vector<std::string>{"get", "set", "get"}));

    // A kind whose results are not cached never asks, whatever lies in the cache.
    rig.cache->calls.clear();
    // Uses the same arguments as before but another kind, whose traits turn the cache off.
    auto planted = co_await rig.request<PlainTask>();
    rig.cache->files[planted->hash] = tavmir_task::make_result(SampleResult{{9}});
    auto plain = rig.start<PlainTask>(planted);
    co_await rig.executed(1);
    rig.executor->answer(planted->id, ok(SampleResult{{2}}));
    auto plain_result = co_await plain.join();
    EXPECT_EQ(plain_result->bytes, std::vector<std::uint8_t>{2});
    EXPECT_TRUE(rig.cache->calls.empty());

    // The media changed under its path: computed again.
    struct utimbuf later{1000000000, 1000000000};
    ::utime(rig.media.c_str(), &later);
    auto touched = rig.start(co_await rig.request());
    co_await rig.executed(1);
    // The file still has 5 bytes, so only the time in the key has changed. That is enough for a
    // miss, and the third execution follows those of the first sample run and the plain one.
    EXPECT_EQ(rig.executor->executed.size(), 3u);
    rig.executor->answer(rig.executor->executed.back(), ok(SampleResult{{3}}));
    co_await touched.join();

    // A stored result of another type: removed with a warning, computed and stored again.
    for (auto& [key, value] : rig.cache->files) value = tavmir_task::make_result(OtherResult{1});
    rig.cache->calls.clear();
    auto mistyped = rig.start(co_await rig.request());
    co_await rig.executed(1);
    rig.executor->answer(rig.executor->executed.back(), ok(SampleResult{{4}}));
    auto mistyped_result = co_await mistyped.join();
    EXPECT_EQ(mistyped_result->bytes, std::vector<std::uint8_t>{4});
    // The mistyped result is removed before the new execution, and the fresh one is stored under
    // the same key.
    EXPECT_EQ(rig.cache->calls, (std::vector<std::string>{"get", "remove", "set"}));

    // Without the media file's metadata nothing is looked up or stored.
    std::filesystem::remove(rig.media);
    // With the file gone stat fails and there is no key, so neither the lookup nor the store takes
    // place, though the run itself succeeds.
    rig.cache->calls.clear();
    auto missing = rig.start(co_await rig.request());
    co_await rig.executed(1);
    rig.executor->answer(rig.executor->executed.back(), ok(SampleResult{}));
    co_await missing.join();
    EXPECT_TRUE(rig.cache->calls.empty());
  }());
  // Counted over the whole test: only the mistyped cache entry may warn, and only once.
  int warnings = 0;
  for (const auto& line : log.records()) {
    warnings += line.message ==
                "Cached task result is of unexpected type: Executor returned a result of unexpected type for task sample";
  }
  EXPECT_EQ(warnings, 1);
}

TEST(TaskManager, IdsStartAtOneAndAFailedCreationSpendsNone) {
  block_on([]() -> Task<void> {
    Rig rig;
    std::string failed;
    try {
      std::string name = "bad";
      // The byte 0xff never occurs in valid UTF-8, so the path cannot be written as text and the
      // creation fails.
      name.push_back(static_cast<char>(0xff));
      SampleArgs bad;
      bad.path = name;
      co_await rig.manager.create_request<SampleTask>(std::move(bad), TaskPriority::Normal);
    } catch (const std::exception&) {
      failed = tavmir::Error::from_current().short_form();
    }
    EXPECT_NE(failed.find("path contains invalid UTF-8 characters"), std::string::npos) << failed;
    // Still 1: the failed creation gave up before it took an id.
    EXPECT_EQ((co_await rig.request())->id, 1u);
    EXPECT_EQ((co_await rig.request())->id, 2u);
  }());
}

TEST(TaskManager, AnOwnerWhoseCallerStopsWaitingLetsTheNextEqualRequestRunAfresh) {
  block_on([]() -> Task<void> {
    Rig rig;
    bool elapsed = false;
    try {
      // Nothing answers the execution, so the timeout drops the run in mid-wait. That destroys its
      // AbandonedRun guard, which marks the slot and takes the entry out of the table.
      co_await tavmir_async::timeout(30ms, rig.manager.run<SampleTask>(co_await rig.request()));
    } catch (const tavmir_async::Elapsed&) {
      elapsed = true;
    }
    EXPECT_TRUE(elapsed);
    auto again = rig.start(co_await rig.request());
    // Waits on the total of executions, because the dropped one may still be listed as waiting.
    co_await until([&] { return rig.executor->executed.size() == 2; });
    EXPECT_EQ(rig.executor->executed.size(), 2u);
    // Without a second execution there is nothing to answer, and the join below would not end.
    if (rig.executor->executed.size() != 2u) co_return;
    rig.executor->answer(2, ok(SampleResult{{5}}));
    auto again_result = co_await again.join();
    EXPECT_EQ(again_result->bytes, std::vector<std::uint8_t>{5});
  }());
}

}  // namespace manager_test

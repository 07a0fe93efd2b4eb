// The scoped worker over scripted workers and a scripted spawner, with 20-ms periods:
// priority order, reuse and its limits, the idle clean-up, spawner failures, cancels, and
// the mends (a waiting request cancelled at once, a closed worker dropped).

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "task_kinds.hpp"
#include "tavmir_task/executor/scoped_worker.hpp"
#include "tavmir_test_log/capture.hpp"

namespace scoped_worker_test {

using namespace task_kinds;
using namespace std::chrono_literals;
using namespace tavmir_task::executor::scoped_worker;
using tavmir_task::TaskError;
using tavmir_task::TaskOutcome;
using tavmir_task::TaskPriority;
using tavmir_task::TaskRequestId;

// The affinity of a request here is its path.
std::string affinity_of(const tavmir_task::TaskRequest& r) {
  // The result is dereferenced unchecked, and payload_as gives null for another type, so each
  // request here must carry SampleArgs.
  return tavmir_task::payload_as<SampleArgs>(*r.args)->path.string();
}

// Shared by the rig, the spawner and its workers. A run stays open for as long as its sender sits
// in running: sending on it ends the worker's execute, and the entry is then erased.
struct Log {
  std::vector<TaskRequestId> started;  // in the order the workers got them
  std::vector<TaskRequestId> cancelled;
  std::map<TaskRequestId, tavmir_async::oneshot::Sender<TaskOutcome>> running;
};

class ScriptedWorker final : public TaskWorker {
 public:
  ScriptedWorker(std::string affinity, std::shared_ptr<Log> log) : affinity_(std::move(affinity)), log_(std::move(log)) {}
  std::string label() const override { return "[Scripted " + affinity_ + "]"; }
  bool accepts(const tavmir_task::TaskRequest& r) const override { return !closed && affinity_of(r) == affinity_; }
  Task<bool> is_busy() override { co_return busy_; }
  Task<tavmir_async::Instant> last_activity() override { co_return last_; }
  // Parks the run on a oneshot channel until Rig::finish or terminate sends its outcome, so the
  // test decides when a run ends.
  Task<TaskOutcome> execute(tavmir_task::SharedTaskRequest r) override {
    busy_ = true;
    auto [tx, rx] = tavmir_async::oneshot::channel<TaskOutcome>();
    // No suspension separates this line from the emplace below, so once a test sees the id in
    // started it can already call finish for it.
    log_->started.push_back(r->id);
    log_->running.emplace(r->id, std::move(tx));
    mine_.insert(r->id);
    std::optional<TaskOutcome> outcome;
    try {
      // If the sender is destroyed unsent, recv throws ChannelClosed and the run ends Crashed
      // instead of hanging.
      outcome.emplace(co_await rx.recv());
    } catch (const tavmir_async::ChannelClosed&) {
      outcome.emplace(tavmir_task::err_outcome(TaskError::Crashed{}));
    }
    busy_ = false;
    last_ = tavmir_async::Clock::now();
    co_return std::move(*outcome);
  }
  // Records the id and leaves the run open; a test must still finish a request it has cancelled.
  Task<void> cancel(TaskRequestId id) override {
    log_->cancelled.push_back(id);
    co_return;
  }
  bool is_closed() const override { return closed; }
  // As a killed process: what runs on it ends Crashed.
  Task<void> terminate() override {
    // Set before the runs are ended, so accepts already refuses new requests when their outcomes
    // arrive.
    closed = true;
    terminated = true;
    for (TaskRequestId id : mine_) {
      auto it = log_->running.find(id);
      // Ids stay in mine_ after their runs finish, so one already answered is no longer in running
      // and is skipped.
      if (it == log_->running.end()) continue;
      it->second.send(tavmir_task::err_outcome(TaskError::Crashed{}));
      log_->running.erase(it);
    }
    co_return;
  }
  void progressed(tavmir_async::Instant at) { last_ = at; }
  bool closed = false;
  bool terminated = false;

 private:
  std::string affinity_;
  std::shared_ptr<Log> log_;
  bool busy_ = false;
  tavmir_async::Instant last_ = tavmir_async::Clock::now();
  std::set<TaskRequestId> mine_;
};

class ScriptedSpawner final : public TaskSpawner {
 public:
  explicit ScriptedSpawner(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Task<std::shared_ptr<TaskWorker>> spawn(tavmir_task::SharedTaskRequest r) override {
    // Thrown inside the coroutine, so it surfaces where the spawn is awaited; the cancel test
    // looks for its text in the log.
    if (failing) throw tavmir::Error("no process");
    auto w = std::make_shared<ScriptedWorker>(affinity_of(*r), log_);
    spawned.push_back(w);
    co_return w;
  }
  bool failing = false;
  // Grows with every successful spawn and never shrinks: its size counts workers ever made, not
  // live ones. It also keeps dropped workers alive, so tests can still inspect them.
  std::vector<std::shared_ptr<ScriptedWorker>> spawned;

 private:
  std::shared_ptr<Log> log_;
};

class AcceptAll final : public TaskKindFilter {
 public:
  bool accepts(const tavmir_task::TaskRequest&) const override { return true; }
};

struct Rig {
  // Must stay declared before spawner, whose initializer copies this pointer.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<ScriptedSpawner> spawner = std::make_shared<ScriptedSpawner>(log);
  std::optional<ScopedWorker> worker;
  // Ids follow the order of request() calls from 1, and the tests name requests by these numbers.
  TaskRequestId next_id = 1;

  explicit Rig(std::size_t max_workers = 8, std::function<void(Options&)> more = {}) {
    samples::add();
    Options o;
    o.dispatch_period = 20ms;
    o.cleanup_period = 20ms;
    o.idle_limit = 60ms;
    o.max_workers = max_workers;
    // Runs after the short test defaults are set, so a test can override any of them before the
    // worker is built.
    if (more) more(o);
    worker.emplace(spawner, std::make_shared<AcceptAll>(), std::move(o));
  }
  tavmir_task::SharedTaskRequest request(std::string affinity, TaskPriority p = TaskPriority::Normal,
                                         std::size_t max_concurrency = 1, bool poisonous = false) {
    auto r = std::make_shared<tavmir_task::TaskRequest>();
    r->id = next_id++;
    r->kind = "sample";
    r->args = tavmir_task::make_args(SampleArgs{affinity, 0});
    r->priority = p;
    r->max_concurrency = max_concurrency;
    r->poisonous = poisonous;
    return r;
  }
  tavmir_async::JoinHandle<TaskOutcome> start(tavmir_task::SharedTaskRequest r) {
    return tavmir_async::spawn(worker->execute(std::move(r)));
  }
  // The request must be running: at() throws std::out_of_range for an id that has not started or
  // has already been answered.
  void finish(TaskRequestId id) {
    log->running.at(id).send(tavmir_task::ok_outcome(tavmir_task::make_result(SampleResult{})));
    log->running.erase(id);
  }
  // Counts starts since the rig was made, finished runs included, so n is a running total and not
  // the number now active.
  Task<void> started(std::size_t n) {
    co_await until([&] { return log->started.size() >= n; });
  }
};

// Each call gets a runtime of its own on the calling thread, and the scripted types share Log
// without a lock.
template <class T>
T block_on(Task<T> task) {
  auto runtime = tavmir_async::Runtime::current_thread();
  return runtime.block_on(std::move(task));
}

TEST(ScopedWorker, WaitingRequestsStartMostUrgentFirstAndInArrivalOrderWithinAPriority) {
  block_on([]() -> Task<void> {
    Rig rig;
    auto first = rig.start(rig.request("a"));
    co_await rig.started(1);
    std::vector<tavmir_async::JoinHandle<TaskOutcome>> rest;
    // These become requests 2 to 6, in this order: Background 2, Critical 3, Normal 4 and 5, Low
    // 6.
    for (auto p : {TaskPriority::Background, TaskPriority::Critical, TaskPriority::Normal, TaskPriority::Normal,
                   TaskPriority::Low}) {
      rest.push_back(rig.start(rig.request("a", p)));
    }
    co_await tavmir_async::sleep(60ms);  // several passes: all wait for the one worker
    EXPECT_EQ(rig.log->started.size(), 1u);
    // Raised from Low to High, 6 overtakes both Normal requests but not the Critical one, which
    // gives 3, 6, 4, 5, 2 after the first.
    co_await rig.worker->reprioritize(6, TaskPriority::High);
    co_await rig.worker->reprioritize(2, TaskPriority::Background);  // less urgent: no change
    rig.finish(1);
    for (std::size_t n = 2; n <= 6; ++n) {
      co_await rig.started(n);
      // All share the affinity "a" and one worker, so the latest started is the one running;
      // finishing it lets the next begin.
      rig.finish(rig.log->started.back());
    }
    EXPECT_EQ(rig.log->started, (std::vector<TaskRequestId>{1, 3, 6, 4, 5, 2}));
    EXPECT_EQ(rig.spawner->spawned.size(), 1u);
    co_await first.join();
    for (auto& h : rest) co_await h.join();
  }());
}

TEST(ScopedWorker, AtMostEightWorkersTheRestWaitForTheIdleCleanUp) {
  block_on([]() -> Task<void> {
    Rig rig;
    std::vector<tavmir_async::JoinHandle<TaskOutcome>> runs;
    // Ten different affinities, so no worker can serve two of them: ids 1 to 8 fill the limit
    // while 9 and 10 wait.
    for (int i = 0; i < 10; ++i) runs.push_back(rig.start(rig.request("aff" + std::to_string(i))));
    co_await rig.started(8);
    co_await tavmir_async::sleep(60ms);
    EXPECT_EQ(rig.spawner->spawned.size(), 8u);
    // The worker of aff0 is now idle but refuses aff8. Request 9 can start only after the clean-up
    // drops that worker past the 60-ms idle limit and frees its place.
    rig.finish(1);
    co_await rig.started(9);  // after the idle worker was dropped
    EXPECT_EQ(rig.spawner->spawned.size(), 9u);
    EXPECT_EQ(rig.log->started.back(), 9u);
    for (TaskRequestId id = 2; id <= 9; ++id) rig.finish(id);
    co_await rig.started(10);
    rig.finish(10);
    for (auto& h : runs) co_await h.join();
  }());
}

TEST(ScopedWorker, ReuseFollowsPoisonousAndMaxConcurrency) {
  struct Case {
    std::size_t max_concurrency;
    bool poisonous;
    std::size_t workers;  // after the second request started
  };
  // The second request comes when the first worker is idle again. A poisonous one gets a new
  // worker even at a concurrency of 1, and a plain one reuses the old worker even at 0.
  for (const auto& c : std::vector<Case>{{1, false, 1}, {2, true, 2}, {1, true, 2}, {0, false, 1}}) {
    block_on([](Case c) -> Task<void> {
      Rig rig;
      auto first = rig.start(rig.request("a"));
      co_await rig.started(1);
      rig.finish(1);
      co_await first.join();
      auto second = rig.start(rig.request("a", TaskPriority::Normal, c.max_concurrency, c.poisonous));
      co_await rig.started(2);
      EXPECT_EQ(rig.spawner->spawned.size(), c.workers) << c.max_concurrency << " " << c.poisonous;
      rig.finish(2);
      co_await second.join();
    }(c));
  }
}

TEST(ScopedWorker, ACancelOfAWaitingRequestAnswersAtOnceAndOfARunningOneReachesItsWorker) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    Rig rig;
    rig.spawner->failing = true;
    auto waiting = rig.start(rig.request("a", TaskPriority::High));
    auto behind = rig.start(rig.request("b"));
    // Long enough for several 20-ms dispatch passes, each failing to spawn; at least two such
    // failures are looked for in the log below.
    co_await tavmir_async::sleep(70ms);
    EXPECT_TRUE(rig.log->started.empty());
    // Request 1 never reached a worker, so its answer has to come from the scoped worker itself,
    // while spawning still fails.
    co_await rig.worker->cancel(1);
    auto outcome = co_await waiting.join();
    EXPECT_TRUE(std::holds_alternative<TaskOutcome::Err>(outcome.value));
    rig.spawner->failing = false;
    co_await rig.started(1);
    EXPECT_EQ(rig.log->started, std::vector<TaskRequestId>{2});
    co_await rig.worker->cancel(2);
    // No request has this id: the call must pass quietly and leave no entry in cancelled.
    co_await rig.worker->cancel(99);
    co_await until([&] { return !rig.log->cancelled.empty(); });
    EXPECT_EQ(rig.log->cancelled, std::vector<TaskRequestId>{2});
    rig.finish(2);
    co_await behind.join();
  }());
  int failures = 0;
  for (const auto& line : log.records()) failures += line.message == "Failed to handle scoped worker request: no process";
  EXPECT_GE(failures, 2);
}

TEST(ScopedWorker, AClosedWorkerIsDroppedAndAnAbandonedRunIsLogged) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    Rig rig;
    auto first = rig.start(rig.request("a"));
    co_await rig.started(1);
    rig.finish(1);
    co_await first.join();
    // Closed from outside with nothing running, as if the process had gone; the next "a" must get
    // a second worker.
    rig.spawner->spawned[0]->closed = true;
    auto second = rig.start(rig.request("a"));
    co_await rig.started(2);
    EXPECT_EQ(rig.spawner->spawned.size(), 2u);
    // Aborting drops the caller but not the run, which is still open on its worker. Its result
    // then has nobody to go to, and that is what gets logged.
    second.abort();
    co_await until([&] { return second.is_finished(); });
    rig.finish(2);
    // Gives the run time to try its send and log the failure before the runtime goes away.
    co_await tavmir_async::sleep(10ms);
  }());
  bool unsent = false;
  for (const auto& line : log.records()) unsent |= line.message == "Failed to send result to request: sample";
  EXPECT_TRUE(unsent);
}

// Time moves by the test's hand: only runs asked for as stall-limited are ended, and only
// once their worker has shown no activity for the limit.
TEST(ScopedWorker, AStallLimitedRunWithoutProgressIsAnsweredAndItsWorkerEnded) {
  tavmir_test_log::Capture log;
  block_on([]() -> Task<void> {
    // Held through a shared pointer because the clock function is handed to the scoped worker:
    // both then see each later move.
    auto offset = std::make_shared<tavmir_async::Duration>(tavmir_async::Duration::zero());
    auto now = [offset] { return tavmir_async::Clock::now() + *offset; };
    Rig rig(8, [&](Options& o) {
      o.now = now;
      o.stall_check_period = 10ms;
      o.idle_limit = std::chrono::hours(24);  // the moved clock drops no idle worker
    });
    auto limited = tavmir_async::spawn(rig.worker->execute_with(rig.request("a"), {.stall_limited = true}));
    auto plain = rig.start(rig.request("b"));
    co_await rig.started(2);
    // Refers to the worker, not to the vector's element, so it stays valid when a later spawn
    // makes the vector grow.
    auto& stuck = *rig.spawner->spawned[0];
    *offset += 40s;
    // Activity is set at 40 s. At 80 s only 40 s have passed since, under the limit of 60, though
    // the run itself is older; at 110 s the gap is 70 and the run is ended.
    stuck.progressed(now());  // an update: the limit counts from here
    *offset += 40s;
    co_await tavmir_async::sleep(50ms);
    EXPECT_FALSE(limited.is_finished());
    EXPECT_FALSE(stuck.terminated);

    *offset += 30s;
    co_await until([&] { return limited.is_finished(); });
    EXPECT_TRUE(stuck.terminated);
    // terminate has already erased request 1 from running, so an unconditional finish would throw.
    if (!limited.is_finished()) rig.finish(1);
    auto outcome = co_await limited.join();
    auto* err = std::get_if<TaskOutcome::Err>(&outcome.value);
    auto* other = err != nullptr ? std::get_if<TaskError::Other>(&err->value.value) : nullptr;
    // The caller gets the stall message, not the Crashed that terminate sends to the scripted run.
    // Any other outcome compares as an empty string, so the check fails without following a null
    // pointer.
    EXPECT_EQ(other != nullptr ? other->value : "", "Task made no progress within 60 s");
    co_await tavmir_async::sleep(50ms);
    EXPECT_FALSE(plain.is_finished());  // not limited: it runs as long as it takes
    EXPECT_FALSE(rig.spawner->spawned[1]->terminated);

    // The ended worker takes nothing more: the next request of its affinity gets a new one.
    auto next = tavmir_async::spawn(rig.worker->execute_with(rig.request("a"), {.stall_limited = true}));
    co_await rig.started(3);
    EXPECT_EQ(rig.spawner->spawned.size(), 3u);
    rig.finish(2);
    rig.finish(3);
    EXPECT_TRUE(std::holds_alternative<TaskOutcome::Ok>((co_await next.join()).value));
    co_await plain.join();
  }());
  bool warned = false;
  for (const auto& line : log.records()) {
    // Only the end is compared, up to the worker's label, which names the affinity "a" and so the
    // stalled worker rather than that of "b".
    warned |= line.message.ends_with("made no progress within 60 s: ending task worker [Scripted a]");
  }
  EXPECT_TRUE(warned);
}

}  // namespace scoped_worker_test

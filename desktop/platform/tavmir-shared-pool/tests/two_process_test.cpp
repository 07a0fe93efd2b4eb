// The pool across real processes (tests/pool_helper.cpp plays the other side): a consumer or
// a producer killed while it works, another local user, a producer that reuses buffers as
// fast as it can, and the sweep of what sessions whose runtime folder is gone left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_shared_pool/sweep.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/shm.hpp"

namespace tavmir_shared_pool_tests {

using tavmir_test_support::ManualClock;
using tavmir_test_support::PoolTest;
using tavmir_test_support::objects_of;
using tavmir_test_support::make_object;
namespace two_process_test {

using namespace std::chrono_literals;
using tavmir_shared_pool::ConsumerPool;
using tavmir_shared_pool::SharedBufferRef;
using tavmir_shared_pool::SharedPool;
using tavmir_shared_pool::SharedPoolConfig;
using tavmir_test_support::Child;

using tavmir_test_support::error_of;

Child helper(std::vector<std::string> args, const tavmir_test_support::EnvChanges& env = {}) {
  args.insert(args.begin(), TAVMIR_POOL_HELPER);
  return Child(args, env);
}

// The references a producer child announced so far.
std::vector<SharedBufferRef> refs_in(const std::string& out) {
  std::vector<SharedBufferRef> refs;
  for (const auto& line : tavmir_test_support::lines_of(out)) {
    if (line.starts_with("ref ")) refs.push_back(tavmir_serde::json_reader::from_str<SharedBufferRef>(line.substr(4)));
  }
  return refs;
}

using TwoProcessTest = PoolTest;

TEST_F(TwoProcessTest, AConsumerKilledHoldingAViewFreesTheBuffer) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-dev", 100}, clock.clock());
  track(pool.scope());
  SharedBufferRef ref;
  { ref = pool.allocate(64).ref(); }
  Child consumer = helper({"hold", tavmir_serde::to_text(ref)});
  ASSERT_TRUE(consumer.wait_for_out("held\n")) << consumer.out() << consumer.err();

  clock.advance(1s);
  auto skipped = pool.allocate(64);
  EXPECT_EQ(skipped.ref().index, 1u);
  ConsumerPool here;
  EXPECT_EQ(error_of([&] { here.open(ref); }), "Consumer lock is already held by another process");
  EXPECT_EQ(here.entries(), 0u);

  consumer.kill(SIGKILL);
  EXPECT_EQ(consumer.wait().signal, SIGKILL);
  auto reused = pool.allocate(64);
  EXPECT_EQ(reused.ref(), (SharedBufferRef{pool.scope(), tavmir_shared_pool::size_class(64), 0, 1}));
}

TEST_F(TwoProcessTest, AProducerKilledMidWriteLeavesViewsAndIsSwept) {
  Child producer = helper({"produce", "playback-dev", "4092"});  // a whole class
  ASSERT_TRUE(producer.wait_for_out("writing\n")) << producer.out() << producer.err();
  const auto refs = refs_in(producer.out());
  ASSERT_EQ(refs.size(), 2u);
  const std::string scope = refs[0].scope;
  track(scope);

  ConsumerPool consumer;
  auto view = consumer.open(refs[0]);
  ASSERT_TRUE(view);
  producer.kill(SIGKILL);
  producer.wait();
  EXPECT_EQ(objects_of(scope).size(), 2u);  // a killed pool unlinks nothing itself

  consumer.collect_garbage();
  EXPECT_EQ(objects_of(scope), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(locks() / ("tavmir-pool-" + scope + ".lock")));
  EXPECT_FALSE(consumer.open(refs[1]));
  const auto payload = tavmir_test_support::payload_of(*view);
  EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [](auto b) { return b == 0xA1; }));
}

// A memfd pool's buffers, read in another process: a killed producer leaves the views
// whole and nothing at all behind, neither in /dev/shm nor in the runtime folder.
TEST_F(TwoProcessTest, AKilledMemfdProducerLeavesViewsAndNothingBehind) {
  Child producer = helper({"produce", "capture-dev", "4092", "memfd"});
  ASSERT_TRUE(producer.wait_for_out("writing\n")) << producer.out() << producer.err();
  const auto refs = refs_in(producer.out());
  ASSERT_EQ(refs.size(), 2u);
  const std::string scope = refs[0].scope;
  track(scope);
  EXPECT_TRUE(scope.ends_with("-p" + std::to_string(producer.pid()))) << scope;

  ConsumerPool consumer;
  auto view = consumer.open(refs[0]);
  ASSERT_TRUE(view);
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/tavmir-shared-pool-" + refs[0].buffer_id()));
  producer.kill(SIGKILL);
  producer.wait();
  consumer.collect_garbage();
  EXPECT_FALSE(std::filesystem::exists(locks() / ("tavmir-pool-" + scope + ".lock")));
  EXPECT_FALSE(consumer.open(refs[1]));
  const auto payload = tavmir_test_support::payload_of(*view);
  EXPECT_TRUE(std::all_of(payload.begin(), payload.end(), [](auto b) { return b == 0xA1; }));
}

TEST_F(TwoProcessTest, AnotherUsersObjectsAreNeitherReadNorOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user (nobody)";
  // A packet that names an object another user made first.
  const std::string fake = "capture-dev-00000000000000000000000000000bad";
  track(fake);
  Child squat = helper({"squat", "tavmir-shared-pool-" + fake + "_64_0", "68"});
  ASSERT_EQ(squat.wait().exit_code, 0) << squat.out();
  {
    tavmir_test_log::Capture capture;
    ConsumerPool consumer;
    EXPECT_FALSE(consumer.open(SharedBufferRef{fake, 64, 0, 0}));
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Failed to open shared memory: Shared memory mapping tavmir-shared-pool-" + fake +
                            "_64_0 is not this user's private object of 68 bytes"),
              messages.end());
  }
  ::shm_unlink(("/tavmir-shared-pool-" + fake + "_64_0").c_str());

  // The next name of a live pool, taken by someone who saw the pool's first one.
  SharedPool pool(SharedPoolConfig{"capture-dev"});
  track(pool.scope());
  auto first = pool.allocate(64);
  Child next = helper({"squat-next", pool.scope()});
  ASSERT_EQ(next.wait().exit_code, 0) << next.out();
  EXPECT_EQ(error_of([&] { pool.allocate(64); }), "Shared memory mapping already exists");
  ::shm_unlink(("/tavmir-shared-pool-" + pool.scope() + "_4092_1").c_str());
}

TEST_F(TwoProcessTest, UnderReuseWithoutDelayEveryViewShowsItsFrame) {
  constexpr std::size_t kRefs = 5000;
  Child producer = helper({"stress", "65532"});  // a whole class
  ConsumerPool consumer;
  std::size_t seen = 0, views = 0, gone = 0, busy = 0, wrong = 0;
  std::size_t consumed = 0;  // bytes of the output already read
  const bool done = producer.wait_until(
      [&](const std::string& out, const std::string&) {
        for (std::size_t nl; seen < kRefs && (nl = out.find('\n', consumed)) != std::string::npos; consumed = nl + 1) {
          const std::string line = out.substr(consumed, nl - consumed);
          if (!line.starts_with("ref ")) continue;
          const auto ref = tavmir_serde::json_reader::from_str<SharedBufferRef>(line.substr(4, line.find(' ', 4) - 4));
          if (seen++ == 0) track(ref.scope);
          try {
            auto view = consumer.open(ref);
            if (!view) {
              ++gone;
              continue;
            }
            ++views;
            const auto fill = static_cast<std::uint8_t>(ref.index * 31 + ref.version);
            if (tavmir_test_support::payload_of(*view) != std::vector<std::uint8_t>(ref.size, fill)) ++wrong;
          } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Consumer lock is already held by another process");
            ++busy;
          }
        }
        return seen >= kRefs;
      },
      30s);
  producer.close_stdin();
  producer.wait();
  ASSERT_TRUE(done) << producer.err();
  EXPECT_EQ(wrong, 0u) << views << " views, " << gone << " gone, " << busy << " busy";
  EXPECT_GT(views, 0u) << gone << " gone, " << busy << " busy";
  consumer.collect_garbage();
}

// Sets the object's last change an hour back: what a session that ended long ago leaves.
void age(const std::string& name) {
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, ("/dev/shm/" + name).c_str(), times, 0), 0) << name;
}

// Objects of sessions whose runtime folder is gone are swept whatever folder they came from;
// what a live process owns, has open or has mapped stays, and so do new objects and another
// user's.
TEST_F(TwoProcessTest, OrphansOfAnyRuntimeFolderAreSweptAndNothingInUse) {
  const auto elsewhere = [&](const std::string& folder) {
    std::filesystem::create_directories(dir_ / folder);
    return tavmir_test_support::EnvChanges{{"XDG_RUNTIME_DIR", (dir_ / folder).string()}};
  };
  const auto name_of = [](const SharedBufferRef& ref) { return "tavmir-shared-pool-" + ref.buffer_id(); };
  // A pool killed in a session whose runtime folder then went (a logout).
  Child killed = helper({"pool", "capture-dev", "64"}, elsewhere("gone"));
  ASSERT_TRUE(killed.wait_for_out("\n")) << killed.err();
  const auto dead = refs_in(killed.out()).at(0);
  track(dead.scope);
  killed.kill(SIGKILL);
  killed.wait();
  std::filesystem::remove_all(dir_ / "gone");
  // A pool that lives in another session.
  Child live = helper({"pool", "playback-dev", "64"}, elsewhere("other"));
  ASSERT_TRUE(live.wait_for_out("\n")) << live.err();
  const auto living = refs_in(live.out()).at(0);
  track(living.scope);
  // Objects no pool owns that this process has open, or mapped only; and one just made.
  const std::string base = "player-dev-" + std::to_string(::getpid());
  const std::string opened = "tavmir-shared-pool-" + base + "opened_64_0";
  const std::string mapped = "tavmir-shared-pool-" + base + "mapped_64_0";
  const std::string fresh = "tavmir-shared-pool-" + base + "fresh_64_0";
  for (const auto& name : {opened, mapped, fresh}) make_object(name, 68);
  const int open_fd = ::open(("/dev/shm/" + opened).c_str(), O_RDONLY | O_CLOEXEC);
  const int map_fd = ::open(("/dev/shm/" + mapped).c_str(), O_RDONLY | O_CLOEXEC);
  void* mapping = ::mmap(nullptr, 68, PROT_READ, MAP_SHARED, map_fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  ::close(map_fd);
  for (const auto& name : {name_of(dead), name_of(living), opened, mapped}) age(name);
  std::string strangers;
  if (::geteuid() == 0) {
    strangers = "tavmir-shared-pool-" + base + "nobody_64_0";
    Child squat = helper({"squat", strangers, "68"});
    ASSERT_EQ(squat.wait().exit_code, 0) << squat.out();
    age(strangers);
  }

  tavmir_test_log::Capture capture;
  EXPECT_GE(tavmir_shared_pool::sweep_orphaned_pools(), 1u);
  EXPECT_EQ(objects_of(dead.scope), std::vector<std::string>{});
  EXPECT_EQ(objects_of(living.scope), std::vector<std::string>{name_of(living)});
  for (const auto& name : {opened, mapped, fresh, strangers}) {
    if (!name.empty()) {
      EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + name)) << name;
    }
  }
  // The live pool still hands its buffer out to consumers.
  ConsumerPool consumer;
  EXPECT_TRUE(consumer.open(living));

  live.close_stdin();
  live.wait();
  ::munmap(mapping, 68);
  ::close(open_fd);
  for (const auto& name : {opened, mapped, fresh, strangers}) {
    if (!name.empty()) ::shm_unlink(("/" + name).c_str());
  }
}

// A sweeper that cannot look into this user's other processes (it runs in a user namespace
// of its own, as a sandbox does) cannot tell what they hold: it sweeps nothing, rather than
// the buffers of a pool that lives.
TEST_F(TwoProcessTest, ASweeperBlindToThisUsersProcessesSweepsNothing) {
  if (tavmir_test_support::run({"unshare", "-r", "true"}).exit_code != 0) {
    GTEST_SKIP() << "no user namespace can be made here";
  }
  const auto folder = [&](const std::string& name) {
    std::filesystem::create_directories(dir_ / name);
    return tavmir_test_support::EnvChanges{{"XDG_RUNTIME_DIR", (dir_ / name).string()}};
  };
  Child live = helper({"pool", "capture-dev", "64"}, folder("live"));
  ASSERT_TRUE(live.wait_for_out("\n")) << live.err();
  const auto living = refs_in(live.out()).at(0);
  track(living.scope);
  const std::string name = "tavmir-shared-pool-" + living.buffer_id();
  age(name);
  Child blind({"unshare", "-r", TAVMIR_POOL_HELPER, "sweep-orphans"}, folder("sandbox"));
  EXPECT_EQ(blind.wait().exit_code, 0) << blind.err();
  EXPECT_EQ(blind.out(), "removed 0\n") << blind.err();
  EXPECT_EQ(objects_of(living.scope), std::vector<std::string>{name});
  // Where it can look, the same sweep keeps the live pool's buffer too.
  Child seeing = helper({"sweep-orphans"}, folder("sandbox"));
  EXPECT_EQ(seeing.wait().exit_code, 0) << seeing.err();
  EXPECT_EQ(objects_of(living.scope), std::vector<std::string>{name});
  live.close_stdin();
  live.wait();
}

}  // namespace two_process_test
}  // namespace tavmir_shared_pool_tests

// The pool across real processes (tests/pool_helper.cpp plays the other side): a consumer or
// a producer killed while it works, another local user, and a producer that reuses buffers
// as fast as it can.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "tavmir_serde/json.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/errors.hpp"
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

Child helper(std::vector<std::string> args) {
  args.insert(args.begin(), TAVMIR_POOL_HELPER);
  return Child(args);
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
  EXPECT_EQ(reused.ref(), (SharedBufferRef{pool.scope(), 64, 0, 1}));
}

TEST_F(TwoProcessTest, AProducerKilledMidWriteLeavesViewsAndIsSwept) {
  Child producer = helper({"produce", "playback-dev", "4096"});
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
  ::shm_unlink(("/tavmir-shared-pool-" + pool.scope() + "_64_1").c_str());
}

TEST_F(TwoProcessTest, UnderReuseWithoutDelayEveryViewShowsItsFrame) {
  constexpr std::size_t kRefs = 5000;
  Child producer = helper({"stress", "65536"});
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
            const auto bytes = tavmir_test_support::payload_of(*view);
            if (!std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == fill; })) ++wrong;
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

}  // namespace two_process_test
}  // namespace tavmir_shared_pool_tests

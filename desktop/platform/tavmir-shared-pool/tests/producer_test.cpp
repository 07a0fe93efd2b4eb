// The producer side: scopes and names, indexes and versions by size class, the delay and the
// consumer lock before reuse (for shared buffers only, where the pool says so), the end of a
// pool, and the sweep of dead pools.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_test_support/shm.hpp"
#include "tavmir_named_lock/named_lock.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_shared_pool/sweep.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"

namespace tavmir_shared_pool_tests {

using tavmir_test_support::ManualClock;
using tavmir_test_support::PoolTest;
using tavmir_test_support::objects_of;
using tavmir_test_support::make_object;
namespace producer_test {

using namespace std::chrono_literals;
using tavmir_shared_pool::ConsumerPool;
using tavmir_shared_pool::SharedBuffer;
using tavmir_shared_pool::SharedBufferRef;
using tavmir_shared_pool::SharedPool;
using tavmir_shared_pool::SharedPoolConfig;

using tavmir_test_support::error_of;

std::uint32_t header_of(const std::string& name) {
  std::ifstream in("/dev/shm/" + name, std::ios::binary);
  std::uint8_t b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
}

std::string name_of(const SharedBufferRef& ref) { return "tavmir-shared-pool-" + ref.buffer_id(); }

// Whether `done` holds within a few seconds of waiting for it.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

using ProducerTest = PoolTest;

TEST_F(ProducerTest, ScopesAreCheckedAtTheFirstAllocation) {
  struct Case {
    std::string scope;
    std::uint64_t size;
    std::string error;
  };
  const Case cases[] = {
      {"a:b", 10, "Scope cannot contain ':'"},
      {"a_b", 10, "Scope cannot contain '_'"},
      {"a_b:c", 10, "Scope cannot contain ':'"},
      {"capture-dev", 0, "Size must be greater than 0"},
  };
  for (const auto& c : cases) {
    SharedPool pool(SharedPoolConfig{c.scope});
    EXPECT_EQ(error_of([&] { pool.allocate(c.size); }), c.error) << c.scope;
    EXPECT_EQ(error_of([&] { pool.allocate(c.size); }), c.error) << c.scope;  // every allocation
  }
  EXPECT_EQ(SharedBufferRef::create("", 1, 2, 3).buffer_id(), "_1_2");

  SharedPool pool(SharedPoolConfig{"capture-dev"});
  track(pool.scope());
  EXPECT_TRUE(std::regex_match(pool.scope(), std::regex("capture-dev-[0-9a-f]{32}"))) << pool.scope();
  EXPECT_NE(SharedPool(SharedPoolConfig{"capture-dev"}).scope(), pool.scope());
  auto buffer = pool.allocate(100);
  const std::string name = "tavmir-shared-pool-" + pool.scope() + "_4092_0";
  EXPECT_EQ(objects_of(pool.scope()), std::vector<std::string>{name});
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Whatever sizes are asked for, a few classes: a page, then four an octave.
TEST_F(ProducerTest, SizesAreRoundedUpToFewClasses) {
  using tavmir_shared_pool::size_class;
  const std::pair<std::uint64_t, std::uint64_t> classes[] = {
      {1, 4092},          {8, 4092},       {1760, 4092},     {4092, 4092},     {4093, 8188},
      {8188, 8188},       {8189, 12284},   {16380, 16380},   {16381, 20476},   {1920 * 1080 * 4, 8388604},
      {3110400, 3145724},  // 1080p NV12
  };
  for (const auto& [size, expected] : classes) EXPECT_EQ(size_class(size), expected) << size;
  // Never more than a page or a quarter over: the 221 sizes of 8 to 1 760 bytes of a
  // monitor's fragments fall in one class, every size up to 64 KiB in 13.
  std::set<std::uint64_t> used;
  for (std::uint64_t size = 1; size <= 65536; ++size) {
    const std::uint64_t c = size_class(size);
    ASSERT_GE(c, size);
    ASSERT_LE(c + 4, std::max((size + 4) * 5 / 4, (size + 4 + 4095) / 4096 * 4096)) << size;
    used.insert(c);
  }
  EXPECT_EQ(used.size(), 13u);
}

TEST_F(ProducerTest, IndexesAndVersionsBySizeClass) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-dev", 100}, clock.clock());
  track(pool.scope());
  auto first = pool.allocate(100);
  auto second = pool.allocate(100);
  auto same_class = pool.allocate(101);
  auto other = pool.allocate(5000);
  EXPECT_EQ(first.ref(), (SharedBufferRef{pool.scope(), 4092, 0, 0}));
  EXPECT_EQ(second.ref(), (SharedBufferRef{pool.scope(), 4092, 1, 0}));
  EXPECT_EQ(same_class.ref(), (SharedBufferRef{pool.scope(), 4092, 2, 0}));
  EXPECT_EQ(other.ref(), (SharedBufferRef{pool.scope(), 8188, 0, 0}));
  EXPECT_EQ(first.as_slice().size(), 100u);  // what was asked for
  EXPECT_EQ(same_class.as_mut_slice().size(), 101u);
  first.as_mut_slice()[99] = 42;

  { auto back = std::move(first); }
  clock.advance(99ms);  // back, but within the delay: a new buffer
  auto third = pool.allocate(100);
  EXPECT_EQ(third.ref().index, 3u);
  clock.advance(1ms);  // the delay has passed: reused for any size of its class, with its next version
  auto reused = pool.allocate(3000);
  EXPECT_EQ(reused.ref(), (SharedBufferRef{pool.scope(), 4092, 0, 1}));
  EXPECT_EQ(header_of(name_of(reused.ref())), 1u);
  EXPECT_EQ(reused.as_slice().size(), 3000u);
  EXPECT_EQ(reused.as_slice()[99], 42);  // not cleared
  EXPECT_EQ(objects_of(pool.scope()).size(), 5u);
}

// Another process may write a buffer's payload through its object (the X server through
// MIT-SHM): the descriptor is the object's, whose whole size it is told, and what is written
// at the payload's offset is the payload, the header left as it was.
TEST_F(ProducerTest, APayloadWrittenThroughTheBuffersObjectIsThePayload) {
  for (bool memfd : {false, true}) {
    SCOPED_TRACE(memfd ? "memfd" : "/dev/shm");
    SharedPoolConfig config{"capture-dev"};
    config.memfd = memfd;
    SharedPool pool(config);
    track(pool.scope());
    auto buffer = pool.allocate(100);
    struct stat st {};
    ASSERT_EQ(::fstat(buffer.descriptor(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), buffer.object_size());
    EXPECT_EQ(buffer.object_size(), buffer.ref().size + SharedBuffer::payload_offset());
    const char text[] = "written elsewhere";
    ASSERT_EQ(::pwrite(buffer.descriptor(), text, sizeof text, static_cast<off_t>(SharedBuffer::payload_offset())),
              static_cast<ssize_t>(sizeof text));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.as_slice().data())), text);
    std::uint8_t header[4] = {1, 1, 1, 1};
    ASSERT_EQ(::pread(buffer.descriptor(), header, 4, 0), 4);
    EXPECT_EQ(header[0] | header[1] | header[2] | header[3], 0) << "the version stays 0";
  }
}

// A frame decoded early and sent late (it waited in a lane while playback was paused): its
// consumer gets the whole delay from when the producer let go of it, not from its hand-out.
TEST_F(ProducerTest, TheDelayRunsFromTheBuffersReturn) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"player-dev", 1000}, clock.clock());
  track(pool.scope());
  {
    auto held = pool.allocate(64);
    clock.advance(1500ms);
  }
  EXPECT_EQ(pool.allocate(64).ref().index, 1u) << "handed out again as soon as it came back";
  clock.advance(999ms);
  EXPECT_EQ(pool.allocate(64).ref().index, 2u);
  clock.advance(1ms);
  EXPECT_EQ(pool.allocate(64).ref().index, 0u);
}

// A pool that delays only what it shared hands a buffer that never left this process out
// again as soon as it comes back, with its next version: a reference to it that a consumer
// could have met only by guessing finds nothing. A shared one waits out the delay, and so
// does every buffer of a pool that delays all.
TEST_F(ProducerTest, OnlySharedBuffersWaitOutTheDelayWhereThePoolSaysSo) {
  struct Case {
    std::string what;
    bool delay_shared_only;
    bool memfd;
    bool shared;
    bool at_once;  // handed out again before the delay is over
  };
  const Case cases[] = {
      {"kept here, shared-only pool", true, false, false, true},
      {"kept here, shared-only memfd pool", true, true, false, true},
      {"shared, shared-only pool", true, false, true, false},
      {"shared, shared-only memfd pool", true, true, true, false},
      {"kept here, pool that delays all", false, false, false, false},
      {"shared, pool that delays all", false, true, true, false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    SharedPoolConfig config{"capture-dev", 100};
    config.memfd = c.memfd;
    config.delay_shared_only = c.delay_shared_only;
    SharedPool pool(config, clock.clock());
    track(pool.scope());
    ConsumerPool consumer(clock.clock());
    SharedBufferRef first;
    {
      auto buffer = pool.allocate(64);
      std::fill(buffer.as_mut_slice().begin(), buffer.as_mut_slice().end(), 7);
      first = c.shared ? buffer.share() : buffer.ref();
      EXPECT_EQ(first, buffer.ref()) << c.what;
      EXPECT_EQ(buffer.shared(), c.shared) << c.what;
      auto moved = std::move(buffer);  // the mark goes with the buffer
      EXPECT_EQ(moved.shared(), c.shared) << c.what;
    }
    auto next = pool.allocate(64);
    if (c.at_once) {
      EXPECT_EQ(next.ref(), (SharedBufferRef{pool.scope(), 4092, 0, 1})) << c.what;
      EXPECT_FALSE(consumer.open(first)) << c.what << ": the old version is gone";
      EXPECT_EQ(objects_of(pool.scope()).size(), 1u) << c.what;
    } else {
      EXPECT_EQ(next.ref().index, 1u) << c.what;
      // What was sent is still there for its consumer, who keeps it out of use past the delay.
      auto view = consumer.open(first);
      ASSERT_TRUE(view) << c.what;
      EXPECT_EQ(tavmir_test_support::payload_of(*view)[63], 7) << c.what;
      clock.advance(100ms);
      EXPECT_EQ(pool.allocate(64).ref().index, 2u) << c.what;
      view.reset();
      EXPECT_EQ(pool.allocate(64).ref(), (SharedBufferRef{pool.scope(), 4092, 0, 1})) << c.what;
    }
  }
}

// A buffer let go on one thread while its reference is on its way to a reader on another:
// the mark is set before share() returns it, so the buffer waits for its reader, while the
// buffers that were not sent go round at once.
TEST_F(ProducerTest, ABufferLetGoAsItsReferenceTravelsWaitsForItsReader) {
  constexpr int kFrames = 200, kSentEvery = 4;
  ManualClock clock;  // never moves: what was shared is never handed out again here
  SharedPoolConfig config{"capture-dev", 100};
  config.memfd = true;
  config.delay_shared_only = true;
  SharedPool pool(config, clock.clock());
  track(pool.scope());
  ConsumerPool consumer(clock.clock());
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<SharedBufferRef, std::uint8_t>> sent;
  bool finished = false;
  std::vector<std::string> faults;
  std::thread reader([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return finished || !sent.empty(); });
      if (sent.empty()) return;
      auto [ref, stamp] = sent.front();
      sent.pop_front();
      lock.unlock();
      auto view = consumer.open(ref);
      const auto payload = view ? tavmir_test_support::payload_of(*view) : std::vector<std::uint8_t>{};
      if (payload.size() < 64 || payload[0] != stamp || payload[63] != stamp) {
        std::lock_guard faulted(mutex);
        faults.push_back(ref.buffer_id() + (view ? " held another frame" : " was gone"));
      }
    }
  });
  for (int i = 0; i < kFrames; ++i) {
    auto buffer = pool.allocate(64);
    std::fill(buffer.as_mut_slice().begin(), buffer.as_mut_slice().end(), static_cast<std::uint8_t>(i));
    if (i % kSentEvery != 0) continue;  // encoded here only: back at once
    {
      std::lock_guard lock(mutex);
      sent.emplace_back(buffer.share(), static_cast<std::uint8_t>(i));
    }
    changed.notify_one();
  }  // each buffer goes here, racing its reader
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_one();
  reader.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_LE(objects_of(pool.scope()).size(), std::size_t{kFrames / kSentEvery + 1});
}

// A burst needs many buffers for a moment: those nobody takes for two seconds go back to the
// system, and their names are never given again (a consumer may still hold one of them).
TEST_F(ProducerTest, IdleBuffersGoBackAndTheirIndexesAreNotNamedAgain) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-dev", 100}, clock.clock());
  track(pool.scope());
  ConsumerPool consumer(clock.clock());
  std::optional<tavmir_shared_pool::SharedBufferView> held;
  {
    std::vector<SharedBuffer> burst;
    for (int i = 0; i < 40; ++i) burst.push_back(pool.allocate(static_cast<std::uint64_t>(8 + 8 * i)));
    std::fill(burst[0].as_mut_slice().begin(), burst[0].as_mut_slice().end(), 5);
    held = consumer.open(burst[0].ref());
    ASSERT_TRUE(held);
  }
  EXPECT_EQ(objects_of(pool.scope()).size(), 40u);
  // A steady stream afterwards, one buffer every 50 ms: what it needs stays, the rest goes
  // (on the pools' own thread, which looks every half second).
  for (int i = 0; i < 60; ++i) {
    clock.advance(50ms);
    auto buffer = pool.allocate(64);
  }
  EXPECT_TRUE(eventually([&] { return objects_of(pool.scope()).size() <= 3u; }));
  auto next = pool.allocate(64);
  EXPECT_GE(next.ref().index, 40u);
  // The consumer's view of a given-back buffer still reads what it held.
  EXPECT_EQ(tavmir_test_support::payload_of(*held)[0], 5);
}

// A source's peak stays in the pool only while the source asks for buffers now and then:
// one that stops asking (a paused camera, a window no longer painted) gives it back too.
TEST_F(ProducerTest, APoolNobodyAsksStillGivesBackItsIdleBuffers) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-dev", 100}, clock.clock());
  track(pool.scope());
  {
    std::vector<SharedBuffer> peak;
    for (int i = 0; i < 8; ++i) peak.push_back(pool.allocate(1 << 20));
  }
  clock.advance(1900ms);
  auto kept = pool.allocate(1 << 20);  // given back 1.9 s ago: handed out again, and so kept
  EXPECT_EQ(objects_of(pool.scope()).size(), 8u);
  clock.advance(100ms);
  EXPECT_TRUE(eventually([&] { return objects_of(pool.scope()).size() == 1u; }));
  EXPECT_EQ(objects_of(pool.scope()), std::vector<std::string>{name_of(kept.ref())});
}

// A source's kept buffers (its class's first by index) never go back idle while the keep
// lasts: fewer kept let the others go, and so does the keep's end. The pool tells what it
// gave back, so that whoever holds them elsewhere (the X server's segments) lets go too.
TEST_F(ProducerTest, KeptBuffersStayIdleUntilTheirKeepIsMadeSmallerOrEnds) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-dev", 100}, clock.clock());
  track(pool.scope());
  constexpr std::uint64_t kBytes = 1 << 20;
  const std::uint64_t size = tavmir_shared_pool::size_class(kBytes);
  auto keep = pool.keep(size, 2);
  auto other = pool.keep(size, 1);  // the counts of a class's keeps add up
  {
    std::vector<SharedBuffer> peak;
    for (int i = 0; i < 5; ++i) peak.push_back(pool.allocate(kBytes));
  }
  // The reaper unlinks the objects before it counts them given back: both are waited for.
  auto after_idle = [&](std::size_t left) {
    clock.advance(60s);
    return eventually([&] { return objects_of(pool.scope()).size() == left && pool.given_back() == 5 - left; });
  };
  EXPECT_EQ(pool.given_back(), 0u);
  ASSERT_TRUE(after_idle(3));
  EXPECT_EQ(pool.given_back(), 2u);
  for (std::uint64_t index = 0; index < 5; ++index) EXPECT_EQ(pool.holds(size, index), index < 3) << index;
  keep.set(1);
  ASSERT_TRUE(after_idle(2));
  EXPECT_TRUE(pool.holds(size, 1));
  EXPECT_FALSE(pool.holds(size, 2));
  { const auto ended = std::move(other); }
  ASSERT_TRUE(after_idle(1));
  EXPECT_TRUE(pool.holds(size, 0));
  keep = pool.keep(size, 0);
  ASSERT_TRUE(after_idle(0));
  EXPECT_EQ(pool.given_back(), 5u);
}

TEST_F(ProducerTest, AHeldConsumerLockKeepsABufferOutOfUse) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"playback-dev", 0}, clock.clock());
  track(pool.scope());
  SharedBufferRef ref;
  {
    auto buffer = pool.allocate(16);
    ref = buffer.ref();
  }
  // Another open file's lock, as a consumer elsewhere holds it.
  const int fd = ::open(("/dev/shm/" + name_of(ref)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  clock.advance(1s);
  auto skipped = pool.allocate(16);
  EXPECT_EQ(skipped.ref().index, 1u);
  EXPECT_EQ(header_of(name_of(ref)), 0u);  // untouched while held
  ::close(fd);
  { auto back = std::move(skipped); }
  auto reused = pool.allocate(16);
  EXPECT_EQ(reused.ref(), (SharedBufferRef{pool.scope(), 4092, 0, 1}));
}

TEST_F(ProducerTest, TheEndUnlinksTheNamesButViewsElsewhereStay) {
  ConsumerPool consumer;
  std::optional<tavmir_shared_pool::SharedBufferView> view;
  std::string scope;
  {
    SharedPool pool(SharedPoolConfig{"player-dev"});
    scope = pool.scope();
    track(scope);
    auto buffer = pool.allocate(8);
    std::fill(buffer.as_mut_slice().begin(), buffer.as_mut_slice().end(), 9);
    view = consumer.open(buffer.ref());
    ASSERT_TRUE(view);
    EXPECT_TRUE(std::filesystem::exists(locks() / ("tavmir-pool-" + scope + ".lock")));
  }
  EXPECT_EQ(objects_of(scope), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(locks() / ("tavmir-pool-" + scope + ".lock")));
  const auto payload = tavmir_test_support::payload_of(*view);
  EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 8), std::vector<std::uint8_t>(8, 9));
}

TEST_F(ProducerTest, DelayedDropWaitsForTheYoungestBuffer) {
  for (bool delay_drop : {true, false}) {
    tavmir_test_log::Capture capture;
    ManualClock clock;
    auto pool = std::make_optional<SharedPool>(SharedPoolConfig{"capture-dev", 300, delay_drop}, clock.clock());
    track(pool->scope());
    { auto buffer = pool->allocate(4); }
    clock.advance(100ms);
    const auto start = std::chrono::steady_clock::now();
    pool.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    const auto lines = capture.messages();
    const bool logged = std::count(lines.begin(), lines.end(), "Delaying shared memory drop for 200 ms") == 1;
    EXPECT_EQ(logged, delay_drop);
    if (delay_drop) {
      EXPECT_GE(took, 200ms);
    }
  }
}

TEST_F(ProducerTest, ANameTakenFirstIsNeverOpened) {
  SharedPool pool(SharedPoolConfig{"capture-dev"});
  track(pool.scope());
  auto first = pool.allocate(32);
  const std::string next = "tavmir-shared-pool-" + pool.scope() + "_4092_1";
  make_object(next, 4096);
  EXPECT_EQ(error_of([&] { pool.allocate(32); }), "Shared memory mapping already exists");
  ::shm_unlink(("/" + next).c_str());
  EXPECT_EQ(pool.allocate(32).ref().index, 1u);
}

TEST_F(ProducerTest, TheSweepTakesOnlyDeadPoolsOfThisRuntimeFolder) {
  SharedPool live(SharedPoolConfig{"capture-dev"});
  track(live.scope());
  auto held = live.allocate(8);
  // A pool that died without ending: its objects and its lock file, which nobody holds.
  const std::string dead = "capture-dev-dead0000000000000000000000000000";
  track(dead);
  make_object("tavmir-shared-pool-" + dead + "_8_0", 12);
  make_object("tavmir-shared-pool-" + dead + "_9_0", 13);
  { tavmir_named_lock::NamedLock lock("tavmir-pool-" + dead, false); }
  // A pool of another runtime folder: no lock file here, so it may live.
  const std::string elsewhere = "capture-dev-e1sewhere00000000000000000000000";
  make_object("tavmir-shared-pool-" + elsewhere + "_8_0", 12);

  EXPECT_EQ(tavmir_shared_pool::sweep_dead_pools(), 1u);
  EXPECT_EQ(objects_of(dead), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(locks() / ("tavmir-pool-" + dead + ".lock")));
  EXPECT_EQ(objects_of(live.scope()).size(), 1u);
  EXPECT_EQ(objects_of(elsewhere).size(), 1u);
  ::shm_unlink(("/tavmir-shared-pool-" + elsewhere + "_8_0").c_str());
}

}  // namespace producer_test
}  // namespace tavmir_shared_pool_tests

// The consumer side: views and their lock, the cache of mappings and its collection, and
// references that name nothing or something that is not ours.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavmir_test_support/shm.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_shared_pool/producer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/errors.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir_shared_pool_tests {

using tavmir_test_support::ManualClock;
using tavmir_test_support::PoolTest;
using tavmir_test_support::objects_of;
using tavmir_test_support::make_object;
using tavmir_test_support::payload_of;
namespace consumer_test {

using namespace std::chrono_literals;
using tavmir_shared_pool::ConsumerPool;
using tavmir_shared_pool::SharedBufferRef;
using tavmir_shared_pool::SharedPool;
using tavmir_shared_pool::SharedPoolConfig;

using tavmir_test_support::error_of;

std::vector<std::string> warnings(tavmir_test_log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.records()) {
    if (line.target == "tavmir_shared_pool::consumer::pool") out.push_back(line.message);
  }
  return out;
}

using ConsumerTest = PoolTest;

TEST_F(ConsumerTest, AViewHoldsTheBufferUntilItIsDropped) {
  ManualClock clock;
  SharedPool pool(SharedPoolConfig{"capture-dev", 0}, clock.clock());
  track(pool.scope());
  ConsumerPool consumer(clock.clock());
  SharedBufferRef ref;
  {
    auto buffer = pool.allocate(64);
    buffer.as_mut_slice()[0] = 7;
    ref = buffer.ref();
  }
  auto view = consumer.open(ref);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ref(), ref);
  const auto payload = payload_of(*view);
  EXPECT_EQ(payload.size(), tavmir_shared_pool::size_class(64));
  EXPECT_EQ(payload[0], 7);
  EXPECT_EQ(error_of([&] { consumer.open(ref); }), "Buffer " + ref.buffer_id() + " is already in use");
  EXPECT_EQ(pool.allocate(64).ref().index, 1u);  // the producer skips it

  // Dropped on another thread: the lock goes with it.
  std::thread([v = std::move(*view)]() mutable { auto gone = std::move(v); }).join();
  view.reset();
  auto reused = pool.allocate(64);
  EXPECT_EQ(reused.ref(), (SharedBufferRef{pool.scope(), tavmir_shared_pool::size_class(64), 0, 1}));
  // The reference to its former contents finds nothing now, and the cache forgets it.
  EXPECT_FALSE(consumer.open(ref));
  EXPECT_EQ(consumer.entries(), 0u);
  auto current = consumer.open(reused.ref());
  EXPECT_TRUE(current);
}

TEST_F(ConsumerTest, MappingsStayCachedForASecondAfterTheirLastView) {
  ManualClock clock;
  ConsumerPool consumer(clock.clock());
  SharedBufferRef ref;
  std::string scope;
  {
    SharedPool pool(SharedPoolConfig{"playback-dev"});
    scope = pool.scope();
    track(scope);
    auto buffer = pool.allocate(32);
    ref = buffer.ref();
    { auto view = consumer.open(ref); }
  }
  // The producer has ended and its name is gone: only the cached mapping still serves.
  EXPECT_EQ(objects_of(scope), std::vector<std::string>{});
  clock.advance(1000ms);
  consumer.collect_garbage();
  EXPECT_TRUE(consumer.open(ref));
  clock.advance(1001ms);
  consumer.collect_garbage();
  EXPECT_EQ(consumer.entries(), 0u);
  tavmir_test_log::Capture capture;
  EXPECT_FALSE(consumer.open(ref));
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"Failed to open shared memory: Failed to open shared memory mapping 2"});
}

TEST_F(ConsumerTest, AViewNeverGoesWithACollection) {
  ManualClock clock;
  ConsumerPool consumer(clock.clock());
  SharedPool pool(SharedPoolConfig{"playback-dev"});
  track(pool.scope());
  auto buffer = pool.allocate(32);
  auto view = consumer.open(buffer.ref());
  clock.advance(1h);
  consumer.collect_garbage();
  EXPECT_EQ(consumer.entries(), 1u);
  EXPECT_EQ(payload_of(*view).size(), tavmir_shared_pool::size_class(32));
}

// References come from packets: whatever they name, the answer is nothing and a warning.
TEST_F(ConsumerTest, ReferencesToNothingOrToWhatIsNotOursGiveNothing) {
  SharedPool pool(SharedPoolConfig{"capture-dev"});
  track(pool.scope());
  auto buffer = pool.allocate(100);
  const std::string scope = pool.scope();
  const std::string base = "/dev/shm/tavmir-shared-pool-";

  // Objects a same-user squatter or a stray file could leave under names we might be sent.
  make_object("tavmir-shared-pool-" + scope + "_200_0", 50);            // smaller than named
  make_object("tavmir-shared-pool-" + scope + "_300_0", 304, 0640);     // readable by the group
  ASSERT_EQ(::mkfifo((base + scope + "_400_0").c_str(), 0600), 0);     // a FIFO
  ASSERT_EQ(::symlink((base + scope + "_100_0").c_str(), (base + scope + "_500_0").c_str()), 0);

  struct Case {
    SharedBufferRef ref;
    std::string warning;
  };
  const std::string not_ours = "Failed to open shared memory: Shared memory mapping tavmir-shared-pool-";
  const Case cases[] = {
      {{scope, 0, 0, 0}, "Failed to open shared memory: Size must be greater than 0"},
      {{scope, 100, 7, 0}, "Failed to open shared memory: Failed to open shared memory mapping 2"},
      {{scope, 101, 0, 0}, "Failed to open shared memory: Failed to open shared memory mapping 2"},
      {{"../../etc/passwd#", 100, 0, 0}, "Failed to open shared memory: Invalid shared buffer scope"},
      {{scope + "_100", 0xFFFFFFFFFFFFFFFF, 0, 0}, "Failed to open shared memory: Invalid shared buffer scope"},
      {{scope, 0xFFFFFFFFFFFFFFFF, 0, 0}, "Failed to open shared memory: Size is too large"},
      {{scope, 200, 0, 0}, not_ours + scope + "_200_0 is not this user's private object of 204 bytes"},
      {{scope, 300, 0, 0}, not_ours + scope + "_300_0 is not this user's private object of 304 bytes"},
      {{scope, 400, 0, 0}, not_ours + scope + "_400_0 is not this user's private object of 404 bytes"},
      {{scope, 500, 0, 0}, "Failed to open shared memory: Failed to open shared memory mapping 40"},  // ELOOP
  };
  ConsumerPool consumer;
  for (const auto& c : cases) {
    tavmir_test_log::Capture capture;
    EXPECT_FALSE(consumer.open(c.ref)) << c.ref.buffer_id();
    EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning}) << c.ref.buffer_id();
  }
  EXPECT_EQ(consumer.entries(), 0u);
  for (const char* id : {"_200_0", "_300_0", "_400_0", "_500_0"}) ::unlink((base + scope + id).c_str());
}

// The descriptor of this process that links to the memfd `name`; -1 without.
int memfd_of(const std::string& name) {
  const std::string held = "/memfd:" + name + " (deleted)";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == held) return std::stoi(entry.path().filename());
  }
  return -1;
}

// A memfd pool's buffers lie nowhere in /dev/shm, whatever its size: the consumer reopens its
// producer's descriptor of the buffer's name (here this process's own), holds its lock
// through its own open file, and reads it from there; a buffer shrunk under its reader is
// BufferShrank. A reference to anything else its producer holds gives nothing.
TEST_F(ConsumerTest, AMemfdPoolsBuffersAreReadFromTheirProducersDescriptor) {
  ManualClock clock;
  SharedPoolConfig config{"capture-dev", 0};
  config.memfd = true;
  SharedPool pool(config, clock.clock());
  track(pool.scope());
  EXPECT_TRUE(pool.scope().ends_with("-p" + std::to_string(::getpid()))) << pool.scope();
  ConsumerPool consumer(clock.clock());
  SharedBufferRef ref;
  {
    auto buffer = pool.allocate(5000);
    std::fill(buffer.as_mut_slice().begin(), buffer.as_mut_slice().end(), 0x5A);
    ref = buffer.ref();
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/tavmir-shared-pool-" + ref.buffer_id()));
    EXPECT_EQ(objects_of(pool.scope()), std::vector<std::string>{"tavmir-shared-pool-" + ref.buffer_id()});
  }
  std::optional<tavmir_shared_pool::SharedBufferView> view = consumer.open(ref);
  ASSERT_TRUE(view);
  const auto payload = payload_of(*view);
  EXPECT_TRUE(std::all_of(payload.begin(), payload.begin() + 5000, [](auto b) { return b == 0x5A; }));
  EXPECT_EQ(pool.allocate(5000).ref().index, 1u);  // its lock keeps it out of use
  view.reset();
  auto again = pool.allocate(5000);
  EXPECT_EQ(again.ref(), (SharedBufferRef{pool.scope(), ref.size, 0, 1}));
  EXPECT_FALSE(consumer.open(ref));
  view = consumer.open(again.ref());
  ASSERT_TRUE(view);
  const int producers = memfd_of("tavmir-shared-pool-" + again.ref().buffer_id());
  ASSERT_GE(producers, 0);
  ASSERT_EQ(::ftruncate(producers, 64), 0);
  std::vector<std::uint8_t> out(100);
  EXPECT_THROW(view->read(1000, out), tavmir_shared_pool::BufferShrank);
  view.reset();

  // What else a producer may name: a file it holds under the buffer's name, a memfd of that
  // name that others may read, a process that is not there.
  const std::string other = pool.scope() + "_" + std::to_string(ref.size) + "_9";
  const std::filesystem::path file = dir_ / ("tavmir-shared-pool-" + other);
  tavmir_test_support::write_file(file, std::string(ref.size + 4, '\0'));
  const int stray = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int open_to_all = ::memfd_create(("tavmir-shared-pool-" + pool.scope() + "_" + std::to_string(ref.size) + "_8").c_str(), MFD_CLOEXEC);
  ASSERT_EQ(::ftruncate(open_to_all, static_cast<off_t>(ref.size + 4)), 0);
  const std::string absent_process = "capture-dev-00000000000000000000000000000bad-p4194305";
  const std::string not_ours = "Failed to open shared memory: Shared memory mapping tavmir-shared-pool-";
  const std::pair<SharedBufferRef, std::string> cases[] = {
      {{pool.scope(), ref.size, 9, 0}, "Failed to open shared memory: Failed to open shared memory mapping 2"},
      {{pool.scope(), ref.size, 8, 0},
       not_ours + pool.scope() + "_" + std::to_string(ref.size) + "_8 is not this user's private object of " +
           std::to_string(ref.size + 4) + " bytes"},
      {{absent_process, ref.size, 0, 0}, "Failed to open shared memory: Failed to open shared memory mapping 2"},
  };
  for (const auto& [bad, warning] : cases) {
    tavmir_test_log::Capture capture;
    EXPECT_FALSE(consumer.open(bad)) << bad.buffer_id();
    EXPECT_EQ(warnings(capture), std::vector<std::string>{warning}) << bad.buffer_id();
  }
  ::close(stray);
  ::close(open_to_all);
}

TEST_F(ConsumerTest, ALockHeldElsewhereFailsAndLeavesNothingCached) {
  SharedPool pool(SharedPoolConfig{"capture-dev"});
  track(pool.scope());
  auto buffer = pool.allocate(16);
  const int fd = ::open(("/dev/shm/tavmir-shared-pool-" + buffer.ref().buffer_id()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ConsumerPool consumer;
  EXPECT_EQ(error_of([&] { consumer.open(buffer.ref()); }), "Consumer lock is already held by another process");
  EXPECT_EQ(consumer.entries(), 0u);
  ::close(fd);
  EXPECT_TRUE(consumer.open(buffer.ref()));
}

// What one producer's scope and all scopes may hold open or cached is bounded: idle cached
// buffers are closed to make room, and a reference that still does not fit is refused, with
// a warning at most once a second that counts the refusals since the last.
TEST_F(ConsumerTest, WhatServicesMayHoldIsBounded) {
  using tavmir_shared_pool::BoundExceeded;
  using tavmir_shared_pool::SharedBufferView;
  ManualClock clock;
  ConsumerPool consumer(clock.clock());
  const std::string base = "playback-dev-" + std::to_string(::getpid()) + "bounds";
  std::vector<std::string> planted;
  // By hand and sparse, as a hostile service could: 32 MiB each that take no memory.
  auto plant = [&](const std::string& scope, std::uint64_t size, std::uint64_t index) {
    const SharedBufferRef ref{scope, size, index, 0};
    planted.push_back("tavmir-shared-pool-" + ref.buffer_id());
    make_object(planted.back(), static_cast<off_t>(size + 4));
    return ref;
  };
  std::vector<SharedBufferView> held;
  std::size_t refused = 0;
  auto hold = [&](const SharedBufferRef& ref) {
    try {
      auto view = consumer.open(ref);
      ASSERT_TRUE(view) << ref.buffer_id();
      held.push_back(std::move(*view));
    } catch (const BoundExceeded&) {
      ++refused;
    }
  };
  const std::string bounds = "one service may hold 64 buffers and 1073741824 bytes, all services 256 buffers and "
                             "2147483648 bytes";
  constexpr std::uint64_t k32MiB = std::uint64_t{32} << 20;
  {
    tavmir_test_log::Capture capture;
    const std::string big = base + "big";
    track(big);
    for (std::uint64_t i = 0; i < 40; ++i) hold(plant(big, k32MiB, i));
    EXPECT_EQ(held.size(), 32u);  // 1 GiB
    EXPECT_EQ(refused, 8u);
    // A whole buffer over what one service may hold is never opened.
    hold(SharedBufferRef{big, (std::uint64_t{1} << 30) + 1, 0, 0});
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"Dropped 1 shared buffers past the bounds, the last of " + big + ": " + bounds});
    // Let go, they stay cached; the next buffer closes the one let go longest ago.
    held.clear();
    clock.advance(1s);
    hold(SharedBufferRef{big, k32MiB, 39, 0});
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(consumer.entries(), 32u);
    // A second after the warning, the next says how many were refused since.
    hold(SharedBufferRef{big, (std::uint64_t{1} << 30) + 1, 0, 0});
    EXPECT_EQ(warnings(capture).back(), "Dropped 9 shared buffers past the bounds, the last of " + big + ": " + bounds);
    held.clear();
    consumer.collect_garbage();
    clock.advance(2s);
    consumer.collect_garbage();
    EXPECT_EQ(consumer.entries(), 0u);
  }
  // Buffers: 64 for one service, 256 for all.
  refused = 0;
  for (int scope = 0; scope < 5; ++scope) {
    const std::string small = base + "small" + std::to_string(scope);
    track(small);
    for (std::uint64_t i = 0; i < 65; ++i) hold(plant(small, 64, i));
  }
  EXPECT_EQ(held.size(), 256u);
  EXPECT_EQ(refused, 4u + 65u);
  held.clear();
  for (const auto& name : planted) ::shm_unlink(("/" + name).c_str());
}

}  // namespace consumer_test
}  // namespace tavmir_shared_pool_tests

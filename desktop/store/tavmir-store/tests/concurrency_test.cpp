// Many readers and one writer over the arrival-ordered locks, and subscribers that keep up
// or fall behind the update channel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "store_support.hpp"

namespace store_test {
namespace concurrency_test {

using namespace std::chrono_literals;
using manager::StoreManager;

// One command, two patches that belong together: a reader must never see one without the
// other.
GenericCommand pair_command(int k) {
  PlayerPatch player;
  player.time = k;
  return patches_command({font_size(k), GenericPatch{PatchKind::Player{player}, Scope::Player{}}}, std::nullopt);
}

// A state between two commands: both values from the same command, and the count to match.
bool whole(double font, double time, std::uint32_t sequence) {
  if (sequence == 0) return font == 16.0 && time == 0.0;
  return font == time && sequence == 2 * static_cast<std::uint32_t>(font);
}

tavmir_async::Task<void> write_pairs(StoreManager m, int count) {
  for (int k = 1; k <= count; ++k) {
    GenericCommand c = pair_command(k);
    co_await m.apply_command(std::move(c));
  }
}

// Lets the other tasks of the runtime run: a reader that finds the lock free never suspends.
tavmir_async::Task<void> yield() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

struct ReadCounts {
  int reads = 0;
  int torn = 0;
};

tavmir_async::Task<ReadCounts> snapshot_reader(view::View view, const std::atomic<bool>& done) {
  ReadCounts counts;
  while (!done.load()) {
    Store s = co_await view.read();
    ++counts.reads;
    if (!whole(s.root.teleprompter.font_size, s.root.player.time, s.patch_sequence)) ++counts.torn;
    co_await yield();
  }
  co_return counts;
}

tavmir_async::Task<ReadCounts> typed_reader(view::View view, const std::atomic<bool>& done) {
  ReadCounts counts;
  auto f = [](const Store& s) { return whole(s.root.teleprompter.font_size, s.root.player.time, s.patch_sequence); };
  while (!done.load()) {
    const bool ok = co_await view.read_with(f);
    ++counts.reads;
    if (!ok) ++counts.torn;
    co_await yield();
  }
  co_return counts;
}

TEST(StoreConcurrency, ReadersSeeOnlyWholeCommands) {
  auto m = test_manager();
  std::atomic<bool> done{false};
  std::vector<tavmir_async::JoinHandle<ReadCounts>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(runtime().spawn(i % 2 == 0 ? snapshot_reader(m.view(), done) : typed_reader(m.view(), done)));
  }
  constexpr int kCommands = 2000;
  auto writer = runtime().spawn(write_pairs(m, kCommands));
  writer.blocking_join();
  done = true;
  for (auto& r : readers) {
    ReadCounts counts = r.blocking_join();
    EXPECT_GT(counts.reads, 0);
    EXPECT_EQ(counts.torn, 0);
  }
  Store last = run(m.view().read());
  EXPECT_EQ(last.patch_sequence, 2u * kCommands);
  EXPECT_TRUE(whole(last.root.teleprompter.font_size, last.root.player.time, last.patch_sequence));
}

TEST(StoreConcurrency, ViewAfterAWaitingWriterSeesItsCommand) {
  auto m = test_manager();
  auto held = m.state().blocking_read();
  auto writer = runtime().spawn(m.apply_command(pair_command(1)));
  std::this_thread::sleep_for(20ms);
  auto view = runtime().spawn(m.view().read());
  std::this_thread::sleep_for(20ms);
  // The later reader queues behind the waiting writer instead of joining the held read.
  EXPECT_FALSE(writer.is_finished());
  EXPECT_FALSE(view.is_finished());
  EXPECT_FALSE(m.state().try_read().has_value());
  held.unlock();
  writer.blocking_join();
  EXPECT_EQ(view.blocking_join().patch_sequence, 2u);
}

TEST(StoreConcurrency, OnlyProjectCommandsTakeTheHistoriesLock) {
  auto m = test_manager();
  auto held = m.histories()->blocking_write();
  // An application-level command with grouping ids goes through while the histories are
  // held; a project command waits for them.
  auto app = runtime().spawn(m.apply_command(patches_command({font_size(20)}, Scope::Settings{}, 1, 1)));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!app.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(app.is_finished());
  app.blocking_join();
  auto project = runtime().spawn(m.apply_command(patches_command({font_size(21)}, project_scope("p"), 1, 1)));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(project.is_finished());
  held.unlock();
  project.blocking_join();
  EXPECT_EQ(run(m.view().read()).patch_sequence, 2u);
}

// Reads every update on a thread of its own, counting what it got and what it lost.
struct Follower {
  std::uint64_t records = 0;
  std::uint64_t lost_updates = 0;
  bool contiguous = true;
};

Follower follow(manager::UpdateReceiver rx) {
  Follower f;
  std::uint32_t expected = 0;  // 0: take the next record as it comes (after a loss)
  while (true) {
    try {
      auto update = rx.blocking_recv();
      for (const auto& r : *update.patch_records()) {
        if (expected != 0 && r.sequence != expected) f.contiguous = false;
        expected = r.sequence + 1;
        ++f.records;
      }
    } catch (const tavmir_async::Lagged& e) {
      f.lost_updates += e.missed();
      expected = 0;
    } catch (const tavmir_async::ChannelClosed&) {
      return f;
    }
  }
}

tavmir_async::Task<void> write_fonts(StoreManager m, int count) {
  for (int k = 1; k <= count; ++k) {
    GenericCommand c = patches_command({font_size(k)}, std::nullopt);
    co_await m.apply_command(std::move(c));
  }
}

TEST(StoreConcurrency, LaggingSubscriberLearnsHowManyUpdatesItLost) {
  constexpr int kCommands = 20000;  // one update each, more than the channel keeps
  std::optional<StoreManager> m(test_manager());
  std::optional<manager::UpdateReceiver> slow(m->subscribe());
  Follower reader;
  std::thread follower([&reader, rx = m->subscribe()]() mutable { reader = follow(std::move(rx)); });
  run(write_fonts(*m, kCommands));
  m.reset();  // the last copy of the manager: the channel ends after what it keeps
  follower.join();

  EXPECT_TRUE(reader.contiguous);
  EXPECT_EQ(reader.records + reader.lost_updates, static_cast<std::uint64_t>(kCommands));

  constexpr std::uint64_t kept = 16384;
  try {
    slow->try_recv();
    FAIL() << "no loss reported";
  } catch (const tavmir_async::Lagged& e) {
    EXPECT_EQ(e.missed(), kCommands - kept);
    EXPECT_STREQ(e.what(), ("channel lagged by " + std::to_string(kCommands - kept)).c_str());
  }
  // It goes on with the oldest update still kept.
  auto next = slow->try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->patch_records()->front().sequence, kCommands - kept + 1);
}

}  // namespace concurrency_test
}  // namespace store_test

/*
 * Exercises the bounded playback channel by itself: items tagged with a seek id go in at the
 * sender, and the tests check what the receiver hands back, what stays queued and when either end
 * throws. Each test makes its own channels, and the integers carried just tell the items apart.
 * The last test adds a runtime and a second thread, because there a send has to wait for room.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tavmir_async/runtime.hpp"
#include "tavmir_playback/channel.hpp"
#include "tavmir_test_support/errors.hpp"

namespace channel_test {

using tavmir_playback::SourceItem;
using tavmir_test_support::error_of;
using Item = SourceItem<int>;

// An end marker becomes -1, so that the sample is dereferenced for real items alone.
std::vector<int> values(const std::vector<Item>& items) {
  std::vector<int> out;
  for (const auto& item : items) out.push_back(item.is_eof() ? -1 : *item.sample);
  return out;
}

TEST(PlaybackChannel, PeekKeepsTheOldestItemCountedOnce) {
  auto [tx, rx] = tavmir_playback::bounded<int>(4);
  EXPECT_FALSE(rx.peek());
  EXPECT_EQ(rx.len(), 0u);
  tx.try_send(Item::of(0, 1));
  tx.try_send(Item::of(0, 2));
  // The peek moves item 1 out of the queue into the receiver's slot: len still counts 1 in the
  // slot and 1 queued, while capacity rises from 2 to 3.
  ASSERT_TRUE(rx.peek());
  EXPECT_EQ(rx.len(), 2u);
  // The slot frees its place in the queue.
  EXPECT_EQ(tx.capacity(), 3u);
  EXPECT_EQ(*rx.try_recv()->sample, 1);
  EXPECT_EQ(*rx.try_recv()->sample, 2);
  EXPECT_FALSE(rx.try_recv());
}

TEST(PlaybackChannel, SkipUntilStopsAtTheFirstItemOfTheSeek) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<int> left;
  };
  // With skip_until(2), the third case drops item 1, stops at item 2 and leaves the stale item 3
  // behind it, so {2, 3} remains.
  const std::vector<Case> cases = {
      {"already current", {Item::of(2, 1), Item::of(1, 2)}, {1, 2}},
      {"none current", {Item::of(1, 1), Item::eof(1), Item::of(0, 3)}, {}},
      {"stale before and behind", {Item::of(1, 1), Item::of(2, 2), Item::of(1, 3)}, {2, 3}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = tavmir_playback::bounded<int>(8);
    for (const auto& item : c.items) tx.try_send(item);
    rx.skip_until(2);
    EXPECT_EQ(values(rx.drain()), c.left) << c.name;
  }
}

TEST(PlaybackChannel, ReceiverSeesTheEndOnlyAfterTheQueuedItems) {
  auto [tx, rx] = tavmir_playback::bounded<int>(4);
  tx.try_send(Item::of(0, 1));
  tx.try_send(Item::eof(0));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv()->sample, 1);
  EXPECT_TRUE(rx.try_recv()->is_eof());
  EXPECT_EQ(error_of([&] { rx.try_recv(); }), "channel disconnected");
  EXPECT_EQ(error_of([&] { rx.peek(); }), "channel disconnected");
  EXPECT_EQ(error_of([&] { rx.skip_until(0); }), "channel disconnected");

  auto [tx2, rx2] = tavmir_playback::bounded<int>(4);
  tx2.try_send(Item::of(0, 1));
  { auto gone = std::move(tx2); }
  // Unlike try_recv above, drain throws even though an item was still queued when the sender went.
  EXPECT_EQ(error_of([&] { rx2.drain(); }), "channel disconnected");
}

TEST(PlaybackChannel, SendFailuresCarryTheQueuesReason) {
  auto [tx, rx] = tavmir_playback::bounded<int>(1);
  tx.try_send(Item::of(0, 1));
  EXPECT_EQ(tx.capacity(), 0u);
  EXPECT_EQ(error_of([&] { tx.try_send(Item::of(0, 2)); }), "failed to send value on channel: no available capacity");

  // A waiting send goes through once the session takes an item.
  auto runtime = tavmir_async::Runtime::current_thread();
  // Takes two items, the queued one and the one whose send is waiting, then ends.
  std::thread taker([rx = std::move(rx)]() mutable {
    while (!rx.try_recv()) std::this_thread::yield();
    while (!rx.try_recv()) std::this_thread::yield();
  });
  // The coroutine gets a copy of the sender, so the outer tx stays usable after the join.
  runtime.block_on([](tavmir_playback::SampleSender<int> tx) -> tavmir_async::Task<void> {
    co_await tx.send(Item::of(0, 2));
  }(tx));
  taker.join();  // the receiver is gone with the thread's lambda

  EXPECT_EQ(error_of([&] { tx.try_send(Item::of(0, 3)); }), "failed to send value on channel: channel closed");
  EXPECT_EQ(error_of([&] { tx.blocking_send(Item::of(0, 3)); }), "failed to send value on channel: channel closed");
  EXPECT_EQ(error_of([&] {
              runtime.block_on([](tavmir_playback::SampleSender<int> tx) -> tavmir_async::Task<void> {
                co_await tx.send(Item::of(0, 3));
              }(tx));
            }),
            "failed to send value on channel: channel closed");
}

}  // namespace channel_test

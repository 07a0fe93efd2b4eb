#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tavmir_base/sanitizers.hpp"

#ifdef TAVMIR_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

#include "tavmir_async/async.hpp"

namespace ta = tavmir_async;
using namespace std::chrono_literals;

namespace channel_test {

ta::Runtime& rt() {
  static ta::Runtime runtime = ta::Runtime::multi_thread({.workers = 2, .thread_name = "test-worker"});
  return runtime;
}

TEST(Mpsc, WaitingSendersAreServedInArrivalOrder) {
  auto order = rt().block_on([]() -> ta::Task<std::vector<int>> {
    auto [tx, rx] = ta::mpsc::channel<int>(1);
    co_await tx.send(0);
    EXPECT_EQ(tx.capacity(), 0u);
    // Three senders queue up behind the full place, one after another.
    std::vector<ta::JoinHandle<void>> senders;
    for (int i = 1; i <= 3; ++i) {
      senders.push_back(ta::spawn([](ta::mpsc::Sender<int> tx, int i) -> ta::Task<void> {
        co_await tx.send(i);
      }(tx, i)));
      co_await ta::sleep(5ms);
    }
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(*co_await rx.recv());
    for (auto& s : senders) co_await s.join();
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Mpsc, TrySendTellsFullFromClosedAndGivesTheValueBack) {
  auto [tx, rx] = ta::mpsc::channel<std::string>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_TRUE(tx.try_send("a").ok());
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send("b").ok());
  auto full = tx.try_send("c");
  EXPECT_TRUE(full.is_full());
  EXPECT_STREQ(full.message(), "no available capacity");
  EXPECT_EQ(*full.value(), "c");
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(tx.capacity(), 1u);
  rx.close();
  auto closed = tx.try_send("d");
  EXPECT_TRUE(closed.is_closed());
  EXPECT_STREQ(closed.message(), "channel closed");
  EXPECT_EQ(*closed.value(), "d");
  // What was queued before the close can still be received.
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_TRUE(rx.is_terminated());
}

TEST(Mpsc, CloseSemantics) {
  rt().block_on([]() -> ta::Task<void> {
    // Every sender gone: the queue drains, then ends.
    {
      auto [tx, rx] = ta::mpsc::channel<int>(4);
      auto tx2 = tx;
      co_await tx.send(1);
      { auto gone = std::move(tx); }
      EXPECT_FALSE(rx.is_terminated());
      { auto gone = std::move(tx2); }
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    // The receiver gone: a waiting sender fails with its value.
    {
      auto [tx, rx] = ta::mpsc::channel<int>(1);
      co_await tx.send(1);
      auto waiting = ta::spawn([](ta::mpsc::Sender<int> tx) -> ta::Task<int> {
        try {
          co_await tx.send(2);
        } catch (ta::SendError<int>& e) {
          EXPECT_STREQ(e.what(), "channel closed");
          co_return e.value();
        }
        co_return -1;
      }(tx));
      co_await ta::sleep(5ms);
      { auto gone = std::move(rx); }
      EXPECT_EQ(co_await waiting.join(), 2);
      EXPECT_TRUE(tx.is_closed());
      EXPECT_THROW(co_await tx.send(3), ta::ChannelClosed);
    }
    // A waiting receiver learns of the end when the last sender goes.
    {
      auto [tx, rx] = ta::mpsc::channel<int>(1);
      auto recv = ta::spawn([](ta::mpsc::Receiver<int> rx) -> ta::Task<std::optional<int>> {
        co_return co_await rx.recv();
      }(std::move(rx)));
      co_await ta::sleep(5ms);
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await recv.join(), std::nullopt);
    }
  }());
}

// The receiver takes what is queued ahead of time; those values keep their places until it
// hands them out, and handing one out lets a waiting sender in.
TEST(Mpsc, ValuesTakenAheadHoldTheirPlaces) {
  rt().block_on([]() -> ta::Task<void> {
    auto [tx, rx] = ta::mpsc::channel<std::shared_ptr<int>>(3);
    auto value = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) co_await tx.send(std::make_shared<int>(i));
    EXPECT_EQ(**co_await rx.recv(), 0);
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_TRUE(tx.try_send(std::make_shared<int>(3)).ok());
    EXPECT_TRUE(tx.try_send(value).is_full());
    auto waiting = ta::spawn([](ta::mpsc::Sender<std::shared_ptr<int>> tx, std::shared_ptr<int> v) -> ta::Task<void> {
      co_await tx.send(std::move(v));
    }(tx, value));
    co_await ta::sleep(5ms);
    EXPECT_EQ(**co_await rx.recv(), 1);
    co_await ta::timeout(10s, waiting.join());
    EXPECT_EQ(rx.len(), 3u);
    EXPECT_EQ(tx.capacity(), 0u);
    EXPECT_EQ(**co_await rx.recv(), 2);
    // Dropping the receiver drops what it had taken ahead too.
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
  }());
}

TEST(Mpsc, BlockingSendFromAPlainThread) {
  auto [tx, rx] = ta::mpsc::channel<int>(1);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.blocking_send(i);
  });
  auto sum = rt().block_on([](ta::mpsc::Receiver<int> rx) -> ta::Task<int> {
    int s = 0;
    while (auto v = co_await rx.recv()) s += *v;
    co_return s;
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(sum, 4950);
}

TEST(Oneshot, ValueOrChannelClosed) {
  rt().block_on([]() -> ta::Task<void> {
    auto [tx, rx] = ta::oneshot::channel<std::string>();
    std::thread([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); }).join();
    EXPECT_EQ(co_await rx.recv(), "answer");

    auto [tx2, rx2] = ta::oneshot::channel<int>();
    auto waiting = ta::spawn([](ta::oneshot::Receiver<int> rx) -> ta::Task<std::string> {
      try {
        co_await rx.recv();
      } catch (const ta::ChannelClosed& e) {
        co_return e.what();
      }
      co_return "";
    }(std::move(rx2)));
    co_await ta::sleep(2ms);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await waiting.join(), "channel closed");

    auto [tx3, rx3] = ta::oneshot::channel<int>();
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));

    // A receiver that closed but still waits learns of the end when the sender tries.
    auto [tx4, rx4] = ta::oneshot::channel<int>();
    rx4.close();
    auto closed = ta::spawn([](ta::oneshot::Receiver<int> rx) -> ta::Task<std::string> {
      try {
        co_await rx.recv();
      } catch (const ta::ChannelClosed& e) {
        co_return e.what();
      }
      co_return "";
    }(std::move(rx4)));
    co_await ta::sleep(2ms);
    EXPECT_FALSE(tx4.send(1));
    auto r = co_await ta::select_biased(closed.join_op(), ta::sleep_op(2s));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), "channel closed");
    }
  }());
}

TEST(Broadcast, CapacityReceiversAndSendWithoutReceivers) {
  ta::broadcast::Sender<int> tx(10000);
  EXPECT_EQ(tx.capacity(), 16384u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  try {
    tx.send(7);
    FAIL();
  } catch (ta::SendError<int>& e) {
    EXPECT_EQ(e.value(), 7);
  }
  auto rx1 = tx.subscribe();
  auto rx2 = rx1.resubscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(1), 2u);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(rx1.try_recv(), 1);
  EXPECT_EQ(rx1.try_recv(), std::nullopt);
  // A receiver sees only what was sent after it subscribed.
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(late.try_recv(), 2);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLost) {
  ta::broadcast::Sender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv(), i);
  }
  try {
    slow.try_recv();
    FAIL();
  } catch (const ta::Lagged& l) {
    EXPECT_EQ(l.missed(), 6u);
    EXPECT_STREQ(l.what(), "channel lagged by 6");
  }
  // It goes on with the oldest value still kept.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv(), i);
  EXPECT_EQ(slow.try_recv(), std::nullopt);
}

TEST(Broadcast, EndsAfterTheLastSenderAndWakesWaiters) {
  rt().block_on([]() -> ta::Task<void> {
    std::optional<ta::broadcast::Sender<int>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    auto waiter = ta::spawn([](ta::broadcast::Receiver<int> rx) -> ta::Task<std::vector<int>> {
      std::vector<int> got;
      try {
        while (true) got.push_back(co_await rx.recv());
      } catch (const ta::ChannelClosed&) {
      }
      co_return got;
    }(std::move(rx)));
    co_await ta::sleep(2ms);
    tx->send(1);
    tx->send(2);
    tx.reset();
    auto got = co_await waiter.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }());
}

TEST(Watch, ReceiversSeeChanges) {
  rt().block_on([]() -> ta::Task<void> {
    auto [tx, rx] = ta::watch::channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    co_await rx.changed();
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());
    { auto gone = std::move(tx); }
    EXPECT_THROW(co_await rx.changed(), ta::ChannelClosed);

    // Assigning a new sender over the only one ends the old channel too.
    ta::watch::Sender<int> old_tx(0);
    auto waiter = ta::spawn([](ta::watch::Receiver<int> rx) -> ta::Task<bool> {
      try {
        co_await rx.changed();
      } catch (const ta::ChannelClosed&) {
        co_return true;
      }
      co_return false;
    }(old_tx.subscribe()));
    co_await ta::sleep(2ms);
    old_tx = ta::watch::Sender<int>(5);
    auto r = co_await ta::select_biased(waiter.join_op(), ta::sleep_op(2s));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) {
      EXPECT_TRUE(std::get<0>(r));
    }
    EXPECT_EQ(old_tx.borrow(), 5);
  }());
}

TEST(Cancellation, ClonesShareChildrenFollow) {
  ta::CancellationToken token;
  auto clone = token;
  auto child = token.child_token();
  auto grandchild = child.child_token();
  child.cancel();
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  auto other = token.child_token();
  rt().block_on([](ta::CancellationToken clone) -> ta::Task<void> {
    auto waiter = ta::spawn([](ta::CancellationToken t) -> ta::Task<void> { co_await t.cancelled(); }(clone));
    co_await ta::sleep(2ms);
    EXPECT_FALSE(waiter.is_finished());
    clone.cancel();
    co_await waiter.join();
  }(clone));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(token.child_token().is_cancelled());
}

TEST(Cancellation, ReachesDescendantsWhoseParentTokensAreGone) {
  ta::CancellationToken root, grandchild, deep, sibling;
  {
    auto child = root.child_token();
    grandchild = child.child_token();
    auto middle = grandchild.child_token();
    deep = middle.child_token();
    sibling = root.child_token().child_token();
  }
  grandchild.child_token();  // a child dropped at once changes nothing
  EXPECT_FALSE(deep.is_cancelled());
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(deep.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
}

// An io_context whose services can be shut down while it still exists, as when a runtime
// goes: a wake-up posted there destroys the waiting task on the spot.
struct DeadContext : boost::asio::io_context {
  void shut_down() { shutdown(); }
};

TEST(Wakeups, ComeAfterTheSourceIsUnlocked) {
#ifdef TAVMIR_ADDRESS_SANITIZER
  // A context whose services are gone drops what is posted to it with its references: the
  // leak checker would report those, not a fault of the channels.
  __lsan_disable();
  struct Enable {
    ~Enable() { __lsan_enable(); }
  } enable;
#endif
  // Each case parks a task on a source, the task holding an end that goes back to that
  // source when the task is destroyed, and returns what wakes the task.
  using Park = std::function<std::function<void()>(const ta::Executor&)>;
  const std::vector<std::pair<std::string, Park>> cases = {
      {"mpsc",
       [](const ta::Executor& ex) -> std::function<void()> {
         auto [tx, rx] = ta::mpsc::channel<int>(1);
         auto wait = [](ta::mpsc::Receiver<int> rx) -> ta::Task<void> { co_await rx.recv(); };
         ta::spawn_on(ex, wait(std::move(rx))).detach();
         return [tx = std::move(tx)] { (void)tx.try_send(1); };
       }},
      {"mpsc end",
       [](const ta::Executor& ex) -> std::function<void()> {
         auto [tx, rx] = ta::mpsc::channel<int>(1);
         auto wait = [](ta::mpsc::Receiver<int> rx) -> ta::Task<void> { co_await rx.recv(); };
         ta::spawn_on(ex, wait(std::move(rx))).detach();
         auto sender = std::make_shared<std::optional<ta::mpsc::Sender<int>>>(std::move(tx));
         return [sender] { sender->reset(); };
       }},
      {"oneshot",
       [](const ta::Executor& ex) -> std::function<void()> {
         auto [tx, rx] = ta::oneshot::channel<int>();
         auto wait = [](ta::oneshot::Receiver<int> rx) -> ta::Task<void> { co_await rx.recv(); };
         ta::spawn_on(ex, wait(std::move(rx))).detach();
         auto sender = std::make_shared<ta::oneshot::Sender<int>>(std::move(tx));
         return [sender] { sender->send(1); };
       }},
      {"watch",
       [](const ta::Executor& ex) -> std::function<void()> {
         auto tx = std::make_shared<ta::watch::Sender<int>>(0);
         auto wait = [](ta::watch::Receiver<int> rx) -> ta::Task<void> { co_await rx.changed(); };
         ta::spawn_on(ex, wait(tx->subscribe())).detach();
         return [tx] { tx->send(1); };
       }},
      {"broadcast",
       [](const ta::Executor& ex) -> std::function<void()> {
         ta::broadcast::Sender<int> tx(4);
         auto wait = [](ta::broadcast::Receiver<int> rx) -> ta::Task<void> { co_await rx.recv(); };
         ta::spawn_on(ex, wait(tx.subscribe())).detach();
         return [tx] { tx.send(1); };
       }},
      {"join",
       [](const ta::Executor& ex) -> std::function<void()> {
         // The joined task runs on a context of its own, started by the wake-up.
         auto other = std::make_shared<boost::asio::io_context>();
         auto quick = []() -> ta::Task<void> { co_return; };
         auto wait = [](ta::JoinHandle<void> h) -> ta::Task<void> { co_await h.join(); };
         ta::spawn_on(ex, wait(ta::spawn_on(other->get_executor(), quick()))).detach();
         return [other] { other->run(); };
       }},
  };
  for (const auto& [name, park] : cases) {
    SCOPED_TRACE(name);
    auto io = std::make_shared<DeadContext>();
    auto wake = park(io->get_executor());
    io->poll();  // the task runs up to its wait
    io->shut_down();
    auto done = std::make_shared<std::promise<void>>();
    auto woken = done->get_future();
    std::thread waker([io, wake = std::move(wake), done] {
      wake();
      done->set_value();
    });
    if (woken.wait_for(2s) == std::future_status::ready) {
      waker.join();
    } else {
      ADD_FAILURE() << "the wake-up deadlocked";
      waker.detach();  // stuck for good, with what it holds
    }
  }
}

TEST(Select, LosingBranchesTakeNothing) {
  rt().block_on([]() -> ta::Task<void> {
    auto [tx1, rx1] = ta::mpsc::channel<int>(8);
    auto [tx2, rx2] = ta::mpsc::channel<int>(8);
    tx1.try_send(1);
    tx2.try_send(2);
    int got1 = 0, got2 = 0;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await ta::select(rx1.recv_op(), rx2.recv_op());
      if (r.index() == 0) got1 = *std::get<0>(r);
      if (r.index() == 1) got2 = *std::get<1>(r);
    }
    EXPECT_EQ(got1, 1);
    EXPECT_EQ(got2, 2);

    // A wait that times out leaves the queue untouched.
    auto r = co_await ta::select(rx1.recv_op(), ta::sleep_op(3ms));
    EXPECT_EQ(r.index(), 1u);
    tx1.try_send(5);
    EXPECT_EQ(rx1.try_recv(), 5);
  }());
}

TEST(Select, StartsAtARandomBranch) {
  rt().block_on([]() -> ta::Task<void> {
    ta::CancellationToken a, b;
    a.cancel();
    b.cancel();
    int first = 0, second = 0;
    for (int i = 0; i < 200; ++i) {
      auto r = co_await ta::select(a.cancelled_op(), b.cancelled_op());
      (r.index() == 0 ? first : second)++;
    }
    EXPECT_GT(first, 20);
    EXPECT_GT(second, 20);
    // The biased form always prefers the first ready branch.
    for (int i = 0; i < 20; ++i) {
      auto r = co_await ta::select_biased(a.cancelled_op(), b.cancelled_op());
      EXPECT_EQ(r.index(), 0u);
    }
  }());
}

TEST(Select, NamedBranchesAreReadByName) {
  rt().block_on([]() -> ta::Task<void> {
    auto [requests, inbox] = ta::mpsc::channel<std::string>(4);
    auto [frames, frame_inbox] = ta::mpsc::channel<int>(4);
    ta::CancellationToken stop;
    using ta::branch;
    auto wait = [&] {
      return ta::select_biased(branch<"stop">(stop.cancelled_op()), branch<"request">(inbox.recv_op()),
                               branch<"frame">(frame_inbox.recv_op()), branch<"tick">(ta::sleep_op(3ms)));
    };
    using Ready = decltype(wait())::value_type;
    static_assert(Ready::index_of<"frame"> == 2);

    frames.try_send(7);
    requests.try_send("open");
    // Biased: the first ready branch in the order given, found by its name.
    auto first = co_await wait();
    EXPECT_TRUE(first.is<"request">());
    EXPECT_EQ(first.name(), "request");
    auto* request = first.get_if<"request">();
    EXPECT_TRUE(request != nullptr && *request == "open");
    EXPECT_EQ(first.get_if<"frame">(), nullptr);
    auto second = co_await wait();
    switch (second.index()) {
      case Ready::index_of<"frame">:
        EXPECT_EQ(*second.get<"frame">(), 7);
        break;
      default:
        ADD_FAILURE() << "woke on " << second.name();
    }
    // A branch that won takes one value; the others take none.
    EXPECT_TRUE((co_await wait()).is<"tick">());
    requests.try_send("later");
    stop.cancel();
    EXPECT_TRUE((co_await wait()).is<"stop">());
    EXPECT_EQ(inbox.try_recv(), "later");
    // The unbiased form takes names too.
    auto any = co_await ta::select(branch<"a">(stop.cancelled_op()), branch<"b">(ta::sleep_op(1h)));
    EXPECT_EQ(any.name(), "a");
  }());
}

TEST(Mpsc, AnOfferNeverWaitsAndSaysWhy) {
  auto [tx, rx] = ta::mpsc::channel<std::unique_ptr<int>>(1);
  EXPECT_EQ(ta::mpsc::offer(tx, std::make_unique<int>(1)), ta::mpsc::Offer::Sent);
  EXPECT_EQ(ta::mpsc::offer(tx, std::make_unique<int>(2)), ta::mpsc::Offer::Full);
  EXPECT_EQ(*rx.try_recv().value(), 1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(ta::mpsc::offer(tx, std::make_unique<int>(3)), ta::mpsc::Offer::Closed);
}

TEST(Interval, FirstTickImmediateMissedTicksBurst) {
  rt().block_on([]() -> ta::Task<void> {
    using ta::branch;
    auto start = ta::Clock::now();
    ta::Interval iv(start, 20ms);
    // "At once" is read as "ready when asked": the tick wins a biased select over a branch
    // that is always ready, which holds at any load (a measured duration would not).
    auto at_once = [&]() -> ta::Task<std::optional<ta::Instant>> {
      auto r = co_await ta::select_biased(branch<"tick">(iv.tick_op()),
                                          branch<"ready">(ta::sleep_until_op(ta::Instant::min())));
      if (!r.is<"tick">()) co_return std::nullopt;
      co_return r.get<"tick">();
    };
    EXPECT_EQ(co_await at_once(), start);
    // Miss about three periods, then the missed ticks come at once.
    std::this_thread::sleep_for(65ms);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(co_await at_once(), start + i * 20ms);
    EXPECT_EQ(co_await iv.tick(), start + 80ms);
    EXPECT_GE(ta::Clock::now(), start + 80ms);
  }());
}

}  // namespace channel_test

#pragma once

// The waiting machinery under every channel, lock, timer and select of this component.
//
// One wait (a single operation, or a select over several) has one WaitCore. Each branch of
// the wait is an operation object that can be tried at once and, failing that, armed at its
// source (a channel, a lock, a timer). Whoever finishes a branch first claims the core with a
// compare-and-swap; a source that fails to claim skips that waiter and keeps its value. So a
// select never consumes more than one message, and a cancelled wait consumes none.
//
// A wait resumes either a coroutine (through its completion handler, posted to the handler's
// executor) or a plain thread blocked on a condition variable.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavmir_async/task.hpp"

namespace tavmir_async {

namespace detail {

// A hint to the processor that this thread waits in a loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A mutex that spins a short while before it sleeps: a source's critical sections are a few
// instructions, and a sleep on a contended lock (a system call each way) costs more than
// them many times over. The spin only reads until the lock looks free, so that waiting
// does not take the cache line from the holder.
class SpinThenBlockMutex {
 public:
  void lock() noexcept {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      relax();
      if (state_.load(std::memory_order_relaxed) == kFree) {
        expected = kFree;
        if (state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) return;
      }
    }
    // Marked as contended: the holder wakes one sleeper when it lets go.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) state_.wait(kContended);
  }
  bool try_lock() noexcept {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;
  static constexpr int kSpins = 100;
  static void relax() noexcept { cpu_relax(); }
  std::atomic<std::uint32_t> state_{kFree};
};

// Who won a wait. All that a first try needs, before anything is armed: a try that finds
// its source ready claims one of these on the stack, with no waking machinery to build.
class Claim {
 public:
  static constexpr int kOpen = -1;
  static constexpr int kCancelled = -2;

  Claim() = default;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // Claims the wait for `branch`; false when another branch or a cancellation won.
  bool claim(int branch) noexcept {
    if (local_) {
      if (winner_.load(std::memory_order_relaxed) != kOpen) return false;
      winner_.store(branch, std::memory_order_relaxed);
      return true;
    }
    int expected = kOpen;
    return winner_.compare_exchange_strong(expected, branch, std::memory_order_acq_rel);
  }
  bool is_claimed() const noexcept { return winner_.load(std::memory_order_acquire) != kOpen; }
  int winner() const noexcept { return winner_.load(std::memory_order_acquire); }

 protected:
  explicit Claim(bool local) noexcept : local_(local) {}

 private:
  std::atomic<int> winner_{kOpen};
  const bool local_ = false;  // seen by one thread only: no read-modify-write needed
};

// The claim of a first try, on the trying thread's stack: nothing else can reach it.
class LocalClaim : public Claim {
 public:
  LocalClaim() noexcept : Claim(true) {}
};

class WaitCore : public Claim {
 public:
  WaitCore() = default;

  // Wakes the waiter. Called once, by whoever claimed, after the result is stored.
  void complete();

  // Asynchronous mode: the handler to resume, installed before any branch is armed.
  void set_handler(const std::shared_ptr<WaitCore>& self,
                   asio::any_completion_handler<void()> handler, Executor executor);
  // Arming is over; a completion that came during arming is delivered now.
  void armed();

  // Blocking mode: waits on the calling thread until complete().
  void wait_blocking();

 private:
  std::mutex mutex_;
  bool arming_ = true;
  bool done_ = false;
  // Set before any branch is armed, so a waker (which found the waiter under its source's
  // lock) sees it.
  std::atomic<bool> async_{false};
  // Blocking mode: set by complete(). The waiter sleeps on it alone, so that a woken thread
  // never has to wait for its waker to let go of a lock.
  std::atomic<std::uint32_t> woken_{0};
  std::optional<asio::any_completion_handler<void()>> handler_;
  Executor executor_;
  asio::cancellation_slot slot_;
  void deliver(std::unique_lock<std::mutex>& lock);
};

using CorePtr = std::shared_ptr<WaitCore>;

// Waits that a source finished under its lock, woken once the lock is released: a wake-up
// may destroy the waiting task on the spot (when its executor is gone), and what the task
// held (a receiver, a join handle) then comes back to the same source. Declare it before
// the lock so that it goes after.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { wake(); }

  void add(const CorePtr& core) {
    if (!first_) {
      first_ = core;  // the usual single wake-up needs no allocation
    } else {
      rest_.push_back(core);
    }
  }
  void wake() {
    if (!first_) return;  // the usual pass: nobody to wake
    CorePtr first = std::move(first_);
    first->complete();
    if (rest_.empty()) return;
    auto rest = std::move(rest_);
    rest_.clear();
    for (auto& c : rest) c->complete();
  }

 private:
  CorePtr first_;
  std::vector<CorePtr> rest_;
};

// A waiter entry at a source: the core it belongs to and the branch it stands for.
struct WaiterBase {
  CorePtr core;
  int branch = 0;
  bool queued = false;  // guarded by the source's mutex
  bool claim() const { return core->claim(branch); }
};

// A FIFO of waiters under the source's mutex.
template <typename W>
class WaiterList {
 public:
  using Ptr = std::shared_ptr<W>;
  using Iter = typename std::list<Ptr>::iterator;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  const Ptr& front_ref() const { return list_.front(); }
  Ptr pop_front() {
    Ptr w = std::move(list_.front());
    list_.pop_front();
    w->queued = false;
    return w;
  }
  std::list<Ptr> take_all() {
    for (auto& w : list_) w->queued = false;
    return std::exchange(list_, {});
  }

  // One op's place in the list; leaving is a no-op once the source took the waiter out.
  class Registration {
   public:
    void leave(WaiterList& list) {
      if (waiter_ && waiter_->queued) {
        list.list_.erase(iter_);
        waiter_->queued = false;
      }
      waiter_.reset();
    }
    bool active() const { return waiter_ && waiter_->queued; }

   private:
    friend class WaiterList;
    Ptr waiter_;
    Iter iter_;
  };

  Registration push(Ptr w) {
    w->queued = true;
    Registration r;
    r.waiter_ = w;
    r.iter_ = list_.insert(list_.end(), std::move(w));
    return r;
  }

 private:
  std::list<Ptr> list_;
};

// The calling thread's generator. Not inline: clang keeps the address of a thread-local
// read in a coroutine across a suspension, and the task may resume on another thread.
std::minstd_rand& select_rng();

template <typename R>
using ResultOf = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The branches of one wait. Every op provides:
//   using result_type = ...;
//   bool try_now(Claim&, int branch);                      // claims and finishes now, or false
//   void arm(const CorePtr&, int branch, const Executor*); // may finish at once
//   void disarm();                                          // idempotent
//   result_type take();                                     // after this branch won
template <typename... Ops>
class Branches {
 public:
  explicit Branches(Ops&&... ops) : ops_(std::move(ops)...) {}

  using Result = std::variant<ResultOf<typename Ops::result_type>...>;

  bool try_all(Claim& core, std::size_t start) {
    bool done = false;
    for (std::size_t k = 0; k < sizeof...(Ops) && !done; ++k) {
      std::size_t i = (start + k) % sizeof...(Ops);
      each([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (i == J) done = std::get<J>(ops_).try_now(core, static_cast<int>(J));
      });
    }
    return done;
  }

  void arm_all(const CorePtr& core, std::size_t start, const Executor* ex) {
    for (std::size_t k = 0; k < sizeof...(Ops) && !core->is_claimed(); ++k) {
      std::size_t i = (start + k) % sizeof...(Ops);
      each([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (i == J) std::get<J>(ops_).arm(core, static_cast<int>(J), ex);
      });
    }
  }

  void disarm_all() {
    std::apply([](auto&... op) { (op.disarm(), ...); }, ops_);
  }

  Result take(int winner) {
    std::optional<Result> out;
    each([&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if (winner != static_cast<int>(J)) return;
      using Op = std::tuple_element_t<J, std::tuple<Ops...>>;
      if constexpr (std::is_void_v<typename Op::result_type>) {
        std::get<J>(ops_).take();
        out.emplace(std::in_place_index<J>);
      } else {
        out.emplace(std::in_place_index<J>, std::get<J>(ops_).take());
      }
    });
    return std::move(*out);
  }

  // The first op (for single-op waits).
  auto& first() { return std::get<0>(ops_); }

 private:
  template <typename F>
  void each(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (f(std::integral_constant<std::size_t, I>{}), ...);
    }(std::index_sequence_for<Ops...>{});
  }
  std::tuple<Ops...> ops_;
};

// The shared state of a wait that had to suspend: the core and the branches it armed.
template <typename... Ops>
class SelectState : public WaitCore {
 public:
  explicit SelectState(Branches<Ops...>&& b) : branches(std::move(b)) {}
  Branches<Ops...> branches;
};

[[noreturn]] void throw_cancelled();

// Arms every branch and suspends until one finishes (or the wait is cancelled, unless it is
// not `cancellable`: then the waiting task's cancellation never reaches it).
// Only trivially destructible captures: g++ 12 destroys closure temporaries of a co_await
// expression twice.
template <typename State>
auto arm_and_suspend(std::shared_ptr<State>* sp, std::size_t start, const Executor* ex, bool cancellable = true) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [sp, start, ex, cancellable](auto handler) {
        auto st = *sp;  // held here too: delivering may end the frame that holds *sp
        if (cancellable) {
          st->set_handler(st, std::move(handler), *ex);
        } else {
          st->set_handler(st, asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)), *ex);
        }
        st->branches.arm_all(st, start, ex);
        st->armed();
      },
      asio::use_awaitable);
}

// `Out`, when given, is made from the winning branch's variant (a select by name).
template <typename Out = void, typename... Ops>
asio::awaitable<std::conditional_t<std::is_void_v<Out>, typename Branches<Ops...>::Result, Out>> select_impl(
    bool random_start, Ops... ops) {
  using Result = std::conditional_t<std::is_void_v<Out>, typename Branches<Ops...>::Result, Out>;
  Branches<Ops...> branches(std::move(ops)...);
  std::size_t start = random_start ? select_rng()() % sizeof...(Ops) : 0;
  {
    LocalClaim probe;
    if (branches.try_all(probe, start)) co_return Result(branches.take(probe.winner()));
  }
  auto state = std::make_shared<SelectState<Ops...>>(std::move(branches));
  Executor ex = co_await asio::this_coro::executor;
  co_await arm_and_suspend(&state, start, &ex);
  state->branches.disarm_all();
  if (state->winner() == WaitCore::kCancelled) throw_cancelled();
  co_return Result(state->branches.take(state->winner()));
}

// One op, awaited. Nothing is allocated when it can finish at once.
template <typename Op>
asio::awaitable<typename Op::result_type> await_one(Op op, bool cancellable) {
  {
    LocalClaim probe;
    if (op.try_now(probe, 0)) co_return op.take();
  }
  auto state = std::make_shared<SelectState<Op>>(Branches<Op>(std::move(op)));
  Executor ex = co_await asio::this_coro::executor;
  co_await arm_and_suspend(&state, 0, &ex, cancellable);
  state->branches.disarm_all();
  if (state->winner() == WaitCore::kCancelled) throw_cancelled();
  co_return state->branches.first().take();
}

template <typename Op>
asio::awaitable<typename Op::result_type> await_op(Op op) {
  return await_one(std::move(op), true);
}

// One op, awaited to its end even when the waiting task is cancelled: for a wait that must
// outlast a cancellation because what it waits for still uses the waiter's memory. A task
// that is cancelled already throws at every co_await, so await this one with the task's
// `asio::this_coro::throw_if_cancelled(false)`, and turn it back on after.
template <typename Op>
asio::awaitable<typename Op::result_type> await_op_to_end(Op op) {
  return await_one(std::move(op), false);
}

// One op on the calling plain thread, blocking it. Only ops that need no executor.
template <typename Op>
typename Op::result_type block_on_op(Op op) {
  {
    LocalClaim probe;
    if (op.try_now(probe, 0)) return op.take();
  }
  auto state = std::make_shared<SelectState<Op>>(Branches<Op>(std::move(op)));
  state->branches.arm_all(state, 0, nullptr);
  state->armed();
  state->wait_blocking();
  state->branches.disarm_all();
  return state->branches.first().take();
}

}  // namespace detail

// Waits on several operations at once and returns the first that finishes, as a variant
// whose index is the branch. The branches are tried starting at a random one, so no branch
// starves another. Branches that did not win take nothing from their sources.
template <typename... Ops>
asio::awaitable<std::variant<detail::ResultOf<typename Ops::result_type>...>> select(Ops... ops) {
  static_assert(sizeof...(Ops) > 0);
  return detail::select_impl(true, std::move(ops)...);
}

// As select, but the branches are tried in the order given.
template <typename... Ops>
asio::awaitable<std::variant<detail::ResultOf<typename Ops::result_type>...>> select_biased(Ops... ops) {
  static_assert(sizeof...(Ops) > 0);
  return detail::select_impl(false, std::move(ops)...);
}

}  // namespace tavmir_async

#pragma once

// The read side of the store. A View shares the state lock; every copy reads the same live
// state, always between two changes, never in the middle of one. Readers queue in arrival
// order with the writer, so a stream of views cannot starve it.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavmir_async/sync.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir_store::view {

using StateLock = tavmir_async::RwLock<store::Store>;
using StateGuard = tavmir_async::ReadGuard<store::Store>;

// Shared access to the state lock and nothing more: the state changes only through the
// store manager's commands, undo and redo. Copies share the lock.
class StateReader {
 public:
  explicit StateReader(std::shared_ptr<StateLock> state) : state_(std::move(state)) {}

  // Waits for shared access. The guard must not outlive every handle on the store.
  tavmir_async::Task<StateGuard> read() const { return read_guard(state_); }
  // Shared access if it is free now: no writer holds the lock or waits for it.
  std::optional<StateGuard> try_read() const { return state_->try_read(); }
  // Blocks the calling thread; never on a runtime's own thread.
  StateGuard blocking_read() const { return state_->blocking_read(); }
  // Which store this reads: equal for every reader of one store manager, expired once the
  // store is gone.
  std::weak_ptr<const void> identity() const { return std::weak_ptr<const void>(state_); }

 private:
  // The coroutine holds its own reference to the lock: a task may start after the handle
  // that made it is gone.
  static tavmir_async::Task<StateGuard> read_guard(std::shared_ptr<StateLock> state);

  std::shared_ptr<StateLock> state_;
};

class View {
 public:
  explicit View(std::shared_ptr<StateLock> state) : state_(std::move(state)) {}

  // A snapshot: a deep copy of the whole store, patch_sequence included.
  tavmir_async::Task<store::Store> read() const { return read_state(state_); }

  // Runs `f` on the state under shared access and returns its value. `f` must not wait
  // for anything and must return owned values, never references into the state. Name the
  // function before awaiting this (g++ 12 destroys a closure made inside a co_await
  // expression twice):
  //   auto f = [](const Store& s) { return s.root.settings; };
  //   auto settings = co_await view.read_with(f);
  template <class F>
  auto read_with(F f) const -> tavmir_async::Task<std::invoke_result_t<F&, const store::Store&>> {
    return read_state_with(state_, std::move(f));
  }

  StateReader state() const { return StateReader(state_); }

 private:
  // The coroutines hold their own reference to the lock: a task may start after the view
  // that made it is gone.
  static tavmir_async::Task<store::Store> read_state(std::shared_ptr<StateLock> state);
  template <class F>
  static auto read_state_with(std::shared_ptr<StateLock> state, F f)
      -> tavmir_async::Task<std::invoke_result_t<F&, const store::Store&>> {
    static_assert(!std::is_reference_v<std::invoke_result_t<F&, const store::Store&>>,
                  "a typed view returns owned values, never references into the state");
    auto guard = co_await state->read();
    co_return f(*guard);
  }

  std::shared_ptr<StateLock> state_;
};

}  // namespace tavmir_store::view

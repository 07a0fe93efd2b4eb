#pragma once

// The read side of the store. A View shares the state lock; every copy reads the same live
// state, always between two changes, never in the middle of one. Readers queue in arrival
// order with the writer, so a stream of views cannot starve it.

#include <memory>
#include <type_traits>
#include <utility>

#include "tavmir_async/sync.hpp"
#include "tavmir_store/store.hpp"

namespace tavmir_store::view {

using StateLock = tavmir_async::RwLock<store::Store>;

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

  const std::shared_ptr<StateLock>& state() const { return state_; }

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

/*
 * Reads the lock-guarded store state: read_guard hands the caller the guard itself, read_state
 * copies the store and drops its guard before returning.
 */
#include "tavmir_store/view.hpp"

namespace tavmir_store::view {

tavmir_async::Task<StateGuard> StateReader::read_guard(std::shared_ptr<StateLock> state) {
  co_return co_await state->read();
}

tavmir_async::Task<store::Store> View::read_state(std::shared_ptr<StateLock> state) {
  store::Store copy;
  {
    auto guard = co_await state->read();
    copy = *guard;
  }
  co_return copy;
}

}  // namespace tavmir_store::view

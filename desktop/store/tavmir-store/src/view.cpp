#include "tavmir_store/view.hpp"

namespace tavmir_store::view {

tavmir_async::Task<store::Store> View::read() const {
  auto state = state_;  // the lock outlives this call even if the view does not
  store::Store copy;
  {
    auto guard = co_await state->read();
    copy = *guard;
  }
  co_return copy;
}

}  // namespace tavmir_store::view

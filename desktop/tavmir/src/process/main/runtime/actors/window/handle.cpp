#include "process/main/runtime/actors/window/handle.hpp"

#include <exception>

#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors::window {

namespace {

// Holds its own copy of the handle: the task may start after the handle that made it is gone.
tavmir_async::Task<MainWindowInvisibilityLock> acquire_on(WindowActorHandle handle) {
  co_await handle.take_invisibility_lock();
  co_return MainWindowInvisibilityLock(std::move(handle));
}

}  // namespace

tavmir_async::Task<MainWindowInvisibilityLock> WindowActorHandle::acquire_main_window_invisibility_lock() const {
  return acquire_on(*this);
}

MainWindowInvisibilityLock::~MainWindowInvisibilityLock() {
  if (!handle_) return;
  try {
    tavmir_async::spawn([](WindowActorHandle handle) -> tavmir_async::Task<void> {
      try {
        co_await handle.release_main_window_invisibility_lock();
      } catch (const std::exception& e) {
        tavmir_log::error(kLogTarget, "Failed to release main window invisibility lock: {}", e.what());
      }
    }(std::move(*handle_))).detach();
  } catch (const std::exception& e) {
    tavmir_log::error(kLogTarget, "Failed to release main window invisibility lock: {}", e.what());
  }
}

}  // namespace tavmir::process::main::runtime::actors::window

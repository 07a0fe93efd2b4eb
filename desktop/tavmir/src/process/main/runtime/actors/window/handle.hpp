#pragma once

// The window actor: the one owner of the application's four windows (main, floating
// recorder, recorder, teleprompter). Other actors and the runtime reach it through its
// handle (generated from window.tvs); pages reach the command actor through it, and each open
// window's page is fed from the store by a follower task of its own.

#include <cstddef>
#include <optional>
#include <utility>

#include "process/main/runtime/actors/window/types.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_window_actor_model/window_interface.hpp"

namespace tavmir::process::main::runtime::actors::window {

inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kEventCapacity = 32;
inline constexpr const char* kLogTarget = "tavmir::process::main::runtime::actors::window";

// WindowActorHandle::start(windows, commands, store, resolve_page) creates the queue (8) and
// the event broadcast (32), subscribes to the window layer's page commands and window-manager
// events, and starts the actor detached on the current runtime (call it from a task);
// `resolve_page` says where pages come from. acquire_main_window_invisibility_lock() hides
// the main window until the guard it answers is dropped (with every other guard).

// The actor's stop pair, apart from the command actor's so that the command actor can hold
// this handle.
using StopPair = tavmir_async::StopPair;

// While at least one guard lives, the main window stays hidden. Dropping it sends the
// release from a short task of its own, so the drop never waits.
class MainWindowInvisibilityLock {
 public:
  explicit MainWindowInvisibilityLock(WindowActorHandle handle) : handle_(std::move(handle)) {}
  MainWindowInvisibilityLock(MainWindowInvisibilityLock&& other) noexcept
      : handle_(std::exchange(other.handle_, std::nullopt)) {}
  MainWindowInvisibilityLock& operator=(MainWindowInvisibilityLock&&) = delete;
  MainWindowInvisibilityLock(const MainWindowInvisibilityLock&) = delete;
  ~MainWindowInvisibilityLock();

 private:
  std::optional<WindowActorHandle> handle_;
};

}  // namespace tavmir::process::main::runtime::actors::window

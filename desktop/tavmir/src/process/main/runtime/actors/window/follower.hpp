#pragma once

// Feeding one window's page from the store: its first snapshot, then a follower task that
// forwards every patch batch and history update until the window closes.

#include <atomic>
#include <cstdint>
#include <memory>

#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window_host/manager.hpp"

namespace tavmir::process::main::runtime::actors::window {

// Cleared by the window actor when the window has closed, before it broadcasts the close: a
// follower that lost window events to a lag looks here to learn whether it missed its own.
using WindowOpen = std::shared_ptr<std::atomic<bool>>;

// Subscribes to the store before reading the first snapshot, so no change in between is
// missed; delivers it; then starts `follow_store_for_window` detached. Throws when the
// snapshot cannot be delivered (no follower starts then).
tavmir_async::Task<void> attach_window(WindowId window_id, WindowOpen open,
                                       tavmir_window::manager::WindowHandle windows,
                                       tavmir_store::manager::StoreManager store,
                                       WindowActorHandle::EventSender events);

// Ends when its own window's WindowClosed arrives (or, after a lag of the window events,
// when `open` says the window is gone) or when the store's broadcast closes. Batches go on
// in the store's order, after a snapshot too, whether or not the snapshot holds them.
tavmir_async::Task<void> follow_store_for_window(WindowId window_id, WindowOpen open,
                                                 tavmir_window::manager::WindowHandle windows,
                                                 tavmir_store::view::StateReader state,
                                                 tavmir_store::manager::UpdateReceiver updates,
                                                 tavmir_async::broadcast::Receiver<WindowActorEvent> events);

}  // namespace tavmir::process::main::runtime::actors::window

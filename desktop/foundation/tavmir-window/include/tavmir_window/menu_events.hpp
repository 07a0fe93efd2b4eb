#pragma once

// Menu activations reach the asynchronous side through the thread "menu-manager": the
// native menus report on a blocking queue that no task can wait on, and the thread moves
// every activation onto the manager-event broadcast as MenuClicked, in order.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_window/events.hpp"

namespace tavmir_window::menu {

struct MenuEvent {
  std::string id;
};

// The native menus' clicks are the process's: true for the first caller only, who forwards
// them (the first window manager).
bool claim_menu_manager();

// Starts "menu-manager" over `next`, which waits for the next activation; it ends when
// `next` gives none.
std::thread start_menu_manager(std::function<std::optional<MenuEvent>()> next,
                               tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events);
// The same over a queue; it ends once every sender of `activations` is gone.
std::thread start_menu_manager(tavmir_async::mpsc::Receiver<MenuEvent> activations,
                               tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events);

}  // namespace tavmir_window::menu

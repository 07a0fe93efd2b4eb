#pragma once

// Menu activations reach the asynchronous side through the thread "menu-manager": the
// native menus report on a blocking queue that no task can wait on, and the thread moves
// every activation onto the manager-event broadcast as MenuClicked, in order.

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

// The process-wide queue of activations: its sending end for the native menus; its
// receiving end is handed out once, to the first window manager.
tavmir_async::mpsc::Sender<MenuEvent> activation_sender();
std::optional<tavmir_async::mpsc::Receiver<MenuEvent>> take_activation_receiver();

// Starts "menu-manager"; it ends once every sender of `activations` is gone.
std::thread start_menu_manager(tavmir_async::mpsc::Receiver<MenuEvent> activations,
                               tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events);

}  // namespace tavmir_window::menu

/*
 * Pumps menu activations from a blocking source onto the event broadcast, on a thread of its own.
 */
#include "tavmir_window/menu_events.hpp"

#include <atomic>
#include <memory>

#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_window::menu {

bool claim_menu_manager() {
  static std::atomic<bool> claimed{false};
  // exchange sets the flag and returns its old value in one step, so of several threads calling
  // together just one sees false.
  return !claimed.exchange(true);
}

std::thread start_menu_manager(std::function<std::optional<MenuEvent>()> next,
                               tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events) {
  return std::thread([next = std::move(next), events = std::move(events)]() mutable {
    tavmir::thread::set_current_name("menu-manager");
    while (auto event = next()) {
      // Caught inside the loop, so a failed send loses that one click and the thread goes on to
      // the next.
      try {
        events.send(manager::MenuClicked{std::move(event->id)});
      } catch (const std::exception& e) {
        tavmir_log::error("tavmir_window::manager", "Unable to send manager event: {}", e.what());
      }
    }
  });
}

std::thread start_menu_manager(tavmir_async::mpsc::Receiver<MenuEvent> activations,
                               tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events) {
  // std::function needs a copyable callable; sharing the receiver lets the lambda be copied
  // without copying the receiver itself.
  auto rx = std::make_shared<tavmir_async::mpsc::Receiver<MenuEvent>>(std::move(activations));
  return start_menu_manager([rx]() { return rx->blocking_recv(); }, std::move(events));
}

}  // namespace tavmir_window::menu

#include "tavmir_window/menu_events.hpp"


#include <mutex>

#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir_window::menu {

namespace {

struct Activations {
  Activations() {
    auto [tx, rx] = tavmir_async::mpsc::channel<MenuEvent>(1024);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::mutex mutex;
  std::optional<tavmir_async::mpsc::Sender<MenuEvent>> sender;
  std::optional<tavmir_async::mpsc::Receiver<MenuEvent>> receiver;
};

Activations& activations() {
  static Activations* instance = new Activations();  // lives as long as the process
  return *instance;
}

}  // namespace

tavmir_async::mpsc::Sender<MenuEvent> activation_sender() {
  auto& a = activations();
  std::lock_guard lock(a.mutex);
  return *a.sender;
}

std::optional<tavmir_async::mpsc::Receiver<MenuEvent>> take_activation_receiver() {
  auto& a = activations();
  std::lock_guard lock(a.mutex);
  auto out = std::move(a.receiver);
  a.receiver.reset();
  return out;
}

std::thread start_menu_manager(tavmir_async::mpsc::Receiver<MenuEvent> activations,
                               tavmir_async::broadcast::Sender<manager::WindowManagerEvent> events) {
  return std::thread([rx = std::move(activations), events = std::move(events)]() mutable {
    tavmir::thread::set_current_name("menu-manager");
    while (auto event = rx.blocking_recv()) {
      try {
        events.send(manager::MenuClicked{std::move(event->id)});
      } catch (const std::exception& e) {
        tavmir_log::error("tavmir_window::manager", "Unable to send manager event: {}", e.what());
      }
    }
  });
}

}  // namespace tavmir_window::menu

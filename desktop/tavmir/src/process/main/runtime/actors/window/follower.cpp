#include "process/main/runtime/actors/window/follower.hpp"

#include <exception>
#include <string_view>
#include <vector>
#include <memory>
#include <utility>

#include "process/main/runtime/actors/window/received.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_window_host/event.hpp"

namespace tavmir::process::main::runtime::actors::window {

namespace {

using tavmir_window::manager::MainEventPayload;

// The copy is made under the read lock; it is written out later, outside it.
tavmir_async::Task<std::shared_ptr<const tavmir_store::store::Store>> copy_store(
    tavmir_store::view::StateReader state) {
  auto guard = co_await state.read();
  co_return std::make_shared<const tavmir_store::store::Store>(*guard);
}

}  // namespace

tavmir_async::Task<void> attach_window(WindowId window_id, WindowOpen open,
                                       tavmir_window::manager::WindowHandle windows,
                                       tavmir_store::manager::StoreManager store,
                                       WindowActorHandle::EventSender events) {
  auto updates = store.subscribe();
  auto state = store.state();
  auto snapshot = co_await copy_store(state);
  windows.send_event(window_id, MainEventPayload{MainEventPayload::StoreSnapshot{snapshot, state.identity()}});
  auto follower = follow_store_for_window(window_id, std::move(open), std::move(windows), std::move(state),
                                          std::move(updates), events.subscribe());
  tavmir_async::spawn(std::move(follower)).detach();
}

namespace {

class Follower {
 public:
  Follower(WindowId window_id, tavmir_window::manager::WindowHandle windows, tavmir_store::view::StateReader state)
      : window_id_(window_id), windows_(std::move(windows)), state_(std::move(state)) {}

  // Every batch goes on, also one that a snapshot sent meanwhile already holds (its records
  // carry their sequence): a page that reacts to changes, a countdown's beep say, needs each.
  void forward(std::vector<tavmir_store::store::GenericPatchRecord> records) {
    try {
      windows_.send_event(window_id_, MainEventPayload{MainEventPayload::StorePatch{std::move(records)}});
    } catch (const std::exception&) {
      tavmir_log::error(kLogTarget, "Failed to send store patch event to the main actor: {:#}",
                        tavmir::Error::from_current());
    }
  }

  void forward(const tavmir_store::manager::HistoryUpdate& history) {
    try {
      windows_.send_event(window_id_, MainEventPayload{history});
    } catch (const std::exception&) {
      tavmir_log::error(kLogTarget, "Failed to send history update event to the main actor: {:#}",
                        tavmir::Error::from_current());
    }
  }

  tavmir_async::Task<void> send_snapshot(std::string_view failure) {
    try {
      auto snapshot = co_await copy_store(state_);
      windows_.send_event(window_id_, MainEventPayload{MainEventPayload::StoreSnapshot{snapshot, state_.identity()}});
    } catch (const std::exception&) {
      tavmir_log::error(kLogTarget, "{}{:#}", failure, tavmir::Error::from_current());
    }
  }

  WindowId window_id() const { return window_id_; }

 private:
  WindowId window_id_;
  tavmir_window::manager::WindowHandle windows_;
  tavmir_store::view::StateReader state_;
};

}  // namespace

tavmir_async::Task<void> follow_store_for_window(WindowId window_id, WindowOpen open,
                                                 tavmir_window::manager::WindowHandle windows,
                                                 tavmir_store::view::StateReader state,
                                                 tavmir_store::manager::UpdateReceiver updates,
                                                 tavmir_async::broadcast::Receiver<WindowActorEvent> events) {
  Follower follower(window_id, std::move(windows), std::move(state));
  for (;;) {
    detail::Received<tavmir_store::manager::StoreUpdate> update;
    {
      auto next = co_await tavmir_async::select(tavmir_async::branch<"update">(detail::received(updates)),
                                                tavmir_async::branch<"event">(detail::received(events)));
      if (next.is<"event">()) {
        auto event = std::move(next.get<"event">());
        if (!event.value) {
          // The event broadcast closes only when the window actor and every handle are
          // gone: nobody would tell this follower that its window closed.
          if (event.closed()) {
            tavmir_log::debug(kLogTarget, "Window events closed for window {}, exiting...", window_id);
            co_return;
          }
          // The lost events may have held this window's close.
          if (event.lagged != 0 && open && !open->load()) {
            tavmir_log::debug(kLogTarget, "Window closed: {}, exiting...", window_id);
            co_return;
          }
          continue;
        }
        if (const auto* closed = std::get_if<WindowActorEvent::WindowClosed>(&event.value->value)) {
          if (closed->window_id != window_id) continue;
          tavmir_log::debug(kLogTarget, "Window closed: {}, exiting...", window_id);
          co_return;
        }
        if (const auto* stale = std::get_if<WindowActorEvent::StaleSnapshot>(&event.value->value)) {
          if (stale->window_id != window_id) continue;
          tavmir_log::warn(kLogTarget, "Received stale snapshot request for window {}, sending snapshot...",
                           window_id);
          co_await follower.send_snapshot("Failed to send store snapshot on a stale report to the main actor: ");
        } else if (const auto* reloaded = std::get_if<WindowActorEvent::PageReloaded>(&event.value->value)) {
          if (reloaded->window_id != window_id) continue;
          tavmir_log::info(kLogTarget, "Window {} loads a new page, sending snapshot...", window_id);
          co_await follower.send_snapshot("Failed to send store snapshot to a new page to the main actor: ");
        }
        continue;
      }
      update = std::move(next.get<"update">());
    }

    if (update.value) {
      if (auto* records = std::get_if<tavmir_store::manager::StoreUpdate::Patch>(&update.value->value)) {
        follower.forward(std::move(records->records));
      } else if (const auto* history = update.value->history_update()) {
        follower.forward(*history);
      }
    } else if (update.lagged != 0) {
      tavmir_log::warn(kLogTarget, "Window actor lagged store updates: {}, resending snapshot...", update.lagged);
      co_await follower.send_snapshot("Failed to send store snapshot after lag to the main actor: ");
    } else {
      tavmir_log::error(kLogTarget, "Failed to receive store update in window actor: channel closed");
      co_return;
    }
  }
}

}  // namespace tavmir::process::main::runtime::actors::window

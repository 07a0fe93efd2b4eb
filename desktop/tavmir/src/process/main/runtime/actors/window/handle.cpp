#include "process/main/runtime/actors/window/handle.hpp"

#include <exception>

#include "process/main/runtime/actors/queue.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::main::runtime::actors::window {

namespace {

// The coroutines hold their own copy of the handle: a task may start after the handle that
// made it is gone.
tavmir_async::Task<void> send_on(WindowActorHandle::RequestSender sender, WindowActorRequest request) {
  co_await sender.send(std::move(request));
}

tavmir_async::Task<WindowId> create_main_window_on(WindowActorHandle::RequestSender sender) {
  auto [tx, rx] = tavmir_async::oneshot::channel<WindowId>();
  auto request = WindowActorRequest{WindowActorRequest::CreateMainWindow{std::move(tx)}};
  co_await sender.send(std::move(request));
  std::optional<WindowId> id;
  try {
    id = co_await rx.recv();
  } catch (const tavmir_async::ChannelClosed&) {
  }
  // The actor has logged why.
  if (!id) throw tavmir::Error("The main window was not created");
  co_return *id;
}

tavmir_async::Task<MainWindowInvisibilityLock> acquire_on(WindowActorHandle handle) {
  auto [tx, rx] = tavmir_async::oneshot::channel<std::monostate>();
  auto request = WindowActorRequest{WindowActorRequest::AcquireMainWindowInvisibilityLock{std::move(tx)}};
  auto sender = handle.sender();
  co_await sender.send(std::move(request));
  bool acknowledged = false;
  try {
    co_await rx.recv();
    acknowledged = true;
  } catch (const tavmir_async::ChannelClosed&) {
  }
  if (!acknowledged) throw tavmir::Error("The main window invisibility lock was not acknowledged");
  co_return MainWindowInvisibilityLock(std::move(handle));
}

tavmir_async::Task<std::vector<WindowId>> open_windows_on(WindowActorHandle::RequestSender sender) {
  auto [tx, rx] = tavmir_async::oneshot::channel<std::vector<WindowId>>();
  auto request = WindowActorRequest{WindowActorRequest::ListWindows{std::move(tx)}};
  co_await sender.send(std::move(request));
  std::optional<std::vector<WindowId>> ids;
  try {
    ids = co_await rx.recv();
  } catch (const tavmir_async::ChannelClosed&) {
  }
  if (!ids) throw tavmir::Error("The window actor did not answer");
  co_return std::move(*ids);
}

}  // namespace

tavmir_async::Task<std::vector<WindowId>> WindowActorHandle::open_windows() const {
  return open_windows_on(requests_);
}

tavmir_async::Task<void> WindowActorHandle::send(WindowActorRequest request) const {
  return send_on(requests_, std::move(request));
}

tavmir_async::Task<WindowId> WindowActorHandle::create_main_window() const { return create_main_window_on(requests_); }

tavmir_async::Task<void> WindowActorHandle::exit() const {
  return send_on(requests_, WindowActorRequest{WindowActorRequest::Exit{}});
}

tavmir_async::Task<void> WindowActorHandle::activate_main_window() const {
  return send_on(requests_, WindowActorRequest{WindowActorRequest::ActivateMainWindow{}});
}

void WindowActorHandle::push_channel_data(std::vector<ChannelFrame> frames) const {
  auto outcome = offer(requests_, WindowActorRequest{WindowActorRequest::PushChannelData{std::move(frames)}});
  if (outcome == Offer::Closed) throw tavmir::Error("window actor request channel closed");
}

tavmir_async::Task<MainWindowInvisibilityLock> WindowActorHandle::acquire_main_window_invisibility_lock() const {
  return acquire_on(*this);
}

MainWindowInvisibilityLock::~MainWindowInvisibilityLock() {
  if (!handle_) return;
  try {
    tavmir_async::spawn([](WindowActorHandle handle) -> tavmir_async::Task<void> {
      try {
        co_await handle.send(WindowActorRequest{WindowActorRequest::ReleaseMainWindowInvisibilityLock{}});
      } catch (const std::exception& e) {
        tavmir_log::error(kLogTarget, "Failed to release main window invisibility lock: {}", e.what());
      }
    }(std::move(*handle_))).detach();
  } catch (const std::exception& e) {
    tavmir_log::error(kLogTarget, "Failed to release main window invisibility lock: {}", e.what());
  }
}

}  // namespace tavmir::process::main::runtime::actors::window

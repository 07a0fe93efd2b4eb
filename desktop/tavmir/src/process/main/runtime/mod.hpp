#pragma once

// The main runtime: the thread "main-runtime" with its multi-threaded runtime, the bring-up
// of the IPC manager and of every actor in a fixed order, the main window and the start
// options, and the shutdown of the actors that must end cleanly.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/start_options.hpp"
#include "process/main/runtime/ui_target.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/task.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window/resource_manager.hpp"
#include "tavmir_window_host/manager.hpp"

namespace tavmir::process::main::runtime {

// What the runtime thread takes over.
struct RuntimeArgs {
  tavmir_window::manager::WindowHandle window_manager;
  tavmir_store::manager::StoreManager store;
  tavmir_window::resource::ResourceManagerHandle resource_manager;
  UiTarget ui_target;
  StartOptions options;
  actors::command::CommandActorHandle commands;
  actors::command::CommandReceiver command_receiver;
  tavmir_async::CancellationToken shutdown_token;
  // Where native dialogs open (GTK's main thread); none: the effects that must ask fail as
  // not available yet.
  std::optional<tavmir_async_glib::MainContextHandle> dialogs_context;
  // Cancelled once nobody is left to answer the native boxes (RuntimeHandle::end_session).
  tavmir_async::CancellationToken unanswered{};
};

namespace detail {
// What the runtime thread leaves for the main thread to look at.
struct ThreadState {
  std::atomic<bool> finished{false};
  std::atomic<bool> bring_up_failed{false};
};
}  // namespace detail

class RuntimeHandle {
 public:
  RuntimeHandle(std::shared_ptr<detail::ThreadState> thread, tavmir_async::CancellationToken shutdown_token,
                actors::command::CommandActorHandle commands, tavmir_async::CancellationToken unanswered = {})
      : thread_(std::move(thread)),
        shutdown_token_(std::move(shutdown_token)),
        commands_(std::move(commands)),
        unanswered_(std::move(unanswered)) {}

  // Asks the runtime to stop and waits for its thread at most 5 s, in steps of 100 ms,
  // logging "Waiting for runtime to shutdown..." at each step. The thread is never joined:
  // one still running then is left to end with the process.
  void wait_for_shutdown();

  // Quits as closing the main window does ("request.exit": the recording stopped and every
  // project closed, then the window loop ended), from any thread and without waiting.
  // False when the command could not be queued.
  bool request_exit() const;
  // The session ends (its end signal): nobody is left to answer a box, so every native box
  // standing closes, answering Cancel, and every later one answers so at once; then quits as
  // `request_exit` does, which no box holds up any more. False when the quit could not be
  // queued.
  bool end_session() const;

  bool finished() const { return thread_->finished.load(); }
  // The bring-up failed: the runtime thread ended with "unable to initialize runtime" and
  // asked the window event loop to end.
  bool bring_up_failed() const { return thread_->bring_up_failed.load(); }

 private:
  std::shared_ptr<detail::ThreadState> thread_;
  tavmir_async::CancellationToken shutdown_token_;
  // Held so that the command queue cannot close while the main thread holds this, and for
  // `request_exit`.
  actors::command::CommandActorHandle commands_;
  tavmir_async::CancellationToken unanswered_;
};

// Starts "main-runtime" and returns once its runtime exists (before any actor starts), or
// throws what building it threw, or "unable to receive initialization signal". A bring-up
// failure later ends the runtime thread with the fatal "unable to initialize runtime: ..."
// and ends the window event loop, so that the process ends with a failure status.
RuntimeHandle start(tavmir_window::manager::WindowHandle window_manager,
                    tavmir_window::resource::ResourceManagerHandle resource_manager,
                    tavmir_store::manager::StoreManager store, UiTarget ui_target, StartOptions options,
                    std::optional<tavmir_async_glib::MainContextHandle> dialogs_context = std::nullopt);

// The runtime thread's one top-level future: bring-up, the wait for the shutdown token and
// the stop of the window, command, local-capture and player actors.
tavmir_async::Task<void> run(RuntimeArgs args);

}  // namespace tavmir::process::main::runtime

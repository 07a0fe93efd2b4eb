#include "process/main/runtime/external_messages.hpp"

#include "ipc/manager.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"

namespace tavmir::process::main::runtime {

namespace {

constexpr const char* kExternalTarget = "tavmir::process::main::runtime";

tavmir_async::Task<void> follow(tavmir_async::broadcast::Receiver<tavmir::ipc::manager::ExternalMessage> messages) {
  for (;;) {
    try {
      auto message = co_await messages.recv();
      // The debug form hides a deep link, which may carry a sign-in token.
      tavmir_log::warn(kExternalTarget, "Not handled yet: request from a second instance: {}", tavmir_serde::debug_string(*message));
    } catch (const tavmir_async::Lagged& lagged) {
      tavmir_log::warn(kExternalTarget, "Not handled yet: requests from second instances were missed: {}", lagged.what());
    } catch (const tavmir_async::ChannelClosed&) {
      co_return;
    }
  }
}

}  // namespace

tavmir_async::Task<void> log_external_messages(tavmir::ipc::manager::IpcManagerHandle ipc) {
  auto messages = co_await ipc.subscribe_external();
  tavmir_async::spawn(follow(std::move(messages))).detach();
}

}  // namespace tavmir::process::main::runtime

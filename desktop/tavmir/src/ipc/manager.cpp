#include "ipc/manager.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "ipc/task_util.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::ipc::manager {
namespace {

constexpr std::string_view kTarget = "tavmir::ipc::manager";

std::string current_error() { return Error::from_current().alternate_form(); }

Task<void> serve_external_client(ReadHalf& reader, SharedState state) {
  tavmir_log::debug(kTarget, "External client connected");
  std::optional<tavmir_async::broadcast::Sender<ExternalMessage>> sender;
  {
    auto guard = co_await state->lock();
    sender.emplace(guard->external_sender);
  }
  while (true) {
    std::optional<IpcServiceMessage> message;
    std::optional<std::string> failure;
    try {
      message.emplace(co_await read_frame(reader));
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      failure = current_error();
    }
    if (failure) {
      tavmir_log::debug(kTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
                 *failure);
      co_return;
    }
    auto* payload = std::get_if<IpcServiceMessage::Payload>(&message->value);
    if (payload == nullptr) continue;  // a further Register or Ready means nothing here
    std::optional<IpcExternalMessage> request;
    try {
      request.emplace(external_message_from_value(std::move(payload->value)));
    } catch (const std::exception&) {
      tavmir_log::error(kTarget, "Failed to parse external message: {}", current_error());
      continue;
    }
    try {
      sender->send(std::make_shared<const IpcExternalMessage>(std::move(*request)));
    } catch (const tavmir_async::ChannelClosed&) {
      tavmir_log::error(kTarget, "Failed to send IPC message from external client: channel closed");
      co_return;
    }
  }
}

Task<void> serve(LocalStream stream, SharedState state) {
  // Both halves live as long as the connection is served: a second instance learns from
  // the end of the connection that its requests were not all taken.
  auto [reader, writer] = std::move(stream).into_split();
  IpcServiceMessage first = co_await read_frame(reader);
  const auto* hello = std::get_if<IpcServiceMessage::Register>(&first.value);
  if (hello == nullptr) throw Error(fmt::format("Expected a connect message, got {}", variant_name(first)));
  if (hello->value == 0) {
    co_await serve_external_client(reader, std::move(state));
    co_return;
  }
  tavmir_log::debug(kTarget, "Service connected with IPC channel ID {}", hello->value);
  // No channel is ever registered before the service handles exist.
  throw Error::format("IPC channel with ID {} does not exist", hello->value);
}

// The process (or the system) is out of descriptors or memory: the pending connection stays
// queued and the next accept fails the same way at once.
bool out_of_resources(const std::exception& e) {
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (se == nullptr || se->code().category() != std::generic_category()) return false;
  int err = se->code().value();
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Task<void> accept_loop(LocalListener listener, SharedState state) {
  constexpr auto kStarvedPause = std::chrono::milliseconds(100);
  // Whether the last accept failed for want of resources: such a run is logged once.
  bool starved = false;
  while (true) {
    std::optional<LocalStream> stream;
    bool pause = false;
    try {
      stream.emplace(co_await listener.accept());
    } catch (const std::exception& e) {
      rethrow_if_abort(e);
      bool resources = out_of_resources(e);
      if (!resources || !starved) {
        tavmir_log::error(kTarget, "There was an error with an incoming IPC connection: {}", current_error());
      }
      starved = pause = resources;
    }
    if (pause) {
      co_await tavmir_async::sleep(kStarvedPause);
      continue;
    }
    if (!stream) continue;
    starved = false;
    tavmir_async::spawn(handle_connection(std::move(*stream), state)).detach();
  }
}

}  // namespace

Task<void> handle_connection(LocalStream stream, SharedState state) {
  std::optional<std::string> failure;
  try {
    co_await serve(std::move(stream), std::move(state));
  } catch (const std::exception& e) {
    rethrow_if_abort(e);
    failure = current_error();
  }
  if (failure) tavmir_log::error(kTarget, "There was an error with an IPC connection: {}", *failure);
}

Task<IpcManagerHandle> IpcManagerHandle::create(IpcName address) {
  LocalSocketName name = with_context("Failed to obtain the IPC server address name.",
                                      [&] { return to_local_socket_name(address); });
  tavmir_log::info(kTarget, "Starting IPC listener on: {}", address);
  auto executor = co_await boost::asio::this_coro::executor;
  LocalListener listener =
      with_context("Failed to create the IPC listener.", [&] { return LocalListener::bind(name, executor); });
  tavmir_log::info(kTarget, "Service IPC listener started on: {}", address);
  auto state = std::make_shared<tavmir_async::Mutex<IpcManagerState>>();
  tavmir_async::spawn(accept_loop(std::move(listener), state)).detach();
  co_return IpcManagerHandle(std::move(address), std::move(state));
}

Task<tavmir_async::broadcast::Receiver<ExternalMessage>> IpcManagerHandle::subscribe_external() const {
  auto guard = co_await state_->lock();
  co_return guard->external_sender.subscribe();
}

}  // namespace tavmir::ipc::manager

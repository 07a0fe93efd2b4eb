#include "process/main/second_instance.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "ipc/client.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"

namespace tavmir::process::main {
namespace {

using tavmir_async::Task;

using ipc::IpcExternalMessage;
using ipc::IpcServiceMessage;

// How long a running instance may take to read the requests from its socket.
constexpr auto kReadLimit = std::chrono::seconds(10);
// The pause before closing: a running instance that drops the connection in this time
// (it had nobody to pass the requests on to) has lost them.
constexpr auto kLinger = std::chrono::seconds(1);

Task<void> send_request(ipc::client::IpcClient& client, IpcExternalMessage request) {
  auto message = IpcServiceMessage{IpcServiceMessage::Payload{ipc::into_value(std::move(request))}};
  co_await client.send(std::move(message));
}

// Queued is not delivered: wait until the running instance has read every frame.
Task<void> wait_until_read(ipc::client::IpcClient& client) {
  bool in_time = true;
  try {
    co_await client.flush(kReadLimit);
  } catch (const tavmir_async::Elapsed&) {
    in_time = false;
  }
  if (!in_time) {
    throw Error::format("The running instance did not read the requests within {} seconds", kReadLimit.count());
  }
}

// The running instance has another working folder: a relative path is made absolute here,
// against the folder the user started this instance in. An empty path stays empty (the
// opening reports it).
std::string absolute_project_path(std::string path) {
  if (path.empty()) return path;
  std::error_code failed;
  auto absolute = std::filesystem::absolute(std::filesystem::path(path), failed);
  if (failed) return path;
  return absolute.string();
}

}  // namespace

Task<void> run_secondary_instance(ipc::IpcPort address, std::optional<std::string> project_path,
                                  std::optional<std::string> deep_link) {
  auto client = co_await ipc::client::IpcClient::connect_external(std::move(address));
  if (project_path) {
    auto request = IpcExternalMessage{IpcExternalMessage::RequestOpenProject{absolute_project_path(std::move(*project_path))}};
    co_await send_request(client, std::move(request));
  }
  if (deep_link) {
    auto request = IpcExternalMessage{IpcExternalMessage::RequestOpenDeepLink{std::move(*deep_link)}};
    co_await send_request(client, std::move(request));
  }
  co_await wait_until_read(client);
  co_await tavmir_async::sleep(kLinger);
  co_await wait_until_read(client);
}

}  // namespace tavmir::process::main

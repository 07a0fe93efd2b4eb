/*
 * Carries one service from connection to end on the service process's runtime thread.
 * service_thread_main blocks on run, which awaits run_service_handler, which does the handshake
 * and awaits the body found in the table. Errors travel back up to run, which records and reports
 * them. The connection also comes back through `connected`, so run can flush the queue even after
 * the handler has failed.
 */
#include "process/service/host.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ipc/task_util.hpp"
#include "service/handle.hpp"
#include "tavmir_analytics/analytics.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::service {
namespace {

using tavmir_async::Task;

constexpr std::string_view kHostTarget = "tavmir::process::service";
// How long the end waits for the main process to read what the service queued last.
constexpr auto kFlushLimit = std::chrono::seconds(5);

// Cancelling in the destructor covers an exception unwinding the scope as well as a normal return.
struct CancelOnExit {
  tavmir_async::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

}  // namespace

const tavmir_async::CancellationToken& end_requested() {
  // One token for the whole process, initialised once even if threads race for the first call.
  static const tavmir_async::CancellationToken token;
  return token;
}

void service_thread_main(tavmir_async::Runtime runtime, std::string name, ipc::IpcPort port,
                         std::shared_ptr<ServiceSuccess> success, tavmir_async::CancellationToken token,
                         const ServiceTable& table) {
  if (name == "local_capture") {
    try {
      tavmir::service::handle::init_com_for_service_thread();
    } catch (const std::exception&) {
      fatal_current("Failed to initialize MTA");
    }
  }
  {
    // The inner scope makes the cancel happen before the runtime shuts down.
    CancelOnExit cancel{token};
    runtime.block_on(run(std::move(name), std::move(port), std::move(success), table));
  }
  runtime.shutdown();
}

Task<void> run(std::string name, ipc::IpcPort port, std::shared_ptr<ServiceSuccess> success, const ServiceTable& table) {
  std::optional<Error> failure;
  std::shared_ptr<ipc::client::IpcClient> client;
  try {
    co_await run_service_handler(std::move(port), name, table, &client);
  } catch (const std::exception& e) {
    ipc::rethrow_if_abort(e);
    // Kept as a value because a handler cannot co_await: the flush and the pause have to run after
    // the catch.
    failure = Error::from_current();
  }
  if (failure) {
    tavmir_log::error(kHostTarget, "Service '{}' failed with error: {:#}", name, *failure);
    tavmir_error_reporting::capture_error(*failure);
    // Never sent from a service process (analytics runs in the main role): logged there.
    tavmir_analytics::capture("service.failed", {{"service_name", name}, {"error", failure->short_form()}});
  }
  {
    // Recorded before the flush and the pause, so their result does not change the outcome. If an
    // exception leaves run earlier, the value stays none and the main thread stops fatally.
    std::lock_guard lock(success->mutex);
    success->value = !failure;
  }
  tavmir_log::debug(kHostTarget, "-> Waiting a bit to allow service outgoing messages to be delivered...");
  // The pause alone does not get the last messages out when the main process reads slowly
  // (a loaded machine): what the handler queued is written and read first.
  if (client) {
    // A failed or timed-out flush is only logged.
    std::optional<std::string> unflushed;
    try {
      co_await client->flush(kFlushLimit);
    } catch (const std::exception& e) {
      ipc::rethrow_if_abort(e);
      unflushed = e.what();
    }
    if (unflushed) tavmir_log::debug(kHostTarget, "Outgoing messages not all read by the main process: {}", *unflushed);
  }
  // Also reached without a client: a failed connect skips the flush but still waits the 1.5 s.
  co_await tavmir_async::sleep(failure ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(300));
}

Task<void> run_service_handler(ipc::IpcPort port, std::string name, const ServiceTable& table,
                               std::shared_ptr<ipc::client::IpcClient>* connected) {
  auto [client, incoming] = co_await ipc::client::IpcClient::connect(std::move(port));
  auto shared_client = std::make_shared<ipc::client::IpcClient>(std::move(client));
  // Stored before the first receive, so a failure in the checks below still leaves run a client to
  // flush.
  if (connected != nullptr) *connected = shared_client;
  // Only the first envelope is taken here; later ones stay queued in `incoming` for the service's
  // body.
  std::optional<ipc::IpcMainMessage> first = co_await incoming.recv();
  if (!first) throw Error("Failed to receive arguments");
  auto* args = std::get_if<ipc::IpcMainMessage::Args>(&first->value);
  if (args == nullptr) throw Error("Expected arguments message");
  auto entry = table.find(name);
  if (entry == table.end()) throw Error("Unknown service: " + name);
  co_await entry->second(name, std::move(args->value), std::move(shared_client), std::move(incoming));
}

}  // namespace tavmir::process::service

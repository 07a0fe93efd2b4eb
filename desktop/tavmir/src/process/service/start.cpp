#include "process/service/start.hpp"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "process/service/host.hpp"
#include "process/signals.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_log/log.hpp"

namespace tavmir::process::service {

namespace {

constexpr std::string_view kStartTarget = "tavmir::process::service";

}  // namespace

void service_role_start(const Service& args, const ServiceTable& table) {
  // A service must not outlive the main process that started it (its connection would
  // only tell it when it next writes).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A session's end is an ordinary end: the service finishes as on Exit.
  signals::install();
  // The main thread needs no message queue here: it only waits.
  std::optional<tavmir_async::Runtime> runtime;
  try {
    runtime.emplace(args.service == "local_capture" ? tavmir_async::Runtime::multi_thread()
                                                    : tavmir_async::Runtime::current_thread());
  } catch (const std::exception&) {
    fatal_current("Failed to create runtime");
  }
  std::optional<ipc::IpcPort> port;
  try {
    port.emplace(ipc::IpcPort::parse(args.ipc));
  } catch (const std::exception&) {
    fatal_current("Failed to create IPC port");
  }

  tavmir_async::CancellationToken token;
  auto success = std::make_shared<ServiceSuccess>();
  std::optional<thread::JoinHandle<void>> runtime_thread;
  try {
    runtime_thread.emplace(thread::spawn(
        "runtime", [runtime = std::move(*runtime), name = args.service, port = std::move(*port), success, token,
                    &table]() mutable {
          // Also when the thread ends by a fatal stop.
          struct Wake {
            ~Wake() { signals::wake(); }
          } wake;
          service_thread_main(std::move(runtime), std::move(name), std::move(port), success, token, table);
        }));
  } catch (const std::exception&) {
    fatal_current("Failed to spawn runtime thread");
  }

  // Every service's main thread waits here, so that an end signal reaches the service.
  signals::wait(token, [&](int signal) {
    tavmir_log::info(kStartTarget, "Received {}, ending the service", signals::name(signal));
    end_requested().cancel();
  });

  try {
    runtime_thread->join();
  } catch (const std::exception&) {
    fatal_current("Failed to join runtime thread");
  }

  std::optional<bool> outcome;
  {
    std::lock_guard lock(success->mutex);
    outcome = success->value;
  }
  if (!outcome) fatal("Failed to lock service success");
  if (!*outcome) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace tavmir::process::service

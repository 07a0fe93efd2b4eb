#include "process/main/main_role.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "process/main/register.hpp"
#include "process/main/runtime/mod.hpp"
#include "process/main/second_instance.hpp"
#include "process/signals.hpp"
#include "tavmir_analytics/analytics.hpp"
#include "tavmir_async/cancel.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_named_lock/named_lock.hpp"
#include "tavmir_os_info/os_info.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/manager.hpp"
#include "tavmir_window_host/menu.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main {
namespace {

constexpr std::string_view kTarget = "tavmir::process::main";

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

// Flushes the log and ends at once, running no static destructors. The crash reports
// queued so far (a failed bring-up's fatal stop) are delivered first, within 2 s.
[[noreturn]] void end_without_destructors(int status) {
  tavmir_error_reporting::flush();
  tavmir_log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// What a user without a display reads before the fatal record: which display was asked
// for, and how to give the program one where there is none.
std::string no_display_words() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (x != nullptr && *x != '\0') {
    return fmt::format("Tavmir cannot open its window: the X display {} does not answer (is its server running, "
                       "and may this user reach it?).",
                       x);
  }
  if (wayland != nullptr && *wayland != '\0') {
    return fmt::format("Tavmir cannot open its window: the Wayland display {} does not answer.", wayland);
  }
  return "Tavmir needs an X display, and there is none here (DISPLAY is not set): in a container or over a remote "
         "shell, run it under Xvfb, as in `xvfb-run -a tavmir`.";
}

UiTarget ui_target_of(const std::optional<std::string>& ui) {
  if (!ui || *ui == "bundled") return UiTarget::Bundled;
  if (*ui == "dev") return UiTarget::Dev;
  fatal("Invalid ui target");
}

// A second start: hand the project path or deep link to the running instance.
void hand_over(const StartOptions& options) {
  tavmir_log::info(kTarget, "Secondary instance detected, sending relevant control requests to main instance...");
  if (!options.project_path && !options.deep_link) return;
  try {
    auto ipc_dir = with_context("unable to get ipc dir", [] { return util::directory::ipc_dir(); });
    auto address = with_context("unable to get ipc address",
                                [&] { return ipc::IpcPort{ipc::main_socket_name(ipc_dir), 0}; });
    auto runtime = tavmir_async::Runtime::current_thread();
    runtime.block_on(run_secondary_instance(std::move(address), options.project_path, options.deep_link));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "Failed to send control requests to main instance: {:#}", Error::from_current());
    exit_now(3);
  }
}

tavmir_analytics::AnalyticsConfig analytics_config(tavmir_execution_scope::ExecutionScope scope) {
  tavmir_analytics::AnalyticsConfig config;
  config.flush_interval = std::chrono::seconds(1);
  config.app_version = TAVMIR_VERSION;
  config.not_production = scope != tavmir_execution_scope::ExecutionScope::Prod;
  const tavmir_os_info::OsInfo os = tavmir_os_info::current();
  config.system = {os.name, os.version, tavmir_os_info::arch(), tavmir_os_info::time_zone()};
  return config;
}

// A session's end signal quits as closing the main window does, but with nobody left to
// answer a box, no box holds the quit up; a second one ends the process at once
// (process/signals.hpp). Watched on a thread of its own while the window loop runs: both
// calls below only queue.
thread::JoinHandle<void> watch_end_signals(const runtime::RuntimeHandle& runtime,
                                           const tavmir_window::manager::WindowHandle& windows,
                                           tavmir_async::CancellationToken done) {
  return thread::spawn("signals", [&runtime, windows, done] {
    signals::wait(done, [&](int signal) {
      tavmir_log::info(kTarget, "Received {}, quitting the application", signals::name(signal));
      if (runtime.end_session()) return;
      // Nothing takes the command: the loop ends, and the runtime's shutdown follows.
      tavmir_log::error(kTarget, "Failed to request the exit, ending the event loop");
      windows.post(tavmir_window::manager::WindowRequest{tavmir_window::manager::WindowRequest::Exit{}});
    });
  });
}

}  // namespace

bool is_deep_link(std::string_view target) {
  return target.starts_with("tavmir://") || target.starts_with("tavmir-dev://");
}

StartOptions start_options(const Main& args) {
  StartOptions options;
  options.template_ = args.template_;
  if (args.target) {
    if (is_deep_link(*args.target)) {
      options.deep_link = args.target;
    } else {
      options.project_path = args.target;
    }
  }
  options.tool = args.tool;
  options.create_if_not_exist = args.create_if_not_exist;
  options.recorder = args.recorder;
  options.preview_first_take = args.preview_first_take;
  return options;
}

void run(const Main& args) {
  auto scope = tavmir_execution_scope::current_execution_scope();
  tavmir_log::info("tavmir", "Using execution scope: {}", tavmir_execution_scope::to_string(scope));

  StartOptions options = start_options(args);
  UiTarget ui = ui_target_of(args.ui);

  std::optional<tavmir_named_lock::NamedLock> lock;
  try {
    lock.emplace("tavmir-single-instance-" + std::string(tavmir_execution_scope::to_string(scope)), false);
  } catch (const std::exception&) {
    fatal_current("Failed to create named single-instance main lock");
  }
  std::optional<tavmir_named_lock::NamedLockGuard> guard;
  try {
    guard.emplace(lock->try_lock());
  } catch (const tavmir_named_lock::NamedLockError& e) {
    if (e.kind() != tavmir_named_lock::NamedLockError::Kind::WouldBlock) {
      tavmir_log::error(kTarget, "Failed to lock named lock: {}", e.what());
      exit_now(2);
    }
    hand_over(options);
    return;
  }

  // From here a session's end signal waits for the loop's watch below.
  signals::install();

  tavmir_log::info(kTarget, "Loading UI from target: {}", to_string(ui));

  try {
    tavmir_analytics::init(analytics_config(scope));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "Failed to initialize analytics: {:#}", Error::from_current());
  }

  // The window manager and the main runtime take their copies of it when they exist.
  tavmir_store::manager::StoreManager store_manager;

  tavmir_log::info(kTarget, "Registering file and protocol...");
  try {
    register_file_and_protocol();
  } catch (const LeftAlone& e) {
    tavmir_log::warn(kTarget, "Did not set the default applications: {}", e.what());
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "Failed to register file and protocol: {:#}", Error::from_current());
  }

  std::optional<std::pair<tavmir_window::manager::WindowManager, tavmir_window::manager::WindowHandle>> windows;
  try {
    tavmir_window::manager::WindowManager::Options options;
    options.native_menus = tavmir_window::menu::gtk_menus();
    windows.emplace(tavmir_window::manager::WindowManager::create(ui == UiTarget::Dev, "0.9.2", std::move(options)));
  } catch (const std::exception&) {
    if (!tavmir_window::manager::display_opened()) tavmir_log::error(kTarget, "{}", no_display_words());
    fatal_current("Failed to create window manager");
  }
  auto& [window_manager, window_handle] = *windows;

  // Native dialogs open on this thread, whose loop the window manager runs.
  tavmir_async_glib::MainContextExecutor dialogs;

  std::optional<runtime::RuntimeHandle> main_runtime;
  try {
    main_runtime.emplace(runtime::start(window_handle, window_handle.resource_manager(), store_manager, ui,
                                        std::move(options), dialogs.handle()));
  } catch (const std::exception&) {
    fatal_current("Failed to initialize runtime");
  }

  tavmir_async::CancellationToken loop_ended;
  std::optional<thread::JoinHandle<void>> signal_watch;
  try {
    signal_watch.emplace(watch_end_signals(*main_runtime, window_handle, loop_ended));
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "Failed to watch for end signals: {:#}", Error::from_current());
  }

  tavmir_analytics::capture("app.started");
  window_manager.run();
  loop_ended.cancel();
  signals::wake();
  if (signal_watch) signal_watch->join();
  tavmir_analytics::capture("app.closing");
  // Dialogs still asked for answer now (Cancel, or none), so no task waits for them.
  dialogs.close();
  tavmir_log::info(kTarget, "Eventloop ended, waiting for clean runtime shutdown...");
  main_runtime->wait_for_shutdown();
  tavmir_log::info(kTarget, "Exiting the main process");
  guard->unlock();
  if (main_runtime->bring_up_failed()) end_without_destructors(kFatalExitStatus);
  // A runtime thread still running must not meet the static destructors.
  if (!main_runtime->finished()) end_without_destructors(0);
}

}  // namespace tavmir::process::main

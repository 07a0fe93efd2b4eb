#include "process/main/main_role.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "process/main/register.hpp"
#include "process/main/runtime/actors/log.hpp"
#include "process/main/second_instance.hpp"
#include "stand_ins.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_named_lock/named_lock.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/manager.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main {
namespace {

constexpr std::string_view kTarget = "tavmir::process::main";

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

UiTarget ui_target(const std::optional<std::string>& ui) {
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

// Until the window actor exists: the main window, the close request that ends the
// application, and the requests that nothing acts on yet, logged with their content.
void open_main_window(const tavmir_window::manager::WindowHandle& handle, UiTarget ui,
                      tavmir_store::manager::StoreManager& store_manager) {
  using namespace tavmir_window;
  window::WindowOptions options;
  options.title = "Tavmir";
  options.min_size = std::pair{600u, 600u};
  options.size = std::pair{1200u, 800u};
  try {
    if (ui == UiTarget::Dev) {
      options.content.value = window::WindowContent::Url{"http://localhost:34256"};
    } else {
      options.content.value = window::WindowContent::App{util::directory::resource_path("ui").string()};
    }
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "Unable to create window: {:#}", Error::from_current());
    return;
  }
  handle.post(manager::WindowRequest{manager::WindowRequest::CreateWindow{std::move(options), nullptr}});
  try {
    auto runtime = tavmir_async::Runtime::current_thread();
    auto snapshot = std::make_shared<tavmir_store::store::Store>(runtime.block_on(store_manager.view().read()));
    handle.send_event(std::nullopt, manager::MainEventPayload{manager::MainEventPayload::StoreSnapshot{snapshot}});
  } catch (const std::exception&) {
    tavmir_log::error(kTarget, "Unable to send the store snapshot: {:#}", Error::from_current());
  }
  std::thread([handle, events = handle.subscribe_events()]() mutable {
    for (;;) {
      try {
        auto event = events.blocking_recv();
        if (auto* close = std::get_if<manager::CloseWindowRequested>(&event)) {
          handle.post(manager::WindowRequest{manager::WindowRequest::Close{close->window}});
          handle.post(manager::WindowRequest{manager::WindowRequest::Exit{}});
        } else if (auto* file = std::get_if<manager::OpenFileRequested>(&event)) {
          tavmir_log::info(kTarget, "Not handled yet: open file {}", file->path.string());
        } else if (auto* link = std::get_if<manager::DeepLinkRequested>(&event)) {
          tavmir_log::info(kTarget, "Not handled yet: deep link {}", link->url);
        }
      } catch (const tavmir_async::Lagged&) {
      } catch (const std::exception&) {
        return;
      }
    }
  }).detach();
  std::thread([commands = handle.subscribe_ipc()]() mutable {
    for (;;) {
      try {
        auto command = commands.blocking_recv();
        tavmir_log::debug(kTarget, "Not handled yet: command from window {}",
                          command->source_window ? *command->source_window : 0);
      } catch (const tavmir_async::Lagged&) {
      } catch (const std::exception&) {
        return;
      }
    }
  }).detach();
}

}  // namespace

std::string to_string(UiTarget target) {
  if (target == UiTarget::Dev) return "Dev (http://localhost:34256)";
  std::string location = "resources/ui";
  try {
    location = (tavmir_paths::current_exe().parent_path() / "resources" / "ui").string();
  } catch (const std::exception&) {
  }
  return "Bundled (" + location + ")";
}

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
  UiTarget ui = ui_target(args.ui);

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

  tavmir_log::info(kTarget, "Loading UI from target: {}", to_string(ui));

  try {
    stand_in::init_analytics(1, TAVMIR_VERSION, scope != tavmir_execution_scope::ExecutionScope::Prod);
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
    windows.emplace(tavmir_window::manager::WindowManager::create(ui == UiTarget::Dev, "0.9.2"));
  } catch (const std::exception&) {
    fatal_current("Failed to create window manager");
  }
  auto& [window_manager, window_handle] = *windows;

  // The main runtime registers the media and source thumbnail services before this one
  // once it exists.
  try {
    window_handle.resource_manager().blocking_register_service(
        std::make_shared<runtime::actors::log::LogResourceService>());
  } catch (const std::exception&) {
    fatal_current("Failed to start the main runtime");
  }
  open_main_window(window_handle, ui, store_manager);

  window_manager.run();
  tavmir_log::info(kTarget, "Eventloop ended, waiting for clean runtime shutdown...");
  guard->unlock();
}

}  // namespace tavmir::process::main

#include "entry.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli.hpp"
#include "process/dump_build_info.hpp"
#include "process/log/mod.hpp"
#include "process/main/main_role.hpp"
#include "process/screen_overlay.hpp"
#include "process/screen_picker.hpp"
#include "process/service/start.hpp"
#include "tasks/kinds.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/open_files.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_log/logger.hpp"
#include "tavmir_os_info/os_info.hpp"
#include "util/directory.hpp"

namespace tavmir {
namespace {

using tavmir_execution_scope::ExecutionScope;

std::string process_name_of(const CliCommand& command) {
  return std::visit(
      [](const auto& args) -> std::string {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, Main>) return "main";
        if constexpr (std::is_same_v<T, Service>) return args.service;
        if constexpr (std::is_same_v<T, Log>) return "log";
        if constexpr (std::is_same_v<T, DumpBuildInfo>) return "dump-build-info";
        if constexpr (std::is_same_v<T, ScreenOverlay>) return "screen-overlay";
        if constexpr (std::is_same_v<T, ScreenPicker>) return "screen-picker";
      },
      command);
}

tavmir_log::logger::LoggerConfig logger_config(const std::string& name, const std::filesystem::path& log_dir) {
  using tavmir_log::LevelFilter;
  tavmir_log::logger::LoggerConfig config;
  // The first query of the scope: an invalid one ends the process here.
  config.level = tavmir_execution_scope::current_execution_scope() == ExecutionScope::Dev ? LevelFilter::Debug
                                                                                         : LevelFilter::Info;
  config.name = name;
  // Chatty libraries kept out of the log: GPU core, GPU hardware layer, shader
  // translator, SQL access, noise-cancelling inference, the whisper binding, the
  // transcription package and the ONNX Runtime binding.
  for (const char* target : {"gpu_core", "gpu_hal", "shader_translator", "sqlite", "nn_inference",
                             "tavmir_whisper_sys", "tavmir_transcribe", "onnxruntime"}) {
    config.target_levels.push_back({LevelFilter::Debug, target});
  }
  config.log_dir = log_dir;
  config.max_sessions = 5;
  config.breadcrumbs = true;
  return config;
}

// A backtrace is taken when TAVMIR_BACKTRACE asks for one, as for error values.
bool backtrace_wanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("TAVMIR_BACKTRACE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return wanted;
}

std::string stopping_thread_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string text = "stack backtrace:";
  for (int i = 0; i < n; ++i) text += fmt::format("\n{:>4}: {}", i, symbols != nullptr ? symbols[i] : "<unknown>");
  std::free(symbols);
  return text;
}

// From here on every fatal stop of any thread is one error record "panic": it reaches the
// terminal and the log file through the logger only, then a crash report (with the
// stopping thread's backtrace) once crash reporting runs.
void install_panic_hook() {
  set_panic_hook([](const PanicInfo& info) {
    PanicInfo with_trace = info;
    if (!with_trace.backtrace) with_trace.backtrace = stopping_thread_backtrace();
    tavmir_log::error("panic", "{}", format_panic_line(backtrace_wanted() ? with_trace : info));
    tavmir_error_reporting::capture_panic(with_trace);
  });
}

tavmir_error_reporting::ErrorReportingConfig error_reporting_config(const std::string& name, ExecutionScope scope) {
  tavmir_error_reporting::ErrorReportingConfig config;
  config.release = TAVMIR_VERSION;
  config.service = name;
  config.enabled = scope != ExecutionScope::Dev;
  config.debug = scope == ExecutionScope::Dev;
  config.say_when_off = name == "main";
  config.timezone = tavmir_os_info::time_zone();
  const tavmir_os_info::OsInfo os = tavmir_os_info::current();
  config.os = {os.name, os.version, os.edition};
  return config;
}

// A desktop session starts programs with a soft limit of 1 024 open files; as desktop
// programs do, every role raises its own to the hard limit (which a user's `ulimit -n` may
// hold at 1 024 too: what the processes hold stays well below it either way). The programs
// it starts get the desktop's back (tavmir_base/open_files.hpp).
void raise_open_files_limit() { tavmir::open_files::raise_limit(); }

// `line_fd`: where the screen picker writes its result line.
void run_role(const CliCommand& command, int line_fd) {
  std::visit(
      [line_fd](const auto& args) {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, Main>) {
          process::main::run(args);
        } else if constexpr (std::is_same_v<T, Service>) {
          process::service::service_role_start(args);
        } else if constexpr (std::is_same_v<T, Log>) {
          process::log::run(args);
        } else if constexpr (std::is_same_v<T, DumpBuildInfo>) {
          process::dump_build_info::run();
        } else if constexpr (std::is_same_v<T, ScreenOverlay>) {
          process::screen_overlay::run(args);
        } else if constexpr (std::is_same_v<T, ScreenPicker>) {
          process::screen_picker::run(args, line_fd);
        }
      },
      command);
}

}  // namespace

int main(int argc, char** argv) {
  return run_main([&]() -> int {
    raise_open_files_limit();
    // A Linux child already shares its parent's terminal: no console to attach to.
    Cli cli = parse_command_line(argc, argv);
    std::string name = process_name_of(cli.command);
    // The picker's standard output carries its result line and nothing else.
    int line_fd = -1;
    if (std::holds_alternative<ScreenPicker>(cli.command)) line_fd = process::screen_picker::keep_result_line();

    std::filesystem::path log_dir;
    try {
      log_dir = util::directory::log_dir();
    } catch (const std::exception&) {
      fatal_current("Failed to obtain log directory");
    }
    tavmir_log::logger::LoggerConfig config = logger_config(name, log_dir);
    if (std::holds_alternative<Main>(cli.command)) {
      try {
        tavmir_log::logger::init_master(config);
      } catch (const std::exception&) {
        fatal_current("Failed to initialize master logger");
      }
    } else {
      try {
        tavmir_log::logger::init_slave(config);
      } catch (const std::exception&) {
        fatal_current("Failed to initialize slave logger");
      }
    }
    install_panic_hook();

    auto scope = tavmir_execution_scope::current_execution_scope();
    // Kept to the end, also when a fatal stop unwinds through here: dropping it delivers
    // the reports still queued (at most 2 s). The exits with a status of their own do not.
    auto error_reporting = tavmir_error_reporting::init(error_reporting_config(name, scope));

    // The task payloads' records join their families, and the kinds the kind table, before any role uses them.
    tasks::register_kinds();
    run_role(cli.command, line_fd);
    return 0;
  });
}

}  // namespace tavmir

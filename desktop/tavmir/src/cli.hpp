#pragma once

// The command line: one executable, six roles, each chosen by a sub-command, with `main`
// as the default.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavmir {

struct Main {
  std::optional<std::string> ui;
  std::optional<std::string> template_;  // `template`
  std::optional<std::string> tool;
  bool recorder = false;
  bool preview_first_take = false;
  bool create_if_not_exist = false;
  std::optional<std::string> target;
};

struct Service {
  std::string service;
  std::string ipc;
  bool enable_gpu = false;
};

struct Log {
  std::optional<std::string> session;
  bool list = false;
  bool watch = false;
  std::optional<std::string> override_log_path;
};

struct DumpBuildInfo {};

struct ScreenOverlay {
  std::string target;
  std::uint32_t target_id = 0;
  std::optional<std::int32_t> region_x;
  std::optional<std::int32_t> region_y;
  std::optional<std::int32_t> region_width;
  std::optional<std::int32_t> region_height;
};

struct ScreenPicker {
  std::string mode;
};

using CliCommand = std::variant<Main, Service, Log, DumpBuildInfo, ScreenOverlay, ScreenPicker>;

struct Cli {
  CliCommand command;
};

// How a parse ends the process instead of giving a Cli: the text the parser prints (help
// or version on standard output, a usage error on standard error) and the exit status
// (0 for help or version asked for, 2 for a usage error).
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

// One attempt over the arguments (the first is the program path).
std::variant<Cli, ParseExit> parse_arguments(const std::vector<std::string>& args);

// The two attempts, without ending the process: when the first fails for any reason, the
// line "Injecting 'main' subcommand" is written to `out` and "main" is inserted after the
// program path. Non-UTF-8 arguments fail the first attempt and make the second a fatal
// stop.
std::variant<Cli, ParseExit> parse_with_main_default(const std::vector<std::string>& args,
                                                     std::ostream& out);

// The process's command line: prints and ends the process as the parser says.
Cli parse_command_line(int argc, char** argv);

}  // namespace tavmir

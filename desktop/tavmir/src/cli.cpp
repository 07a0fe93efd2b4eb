#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string_view>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "tavmir_base/fatal.hpp"
#include "tavmir_base/utf8.hpp"

namespace tavmir {
namespace {

constexpr const char* kInjectLine = "Injecting 'main' subcommand";

// Binds an optional text to a CLI11 option: the option's count tells presence.
struct OptionalText {
  std::string value;
  CLI::Option* option = nullptr;
  std::optional<std::string> get() const {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
  }
};

// A number as the integer types read it: an optional sign ("-" only for signed types) and
// decimal digits, nothing else. CLI11 alone would also take blanks, "0x" and "0b" prefixes,
// and read a leading zero as octal. Gives the value, or why the text is not one.
template <typename T>
std::variant<T, std::string> decimal(const std::string& text) {
  bool plus = !text.empty() && text[0] == '+';
  bool minus = std::is_signed_v<T> && !text.empty() && text[0] == '-';
  std::size_t first = plus || minus ? 1 : 0;
  if (first == text.size()) return std::string("cannot parse integer from empty string");
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::string("invalid digit found in string");
  }
  T value{};
  // from_chars takes a minus but no plus.
  auto result = std::from_chars(text.data() + (plus ? 1 : 0), text.data() + text.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    return std::string(minus ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return value;
}

// Binds a number to a CLI11 option as text, checked by `decimal` while parsing.
template <typename T>
struct Number {
  std::string text;
  CLI::Option* option = nullptr;
  CLI::Option* bind(CLI::App* app, const std::string& name, const std::string& help = "") {
    auto check = [](std::string& v) {
      auto parsed = decimal<T>(v);
      auto* why = std::get_if<std::string>(&parsed);
      return why != nullptr ? *why : std::string();
    };
    option = app->add_option(name, text, help)->check(CLI::Validator(check, ""));
    return option;
  }
  T value() const { return std::get<T>(decimal<T>(text)); }
  std::optional<T> get() const { return option->count() > 0 ? std::optional<T>(value()) : std::nullopt; }
};

}  // namespace

std::variant<Cli, ParseExit> parse_arguments(const std::vector<std::string>& args) {
  CLI::App app{"", "tavmir"};
  app.set_version_flag("-V,--version", TAVMIR_VERSION);
  app.require_subcommand(1);

  Main main;
  OptionalText ui, template_, tool, target;
  auto* main_cmd = app.add_subcommand("main");
  ui.option = main_cmd->add_option("-u,--ui", ui.value, "Target ui to run, could be 'bundled' or 'dev'")
                  ->type_name("UI");
  template_.option =
      main_cmd
          ->add_option("--template", template_.value,
                       "If `project_path` is provided but it doesn't point to an existing project, "
                       "create a new project starting from the given template")
          ->type_name("TEMPLATE");
  tool.option = main_cmd
                    ->add_option("--tool", tool.value,
                                 "Which tool to focus on when starting Tavmir on a new project page")
                    ->type_name("TOOL");
  main_cmd->add_flag("--recorder", main.recorder, "Open the recorder when starting Tavmir");
  main_cmd->add_flag("--preview-first-take", main.preview_first_take,
                     "When specified, Tavmir will try to open the preview dialog for the first available take");
  main_cmd->add_flag("--create-if-not-exist", main.create_if_not_exist,
                     "When specified, Tavmir will try to create the project if it doesn't exist");
  target.option = main_cmd
                      ->add_option("target", target.value,
                                   "If provided, the path to the project (directory) to open (or to save "
                                   "to) or a deep link to open")
                      ->type_name("TARGET");

  Service service;
  auto* service_cmd = app.add_subcommand("service");
  service_cmd->add_option("--service", service.service, "Service to run")->type_name("SERVICE")->required();
  service_cmd->add_option("--ipc", service.ipc, "IPC address to connect to")->type_name("IPC")->required();
  service_cmd->add_flag("--enable-gpu", service.enable_gpu, "Enable GPU-based acceleration");

  Log log;
  OptionalText session, override_log_path;
  auto* log_cmd = app.add_subcommand("log");
  session.option = log_cmd
                       ->add_option("-s,--session", session.value,
                                    "If provided, open the log for the given session (eg. 123456789)")
                       ->type_name("SESSION");
  log_cmd->add_flag("-l,--list", log.list, "List all available sessions");
  log_cmd->add_flag("-w,--watch", log.watch, "Watch for new sessions, switching to the new one when available");
  override_log_path.option =
      log_cmd->add_option("--override-log-path", override_log_path.value, "If provided, the path to the log directory to open")
          ->type_name("OVERRIDE_LOG_PATH");

  auto* dump_cmd = app.add_subcommand("dump-build-info");

  ScreenOverlay overlay;
  Number<std::uint32_t> target_id;
  Number<std::int32_t> region_x, region_y, region_width, region_height;
  auto* overlay_cmd = app.add_subcommand("screen-overlay", "Launches the screen overlay for the given target");
  overlay_cmd->add_option("--target", overlay.target, "Target to overlay: 'screen' or 'window'")
      ->type_name("TARGET")
      ->required();
  target_id
      .bind(overlay_cmd, "--target-id",
            "ID of the target to overlay: - 'screen': the display ID (eg. 1) - 'window': the "
            "window ID (eg. 158010)")
      ->type_name("TARGET_ID")
      ->required();
  region_x.bind(overlay_cmd, "--region-x", "Region to overlay: x, y, width, height")->type_name("REGION_X");
  region_y.bind(overlay_cmd, "--region-y")->type_name("REGION_Y");
  region_width.bind(overlay_cmd, "--region-width")->type_name("REGION_WIDTH");
  region_height.bind(overlay_cmd, "--region-height")->type_name("REGION_HEIGHT");

  ScreenPicker picker;
  auto* picker_cmd = app.add_subcommand("screen-picker");
  picker_cmd->add_option("--mode", picker.mode, "Mode for the picker to use: 'region', 'window', 'screen'")
      ->type_name("MODE")
      ->required();

  // CLI11 takes the arguments after the program path, last one first.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  if (!rest.empty()) rest.pop_back();
  try {
    app.parse(std::move(rest));
  } catch (const CLI::ExtrasError& e) {
    // CLI11 lists what it did not expect last one first: list it in the order given. The
    // list is only in its message, the arguments joined by blanks from the last one on;
    // they are found there from the last argument back (one that the parser took is not).
    std::string_view message = e.what();
    std::string_view list;
    if (auto colon = message.find(": "); colon != std::string_view::npos) list = message.substr(colon + 2);
    std::vector<std::string> ordered;  // the last argument first, as CLI11 writes them
    for (std::size_t i = args.size(); i > 1 && !list.empty(); --i) {
      const std::string& arg = args[i - 1];
      if (!list.starts_with(arg) || (list.size() > arg.size() && list[arg.size()] != ' ')) continue;
      ordered.push_back(arg);
      list.remove_prefix(std::min(list.size(), arg.size() + 1));
    }
    std::ostringstream out, err;
    int code = ordered.empty() || !list.empty() ? app.exit(e, out, err)
                                                : app.exit(CLI::ExtrasError(std::move(ordered)), out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  if (main_cmd->parsed()) {
    main.ui = ui.get();
    main.template_ = template_.get();
    main.tool = tool.get();
    main.target = target.get();
    return Cli{main};
  }
  if (service_cmd->parsed()) return Cli{service};
  if (log_cmd->parsed()) {
    log.session = session.get();
    log.override_log_path = override_log_path.get();
    return Cli{log};
  }
  if (dump_cmd->parsed()) return Cli{DumpBuildInfo{}};
  if (overlay_cmd->parsed()) {
    overlay.target_id = target_id.value();
    overlay.region_x = region_x.get();
    overlay.region_y = region_y.get();
    overlay.region_width = region_width.get();
    overlay.region_height = region_height.get();
    return Cli{overlay};
  }
  if (picker_cmd->parsed()) return Cli{picker};
  return ParseExit{2, "", "A subcommand is required but one was not provided.\n"};
}

std::variant<Cli, ParseExit> parse_with_main_default(const std::vector<std::string>& args,
                                                     std::ostream& out) {
  bool all_text = true;
  for (std::size_t i = 1; i < args.size(); ++i) all_text = all_text && utf8::is_valid(args[i]);
  if (all_text) {
    auto first = parse_arguments(args);
    if (std::holds_alternative<Cli>(first)) return first;
  }
  // Whatever made the first attempt fail stays unseen: retry as the main role.
  out << kInjectLine << std::endl;
  for (const auto& a : args) {
    if (!utf8::is_valid(a)) {
      fatal("called `Result::unwrap()` on an `Err` value: \"" + utf8::to_lossy(a) + "\"");
    }
  }
  std::vector<std::string> retry = args;
  retry.insert(retry.begin() + (retry.empty() ? 0 : 1), "main");
  return parse_arguments(retry);
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse_with_main_default(args, std::cout);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.code);
}

}  // namespace tavmir

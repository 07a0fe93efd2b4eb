/*
 * Checks how command lines turn into a typed command or an exit with texts, and when the parser
 * tries again with `main` put in front. A table runs argument lists through the parse with the
 * retry, flattens each result into one line with the helpers below, and compares both that line
 * and the notice written to the stream. Separate tests look at the help and version texts, which
 * the flattened line leaves out, and at arguments that are not valid text.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tavmir_base/fatal.hpp"

namespace cli_test {

using namespace tavmir;

// Gives " key=value" with its own leading space, or nothing when the option is absent, so that the
// pieces can be joined without separators. An option given with an empty value still shows as "
// key=" and stays distinct from an absent one.
std::string opt(const char* key, const std::optional<std::string>& v) {
  return v ? std::string(" ") + key + "=" + *v : "";
}
// The counterpart of `opt` for optional numbers: a given 0 shows as "=0", while an absent number
// leaves no trace.
template <typename T>
std::string num(const char* key, const std::optional<T>& v) {
  return v ? std::string(" ") + key + "=" + std::to_string(*v) : "";
}
std::string flag(const char* key, bool v) { return v ? std::string(" ") + key : ""; }

// One line per parse result, for a readable table.
std::string summary(const std::variant<Cli, ParseExit>& r) {
  // An exit keeps only its code here; its `out` and `err` texts are checked in the help and
  // version test.
  if (auto* e = std::get_if<ParseExit>(&r)) return "exit " + std::to_string(e->code);
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        // The branches must be `if constexpr`: the lambda is instantiated once for each command
        // type, and a plain `if` would also compile `a.ui` for types that have no such member.
        if constexpr (std::is_same_v<T, Main>) {
          return "main" + opt("ui", a.ui) + opt("template", a.template_) + opt("tool", a.tool) +
                 flag("recorder", a.recorder) + flag("preview_first_take", a.preview_first_take) +
                 flag("create_if_not_exist", a.create_if_not_exist) + opt("target", a.target);
        } else if constexpr (std::is_same_v<T, Service>) {
          return "service service=" + a.service + " ipc=" + a.ipc + flag("enable_gpu", a.enable_gpu);
        } else if constexpr (std::is_same_v<T, Log>) {
          return "log" + opt("session", a.session) + flag("list", a.list) + flag("watch", a.watch) +
                 opt("override_log_path", a.override_log_path);
        } else if constexpr (std::is_same_v<T, DumpBuildInfo>) {
          return "dump-build-info";
        } else if constexpr (std::is_same_v<T, ScreenOverlay>) {
          return "screen-overlay target=" + a.target + " target_id=" + std::to_string(a.target_id) +
                 num("x", a.region_x) + num("y", a.region_y) + num("w", a.region_width) + num("h", a.region_height);
        } else {
          // Takes whatever command type is not named above. A type added to the variant lands
          // here, and compiles only if it has a `mode` that can be joined to a string.
          return "screen-picker mode=" + a.mode;
        }
      },
      std::get<Cli>(r).command);
}

struct Case {
  std::vector<std::string> args;
  // Whether the first attempt is expected to fail, and so whether the notice of the retry must
  // appear.
  bool injected;
  std::string expected;
};

TEST(CommandLine, MainIsTheDefaultRoleAndOnlyTheRetrysOutcomeCounts) {
  // A failed first attempt is parsed again as if `main` came first, and that second result is the
  // one listed. So `service` without its options becomes a target named "service", while `log
  // --lst` exits with 2 because `main` does not know `--lst` either. Asking for help also counts
  // as a failed first attempt, hence exit 0 together with the notice. The numeric rows sit on the
  // edges of the ranges: 4294967295 fits a target id and 4294967296 does not; 2147483647 and
  // -2147483648 fit a region value.
  const std::vector<Case> cases = {
      {{}, true, "main"},
      {{"/home/u/My Project.tvprojbundle"}, true, "main target=/home/u/My Project.tvprojbundle"},
      {{"tavmir://open?x=1"}, true, "main target=tavmir://open?x=1"},
      {{"--ui", "dev"}, true, "main ui=dev"},
      {{"-u", "bundled", "--recorder"}, true, "main ui=bundled recorder"},
      {{"Main"}, true, "main target=Main"},
      // The parser's own help word is an unknown sub-command here: it becomes the target.
      {{"help"}, true, "main target=help"},
      {{"--help"}, true, "exit 0"},
      {{"-h"}, true, "exit 0"},
      {{"--version"}, true, "exit 2"},
      {{"-V"}, true, "exit 2"},
      {{"--uii", "dev"}, true, "exit 2"},
      {{"a", "b"}, true, "exit 2"},
      {{"main", "--template", "t1", "--tool", "cut", "--recorder", "--preview-first-take",
        "--create-if-not-exist", "p"},
       false, "main template=t1 tool=cut recorder preview_first_take create_if_not_exist target=p"},
      {{"main", "--version"}, true, "exit 2"},
      {{"service"}, true, "main target=service"},
      {{"service", "--service", "local_capture", "--ipc", "N:::prod-tavmir_main.sock:::2", "--enable-gpu"},
       false, "service service=local_capture ipc=N:::prod-tavmir_main.sock:::2 enable_gpu"},
      {{"service", "--service=playback", "--ipc=F:::/x:::3"}, false, "service service=playback ipc=F:::/x:::3"},
      {{"log", "--list"}, false, "log list"},
      {{"log", "-l", "-w", "-s", "123"}, false, "log session=123 list watch"},
      {{"log", "--override-log-path", "/tmp/logs"}, false, "log override_log_path=/tmp/logs"},
      {{"log", "--lst"}, true, "exit 2"},
      {{"log", "--help"}, true, "exit 0"},  // shows the help of `main`, as the retry does
      {{"dump-build-info"}, false, "dump-build-info"},
      {{"screen-overlay", "--target", "window", "--target-id", "4294967295", "--region-x=-5", "--region-y", "0",
        "--region-width", "2147483647", "--region-height=-2147483648"},
       false, "screen-overlay target=window target_id=4294967295 x=-5 y=0 w=2147483647 h=-2147483648"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1"}, false, "screen-overlay target=screen target_id=1"},
      {{"screen-overlay", "--target", "screen", "--target-id", "4294967296"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id=-1"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x", "2147483648"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x=-2147483649"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen"}, true, "exit 2"},
      // Numbers are decimal digits with an optional sign, nothing else; a leading zero is not octal.
      {{"screen-overlay", "--target", "screen", "--target-id", "+010", "--region-x=-007", "--region-y", "+0"},
       false, "screen-overlay target=screen target_id=10 x=-7 y=0"},
      {{"screen-overlay", "--target", "screen", "--target-id", "0x10"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "0b1"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", " 5"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "5 "}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id=-0"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "+"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1e3"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x", "0x7fffffff"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x=+-1"}, true, "exit 2"},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x="}, true, "exit 2"},
      {{"screen-picker", "--mode", "region"}, false, "screen-picker mode=region"},
      {{"screen-picker"}, true, "main target=screen-picker"},
  };
  for (const auto& c : cases) {
    // The first element stands for the program's own name, as in argv, and is not parsed as an
    // argument.
    std::vector<std::string> args = {"/opt/tavmir/tavmir"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A new stream for each row, since the comparison below is exact: the notice must appear once
    // or not at all.
    std::ostringstream out;
    auto result = parse_with_main_default(args, out);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(summary(result), c.expected) << label;
    EXPECT_EQ(out.str(), c.injected ? "Injecting 'main' subcommand\n" : "") << label;
  }
}

TEST(CommandLine, HelpShowsMainAndVersionIsNeverShown) {
  std::ostringstream out;
  auto help = std::get<ParseExit>(parse_with_main_default({"tavmir", "--help"}, out));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: tavmir main"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Target ui to run, could be 'bundled' or 'dev'"), std::string::npos);
  EXPECT_NE(help.out.find("--create-if-not-exist"), std::string::npos);

  // `--version` belongs to the top level, so the retry under `main` refuses it as unknown: the
  // code is 2, the error names the option and no version number is printed.
  auto version = std::get<ParseExit>(parse_with_main_default({"tavmir", "--version"}, out));
  EXPECT_EQ(version.code, 2);
  EXPECT_EQ(version.out.find("0.9.2"), std::string::npos);
  EXPECT_NE(version.err.find("--version"), std::string::npos) << version.err;

  // A first attempt that succeeds shows the top level's own texts.
  auto direct = std::get<ParseExit>(parse_arguments({"tavmir", "--version"}));
  // Without the retry the same argument succeeds, which shows that the refusal above comes from
  // `main` being put in front.
  EXPECT_EQ(direct.code, 0);
  EXPECT_EQ(direct.out, "0.9.2\n");
  auto overlay_help = std::get<ParseExit>(parse_arguments({"tavmir", "screen-overlay", "--help"}));
  EXPECT_NE(overlay_help.out.find("Launches the screen overlay for the given target"), std::string::npos);
  EXPECT_NE(overlay_help.out.find("TARGET_ID"), std::string::npos);
}

TEST(CommandLine, ArgumentsThatAreNotUnicode) {
  // An empty hook for the stop that this test provokes on purpose; it is taken out again at the
  // end.
  tavmir::set_panic_hook([](const tavmir::PanicInfo&) {});
  std::ostringstream out;
  // Fails the first attempt, and the retry cannot read it as text.
  try {
    // The byte 0xFF cannot occur in UTF-8. The stop arrives as an exception, so the test can read
    // its message and carry on.
    parse_with_main_default({"tavmir", "log", "--session", "\xff"}, out);
    FAIL() << "parsed";
  } catch (const tavmir::FatalStop& stop) {
    EXPECT_TRUE(stop.message().starts_with("called `Result::unwrap()` on an `Err` value: ")) << stop.message();
  }
  // The notice is written before the second attempt, so it is there even though that attempt never
  // returned a result.
  EXPECT_EQ(out.str(), "Injecting 'main' subcommand\n");
  tavmir::reset_panic_hook();
}

}  // namespace cli_test

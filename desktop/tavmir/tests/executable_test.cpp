// Runs the real executable: command line, roles, scope, single instance and shell
// registration, each in a home and runtime folder of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "env_guard.hpp"
#include "exe_home.hpp"
#include "ipc/client.hpp"
#include "ipc/frame.hpp"
#include "ipc/local_socket.hpp"
#include "ipc/manager.hpp"
#include "ipc_support.hpp"
#include "tavmir_async/time.hpp"
#include "tavmir_named_lock/named_lock.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/http_server.hpp"
#include "tavmir_test_support/process.hpp"

namespace fs = std::filesystem;
using tavmir_test_support::EnvChanges;
using tavmir_test_support::ProcessResult;
using tavmir_test_support::read_file;
using namespace tavmir::ipc;
using tavmir_async::Task;

namespace executable_test {

// Printed first on stdout when the arguments are retried under `main`. The command-line table
// tests for it as a prefix, so a row also states when it must be absent.
constexpr const char* kInjected = "Injecting 'main' subcommand\n";

// The child has no display unless a test passes one, so a main role that gets as far as opening
// its window ends there with exit 101. Many tests here use that as their normal end.
class ExecutableTest : public ExeHomeTest {
 protected:
  // Puts the path of the executable in front as argv[0] and blocks until the child has ended.
  // Entries in `extra` replace those of the same name in the fixture's environment, and a nullopt
  // there stands for a variable that is not set.
  ProcessResult tavmir(std::vector<std::string> args, EnvChanges extra = {},
                       const fs::path& exe = TAVMIR_EXE) const {
    args.insert(args.begin(), exe.string());
    return tavmir_test_support::run(args, env(std::move(extra)));
  }
  fs::path applications() const { return tmp_ / "home" / ".local" / "share" / "applications"; }

};

// The loops below share their assertions between many rows, so a failure message has to carry the
// arguments and the whole outcome to show which row it was.
std::string describe(const std::vector<std::string>& args, const ProcessResult& r) {
  return ::testing::PrintToString(args) + "\nexit " + std::to_string(r.exit_code) + "\n--- out\n" + r.out +
         "--- err\n" + r.err;
}

TEST_F(ExecutableTest, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Checked both ways: true wants the retry line at the start of stdout, false wants it absent.
    bool injected;
    std::string out_has;  // "" for nothing to look for
    std::string err_has;
  };
  // The rows run from top to bottom in one home, because the temporary folder belongs to the
  // fixture and not to a row. The number 4294967296 is 2^32, one more than 32 unsigned bits can
  // hold, and is refused with exit 2. A bad number is a usage error (2), while a well-formed but
  // unknown target or mode is a fatal stop (101).
  const std::vector<Case> cases = {
      // A bare start and a project path run the main role, which stops where this build ends.
      {{}, 101, true, "] Using execution scope: prod\n",
       "Failed to create window manager: unable to open a display for the windows"},
      {{"/home/someone/Demo.tvprojbundle"}, 101, true, "] Using execution scope: prod\n", ""},
      {{"--help"}, 0, true, "Usage: tavmir main [OPTIONS] [target]", ""},
      {{"-h"}, 0, true, "--preview-first-take", ""},
      {{"--version"}, 2, true, "", "--version"},
      {{"--uii", "dev"}, 2, true, "", "--uii"},
      {{"main", "--recorderr"}, 2, true, "", "--recorderr"},
      {{"--ui", "Dev"}, 101, true, "] Using execution scope: prod\n", "Invalid ui target"},
      {{"screen-overlay", "--target", "screen", "--target-id", "4294967296"}, 2, true, "", ""},
      {{"screen-overlay", "--target", "window", "--target-id", "158010", "--region-x=-20"}, 0, false, "", ""},
      // Only decimal numbers: a refused one fails the retry as well.
      {{"screen-overlay", "--target", "screen", "--target-id", "+158010", "--region-y", "007"}, 0, false, "", ""},
      {{"screen-overlay", "--target", "screen", "--target-id", "0x10"}, 2, true, "", ""},
      {{"screen-overlay", "--target", "screen", "--target-id", " 5"}, 2, true, "", ""},
      {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-width", "0x7fffffff"}, 2, true, "", ""},
      {{"screen-overlay", "--target", "Screen", "--target-id", "1"}, 101, false, "", "Invalid target: Screen"},
      // Without a display the picker's one line is its error; a mode is matched exactly.
      {{"screen-picker", "--mode", "window"}, 1, false,
       "{\"Error\":\"Failed to open a display for the screen picker\"}\n", ""},
      {{"screen-picker", "--mode", "all"}, 101, false, "", "Invalid mode: all"},
      {{"screen-picker", "--mode", "Region"}, 101, false, "", "Invalid mode: Region"},
      // The main role's runs above each opened a session.
      {{"log", "-l"}, 0, false, "Sessions:\n - ", ""},
      {{"service", "--service", "playback", "--ipc", "N:::prod-tavmir_main.sock:::2"}, 1, false, "",
       "] Service 'playback' failed with error: connect "},
      {{"log", "--session", "\xff"}, 101, true, "", "called `Result::unwrap()` on an `Err` value"},
  };
  // A plain loop with EXPECT, so a failing row does not keep the later ones from running.
  for (const auto& c : cases) {
    auto r = tavmir(c.args);
    std::string what = describe(c.args, r);
    EXPECT_EQ(r.exit_code, c.exit_code) << what;
    EXPECT_EQ(r.out.starts_with(kInjected), c.injected) << what;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what;
    } else {
      // An empty out_has is a strict check: stdout must be exactly the retry line, or nothing at
      // all. For `--version` that means the retry line and not one byte more.
      EXPECT_EQ(r.out, c.injected ? kInjected : "") << what;
    }
    // Here empty does mean unchecked: such a row says nothing about stderr.
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what;
    }
    // No row may print the release on stdout. `--version` is the one to watch, as it is refused
    // like an unknown option.
    EXPECT_EQ(r.out.find("0.9.2"), std::string::npos) << what;
  }
}

// A container or a remote shell: the user reads what is missing, and what to do, before
// the fatal record.
TEST_F(ExecutableTest, WithoutADisplayPlainWordsComeBeforeTheFatalRecord) {
  struct Case {
    EnvChanges env;
    std::string words;
  };
  // The first row keeps the fixture's environment, where DISPLAY is unset. The second names a
  // display nobody serves, which must give different advice, as the variable itself is there.
  const Case cases[] = {
      {{}, "Tavmir needs an X display, and there is none here (DISPLAY is not set): in a container or over a remote "
           "shell, run it under Xvfb, as in `xvfb-run -a tavmir`."},
      // No server listens on a display of this number.
      {{{"DISPLAY", ":4093"}}, "Tavmir cannot open its window: the X display :4093 does not answer (is its server "
                                "running, and may this user reach it?)."},
  };
  for (const Case& c : cases) {
    auto r = tavmir({}, c.env);
    EXPECT_EQ(r.exit_code, 101) << r.err;
    // The "] " before and the newline after pin the words to one complete log record, so the same
    // text inside a longer message would not match.
    const auto words = r.err.find("] " + c.words + "\n");
    const auto fatal = r.err.find("panicked at 'Failed to create window manager: unable to open a display");
    ASSERT_NE(words, std::string::npos) << r.err;
    EXPECT_LT(words, fatal) << r.err;
    // Searches again from just behind the first hit: 2 for the "] " and then the length of the
    // words. A second telling anywhere later in stderr would be found.
    EXPECT_EQ(r.err.find(c.words, words + 2 + c.words.size()), std::string::npos) << "told once\n" << r.err;
  }
}

TEST_F(ExecutableTest, FatalStopsAfterLoggingStartsGoThroughThePanicRecord) {
  // `x` passes the command line's own parsing, which would have ended with exit 2, and is refused
  // later by the role. By then logging is running, so the stop must show up as a log record.
  auto r = tavmir({"screen-overlay", "--target", "x", "--target-id", "1"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find(" [ERROR] [screen-overlay:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] thread 'main' panicked at 'Invalid target: x': "), std::string::npos) << r.err;
}

TEST_F(ExecutableTest, AFatalStopInTheProdScopeSendsOneCrashReport) {
  tavmir_test_support::HttpServer server;
  server.on("POST", "/1234567890123456", tavmir_test_support::HttpAnswer{200, {}, "{}"});
  // The collector's address carries the key before the @ and the project as its path. The report
  // must be posted to that path, with the key coming back in a header.
  const std::string dsn =
      "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/1234567890123456";
  // TZ is fixed so that the timezone tag can be compared with a known value, whatever zone the
  // machine is in.
  auto r = tavmir({"screen-picker", "--mode", "bogus"}, {{"TAVMIR_ERROR_REPORTING_DSN", dsn}, {"TZ", "Asia/Tokyo"}});
  EXPECT_EQ(r.exit_code, 101) << r.err;
  auto requests = server.requests();
  // An ASSERT, because the lines below index the first request. Both none and a second report are
  // failures.
  ASSERT_EQ(requests.size(), 1u) << r.err;
  ASSERT_NE(requests[0].header("X-Tavmir-Key"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Tavmir-Key"), "0123456789abcdef0123456789abcdef");
  auto report = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(report.at("level"), "fatal");
  EXPECT_EQ(report.at("release"), "0.9.2");
  EXPECT_EQ(report.at("server_name"), "client");
  // Compares the whole object, so an additional tag fails here too and not just a missing one.
  EXPECT_EQ(report.at("tags"), (nlohmann::json{{"service", "screen-picker"}, {"timezone", "Asia/Tokyo"}}));
  ASSERT_EQ(report.at("exceptions").size(), 1u);
  EXPECT_EQ(report.at("exceptions")[0].at("value"), "Invalid mode: bogus");
  EXPECT_NE(report.at("exceptions")[0].at("backtrace").get<std::string>().find("stack backtrace:"), std::string::npos);
  EXPECT_EQ(report.at("os").at("name"), "Linux");
  // Its log lines, the panic line last.
  const auto& crumbs = report.at("breadcrumbs");
  // Must stop the test when empty, since back() on an empty array is undefined.
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back().at("level"), "error");
  EXPECT_NE(crumbs.back().at("message").get<std::string>().find("thread 'main' panicked at 'Invalid mode: bogus'"),
            std::string::npos)
      << crumbs.back();
}

TEST_F(ExecutableTest, NoCrashReportInTheDevScopeOrWithoutACollectorAndAHangingOneHoldsTheExitAtMostTwoSeconds) {
  tavmir_test_support::HttpServer server;
  server.on("POST", "/1", tavmir_test_support::HttpAnswer{200, {}, "", {}, true});
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/1";
  // A collector is configured here, so the dev scope alone has to be what keeps the report back.
  auto dev = tavmir({"screen-picker", "--mode", "bogus"},
                    {{"TAVMIR_ERROR_REPORTING_DSN", dsn}, {"TAVMIR_EXECUTION_SCOPE", "dev"}});
  EXPECT_EQ(dev.exit_code, 101) << dev.err;
  // The same failure without a report: what starting and failing take on this machine now.
  const auto plain_began = std::chrono::steady_clock::now();
  auto unconfigured = tavmir({"screen-picker", "--mode", "bogus"});
  const auto plain = std::chrono::steady_clock::now() - plain_began;
  EXPECT_EQ(unconfigured.exit_code, 101) << unconfigured.err;
  // Has to stand before the third run, which does connect. Placed here, a count of zero covers
  // both runs above: the dev scope and the missing collector.
  EXPECT_EQ(server.connections(), 0u);

  const auto began = std::chrono::steady_clock::now();
  auto hanging = tavmir({"screen-picker", "--mode", "bogus"}, {{"TAVMIR_ERROR_REPORTING_DSN", dsn}});
  // Subtracting the plain run leaves the time spent on the report. If the plain run takes 0.5 s
  // and this one 2.6 s, 2.1 s is compared with the limit; the 1.5 s above the promised two allow
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began - plain, std::chrono::milliseconds(3500));
  EXPECT_EQ(hanging.exit_code, 101) << hanging.err;
  // Giving up on the answer does not mean the report was not sent: it must have arrived, and once.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ExecutableTest, WithoutALogFolderNothingStarts) {
  // A regular file where the data folder should be makes creating a folder beneath it fail for any
  // user. Taking away permissions would not stop a test that runs as root.
  tavmir_test_support::write_file(tmp_ / "blocker", "");
  // This command needs neither a display nor a service, so the log folder is the one thing left
  // that can fail it. The empty stdout shows that it stopped before doing its work.
  auto r = tavmir({"dump-build-info"}, {{"XDG_DATA_HOME", (tmp_ / "blocker").string()}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("panicked at 'Failed to obtain log directory: Failed to create runtime directory: \"" +
                       (tmp_ / "blocker" / "tavmir").string() + "\""),
            std::string::npos)
      << r.err;
}

TEST_F(ExecutableTest, DumpBuildInfoPrintsPathAsIndentedJson) {
  // The value holds one backslash, one double quote and one tab, which JSON must escape.
  // `C:\tools` has to come out with two backslashes, and the tab as a backslash and a t.
  auto r = tavmir({"dump-build-info"}, {{"PATH", "C:\\tools;x\"y\tz"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"Path\": \"C:\\\\tools;x\\\"y\\tz\"\n}\n");

  // Set but empty is a value like any other and gives an empty string. The unset variable below is
  // a different case and a fatal stop.
  r = tavmir({"dump-build-info"}, {{"PATH", ""}});
  EXPECT_EQ(r.out, "{\n  \"Path\": \"\"\n}\n");

  r = tavmir({"dump-build-info"}, {{"PATH", std::nullopt}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("called `Result::unwrap()` on an `Err` value: NotPresent"), std::string::npos) << r.err;
}

TEST_F(ExecutableTest, ExecutionScopes) {
  // Each value with whether it is accepted; nullopt leaves the variable out. Names match exactly,
  // so a capital or a blank at either end is refused, and so is the empty string. A byte that is
  // not UTF-8 is accepted.
  const std::vector<std::pair<std::optional<std::string>, bool>> values = {
      {std::nullopt, true}, {"prod", true}, {"dev", true},  {"orvandel", true}, {"\xff", true},
      {"Dev", false},       {"DEV", false}, {" dev", false}, {"dev ", false},   {"", false},
      {"staging", false}};
  for (const auto& [value, valid] : values) {
    // A role that ends with exit 0 without a display, so the exit code depends on the scope alone.
    auto r = tavmir({"screen-overlay", "--target", "screen", "--target-id", "1"}, {{"TAVMIR_EXECUTION_SCOPE", value}});
    std::string label = value ? "'" + *value + "'" : "unset";
    if (valid) {
      EXPECT_EQ(r.exit_code, 0) << label << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 101) << label;
      // Dereferencing the value is sound here because the unset row is marked valid and does not
      // reach this branch. An invalid row without a value would break it.
      EXPECT_NE(r.err.find("panicked at 'Invalid execution scope: " + *value + "'"), std::string::npos)
          << label << r.err;
    }
  }
  // The main role names its scope; dev logs at debug level and registers its own scheme.
  for (const char* scope : {"prod", "dev", "orvandel"}) {
    // Each of these runs stops at the missing display, but names its scope and registers itself
    // before that. The checks after the loop rely on the files they leave in the shared home.
    auto r = tavmir({}, {{"TAVMIR_EXECUTION_SCOPE", scope}});
    EXPECT_NE(r.out.find(std::string(" [INFO ] [main:")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("] Using execution scope: ") + scope + "\n"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::exists(applications() / "tavmir-url-handler.desktop"));
  EXPECT_TRUE(fs::exists(applications() / "tavmir-dev-url-handler.desktop"));
  // The runs wrote to the same list, so the entries of one scope must stand beside those of the
  // other and not replace them.
  std::string defaults = read_file(tmp_ / "home" / ".config" / "mimeapps.list");
  EXPECT_NE(defaults.find("x-scheme-handler/tavmir=tavmir-url-handler.desktop;"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("x-scheme-handler/tavmir-dev=tavmir-dev-url-handler.desktop;"), std::string::npos);
}

TEST_F(ExecutableTest, RegistersItselfFromAFolderWithBlanks) {
  // The blanks need quoting in a desktop entry, and the dollar sign needs escaping even inside the
  // quotes.
  fs::path exe = tmp_ / "Program Files" / "Tavmir $1" / "tavmir";
  fs::create_directories(exe.parent_path());
  // A copy, since the entries must name the path the program was started from and not where it was
  // built.
  fs::copy_file(TAVMIR_EXE, exe);
  auto r = tavmir({}, {}, exe);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.out.find("Registering file and protocol..."), std::string::npos);
  EXPECT_EQ(r.err.find("Failed to register file and protocol"), std::string::npos) << r.err;
  for (const char* entry : {"tavmir-url-handler.desktop", "tavmir-project.desktop"}) {
    std::string text = read_file(applications() / entry);
    // On disk the dollar sign follows two backslashes. Reading the entry's string value turns them
    // into one, and the quoting rules of Exec then read backslash and dollar as a plain dollar.
    // The closing quote comes before the field code, which must stay outside the quotes.
    EXPECT_NE(text.find("Exec=\"" + (tmp_ / "Program Files" / "Tavmir \\\\$1" / "tavmir").string() + "\" %"),
              std::string::npos)
        << text;
    // A second opinion from the standard tool, which also catches errors outside the Exec line.
    auto validate = tavmir_test_support::run({"desktop-file-validate", (applications() / entry).string()});
    EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  }
}

TEST_F(ExecutableTest, AFailedRegistrationIsLoggedAndStartUpGoesOn) {
  // A file in the place of the applications folder, so that no entry can be written below it.
  tavmir_test_support::write_file(tmp_ / "home" / ".local" / "share" / "applications", "not a folder");
  auto r = tavmir({});
  EXPECT_NE(r.err.find(" [ERROR] [main:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] Failed to register file and protocol: "), std::string::npos) << r.err;
  // The window manager comes after registration, so reaching its failure shows that the start went
  // on.
  EXPECT_NE(r.err.find("Failed to create window manager"), std::string::npos);
}

TEST_F(ExecutableTest, ASecondInstanceHandsOverOrEnds) {
  // This test holds the prod instance's lock, as a running primary instance would.
  EnvGuard guard_env;
  // The lock below is taken in this process, so this process must use the same runtime folder as
  // the child. Otherwise the two would look at different locks and the child would become the
  // primary instance.
  guard_env.set("XDG_RUNTIME_DIR", (tmp_ / "run").string());
  tavmir_named_lock::NamedLock lock("tavmir-single-instance-prod", false);
  // Kept in a variable to the end of the test, so that each child below finds the lock taken.
  auto held = lock.try_lock();

  const std::string secondary = "Secondary instance detected, sending relevant control requests to main instance...";
  // Starts with nothing to deliver. They end with 0 although nobody listens on the main socket,
  // and must not register anything on the way.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--ui", "dev"}, {"main", "--recorder"}}) {
    auto r = tavmir(args);
    EXPECT_EQ(r.exit_code, 0) << describe(args, r);
    EXPECT_NE(r.out.find(secondary), std::string::npos) << describe(args, r);
    EXPECT_EQ(r.out.find("Registering"), std::string::npos) << describe(args, r);
  }
  // With something to hand over, the hand-over must not pass for delivered.
  for (auto args : std::vector<std::vector<std::string>>{{"/home/someone/Demo.tvprojbundle"},
                                                         {"tavmir://project/open?id=1"}}) {
    // Nobody listens here either, but now a request would be lost, so the exit code is 3 and not
    // 0.
    auto r = tavmir(args);
    EXPECT_EQ(r.exit_code, 3) << describe(args, r);
    EXPECT_NE(r.err.find("] Failed to send control requests to main instance: "), std::string::npos)
        << describe(args, r);
  }
  // Another scope has a lock of its own.
  auto dev = tavmir({}, {{"TAVMIR_EXECUTION_SCOPE", "dev"}});
  EXPECT_EQ(dev.exit_code, 101);
  EXPECT_NE(dev.err.find("Failed to create window manager"), std::string::npos) << dev.err;
}

TEST_F(ExecutableTest, ALockThatCannotBeCreatedIsAFatalStop) {
  fs::create_directories(tmp_ / "run" / "tavmir");
  // Set after the folder exists, since the mode given at creation would be cut down by the umask.
  // A runtime folder open to every user is refused, and the lock with it.
  fs::permissions(tmp_ / "run" / "tavmir", fs::perms(0777));
  auto r = tavmir({});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("panicked at 'Failed to create named single-instance main lock: Failed to create named lock"),
            std::string::npos)
      << r.err;
}

// ---- hand-over and service processes against a main side played by this test ------

std::string describe_frame(const IpcServiceMessage& m) {
  // Turns a frame into a short text so that a whole conversation can be compared as a list:
  // "Register 5", "Payload " with its JSON text, or just the variant's name, as in "Ready".
  if (auto* r = std::get_if<IpcServiceMessage::Register>(&m.value)) return fmt::format("Register {}", r->value);
  if (auto* p = std::get_if<IpcServiceMessage::Payload>(&m.value)) return "Payload " + std::string(p->value.text());
  return std::string(variant_name(m));
}

using Start = std::function<void()>;
// A bound for the waits on a child: if it does not connect or does not end, the test fails with a
// timeout instead of hanging.
constexpr auto kServeLimit = std::chrono::seconds(30);

// Binds the main socket, starts the second instance, and records the frames of the one
// connection it makes until it closes it.
Task<std::vector<std::string>> listen_and_record(fs::path socket, Start start) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Bound before start(), so the child cannot try to connect before there is a listener.
  auto listener = LocalListener::bind(LocalSocketName(socket), executor);
  start();
  auto stream = co_await listener.accept();
  // Nothing is written, but the writer has to live until the end: letting go of it would close
  // this side's half of the connection while the child is still sending.
  auto [reader, writer] = std::move(stream).into_split();
  std::vector<std::string> frames;
  while (true) {
    std::optional<IpcServiceMessage> m;
    try {
      m.emplace(co_await manager::read_frame(reader));
    } catch (const EndOfStream&) {
      break;
    }
    frames.push_back(describe_frame(*m));
  }
  co_return frames;
}

class HandOverTest : public ExecutableTest {
 protected:
  // A second start while this test is the primary instance of the scope: it holds the
  // lock, and in `serve` plays the main socket, starting the child when it is ready.
  template <class Serve>
  ProcessResult second_start(const std::string& scope, std::vector<std::string> args, Serve&& serve) {
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    tavmir_named_lock::NamedLock lock("tavmir-single-instance-" + scope, false);
    auto held = lock.try_lock();
    ProcessResult result;
    std::thread child;
    // Cleared before the child's thread can exist, so a leftover true cannot end the serving
    // early.
    done_ = false;
    Start start = [&] {
      // The call blocks until the child ends, so it needs a thread of its own while `serve` runs
      // the main side on this one. The lambda refers to locals of second_start, which is why the
      // thread is joined on every way out.
      child = std::thread([&] {
        result = tavmir(args, {{"TAVMIR_EXECUTION_SCOPE", scope}});
        // Set after the result is stored. The result itself is read after the join, so it needs no
        // lock.
        done_ = true;
      });
    };
    try {
      // The socket file in the private runtime folder, which this makes as the child would.
      serve(to_local_socket_name(IpcName(IpcName::Namespaced{scope + "-tavmir_main.sock"})).path(), start);
    } catch (...) {
      // Destroying a thread that is still joinable ends the whole test binary, so a timeout in
      // `serve` must wait for the child before it is passed on.
      if (child.joinable()) child.join();
      throw;
    }
    if (child.joinable()) child.join();
    return result;
  }
  // Written by the child's thread and polled by serve_as_primary on the test's thread, hence
  // atomic.
  std::atomic<bool> done_ = false;
};

TEST_F(HandOverTest, TheFramesArriveInOrderAtTheListener) {
  // Blanks, a letter outside ASCII, double quotes and a backslash: the path must come through the
  // JSON payload unchanged.
  const std::string path = "/home/someone/My Projects/Démo \"1\"\\x.tvprojbundle";
  std::vector<std::string> frames;
  auto started = std::chrono::steady_clock::now();
  auto r = second_start("prod", {path}, [&](const fs::path& socket, Start start) {
    frames = block_on(tavmir_async::timeout(kServeLimit, listen_and_record(socket, std::move(start))));
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json request = {{"RequestOpenProject", {{"project_path", path}}}};
  // Register has to come before the payload. The payload is compared as text, so its compact form
  // counts as well.
  EXPECT_EQ(frames, (std::vector<std::string>{"Register 0", "Payload " + request.dump()}));
  EXPECT_NE(r.out.find("] Secondary instance detected, sending relevant control requests to main instance..."),
            std::string::npos)
      << r.out;
  // The measured time includes starting the child, so this is a lower bound and cannot prove the
  // exact length of the wait.
  EXPECT_GE(took, std::chrono::seconds(1)) << "it stays a second after its requests were read";
}

// The listener side of a primary instance, serving until the child has ended.
Task<std::vector<IpcExternalMessage>> serve_as_primary(IpcName name, bool subscribe, Start start,
                                                       const std::atomic<bool>* done) {
  // Created before start() in both branches, so the child finds a main socket that is listening.
  auto manager = co_await manager::IpcManagerHandle::create(name);
  std::vector<IpcExternalMessage> received;
  if (!subscribe) {
    start();
    while (!*done) co_await tavmir_async::sleep(std::chrono::milliseconds(20));
    co_return received;
  }
  // Subscribed before the child starts, as a request that finds no subscriber is not accepted.
  auto requests = co_await manager.subscribe_external();
  start();
  // Takes one request and then keeps the manager alive until the child has ended. Returning at
  // once would tear down the connection while the child still has it open.
  received.push_back(*co_await requests.recv());
  while (!*done) co_await tavmir_async::sleep(std::chrono::milliseconds(20));
  co_return received;
}

TEST_F(HandOverTest, ADeepLinkReachesTheRunningInstanceOfItsScope) {
  std::vector<IpcExternalMessage> received;
  auto r = second_start("dev", {"tavmir-dev://auth?code=1"}, [&](const fs::path&, Start start) {
    // The manager resolves the name itself, so the path handed in is not used. Both sides arrive
    // at the same socket because second_start has set this process's runtime folder to the
    // child's.
    auto name = IpcName(IpcName::Namespaced{"dev-tavmir_main.sock"});
    received = block_on(tavmir_async::timeout(kServeLimit, serve_as_primary(name, true, std::move(start), &done_)));
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(received,
            std::vector<IpcExternalMessage>{IpcExternalMessage::RequestOpenDeepLink{"tavmir-dev://auth?code=1"}});
}

TEST_F(HandOverTest, ARequestThatIsNotTakenIsNoSuccess) {
  // The running instance listens, but nobody takes requests yet: it drops the connection,
  // and the second start must say so.
  auto r = second_start("prod", {"tavmir://project/open?id=1"}, [&](const fs::path&, Start start) {
    auto name = IpcName(IpcName::Namespaced{"prod-tavmir_main.sock"});
    // With `subscribe` false the manager listens without a receiver, so the connection succeeds
    // and it is the request that fails. The message differs from the one for a socket nobody
    // listens on.
    block_on(tavmir_async::timeout(kServeLimit, serve_as_primary(name, false, std::move(start), &done_)));
  });
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("] Failed to send control requests to main instance: The main process closed the connection"),
            std::string::npos)
      << r.err;
}

// The main side of a service's channel: takes Register, then sends `first` (or closes), and
// reads until the service closes its end, calling `ready` when Ready comes.
Task<std::vector<std::string>> main_side_of_service(fs::path socket, std::optional<IpcMainMessage> first,
                                                    Start start, std::function<void()> ready = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = LocalListener::bind(LocalSocketName(socket), executor);
  start();
  auto stream = co_await listener.accept();
  auto [reader, writer] = std::move(stream).into_split();
  std::vector<std::string> frames;
  // Read before anything is sent: the service must introduce itself first.
  frames.push_back(describe_frame(co_await manager::read_frame(reader)));
  if (first) {
    co_await client::write_frame(writer, std::move(*first));
  } else {
    // Moved into a local that dies at the end of this block, which closes the sending half right
    // here. The reading half stays open for what the service may still say.
    auto closing = std::move(writer);
  }
  while (true) {
    std::optional<IpcServiceMessage> m;
    try {
      m.emplace(co_await manager::read_frame(reader));
    } catch (const std::exception&) {
      break;
    }
    frames.push_back(describe_frame(*m));
    // Called after the frame is recorded and on the thread that runs this coroutine, so nothing
    // more is read until `ready` returns.
    if (ready && std::holds_alternative<IpcServiceMessage::Ready>(m->value)) ready();
  }
  co_return frames;
}

TEST_F(ExecutableTest, AServiceConnectsRegistersAndFailsWithoutAService) {
  struct Case {
    std::optional<IpcMainMessage> first;
    std::string error;
  };
  // The three things that can follow Register: arguments for a service that does not exist, a
  // message of the wrong kind, and a closed channel. Each must give its own error.
  const std::vector<Case> cases = {
      {IpcMainMessage::Args{tavmir_serde::RawJson::parse("{}")}, "Unknown service: nope"},
      {IpcMainMessage::Exit{}, "Expected arguments message"},
      {std::nullopt, "Failed to receive arguments"},
  };
  fs::path socket = tmp_ / "main.sock";
  for (const auto& c : cases) {
    ProcessResult r;
    std::thread child;
    auto started = std::chrono::steady_clock::now();
    Start start = [&] {
      // In the --ipc value, F is followed by a socket path and N, as used elsewhere, by a name.
      // The last field is the number the service registers with: 5 here becomes "Register 5".
      child = std::thread([&] { r = tavmir({"service", "--service", "nope", "--ipc", "F:::" + socket.string() + ":::5"}); });
    };
    auto frames = block_on(tavmir_async::timeout(kServeLimit, main_side_of_service(socket, c.first, start)));
    // The result is written by the child's thread, so it may not be read before this join.
    child.join();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("] Service 'nope' failed with error: " + c.error),
              std::string::npos)
        << r.err;
    EXPECT_EQ(frames, std::vector<std::string>{"Register 5"}) << "never Ready";
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "a failed service waits before it ends";
  }
}

TEST_F(ExecutableTest, AnEndSignalEndsAServiceAsExitDoesAndASecondOneAtOnce) {
  struct Case {
    std::vector<int> signals;  // sent while the service is stopped, then it goes on
    int exit_code;
    // 0 for a service that ends by itself with exit_code. Any other value means that a signal ends
    // it, and then exit_code and line are not looked at.
    int end_signal;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{SIGTERM}, 0, 0, "] Received SIGTERM, ending the service"},
      {{SIGINT}, 0, 0, "] Received SIGINT, ending the service"},
      {{SIGHUP}, 0, 0, "] Received SIGHUP, ending the service"},
      // The second of two ends it by the signal's default, whichever came first.
      {{SIGTERM, SIGINT}, -1, -1, ""},
  };
  const fs::path socket = tmp_ / "main.sock";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.signals));
    std::optional<tavmir_test_support::Child> child;
    Start start = [&] {
      child.emplace(std::vector<std::string>{TAVMIR_EXE, "service", "--service", "task_worker", "--ipc",
                                             "F:::" + socket.string() + ":::5"},
                    env());
    };
    // Stops the service, sends the signals and lets it go on, so that all of them are pending when
    // it wakes. Sent to a running service, the first could end it before the second arrived.
    auto ready = [&] {
      const pid_t pid = child->pid();
      ::kill(pid, SIGSTOP);
      // kill() returns before the process has actually stopped, so this waits for the stop.
      // WNOWAIT leaves the child's state uncollected, so the later wait() on the child is not
      // disturbed.
      siginfo_t stopped{};
      ::waitid(P_PID, pid, &stopped, WSTOPPED | WNOWAIT);
      for (int signal : c.signals) ::kill(pid, signal);
      ::kill(pid, SIGCONT);
    };
    IpcMainMessage args = IpcMainMessage::Args{tavmir_serde::RawJson::parse("{}")};
    auto frames =
        block_on(tavmir_async::timeout(kServeLimit, main_side_of_service(socket, std::move(args), start, ready)));
    // The child is created inside start(), so make sure there is one before using it.
    ASSERT_TRUE(child);
    const auto r = child->wait();
    EXPECT_EQ(frames, (std::vector<std::string>{"Register 5", "Ready"}));
    if (c.end_signal == 0) {
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      // The two streams are joined because the test does not care which of them the line is logged
      // to.
      EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
    } else {
      // Either signal is right: two pending ones are not delivered in the order they were sent, so
      // the second to be handled may be SIGTERM or SIGINT.
      EXPECT_TRUE(r.signal == SIGTERM || r.signal == SIGINT) << "exit " << r.exit_code << " signal " << r.signal << r.err;
    }
  }
}

// A desktop session starts programs at a soft limit of 1 024 open files: a process raises its
// own to the hard limit before anything else.
TEST_F(ExecutableTest, AProcessRaisesItsSoftLimitOfOpenFilesToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of 1024 or less there is no gap between the two limits for the child to
  // close.
  if (before.rlim_max <= 1024) GTEST_SKIP() << "the hard limit of open files is " << before.rlim_max;
  const auto soft_of = [](pid_t pid) -> std::string {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max open files")) {
        // The label has blanks of its own, so it is cut off before the rest is split into words.
        // "Max open files 1024 524288 files" gives "1024 524288".
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
      }
    }
    return "?";
  };
  const fs::path socket = tmp_ / "main.sock";
  std::optional<tavmir_test_support::Child> child;
  std::string seen;
  Start start = [&] {
    rlimit desktop = before;
    // A child inherits the limits of its parent, so this process lowers its own soft limit, starts
    // the child and then restores it. The hard limit stays as it was: without privileges it could
    // not be raised again.
    desktop.rlim_cur = 1024;
    // A failed ASSERT leaves just this lambda, before the child is created. The ASSERT_TRUE on the
    // child further down then stops the test itself.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
    child.emplace(std::vector<std::string>{TAVMIR_EXE, "service", "--service", "task_worker", "--ipc",
                                           "F:::" + socket.string() + ":::5"},
                  env());
    ::setrlimit(RLIMIT_NOFILE, &before);
  };
  auto ready = [&] {
    // Read while the service is alive, since its /proc entry goes with it, and after Ready, when
    // its start-up is over. The signal then ends it, so that the main side sees the connection
    // close.
    seen = soft_of(child->pid());
    ::kill(child->pid(), SIGTERM);
  };
  IpcMainMessage args = IpcMainMessage::Args{tavmir_serde::RawJson::parse("{}")};
  block_on(tavmir_async::timeout(kServeLimit, main_side_of_service(socket, std::move(args), start, ready)));
  ASSERT_TRUE(child);
  const auto r = child->wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The kernel writes "unlimited" for RLIM_INFINITY, not its number.
  const std::string hard = before.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(before.rlim_max);
  EXPECT_EQ(seen, hard + " " + hard);
}

TEST_F(ExecutableTest, ServiceStartUpFailures) {
  // local_capture's main thread waits on the token: it must end as soon as the service has.
  auto r = tavmir({"service", "--service", "local_capture", "--enable-gpu", "--ipc", "N:::prod-tavmir_main.sock:::1"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Service 'local_capture' failed with error: connect "), std::string::npos) << r.err;
  // The last field must be a number. `x` is refused while the --ipc value is being read, before
  // any connection is tried, so it is a fatal stop with 101 and not a failed service.
  r = tavmir({"service", "--service", "playback", "--ipc", "N:::prod-tavmir_main.sock:::x"});
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("panicked at 'Failed to create IPC port: invalid digit found in string'"), std::string::npos)
      << r.err;
}

}  // namespace executable_test

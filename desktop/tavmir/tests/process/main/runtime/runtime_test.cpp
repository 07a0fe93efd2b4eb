// The runtime's own pieces below the bring-up: the start options as commands, the stop
// protocol's waits and the UI target.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/command_handle.hpp"
#include "process/main/runtime/shutdown.hpp"
#include "process/main/runtime/start_options.hpp"
#include "process/main/runtime/ui_target.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_paths/paths.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"

namespace runtime_test {

namespace main = tavmir::process::main;
namespace runtime = main::runtime;
namespace actors = runtime::actors;
using namespace std::chrono_literals;

tavmir_async::Runtime& rt() {
  static tavmir_async::Runtime r = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "runtime-test"});
  return r;
}

// Blocks the test thread on the task for at most ten seconds, so a wait that never resolves can't
// hang the whole test run.
template <typename T>
T run(tavmir_async::Task<T> task) {
  return rt().block_on(tavmir_async::timeout(10s, std::move(task)));
}

// Start options with the fields that `set` gives.
template <typename Set>
main::StartOptions options(Set set) {
  main::StartOptions o;
  set(o);
  return o;
}

// Drains what is already in the queue without waiting, so call it after the sending task has
// finished. Kinds come back as JSON text, which makes the comparison cover field names, values and
// field order at once.
std::vector<std::string> queued(actors::command::CommandReceiver& rx) {
  std::vector<std::string> out;
  while (auto command = rx.try_recv()) {
    // Commands made from start options carry a kind and nothing else.
    EXPECT_FALSE(command->scope || command->transaction || command->interaction || command->source_window);
    out.push_back(tavmir_serde::to_text(command->kind));
  }
  return out;
}

// Each row pairs options with the exact commands and error messages expected, in order. Template
// and create flag matter only next to a project path: alone they queue nothing. An unknown tool is
// logged as an error and sends no command, yet the step still completes.
TEST(StartOptions, BecomeCommandsInTheirOrder) {
  // Shared front part of the open command, left unclosed on purpose: each row appends its own
  // template and create flag with the final brace, such as
  // "template":null,"create_if_not_exist":false} for a bare path.
  const std::string open = R"({"kind":"request.project.open","project_path":"/p/a.tvprojbundle",)";
  struct Case {
    const char* name;
    main::StartOptions options;
    std::vector<std::string> commands;
    std::vector<std::string> errors;
  } cases[] = {
      {"nothing", main::StartOptions{}, {}, {}},
      {"project path with create and template, then a tool",
       options([](auto& o) { o.template_ = "square"; o.project_path = "/p/a.tvprojbundle"; o.tool = "edit"; o.create_if_not_exist = true; }),
       {open + R"("template":"square","create_if_not_exist":true})",
        R"({"kind":"request.project.active_tool.update","tool":{"kind":"Edit"}})"},
       {}},
      {"project path alone", options([](auto& o) { o.project_path = "/p/a.tvprojbundle"; }), {open + R"("template":null,"create_if_not_exist":false})"}, {}},
      {"template and create without a project path", options([](auto& o) { o.template_ = "square"; o.create_if_not_exist = true; }), {}, {}},
      {"deep link", options([](auto& o) { o.deep_link = "tavmir://account/authorize/t"; }),
       {R"({"kind":"request.deep_link.open","url":"tavmir://account/authorize/t"})"}, {}},
      {"tool names are exact", options([](auto& o) { o.tool = "Record"; }), {}, {"Unknown tool: Record"}},
      {"an unknown tool", options([](auto& o) { o.tool = "recorder"; }), {}, {"Unknown tool: recorder"}},
      {"script", options([](auto& o) { o.tool = "script"; }), {R"({"kind":"request.project.active_tool.update","tool":{"kind":"Script"}})"}, {}},
      {"record", options([](auto& o) { o.tool = "record"; }), {R"({"kind":"request.project.active_tool.update","tool":{"kind":"Record"}})"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop and before the step runs, so it records this row's messages and none
    // from the row before.
    tavmir_test_log::Capture log;
    auto [commands, rx] = actors::command::command_channel();
    run(runtime::send_start_options(c.options, commands));
    EXPECT_EQ(queued(rx), c.commands);
    std::vector<std::string> errors;
    // Other log levels are skipped, so informational messages can change without breaking the
    // rows.
    for (const auto& line : log.records()) {
      if (line.level == tavmir_log::Level::Error) errors.push_back(line.message);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

// Each row sets a single option, so the context in the error shows which send failed.
TEST(StartOptions, AClosedQueueEndsTheStepWithItsContext) {
  struct Case {
    main::StartOptions options;
    const char* context;
  } cases[] = {
      {options([](auto& o) { o.project_path = "/p"; }), "unable to open project with specified path and template"},
      {options([](auto& o) { o.deep_link = "tavmir://x"; }), "unable to open deep link"},
      {options([](auto& o) { o.tool = "edit"; }), "unable to select active tool with specified tool"},
  };
  for (const auto& c : cases) {
    auto [commands, rx] = actors::command::command_channel();
    { auto gone = std::move(rx); }
    // The receiver is gone by now, so the first send attempt must throw.
    try {
      run(runtime::send_start_options(c.options, commands));
      // Unlike FAIL, ADD_FAILURE doesn't return from the test, so the remaining rows still run;
      // the context is printed to tell which row it was.
      ADD_FAILURE() << c.context << ": no error";
    } catch (const tavmir::Error& e) {
      // The alternate form joins context and cause with a colon, for example "unable to open deep
      // link: channel closed".
      EXPECT_EQ(e.alternate_form(), std::string(c.context) + ": channel closed");
    }
  }
}

// Covers both orders: a wait begun before the cancel, and one begun on a token that is already
// cancelled.
TEST(Shutdown, TheSignalWaitResolvesOnceTheTokenIsCancelledAtOnceAfter) {
  tavmir_async::CancellationToken token;
  auto waiting = rt().spawn(runtime::shutdown::wait_for_shutdown_signal(token));
  EXPECT_FALSE(waiting.is_finished());
  token.cancel();
  // This join has no time limit and returns only when the spawned wait ends, so the cancel has to
  // come before it.
  waiting.blocking_join();
  run(runtime::shutdown::wait_for_shutdown_signal(token));
}

TEST(UiTarget, ResolvesAndShowsItsSource) {
  auto dev = main::ui_target::resolve(main::UiTarget::Dev);
  // std::get throws if the variant holds another alternative, so this line checks the kind of
  // source as well as its address.
  EXPECT_EQ(std::get<main::UiSource::Dev>(dev.value).url, "http://localhost:34256/");
  // The text nests the target's name, the outcome of resolving it, and the source found.
  EXPECT_EQ(main::to_string(main::UiTarget::Dev), "Dev (Ok(Dev(http://localhost:34256/)))");

  // The expected folder is built from the running executable's location, so the check doesn't
  // depend on the working directory or install path.
  auto folder = tavmir_paths::current_exe().parent_path() / "resources" / "ui";
  auto bundled = main::ui_target::resolve(main::UiTarget::Bundled);
  EXPECT_EQ(std::get<main::UiSource::Bundled>(bundled.value).folder, folder);
  // The folder is shown in quotes, whereas the address of the Dev source above is not.
  EXPECT_EQ(main::to_string(main::UiTarget::Bundled), "Bundled (Ok(Bundled(\"" + folder.string() + "\")))");
}

}  // namespace runtime_test

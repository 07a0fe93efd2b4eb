// Region selection with the screen picker, run as a real child process (a small test program
// standing in for our executable's `screen-picker` role), against a real store and a window
// actor double that keeps the main window's invisibility lock.

#include <signal.h>

#include <fstream>

#include "capture_support.hpp"
#include "process/main/runtime/actors/command/screen_picker.hpp"
#include "process/main/runtime/actors/command/screen_picker_process.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_displays/monitors.hpp"
#include "tavmir_test_support/openbox.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_test_paths/paths.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace screen_picker_test {

using namespace capture_test;
namespace effects = command::effects;
namespace window = actors::window;
namespace picker = tavmir::process::main::runtime::actors::command::screen_picker;

// Drives the region selection effect against a picker process and collects what it did into one
// record: commands sent, lines logged, lock requests and an escaped exception. pick_with plays the
// window actor's side, answering the acquire request and then waiting for the release, while the
// effect runs as a task of its own. pick wraps it for the double, which reads its mode from the
// environment, so variables must be set before the call. The tests then compare the record, and
// the last one feeds answer text straight to the parser with no process at all.
struct PickerRun {
  std::vector<GenericCommand> sent;
  std::vector<std::string> log;
  std::vector<std::string> window;  // the lock requests, in order
  std::string error;                // the effect's own failure
};

// The pid in the name keeps test processes running at the same time out of each other's files.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("tavmir-picker-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// Runs the effect with `picker` over a store with `sources`. `on_started` runs once the
// lock is held (the picker may be running).
PickerRun pick_with(std::filesystem::path picker, std::vector<Source> sources, std::function<void()> on_started) {
  manager::StoreManager store = test_manager();
  Root root;
  add_sources(root, sources);
  // The sources go into the store before the effect starts, since the picker's display ID is
  // matched against them.
  run(store.apply_command(set_state(root)));
  auto [commands, receiver] = command::command_channel();
  auto [requests, queue] = tavmir_async::mpsc::channel<window::WindowActorRequest>(8);
  tavmir_async::broadcast::Sender<window::WindowActorEvent> events(4);
  window::WindowActorHandle handle(requests, events, window::StopPair{});

  // Capturing starts before the effect is spawned, so that its first log line is caught too.
  tavmir_test_log::Capture log;
  PickerRun out;
  out.error = run([](window::WindowActorHandle handle, manager::StoreManager store, command::CommandActorHandle commands,
                     tavmir_async::mpsc::Receiver<window::WindowActorRequest>& queue, std::vector<std::string>& seen,
                     std::function<void()> on_started, std::filesystem::path picker) -> tavmir_async::Task<std::string> {
    // The effect needs its own task because it waits for the lock reply that this coroutine sends
    // below. Neither lambda captures anything: the closure spawned here is gone at the end of the
    // statement, while parameters passed by value live in the coroutine's frame.
    auto effect = tavmir_async::spawn([](window::WindowActorHandle h, manager::StoreManager s,
                                         command::CommandActorHandle c,
                                         std::filesystem::path exe) -> tavmir_async::Task<std::string> {
      try {
        co_await effects::request_project_source_select_region_with_screen_picker("p", "S", h, s, c, exe);
      } catch (const std::exception& e) {
        // An exception becomes text, so an empty string means the effect returned normally.
        co_return std::string(e.what());
      }
      co_return std::string();
    }(handle, store, commands, picker));
    auto acquire = co_await queue.recv();
    // A different first request makes std::get throw, which fails the test. The reference points
    // into `acquire`, which stays alive until the reply is sent.
    auto& lock = std::get<window::WindowActorRequest::AcquireMainWindowInvisibilityLock>(acquire->value);
    seen.push_back("Acquire");
    lock.reply.send(std::monostate{});
    // This is a plain blocking call: the join below is not reached until the callback returns.
    if (on_started) on_started();
    std::string error = co_await effect.join();
    // The wait is bounded so that a lost release shows up as a missing "Release" in the record,
    // not as a test that never ends.
    auto release = co_await tavmir_async::timeout(std::chrono::seconds(5), queue.recv());
    if (release && std::holds_alternative<window::WindowActorRequest::ReleaseMainWindowInvisibilityLock>(release->value)) {
      seen.push_back("Release");
    }
    co_return error;
  }(handle, store, commands, queue, out.window, std::move(on_started), std::move(picker)));
  while (auto c = receiver.try_recv()) out.sent.push_back(std::move(*c));
  out.log = lines_of(log);
  return out;
}

// The same with the double in `mode`.
PickerRun pick(const std::string& mode, std::function<void()> on_started = {}) {
  ::setenv("TAVMIR_PICKER_DOUBLE", mode.c_str(), 1);
  // The window source carries the ID that the "other-display" mode answers with. A match on the ID
  // alone would bind it, so that case shows the source's kind counts as well.
  return pick_with(SCREEN_PICKER_DOUBLE,
                   {detected("HDMI-9", kWindow), detected("cam", kCamera), detected("DP-1", kDisplay)},
                   std::move(on_started));
}

TEST(ScreenPicker, EachAnswerEndsWithTheMainWindowShownAgain) {
  const std::string args_file = temp_path("args");
  ::setenv("TAVMIR_PICKER_ARGS", args_file.c_str(), 1);
  struct Case {
    std::string mode;
    std::string log;  // the one line logged; a prefix for the failures
    bool bound = false;
  };
  const std::vector<Case> cases = {
      {"canceled", "Screen picker cancelled"},
      {"error", "Failed to select region with screen picker: Failed to get screen picker result: no display to pick from"},
      {"garbage", "Failed to select region with screen picker: "},
      {"crash", "Failed to select region with screen picker: "},
      {"region-then-failure", "Failed to select region with screen picker: The screen picker ended with status 3"},
      {"window", "Invalid screen picker selection for region selection"},
      {"other-display", "No matching source found for screen picker selection with display ID: HDMI-9"},
      {"noisy-region", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Without this, arguments left by the previous case could satisfy the check below when the
    // picker was never started.
    std::filesystem::remove(args_file);
    const PickerRun r = pick(c.mode);
    // Holds for the failing cases too: a picker failure is logged by the effect, not thrown to its
    // caller.
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.window, (std::vector<std::string>{"Acquire", "Release"}));
    if (c.log.empty()) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty log.
      EXPECT_TRUE(r.log.empty()) << r.log.front();
    } else {
      ASSERT_EQ(r.log.size(), 1u);
      EXPECT_TRUE(r.log[0].starts_with(c.log)) << r.log[0];
    }
    std::ifstream args(args_file);
    std::string a, b, d;
    // A line that is missing leaves its string empty, so absent arguments fail the comparison.
    std::getline(args, a), std::getline(args, b), std::getline(args, d);
    EXPECT_EQ(a + " " + b + " " + d, "screen-picker --mode region");
    ASSERT_EQ(r.sent.size(), c.bound ? 1u : 0u);
    if (c.bound) {
      const auto& bind = *r.sent[0].kind.get_if<CommandKind::ProjectSourceBindingUpdate>();
      EXPECT_EQ(bind.source, "DP-1");
      // These are the physical numbers of the double's answer (100, 50, 1280, 720), not the
      // logical ones (50, 25, 640, 360).
      EXPECT_EQ(bind.configuration,
                SourceConfiguration(SourceConfiguration::Screen{ScreenRegion{100, 50, 1280, 720}}));
      EXPECT_EQ(r.sent[0].scope, Scope(Scope::ProjectSource{ProjectSourceScope{"p", "S"}}));
      EXPECT_FALSE(r.sent[0].transaction || r.sent[0].interaction || r.sent[0].source_window);
    }
  }
  ::unsetenv("TAVMIR_PICKER_ARGS");
  std::filesystem::remove(args_file);
}

TEST(ScreenPicker, AHungPickerEndedFromOutsideIsAFailure) {
  const std::string pid_file = temp_path("pid");
  // A leftover file would end the wait below at once and hand kill the pid of some unrelated
  // process.
  std::filesystem::remove(pid_file);
  ::setenv("TAVMIR_PICKER_PID", pid_file.c_str(), 1);
  const PickerRun r = pick("hang", [&] {
    // The picker is ended by the test, as a user killing it would.
    for (int i = 0; i < 5000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(1ms);
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // A pid of 0 would make kill signal the test's own process group. The assertion leaves only
    // this callback, not the whole test.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
  });
  ::unsetenv("TAVMIR_PICKER_PID");
  std::filesystem::remove(pid_file);
  // The main window has to come back even when the picker dies without an answer.
  EXPECT_EQ(r.window, (std::vector<std::string>{"Acquire", "Release"}));
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_TRUE(r.log[0].starts_with("Failed to select region with screen picker: ")) << r.log[0];
  EXPECT_TRUE(r.sent.empty());
}

// Polls what another process shows on the screen.
bool screen_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline counts a change that came during the final sleep, and gives a
  // limit of zero a single check.
  return done();
}

TEST(ScreenPicker, TheRealPickerBindsTheRegionDrawnOnItsDisplay) {
  tavmir_test_support::Xvfb xvfb("1280x1024x24");
  if (!xvfb.display()) GTEST_SKIP() << xvfb.reason();
  xvfb.use();
  tavmir_test_support::Openbox wm;
  if (!wm.running()) GTEST_SKIP() << wm.reason();
  const std::string display = *xvfb.display();
  // A white root gives the pixel checks a known start: a low byte under 0xc0 means dimmed, 0xff
  // means clear.
  tavmir_test_support::paint_root_white(display);
  // The picker's own folders, and no leak check of a process with a browser view (see
  // exe_display.hpp).
  tavmir_test_support::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms(0700));
  for (const auto& [name, value] : {std::pair{"HOME", home.path().string()},
                                    std::pair{"XDG_RUNTIME_DIR", (home / "run").string()},
                                    std::pair{"XDG_DATA_HOME", (home / "data").string()},
                                    std::pair{"ASAN_OPTIONS", std::string("detect_leaks=0")},
                                    std::pair{"GSETTINGS_BACKEND", std::string("memory")}})
    ::setenv(name, value.c_str(), 1);
  std::string monitor;
  if (Display* x = XOpenDisplay(display.c_str())) {
    // The name is asked of the X server so that the display source carries the ID the real picker
    // will report.
    monitor = tavmir_displays::list_monitors(x).front().name;
    XCloseDisplay(x);
  }
  // The name stays empty when the display could not be opened.
  ASSERT_FALSE(monitor.empty());

  const PickerRun r = pick_with(TAVMIR_EXE, {detected("HDMI-9", kWindow), detected(monitor, kDisplay)}, [&] {
    // The page dims the white screen once it has its state; the drawn region is clear.
    ASSERT_TRUE(screen_until([&] { return (tavmir_test_support::pixel_at(display, 5, 5) & 0xff) < 0xc0; }, 60s));
    // The drag spans 100 to 500 across and 150 to 450 down, so (300, 300) is its centre and (5, 5)
    // lies outside it.
    ASSERT_TRUE(tavmir_test_support::drag(100, 150, 500, 450));
    // Return is pressed only after the region shows clear, otherwise the key could arrive before
    // the drag has taken effect.
    ASSERT_TRUE(screen_until([&] { return (tavmir_test_support::pixel_at(display, 300, 300) & 0xff) == 0xff; }, 20s));
    ASSERT_TRUE(tavmir_test_support::xdotool({"key", "Return"}));
  });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.window, (std::vector<std::string>{"Acquire", "Release"}));
  ASSERT_EQ(r.sent.size(), 1u) << ::testing::PrintToString(r.log);
  const auto& bind = *r.sent[0].kind.get_if<CommandKind::ProjectSourceBindingUpdate>();
  EXPECT_EQ(bind.source, monitor);
  // Corner and size follow from the drag: 500 - 100 = 400 wide and 450 - 150 = 300 high.
  EXPECT_EQ(bind.configuration, SourceConfiguration(SourceConfiguration::Screen{ScreenRegion{100, 150, 400, 300}}));
}

TEST(ScreenPicker, ResultLines) {
  using Sel = tavmir_store_persistence::ScreenPickerSelection;
  // Folds the three outcomes into one string: "none" for a cancelled pick, the selection's text,
  // or "error: " with the exception's message.
  auto read = [](std::string text, int status = 0) -> std::string {
    try {
      auto selection = picker::read_result({std::move(text), status});
      if (!selection) return "none";
      return tavmir_serde::to_text(*selection);
    } catch (const std::exception& e) {
      return "error: " + std::string(e.what());
    }
  };
  EXPECT_EQ(read("\"Canceled\"\n"), "none");
  // A variant without data may also be written as an object holding null, and blanks around the
  // answer are accepted.
  EXPECT_EQ(read(" {\"Canceled\":null} "), "none");
  EXPECT_EQ(read("{\"Success\":{\"Screen\":[]}}\n"), tavmir_serde::to_text(Sel{Sel::Screen{}}));
  // The picker's own error message takes precedence over the failing status that comes with it.
  EXPECT_EQ(read("{\"Error\":\"boom\"}\n", 1), "error: Failed to get screen picker result: boom");
  // Even a well-formed cancellation is refused when the status is not zero.
  EXPECT_EQ(read("\"Canceled\"\n", 1), "error: The screen picker ended with status 1 after its answer");
  // No output at all is an error, not a cancelled pick.
  EXPECT_TRUE(read("").starts_with("error: EOF while parsing a value")) << read("");
  // The variant is known here but lacks its data, unlike the next line, where the doubled "l"
  // makes the name itself unknown.
  EXPECT_TRUE(read("\"Success\"").starts_with("error: invalid type: unit variant")) << read("\"Success\"");
  EXPECT_TRUE(read("\"Cancelled\"").starts_with("error: unknown variant")) << read("\"Cancelled\"");
  EXPECT_TRUE(read("\"Canceled\" x").starts_with("error: trailing characters")) << read("\"Canceled\" x");
  EXPECT_EQ(read(std::string("\"Canceled\"\xff")), "error: The screen picker's output is not valid UTF-8");
}

}  // namespace screen_picker_test

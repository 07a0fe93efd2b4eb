// Windows opened and closed by the real executable on the test's own Xvfb, from its "dev"
// front end: the floating recorder, the recorder and the teleprompter, each open and close
// leaving the main process as it was (its System V segments, the software GL's display
// buffers of each window, and its anonymous memory).

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "project_exe.hpp"
#include "tavmir_base/sanitizers.hpp"
#include "tavmir_test_support/process.hpp"

namespace windows_exe_test {

using namespace project_exe;

// The page of every window; one that is not the main window's says so once it has loaded.
std::string page() {
  std::string html = dev_ui::kPage;
  const std::string main_only = "if (tavmir.root === 'main') {";
  html.replace(html.find(main_only), main_only.size(),
               "if (tavmir.root !== 'main') fetch('/fetched', {method: 'POST', body: JSON.stringify({outcome: "
               "{loaded: tavmir.root}})});\n" +
                   main_only);
  return html;
}

// The System V segments a process has attached, by their bytes.
struct Segments {
  std::map<std::uint64_t, std::size_t> sizes;  // bytes, segments of that many
  // The sizes of the main window's drawables: those of which there are two or more (a
  // window draws into two buffers of its size, sometimes three).
  std::map<std::uint64_t, std::size_t> drawn() const {
    std::map<std::uint64_t, std::size_t> out;
    for (const auto& [bytes, of] : sizes) {
      if (of >= 2) out.emplace(bytes, of);
    }
    return out;
  }
  // The segments not of the sizes `main` names, and the most that one of those sizes has
  // beyond the count `main` gives it.
  std::size_t other_than(const std::map<std::uint64_t, std::size_t>& main) const {
    std::size_t n = 0;
    for (const auto& [bytes, of] : sizes) n += main.contains(bytes) ? 0 : of;
    return n;
  }
  std::size_t most_beyond(const std::map<std::uint64_t, std::size_t>& main) const {
    std::size_t most = 0;
    for (const auto& [bytes, had] : main) {
      const auto now = sizes.find(bytes);
      if (now != sizes.end() && now->second > had) most = std::max(most, now->second - had);
    }
    return most;
  }
  std::string text() const {
    std::string out;
    for (const auto& [bytes, of] : sizes) out += std::to_string(of) + " x " + std::to_string(bytes) + " bytes, ";
    return out;
  }
};

Segments segments_of(pid_t pid) {
  Segments out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("SYSV") == std::string::npos) continue;
    std::uint64_t from = 0, to = 0;
    char dash = 0;
    std::istringstream(line) >> std::hex >> from >> dash >> to;
    ++out.sizes[to - from];
  }
  return out;
}

long anonymous_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// The windows named "Tavmir", shown or not.
std::size_t tavmir_windows(const std::string& display) {
  auto r = tavmir_test_support::run({"xdotool", "search", "--name", "^Tavmir$"}, {{"DISPLAY", display}});
  return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

class WindowsExeTest : public ProjectExeTest {
 protected:
  void SetUp() override {
    ProjectExeTest::SetUp();
    if (IsSkipped()) return;
    server_.set_page(page());
  }

  bool until(tavmir_test_support::Child& app, const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      if (ended(app.pid())) return false;
      app.wait_until([](const std::string&, const std::string&) { return false; }, 50ms);
    }
    return done();
  }

  // Opens a window with `open`, waits for its page, closes it with `close` and waits until
  // the windows are those of the start again.
  void cycle(tavmir_test_support::Child& app, const json& open, const json& close) {
    const std::size_t loaded = server_.fetched().size();
    server_.queue({{"kind", open}});
    ASSERT_TRUE(until(app, [&] { return server_.fetched().size() > loaded; })) << open.dump() << app.err();
    server_.queue({{"kind", close}});
    const std::string display = *XvfbEnvironment::display();
    ASSERT_TRUE(until(app, [&] { return tavmir_windows(display) == windows_; })) << close.dump() << app.err();
  }

  std::size_t windows_ = 0;  // at the start
};

TEST_F(WindowsExeTest, OpeningAndClosingTheRecordersAndTheTeleprompterLeavesTheMainProcessAsItWas) {
  // A fixed threshold for mapped allocations: what the allocator would otherwise keep of
  // the large blocks it was given back is not the program's.
  tavmir_test_support::Child app({TAVMIR_EXE, "main", "--ui", "dev"},
                                 env({{"DISPLAY", *XvfbEnvironment::display()},
                                      {"NO_AT_BRIDGE", "1"},
                                      {"ASAN_OPTIONS", "detect_leaks=0"},
                                      {"MALLOC_MMAP_THRESHOLD_", "131072"},
                                      {"MALLOC_TRIM_THRESHOLD_", "131072"}}));
  ASSERT_TRUE(watch(app, [](const PageStore&) { return true; })) << app.out() << app.err();
  windows_ = tavmir_windows(*XvfbEnvironment::display());
  const Segments start = segments_of(app.pid());

  // A project's screen source opens the floating recorder; a target without a project the
  // recorder (the target is refused once the window is open).
  server_.queue({{"kind", {{"kind", "request.project.create"}}}});
  std::string project_id;
  std::string screen;
  ASSERT_TRUE(watch(app, [&](const PageStore& page) {
    const auto* project = shown_project(page);
    if (project == nullptr) return false;
    project_id = project->id;
    for (const auto& [id, source] : project->sources) {
      if (std::holds_alternative<tavmir_store::SourceKind::Screen>(source.kind.value) && source.binded_source) screen = id;
    }
    return !screen.empty();
  })) << app.out() << app.err();
  auto recorder = [](const std::string& project, json sources) {
    return json{{"kind", "request.recorder.open"},
                {"start_countdown", false},
                {"target", {{"project_id", project}, {"scene_id", "none"}, {"sources", std::move(sources)}}}};
  };
  const json close_recorder = {{"kind", "request.recorder.close"}, {"focus_window", false}};
  const std::vector<std::pair<json, json>> windows = {
      {recorder(project_id, {screen}), close_recorder},
      {recorder("none", json::array()), close_recorder},
      {{{"kind", "request.teleprompter_window.open"}}, {{"kind", "request.teleprompter_window.close"}}},
  };

  // The first of each makes what the process keeps for all later ones.
  for (const auto& [open, close] : windows) cycle(app, open, close);
  [[maybe_unused]] const long anonymous = anonymous_kib(app.pid());
  for (int i = 0; i < 3; ++i) {
    for (const auto& [open, close] : windows) cycle(app, open, close);
  }
  // Each window left two segments of its size before, twenty-four over these rounds; the
  // buffer of the GL drawable that was current last may stay until another is made
  // current. The main window's own are counted apart: it draws into two or three buffers
  // of its size, as far as its drawing has come when the segments are read, which is a
  // matter of the machine's load (a third one at the start, or at the end, on a loaded
  // machine). So: the other segments at most one more than at the start, whatever their
  // sizes (a buffer that grew since is the same buffer), and the main window's at most one
  // more than then, the one being drawn.
  const auto main = start.drawn();
  Segments now;
  EXPECT_TRUE(until(app, [&] {
    now = segments_of(app.pid());
    return now.other_than(main) <= start.other_than(main) + 1 && now.most_beyond(main) <= 1;
  })) << now.text() << "at the start " << start.text();
#ifndef TAVMIR_ADDRESS_SANITIZER
  // Some 5 MB a round before (the recorder's 1000 x 700 buffers alone 3 MB).
  EXPECT_LT(anonymous_kib(app.pid()) - anonymous, 4096) << anonymous << " KiB after the first round";
#endif
  close_main_window(app);
}

}  // namespace windows_exe_test

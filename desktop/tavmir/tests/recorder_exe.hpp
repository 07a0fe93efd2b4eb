#pragma once

// What the recording tests of the real executable share: a desktop of the test's own with a
// private PulseAudio playing a sine source, the page's commands, and a painter that keeps the
// screen changing. Included after every other header: it brings Xlib, whose macros (None,
// Bool, Status) would break the headers after it.

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "project_exe.hpp"

#include <X11/Xlib.h>

namespace recorder_exe {

using namespace std::chrono_literals;

// Repaints the root window in changing colours every `period` until destroyed: the screen
// capture makes frames only where the screen changes. (Pictures closer than a 60th of a
// second apart, which a capture at 60 a second makes now and then of a screen that changes
// faster, are more than `ffmpeg -f null` takes at the rate it guesses for the file.)
class RootPainter {
 public:
  explicit RootPainter(const std::string& display, std::chrono::milliseconds period = 15ms) {
    thread_ = std::thread([this, display, period] {
      Display* x = XOpenDisplay(display.c_str());
      if (x == nullptr) return;
      const Window root = DefaultRootWindow(x);
      for (unsigned long colour = 0; !stop_; colour += 0x030507) {
        XSetWindowBackground(x, root, colour & 0xFFFFFF);
        XClearWindow(x, root);
        XFlush(x);
        std::this_thread::sleep_for(period);
      }
      XCloseDisplay(x);
    });
  }
  ~RootPainter() {
    stop_ = true;
    thread_.join();
  }
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The desktop with the sine source "tavmir_sine", and the page's commands.
class SineDesktopExeTest : public project_exe::DesktopProjectExeTest {
 protected:
  void SetUp() override {
    DesktopProjectExeTest::SetUp();
    if (IsSkipped()) return;
    pulse_->load_module("module-sine-source source_name=tavmir_sine rate=48000 frequency=440");
  }

  void send(project_exe::json kind, project_exe::json scope = nullptr) {
    project_exe::json command = {{"kind", std::move(kind)}};
    if (!scope.is_null()) command["scope"] = std::move(scope);
    server_.queue(std::move(command));
  }

  // Whether the application's output holds `line` within `limit`.
  bool logged(tavmir_test_support::Child& app, const std::string& line,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
    return watch(app, [&](const project_exe::PageStore&) { return (app.out() + app.err()).find(line) != std::string::npos; },
                 limit);
  }
};

// The stamp of the screen's first picture of the take, as the service logs it, in seconds
// of the monotonic clock.
inline std::optional<double> first_picture_stamp(const std::string& log) {
  std::optional<double> stamp;
  std::istringstream lines(log);
  const std::string logged = "Setting start time for source screen to ";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(logged);
    if (at != std::string::npos) stamp = std::stod(line.substr(at + logged.size()));
  }
  return stamp;
}

}  // namespace recorder_exe

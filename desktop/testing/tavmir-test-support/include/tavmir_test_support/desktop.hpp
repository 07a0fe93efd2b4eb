#pragma once

// A desktop of the test's own on an X server of its own (xvfb.hpp): a window manager
// (openbox), a sound server (PulseAudio with a null sink and a null source, in a private
// folder), and windows made by a helper process (tavmir-test-windows), so that they belong
// to another process than the test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

// openbox on the display of DISPLAY, until destroyed. Never throws: `reason()` says why it
// did not start.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  pid_t pid_ = 0;
  std::string reason_;
};

// A PulseAudio daemon in a folder of its own with a null sink ("tavmir_test_sink") and a
// null source ("tavmir_test_source", described as "Test Microphone"); PULSE_SERVER points
// this process (and its children) at it until destroyed.
class PrivatePulse {
 public:
  static constexpr std::string_view kSource = "tavmir_test_source";
  static constexpr std::string_view kSourceDescription = "Test Microphone";
  static constexpr std::string_view kSink = "tavmir_test_sink";

  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;
  bool running() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

  // The daemon's process (to stop and resume it in a test).
  pid_t pid() const { return pid_; }

  // Loads a module (pactl load-module); its index.
  int load_module(const std::string& arguments);
  void unload_module(int index);

 private:
  TempDir dir_;
  std::optional<std::string> old_server_;
  pid_t pid_ = 0;
  std::string server_;
  std::string reason_;
};

// Windows of another process (tavmir-test-windows at `helper`) on the display of DISPLAY.
class TestWindows {
 public:
  enum class Kind { Normal, Utility, OverrideRedirect, SkipTaskbar, PlainWmName };
  explicit TestWindows(const std::string& helper);
  pid_t pid() const { return child_.pid(); }
  // Makes and maps a window titled with these bytes; its X id.
  uint32_t open(Kind kind, std::string_view title);
  void close(uint32_t window);
  // Its background colour (0xRRGGBB), painted by the server whenever it shows.
  void set_color(uint32_t window, uint32_t rgb);
  // A child window of that colour at (x, y) of `window`; its X id.
  uint32_t add_child(uint32_t window, int x, int y, int width, int height, uint32_t rgb);
  // Moves and resizes it (a window manager may place a managed window elsewhere).
  void set_geometry(uint32_t window, int x, int y, int width, int height);

 private:
  std::string command(const std::string& line, const std::string& answer_prefix);
  Child child_;
  std::size_t read_ = 0;
};

}  // namespace tavmir_test_support

#pragma once

// A desktop of the test's own on an X server of its own (xvfb.hpp): a window manager
// (openbox), a sound server (PulseAudio with a null sink and a null source, in a private
// folder), and windows made by a helper process (tavmir-test-windows), so that they belong
// to another process than the test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/openbox.hpp"
#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

// openbox on the display of DISPLAY, until destroyed (openbox.hpp).
using WindowManager = Openbox;

// A PulseAudio daemon in a folder of its own with a null sink ("tavmir_test_sink") and a
// null source ("tavmir_test_source", described as "Test Microphone"); PULSE_SERVER points
// this process (and its children) at it until destroyed.
class PrivatePulse {
 public:
  static constexpr std::string_view kSource = "tavmir_test_source";
  static constexpr std::string_view kSourceDescription = "Test Microphone";
  static constexpr std::string_view kSink = "tavmir_test_sink";
  // The source that records what the null sink plays ("tavmir_test_sink.monitor").
  static std::string monitor_source();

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

// The private sound server's null sink as it is played: its monitor, recorded as mono floats
// at 48 kHz on a thread of its own until destroyed. Each read is placed on the monotonic
// clock with the record stream's reported latency (the last value read was captured that
// long before the read returned). Throws when the monitor cannot be recorded.
class MonitorRecorder {
 public:
  static constexpr std::uint32_t kRate = 48000;

  MonitorRecorder();
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Waits until the recording reaches `clock` (seconds of steady_clock), at most 5 s.
  void wait_past(double clock);
  // Waits until the recording's clock can be trusted (see onsets()), at most `limit`
  // seconds; whether it can. Sound played before then is not counted.
  bool wait_settled(double limit);
  // Where each sound starts (seconds of steady_clock): the first value whose magnitude
  // reaches `threshold` after at least `quiet` seconds below it. A null sink that nothing
  // asked for a short latency has mixed up to 2 s ahead; until that has played, the
  // monitor's reported latency is no clock (it stands still, then falls a second per
  // second), so only sound recorded once it was under kSettledLatency counts.
  static constexpr double kSettledLatency = 0.005;
  std::vector<double> onsets(float threshold, double quiet);
  // Everything recorded so far.
  std::vector<float> values() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two tones in a recording, window by window: `sounding` windows hold either at `level`
// (a sine of amplitude A measures about A), `both` of them hold both.
struct ToneWindows {
  std::size_t sounding = 0;
  std::size_t both = 0;
};
ToneWindows tones_together(std::span<const float> values, std::uint32_t rate, double first, double second,
                           std::size_t window, double level);

// Seconds of steady_clock, the monotonic clock every process of the machine shares.
double monotonic_seconds();

// Plays mono floats at 48 kHz into the null sink from the calling thread, with a 20-ms
// buffer, until they have played; the moment (steady_clock) just before the first write,
// once the stream is connected, so a slow connect lies before it. Throws when the sink
// cannot be played.
std::chrono::steady_clock::time_point play_into_sink(std::span<const float> samples);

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

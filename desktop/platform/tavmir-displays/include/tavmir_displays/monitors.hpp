#pragma once

// The displays of an X server as RandR monitors. A display's id everywhere in the program
// (source detection, the capture layer, the screen picker, recording bindings) is its
// monitor's name, so there is one place that reads them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _XDisplay;
struct xcb_connection_t;

namespace tavmir_displays {

struct Monitor {
  std::string name;  // the RandR monitor's name ("DP-1", "screen"): the display's id
  // What a person calls it: the monitor-name descriptor of its first output's EDID, or
  // "Display" when there is none (or it is blank); where two or more monitors have none,
  // "Display <n> (<width>x<height>)", n its place in the list from 1.
  std::string friendly_name = "Display";
  int32_t x = 0;  // its rectangle in root-window pixels
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t width_mm = 0;  // physical size as the server reports it (0 when unknown)
  uint32_t height_mm = 0;
  uint32_t refresh_rate = 0;  // Hz of its first output's CRTC mode, rounded (0 when unknown)
  bool primary = false;  // exactly one monitor is primary

  bool operator==(const Monitor&) const = default;
};

// The active monitors of `display`, in the server's order. A server without RandR 1.5, or
// one that reports no monitor, gives one monitor named "screen" covering the default
// screen. Throws tavmir::Error when the server cannot be asked.
std::vector<Monitor> list_monitors(_XDisplay* display);
// The same over an XCB connection, for its screen number `screen`.
std::vector<Monitor> list_monitors(xcb_connection_t* connection, int screen);

// ---- the rules, over what the server answered (tests script these answers) ----------

// A CRTC mode's timing.
struct RandrMode {
  uint32_t dot_clock = 0;  // Hz
  uint16_t htotal = 0;
  uint16_t vtotal = 0;
  bool double_scan = false;
  bool interlace = false;
};

struct RandrOutput {
  std::vector<uint8_t> edid;       // empty when the output has none
  std::optional<RandrMode> mode;   // none when the output drives no CRTC
};

struct RandrMonitor {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t width_mm = 0;
  uint32_t height_mm = 0;
  bool primary = false;
  std::vector<RandrOutput> outputs;
};

// The monitors that the answers describe: monitors without an area are left out. When none
// is the primary one, the first is.
std::vector<Monitor> monitors_from(const std::vector<RandrMonitor>& answers);

// The monitor-name descriptor (tag 0xFC) of an EDID base block, up to its line feed;
// none when the block is not an EDID or has no such descriptor. Bytes above ASCII are
// read as Latin-1.
std::optional<std::string> edid_monitor_name(std::span<const uint8_t> edid);

// Frames per second of a mode, rounded to the nearest whole number; 0 when the mode has
// no timing.
uint32_t refresh_rate(const RandrMode& mode);

}  // namespace tavmir_displays

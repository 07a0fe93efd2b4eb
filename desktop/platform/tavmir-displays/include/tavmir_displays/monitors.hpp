#pragma once

// The displays of an X server as RandR monitors. A display's id everywhere in the program
// (source detection, the capture layer, the screen picker, recording bindings) is its
// monitor's name, so there is one place that reads them.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace tavmir_displays {

// What a monitor's EDID base block says it is: it stays with the monitor on whichever
// connector it is plugged into, and the desktops' display settings know a monitor by it.
struct Edid {
  std::string maker;  // its three-letter PNP id
  uint16_t product = 0;
  uint32_t serial = 0;  // 0 where it gives none
  std::optional<std::string> name;  // the monitor-name descriptor (0xFC), up to its line feed
  std::string serial_text;          // the serial-number descriptor (0xFF), up to its line feed

  bool operator==(const Edid&) const = default;
  // Without a serial, two monitors of one model have one EDID.
  bool has_serial() const { return serial != 0 || !serial_text.empty(); }
};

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
  uint32_t output = 0;   // its first RandR output (0 for a monitor set over none)
  std::optional<Edid> edid = std::nullopt;  // its first output's, none where it has none (Xvfb, Xvnc, VMs)

  bool operator==(const Monitor&) const = default;
};

// The active monitors of `display`, in the server's order. A server without RandR 1.5, or
// one that reports no monitor, gives one monitor named "screen" covering the default
// screen. Throws tavmir::Error when the server cannot be asked.
std::vector<Monitor> list_monitors(_XDisplay* display);
// The same over an XCB connection, for its screen number `screen`.
std::vector<Monitor> list_monitors(xcb_connection_t* connection, int screen);

// A display's monitor as its capture follows it through the changes of the desktop's layout.
// Whether a monitor listed now is it is asked in one place (`is_it`), by what stays with it.
// A monitor with an EDID is the monitor of that EDID, on whichever output; without a serial
// in it, or once two monitors showed it at once, only under its own name or output too. A
// monitor without one is known by its name, else by the output it had, else (a VNC server
// puts a viewer's screen on whichever of its outputs it frees or lights, at any size) as a
// monitor of its size where it was last or began, on an output listed since the follow
// began. Never a monitor with another EDID, nor one listed since the follow began as
// another monitor, under its own name or output, at the size it has now: that one is
// another monitor wherever it is (the right of two monitors moved into the place of the
// left one turned off, then turned off and on again). Size and place alone never take a
// monitor on an output never listed before (it may be any monitor plugged in), nor one set
// over no output (it is only its name).
class FollowedMonitor {
 public:
  explicit FollowedMonitor(std::string name) : name_(std::move(name)) {}
  // Where it is among `monitors` now; none while it is gone.
  std::optional<Monitor> find(const std::vector<Monitor>& monitors);
  const std::string& name() const { return name_; }

 private:
  struct Place {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  // A monitor listed since the follow began, and whether it was this one then.
  struct Seen {
    std::string name;
    uint32_t output = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool it = false;
    bool operator==(const Seen&) const = default;
  };
  // How surely `m`, listed now, is it: 0 not at all, more the surer.
  int is_it(const Monitor& m) const;
  void saw(const std::vector<Monitor>& monitors, const Monitor* found);
  std::string name_;
  uint32_t output_ = 0;  // its first output when it was last found
  bool known_ = false;   // found once: what its EDID is, is known
  std::optional<Edid> edid_;
  bool twins_ = false;  // two monitors listed at once with its EDID
  std::optional<Place> last_;  // where it was last found
  std::optional<Place> first_;
  std::vector<Seen> seen_;  // bounded: the oldest go first
};

// The events of an X connection that tell a change of the desktop's layout: RandR's
// screen-change and CRTC or output notices, and the root's ConfigureNotify, by which the
// server also tells a monitor set or removed (RandR 1.5 has no event of its own for those).
class LayoutEvents {
 public:
  // Asks for them on `root` (this connection's events of the root become its structure's).
  LayoutEvents(xcb_connection_t* connection, xcb_window_t root);
  bool tells_change(const xcb_generic_event_t& event) const;

 private:
  xcb_window_t root_;
  bool randr_ = false;
  uint8_t first_event_ = 0;
};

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
  uint32_t id = 0;                 // the output's XID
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

// What the EDID base block that `edid` begins with says; none when it is shorter than a
// block, lacks the header or fails its checksum. Descriptor texts end at their line feed;
// bytes above ASCII are read as Latin-1.
std::optional<Edid> parse_edid(std::span<const uint8_t> edid);

// Frames per second of a mode, rounded to the nearest whole number; 0 when the mode has
// no timing.
uint32_t refresh_rate(const RandrMode& mode);

}  // namespace tavmir_displays

#include "tavmir_displays/monitors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "tavmir_base/error.hpp"

namespace tavmir_displays {

namespace {

std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  std::unique_ptr<char, int (*)(void*)> name(XGetAtomName(display, atom), XFree);
  return name ? std::string(name.get()) : std::string();
}

Monitor whole_screen(Display* display) {
  int screen = DefaultScreen(display);
  Monitor monitor;
  monitor.name = "screen";
  monitor.width = static_cast<uint32_t>(DisplayWidth(display, screen));
  monitor.height = static_cast<uint32_t>(DisplayHeight(display, screen));
  monitor.width_mm = static_cast<uint32_t>(DisplayWidthMM(display, screen));
  monitor.height_mm = static_cast<uint32_t>(DisplayHeightMM(display, screen));
  monitor.primary = true;
  return monitor;
}

}  // namespace

std::vector<Monitor> list_monitors(_XDisplay* display) {
  if (display == nullptr) throw tavmir::Error("No X display to list the monitors of");
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  bool has_monitors = XRRQueryExtension(display, &event_base, &error_base) &&
                      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
  std::vector<Monitor> monitors;
  if (has_monitors) {
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; infos != nullptr && i < count; ++i) {
      const XRRMonitorInfo& info = infos[i];
      if (info.width <= 0 || info.height <= 0) continue;
      Monitor monitor;
      monitor.name = atom_name(display, info.name);
      if (monitor.name.empty()) monitor.name = "monitor-" + std::to_string(i);
      monitor.x = info.x;
      monitor.y = info.y;
      monitor.width = static_cast<uint32_t>(info.width);
      monitor.height = static_cast<uint32_t>(info.height);
      monitor.width_mm = info.mwidth > 0 ? static_cast<uint32_t>(info.mwidth) : 0;
      monitor.height_mm = info.mheight > 0 ? static_cast<uint32_t>(info.mheight) : 0;
      monitor.primary = info.primary != 0;
      monitors.push_back(std::move(monitor));
    }
    if (infos != nullptr) XRRFreeMonitors(infos);
  }
  if (monitors.empty()) monitors.push_back(whole_screen(display));
  return monitors;
}

}  // namespace tavmir_displays

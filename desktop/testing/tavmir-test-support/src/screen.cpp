/*
 * Drives an X display for tests: it paints and reads the root window, moves the pointer, resizes
 * the screen, changes its monitors and shows coloured stripes. Apart from the pointer, which an
 * external xdotool moves, each operation opens its own connection to the named display. The
 * stripes alone keep theirs open, since their windows live as long as it does. Requests to X are
 * queued, so the code ends a series by waiting for an answer or an error before it reports a
 * result.
 */
#include "tavmir_test_support/screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

void paint_root_white(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return;
  const Window root = DefaultRootWindow(x);
  // A new background does not repaint what is already visible; the clear does that, and the sync
  // waits until the server has handled both.
  XSetWindowBackground(x, root, WhitePixel(x, DefaultScreen(x)));
  XClearWindow(x, root);
  XSync(x, False);
  XCloseDisplay(x);
}

// Gives 0xRRGGBB on a screen with the usual colour masks. 0 also stands for a display that cannot
// be opened, so it does not prove a black pixel. The point must lie on the screen: for one
// outside, the server raises an error, which Xlib's default handler answers by ending the process.
std::uint32_t pixel_at(const std::string& display, int px, int py) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return 0;
  std::uint32_t value = 0;
  if (XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap)) {
    value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
  }
  XCloseDisplay(x);
  return value;
}

// False covers both a failing exit code and a program that could not be spawned, since run throws
// for the latter.
bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    return run(argv).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Moves in three steps so that the target sees motion with the button down, not one jump. From x
// 10 to 110 the stops are 43, 76 and 110: multiplying before dividing makes the last one exact.
// Each call stands before "&& ok", so the button is released even after an earlier step failed.
bool drag(int x, int y, int to_x, int to_y) {
  bool ok = xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
  for (int i = 1; i <= 3; ++i)
    ok = xdotool({"mousemove", std::to_string(x + (to_x - x) * i / 3), std::to_string(y + (to_y - y) * i / 3)}) && ok;
  return xdotool({"mouseup", "1"}) && ok;
}

namespace {

// Replies from xcb are allocated with malloc and belong to the caller. A null reply is held as an
// empty pointer, which callers test.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// Null when the display has no screen of that number.
xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data : nullptr;
}

bool resize(xcb_connection_t* c, xcb_screen_t* s, std::uint16_t w, std::uint16_t h) {
  // The server must be told which RandR version the client speaks before other RandR requests; the
  // answer itself is not needed.
  reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  auto res = reply(xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, s->root), nullptr));
  if (!res || res->num_crtcs < 1 || res->num_outputs < 1) return false;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(res.get());
  // Only the first CRTC and the first output are used, so this suits a virtual screen with a
  // single one of each.
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(res.get())[0];
  const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(res.get())[0];
  xcb_randr_mode_t mode = XCB_NONE;
  for (int i = 0; i < res->num_modes; ++i) {
    if (modes[i].width == w && modes[i].height == h) mode = modes[i].id;
  }
  if (mode == XCB_NONE) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h);
    xcb_randr_mode_info_t info{};
    info.width = w;
    info.height = h;
    info.htotal = w;
    info.vtotal = h;
    // With totals equal to the visible size there is no blanking, and the clock works out to 60
    // frames a second: 1000 by 500 gives 30000000.
    info.dot_clock = 60u * w * h;
    info.name_len = static_cast<std::uint16_t>(name.size());
    auto made = reply(xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, s->root, info, static_cast<std::uint32_t>(name.size()), name.c_str()), nullptr));
    if (!made) return false;
    mode = made->mode;
    // A CRTC takes a mode only if its output lists it, so creating the mode is not enough.
    if (auto* e = xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode))) {
      std::free(e);
      return false;
    }
  }
  auto set_size = [&] {
    // The size in millimetres keeps 96 dots per inch: 960 pixels are 254 mm, so 1920 give 508.
    auto* e = xcb_request_check(c, xcb_randr_set_screen_size_checked(c, s->root, w, h, w * 254 / 960, h * 254 / 960));
    const bool taken = e == nullptr;
    std::free(e);
    return taken;
  };
  // The screen holds its CRTC: grown first, or shrunk after the CRTC.
  const bool grow = w > s->width_in_pixels || h > s->height_in_pixels;
  if (grow && !set_size()) return false;
  auto set = reply(xcb_randr_set_crtc_config_reply(
      c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, mode,
                                   XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
      nullptr));
  if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
  if (!grow && !set_size()) return false;
  // Asked anew, because the sizes in s date from the opening of the connection and do not follow
  // the change.
  auto g = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr));
  return g && g->width == w && g->height == h;
}

}  // namespace

bool resize_screen(const std::string& display, std::uint16_t width, std::uint16_t height) {
  int number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &number);
  xcb_screen_t* s = xcb_connection_has_error(c) ? nullptr : screen_of(c, number);
  const bool done = s != nullptr && resize(c, s, width, height);
  xcb_disconnect(c);
  return done;
}

// SetMonitor by hand: libxcb-randr 1.15 sends a request of a wrong length for it.
xcb_void_cookie_t set_monitor(xcb_connection_t* c, xcb_window_t root, xcb_randr_monitor_info_t info) {
  xcb_randr_set_monitor_request_t request{};
  request.window = root;
  // xcb uses the two entries before the pointer it is given for itself, so the real parts begin at
  // index 2. It also fills in the request's length.
  iovec parts[4] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = &info;
  parts[3].iov_len = sizeof info;
  xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
}

// A change without a place removes the monitor of that name, and removing one that is absent
// succeeds. Changes are not undone when a later one fails.
bool change_monitors(const std::string& display, const std::vector<MonitorChange>& changes) {
  int number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &number);
  xcb_screen_t* s = xcb_connection_has_error(c) ? nullptr : screen_of(c, number);
  bool done = s != nullptr;
  if (done) reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  std::vector<xcb_void_cookie_t> sets;
  // Other clients wait while the server is grabbed, so they cannot act on a half-changed layout.
  if (done) xcb_grab_server(c);
  for (const auto& change : changes) {
    if (!done) break;
    auto atom = reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(change.name.size()), change.name.c_str()), nullptr));
    if (!atom) {
      done = false;
      break;
    }
    auto monitors = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, s->root, 0), nullptr));
    bool present = false;
    if (monitors) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        present = present || it.data->name == atom->atom;
      }
    }
    // An existing monitor is deleted first, then set again below if it has a place.
    if (present) sets.push_back(xcb_randr_delete_monitor_checked(c, s->root, atom->atom));
    if (!change.place) continue;
    const auto& [x, y, w, h] = *change.place;
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.x = x;
    info.y = y;
    info.width = static_cast<std::uint16_t>(w);
    info.height = static_cast<std::uint16_t>(h);
    info.width_in_millimeters = static_cast<std::uint32_t>(w) * 254 / 960;
    info.height_in_millimeters = static_cast<std::uint32_t>(h) * 254 / 960;
    sets.push_back(set_monitor(c, s->root, info));
  }
  if (s != nullptr) xcb_ungrab_server(c);
  // Errors are collected after the ungrab, so the grab is not held while they are checked.
  for (auto cookie : sets) {
    if (auto* e = xcb_request_check(c, cookie)) {
      std::free(e);
      done = false;
    }
  }
  xcb_disconnect(c);
  return done;
}

ColourStripes::ColourStripes(const std::string& display, const std::vector<std::array<std::uint16_t, 3>>& colours) {
  int number = 0;
  c_ = xcb_connect(display.c_str(), &number);
  const xcb_screen_t* screen = xcb_connection_has_error(c_) ? nullptr : screen_of(c_, number);
  if (screen == nullptr || colours.empty()) return;
  // The division drops the remainder: three stripes on 1280 pixels are 426 wide and leave the last
  // 2 columns uncovered.
  const auto width = static_cast<std::uint16_t>(screen->width_in_pixels / colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const auto& [r, g, b] = colours[i];
    auto got = reply(xcb_alloc_color_reply(c_, xcb_alloc_color(c_, screen->default_colormap, r, g, b), nullptr));
    if (!got) return;
    // Records the colour the server really allocated, which may differ from the one asked for, as
    // bytes in the order blue, green, red, 255. The shift keeps the high byte of 16 bits: 0x80ff
    // becomes 0x80.
    shown.push_back({static_cast<std::uint8_t>(got->blue >> 8), static_cast<std::uint8_t>(got->green >> 8),
                     static_cast<std::uint8_t>(got->red >> 8), 255});
    // Values follow the order of their mask bits: background first, then override-redirect, which
    // keeps a window manager from moving or framing the stripe.
    const std::uint32_t values[] = {got->pixel, 1};
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(i * width), 0, width,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, w);
  }
  // Painted once the server has answered what came after.
  reply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// Closing the connection also makes the server destroy the stripes.
ColourStripes::~ColourStripes() { xcb_disconnect(c_); }

}  // namespace tavmir_test_support

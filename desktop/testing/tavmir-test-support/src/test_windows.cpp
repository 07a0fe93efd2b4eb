// Makes X windows on request, for tests that must see windows of another process. Reads
// lines from standard input:
//   window <normal|utility|override|skip_taskbar|plain> <title as hex>.   -> "window <id>"
//   close <id>                                                            -> "closed <id>"
//   color <id> <rrggbb>          its background (what the server paints)  -> "color <id>"
//   child <id> <x> <y> <w> <h> <rrggbb>   a mapped child of that colour   -> "child <child id>"
//   geometry <id> <x> <y> <w> <h>         moves and resizes it            -> "geometry <id>"
// "plain" sets only WM_NAME (the title bytes as they are); the others set _NET_WM_NAME.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

namespace {

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size() && text[i] != '.'; i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

xcb_window_t open_window(const std::string& kind, const std::string& title) {
  xcb_window_t w = xcb_generate_id(c);
  uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
  uint32_t values[2] = {screen->white_pixel, kind == "override" ? 1u : 0u};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, mask, values);
  if (kind == "plain") {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
  } else {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
  }
  if (kind == "utility") {
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
  }
  if (kind == "skip_taskbar") {
    xcb_atom_t state = atom("_NET_WM_STATE_SKIP_TASKBAR");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
  }
  xcb_map_window(c, w);
  // A round trip: the server has made and mapped it before the answer goes out.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Under a window manager the map is only a request, and a manager still starting up has
  // been seen to drop it: wait until the window shows, asking again now and then (5 s at most).
  for (int i = 0; i < 250; ++i) {
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    const bool shown = a == nullptr || a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (shown) break;
    if (i % 25 == 24) xcb_map_window(c, w);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return w;
}

void round_trip() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

uint32_t rgb(const std::string& hex) { return static_cast<uint32_t>(std::stoul(hex, nullptr, 16)); }

}  // namespace

int main() {
  int screen_number = 0;
  c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  screen = it.data;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "window") {
      std::string kind, title;
      in >> kind >> title;
      std::cout << "window " << open_window(kind, unhex(title)) << std::endl;
    } else if (verb == "close") {
      uint32_t w = 0;
      in >> w;
      xcb_destroy_window(c, w);
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::cout << "closed " << w << std::endl;
    } else if (verb == "color") {
      uint32_t w = 0;
      std::string hex;
      in >> w >> hex;
      uint32_t value = rgb(hex);
      xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &value);
      xcb_clear_area(c, 0, w, 0, 0, 0, 0);
      round_trip();
      std::cout << "color " << w << std::endl;
    } else if (verb == "child") {
      uint32_t w = 0;
      int x = 0, y = 0, width = 0, height = 0;
      std::string hex;
      in >> w >> x >> y >> width >> height >> hex;
      xcb_window_t child = xcb_generate_id(c);
      uint32_t value = rgb(hex);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, child, w, static_cast<int16_t>(x), static_cast<int16_t>(y),
                        static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        screen->root_visual, XCB_CW_BACK_PIXEL, &value);
      xcb_map_window(c, child);
      round_trip();
      std::cout << "child " << child << std::endl;
    } else if (verb == "geometry") {
      uint32_t w = 0;
      int32_t values[4] = {0, 0, 0, 0};
      in >> w >> values[0] >> values[1] >> values[2] >> values[3];
      xcb_configure_window(c, w,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           values);
      round_trip();
      std::cout << "geometry " << w << std::endl;
    }
  }
  xcb_disconnect(c);
  return 0;
}

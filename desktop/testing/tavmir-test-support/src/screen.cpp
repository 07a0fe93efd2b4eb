#include "tavmir_test_support/screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tavmir_test_support/process.hpp"

namespace tavmir_test_support {

void paint_root_white(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return;
  const Window root = DefaultRootWindow(x);
  XSetWindowBackground(x, root, WhitePixel(x, DefaultScreen(x)));
  XClearWindow(x, root);
  XSync(x, False);
  XCloseDisplay(x);
}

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

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    return run(argv).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool drag(int x, int y, int to_x, int to_y) {
  bool ok = xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
  for (int i = 1; i <= 3; ++i)
    ok = xdotool({"mousemove", std::to_string(x + (to_x - x) * i / 3), std::to_string(y + (to_y - y) * i / 3)}) && ok;
  return xdotool({"mouseup", "1"}) && ok;
}

}  // namespace tavmir_test_support

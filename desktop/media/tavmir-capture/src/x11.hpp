#pragma once

// A connection to the X server of this process's environment, and bounded property reads.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmir_capture::x11 {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

class Connection {
 public:
  // The display of DISPLAY; none, with why, when it does not open.
  static std::optional<Connection> open(std::string& why);
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
  Connection& operator=(Connection&& o) noexcept {
    std::swap(c_, o.c_);
    std::swap(screen_, o.screen_);
    return *this;
  }
  ~Connection();
  xcb_connection_t* get() const { return c_; }
  int screen_number() const { return screen_; }
  xcb_screen_t* screen() const;

 private:
  Connection(xcb_connection_t* c, int screen) : c_(c), screen_(screen) {}
  xcb_connection_t* c_;
  int screen_;
};

// The atoms of `names`, interned together (none for a name the server does not know yet,
// when `only_if_exists`).
std::vector<xcb_atom_t> atoms(xcb_connection_t* c, const std::vector<std::string_view>& names, bool only_if_exists);

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;
  std::string bytes;  // at most the bound asked for
};

// A window property, at most `max_bytes` of it; none when the window or property is not there.
std::optional<Property> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom, uint32_t max_bytes);

// A property of 32-bit values (CARDINAL, WINDOW, ATOM), at most `max_items` of them.
std::vector<uint32_t> values32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom, uint32_t max_items);

}  // namespace tavmir_capture::x11

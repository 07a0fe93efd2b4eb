#include "x11.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tavmir_capture::x11 {

std::optional<Connection> Connection::open(std::string& why) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    why = "DISPLAY is not set";
    return std::nullopt;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  if (int err = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    why = fmt::format("the X display {} does not open (error {})", display, err);
    return std::nullopt;
  }
  return Connection(c, screen);
}

Connection::~Connection() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

xcb_screen_t* Connection::screen() const {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screen_) return it.data;
  }
  return nullptr;
}

std::vector<xcb_atom_t> atoms(xcb_connection_t* c, const std::vector<std::string_view>& names, bool only_if_exists) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (auto name : names) {
    cookies.push_back(xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<uint16_t>(name.size()), name.data()));
  }
  std::vector<xcb_atom_t> out;
  out.reserve(names.size());
  for (auto cookie : cookies) {
    auto r = reply(xcb_intern_atom_reply(c, cookie, nullptr));
    out.push_back(r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
  }
  return out;
}

std::optional<Property> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom, uint32_t max_bytes) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(c, 0, window, atom, XCB_ATOM_ANY, 0, (max_bytes + 3) / 4);
  auto r = reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  int length = xcb_get_property_value_length(r.get());
  auto size = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), max_bytes);
  p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), size);
  return p;
}

std::vector<uint32_t> values32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom, uint32_t max_items) {
  std::vector<uint32_t> out;
  auto p = property(c, window, atom, max_items * 4);
  if (!p || p->format != 32) return out;
  out.resize(p->bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
  return out;
}

}  // namespace tavmir_capture::x11

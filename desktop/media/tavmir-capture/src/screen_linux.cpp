/*
 * Lists the monitors and windows of an X display as capture sources, and answers questions about
 * one source's name and place. enumerate_screens() opens a connection, adds the monitors, then
 * lets WindowLister pick the windows a user would recognise, using window manager properties where
 * they exist. Each source is a snapshot: its title and a display's geometry are as they were at
 * the listing, while a window's bounds are asked of the server anew. Windows may vanish between
 * two requests, so a missing reply mostly means skipping, and a broken connection is checked for
 * once at the end.
 */
#include "tavmir_capture/screen.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_displays/monitors.hpp"
#include "tavmir_log/log.hpp"
#include "x11.hpp"

namespace tavmir_capture::screen {
namespace {

constexpr std::string_view kTarget = "tavmir_capture::windows::capture::screen::source";
constexpr std::size_t kMaxTitle = 4096;
constexpr uint32_t kMaxClients = 65536;
constexpr uint32_t kMaxAtoms = 64;

// Shared by all calls, so that repeated listings without a display warn once; a successful
// connection arms the warning again.
std::atomic<bool> told_no_display{false};

// Indexes into atom_names(), so both must keep the same order. From kFirstOtherType (12) to the
// end of the list, every name is a window type that is not offered; a new atom of another sort
// must go before it.
enum AtomIndex {
  kSupportingWmCheck,
  kClientList,
  kCurrentDesktop,
  kWmDesktop,
  kWmPid,
  kWmName,
  kUtf8String,
  kWindowType,
  kState,
  kStateSkipTaskbar,
  kTypeNormal,
  kTypeDialog,
  kFirstOtherType,
};

const std::vector<std::string_view>& atom_names() {
  static const std::vector<std::string_view> names = {
      "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_CURRENT_DESKTOP", "_NET_WM_DESKTOP",
      "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
      "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG",
      // the other window types that EWMH defines
      "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
      "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
      "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"};
  return names;
}

// Cuts UTF-8 text on a character boundary. text[end] is the first byte dropped; while it is a
// continuation byte, the cut moves back. A three-byte character at 4095 to 4097 moves the cut from
// 4096 to 4095, dropping it whole.
std::string cut_text(std::string text) {
  if (text.size() <= kMaxTitle) return text;
  std::size_t end = kMaxTitle;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Latin-1 bytes equal their code points, so those from 0x80 up become two UTF-8 bytes: 0xE9 gives
// 0xC3 0xA9.
std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Borrows the connection, which must outlive it.
class WindowLister {
 public:
  explicit WindowLister(const x11::Connection& connection)
      : c_(connection.get()), root_(connection.screen()->root), atoms_(x11::atoms(c_, atom_names(), false)) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
    // Asking for the version of an absent extension would put the xcb connection into an error
    // state. Client ids need version 1.2 of X-Resource.
    if (ext != nullptr && ext->present) {
      auto v = x11::reply(xcb_res_query_version_reply(c_, xcb_res_query_version(c_, 1, 2), nullptr));
      has_res_ = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
    }
  }

  std::vector<SharedSource> windows() {
    std::vector<SharedSource> out;
    // Read once for the whole listing. Without this property, windows are not filtered by desktop.
    auto current = x11::values32(c_, root_, atoms_[kCurrentDesktop], 1);
    for (xcb_window_t w : candidates()) {
      if (!offered(w, current.empty() ? std::nullopt : std::optional<uint32_t>(current[0]))) continue;
      NativeScreenSource::Window window;
      window.window = w;
      window.id = std::to_string(w);
      window.title = title(w);
      out.push_back(std::make_shared<const NativeScreenSource>(std::move(window)));
    }
    return out;
  }

 private:
  // A running window manager names a check window on the root, and that window names itself. The
  // second read rejects a property left behind by a manager that has gone.
  bool ewmh() {
    auto check = x11::values32(c_, root_, atoms_[kSupportingWmCheck], 1);
    if (check.empty()) return false;
    auto again = x11::values32(c_, check[0], atoms_[kSupportingWmCheck], 1);
    return !again.empty() && again[0] == check[0];
  }

  // Prefers the window manager's client list, even an empty one; without it, takes the root's
  // direct children. Both are capped at kMaxClients.
  std::vector<xcb_window_t> candidates() {
    if (ewmh()) {
      if (auto p = x11::property(c_, root_, atoms_[kClientList], kMaxClients * 4); p && p->format == 32) {
        std::vector<xcb_window_t> list(p->bytes.size() / 4);
        // The bytes are copied out rather than cast, which needs no alignment; an empty vector's
        // data may be null, so it is passed over.
        if (!list.empty()) std::memcpy(list.data(), p->bytes.data(), list.size() * 4);
        return list;
      }
    }
    std::vector<xcb_window_t> list;
    auto tree = x11::reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return list;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = std::min(xcb_query_tree_children_length(tree.get()), static_cast<int>(kMaxClients));
    // Copied because the children lie inside the reply, which is freed on return.
    list.assign(children, children + count);
    return list;
  }

  bool offered(xcb_window_t w, std::optional<uint32_t> current_desktop) {
    auto attributes = x11::reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    if (!attributes) return false;  // gone meanwhile
    // Override-redirect windows, such as menus and tooltips, bypass the window manager.
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect) return false;
    if (current_desktop) {
      auto desktop = x11::values32(c_, w, atoms_[kWmDesktop], 1);
      // 0xFFFFFFFF marks a window shown on all desktops. With desktop 1 current, a window on 0 is
      // left out, while one on 1, or without the property, stays.
      if (!desktop.empty() && desktop[0] != 0xFFFFFFFFu && desktop[0] != *current_desktop) return false;
    }
    // This process's own windows are not offered; a window whose owner is unknown is.
    if (auto pid = owner_pid(w); pid && *pid == static_cast<uint32_t>(::getpid())) return false;
    // Types come in order of preference: an unknown type followed by DOCK is refused, NORMAL
    // followed by DOCK is kept, and so is a window with no type.
    for (xcb_atom_t type : x11::values32(c_, w, atoms_[kWindowType], kMaxAtoms)) {
      if (type == atoms_[kTypeNormal] || type == atoms_[kTypeDialog]) break;
      // The first type that is known decides; unknown ones are passed over.
      if (std::find(atoms_.begin() + kFirstOtherType, atoms_.end(), type) != atoms_.end()) return false;
    }
    for (xcb_atom_t state : x11::values32(c_, w, atoms_[kState], kMaxAtoms)) {
      if (state == atoms_[kStateSkipTaskbar]) return false;
    }
    return true;
  }

  // Asks the X server first, since it knows the local client's process itself; _NET_WM_PID is only
  // what the client wrote, and serves as the fallback.
  std::optional<uint32_t> owner_pid(xcb_window_t w) {
    if (has_res_) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      auto r = x11::reply(xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &spec), nullptr));
      if (r) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
              xcb_res_client_id_value_value_length(it.data) >= 1) {
            return *xcb_res_client_id_value_value(it.data);
          }
        }
      }
    }
    auto pid = x11::values32(c_, w, atoms_[kWmPid], 1);
    if (pid.empty()) return std::nullopt;
    return pid[0];
  }

  std::string title(xcb_window_t w) {
    // A little more than the cut, so that a character is not split at the bound.
    constexpr uint32_t kRead = kMaxTitle + 4;
    auto net = x11::property(c_, w, atoms_[kWmName], kRead);
    std::optional<x11::Property> plain;
    // The older property is asked for only when the newer one is absent.
    if (!net) plain = x11::property(c_, w, XCB_ATOM_WM_NAME, kRead);
    return window_title(net ? &net->bytes : nullptr, plain ? &plain->bytes : nullptr);
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::vector<xcb_atom_t> atoms_;
  bool has_res_ = false;
};

}  // namespace

// The lambda's return type is spelled out because a deduced one would copy the string and leave
// the reference dangling. The result lives as long as this source.
const std::string& NativeScreenSource::id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.id; }, value_);
}

const std::string& NativeScreenSource::name() const {
  if (const auto* d = std::get_if<Display>(&value_)) return d->name;
  return std::get<Window>(value_).title;
}

SourceKind NativeScreenSource::kind() const {
  return std::holds_alternative<Display>(value_) ? SourceKind::display() : SourceKind::window();
}

// A display answers from its stored values, with only its size divided by the scale; the
// connection is not used. A window is asked of the server, over the given connection or, when that
// is null, one opened for this call.
ScreenBounds NativeScreenSource::bounds(xcb_connection_t* connection) const {
  if (const auto* d = std::get_if<Display>(&value_)) {
    return {d->x, d->y, static_cast<float>(d->width) / d->scale_factor, static_cast<float>(d->height) / d->scale_factor};
  }
  const Window& w = std::get<Window>(value_);
  // Declared outside the branch so that a connection opened there stays open for the requests
  // below.
  std::optional<x11::Connection> own;
  if (connection == nullptr) {
    std::string why;
    own = x11::Connection::open(why);
    if (!own) throw tavmir::Error("GetWindowRect failed");
    connection = own->get();
  }
  auto geometry = x11::reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, w.window), nullptr));
  if (!geometry) throw tavmir::Error("GetWindowRect failed");
  // A window's geometry is relative to its parent, which may be a frame, so its corner (0, 0) is
  // translated to the root.
  auto origin = x11::reply(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, w.window, geometry->root, 0, 0), nullptr));
  if (!origin) throw tavmir::Error("GetWindowRect failed");
  return {origin->dst_x, origin->dst_y, static_cast<float>(geometry->width), static_cast<float>(geometry->height)};
}

NativeScreenSource NativeScreenSource::from_source(const SharedSource& source) {
  auto screen = downcast<NativeScreenSource>(source);
  if (!screen) throw tavmir::Error("Failed to downcast source to NativeScreenSource");
  return *screen;
}

// A non-null net_wm_name wins even when empty. Text is converted before it is cut, since
// conversion can lengthen it: 4096 Latin-1 bytes of 0xE9 become 8192, then are cut to 4096.
std::string window_title(const std::string* net_wm_name, const std::string* wm_name) {
  if (net_wm_name != nullptr) return cut_text(tavmir::utf8::to_lossy(*net_wm_name));
  if (wm_name != nullptr) return cut_text(latin1(*wm_name));
  return {};
}

// Tries a connection and closes it at once; none means that a display can be reached now.
std::optional<std::string> display_unavailable() {
  std::string why;
  if (x11::Connection::open(why)) return std::nullopt;
  return why;
}

// Displays come first, then windows. Having no X display gives an empty list, not an error.
std::vector<SharedSource> enumerate_screens() {
  std::vector<SharedSource> sources;
  std::string why;
  auto connection = x11::Connection::open(why);
  if (!connection) {
    // exchange returns the old value, so of several threads arriving together only one warns.
    if (!told_no_display.exchange(true)) {
      tavmir_log::warn(kTarget, "No X display: displays and windows are not listed ({})", why);
    }
    return sources;
  }
  told_no_display = false;
  for (auto& m : tavmir_displays::list_monitors(connection->get(), connection->screen_number())) {
    NativeScreenSource::Display d;
    // The monitor's name serves as the id too.
    d.id = m.name;
    d.device_name = m.name;
    d.name = m.friendly_name;
    d.width = m.width;
    d.height = m.height;
    d.refresh_rate = m.refresh_rate;
    d.x = m.x;
    d.y = m.y;
    d.scale_factor = 1.0f;
    d.is_primary = m.primary;
    sources.push_back(std::make_shared<const NativeScreenSource>(std::move(d)));
  }
  WindowLister lister(*connection);
  for (auto& w : lister.windows()) sources.push_back(std::move(w));
  // Failed replies above look like absent properties or windows, so a connection lost midway would
  // pass for a shorter list; this turns it into an error.
  if (xcb_connection_has_error(connection->get())) throw tavmir::Error("The connection to the X server broke");
  return sources;
}

}  // namespace tavmir_capture::screen

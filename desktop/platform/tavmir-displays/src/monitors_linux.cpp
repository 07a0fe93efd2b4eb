/*
 * Asks an X server for its RandR monitors, turns the answers into Monitor values and follows one
 * of them from layout to layout. list_monitors collects raw answers with randr_answers and hands
 * them to monitors_from, which talks to no server and can be fed by hand; an empty result becomes
 * one monitor for the whole screen. FollowedMonitor::find takes one such list per layout and
 * remembers what it saw, so lists must come in the order they happened. LayoutEvents recognises
 * the events after which a new list is worth reading.
 */
#include "tavmir_displays/monitors.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tavmir_base/error.hpp"

namespace tavmir_displays {

namespace {

// XCB replies are malloc'ed and belong to the caller. Data and iterators got from a reply point
// into it, so the Reply must outlive them.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes ownership of `r`. A failed request gives null, which becomes an empty Reply that frees
// nothing, so callers test it like a pointer.
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// An EDID base block is 128 bytes; all that names the monitor lies in it.
constexpr std::size_t kEdidBlock = 128;
// Property lengths are requested in four-byte units: 32 of them are one block, so extension blocks
// are not fetched.
constexpr uint32_t kEdidWords = kEdidBlock / 4;

// The result points into the connection's own setup data: it must not be freed and lasts as long
// as the connection. A number below 0 or past the last screen gives null.
xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == number) return it.data;
  }
  return nullptr;
}

// The name in the reply has no terminating zero, hence the explicit length. An empty result makes
// monitors_from invent an id.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  auto r = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

// The 1 asks for the atom only if it already exists. If nobody has created it, no output can hold
// such a property, and XCB_ATOM_NONE lets output_answers skip asking.
xcb_atom_t existing_atom(xcb_connection_t* c, std::string_view name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// 1.5 is the first version with monitors: 1.4 fails here, 1.5 and 2.0 pass. The query also tells
// the server which version this client speaks.
bool has_monitors(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return false;
  auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
}

// The server's answers for one output: its EDID and its CRTC's mode.
RandrOutput output_answers(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edid_atom,
                           const xcb_randr_get_screen_resources_current_reply_t* resources) {
  // Filled step by step: each early return hands back what is known so far, so an output without a
  // CRTC still keeps its EDID.
  RandrOutput out;
  out.id = output;
  if (edid_atom != XCB_ATOM_NONE) {
    auto p = reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edid_atom, XCB_ATOM_ANY, 0, kEdidWords, 0, 0), nullptr));
    // Format 8 means the value is a list of bytes; a property the output lacks comes back with
    // format 0.
    if (p && p->format == 8) {
      const uint8_t* data = xcb_randr_get_output_property_data(p.get());
      int length = xcb_randr_get_output_property_data_length(p.get());
      if (length > 0) out.edid.assign(data, data + length);
    }
  }
  if (resources == nullptr) return out;
  auto info = reply(xcb_randr_get_output_info_reply(
      c, xcb_randr_get_output_info(c, output, resources->config_timestamp), nullptr));
  if (!info || info->crtc == XCB_NONE) return out;
  auto crtc = reply(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
  if (!crtc || crtc->mode == XCB_NONE) return out;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
  int count = xcb_randr_get_screen_resources_current_modes_length(resources);
  // The CRTC gives just its mode's XID; the timing has to be looked up in the screen's mode list.
  for (int i = 0; i < count; ++i) {
    if (modes[i].id != crtc->mode) continue;
    out.mode = RandrMode{modes[i].dot_clock, modes[i].htotal, modes[i].vtotal,
                         (modes[i].mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0,
                         (modes[i].mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0};
    break;
  }
  return out;
}

std::vector<RandrMonitor> randr_answers(xcb_connection_t* c, xcb_window_t root) {
  std::vector<RandrMonitor> answers;
  // The 1 asks for active monitors only.
  auto monitors = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!monitors) return answers;
  // The "current" request returns what the server already knows, without probing the hardware. If
  // it fails, the monitors are still listed, with no refresh rate.
  auto resources = reply(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  xcb_atom_t edid_atom = existing_atom(c, "EDID");
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    RandrMonitor m;
    m.name = atom_name(c, info->name);
    m.x = info->x;
    m.y = info->y;
    m.width = info->width;
    m.height = info->height;
    m.width_mm = info->width_in_millimeters;
    m.height_mm = info->height_in_millimeters;
    m.primary = info->primary != 0;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    int count = xcb_randr_monitor_info_outputs_length(info);
    // Only the first output names the monitor and gives its rate.
    if (count > 0) m.outputs.push_back(output_answers(c, outputs[0], edid_atom, resources.get()));
    answers.push_back(std::move(m));
  }
  return answers;
}

// Leaves `output` at 0 and the EDID unset, so FollowedMonitor can know this monitor by its name
// alone.
Monitor whole_screen(const xcb_screen_t* screen) {
  Monitor monitor;
  monitor.name = "screen";
  monitor.width = screen->width_in_pixels;
  monitor.height = screen->height_in_pixels;
  monitor.width_mm = screen->width_in_millimeters;
  monitor.height_mm = screen->height_in_millimeters;
  monitor.primary = true;
  return monitor;
}

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

namespace {

// The same word as the default of Monitor::friendly_name, which a sole unnamed monitor keeps;
// change both together.
constexpr std::string_view kUnnamed = "Display";

// A display descriptor's text (the 13 bytes after its tag), up to its line feed.
std::string descriptor_text(std::span<const uint8_t> d) {
  // `d` is the whole 18-byte descriptor with its text in bytes 5 to 17, so a shorter span would be
  // read past its end. A 13-byte text without a line feed stops at the bound.
  std::string text;
  for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
    const uint8_t b = d[i];
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {
      // Latin-1 to two bytes of UTF-8: 0xE9 becomes 0xC3 0xA9.
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

}  // namespace

std::optional<Edid> parse_edid(std::span<const uint8_t> edid) {
  static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < kEdidBlock) return std::nullopt;
  // Extension blocks after the first 128 bytes stay out of the checksum and the descriptors.
  const auto block = edid.first(kEdidBlock);
  if (!std::equal(std::begin(kHeader), std::end(kHeader), block.begin())) return std::nullopt;
  // The last byte is chosen so that all 128 add up to a multiple of 256.
  unsigned sum = 0;
  for (uint8_t b : block) sum += b;
  if (sum % 256 != 0) return std::nullopt;
  Edid out;
  // Three letters of five bits each, 1 for 'A'.
  const unsigned maker = (static_cast<unsigned>(block[8]) << 8) | block[9];
  // Bytes 0x10 0xAC give 0x10AC, whose groups are 4, 5 and 12: "DEL". A value outside 1 to 26
  // becomes '?'.
  for (int shift = 10; shift >= 0; shift -= 5) {
    const unsigned letter = (maker >> shift) & 0x1F;
    out.maker += letter >= 1 && letter <= 26 ? static_cast<char>('A' + letter - 1) : '?';
  }
  out.product = static_cast<uint16_t>(block[10] | (block[11] << 8));
  // Lowest byte first: 35 31 4A 4C is 0x4C4A3135. The casts keep a high top byte from being
  // shifted into an int's sign bit.
  out.serial = static_cast<uint32_t>(block[12]) | (static_cast<uint32_t>(block[13]) << 8) |
               (static_cast<uint32_t>(block[14]) << 16) | (static_cast<uint32_t>(block[15]) << 24);
  // Four slots, at 54, 72, 90 and 108; the last ends before bytes 126 and 127, which are no
  // descriptor.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    const auto d = block.subspan(at, 18);
    // A display descriptor: no pixel clock, then the tag.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0) continue;
    // The first name descriptor wins even when its text is empty, while an empty serial text gives
    // way to a later one.
    if (d[3] == 0xFC && !out.name) out.name = descriptor_text(d);
    if (d[3] == 0xFF && out.serial_text.empty()) out.serial_text = descriptor_text(d);
  }
  return out;
}

// Divides the pixel clock by the pixels of a frame, blanking included: 148500000 / (2200 x 1125) =
// 60. Interlaced, 74250000 / (2200 x 562.5) is 60 too; the half line is why this is done in
// doubles.
uint32_t refresh_rate(const RandrMode& mode) {
  double vtotal = mode.vtotal;
  if (mode.double_scan) vtotal *= 2;
  if (mode.interlace) vtotal /= 2;
  double frame = static_cast<double>(mode.htotal) * vtotal;
  if (frame <= 0 || mode.dot_clock == 0) return 0;
  return static_cast<uint32_t>(std::lround(mode.dot_clock / frame));
}

std::vector<Monitor> monitors_from(const std::vector<RandrMonitor>& answers) {
  std::vector<Monitor> monitors;
  // Runs parallel to `monitors`, not to `answers`: an answer without an area is skipped before
  // either vector grows.
  std::vector<bool> unnamed;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const RandrMonitor& a = answers[i];
    if (a.width == 0 || a.height == 0) continue;
    Monitor m;
    // `i` counts skipped answers too: the fourth answer is "monitor-3" even if it ends up third in
    // the result.
    m.name = a.name.empty() ? "monitor-" + std::to_string(i) : a.name;
    m.x = a.x;
    m.y = a.y;
    m.width = a.width;
    m.height = a.height;
    m.width_mm = a.width_mm;
    m.height_mm = a.height_mm;
    m.primary = a.primary;
    if (!a.outputs.empty()) {
      const RandrOutput& first = a.outputs.front();
      m.edid = parse_edid(first.edid);
      if (first.mode) m.refresh_rate = refresh_rate(*first.mode);
      m.output = first.id;
    }
    const bool named = m.edid && m.edid->name && !blank(*m.edid->name);
    unnamed.push_back(!named);
    if (named) m.friendly_name = *m.edid->name;
    monitors.push_back(std::move(m));
  }
  // Two monitors without a name of their own (virtual machines, VNC servers) are told apart
  // by their place in the list and their size.
  if (std::count(unnamed.begin(), unnamed.end(), true) > 1) {
    // The number is the place among all kept monitors, named ones included: unnamed, named,
    // unnamed gives "Display 1", the name, "Display 3".
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (!unnamed[i]) continue;
      Monitor& m = monitors[i];
      m.friendly_name = std::string(kUnnamed) + " " + std::to_string(i + 1) + " (" + std::to_string(m.width) + "x" +
                        std::to_string(m.height) + ")";
    }
  }
  // A server without a primary output treats its first monitor as the main one.
  if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; })) {
    monitors.front().primary = true;
  }
  return monitors;
}

// The order of the tests is the rule. A differing EDID is refused before the name is looked at, so
// another monitor on the same connector is not taken; the name comes before the check of `seen_`,
// which can therefore not veto it. Ranks: 4 for its EDID or name, 3 for its output, 2 for its last
// place, 1 for its first.
int FollowedMonitor::is_it(const Monitor& m) const {
  if (!known_) return m.name == name_ ? 4 : 0;
  // Another EDID, or one where it had none or none where it had one: another monitor.
  if (m.edid != edid_) return 0;
  if (edid_ && edid_->has_serial() && !twins_) return 4;
  if (m.name == name_) return 4;
  // Monitors set over no output all have 0 there, so 0 must not count as a shared output. Example
  // of the veto below: A at 0,0 and B at 640,0 are both 640x720; A goes off and B moves to 0,0. B
  // fits A's last place, but was listed as another monitor at that size, so it gets 0.
  auto listed = [&](const Seen& s) { return s.name == m.name || (m.output != 0 && s.output == m.output); };
  // Listed as another monitor at the size it has now: that monitor, moved or not.
  if (std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
        return !s.it && listed(s) && s.width == m.width && s.height == m.height;
      })) {
    return 0;
  }
  if (output_ != 0 && m.output == output_) return 3;
  // A monitor set over no output is only its name; one on an output never listed may be any
  // monitor plugged in.
  if (!last_ || m.output == 0 ||
      std::none_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.output == m.output; })) {
    return 0;
  }
  // The size is that of the last find, even when tested at the first place. Example: VNC-0, begun
  // at 0,0, was last at 1280,0 with 1920x1080; VNC-1, seen before at 1280x1024, now shows
  // 1920x1080 at 0,0 and ranks 1.
  auto holds = [&](int32_t x, int32_t y) {
    return m.x == x && m.y == y && m.width == last_->width && m.height == last_->height;
  };
  if (holds(last_->x, last_->y)) return 2;
  if (first_ && holds(first_->x, first_->y)) return 1;
  return 0;
}

// `found` must point into `monitors` itself, since it is matched by address; null records every
// monitor as another one.
void FollowedMonitor::saw(const std::vector<Monitor>& monitors, const Monitor* found) {
  // A bound: a viewer resized without end lists a new size each time.
  constexpr std::size_t kSeen = 256;
  for (const Monitor& m : monitors) {
    Seen s{m.name, m.output, m.width, m.height, &m == found};
    // `it` is part of the comparison, so one monitor can be recorded both as this one and as
    // another. A repeat does not renew an entry's age.
    if (std::find(seen_.begin(), seen_.end(), s) != seen_.end()) continue;
    if (seen_.size() == kSeen) seen_.erase(seen_.begin());
    seen_.push_back(std::move(s));
  }
}

std::optional<Monitor> FollowedMonitor::find(const std::vector<Monitor>& monitors) {
  auto with_its_edid = [&](const std::optional<Edid>& edid) {
    return edid && std::count_if(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.edid == edid; }) > 1;
  };
  // Must precede the scoring, which reads `twins_`. Once true it stays true, even after one of the
  // two has gone.
  if (known_ && with_its_edid(edid_)) twins_ = true;
  auto found = monitors.end();
  int best = 0;
  for (auto m = monitors.begin(); m != monitors.end(); ++m) {
    const int sure = is_it(*m);
    // Strictly greater, so among equals the first in the server's order wins.
    if (sure > best) {
      best = sure;
      found = m;
    }
  }
  // After the scoring: recorded earlier, each output in this list would pass as one listed before.
  // It also runs when nothing was found, leaving name, output and places as they were for a later
  // return.
  saw(monitors, found == monitors.end() ? nullptr : &*found);
  if (found == monitors.end()) return std::nullopt;
  if (!known_) {
    known_ = true;
    edid_ = found->edid;
    twins_ = with_its_edid(edid_);
  }
  // The follow moves on with the monitor: found on VNC-1 after VNC-0, it is known as VNC-1 from
  // here, and name() says so. The EDID and the first place stay those of the first find.
  name_ = found->name;
  output_ = found->output;
  last_ = Place{found->x, found->y, found->width, found->height};
  if (!first_) first_ = last_;
  return *found;
}

LayoutEvents::LayoutEvents(xcb_connection_t* c, xcb_window_t root) : root_(root) {
  const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &structure);
  // Each early return below leaves `randr_` false, and the root's ConfigureNotify is then the one
  // event recognised.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return;
  // The version this client speaks, before it asks for events.
  if (!reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr))) return;
  // This request may wait in XCB's output buffer; the caller has to flush before it waits for
  // events.
  xcb_randr_select_input(c, root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  randr_ = true;
  first_event_ = ext->first_event;
}

bool LayoutEvents::tells_change(const xcb_generic_event_t& event) const {
  // The top bit marks an event sent by another client with SendEvent; without the mask such an
  // event would match no type.
  const uint8_t type = event.response_type & 0x7f;
  if (type == XCB_CONFIGURE_NOTIFY) {
    return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == root_;
  }
  // RandR's event numbers are offsets from a base the server assigns. CRTC and output notices
  // share the second type. Without `randr_` the base of 0 would make an X error, type 0, look like
  // a layout change.
  return randr_ && (type == first_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == first_event_ + XCB_RANDR_NOTIFY);
}

std::vector<Monitor> list_monitors(xcb_connection_t* connection, int screen_number) {
  if (connection == nullptr || xcb_connection_has_error(connection)) {
    throw tavmir::Error("No X display to list the monitors of");
  }
  xcb_screen_t* screen = screen_of(connection, screen_number);
  if (screen == nullptr) throw tavmir::Error::format("The X server has no screen {}", screen_number);
  std::vector<Monitor> monitors;
  if (has_monitors(connection)) monitors = monitors_from(randr_answers(connection, screen->root));
  // A broken connection makes the requests fail and the list come out empty; unchecked, it would
  // pass for a server with one whole screen.
  if (xcb_connection_has_error(connection)) throw tavmir::Error("The connection to the X server broke");
  if (monitors.empty()) monitors.push_back(whole_screen(screen));
  return monitors;
}

std::vector<Monitor> list_monitors(_XDisplay* display) {
  // Checked first because the DefaultScreen macro reads through the pointer. The XCB connection
  // passed on is the Display's own and stays with it.
  if (display == nullptr) throw tavmir::Error("No X display to list the monitors of");
  return list_monitors(XGetXCBConnection(display), DefaultScreen(display));
}

}  // namespace tavmir_displays

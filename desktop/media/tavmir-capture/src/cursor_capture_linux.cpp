// Cursor capture on X: XInput 2 raw button and motion events on the root, the pointer from
// QueryPointer and the shape from the XFixes cursor name. Raw motion comes only from devices
// that move by steps: an absolute move through XTest (remote desktops, automation tools) or a
// program's warp makes none, so the pointer is also looked at every move interval, and a
// place it has left is a move.

#include <poll.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "capture_threads.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_displays/monitors.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "x11.hpp"

namespace tavmir_capture::capture {
namespace {

// Reports pointer presses, releases and moves over the captured screens as cursor events, from one
// thread with its own X connection. The thread sets up its extensions, waits for a start request,
// then loops over a poll of the X socket and its control queue until a stop or release ends it for
// good. Raw button events go straight to the emit step, while raw motion and a periodic look both
// pass through one rate limit. The emit step turns root coordinates into coordinates within the
// first captured area that holds the pointer. Areas of displays are cached per screen and
// refreshed when the layout changes.
constexpr std::string_view kCursorTarget = "tavmir_capture::windows::capture::cursor";
// Both the least time between two reported moves and the period of the look at the pointer.
constexpr auto kMoveEvery = std::chrono::milliseconds(30);

// Casting a float outside the int32 range is undefined, so the ends are tested first. The largest
// int32 becomes 2147483648.0 as a float, which no longer fits, hence >= and not >. NaN fails both
// comparisons and needs its own test.
int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<float>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace

uint8_t cursor_shape_for_name(std::string_view name) {
  // Cursor font names and CSS style names for the same shape share an index, since themes use
  // either. The match is exact, and a name not listed gets 0, as the plain arrow does.
  static constexpr std::pair<std::string_view, uint8_t> kShapes[] = {
      {"left_ptr", 0},
      {"default", 0},
      {"xterm", 2},
      {"text", 2},
      {"crosshair", 3},
      {"hand2", 4},
      {"pointer", 4},
      {"fleur", 7},
      {"move", 7},
      {"not-allowed", 8},
      {"watch", 10},
      {"wait", 10},
      {"left_ptr_watch", 11},
      {"progress", 11},
      {"question_arrow", 12},
      {"help", 12},
      {"sb_h_double_arrow", 15},
      {"ew-resize", 15},
      {"sb_v_double_arrow", 16},
      {"ns-resize", 16},
      {"bd_double_arrow", 17},
      {"nwse-resize", 17},
      {"fd_double_arrow", 18},
      {"nesw-resize", 18},
  };
  for (const auto& [n, index] : kShapes) {
    if (n == name) return index;
  }
  return 0;
}

// The region is divided by the scale while the bounds are taken as they are. With bounds.x 1920,
// scale 1.5 and a region at x 300 of width 600, the area starts at 1920 + 200 = 2120 and is 400
// wide. Without a region the whole bounds are the area. A region without width or height gives
// none, and the caller passes over that screen.
std::optional<screen::ScreenBounds> cursor_area(const screen::ScreenBounds& bounds,
                                                const std::optional<ScreenCaptureRegion>& region, float scale) {
  if (!region) return bounds;
  if (region->width < 1 || region->height < 1) {
    tavmir_log::warn(kCursorTarget, "Invalid region for cursor capture: {}", tavmir_serde::debug_string(*region));
    return std::nullopt;
  }
  screen::ScreenBounds area;
  area.x = bounds.x + saturate_i32(static_cast<float>(region->x) / scale);
  area.y = bounds.y + saturate_i32(static_cast<float>(region->y) / scale);
  area.width = static_cast<float>(region->width) / scale;
  area.height = static_cast<float>(region->height) / scale;
  return area;
}

namespace detail {
namespace {

struct Pointer {
  float x = 0, y = 0;
  bool operator==(const Pointer&) const = default;
};

// The pointer's place (none when it could not be read, which is warned of) and the time
// taken just after (none when it could not be taken, which is logged).
struct Reading {
  std::optional<Pointer> place;
  std::optional<tavmir_time::Time> time;
};

struct CursorThread {
  std::vector<ScreenCaptureConfig> screens;
  CursorSender extras;
  std::shared_ptr<Control> control;
  // Where the last move went (or the pointer was at the start).
  std::optional<Pointer> last_place;
  // Empty until a move has been sent, so the first one is not held back.
  std::optional<std::chrono::steady_clock::time_point> last_move;
  // Per screen, a display's monitor and where it is now (none while it is gone).
  std::vector<std::optional<tavmir_displays::FollowedMonitor>> monitors{};
  // Runs parallel to screens and monitors, by index. An entry with no monitor is not a display,
  // and its bounds are asked for at each event instead.
  std::vector<std::optional<screen::ScreenBounds>> places{};

  void run();
  void body();
  // Finds the displays' monitors again in the layout now.
  void follow(const x11::Connection& connection);
  Reading read_pointer(xcb_connection_t* c, xcb_window_t root);
  void emit(xcb_connection_t* c, CursorEventKind kind, Pointer pointer, tavmir_time::Time time);
  // A move, at most one every move interval, when the pointer has left its last place.
  void moved(xcb_connection_t* c, xcb_window_t root);
};

// The control is closed after a normal return and after a failure alike, so later posts return
// false instead of queueing requests that no one takes.
void CursorThread::run() {
  try {
    body();
  } catch (const std::exception&) {
    tavmir_log::error(kCursorTarget, "Cursor capture thread error: {}", tavmir::Error::from_current().long_form());
  }
  control->close();
}

Reading CursorThread::read_pointer(xcb_connection_t* c, xcb_window_t root) {
  auto reply = x11::reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
  Reading reading;
  try {
    // Taken once the reply is in, so the time is not earlier than the place it goes with. When it
    // fails, the place is dropped as well, even if the reply came.
    reading.time = tavmir_time::Time::now();
  } catch (const std::exception&) {
    tavmir_log::error(kCursorTarget, "Failed to get time for cursor event");
    return reading;
  }
  if (reply) {
    reading.place = Pointer{static_cast<float>(reply->root_x), static_cast<float>(reply->root_y)};
  } else {
    tavmir_log::warn(kCursorTarget, "Failed to get cursor position");
  }
  return reading;
}

void CursorThread::moved(xcb_connection_t* c, xcb_window_t root) {
  const auto now = std::chrono::steady_clock::now();
  // Tested before the pointer is queried, so a burst of raw motion costs no round trips. With
  // moves at 0, 10, 20 and 30 ms, those at 0 and 30 are sent; a last move that is held back is
  // found by the next periodic look.
  if (last_move && now - *last_move < kMoveEvery) return;
  const Reading reading = read_pointer(c, root);
  // last_move is left alone here, so a look that finds the pointer at rest does not delay the next
  // real move.
  if (!reading.time || !reading.place || reading.place == last_place) return;
  last_place = reading.place;
  last_move = now;
  emit(c, CursorEventKind::Moved, *reading.place, *reading.time);
}

void CursorThread::emit(xcb_connection_t* c, CursorEventKind kind, Pointer pointer, tavmir_time::Time time) {
  const float px = pointer.x, py = pointer.y;
  // The first screen in list order whose area holds the pointer gets the event and ends the loop,
  // so overlapping sources yield one event, not several.
  for (const auto& entry : screens) {
    auto screen = downcast<screen::NativeScreenSource>(entry.source);
    if (!screen) continue;
    screen::ScreenBounds bounds;
    // Works because entry is a reference into the vector; a copy would have an address outside it.
    const std::size_t index = static_cast<std::size_t>(&entry - screens.data());
    if (monitors[index]) {
      if (!places[index]) continue;  // gone
      bounds = *places[index];
    } else {
      try {
        // Asked anew each time, since this source has no monitor to follow. If it fails, the
        // screens after it still get their chance.
        bounds = screen->bounds(c);
      } catch (const std::exception&) {
        continue;
      }
    }
    // Sources other than displays keep a scale of 1, so their regions count in the same units as
    // their bounds.
    float scale = 1.0f;
    if (const auto* d = std::get_if<screen::NativeScreenSource::Display>(&screen->value())) scale = d->scale_factor;
    auto area = cursor_area(bounds, entry.region, scale);
    if (!area) continue;
    const float left = static_cast<float>(area->x), top = static_cast<float>(area->y);
    if (px < left || px > left + area->width || py < top || py > top + area->height) continue;
    uint8_t shape = 0;
    // Costs a round trip, so it comes after the hit test. Without a reply the event still goes
    // out, with shape 0.
    auto image = x11::reply(
        xcb_xfixes_get_cursor_image_and_name_reply(c, xcb_xfixes_get_cursor_image_and_name(c), nullptr));
    if (image) {
      // The name in the reply is not null-terminated, so its length has to come from the reply
      // too.
      std::string_view name(xcb_xfixes_get_cursor_image_and_name_name(image.get()),
                            static_cast<std::size_t>(xcb_xfixes_get_cursor_image_and_name_name_length(image.get())));
      shape = cursor_shape_for_name(name);
    }
    try {
      // The place is relative to the area and goes with the area's size: a pointer at x 2200 in an
      // area from 2120 of width 400 is sent as 80 of 400. A closed channel is only logged, and the
      // thread goes on.
      extras.send(CursorEvent{entry.source, time, px - left, py - top, area->width, area->height, shape,
                              static_cast<uint8_t>(kind)});
    } catch (const tavmir_async::ChannelClosed& e) {
      tavmir_log::warn(kCursorTarget, "Failed to send cursor event: {}", e.what());
    }
    return;
  }
}

void CursorThread::follow(const x11::Connection& connection) {
  const auto layout = tavmir_displays::list_monitors(connection.get(), connection.screen_number());
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (!monitors[i]) continue;
    auto found = monitors[i]->find(layout);
    // Cleared first, so a display missing from the new layout does not keep its old area.
    places[i].reset();
    if (found) {
      places[i] = screen::ScreenBounds{found->x, found->y, static_cast<float>(found->width),
                                       static_cast<float>(found->height)};
    }
  }
}

void CursorThread::body() {
  std::string why;
  auto connection = x11::Connection::open(why);
  if (!connection) throw tavmir::Error(why);
  xcb_connection_t* c = connection->get();
  const xcb_window_t root = connection->screen()->root;
  const auto* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (xi == nullptr || !xi->present) throw tavmir::Error("The X server has no XInput extension");
  // A client has to announce its version of XInput 2 before it uses the extension's other
  // requests; XFixes below asks the same before the cursor image can be requested.
  auto xi_version = x11::reply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!xi_version || xi_version->major_version < 2) throw tavmir::Error("The X server has no XInput 2");
  auto fixes = x11::reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  if (!fixes) throw tavmir::Error("The X server has no XFixes extension");

  // Waiting for the start.
  for (;;) {
    // The set-up above is done before the start is awaited, so its failures are logged early. A
    // stop that comes before the start is ignored here, and only a release ends the thread.
    auto r = control->wait(-1);
    if (!r) continue;
    if (*r == Request::Release) return;
    if (*r == Request::Start) break;
  }
  // The request wants the header followed directly by its mask words; the 1 in the header is their
  // number.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  // The checked form hands an error to xcb_request_check; otherwise it would turn up among the
  // events in the loop.
  auto cookie = xcb_input_xi_select_events_checked(c, root, 1, &select.head);
  if (auto* err = xcb_request_check(c, cookie)) {
    std::free(err);
    throw tavmir::Error("Failed to select raw input events");
  }

  // The displays' areas are where their monitors are now, followed through the changes of
  // the layout.
  std::optional<tavmir_displays::LayoutEvents> changes;
  // Both lists must have their full size before the first event, because emit indexes them by
  // screen.
  monitors.assign(screens.size(), std::nullopt);
  places.assign(screens.size(), std::nullopt);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    auto screen = downcast<screen::NativeScreenSource>(screens[i].source);
    if (!screen) continue;
    if (const auto* d = std::get_if<screen::NativeScreenSource::Display>(&screen->value())) monitors[i].emplace(d->id);
  }
  // With no display among the screens there is no layout to follow, and the events for it are not
  // asked for.
  if (std::any_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.has_value(); })) {
    changes.emplace(c, root);
    follow(*connection);
  }

  // Where the pointer is at the start is no move.
  last_place = read_pointer(c, root).place;
  auto next_look = std::chrono::steady_clock::now() + kMoveEvery;
  for (;;) {
    // Rounded up, so that a rest of 0.4 ms waits 1 ms instead of spinning on a zero timeout. A
    // look already due gives a negative value, raised to 0 below because poll takes a negative
    // timeout as no limit.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_look - std::chrono::steady_clock::now());
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {control->fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0 && errno != EINTR) {
      throw tavmir::Error("poll failed");
    }
    for (Request r : control->take()) {
      // A second start changes nothing, while a stop or release returns before the waiting X
      // events are read, so they are not sent.
      if (r != Request::Start) return;
    }
    // Drained after every wake, whatever poll reported: xcb may have read events into its own
    // queue while waiting for a reply, and poll does not see those.
    while (auto* event = xcb_poll_for_event(c)) {
      struct Free {
        xcb_generic_event_t* e;
        ~Free() { std::free(e); }
      } free_event{event};
      // Before the pointer's events that came after it.
      if (changes && changes->tells_change(*event)) {
        follow(*connection);
        continue;
      }
      // The mask takes off the bit that marks events sent by another client.
      if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
      // Other extensions use generic events too, and event_type has a meaning only within its own
      // extension.
      if (ge->extension != xi->major_opcode) continue;
      // Raw presses, releases and motion share one layout, so this type serves for all three.
      auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
      if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
        // Only the left (1) and right (3) buttons are reported; the wheel arrives as buttons as
        // well and is dropped here.
        if (raw->detail != 1 && raw->detail != 3) continue;
        // Raw events carry no root position, so it is queried. last_place stays as it was, so a
        // press at a new place is still followed by its move.
        const Reading reading = read_pointer(c, root);
        if (!reading.time) continue;
        emit(c,
             ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS ? CursorEventKind::Pressed : CursorEventKind::Released,
             reading.place.value_or(Pointer{}), *reading.time);
      } else if (ge->event_type == XCB_INPUT_RAW_MOTION) {
        const int count = xcb_input_raw_button_press_axisvalues_length(raw);
        const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues(raw);
        bool stepped = false;
        // The values are fixed point, so a step of 0.5 has a zero integral part and shows only in
        // frac.
        for (int i = 0; i < count; ++i) stepped = stepped || values[i].integral != 0 || values[i].frac != 0;
        if (stepped) moved(c, root);
      }
    }
    // xcb_poll_for_event returns null both for an empty queue and for a broken connection; without
    // this test the loop would keep waking on the dead socket.
    if (xcb_connection_has_error(c)) throw tavmir::Error("The connection to the X server broke");
    if (std::chrono::steady_clock::now() >= next_look) {
      moved(c, root);
      next_look = std::chrono::steady_clock::now() + kMoveEvery;
    }
  }
}

}  // namespace

CursorCapture::CursorCapture(const std::vector<ScreenCaptureConfig>& screens, CursorSender extras)
    : end_(std::make_shared<ThreadEnd>()) {
  control_ = std::make_shared<Control>();
  auto thread = std::make_shared<CursorThread>(CursorThread{screens, std::move(extras), control_, {}, {}});
  tavmir::thread::spawn("cursor-capture", [thread = std::move(thread), end = end_]() mutable {
    thread->run();
    // Drops the sources, the sender and the control before the end is marked. The X connection is
    // local to body and has closed by then.
    thread.reset();
    end->mark();
  });
}

// Its thread is waited for (a while): one that read the pointer after its session went would
// write to a display that its owner may have closed, and the broken connection's SIGPIPE
// ends the process.
CursorCapture::~CursorCapture() {
  // The result is not needed: a thread that has already ended has marked its end or is about to,
  // so the wait below covers both cases.
  control_->post(Request::Release);
  if (!end_->wait(kEndLimit)) {
    tavmir_log::warn(kCursorTarget, "The cursor capture did not end within {} s of its release", kEndLimit.count());
  }
}

// After a failed set-up, or once a stop has ended the thread, the post fails and nothing happens;
// a stopped capture cannot be started again.
void CursorCapture::start() { control_->post(Request::Start); }

void CursorCapture::stop() { control_->post(Request::Stop); }

}  // namespace detail
}  // namespace tavmir_capture::capture

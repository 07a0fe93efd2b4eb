// Screen capture on X: one thread per display or window, paced by a timerfd, skipping ticks
// without damage. The X server writes a picture that the frame takes as it is straight into
// the frame's pool buffer (attached as an MIT-SHM segment), into one that holds an earlier
// picture only the rows changed since; any other is read into a segment of our own, or with
// plain GetImage, and copied into its frame. A display's pictures say which rows changed.

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "capture_threads.hpp"
#include "held_pictures.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_capture/capture_samples.hpp"
#include "tavmir_displays/monitors.hpp"
#include "tavmir_log/log.hpp"
#include "x11.hpp"
#include "x_capture.hpp"
#include "x_segments.hpp"

namespace tavmir_capture::capture::detail {

namespace {

constexpr auto kStillFrameEvery = std::chrono::milliseconds(500);
// The capture's own segment, for pictures copied into their frames, goes once unused this long.
constexpr auto kOwnUnusedFor = std::chrono::seconds(1);
// A display's pictures are read whole at least this often: half a second of a screen that
// changes at 60 Hz, 15 s of still pictures.
constexpr uint64_t kWholeEvery = 30;

// A frame is stamped at the tick of the pacing timer that it was taken for, not at the
// moment the thread got to it: a tick served late, then one on time, would otherwise give
// two pictures closer than the rate allows (more than a player guessing the file's rate
// takes). The tick is the one before the timer's next (the timer is on CLOCK_MONOTONIC, the
// stamps' clock); the present moment when the timer cannot be read.
tavmir_time::Time tick_time(int timer) {
  const tavmir_time::Time now = tavmir_time::Time::now();
  itimerspec left{};
  if (::timerfd_gettime(timer, &left) != 0) return now;
  auto nanos = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const int64_t period = nanos(left.it_interval);
  if (period <= 0) return now;
  return tavmir_time::Time{now.value + nanos(left.it_value) - period, now.timescale};
}
constexpr uint32_t kMaxCursorSide = 256;

using tavmir_sample::VideoSampleFormat;

struct Handshake {
  std::mutex mutex;
  std::condition_variable done;
  bool ready = false;
  std::optional<tavmir::Error> error;
};

struct ScreenThread {
  ScreenCaptureConfig config;
  screen::NativeScreenSource screen;
  bool rgba = false;
  tavmir_shared_pool::SharedPool pool;
  PacketSender lane;
  ErrorSender errors;
  std::shared_ptr<Control> control;
  std::shared_ptr<Handshake> handshake;
  FrameBudget budget;
  std::shared_ptr<ThreadFailure> failure;
  tavmir_log::RepeatLimiter repeats{};
  LeftOutPictures left_out{};

  std::string name() const { return config.source->name(); }
  void run();
  void body();
};

// Rows of a frame that may differ from the frame sent before it: a band, or every row.
struct ChangedRows {
  bool all = true;
  int64_t first = 0, end = 0;  // [first, end) unless all; none when equal
  void add(int64_t a, int64_t b) {
    if (all || b <= a) return;
    if (first == end) {
      first = a, end = b;
    } else {
      first = std::min(first, a), end = std::max(end, b);
    }
  }
};

// Each capture's pictures tell their changes under a number of their own.
std::atomic<uint64_t> next_capture{1};

struct CursorImage {
  int32_t x = 0, y = 0;  // the image's top-left corner on the root
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> argb;  // premultiplied
};

std::optional<CursorImage> cursor_image(xcb_connection_t* c) {
  auto r = x11::reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!r) return std::nullopt;
  CursorImage image;
  image.x = r->x - r->xhot;
  image.y = r->y - r->yhot;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r.get()));
  const uint32_t w = r->width, h = r->height;
  if (static_cast<std::size_t>(w) * h > count) return std::nullopt;
  image.width = std::min(w, kMaxCursorSide);
  image.height = std::min(h, kMaxCursorSide);
  image.argb.resize(static_cast<std::size_t>(image.width) * image.height);
  for (uint32_t row = 0; row < image.height; ++row) {
    std::memcpy(&image.argb[row * image.width], pixels + static_cast<std::size_t>(row) * w, image.width * 4);
  }
  return image;
}

// Blends a premultiplied cursor whose corner lies at (x, y) of the frame.
void blend_cursor(std::span<uint8_t> frame, uint32_t width, uint32_t height, const CursorImage& cursor, int64_t x,
                  int64_t y, bool rgba) {
  for (uint32_t row = 0; row < cursor.height; ++row) {
    const int64_t fy = y + row;
    if (fy < 0 || fy >= height) continue;
    for (uint32_t col = 0; col < cursor.width; ++col) {
      const int64_t fx = x + col;
      if (fx < 0 || fx >= width) continue;
      const uint32_t p = cursor.argb[row * cursor.width + col];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = frame.data() + (static_cast<std::size_t>(fy) * width + static_cast<std::size_t>(fx)) * 4;
      const uint8_t b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff;
      const uint8_t c0 = rgba ? r : b, c2 = rgba ? b : r;
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, c0 + d[0] * (255 - a) / 255));
      d[1] = static_cast<uint8_t>(std::min<uint32_t>(255, g + d[1] * (255 - a) / 255));
      d[2] = static_cast<uint8_t>(std::min<uint32_t>(255, c2 + d[2] * (255 - a) / 255));
    }
  }
}

void ScreenThread::run() {
  try {
    body();
    finish_pictures(left_out, kScreenTarget, "screen " + name());
  } catch (const std::exception&) {
    finish_pictures(left_out, kScreenTarget, "screen " + name());
    auto error = tavmir::Error::from_current();
    bool setting_up = false;
    {
      std::lock_guard lock(handshake->mutex);
      if (!handshake->ready) {
        handshake->error = error;
        handshake->ready = true;
        handshake->done.notify_all();
        setting_up = true;
      }
    }
    // Nobody listens yet while the session is made: the session tells it at its start.
    if (setting_up) {
      tavmir_log::error(kScreenTarget, "Error capturing screen {}: {}", name(), error.long_form());
    } else {
      report_failure(kScreenTarget, "Error capturing screen " + name() + ": ", error.long_form(),
                     "Failed to send error packet: ", error, config.source, errors, failure.get());
    }
    control->close();
    return;
  }
  control->close();
}

// How long a display's monitor is gone before it is told: one that a layout sets again in a
// step (removed, then set at its new place) is not gone meanwhile, only black.
constexpr auto kGoneAfter = std::chrono::milliseconds(500);

void ScreenThread::body() {
  std::string why;
  auto connection = x11::Connection::open(why);
  if (!connection) throw tavmir::Error(why);
  xcb_connection_t* c = connection->get();
  const xcb_screen_t* own_screen = connection->screen();
  if (own_screen == nullptr) throw tavmir::Error("The X server has no screen");
  const xcb_window_t root = own_screen->root;
  // A display follows its monitor: the layout is watched before the monitor is first looked
  // for, so that no change falls between.
  std::optional<tavmir_displays::LayoutEvents> changes;
  if (std::holds_alternative<screen::NativeScreenSource::Display>(screen.value())) changes.emplace(c, root);
  CaptureItem item = create_capture_item(*connection, screen);
  struct ItemGuard {
    xcb_connection_t* c;
    CaptureItem& item;
    ~ItemGuard() { release_capture_item(c, item); }
  } item_guard{c, item};
  const PixelLayout layout = pixel_layout(c, item);
  check_region(config.region, item.width, item.height);

  // The frame keeps the first size: a region's, or the item's now. A display's pictures show
  // what the root holds of its monitor where the monitor is, as its place and size change.
  const Rect area = config.region ? Rect{config.region->x, config.region->y, config.region->width,
                                         config.region->height}
                                  : Rect{0, 0, item.width, item.height};
  const uint32_t first_width = item.width, first_height = item.height;
  const auto frame_bytes = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
  if (frame_bytes >= (uint64_t{1} << 32)) throw tavmir::Error("A frame of 4 GiB or more cannot be captured");
  // What a frame holds of the pool: its buffer's whole class.
  const uint64_t buffer_bytes = tavmir_shared_pool::size_class(frame_bytes);
  // The frames' buffers stay in the pool for the capture's life, as many as the budget lets
  // it hold: a screen whose pictures come seldom (8K, an encoder behind) would otherwise
  // have them given back between two uses, each made, mapped and attached again.
  auto frames_kept = [&] {
    return std::min<uint32_t>(budget.frames_of(buffer_bytes), static_cast<uint32_t>(FrameSegments::kMaxKept));
  };
  tavmir_shared_pool::KeptBuffers kept = pool.keep(buffer_bytes, frames_kept());

  // Where the images go: a picture that the frame takes as it is, the server writes into the
  // frame's own buffer; any other into a segment of ours (made at its first need), copied
  // from there. Without descriptors to pass, all come in replies and are copied.
  const ShmRoad road = shm_road(c);
  std::optional<FrameSegments> frame_segments;
  std::optional<OwnSegment> own;
  auto own_used = std::chrono::steady_clock::time_point{};
  bool own_failed = false;
  if (road == ShmRoad::Descriptors) {
    frame_segments.emplace(c, pool);
  } else if (road == ShmRoad::NotLocal) {
    const char* display = std::getenv("DISPLAY");
    tavmir_log::warn(kScreenTarget,
                     "The display {} is not reached over a local socket, so no descriptor passes to its X server: {} "
                     "is read with plain GetImage",
                     display != nullptr ? display : "", name());
  } else {
    tavmir_log::warn(kScreenTarget, "MIT-SHM is not available: {} is read with plain GetImage", name());
  }
  const auto payload_offset = static_cast<uint32_t>(tavmir_shared_pool::SharedBuffer::payload_offset());

  // Damage: ticks without a change are skipped, and a display's pictures tell the rows that
  // changed since the one before (the encoder converts those alone), from the region the
  // damage held.
  const xcb_query_extension_reply_t* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t damaged = 0;
  if (damage_ext != nullptr && damage_ext->present) {
    auto v = x11::reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (v) {
      damage = xcb_generate_id(c);
      xcb_damage_create(c, damage, item.window != 0 ? item.window : item.drawable,
                        XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      auto fixes = x11::reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      if (fixes && fixes->major_version >= 2 && item.window == 0) {
        damaged = xcb_generate_id(c);
        xcb_xfixes_create_region(c, damaged, 0, nullptr);
      }
    }
  }
  struct RegionGuard {
    xcb_connection_t* c;
    xcb_xfixes_region_t region;
    ~RegionGuard() {
      if (region != 0 && !xcb_connection_has_error(c)) xcb_xfixes_destroy_region(c, region);
    }
  } region_guard{c, damaged};
  const uint64_t capture_number = next_capture.fetch_add(1);
  uint64_t sequence = 0;
  ChangedRows changed_rows;
  // The rows of the cursor blended into the frame sent last.
  std::optional<std::pair<int64_t, int64_t>> cursor_rows;
  // What of the frame was read for the picture sent last: the rest was black.
  std::optional<Rect> told_rect;
  HeldPictures held;
  if (config.capture_cursor) {
    auto v = x11::reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    if (!v) throw tavmir::Error("The X server has no XFixes extension for the cursor");
  }
  if (item.window != 0) {
    uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, item.window, XCB_CW_EVENT_MASK, &structure);
  }
  // The root's size: a display is read within it.
  uint32_t root_width = 0, root_height = 0;
  auto read_root = [&] {
    auto g = x11::reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    if (!g) return false;
    root_width = g->width;
    root_height = g->height;
    return true;
  };
  if (item.window == 0 && !read_root()) throw tavmir::Error("Failed to read the screen's size");
  xcb_flush(c);

  uint32_t rate = config.max_frame_rate;
  if (const auto* d = std::get_if<screen::NativeScreenSource::Display>(&screen.value())) {
    if (d->refresh_rate != 0) rate = rate == 0 ? d->refresh_rate : std::min(rate, d->refresh_rate);
  }
  if (rate == 0) rate = 60;
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) throw tavmir::Error("Failed to create the frame timer");
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } timer_guard{timer};

  {
    std::lock_guard lock(handshake->mutex);
    handshake->ready = true;
    handshake->done.notify_all();
  }

  bool started = false;
  bool mapped = true;
  bool dirty = true;
  bool closed = false;
  bool layout_changed = false;
  // Since when a display's monitor has been gone, and whether that was told.
  std::optional<std::chrono::steady_clock::time_point> gone_since;
  if (!item.present) gone_since = std::chrono::steady_clock::now();
  bool gone_told = false;
  std::optional<std::pair<int32_t, int32_t>> last_pointer;
  auto last_frame = std::chrono::steady_clock::time_point{};
  const uint8_t damage_notify = damage != 0 ? damage_ext->first_event + XCB_DAMAGE_NOTIFY : 0;

  auto take_event = [&](xcb_generic_event_t* event) {
    const uint8_t type = event->response_type & 0x7f;
    if (changes && changes->tells_change(*event)) {
      layout_changed = true;
      dirty = true;
      changed_rows.all = true;
    } else if (damage != 0 && type == damage_notify) {
      dirty = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      closed = true;
    } else if (type == XCB_UNMAP_NOTIFY) {
      mapped = false;
    } else if (type == XCB_MAP_NOTIFY) {
      mapped = true;
      dirty = true;
      changed_rows.all = true;
      if (item.window != 0) rename_window_pixmap(c, item);
    } else if (type == XCB_CONFIGURE_NOTIFY && item.window != 0) {
      auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
      if (configure->width != item.width || configure->height != item.height) {
        if (!rename_window_pixmap(c, item)) mapped = false;
      }
      dirty = true;
      changed_rows.all = true;
    }
    std::free(event);
  };
  // The events that came before the last reply: a change of the layout among them may have
  // moved the monitor before that image was taken.
  auto changed_before_reply = [&] {
    while (!closed) {
      auto* event = xcb_poll_for_queued_event(c);
      if (event == nullptr) break;
      take_event(event);
    }
    return layout_changed || closed;
  };
  // After a change of the layout: where the monitor is now, and the root's size.
  auto follow = [&] {
    layout_changed = false;
    dirty = true;
    changed_rows.all = true;
    const uint32_t old_width = root_width, old_height = root_height;
    if (!read_root()) return;
    if (root_width != old_width || root_height != old_height) {
      tavmir_log::info(kScreenTarget, "The screen of {} is {}x{} now; its pictures stay {}x{}", name(), root_width,
                       root_height, area.width, area.height);
    }
    const bool was_present = item.present;
    const std::string before = item.monitor->name();
    if (!follow_monitor(*connection, item)) return;
    const std::string& monitor = item.monitor->name();
    if (!item.present) {
      tavmir_log::info(kScreenTarget, "The monitor {} of {} is gone: its pictures are black until it comes back",
                       monitor, name());
      gone_since = std::chrono::steady_clock::now();
      gone_told = false;
      return;
    }
    if (monitor != before) {
      tavmir_log::info(kScreenTarget, "The monitor {} of {} is {} now, at {}x{}+{}+{}; its pictures stay {}x{}", before,
                       name(), monitor, item.width, item.height, item.x, item.y, area.width, area.height);
    } else {
      tavmir_log::info(kScreenTarget, "The monitor {} of {} is {} at {}x{}+{}+{}; its pictures stay {}x{}", monitor,
                       name(), was_present ? "now" : "back", item.width, item.height, item.x, item.y, area.width,
                       area.height);
    }
    gone_since.reset();
  };
  // A display's monitor gone for a while is told as a source that goes, but it is not over:
  // its take records it again when it comes back.
  auto tell_gone = [&] {
    gone_told = true;
    const std::string text = fmt::format("The monitor {} is gone: its pictures are black until it comes back",
                                         item.monitor->name());
    tavmir_log::warn(kScreenTarget, "{} ({})", text, name());
    try {
      errors.send(CaptureErrorPacket{std::make_shared<const CaptureError>(tavmir::Error(text)), config.source});
    } catch (const tavmir_async::ChannelClosed&) {
      // Nobody listens for errors: the log says it.
    }
  };
  // What of the frame to read now, in its coordinates.
  auto reading = [&] {
    if (item.window != 0) return intersect(area, Rect{0, 0, item.width, item.height});
    std::optional<Rect> monitor;
    if (item.present) monitor = Rect{item.x, item.y, item.width, item.height};
    return display_reading(area, first_width, first_height, monitor, root_width, root_height);
  };

  for (;;) {
    pollfd fds[3] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {timer, POLLIN, 0}, {control->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) throw tavmir::Error("poll failed");
    for (Request r : control->take()) {
      if (r == Request::Release) return;
      if (r == Request::Stop && started) {
        tavmir_log::debug(kScreenTarget, "Screen capture {} stopped", name());
        return;
      }
      if (r == Request::Start && !started) {
        started = true;
        const long period = 1'000'000'000L / rate;
        itimerspec pace{{0, period}, {0, period}};
        ::timerfd_settime(timer, 0, &pace, nullptr);
      }
    }
    while (!closed) {
      auto* event = xcb_poll_for_event(c);
      if (event == nullptr) break;
      take_event(event);
    }
    if (closed) {
      tavmir_log::debug(kScreenTarget, "The window of {} was closed", name());
      item.window = 0;  // nothing left to unredirect
      return;
    }
    if (xcb_connection_has_error(c)) throw tavmir::Error("The display is gone: the connection to the X server broke");
    if (layout_changed) follow();
    // Also while nothing is taken (a window unmapped, a monitor gone, the budget held): the
    // server keeps no buffer that the pool let go of, and a budget made smaller lets go.
    const auto woke = std::chrono::steady_clock::now();
    kept.set(frames_kept());
    if (frame_segments) frame_segments->detach_given_back();
    if (own && woke - own_used >= kOwnUnusedFor) own.reset();
    uint64_t ticks = 0;
    if (::read(timer, &ticks, sizeof ticks) != sizeof ticks || !started || !mapped || item.drawable == 0) continue;

    const auto now = std::chrono::steady_clock::now();
    if (gone_since && !gone_told && now - *gone_since >= kGoneAfter) tell_gone();
    std::optional<CursorImage> cursor;
    if (config.capture_cursor && (item.window != 0 || item.present)) {
      cursor = cursor_image(c);
      if (cursor) {
        std::pair<int32_t, int32_t> at{cursor->x, cursor->y};
        if (at != last_pointer) dirty = true;
        last_pointer = at;
      }
    }
    if (!dirty && now - last_frame < kStillFrameEvery) continue;
    const auto time = tick_time(timer);
    // Left out while the frames in flight hold the budget: the change stays to be taken at
    // the next tick, as the screen is then.
    auto hold = budget.take(buffer_bytes);
    note_picture(left_out, time, hold != nullptr, budget, kScreenTarget, "screen " + name(), config.source, errors);
    if (!hold) continue;
    if (damage != 0 && damaged == 0) xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    // Every kWholeEvery-th picture is read and converted whole: a change that the damage did
    // not tell does not last. Counted in pictures, not time, so that a picture read whole
    // does not leave every picture after it to be read whole where pictures come seldom.
    const bool whole = (sequence + 1) % kWholeEvery == 0;
    dirty = false;
    last_frame = now;

    const Rect source_rect = reading();
    // The rows of the damaged rectangles over the area read (another monitor's are not),
    // taken out of the damage: before the image, what the picture reads; after it, what
    // came meanwhile, which the image may hold already and the next picture reads again.
    auto take_damage = [&](ChangedRows& into) {
      if (damaged == 0) return;
      xcb_damage_subtract(c, damage, XCB_NONE, damaged);
      auto r = x11::reply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, damaged), nullptr));
      const int64_t left = int64_t{item.x} + source_rect.x, top = int64_t{item.y} + source_rect.y;
      if (!r) {
        into.all = true;
        return;
      }
      const xcb_rectangle_t* parts = xcb_xfixes_fetch_region_rectangles(r.get());
      const int count = xcb_xfixes_fetch_region_rectangles_length(r.get());
      for (int i = 0; i < count; ++i) {
        const xcb_rectangle_t& part = parts[i];
        if (part.x + int64_t{part.width} <= left || part.x >= left + source_rect.width) continue;
        into.add(part.y - top, part.y + int64_t{part.height} - top);
      }
    };
    take_damage(changed_rows);
    if (whole) changed_rows.all = true;
    auto allocated = allocate_or_leave_out(pool, frame_bytes, kScreenTarget, "frame of screen " + name(), repeats);
    if (!allocated) continue;  // the screen keeps its last picture a little longer
    tavmir_shared_pool::SharedBuffer buffer = std::move(*allocated);
    const tavmir_shared_pool::SharedBufferRef buffer_ref = buffer.ref();
    // The rows that may differ from the picture sent before: the damage's, and the cursor's
    // there and here; every row where part of the frame is not read (black).
    std::optional<tavmir_sample::VideoSampleChanges> told;
    std::optional<std::pair<int64_t, int64_t>> cursor_now;
    if (cursor) {
      const int64_t top = int64_t{cursor->y} - item.y - area.y;
      cursor_now.emplace(top, top + cursor->height);
    }
    if (damaged != 0) {
      ChangedRows band = changed_rows;
      if (source_rect != area || source_rect != told_rect) band.all = true;
      if (cursor_rows) band.add(cursor_rows->first, cursor_rows->second);
      if (cursor_now) band.add(cursor_now->first, cursor_now->second);
      const int64_t height = area.height;
      const int64_t first = band.all ? 0 : std::clamp<int64_t>(band.first, 0, height);
      const int64_t end = band.all ? height : std::clamp<int64_t>(band.end, first, height);
      told = tavmir_sample::VideoSampleChanges{capture_number, sequence + 1, sequence, static_cast<uint32_t>(first),
                                               static_cast<uint32_t>(end)};
    }
    const auto told_band = [&] { return RowBand{told->first_row, told->end_row}; };
    // An image that cannot be read because the item changed under us (a window resized, a
    // screen made smaller, a monitor moved) is taken again at the next tick, the change then
    // known.
    auto changed_under_us = [&] {
      dirty = true;
      if (item.window != 0 || changed_before_reply()) return true;
      follow();
      return reading() != source_rect;
    };
    if (!source_rect.empty()) {
      const auto sx = static_cast<int16_t>(item.x + source_rect.x), sy = static_cast<int16_t>(item.y + source_rect.y);
      const auto sw = static_cast<uint16_t>(source_rect.width), sh = static_cast<uint16_t>(source_rect.height);
      // The segment the server writes the image into: the frame's own where the frame takes
      // the image as it is (all of it read, in its layout), else ours.
      std::optional<xcb_shm_seg_t> seg;
      bool in_frame = false;
      if (frame_segments && source_rect == area && frame_takes_as_is(layout, area.width, rgba)) {
        seg = frame_segments->of(buffer);
        in_frame = seg.has_value();
        if (const auto refused = frame_segments->refused()) {
          tavmir_log::warn(kScreenTarget,
                           "The X server refuses the frames' buffers as MIT-SHM segments (error {}): {} is copied "
                           "from a segment of its own",
                           *refused, name());
          frame_segments.reset();
        }
      }
      if (!seg && road == ShmRoad::Descriptors && !own_failed) {
        if (!own) {
          own.emplace(c, frame_bytes);
          if (!own->ok()) {
            own.reset();
            own_failed = true;
            tavmir_log::warn(kScreenTarget, "MIT-SHM is not available: {} is read with plain GetImage", name());
          }
        }
        if (own) {
          seg = own->seg();
          own_used = now;
        }
      }
      x11::Reply<xcb_get_image_reply_t> plain{nullptr, &std::free};
      std::span<const uint8_t> pixels;
      // Into a frame that holds an earlier picture of ours, the rows changed since alone.
      RowBand rows{0, sh};
      if (in_frame && told) rows = held.rows_to_write(buffer_ref, told->sequence, told_band(), sh);
      count_frame_rows(rows.end - rows.first, sh);
      if (seg && rows.end > rows.first) {
        const auto row_bytes = static_cast<uint32_t>(area.width) * 4;
        auto r = x11::reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, item.drawable, sx, static_cast<int16_t>(sy + rows.first), sw,
                              static_cast<uint16_t>(rows.end - rows.first), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, *seg,
                              in_frame ? payload_offset + rows.first * row_bytes : 0),
            nullptr));
        if (!r) {
          if (changed_under_us()) continue;
          throw tavmir::Error("Failed to read the screen image");
        }
        if (in_frame) {
          if (r->size < std::size_t{rows.end - rows.first} * row_bytes) {
            throw tavmir::Error("The X server sent a shorter image than asked for");
          }
        } else {
          pixels = own->bytes(r->size);
        }
      } else if (seg) {
        // Nothing changed since the picture the frame holds.
      } else {
        plain = x11::reply(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, item.drawable, sx, sy, sw, sh, ~0u), nullptr));
        if (!plain) {
          if (changed_under_us()) continue;
          throw tavmir::Error("Failed to read the screen image");
        }
        pixels = {xcb_get_image_data(plain.get()), static_cast<std::size_t>(xcb_get_image_data_length(plain.get()))};
      }
      // Where the monitor moved before the image was taken, the image may show another place.
      if (changed_before_reply()) {
        dirty = true;
        continue;
      }
      if (!in_frame) copy_pixels(layout, pixels, layout.stride(sw), source_rect, buffer.as_mut_slice(), area, rgba);
    } else {
      copy_pixels(layout, {}, 0, source_rect, buffer.as_mut_slice(), area, rgba);
    }
    // Rows changed while the image was read: this picture tells them, and the next reads them.
    ChangedRows late{false, 0, 0};
    if (told) {
      take_damage(late);
      ChangedRows band{false, told->first_row, told->end_row};
      if (late.all) band = late;
      band.add(late.first, late.end);
      const int64_t height = area.height;
      told->first_row = static_cast<uint32_t>(band.all ? 0 : std::clamp<int64_t>(band.first, 0, height));
      told->end_row = static_cast<uint32_t>(band.all ? height : std::clamp<int64_t>(band.end, told->first_row, height));
    }
    if (cursor) {
      int64_t origin_x = item.x, origin_y = item.y;
      if (item.window != 0) {
        auto t = x11::reply(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, item.window, connection->screen()->root, 0, 0), nullptr));
        if (t) origin_x = t->dst_x, origin_y = t->dst_y;
      }
      blend_cursor(buffer.as_mut_slice(), static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height),
                   *cursor, cursor->x - origin_x - area.x, cursor->y - origin_y - area.y, rgba);
    }
    auto sample = std::make_shared<const CaptureVideoSample>(
        std::move(buffer), time, static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height),
        static_cast<uint32_t>(area.width) * 4, rgba ? VideoSampleFormat::RGBA : VideoSampleFormat::BGRA,
        std::move(hold), told);
    try {
      lane.send(CapturePacket{CapturePacket::Video{std::move(sample), config.source}});
    } catch (const tavmir_async::ChannelClosed&) {
      tavmir_log::error(kScreenTarget, "Error sending sample");
      throw tavmir::Error("Error capturing screen " + name());
    }
    if (told) {
      held.sent(buffer_ref, told->sequence, told_band());
      sequence = told->sequence;
      changed_rows = late;
      cursor_rows = cursor_now;
      told_rect = source_rect;
    }
  }
}

}  // namespace

ScreenSession::ScreenSession(const ScreenCaptureConfig& config, const std::vector<VideoSampleFormat>& formats,
                             tavmir_shared_pool::SharedPool pool, PacketSender lane, ErrorSender errors,
                             FrameBudget budget)
    : source_(config.source), errors_(errors), end_(std::make_shared<ThreadEnd>()),
      failure_(std::make_shared<ThreadFailure>()) {
  auto screen = screen::NativeScreenSource::from_source(config.source);
  std::optional<bool> rgba;
  for (auto f : formats) {
    if (f == VideoSampleFormat::BGRA || f == VideoSampleFormat::RGBA) {
      rgba = f == VideoSampleFormat::RGBA;
      break;
    }
  }
  if (!rgba) throw tavmir::Error("No supported color format found for screen capture");
  control_ = std::make_shared<Control>();
  // A screen that cannot be captured ends here; the others of the session go on.
  if (const auto* d = std::get_if<screen::NativeScreenSource::Display>(&screen.value())) {
    try {
      check_region(config.region, d->width, d->height);
    } catch (const std::exception&) {
      failed_ = tavmir::Error::from_current();
      tavmir_log::error(kScreenTarget, "Error capturing screen {}: {}", config.source->name(), failed_->long_form());
      control_->close();
      end_->ended = true;
      return;
    }
  }
  auto handshake = std::make_shared<Handshake>();
  auto thread = std::make_shared<ScreenThread>(ScreenThread{config, std::move(screen), *rgba, std::move(pool),
                                                            std::move(lane), std::move(errors), control_, handshake,
                                                            std::move(budget), failure_});
  auto body = [thread = std::move(thread), end = end_]() mutable {
    thread->run();
    thread.reset();
    end->mark();
  };
  tavmir::thread::spawn(thread_name("screen-capture-", config.source), std::move(body));
  std::unique_lock lock(handshake->mutex);
  handshake->done.wait(lock, [&] { return handshake->ready; });
  failed_ = handshake->error;
}

ScreenSession::~ScreenSession() {
  control_->post(Request::Release);
  if (!end_->wait(kEndLimit)) {
    tavmir_log::warn(kScreenTarget, "The capture of screen {} did not end within {} s of its release", source_->name(),
                     kEndLimit.count());
  }
}

void ScreenSession::start_capture() {
  if (failed_) {
    tell_end(kScreenTarget, *failed_, source_, errors_);
    failed_.reset();
    return;
  }
  // A thread that has ended has said so, or says so now if nobody received it then.
  if (!control_->post(Request::Start) && !tell_failure(*failure_, kScreenTarget, source_, errors_)) {
    tavmir_log::debug(kScreenTarget, "The capture of screen {} ended before its start", source_->name());
  }
}

void ScreenSession::stop_capture() { control_->post(Request::Stop); }

}  // namespace tavmir_capture::capture::detail

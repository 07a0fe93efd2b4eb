// Capture sessions on a desktop of the test's own: Xvfb under openbox with windows of a
// helper process painted in known colours, xdotool for the pointer, and a private
// PulseAudio with a sine source.

#include <dirent.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavmir_async/broadcast.hpp"
#include "tavmir_base/sanitizers.hpp"
#include "tavmir_capture/camera.hpp"
#include "tavmir_capture/capture.hpp"
#include "tavmir_capture/capture_samples.hpp"
#include "tavmir_capture/screenshot.hpp"
#include "tavmir_execution_scope/execution_scope.hpp"
#include "tavmir_sample/audio.hpp"
#include "tavmir_sample/sample.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/child.hpp"
#include "tavmir_test_support/desktop.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/screen.hpp"
#include "tavmir_test_support/shm.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_test_support/xvnc.hpp"
#include "x_segments.hpp"

namespace capture_desktop_test {

using namespace tavmir_capture;
using namespace tavmir_capture::capture;
using tavmir_sample::VideoSampleFormat;
using tavmir_test_support::TestWindows;
using namespace std::chrono_literals;

template <typename T>
std::optional<T> next_within(tavmir_async::broadcast::Receiver<T>& receiver, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    try {
      if (auto value = receiver.try_recv()) return value;
    } catch (const tavmir_async::Lagged&) {
      continue;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// The names the system knows this process's threads by (cut to 15 bytes).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(in, name);
      names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

bool thread_running(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// B, G, R of a frame's pixel (RGBA frames: R, G, B). The fourth byte is no colour: a frame
// that the X server wrote as it is holds there what the server holds.
using Colour = std::array<uint8_t, 3>;
Colour pixel(const tavmir_sample::VideoSample& frame, uint32_t x, uint32_t y) {
  auto view = frame.data()->view();
  auto plane = view->planes().at(0);
  const uint8_t* p = plane.data.data() + static_cast<std::size_t>(y) * plane.bytes_per_row + x * 4;
  return {p[0], p[1], p[2]};
}
Colour colour(const std::array<uint8_t, 4>& shown) { return {shown[0], shown[1], shown[2]}; }

constexpr Colour kRed{0, 0, 255};
constexpr Colour kGreen{0, 255, 0};
constexpr Colour kBlue{255, 0, 0};
constexpr Colour kYellow{0, 255, 255};
constexpr Colour kBlack{0, 0, 0};

// RandR monitors that a test sets, removed with it.
struct SetMonitors {
  SetMonitors(std::string display, const std::vector<tavmir_test_support::MonitorChange>& changes)
      : display(std::move(display)), done(tavmir_test_support::change_monitors(this->display, changes)) {
    for (const auto& change : changes) names.push_back(change.name);
  }
  ~SetMonitors() {
    std::vector<tavmir_test_support::MonitorChange> gone;
    for (const auto& name : names) gone.push_back({name, std::nullopt});
    tavmir_test_support::change_monitors(display, gone);
  }
  std::string display;
  bool done;
  std::vector<std::string> names;
};

class CaptureDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new tavmir_test_support::TempDir();
    ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    xvfb_ = new tavmir_test_support::Xvfb("1280x720x24");
    if (!xvfb_->display()) return;
    xvfb_->use();
    wm_ = new tavmir_test_support::WindowManager();
    pulse_ = new tavmir_test_support::PrivatePulse();
  }
  static void TearDownTestSuite() {
    delete pulse_;
    delete wm_;
    delete xvfb_;
    delete runtime_;
  }
  void SetUp() override {
    if (!xvfb_->display()) GTEST_SKIP() << xvfb_->reason();
    if (!wm_->running()) GTEST_SKIP() << wm_->reason();
    if (!pulse_->running()) GTEST_SKIP() << pulse_->reason();
    tavmir_test_log::sink().take();
  }
  static SharedSource display() {
    for (auto& s : screen::enumerate_screens()) {
      if (s->kind() == SourceKind::display()) return s;
    }
    throw std::runtime_error("no display listed");
  }
  // The display of the monitor `id` as it is listed now.
  static SharedSource listed(const std::string& id) {
    for (auto& s : screen::enumerate_screens()) {
      if (s->id() == id) return s;
    }
    throw std::runtime_error("no display " + id + " listed");
  }
  static SharedSource window_source(uint32_t window, const std::string& title) {
    return std::make_shared<const screen::NativeScreenSource>(
        screen::NativeScreenSource::Window{std::to_string(window), title, window});
  }
  static ScreenCaptureConfig screen_entry(SharedSource source, std::optional<ScreenCaptureRegion> region = {}) {
    ScreenCaptureConfig c;
    c.source = std::move(source);
    c.region = region;
    return c;
  }
  // The first frame of `receiver` for which `done` holds.
  static std::shared_ptr<const tavmir_sample::VideoSample> frame_where(
      PacketReceiver& receiver, const std::function<bool(const tavmir_sample::VideoSample&)>& done,
      std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto packet = next_within(receiver, 100ms);
      if (!packet) continue;
      auto sample = std::get<CapturePacket::Video>(packet->value).sample;
      if (done(*sample)) return sample;
    }
    return nullptr;
  }
  static inline tavmir_test_support::TempDir* runtime_ = nullptr;
  static inline tavmir_test_support::Xvfb* xvfb_ = nullptr;
  static inline tavmir_test_support::WindowManager* wm_ = nullptr;
  static inline tavmir_test_support::PrivatePulse* pulse_ = nullptr;
};

TEST_F(CaptureDesktop, DisplayRegionsPixelByPixel) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Painted");
  windows.set_geometry(w, 100, 100, 200, 150);
  windows.set_color(w, 0xff0000);
  windows.add_child(w, 20, 10, 40, 30, 0x00ff00);
  auto screen = display();

  struct Case {
    ScreenCaptureRegion region;
    std::vector<std::pair<std::array<uint32_t, 2>, Colour>> pixels;
  } cases[] = {
      {{100, 100, 200, 150}, {{{0, 0}, kRed}, {{25, 15}, kGreen}, {{199, 149}, kRed}}},
      {{-10, 100, 50, 20}, {{{0, 0}, kBlack}, {{9, 19}, kBlack}}},                 // left of the screen: black
      {{1260, 700, 40, 40}, {{{20, 0}, kBlack}, {{39, 39}, kBlack}, {{0, 20}, kBlack}}},  // past the right and bottom edges
  };
  for (const auto& c : cases) {
    CaptureOptions options;
    options.screens.push_back(screen_entry(screen, c.region));
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_low_priority();
    session.start();
    auto frame = frame_where(lane, [&](const auto& f) { return pixel(f, c.pixels[0].first[0], c.pixels[0].first[1]) == c.pixels[0].second; });
    ASSERT_NE(frame, nullptr) << tavmir_serde::debug_string(c.region);
    EXPECT_EQ(frame->width(), static_cast<uint32_t>(c.region.width));
    EXPECT_EQ(frame->height(), static_cast<uint32_t>(c.region.height));
    for (const auto& [at, colour] : c.pixels) EXPECT_EQ(pixel(*frame, at[0], at[1]), colour) << at[0] << "," << at[1];
    session.stop();
  }

  // RGBA first: red and blue change places; a consumer opens the same buffer.
  CaptureOptions options;
  options.video_formats = {VideoSampleFormat::NV12, VideoSampleFormat::RGBA};
  options.screens.push_back(screen_entry(screen, ScreenCaptureRegion{100, 100, 200, 150}));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  auto frame = frame_where(lane, [](const auto& f) { return pixel(f, 0, 0) == Colour{255, 0, 0}; });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data()->view()->format(), VideoSampleFormat::RGBA);
  auto packet = tavmir_sample::VideoSamplePacket::from_sample(*frame);
  ASSERT_TRUE(frame->data()->shared_planes().has_value());
  auto reopened = std::move(packet).into_sample(tavmir_shared_pool::ConsumerPool());
  EXPECT_EQ(pixel(*reopened, 25, 15), (Colour{0, 255, 0}));

  // A region without a pixel of the screen ends that screen's capture, told at the start;
  // the session and its other screens go on.
  for (auto region : {ScreenCaptureRegion{2000, 0, 10, 10}, ScreenCaptureRegion{0, 0, 0, 10}}) {
    CaptureOptions outside;
    outside.screens.push_back(screen_entry(screen, region));
    outside.screens.push_back(screen_entry(screen, ScreenCaptureRegion{0, 0, 16, 16}));
    CaptureSession session(std::move(outside));
    auto errors = session.subscribe_errors();
    auto frames = session.subscribe_low_priority();
    session.start();
    auto error = next_within(errors, 5s);
    ASSERT_TRUE(error) << tavmir_serde::debug_string(region);
    EXPECT_EQ(error->error->error().alternate_form(),
              "Region " + tavmir_serde::debug_string(region) + " lies outside the captured screen");
    EXPECT_TRUE(error->ended);
    EXPECT_EQ(error->source, screen);
    EXPECT_NE(frame_where(frames, [](const auto& f) { return f.width() == 16; }), nullptr);
  }
}

// A region of a display that reaches past its monitor shows what the screen holds there (the
// next monitor's pixels), and black only where the screen itself ends.
TEST_F(CaptureDesktop, ARegionPastItsMonitorsEdgeShowsTheScreenThere) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Across");
  windows.set_geometry(w, 480, 100, 60, 50);  // across the monitor's right edge, at 500
  windows.set_color(w, 0x0000ff);
  const SetMonitors set(*xvfb_->display(), {{"left", {{100, 100, 400, 300}}}});
  ASSERT_TRUE(set.done);
  CaptureOptions options;
  options.screens.push_back(screen_entry(listed("left"), ScreenCaptureRegion{350, 0, 100, 50}));
  options.screens.push_back(screen_entry(listed("screen"), ScreenCaptureRegion{1260, 0, 40, 10}));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  auto frame = frame_where(lane, [](const auto& f) { return f.width() == 100 && pixel(f, 40, 10) == kBlue; });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(pixel(*frame, 60, 10), kBlue) << "past the monitor's edge";
  EXPECT_EQ(pixel(*frame, 89, 49), kBlue);
  auto edge = frame_where(lane, [](const auto& f) { return f.width() == 40; });
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(pixel(*edge, 20, 0), kBlack) << "past the screen's edge";
  EXPECT_EQ(pixel(*edge, 39, 9), kBlack);
  session.stop();
}

// A connection of the test's own to `display`: the screen as the server shows it, and the
// MIT-SHM segments it holds for all its clients (X-Resource).
class ServerProbe {
 public:
  explicit ServerProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~ServerProbe() { xcb_disconnect(c_); }
  ServerProbe(const ServerProbe&) = delete;
  ServerProbe& operator=(const ServerProbe&) = delete;
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  // B, G, R of the root's pixel at (x, y) of a picture of it taken now; black off the root.
  struct Picture {
    int64_t width = 0, height = 0;
    std::vector<uint8_t> bytes;  // 32-bit pixels, rows back to back
    Colour at(int64_t x, int64_t y) const {
      if (x < 0 || y < 0 || x >= width || y >= height) return kBlack;
      const uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      return {p[0], p[1], p[2]};
    }
  };
  Picture picture() const {
    auto g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root()), nullptr);
    Picture out;
    if (g == nullptr) return out;
    out.width = g->width;
    out.height = g->height;
    std::free(g);
    auto r = xcb_get_image_reply(c_,
                                 xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 0, 0, out.width, out.height, ~0u),
                                 nullptr);
    if (r == nullptr) return {};
    const uint8_t* data = xcb_get_image_data(r);
    out.bytes.assign(data, data + xcb_get_image_data_length(r));
    std::free(r);
    return out;
  }

  std::optional<uint32_t> segments_held() const {
    auto atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 6, "ShmSeg"), nullptr);
    if (atom == nullptr) return std::nullopt;
    const xcb_atom_t type = atom->atom;
    std::free(atom);
    auto clients = xcb_res_query_clients_reply(c_, xcb_res_query_clients(c_), nullptr);
    if (clients == nullptr) return std::nullopt;
    uint32_t held = 0;
    for (auto it = xcb_res_query_clients_clients_iterator(clients); it.rem > 0; xcb_res_client_next(&it)) {
      auto resources = xcb_res_query_client_resources_reply(
          c_, xcb_res_query_client_resources(c_, it.data->resource_base), nullptr);
      if (resources == nullptr) continue;  // a client that went meanwhile
      for (auto t = xcb_res_query_client_resources_types_iterator(resources); t.rem > 0; xcb_res_type_next(&t)) {
        if (t.data->resource_type == type) held += t.data->count;
      }
      std::free(resources);
    }
    std::free(clients);
    return held;
  }

 private:
  xcb_connection_t* c_;
};

// The frame's B, G, R are those of `on_root` in the picture, pixel by pixel; the first
// that differs, if one does.
std::optional<std::string> differs(const tavmir_sample::VideoSample& frame, const ServerProbe::Picture& picture,
                                   int64_t x0, int64_t y0) {
  for (uint32_t y = 0; y < frame.height(); ++y) {
    for (uint32_t x = 0; x < frame.width(); ++x) {
      if (pixel(frame, x, y) != picture.at(x0 + x, y0 + y)) return fmt::format("at {},{}", x, y);
    }
  }
  return std::nullopt;
}

uint64_t frame_segments_kept() {
  const auto counts = detail::segment_counts();
  return counts.frame_attached - counts.frame_detached;
}

// A picture that the frame takes as it is (a whole screen, a monitor, a region inside the
// screen; BGRA) is written by the X server straight into the frame's pool buffer: the frames'
// bytes are the screen's and no segment of the capture's own is made. A region past the
// screen's edge is copied, from a segment of its own, and its fourth bytes are 255. The server
// holds a frame's segment while the pool keeps its buffer, through a monitor gone and back,
// and none is left once the sessions end.
TEST_F(CaptureDesktop, TheServerWritesAWholeScreensPicturesIntoTheFramesThemselves) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Written");
  windows.set_geometry(w, 100, 100, 300, 200);
  windows.set_color(w, 0xff0000);
  windows.add_child(w, 30, 20, 50, 40, 0x00ff00);
  const std::string x = *xvfb_->display();
  const ServerProbe probe(x);
  ASSERT_TRUE(probe.ok());
  const SetMonitors set(x, {{"half", {{0, 0, 640, 720}}}});
  ASSERT_TRUE(set.done);
  ASSERT_EQ(frame_segments_kept(), 0u);
  const auto held_before = probe.segments_held();
  ASSERT_TRUE(held_before);

  struct Case {
    std::string what;
    std::string monitor;
    std::optional<ScreenCaptureRegion> region;
    int64_t x, y;  // the frame's corner on the root
    bool in_frame;
  } cases[] = {
      {"the whole screen", "screen", {}, 0, 0, true},
      {"a monitor inside it", "half", {}, 0, 0, true},
      {"a region inside it", "screen", ScreenCaptureRegion{100, 100, 300, 200}, 100, 100, true},
      {"a region past its edge", "screen", ScreenCaptureRegion{1200, 650, 100, 100}, 1200, 650, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = detail::segment_counts();
    {
      CaptureOptions options;
      options.screens.push_back(screen_entry(listed(c.monitor), c.region));
      CaptureSession session(std::move(options));
      auto lane = session.subscribe_low_priority();
      session.start();
      // The windows' paint may come after the session's first picture.
      std::optional<std::string> first_difference;
      auto frame = frame_where(lane, [&](const auto& f) {
        first_difference = differs(f, probe.picture(), c.x, c.y);
        return !first_difference;
      });
      ASSERT_NE(frame, nullptr) << first_difference.value_or("");
      const auto counts = detail::segment_counts();
      EXPECT_EQ(counts.own_made - before.own_made, c.in_frame ? 0u : 1u);
      EXPECT_EQ(counts.frame_attached > before.frame_attached, c.in_frame);
      if (c.in_frame) {
        EXPECT_GT(*probe.segments_held(), *held_before);
      } else {
        const uint8_t* p = frame->data()->view()->planes().at(0).data.data();
        EXPECT_EQ(p[3], 255);
        EXPECT_EQ(p[(99 * 100 + 99) * 4 + 3], 255);
      }
      session.stop();
    }
    EXPECT_EQ(frame_segments_kept(), 0u);
    EXPECT_EQ(probe.segments_held(), held_before);
  }

  // The monitor gone: its pictures are black stills, and the server holds no frame meanwhile.
  CaptureOptions options;
  options.screens.push_back(screen_entry(listed("half")));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  ASSERT_NE(frame_where(lane, [](const auto& f) { return pixel(f, 350, 250) == kRed; }), nullptr);
  EXPECT_GT(frame_segments_kept(), 0u);
  ASSERT_TRUE(tavmir_test_support::change_monitors(x, {{"half", std::nullopt}}));
  ASSERT_NE(frame_where(lane, [](const auto& f) { return pixel(f, 350, 250) == kBlack; }), nullptr);
  ASSERT_TRUE(tavmir_test_support::change_monitors(x, {{"half", {{0, 0, 640, 720}}}}));
  ASSERT_NE(frame_where(lane, [](const auto& f) { return pixel(f, 350, 250) == kRed; }), nullptr);
  EXPECT_GT(frame_segments_kept(), 0u);
}

// The first pixel where two frames' B, G, R differ in rows [first, end), if one does.
std::optional<std::string> rows_differ(const tavmir_sample::VideoSample& a, const tavmir_sample::VideoSample& b,
                                       uint32_t first, uint32_t end) {
  const auto pa = a.data()->view()->planes().at(0), pb = b.data()->view()->planes().at(0);
  for (uint32_t y = first; y < end; ++y) {
    const uint8_t* ra = pa.data.data() + std::size_t{y} * pa.bytes_per_row;
    const uint8_t* rb = pb.data.data() + std::size_t{y} * pb.bytes_per_row;
    for (uint32_t x = 0; x < a.width(); ++x) {
      if (std::memcmp(ra + x * 4, rb + x * 4, 3) != 0) return fmt::format("at {},{}", x, y);
    }
  }
  return std::nullopt;
}

// A display's pictures read after a paint are the screen as it is then, though the X server
// writes into a frame handed out again only the rows changed since the picture it holds (the
// damage's, and the cursor's there and here), while the test holds two frames so that the
// pool hands out others; and the rows outside a picture's told changes are those of the
// picture before it. Pictures with the cursor are the screen's outside it; a region's are the
// screen's at its place. Fewer rows are read than the pictures have (every thirtieth picture
// is read whole).
TEST_F(CaptureDesktop, PicturesReadInTheRowsThatChangedAreTheWholeScreen) {
  const std::string x = *xvfb_->display();
  const ServerProbe probe(x);
  ASSERT_TRUE(probe.ok());
  xcb_connection_t* c = probe.get();
  const xcb_window_t root = probe.root();
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, root, 0, nullptr);
  auto fill = [&](uint32_t colour, int16_t at_x, int16_t at_y, uint16_t w, uint16_t h) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{at_x, at_y, w, h};
    xcb_poly_fill_rectangle(c, root, gc, 1, &r);
  };
  struct Case {
    const char* what;
    bool with_cursor;
    std::optional<ScreenCaptureRegion> region;
  } cases[] = {
      {"the whole screen", false, {}},
      {"with the cursor", true, {}},
      {"a region", false, ScreenCaptureRegion{150, 90, 800, 500}},
  };
  for (const auto& [what, with_cursor, region] : cases) {
    SCOPED_TRACE(what);
    const int64_t x0 = region ? region->x : 0, y0 = region ? region->y : 0;
    const auto before = detail::segment_counts();
    CaptureOptions options;
    auto entry = screen_entry(display(), region);
    entry.capture_cursor = with_cursor;
    options.screens.push_back(entry);
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_low_priority();
    session.start();
    std::deque<std::shared_ptr<const tavmir_sample::VideoSample>> held;
    std::shared_ptr<const tavmir_sample::VideoSample> previous;
    uint32_t rng = 99;
    auto next = [&](uint32_t below) {
      rng = rng * 1103515245 + 12345;
      return (rng >> 8) % below;
    };
    int told = 0;
    int16_t square_y = 300;
    for (int step = 0; step < 30; ++step) {
      SCOPED_TRACE(step);
      // A square that moves a little, a still screen, once two rectangles far apart and once
      // the whole screen.
      if (step == 15) {
        fill(next(0xffffff), 0, 0, 1280, 720);
      } else if (step % 10 == 8) {
      } else if (step == 25) {
        fill(next(0xffffff), static_cast<int16_t>(next(1200)), 5, 40, 20);
        fill(next(0xffffff), static_cast<int16_t>(next(1200)), 690, 40, 20);
      } else {
        square_y = static_cast<int16_t>(std::clamp<int>(square_y + static_cast<int>(next(41)) - 20, 0, 640));
        fill(next(0xffffff), static_cast<int16_t>(next(1200)), square_y, 60, 60);
      }
      if (with_cursor) {
        xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<int16_t>(next(1280)),
                         static_cast<int16_t>(square_y + next(60)));
      }
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // painted
      const auto painted = tavmir_time::Time::now();
      const auto screen = probe.picture();
      std::optional<std::array<int64_t, 4>> cursor;  // x, y, width, height
      if (with_cursor) {
        auto image = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
        ASSERT_NE(image, nullptr);
        cursor = {image->x - image->xhot - x0, image->y - image->yhot - y0, image->width, image->height};
        std::free(image);
      }
      // Each picture until the first one taken after the paint, checked against the one before.
      std::shared_ptr<const tavmir_sample::VideoSample> frame;
      while (!frame) {
        auto packet = next_within(lane, 5s);
        ASSERT_TRUE(packet);
        auto sample = std::get<CapturePacket::Video>(packet->value).sample;
        const auto changes = sample->changes();
        ASSERT_TRUE(changes);
        if (previous && previous->changes()->sequence == changes->since) {
          ++told;
          EXPECT_EQ(rows_differ(*previous, *sample, 0, changes->first_row), std::nullopt) << changes->first_row;
          EXPECT_EQ(rows_differ(*previous, *sample, changes->end_row, sample->height()), std::nullopt)
              << changes->end_row;
        }
        previous = sample;
        held.push_back(sample);
        if (held.size() > 2) held.pop_front();
        if (sample->time().value > painted.value) frame = sample;
      }
      std::optional<std::string> first_difference;
      const auto plane = frame->data()->view()->planes().at(0);
      for (uint32_t y = 0; y < frame->height() && !first_difference; ++y) {
        for (uint32_t px = 0; px < frame->width(); ++px) {
          if (cursor && px >= (*cursor)[0] && px < (*cursor)[0] + (*cursor)[2] && y >= (*cursor)[1] &&
              y < (*cursor)[1] + (*cursor)[3]) {
            continue;
          }
          const uint8_t* p = plane.data.data() + std::size_t{y} * plane.bytes_per_row + px * 4;
          if (Colour{p[0], p[1], p[2]} != screen.at(x0 + px, y0 + y)) {
            first_difference = fmt::format("at {},{}", px, y);
            break;
          }
        }
      }
      ASSERT_EQ(first_difference, std::nullopt);
    }
    session.stop();
    EXPECT_GT(told, 20);
    const auto counts = detail::segment_counts();
    EXPECT_LT(counts.rows_read - before.rows_read, counts.rows - before.rows);
    EXPECT_GT(counts.rows - before.rows, 0u);
  }
}

// A connection's frame segments follow the pool's buffers: a buffer handed out again keeps its
// segment however long it was idle while the pool keeps it for its source; one the pool gives
// back (idle past the keep, a keep made smaller, a keep dropped) is detached at the next look
// and is no longer the server's; at most the bound stay, the one used longest ago making room;
// an attach without a descriptor to pass leaves nothing attached; the end detaches them all.
TEST_F(CaptureDesktop, FrameSegmentsStayAttachedWhileThePoolKeepsTheirBuffers) {
  const ServerProbe probe(*xvfb_->display());
  ASSERT_TRUE(probe.ok());
  const auto held_before = probe.segments_held();
  ASSERT_TRUE(held_before);
  tavmir_test_support::ManualClock clock;
  tavmir_shared_pool::SharedPoolConfig config;
  config.scope = "capture-segments";
  config.memfd = true;
  config.delay_shared_only = true;  // as the capture's: a frame never shared is handed out at once
  const tavmir_shared_pool::SharedPool pool(config, clock.clock());
  constexpr uint64_t kBytes = 64 * 64 * 4;
  const uint64_t size = tavmir_shared_pool::size_class(kBytes);
  auto keep = pool.keep(size, 2);
  auto reads = [&](xcb_shm_seg_t seg) {
    const auto offset = static_cast<uint32_t>(tavmir_shared_pool::SharedBuffer::payload_offset());
    auto r = xcb_shm_get_image_reply(probe.get(),
                                     xcb_shm_get_image(probe.get(), probe.root(), 0, 0, 64, 64, ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, seg, offset),
                                     nullptr);
    std::free(r);
    return r != nullptr;
  };
  // Long past the pool's idle time, once its thread has given back what it gives back.
  auto idle_long = [&] {
    const uint64_t given_back = pool.given_back();
    clock.advance(60s);
    return wait_until([&] { return pool.given_back() > given_back; }, 10s);
  };
  {
    detail::FrameSegments segments(probe.get(), pool, 3);
    std::vector<xcb_shm_seg_t> segs;
    {
      std::vector<tavmir_shared_pool::SharedBuffer> buffers;
      for (int k = 0; k < 3; ++k) buffers.push_back(pool.allocate(kBytes));
      for (const auto& buffer : buffers) {
        const auto seg = segments.of(buffer);
        ASSERT_TRUE(seg);
        segs.push_back(*seg);
      }
    }
    const uint64_t attached = detail::segment_counts().frame_attached;
    ASSERT_TRUE(idle_long());
    segments.detach_given_back();
    EXPECT_EQ(segments.attached(), 2u);
    EXPECT_TRUE(reads(segs[0]));
    EXPECT_TRUE(reads(segs[1]));
    EXPECT_FALSE(reads(segs[2])) << "its buffer given back, it was detached";
    {
      const auto a = pool.allocate(kBytes), b = pool.allocate(kBytes);
      EXPECT_EQ(segments.of(a), segs[0]);
      EXPECT_EQ(segments.of(b), segs[1]);
    }
    EXPECT_EQ(detail::segment_counts().frame_attached, attached) << "none attached again";

    // A smaller keep (the budget made smaller): the second buffer goes, and its segment.
    keep.set(1);
    ASSERT_TRUE(idle_long());
    segments.detach_given_back();
    EXPECT_EQ(segments.attached(), 1u);
    EXPECT_TRUE(reads(segs[0]));
    EXPECT_FALSE(reads(segs[1]));

    std::vector<tavmir_shared_pool::SharedBuffer> buffers;
    for (int k = 0; k < 4; ++k) buffers.push_back(pool.allocate(kBytes));
    // No descriptor left to pass: nothing is attached, and the next use attaches it.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit none{0, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto without = segments.of(buffers[1]);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_FALSE(without);
    EXPECT_FALSE(segments.refused());
    EXPECT_EQ(segments.attached(), 1u);
    EXPECT_EQ(probe.segments_held(), *held_before + 1);
    // At the bound, the one used longest ago makes room.
    const auto b1 = segments.of(buffers[1]), b2 = segments.of(buffers[2]);
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(segments.of(buffers[0]), segs[0]);
    const auto b3 = segments.of(buffers[3]);
    ASSERT_TRUE(b3);
    EXPECT_EQ(segments.attached(), 3u);
    EXPECT_FALSE(reads(*b1)) << "used longest ago, it made room";
    EXPECT_TRUE(reads(segs[0]) && reads(*b2) && reads(*b3));
  }
  EXPECT_EQ(probe.segments_held(), held_before) << "the end detached them all";
  // The keep dropped (its source ended): its buffer goes back once idle.
  { const auto ended = std::move(keep); }
  ASSERT_TRUE(idle_long());
  EXPECT_FALSE(pool.holds(size, 0));
  EXPECT_EQ(frame_segments_kept(), 0u);
}

// Over TCP (a display on another machine, ssh -X) no descriptor passes: the screen comes in
// GetImage's replies, copied into its frames, and the log says so once.
TEST_F(CaptureDesktop, ADisplayReachedOverTcpIsReadInRepliesAndSaysSoOnce) {
  tavmir_test_support::Xvfb remote("640x480x24", tavmir_test_support::Xvfb::OverTcp{});
  if (!remote.display()) GTEST_SKIP() << remote.reason();
  const std::string tcp = *remote.tcp_display();
  const ServerProbe probe(tcp);
  ASSERT_TRUE(probe.ok());
  const uint32_t red = 0xff0000;
  xcb_change_window_attributes(probe.get(), probe.root(), XCB_CW_BACK_PIXEL, &red);
  xcb_clear_area(probe.get(), 0, probe.root(), 0, 0, 0, 0);
  ASSERT_EQ(probe.picture().at(10, 10), kRed);
  const char* local = std::getenv("DISPLAY");
  struct Restore {
    std::string display;
    ~Restore() { ::setenv("DISPLAY", display.c_str(), 1); }
  } restore{local != nullptr ? local : ""};
  ::setenv("DISPLAY", tcp.c_str(), 1);

  const auto before = detail::segment_counts();
  CaptureOptions options;
  options.screens.push_back(screen_entry(display()));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  for (int k = 0; k < 3; ++k) {
    auto frame = frame_where(lane, [](const auto&) { return true; });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(pixel(*frame, 320, 240), kRed);
    EXPECT_EQ(frame->data()->view()->planes().at(0).data[3], 255);
  }
  const auto counts = detail::segment_counts();
  EXPECT_EQ(counts.own_made, before.own_made);
  EXPECT_EQ(counts.frame_attached, before.frame_attached);
  auto lines = tavmir_test_log::sink().take("tavmir_capture::windows::capture::screen::session");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.message.find("is not reached over a local socket") !=
                                                     std::string::npos; }),
            1);
  session.stop();
}

// A display's capture follows its monitor as the layout changes under it: a monitor added to
// its left moves it, then it shrinks, goes and comes back. Every frame shows the monitor where
// it is then, its region too (relative to it), and once a frame of the new layout has come no
// frame of the old follows; its going is told once, as a notice (the source goes on and
// records it again when it is back); the cursor's area goes with it.
TEST_F(CaptureDesktop, ADisplayFollowsItsMonitorMovedShrunkGoneAndBack) {
  const std::string x = *xvfb_->display();
  tavmir_test_support::ColourStripes stripes(x, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_EQ(stripes.shown.size(), 4u);  // 320 pixels each
  const auto red = colour(stripes.shown[0]), green = colour(stripes.shown[1]), blue = colour(stripes.shown[2]),
             yellow = colour(stripes.shown[3]);
  SetMonitors set(x, {{"A", {{0, 0, 640, 720}}}, {"L", std::nullopt}});
  ASSERT_TRUE(set.done);
  const SharedSource a = listed("A");
  CaptureOptions options;
  options.screens.push_back(screen_entry(a));
  options.screens.push_back(screen_entry(a, ScreenCaptureRegion{320, 0, 320, 100}));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  auto extras = session.subscribe_extras();
  session.start();

  struct Phase {
    std::string what;
    std::vector<tavmir_test_support::MonitorChange> change;
    std::array<Colour, 3> whole;  // at (160, 180), (480, 180), (160, 540) of the 640x720 frame
    Colour region;                // at (160, 50) of the 320x100 one
  };
  const std::vector<Phase> phases = {
      {"at 0,0", {}, {red, green, red}, green},
      {"moved right by L", {{"L", {{0, 0, 640, 720}}}, {"A", {{640, 0, 640, 720}}}}, {blue, yellow, blue}, yellow},
      {"shrunk", {{"A", {{640, 0, 320, 360}}}}, {blue, kBlack, kBlack}, kBlack},
      {"gone", {{"A", std::nullopt}}, {kBlack, kBlack, kBlack}, kBlack},
      {"back", {{"A", {{0, 0, 640, 720}}}}, {red, green, red}, green},
  };
  auto shows = [](const tavmir_sample::VideoSample& f, const Phase& p) {
    if (f.width() == 320) return pixel(f, 160, 50) == p.region;
    return pixel(f, 160, 180) == p.whole[0] && pixel(f, 480, 180) == p.whole[1] && pixel(f, 160, 540) == p.whole[2];
  };
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const Phase& phase = phases[k];
    SCOPED_TRACE(phase.what);
    if (!phase.change.empty()) {
      ASSERT_TRUE(tavmir_test_support::change_monitors(x, phase.change));
    }
    // Frames taken before the change may still come; after the first of the new layout, none.
    bool whole = false, region = false;
    for (auto end = std::chrono::steady_clock::now() + 5s; !(whole && region) && std::chrono::steady_clock::now() < end;) {
      auto packet = next_within(lane, 100ms);
      if (!packet) continue;
      const auto& frame = *std::get<CapturePacket::Video>(packet->value).sample;
      bool& seen = frame.width() == 320 ? region : whole;
      if (shows(frame, phase)) {
        seen = true;
      } else {
        ASSERT_TRUE(!seen && k > 0 && shows(frame, phases[k - 1]))
            << frame.width() << "x" << frame.height() << " shows another place: "
            << testing::PrintToString(pixel(frame, 160, 50)) << testing::PrintToString(pixel(frame, 160, 180));
      }
    }
    ASSERT_TRUE(whole && region);
    if (phase.what == "moved right by L") {
      // Over A where it is now: the area is A's, from its new corner.
      ASSERT_TRUE(tavmir_test_support::xdotool({"mousemove", "700", "100"}));
      while (next_within(extras, 100ms)) {
      }
      ASSERT_TRUE(tavmir_test_support::xdotool({"click", "1"}));
      auto press = next_within(extras, 5s);
      ASSERT_TRUE(press.has_value());
      EXPECT_EQ(press->source, a);
      EXPECT_FLOAT_EQ(press->x, 60);
      EXPECT_FLOAT_EQ(press->y, 100);
      EXPECT_FLOAT_EQ(press->width, 640);
    }
    if (phase.what == "gone") {
      for (int capture = 0; capture < 2; ++capture) {  // the whole monitor's and the region's
        auto error = next_within(errors, 5s);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->error->error().alternate_form(),
                  "The monitor A is gone: its pictures are black until it comes back");
        EXPECT_EQ(error->source, a);
        EXPECT_FALSE(error->ended) << "it may come back";
      }
    } else {
      EXPECT_FALSE(next_within(errors, 0ms).has_value()) << "told only when it goes";
    }
  }
  session.stop();
}

// Two screens' takes through one phase of a change of layout: each shows its phase's two
// points (pictures of the phase before may still come first, never after them); where the
// phase takes the second one away, that is told once and it may come back, and nothing more
// is told while the phase lasts.
struct TwoTakes {
  using Shown = std::array<Colour, 2>;
  SharedSource first, second;
  std::array<std::string, 2> names;
  std::array<std::pair<uint32_t, uint32_t>, 2> points;
  uint32_t width;  // of every picture
};
template <typename Lane, typename Errors>
void expect_phase(Lane& lane, Errors& errors, const TwoTakes& takes, const std::array<TwoTakes::Shown, 2>& now,
                  const std::array<TwoTakes::Shown, 2>* before, bool second_told) {
  std::array<bool, 2> seen{false, false};
  for (auto end = std::chrono::steady_clock::now() + 5s; !(seen[0] && seen[1]) && std::chrono::steady_clock::now() < end;) {
    auto packet = next_within(lane, 100ms);
    if (!packet) continue;
    const auto& video = std::get<CapturePacket::Video>(packet->value);
    ASSERT_EQ(video.sample->width(), takes.width);
    const std::size_t i = video.source == takes.first ? 0 : 1;
    const TwoTakes::Shown shown{pixel(*video.sample, takes.points[0].first, takes.points[0].second),
                                pixel(*video.sample, takes.points[1].first, takes.points[1].second)};
    if (shown == now[i]) {
      seen[i] = true;
    } else {
      ASSERT_TRUE(!seen[i] && before != nullptr && shown == (*before)[i])
          << takes.names[i] << " shows another place: " << testing::PrintToString(shown);
    }
  }
  ASSERT_TRUE(seen[0] && seen[1]) << seen[0] << seen[1];
  if (second_told) {
    auto error = next_within(errors, 5s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error->error().alternate_form(),
              "The monitor " + takes.names[1] + " is gone: its pictures are black until it comes back");
    EXPECT_EQ(error->source, takes.second);
    EXPECT_FALSE(error->ended) << "it may come back";
  }
  // Told after 0.5 s gone: none more comes in that time.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(next_within(errors, 0ms).has_value()) << "told only when it goes";
}

// The left of two monitors of one size turned off and the right one moved into its place, in
// one change: the left one's take is black and says so, and never shows the right one, also
// once that one is back where it was; it records again when the left one is set again. The
// right one's take follows it throughout.
TEST_F(CaptureDesktop, AMonitorMovedIntoThePlaceOfTheRecordedOneIsNotIt) {
  const std::string x = *xvfb_->display();
  tavmir_test_support::ColourStripes stripes(x, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_EQ(stripes.shown.size(), 4u);  // 320 pixels each
  const auto red = colour(stripes.shown[0]), green = colour(stripes.shown[1]), blue = colour(stripes.shown[2]),
             yellow = colour(stripes.shown[3]);
  SetMonitors set(x, {{"A", {{0, 0, 640, 720}}}, {"B", {{640, 0, 640, 720}}}});
  ASSERT_TRUE(set.done);
  const SharedSource a = listed("A"), b = listed("B");
  CaptureOptions options;
  options.screens.push_back(screen_entry(a));
  options.screens.push_back(screen_entry(b));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  session.start();

  using Shown = std::array<Colour, 2>;  // at (160, 360) and (480, 360) of the 640x720 pictures
  struct Phase {
    std::string what;
    std::vector<tavmir_test_support::MonitorChange> change;
    Shown a, b;
    bool told;  // "The monitor A is gone", once for A's take
  };
  const Shown left{red, green}, right{blue, yellow}, black{kBlack, kBlack};
  const TwoTakes takes{b, a, {"B", "A"}, {{{160, 360}, {480, 360}}}, 640};
  const std::vector<Phase> phases = {
      {"A and B", {}, left, right, false},
      {"A off, B at 0,0", {{"A", std::nullopt}, {"B", {{0, 0, 640, 720}}}}, black, left, true},
      {"B back at 640,0", {{"B", {{640, 0, 640, 720}}}}, black, right, false},
      {"A again at 0,0", {{"A", {{0, 0, 640, 720}}}}, left, right, false},
  };
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const Phase& phase = phases[k];
    SCOPED_TRACE(phase.what);
    if (!phase.change.empty()) {
      ASSERT_TRUE(tavmir_test_support::change_monitors(x, phase.change));
    }
    // The monitor told gone is A: it is the second of the pair.
    const std::array<TwoTakes::Shown, 2> now{phase.b, phase.a};
    const std::array<TwoTakes::Shown, 2> before = k > 0 ? std::array{phases[k - 1].b, phases[k - 1].a} : now;
    expect_phase(lane, errors, takes, now, k > 0 ? &before : nullptr, phase.told);
    if (HasFatalFailure()) return;
  }
  session.stop();
}

// A take of A through a desk's layouts (A and B of one size side by side), each sequence from
// the start in a session of its own: A's picture, or black and told gone once, until A itself
// comes back; never B's, nor that of another monitor lit where A was (C, a laptop's panel).
// Each phase is judged on pictures taken after its change.
TEST_F(CaptureDesktop, ATakeOfAMonitorShowsItOrBlackThroughADesksLayouts) {
  const std::string x = *xvfb_->display();
  tavmir_test_support::ColourStripes stripes(x, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_EQ(stripes.shown.size(), 4u);  // 320 pixels each
  using Shown = std::array<Colour, 2>;  // at (160, 360) and (480, 360) of the 640x720 pictures
  const Shown left{colour(stripes.shown[0]), colour(stripes.shown[1])};
  const Shown right{colour(stripes.shown[2]), colour(stripes.shown[3])};
  const Shown black{kBlack, kBlack};
  using Place = std::optional<std::array<int16_t, 4>>;
  const Place at0 = std::array<int16_t, 4>{0, 0, 640, 720}, at640 = std::array<int16_t, 4>{640, 0, 640, 720};
  struct Phase {
    std::string what;
    std::vector<tavmir_test_support::MonitorChange> change;
    Shown a;
    bool told;  // "The monitor A is gone"
  };
  const std::vector<std::pair<std::string, std::vector<Phase>>> sequences = {
      {"a laptop's built-in only, then external only",
       {{"B off", {{"B", std::nullopt}}, left, false},
        {"A off and B on at 0,0 in one change", {{"A", std::nullopt}, {"B", at0}}, black, true},
        {"both back as at first", {{"A", at0}, {"B", at640}}, left, false}}},
      {"B dropped off in its sleep",
       {{"A off", {{"A", std::nullopt}}, black, true},
        {"B moved to 0,0", {{"B", at0}}, black, false},
        {"B off", {{"B", std::nullopt}}, black, false},
        {"B on again at 0,0", {{"B", at0}}, black, false},
        {"A back at 640,0", {{"A", at640}}, right, false}}},
      {"both off, B alone back",
       {{"both off", {{"A", std::nullopt}, {"B", std::nullopt}}, black, true},
        {"B alone at 0,0", {{"B", at0}}, black, false},
        {"A back", {{"A", at0}, {"B", at640}}, left, false}}},
      {"C plugged in where A was",
       {{"A off", {{"A", std::nullopt}}, black, true},
        {"C at 0,0", {{"C", at0}}, black, false},
        {"C off, A back", {{"C", std::nullopt}, {"A", at0}}, left, false}}},
      {"undocked, the laptop's panel lit at 0,0",
       {{"undocked", {{"A", std::nullopt}, {"B", std::nullopt}, {"eDP-1", at0}}, black, true},
        {"docked again", {{"eDP-1", std::nullopt}, {"A", at0}, {"B", at640}}, left, false}}},
  };
  // Each sequence to its first wrong phase.
  auto run = [&](const std::vector<Phase>& phases) {
    SetMonitors set(x, {{"A", at0}, {"B", at640}, {"C", std::nullopt}, {"eDP-1", std::nullopt}});
    ASSERT_TRUE(set.done);
    const SharedSource a = listed("A");
    CaptureOptions options;
    options.screens.push_back(screen_entry(a));
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_low_priority();
    auto errors = session.subscribe_errors();
    session.start();
    Shown before = left;
    for (const auto& phase : phases) {
      SCOPED_TRACE(phase.what);
      ASSERT_TRUE(tavmir_test_support::change_monitors(x, phase.change));
      const int64_t changed = tavmir_time::Time::now().value;
      // Pictures taken before the change may show it or the phase before; two taken after it
      // show it.
      int after = 0;
      for (auto end = std::chrono::steady_clock::now() + 5s; after < 2 && std::chrono::steady_clock::now() < end;) {
        auto packet = next_within(lane, 100ms);
        if (!packet) continue;
        const auto& frame = *std::get<CapturePacket::Video>(packet->value).sample;
        const Shown shown{pixel(frame, 160, 360), pixel(frame, 480, 360)};
        if (frame.time().value >= changed) {
          ASSERT_EQ(shown, phase.a) << "a picture after the change";
          ++after;
        } else {
          ASSERT_TRUE(shown == phase.a || shown == before) << testing::PrintToString(shown);
        }
      }
      ASSERT_EQ(after, 2);
      if (phase.told) {
        auto error = next_within(errors, 5s);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->error->error().alternate_form(),
                  "The monitor A is gone: its pictures are black until it comes back");
      }
      EXPECT_FALSE(next_within(errors, 0ms).has_value()) << "told only when it goes";
      before = phase.a;
    }
    session.stop();
  };
  for (const auto& [what, phases] : sequences) {
    SCOPED_TRACE(what);
    run(phases);
  }
}

TEST_F(CaptureDesktop, AWindowKeepsItsFirstSizeAndItsCloseIsANormalEnd) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::Normal, "Captured window");
  // As a user would: once the window manager has taken it and it is listed.
  ASSERT_TRUE(wait_until([&] {
    auto sources = screen::enumerate_screens();
    return std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s->id() == std::to_string(w); });
  }));
  windows.set_color(w, 0x0000ff);
  windows.add_child(w, 10, 10, 20, 20, 0xffff00);
  CaptureOptions options;
  options.screens.push_back(screen_entry(window_source(w, "Captured window")));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  session.start();
  auto frame = frame_where(lane, [](const auto& f) { return pixel(f, 0, 0) == kBlue; });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 200u);
  EXPECT_EQ(frame->height(), 150u);
  EXPECT_EQ(pixel(*frame, 15, 15), kYellow);
  EXPECT_EQ(pixel(*frame, 199, 149), kBlue);

  windows.set_geometry(w, 50, 50, 100, 80);  // shrunk: padded with black
  frame = frame_where(lane, [](const auto& f) { return pixel(f, 150, 100) == kBlack; });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 200u);
  EXPECT_EQ(pixel(*frame, 50, 50), kBlue);
  windows.set_geometry(w, 50, 50, 400, 300);  // grown: cut
  frame = frame_where(lane, [](const auto& f) { return pixel(f, 199, 149) == kBlue; });
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->height(), 150u);

  windows.close(w);
  EXPECT_TRUE(wait_until([] {
    auto lines = tavmir_test_log::sink().take("tavmir_capture::windows::capture::screen::session");
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& l) { return l.message == "The window of Captured window was closed"; });
  }));
  EXPECT_FALSE(next_within(errors, 200ms).has_value());
}

TEST_F(CaptureDesktop, StartStopAndReleaseRules) {
  auto screen = display();
  {
    // Nobody on the lane: the first frame ends the capture with an error.
    CaptureOptions options;
    options.screens.push_back(screen_entry(screen, ScreenCaptureRegion{0, 0, 64, 64}));
    CaptureSession session(std::move(options));
    auto errors = session.subscribe_errors();
    session.start();
    auto error = next_within(errors, 5s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(std::string(error->error->what()), "Error capturing screen " + screen->name());
    EXPECT_EQ(error->source, screen);
    EXPECT_TRUE(error->ended);
  }
  {
    // A stop before the start is ignored; a later start captures.
    CaptureOptions options;
    options.screens.push_back(screen_entry(screen, ScreenCaptureRegion{0, 0, 64, 64}));
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_low_priority();
    session.stop();
    session.start();
    EXPECT_TRUE(next_within(lane, 5s).has_value());
  }
  EXPECT_TRUE(wait_until([] { return !thread_running("screen-capture-"); }));
  std::string scope;
  {
    // The whole display, then released: the server goes on, and the pool's objects go with
    // the release (its thread has let go of the pool by then), before a process that ends
    // right after it could leave them behind.
    CaptureOptions options;
    options.screens.push_back(screen_entry(screen));
    CaptureSession session(std::move(options));
    scope = session.pool_scope();
    auto lane = session.subscribe_low_priority();
    session.start();
    auto frame = next_within(lane, 5s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(std::get<CapturePacket::Video>(frame->value).sample->width(), 1280u);
    EXPECT_FALSE(tavmir_test_support::objects_of(scope).empty());
  }
  EXPECT_EQ(tavmir_test_support::objects_of(scope), std::vector<std::string>{});
  EXPECT_TRUE(wait_until([] { return !thread_running("screen-capture-"); }));
  EXPECT_EQ(screen::display_unavailable(), std::nullopt);
  {
    // Released before its start, the thread still ends.
    CaptureOptions options;
    options.screens.push_back(screen_entry(screen));
    CaptureSession session(std::move(options));
    EXPECT_TRUE(wait_until([] { return thread_running("screen-capture-") && thread_running("cursor-capture"); }));
  }
  EXPECT_TRUE(wait_until([] { return !thread_running("screen-capture-") && !thread_running("cursor-capture"); }));
}

TEST_F(CaptureDesktop, CursorEventsOverTheCapturedAreas) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Over");
  windows.set_geometry(w, 300, 300, 100, 100);
  CaptureOptions options;
  options.screens.push_back(screen_entry(window_source(w, "Over")));
  options.screens.push_back(screen_entry(display(), ScreenCaptureRegion{0, 0, 640, 600}));
  CaptureSession session(std::move(options));
  auto extras = session.subscribe_extras();
  auto lane = session.subscribe_low_priority();
  ASSERT_TRUE(tavmir_test_support::xdotool({"mousemove", "10", "10"}));
  session.start();

  // A second of moves: at most one event per 30 ms.
  int moves = 0;
  auto end = std::chrono::steady_clock::now() + 1s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    tavmir_test_support::xdotool({"mousemove_relative", "--", i % 2 ? "3" : "-3", "2"});
  }
  while (auto e = next_within(extras, 300ms)) moves += e->kind == 2;
  EXPECT_GE(moves, 1);
  EXPECT_LE(moves, 34);

  // Over the window, which is listed first: a left click presses and releases there.
  ASSERT_TRUE(tavmir_test_support::xdotool({"mousemove", "310", "320"}));
  while (next_within(extras, 100ms)) {
  }
  ASSERT_TRUE(tavmir_test_support::xdotool({"click", "1"}));
  auto press = next_within(extras, 5s);
  auto release = next_within(extras, 5s);
  ASSERT_TRUE(press && release);
  EXPECT_EQ(press->kind, 0);
  EXPECT_EQ(release->kind, 1);
  EXPECT_EQ(press->source->id(), std::to_string(w));
  EXPECT_FLOAT_EQ(press->x, 10);
  EXPECT_FLOAT_EQ(press->y, 20);
  EXPECT_FLOAT_EQ(press->width, 100);
  EXPECT_EQ(press->shape, 0);

  // The middle button and the wheel give nothing; the area's far edge is inside.
  ASSERT_TRUE(tavmir_test_support::xdotool({"click", "2"}));
  ASSERT_TRUE(tavmir_test_support::xdotool({"click", "4"}));
  EXPECT_FALSE(next_within(extras, 300ms).has_value());
  ASSERT_TRUE(tavmir_test_support::xdotool({"mousemove", "640", "600"}));
  while (next_within(extras, 100ms)) {
  }
  ASSERT_TRUE(tavmir_test_support::xdotool({"click", "3"}));
  auto edge = next_within(extras, 5s);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->source->kind(), SourceKind::display());
  EXPECT_FLOAT_EQ(edge->x, 640);
  EXPECT_FLOAT_EQ(edge->y, 600);
  session.stop();
  tavmir_test_support::xdotool({"key", "Escape"});  // the window manager's root menu
}

// However the pointer is moved (an absolute move through XTest, as remote desktops and
// xdotool make it, a relative one, a program's warp), each move reaches the track with the
// place it came to and the time it was taken; a pointer that stays adds nothing.
TEST_F(CaptureDesktop, EveryMoveOfThePointerWhateverMovedIt) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  ASSERT_TRUE(tavmir_test_support::xdotool({"mousemove", "100", "100"}));
  CaptureOptions options;
  options.screens.push_back(screen_entry(display()));
  CaptureSession session(std::move(options));
  auto extras = session.subscribe_extras();
  auto lane = session.subscribe_low_priority();
  session.start();
  while (next_within(extras, 200ms)) {
  }
  EXPECT_FALSE(next_within(extras, 300ms).has_value()) << "a pointer at rest";

  // Each move goes to (x, y), (dx, dy) from where the pointer was.
  const struct {
    const char* how;
    std::function<void(int x, int y, int dx, int dy)> move;
  } cases[] = {
      {"absolute XTest",
       [](int x, int y, int, int) {
         EXPECT_TRUE(tavmir_test_support::xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
       }},
      {"relative XTest",
       [](int, int, int dx, int dy) {
         EXPECT_TRUE(
             tavmir_test_support::xdotool({"mousemove_relative", "--", std::to_string(dx), std::to_string(dy)}));
       }},
      {"warp",
       [c, root](int x, int y, int, int) {
         xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
         xcb_flush(c);
       }},
  };
  int x = 100, y = 100;
  for (const auto& how : cases) {
    for (int i = 0; i < 4; ++i) {
      const int to_x = x + 37, to_y = 200 + 10 * i;
      const int64_t before = tavmir_time::Time::now().value;
      how.move(to_x, to_y, to_x - x, to_y - y);
      x = to_x;
      y = to_y;
      auto moved = next_within(extras, 5s);
      ASSERT_TRUE(moved.has_value()) << how.how << " " << i;
      EXPECT_EQ(moved->kind, 2) << how.how;
      EXPECT_FLOAT_EQ(moved->x, static_cast<float>(x)) << how.how;
      EXPECT_FLOAT_EQ(moved->y, static_cast<float>(y)) << how.how;
      EXPECT_GE(moved->time.value, before) << how.how;
      EXPECT_LE(moved->time.value, tavmir_time::Time::now().value) << how.how;
      // Nothing more of that move.
      EXPECT_FALSE(next_within(extras, 100ms).has_value()) << how.how;
    }
  }
  xcb_disconnect(c);
}

TEST_F(CaptureDesktop, TheCursorsShapeAndImage) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Shaped");
  windows.set_geometry(w, 500, 100, 100, 100);
  windows.set_color(w, 0x00ff00);
  // A cursor of the core font named "hand2" through XFixes, shown over that window.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_glyph_cursor(c, cursor, font, font, 60, 61, 0, 0, 0, 0xffff, 0xffff, 0xffff);  // XC_hand2
  xcb_xfixes_set_cursor_name(c, cursor, 5, "hand2");
  xcb_change_window_attributes(c, w, XCB_CW_CURSOR, &cursor);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  CaptureOptions options;
  ScreenCaptureConfig entry = screen_entry(display(), ScreenCaptureRegion{500, 100, 100, 100});
  entry.capture_cursor = true;
  options.screens.push_back(entry);
  CaptureSession session(std::move(options));
  auto extras = session.subscribe_extras();
  auto lane = session.subscribe_low_priority();
  session.start();
  ASSERT_TRUE(tavmir_test_support::xdotool({"mousemove", "550", "150"}));
  while (next_within(extras, 100ms)) {
  }
  ASSERT_TRUE(tavmir_test_support::xdotool({"click", "1"}));
  auto press = next_within(extras, 5s);
  ASSERT_TRUE(press.has_value());
  EXPECT_EQ(press->shape, 4);
  // Kept in the frames: the hand is drawn over the green at the pointer.
  auto frame = frame_where(lane, [](const auto& f) {
    for (uint32_t y = 40; y < 60; ++y) {
      for (uint32_t x = 40; x < 60; ++x) {
        if (pixel(f, x, y) != kGreen) return true;
      }
    }
    return false;
  });
  EXPECT_NE(frame, nullptr);
  EXPECT_EQ(pixel(*frame_where(lane, [](const auto&) { return true; }), 5, 5), kGreen);
  xcb_disconnect(c);
}

TEST_F(CaptureDesktop, MicrophoneBlocksOfASineSource) {
  int module = pulse_->load_module("module-sine-source source_name=tavmir_sine rate=48000 frequency=440");
  auto mic = std::make_shared<const microphone::NativeMicrophoneSource>(
      "tavmir_sine", "Sine", std::vector<microphone::SupportedConfig>{{1, 48000}});
  const std::string mic_target = "tavmir_capture::windows::capture::microphone::session";
  tavmir_test_log::sink().take(mic_target);
  {
    // Stopped before its start: nothing is published.
    CaptureOptions options;
    options.microphones.push_back({mic, false});
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_high_priority();
    session.stop();
    // The thread ends at the stop; a start then finds it gone ("sending on a closed channel").
    EXPECT_TRUE(wait_until([&] {
      try {
        session.start();
        return false;
      } catch (const CaptureError& e) {
        return std::string(e.what()) == "sending on a closed channel";
      }
    }));
    EXPECT_FALSE(next_within(lane, 300ms).has_value());
  }
  // Released after its stop, with its thread gone: an ordinary end, nothing to tell.
  for (const auto& line : tavmir_test_log::sink().take(mic_target)) {
    EXPECT_GT(line.level, tavmir_log::Level::Warn) << line.message;
  }
  CaptureOptions options;
  options.microphones.push_back({mic, false});
  options.high_priority_capacity = 256;  // the source hands over two seconds at once: 100 blocks
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_high_priority();
  auto errors = session.subscribe_errors();
  session.start();
  float peak = 0;
  std::vector<std::pair<int64_t, int64_t>> stamps;  // time, duration
  while (stamps.size() < 30) {
    auto packet = next_within(lane, 5s);
    ASSERT_TRUE(packet.has_value());
    const int64_t received = tavmir_time::Time::now().value;
    auto block = std::get<CapturePacket::Audio>(packet->value).sample;
    // Captured before it arrived, even inside the source's bursts of two seconds (the
    // first of them too).
    EXPECT_LE(block->time().value + static_cast<int64_t>(block->samples() * 1'000'000'000 / 48000),
              received + 20'000'000)
        << stamps.size();
    EXPECT_EQ(block->sample_rate(), 48000u);
    // Blocks of 20 ms, whatever the server hands over (this source: seconds at once).
    EXPECT_EQ(block->samples(), 960u);
    ASSERT_TRUE(block->data()->shared_ref().has_value());
    peak = std::max(peak, block->peak());
    stamps.emplace_back(block->time().value, static_cast<int64_t>(block->samples() * 1'000'000'000 / 48000));
  }
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
  const auto now = tavmir_time::Time::now().value;
  EXPECT_LT(stamps.back().first, now);
  EXPECT_GT(stamps.back().first, now - 3'000'000'000);
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_NEAR(stamps[i].first - stamps[i - 1].first, stamps[i - 1].second, 2'000'000) << i;
  }

  pulse_->unload_module(module);
  std::optional<CaptureErrorPacket> error;
  while (!error) {
    error = next_within(errors, 5s);
    if (!error) break;
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->source, mic);
}

// A tone played into the test sink from a known instant is stamped from about that instant
// by a capture of the sink's monitor. The tone starts between the player's start and its
// first write on a connected stream: the stamp may not lie before the one nor long after the
// other (a slow start or connect under load lies between the two).
TEST_F(CaptureDesktop, MicrophoneStampsOfAToneStartedAtAKnownTime) {
  auto mic = std::make_shared<const microphone::NativeMicrophoneSource>(
      tavmir_test_support::PrivatePulse::monitor_source(), "Monitor",
      std::vector<microphone::SupportedConfig>{{1, 48000}});
  std::vector<float> tone(48000 / 2);  // half a second at 440 Hz
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000));
  }

  CaptureOptions options;
  options.microphones.push_back({mic, false});
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_high_priority();
  session.start();
  // The monitor gives silence first: the count runs before the tone starts.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(next_within(lane, 5s).has_value());
  const int64_t asked = tavmir_time::Time::now().value;
  std::chrono::steady_clock::time_point first_write;
  std::string play_failure;
  std::thread player([&] {
    try {
      first_write = tavmir_test_support::play_into_sink(tone);
    } catch (const std::exception& e) {
      play_failure = e.what();
    }
  });
  std::optional<int64_t> heard;
  for (auto end = std::chrono::steady_clock::now() + 5s; !heard && std::chrono::steady_clock::now() < end;) {
    auto packet = next_within(lane, 1s);
    if (!packet) continue;
    auto block = std::get<CapturePacket::Audio>(packet->value).sample;
    const auto values = block->data()->samples();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::fabs(values[i]) > 0.1f) {
        heard = block->time().value + static_cast<int64_t>(i * 1'000'000'000 / 48000);
        break;
      }
    }
  }
  player.join();
  ASSERT_EQ(play_failure, "");
  ASSERT_TRUE(heard.has_value());
  // All on the monotonic clock. The stamp may run a little early: the server's transport
  // time in its measurement is an estimate, long under load.
  const int64_t played_from =
      std::chrono::duration_cast<std::chrono::nanoseconds>(first_write.time_since_epoch()).count();
  EXPECT_GE(*heard, asked - 20'000'000) << (*heard - asked) / 1e6 << " ms";
  EXPECT_LT(*heard, played_from + 300'000'000) << (*heard - played_from) / 1e6 << " ms";
}

// A capturing process stopped for two seconds (SIGSTOP, then SIGCONT) loses what the sound
// server could not keep for it meanwhile (its queue of 4 MiB holds about a second of this
// format, stereo at 384 kHz). The count of frames must not run on from before the stall:
// the blocks after it are stamped where they were captured, at once.
TEST_F(CaptureDesktop, AfterAStallOfItsProcessTheMicrophonesStampsAreTheCapturesAgain) {
  constexpr int64_t kRate = 384000;
  struct Block {
    int64_t end, received;
  };
  auto blocks_of = [](const std::string& out) {
    std::vector<Block> blocks;
    std::istringstream lines(out);
    for (int64_t stamp = 0, frames = 0, received = 0; lines >> stamp >> frames >> received;) {
      blocks.push_back({stamp + frames * 1'000'000'000 / kRate, received});
    }
    return blocks;
  };
  tavmir_test_support::Child capture({TAVMIR_CAPTURE_MICROPHONE_STAMPS,
                                      tavmir_test_support::PrivatePulse::monitor_source(), "2", std::to_string(kRate)});
  ASSERT_TRUE(capture.wait_until([&](const std::string& out, const std::string&) { return blocks_of(out).size() >= 50; }))
      << capture.err();
  capture.kill(SIGSTOP);
  std::this_thread::sleep_for(2s);
  const int64_t continued = tavmir_time::Time::now().value;
  capture.kill(SIGCONT);
  ASSERT_TRUE(capture.wait_until([&](const std::string& out, const std::string&) {
    const auto blocks = blocks_of(out);
    return !blocks.empty() && blocks.back().received > continued + 1'000'000'000;
  })) << capture.err();
  capture.kill(SIGKILL);
  capture.wait();
  // Never stamped later than it came; once the sound the server kept has been read, each
  // block comes as it is captured.
  int64_t ahead = INT64_MIN, behind = 0;
  std::size_t after = 0;
  for (const Block& block : blocks_of(capture.out())) {
    ahead = std::max(ahead, block.end - block.received);
    if (block.received > continued + 500'000'000) {
      ++after;
      behind = std::max(behind, block.received - block.end);
    }
  }
  EXPECT_LE(ahead, 20'000'000);
  EXPECT_GT(after, 10u);
  EXPECT_LT(behind, 100'000'000) << behind / 1e6 << " ms behind";
}

// A sound server hands over fragments of any length (a monitor played in real time at 20 ms
// of latency: a few frames to a few milliseconds). The test feeds a pipe source itself, in
// pieces of every length from one frame up, so that what comes does not hang on the
// machine's speed: no fragment is lost (the server's queue holds seconds, the feed stays a
// tenth of a second ahead of what came), and every frame fed must come, in blocks of 20 ms.
// The pool keeps the few buffers the blocks in flight need, whatever the sizes: the main
// process opens every one. The feed goes no faster than real time, as the server's would
// (the pool's delay before a buffer is reused is real time); slower only frees more.
TEST_F(CaptureDesktop, FragmentsOfEveryLengthComeInBlocksOf20MsFromAFewBuffers) {
  constexpr std::size_t kBlock = 882;         // 20 ms at 44.1 kHz
  constexpr std::size_t kBlocks = 200;        // 4 s
  constexpr std::size_t kStepFrames = 4410;   // fed at a time: 100 ms
  constexpr std::size_t kLongestPiece = 300;  // frames
  tavmir_test_support::TempDir dir;
  const std::string fifo = (dir.path() / "fed").string();
  const int module = pulse_->load_module("module-pipe-source source_name=tavmir_fed file=" + fifo +
                                         " format=float32le rate=44100 channels=2");
  struct Unload {
    int module;
    ~Unload() { pulse_->unload_module(module); }
  } unload{module};
  const int fed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fed, 0) << std::strerror(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fed{fed};

  auto mic = std::make_shared<const microphone::NativeMicrophoneSource>(
      "tavmir_fed", "Fed", std::vector<microphone::SupportedConfig>{{2, 44100}});
  CaptureOptions options;
  options.microphones.push_back({mic, false});
  options.pool_delay_ms = 100;  // the recording service's
  options.high_priority_capacity = 64;
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_high_priority();
  session.start();
  tavmir_shared_pool::ConsumerPool consumer;
  std::size_t frames_fed = 0, piece = 0, blocks = 0, most_buffers = 0, other_lengths = 0;
  std::vector<float> values;
  while (frames_fed < kBlocks * kBlock) {
    const auto step_start = std::chrono::steady_clock::now();
    // Pieces of 1, 2, 3, ... frames, over and over.
    for (std::size_t step = 0; step < kStepFrames && frames_fed < kBlocks * kBlock;) {
      const std::size_t n = std::min({piece % kLongestPiece + 1, kStepFrames - step, kBlocks * kBlock - frames_fed});
      ++piece;
      values.resize(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(frames_fed + i) / 44100;
        values[2 * i] = values[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * t));
      }
      const auto* bytes = reinterpret_cast<const char*>(values.data());
      for (std::size_t done = 0; done < values.size() * sizeof(float);) {
        const ssize_t wrote = ::write(fed, bytes + done, values.size() * sizeof(float) - done);
        ASSERT_GT(wrote, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(wrote);
      }
      frames_fed += n;
      step += n;
    }
    // Every whole block of what was fed, read as the main process does.
    while (blocks < frames_fed / kBlock) {
      auto packet = next_within(lane, 10s);
      ASSERT_TRUE(packet.has_value()) << blocks << " blocks of " << frames_fed << " frames fed";
      const auto block = std::get<CapturePacket::Audio>(packet->value).sample;
      if (block->samples() != kBlock) ++other_lengths;
      ++blocks;
      auto opened = tavmir_sample::AudioSamplePacket::from_sample(*block).into_sample(consumer);
      EXPECT_EQ(opened->samples(), block->samples());
      if (blocks % 25 == 0) {
        most_buffers = std::max(most_buffers, tavmir_test_support::objects_of(session.pool_scope()).size());
        consumer.collect_garbage();
      }
    }
    std::this_thread::sleep_until(step_start + 100ms);
  }
  EXPECT_EQ(blocks, kBlocks);
  EXPECT_EQ(other_lengths, 0u);
  EXPECT_LE(most_buffers, 20u) << "buffers for " << blocks << " blocks";
}

// A process that has reached its limit of descriptors cannot make a buffer for every block: a
// microphone leaves those blocks out and goes on, it does not end.
TEST_F(CaptureDesktop, AMicrophoneThatCannotHaveABufferLeavesTheBlockOutAndGoesOn) {
#ifdef TAVMIR_ADDRESS_SANITIZER
  GTEST_SKIP() << "UBSan's checks need descriptors of their own: this test runs in the plain build";
#endif
  pulse_->load_module("module-sine-source source_name=tavmir_sine rate=48000 frequency=440");
  tavmir_test_support::Child capture({TAVMIR_CAPTURE_MICROPHONE_STAMPS, "tavmir_sine", "1", "48000", "20"});
  // The blocks printed since the limit came (the pool's failures print lines of their own).
  auto blocks = [](const std::string& out) {
    std::vector<std::pair<int64_t, int64_t>> found;  // stamp, end
    const auto from = out.find("limited\n");
    if (from == std::string::npos) return found;
    std::istringstream lines(out.substr(from + 8));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      int64_t stamp = 0, frames = 0, received = 0;
      if (fields >> stamp >> frames >> received) found.emplace_back(stamp, stamp + frames * 1'000'000'000 / 48000);
    }
    return found;
  };
  // The helper's pool gives a block's buffer again only three seconds after it came back:
  // three seconds of blocks need far more than twenty new buffers, however fast it reads.
  const bool went_on = capture.wait_until(
      [&](const std::string& out, const std::string&) {
        const auto found = blocks(out);
        for (std::size_t i = 1; i < found.size(); ++i) {
          if (found[i].first > found[i - 1].second + 1'000'000 && found.size() >= i + 20) return true;
        }
        return false;
      },
      30s);
  // Some were left out (the stamps leave a gap) and the blocks went on after them.
  const auto found = blocks(capture.out());
  int64_t widest = 0;
  for (std::size_t i = 1; i < found.size(); ++i) widest = std::max(widest, found[i].first - found[i - 1].second);
  EXPECT_TRUE(went_on) << found.size() << " blocks since the limit, the widest gap " << widest << " ns; "
                       << capture.err();
  EXPECT_TRUE(::kill(capture.pid(), 0) == 0 && capture.err().empty()) << capture.err();
  capture.kill(SIGKILL);
  capture.wait();
}

// A window in the screen's corner that each call paints another colour: a change for the
// screen's next picture.
struct RepaintedWindow {
  TestWindows windows{TEST_WINDOWS};
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Painted");
  uint32_t paints = 0;
  RepaintedWindow() { windows.set_geometry(w, 0, 0, 200, 150); }
  void operator()() { windows.set_color(w, ++paints % 2 ? 0xff0000 : 0x0000ff); }
};

// A session of one 1280x720 screen whose frames may hold four buffers, handed out again at once.
CaptureOptions four_frames(ScreenCaptureConfig screen) {
  CaptureOptions options;
  options.pool_delay_ms = 0;
  options.screen_budget_bytes = 4 * tavmir_shared_pool::size_class(1280 * 720 * 4);
  options.low_priority_capacity = 16;
  options.screens.push_back(std::move(screen));
  return options;
}

// A screen whose frames nobody lets go (an encoder that takes nothing) holds its budget and
// no more: it leaves the next pictures out, tells the errors channel once a few seconds of
// them were left out, and when its frames go, it takes the screen as it is then, at a tick
// of its pace; the stretch is logged once, with its length, a second after its end.
TEST_F(CaptureDesktop, AScreenWhoseFramesHoldTheBudgetLeavesTheNextPicturesOut) {
  RepaintedWindow repaint;
  CaptureOptions options = four_frames(screen_entry(display()));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  session.start();
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> held;
  std::optional<CaptureErrorPacket> told;
  for (auto end = std::chrono::steady_clock::now() + 20s; !told && std::chrono::steady_clock::now() < end;) {
    if (auto packet = lane.try_recv()) {  // a lag would throw and fail the test
      held.push_back(std::get<CapturePacket::Video>(packet->value).sample);
      repaint();
    }
    told = errors.try_recv();
    if (!told) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(told) << held.size() << " frames";
  EXPECT_TRUE(told->error->error().text().starts_with("Leaving out pictures of screen ")) << told->error->error().text();
  EXPECT_FALSE(told->ended) << "the screen goes on";
  EXPECT_GT(session.pictures_left_out(display()->id()), 0u);
  EXPECT_EQ(session.pictures_left_out("another"), 0u);
  while (auto packet = lane.try_recv()) held.push_back(std::get<CapturePacket::Video>(packet->value).sample);
  EXPECT_EQ(held.size(), 4u);
  const int64_t first = held.front()->time().value, last = held.back()->time().value;
  held.clear();

  // Let go as they come: the next picture is the screen as it is now, at a tick of the pace.
  auto next = frame_where(lane, [](const auto&) { return true; });
  ASSERT_NE(next, nullptr);
  EXPECT_GE(next->time().value - last, 3'000'000'000);
  const int64_t period = 1'000'000'000 / 60, offset = (next->time().value - first) % period;
  EXPECT_TRUE(offset < 1'000'000 || offset > period - 1'000'000) << offset << " ns off the pace";
  const int64_t after = next->time().value;
  next.reset();
  std::vector<tavmir_test_log::Line> lines;
  auto left_out = [&] {
    for (auto& line : tavmir_test_log::sink().take("tavmir_capture::windows::capture::screen::session")) {
      if (line.message.starts_with("Left out ")) lines.push_back(line);
    }
    return !lines.empty();
  };
  auto kept = frame_where(lane, [&](const auto& f) {
    repaint();
    return f.time().value - after > 1'100'000'000 && left_out();
  }, 10s);
  EXPECT_NE(kept, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& message = lines[0].message;
  const auto in = message.rfind(" in ");
  ASSERT_NE(in, std::string::npos) << message;
  EXPECT_GE(std::stod(message.substr(in + 4)), 3.0) << message;
  EXPECT_TRUE(lines[0].message.ends_with(" s: its frames held their budget")) << lines[0].message;
  session.stop();
}

// A session whose bound cannot hold a screen's minimum of frames (two 8K screens on a small
// machine): the screen says so once on the errors channel and goes on with the room it has;
// and while its backlog says its pictures would wait too long, it leaves them out.
TEST_F(CaptureDesktop, AScreenWhoseMinimumDoesNotFitInTheSessionsBoundSaysSo) {
  CaptureOptions options;
  options.pool_delay_ms = 0;
  const uint64_t frame = tavmir_shared_pool::size_class(1280 * 720 * 4);
  options.session_budget_bytes = 2 * frame;
  options.minimum_budget_frames = 4;
  options.screens.push_back(screen_entry(display()));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  session.start();
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> held;  // nothing let go
  std::optional<CaptureErrorPacket> told;
  for (auto end = std::chrono::steady_clock::now() + 20s; !told && std::chrono::steady_clock::now() < end;) {
    if (auto packet = lane.try_recv()) held.push_back(std::get<CapturePacket::Video>(packet->value).sample);
    told = errors.try_recv();
    if (!told) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(told) << held.size() << " frames";
  EXPECT_EQ(told->source->id(), display()->id());
  const double mib = static_cast<double>(frame) / (1 << 20);
  EXPECT_EQ(told->error->error().text(),
            fmt::format("Leaving out pictures of screen {}: its 4 frames of {:.0f} MiB do not fit beside the other "
                        "sources' 0 MiB in the {:.0f} MiB that the session's frames may hold",
                        display()->name(), mib, 2 * mib));
  EXPECT_TRUE(is_leaving_out_pictures(told->error->error().text()));
  while (auto packet = lane.try_recv()) held.push_back(std::get<CapturePacket::Video>(packet->value).sample);
  EXPECT_EQ(held.size(), 2u);
  held.pop_back();  // room for one again: the screen goes on
  EXPECT_NE(frame_where(lane, [](const auto&) { return true; }), nullptr);
  EXPECT_FALSE(errors.try_recv());  // told once

  // While its pictures would wait too long where they go, the screen leaves them out.
  held.clear();
  session.set_backlog(display()->id(), [] { return true; });
  const auto left_out = session.pictures_left_out(display()->id());
  while (next_within(lane, 100ms)) {
  }
  EXPECT_EQ(frame_where(lane, [](const auto&) { return true; }, 1200ms), nullptr);
  EXPECT_GT(session.pictures_left_out(display()->id()), left_out);
  session.set_backlog(display()->id(), {});
  EXPECT_NE(frame_where(lane, [](const auto&) { return true; }), nullptr);
  session.stop();
}

// A screen that the memory leaves out at the start is not captured, its cursor alone
// followed; captured again it delivers, left out again it ends and its frames go, and the
// session goes on.
TEST_F(CaptureDesktop, AScreenLeftOutForMemoryIsCapturedAgainAndLeftOutAgain) {
  CaptureOptions options;
  options.pool_delay_ms = 0;
  options.session_budget_bytes = 8 * tavmir_shared_pool::size_class(1280 * 720 * 4);
  options.screens_left_out.push_back(screen_entry(display()));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  EXPECT_FALSE(next_within(lane, 300ms));
  session.capture_again(screen_entry(display()));
  EXPECT_NE(frame_where(lane, [](const auto&) { return true; }), nullptr);
  session.leave_out(display()->id());
  while (next_within(lane, 300ms)) {
  }
  EXPECT_EQ(session.frames_held(), 0u);
  session.capture_again(screen_entry(display()));
  EXPECT_NE(frame_where(lane, [](const auto&) { return true; }), nullptr);
  session.stop();
}

// A screen's frames stay in the session's pool, each with its segment attached, while the
// capture lasts, however long they wait unused (past the pool's idle time, after which it
// gives back any other buffer); a smaller session bound gives back those past it, their
// segments with them, and the session's end leaves none attached.
TEST_F(CaptureDesktop, AScreensFramesStayAttachedUntilItsBoundIsMadeSmaller) {
  RepaintedWindow repaint;
  CaptureOptions options = four_frames(screen_entry(display()));
  const uint64_t frame = tavmir_shared_pool::size_class(1280 * 720 * 4);
  const uint64_t kept_before = frame_segments_kept();
  {
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_low_priority();
    session.start();
    std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> held;
    while (held.size() < 4) {
      auto painted = frame_where(lane, [&](const auto&) {
        repaint();
        return true;
      }, 10s);
      ASSERT_NE(painted, nullptr);
      held.push_back(std::move(painted));
    }
    const int64_t since = held.back()->time().value;
    held.clear();
    const auto made = detail::segment_counts();
    const std::size_t buffers = tavmir_test_support::objects_of(session.pool_scope()).size();
    EXPECT_GE(buffers, 4u);
    // A still screen: a picture every half second, each in the first frame free.
    ASSERT_NE(frame_where(lane, [&](const auto& f) { return f.time().value - since > 4'000'000'000; }, 15s),
              nullptr);
    const auto still = detail::segment_counts();
    EXPECT_EQ(still.frame_attached, made.frame_attached) << "none attached again";
    EXPECT_EQ(still.frame_detached, made.frame_detached) << "none let go";
    EXPECT_EQ(tavmir_test_support::objects_of(session.pool_scope()).size(), buffers);
    EXPECT_GE(frame_segments_kept() - kept_before, 4u);

    session.set_frames_budget(2 * frame, 2);
    EXPECT_TRUE(wait_until([&] {
      while (next_within(lane, 0ms)) {
      }
      return tavmir_test_support::objects_of(session.pool_scope()).size() == 2 &&
             frame_segments_kept() - kept_before == 2;
    }, 10s)) << frame_segments_kept() - kept_before << " segments";
    session.stop();
  }
  EXPECT_EQ(frame_segments_kept(), kept_before);
}

// The session's pool delays only the frames sent elsewhere: a screen whose frames go as they
// come keeps taking pictures from two frames' room and two buffers, though the pool's delay
// outlasts the test; a frame previewed keeps its room for the delay, and two fill it.
TEST_F(CaptureDesktop, AScreensFramesSentNowhereElseAreHandedOutAgainAtOnce) {
  RepaintedWindow repaint;
  CaptureOptions options;
  options.pool_delay_ms = 600'000;
  const uint64_t frame = tavmir_shared_pool::size_class(1280 * 720 * 4);
  options.screen_budget_bytes = 2 * frame;
  options.screens.push_back(screen_entry(display()));
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  session.start();
  auto next = [&] {
    return frame_where(lane, [&](const auto&) {
      repaint();
      return true;
    }, 10s);
  };
  for (int i = 0; i < 6; ++i) ASSERT_NE(next(), nullptr) << "after " << i << " frames let go";
  EXPECT_LE(tavmir_test_support::objects_of(session.pool_scope()).size(), 2u);

  // Previews that the main process opens after their frames went.
  tavmir_shared_pool::ConsumerPool consumer;
  for (int i = 0; i < 2; ++i) {
    auto previewed = next();
    ASSERT_NE(previewed, nullptr) << "after " << i << " previews";
    auto packet = tavmir_sample::VideoSamplePacket::from_sample(*previewed);
    previewed.reset();
    auto opened = std::move(packet).into_sample(consumer);
    EXPECT_EQ(opened->width(), 1280u);
  }
  const std::string id = display()->id();
  const auto left_out = session.pictures_left_out(id);
  EXPECT_TRUE(wait_until([&] {
    while (next_within(lane, 0ms)) {
    }
    repaint();
    return session.pictures_left_out(id) > left_out;
  }, 10s));
  session.stop();
}

TEST_F(CaptureDesktop, SessionsAsAWhole) {
  {
    CaptureSession session{CaptureOptions{}};
    EXPECT_TRUE(wait_until([] { return thread_running("cursor-capture"); }));
    session.start();
    session.stop();
    EXPECT_TRUE(session.pool_scope().starts_with(
        "capture-" + std::string(tavmir_execution_scope::to_string(tavmir_execution_scope::current_execution_scope())) +
        "-"))
        << session.pool_scope();
  }
  // A window that went away between the listing and the opening ends its capture, told at
  // the start as its end; the microphone beside it records.
  {
    TestWindows windows(TEST_WINDOWS);
    uint32_t gone = windows.open(TestWindows::Kind::OverrideRedirect, "Gone");
    windows.close(gone);
    CaptureOptions options;
    options.screens.push_back(screen_entry(window_source(gone, "Gone")));
    options.microphones.push_back({std::make_shared<const microphone::NativeMicrophoneSource>(
                                       std::string(tavmir_test_support::PrivatePulse::kSource), "Mic",
                                       std::vector<microphone::SupportedConfig>{{1, 48000}}),
                                   false});
    CaptureSession session(std::move(options));
    auto errors = session.subscribe_errors();
    auto sound = session.subscribe_high_priority();
    session.start();
    auto error = next_within(errors, 5s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error->error().alternate_form(),
              "CreateForWindow failed: Window " + std::to_string(gone) + " is gone");
    EXPECT_EQ(error->source->id(), std::to_string(gone));
    EXPECT_TRUE(error->ended);
    EXPECT_TRUE(next_within(sound, 5s));
    session.stop();
  }
  // A camera that cannot be opened and a microphone that the sound server does not have end
  // alone, each told as its source's end at the start; the microphone beside them records.
  tavmir_test_support::TempDir dir;
  std::ofstream(dir / "video0") << "not a camera";
  auto microphone_of = [](const std::string& id) {
    return MicrophoneCaptureConfig{std::make_shared<const microphone::NativeMicrophoneSource>(
                                       id, "Mic " + id, std::vector<microphone::SupportedConfig>{{1, 48000}}),
                                   false};
  };
  CaptureOptions options;
  options.microphones.push_back(microphone_of("no_such_source"));
  options.microphones.push_back(microphone_of(std::string(tavmir_test_support::PrivatePulse::kSource)));
  options.cameras.push_back({std::make_shared<const camera::NativeCameraSource>(
                                 (dir / "video0").string(), "Cam", dir / "video0", std::vector<camera::NativeConfiguration>{}),
                             std::nullopt, std::nullopt});
  {
    CaptureSession session(std::move(options));
    auto errors = session.subscribe_errors();
    auto sound = session.subscribe_high_priority();
    session.start();
    std::map<std::string, std::string> ended;
    while (ended.size() < 2) {
      auto error = next_within(errors, 10s);
      ASSERT_TRUE(error) << ::testing::PrintToString(ended);
      EXPECT_TRUE(error->ended);
      ended[error->source->id()] = error->error->error().text();
    }
    EXPECT_EQ(ended[(dir / "video0").string()], "Failed to create camera from source: Cam");
    EXPECT_TRUE(ended.contains("no_such_source")) << ::testing::PrintToString(ended);
    auto block = next_within(sound, 5s);
    ASSERT_TRUE(block);
    EXPECT_EQ(std::get<CapturePacket::Audio>(block->value).source->id(), tavmir_test_support::PrivatePulse::kSource);
    session.stop();
  }
  EXPECT_TRUE(wait_until([] { return !thread_running("microphone-sess"); }));
}

TEST_F(CaptureDesktop, Screenshots) {
  TestWindows windows(TEST_WINDOWS);
  uint32_t w = windows.open(TestWindows::Kind::OverrideRedirect, "Shot");
  windows.set_geometry(w, 0, 0, 800, 600);
  windows.set_color(w, 0x0000ff);
  windows.add_child(w, 2, 2, 2, 2, 0xff0000);
  uint32_t wide = windows.open(TestWindows::Kind::OverrideRedirect, "Wide");
  windows.set_geometry(wide, 0, 650, 1000, 10);
  windows.set_color(wide, 0x0000ff);
  windows.add_child(wide, 997, 0, 1, 10, 0x00ff00);
  uint32_t gone = windows.open(TestWindows::Kind::OverrideRedirect, "Gone");
  auto gone_source = window_source(gone, "Gone");
  windows.close(gone);
  screenshot::set_process_dpi_awareness();

  auto shots = screenshot::take_screenshot({window_source(w, "Shot"), gone_source}, 2.0f);
  ASSERT_EQ(shots.size(), 1u);
  auto& half = *shots.at(std::to_string(w));
  EXPECT_EQ(half.width(), 400u);
  EXPECT_EQ(half.height(), 300u);
  EXPECT_EQ(half.data()->view()->planes()[0].bytes_per_row, 1600u);
  EXPECT_EQ(pixel(half, 1, 1), kRed);
  EXPECT_EQ(pixel(half, 0, 0), kBlue);
  EXPECT_EQ(half.time(), (tavmir_time::Time{0, 1}));
  EXPECT_FALSE(half.data()->shared_planes().has_value());
  auto lines = tavmir_test_log::sink().take("tavmir_capture::windows::screenshot");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("Failed to take screenshot for source '" + std::to_string(gone) + "': "))
      << lines[0].message;

  auto scaled = screenshot::take_screenshot({window_source(wide, "Wide"), display(), display()}, 1.5f);
  EXPECT_EQ(scaled.size(), 2u);  // the same display twice is one entry
  auto& narrow = *scaled.at(std::to_string(wide));
  EXPECT_EQ(narrow.width(), 666u);
  EXPECT_EQ(pixel(narrow, 665, 0), kGreen);
  EXPECT_EQ(pixel(narrow, 664, 0), kBlue);

  auto camera = std::make_shared<const camera::NativeCameraSource>("c", "Cam", "/dev/video0",
                                                                    std::vector<camera::NativeConfiguration>{});
  EXPECT_THROW(screenshot::take_screenshot({display(), camera}, 1.0f), tavmir::Error);
  EXPECT_TRUE(screenshot::take_screenshot({}, 2.0f).empty());
}

// Screens of 5-6-5, 5-5-5 and 10-10-10 pixels record their colours (each channel within 1 of
// what the server shows); a screen of a palette cannot be captured and says so at the start,
// as its source's end.
// Environment variables as they were before a test that sets them.
struct Restore {
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  explicit Restore(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Restore() {
    for (const auto& [name, value] : saved) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
};

TEST(CaptureDepth, ScreensOf16And30BitPixelsRecordTheirColours) {
  // The display and the runtime folder (where the pool keeps its locks) are the test's own.
  const Restore restore{"DISPLAY", "XDG_RUNTIME_DIR"};
  tavmir_test_support::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::vector<std::array<uint16_t, 3>> bars = {{0xbfbf, 0xbfbf, 0xbfbf}, {0xbfbf, 0xbfbf, 0}, {0, 0xbfbf, 0xbfbf},
                                                     {0, 0xbfbf, 0},           {0xbfbf, 0, 0xbfbf}, {0xbfbf, 0, 0},
                                                     {0, 0, 0xbfbf},           {0x1234, 0x8765, 0xfedc}};
  for (const std::string depth : {"16", "15", "30", "8"}) {
    SCOPED_TRACE("depth " + depth);
    tavmir_test_support::Xvfb xvfb("320x240x" + depth);
    if (!xvfb.display()) GTEST_SKIP() << xvfb.reason();
    xvfb.use();
    tavmir_test_support::ColourStripes stripes(*xvfb.display(), bars);
    SharedSource screen;
    for (auto& s : screen::enumerate_screens()) {
      if (s->kind() == SourceKind::display()) screen = s;
    }
    ASSERT_NE(screen, nullptr);
    CaptureOptions options;
    ScreenCaptureConfig entry;
    entry.source = screen;
    options.screens.push_back(entry);
    options.video_formats = {depth == "30" ? VideoSampleFormat::RGBA : VideoSampleFormat::BGRA};
    CaptureSession session(std::move(options));
    auto lane = session.subscribe_low_priority();
    auto errors = session.subscribe_errors();
    session.start();
    if (depth == "8") {
      auto error = next_within(errors, 5s);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->error->error().alternate_form(), "Unsupported X visual depth 8 for screen capture");
      EXPECT_TRUE(error->ended);
      continue;
    }
    ASSERT_EQ(stripes.shown.size(), bars.size());
    auto packet = next_within(lane, 5s);
    ASSERT_TRUE(packet);
    const auto& frame = *std::get<CapturePacket::Video>(packet->value).sample;
    EXPECT_EQ(frame.width(), 320u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      auto got = pixel(frame, static_cast<uint32_t>(i * 40 + 20), 120);
      if (depth == "30") std::swap(got[0], got[2]);  // taken as RGBA
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(got[channel], stripes.shown[i][channel], 1) << "stripe " << i << " channel " << channel;
      }
    }
    EXPECT_FALSE(next_within(errors, 0ms));
    session.stop();
  }
}

// A remote desktop whose viewer changes its layout (Xvnc and a viewer's SetDesktopSize): a
// display follows its screen where the server puts it, onto another output too, and is black
// only while nothing of it is on the screen; its going is told once, and it records again
// when it is back, on whichever output. Each layout's pictures at two known points: once one
// of them has come, no picture of the layout before follows.
TEST(CaptureVnc, ADisplayFollowsItsScreenThroughAViewersLayouts) {
  const Restore restore{"DISPLAY", "XDG_RUNTIME_DIR"};
  tavmir_test_support::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  tavmir_test_support::Xvnc xvnc(640, 240);
  if (!xvnc.display()) GTEST_SKIP() << xvnc.reason();
  const std::string x = *xvnc.display();
  ::setenv("DISPLAY", x.c_str(), 1);
  // Stripes of 160 pixels over the first 640 of the desktop, there whatever its width.
  tavmir_test_support::ColourStripes stripes(x, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_EQ(stripes.shown.size(), 4u);
  const auto red = colour(stripes.shown[0]), green = colour(stripes.shown[1]), blue = colour(stripes.shown[2]);
  tavmir_test_support::VncViewer viewer(xvnc.socket());
  ASSERT_TRUE(viewer.connected()) << viewer.reason();
  ASSERT_EQ(viewer.screens().size(), 1u);
  const uint32_t recorded = viewer.screens()[0].id;
  ASSERT_TRUE(viewer.set_layout(320, 240, {{recorded, 0, 0, 320, 240}})) << viewer.reason();
  SharedSource screen;
  for (auto& s : screen::enumerate_screens()) {
    if (s->id() == "VNC-0") screen = s;
  }
  ASSERT_NE(screen, nullptr);
  CaptureOptions options;
  ScreenCaptureConfig entry;
  entry.source = screen;
  options.screens.push_back(entry);
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  session.start();

  using tavmir_test_support::VncScreen;
  struct Phase {
    std::string what;
    uint16_t width;  // of the desktop
    std::vector<VncScreen> layout;
    std::array<Colour, 2> shown;   // at (80, 120) and (240, 120) of the 320x240 pictures
    std::optional<std::string> gone;  // the notice told
  };
  // The other screens are narrower than the recorded one: Xvnc moves the recorded screen onto
  // the output of one of them, which then shows a picture of another size than before.
  const std::vector<Phase> phases = {
      {"at the start on VNC-0", 0, {}, {red, green}, {}},
      {"a narrower screen added left of it", 480, {{5, 0, 0, 160, 240}, {recorded, 160, 0, 320, 240}}, {green, blue},
       {}},
      {"that one removed: back at 0,0, on VNC-1", 320, {{recorded, 0, 0, 320, 240}}, {red, green}, {}},
      {"a narrower screen added right of it", 480, {{recorded, 0, 0, 320, 240}, {6, 320, 0, 160, 240}}, {red, green},
       {}},
      {"it removed, the other one at 0,0", 160, {{6, 0, 0, 160, 240}}, {kBlack, kBlack},
       "The monitor VNC-1 is gone: its pictures are black until it comes back"},
      {"it back at 0,0, on VNC-0", 320, {{recorded, 0, 0, 320, 240}}, {red, green}, {}},
  };
  auto shows = [](const tavmir_sample::VideoSample& f, const Phase& p) {
    return pixel(f, 80, 120) == p.shown[0] && pixel(f, 240, 120) == p.shown[1];
  };
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const Phase& phase = phases[k];
    SCOPED_TRACE(phase.what);
    if (!phase.layout.empty()) {
      ASSERT_TRUE(viewer.set_layout(phase.width, 240, phase.layout)) << viewer.reason();
    }
    bool seen = false;
    for (auto end = std::chrono::steady_clock::now() + 5s; !seen && std::chrono::steady_clock::now() < end;) {
      auto packet = next_within(lane, 100ms);
      if (!packet) continue;
      const auto& frame = *std::get<CapturePacket::Video>(packet->value).sample;
      ASSERT_EQ(frame.width(), 320u);
      seen = shows(frame, phase);
      ASSERT_TRUE(seen || (k > 0 && shows(frame, phases[k - 1])))
          << "another place: " << testing::PrintToString(pixel(frame, 80, 120))
          << testing::PrintToString(pixel(frame, 240, 120));
    }
    ASSERT_TRUE(seen);
    if (phase.gone) {
      auto error = next_within(errors, 5s);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->error->error().alternate_form(), *phase.gone);
      EXPECT_EQ(error->source, screen);
      EXPECT_FALSE(error->ended) << "it may come back";
    } else {
      EXPECT_FALSE(next_within(errors, 0ms).has_value()) << "told only when it goes";
    }
  }
  session.stop();
}

// A viewer's own layouts: full screen over two monitors, back in a window, its window resized,
// full screen again, and a second viewer's window. The takes of the first screen (VNC-0) and
// of the second (VNC-1) each follow their screen; the second one's is black and says so while
// the viewer shows one screen, and records again once the viewer shows two.
TEST(CaptureVnc, TakesOfTheFirstAndTheSecondScreenThroughAViewersResizesAndFullScreens) {
  const Restore restore{"DISPLAY", "XDG_RUNTIME_DIR"};
  tavmir_test_support::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  tavmir_test_support::Xvnc xvnc(640, 240);
  if (!xvnc.display()) GTEST_SKIP() << xvnc.reason();
  const std::string x = *xvnc.display();
  ::setenv("DISPLAY", x.c_str(), 1);
  tavmir_test_support::ColourStripes stripes(x, {{0xffff, 0, 0}, {0, 0xffff, 0}, {0, 0, 0xffff}, {0xffff, 0xffff, 0}});
  ASSERT_EQ(stripes.shown.size(), 4u);  // 160 pixels each
  const auto red = colour(stripes.shown[0]), green = colour(stripes.shown[1]), blue = colour(stripes.shown[2]),
             yellow = colour(stripes.shown[3]);
  tavmir_test_support::VncViewer viewer(xvnc.socket());
  ASSERT_TRUE(viewer.connected()) << viewer.reason();
  ASSERT_EQ(viewer.screens().size(), 1u);
  const uint32_t first = viewer.screens()[0].id;
  ASSERT_TRUE(viewer.set_layout(640, 240, {{first, 0, 0, 320, 240}, {2, 320, 0, 320, 240}})) << viewer.reason();
  SharedSource one, two;
  for (auto& s : screen::enumerate_screens()) {
    if (s->id() == "VNC-0") one = s;
    if (s->id() == "VNC-1") two = s;
  }
  ASSERT_TRUE(one && two);
  CaptureOptions options;
  for (const auto& source : {one, two}) {
    ScreenCaptureConfig entry;
    entry.source = source;
    options.screens.push_back(entry);
  }
  CaptureSession session(std::move(options));
  auto lane = session.subscribe_low_priority();
  auto errors = session.subscribe_errors();
  session.start();

  std::optional<tavmir_test_support::VncViewer> second;
  using tavmir_test_support::VncScreen;
  using Shown = std::array<Colour, 2>;  // at (80, 120) and (240, 120) of the 320x240 pictures
  struct Phase {
    std::string what;
    bool second;     // the second viewer's layout
    uint16_t width;  // of the desktop
    std::vector<VncScreen> layout;
    Shown one, two;
    bool two_told;  // "The monitor VNC-1 is gone"
  };
  const Shown black{kBlack, kBlack};
  const TwoTakes takes{one, two, {"VNC-0", "VNC-1"}, {{{80, 120}, {240, 120}}}, 320};
  const std::vector<Phase> phases = {
      {"full screen over two monitors", false, 0, {}, {red, green}, {blue, yellow}, false},
      {"in a window again", false, 320, {{first, 0, 0, 320, 240}}, {red, green}, black, true},
      {"the window resized", false, 240, {{first, 0, 0, 240, 240}}, {red, kBlack}, black, false},
      {"full screen again", false, 640, {{first, 0, 0, 320, 240}, {3, 320, 0, 320, 240}}, {red, green},
       {blue, yellow}, false},
      {"a second viewer's window", true, 400, {{first, 0, 0, 400, 240}}, {red, green}, black, true},
      {"the second viewer full screen over two", true, 640, {{first, 0, 0, 320, 240}, {4, 320, 0, 160, 240}},
       {red, green}, {blue, kBlack}, false},
  };
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const Phase& phase = phases[k];
    SCOPED_TRACE(phase.what);
    if (phase.second && !second) {
      second.emplace(xvnc.socket());
      ASSERT_TRUE(second->connected()) << second->reason();
    }
    auto& by = phase.second ? *second : viewer;
    if (!phase.layout.empty()) { ASSERT_TRUE(by.set_layout(phase.width, 240, phase.layout)) << by.reason(); }
    const std::array<TwoTakes::Shown, 2> now{phase.one, phase.two};
    const std::array<TwoTakes::Shown, 2> before = k > 0 ? std::array{phases[k - 1].one, phases[k - 1].two} : now;
    expect_phase(lane, errors, takes, now, k > 0 ? &before : nullptr, phase.two_told);
    if (HasFatalFailure()) return;
  }
  session.stop();
}

}  // namespace capture_desktop_test

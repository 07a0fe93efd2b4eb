// The compositor in real windows under Xvfb (Mesa's software GL), at scale factor 2, with
// the drawn pixels read back. One Xvfb serves every case.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tavmir_base/sanitizers.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_window_host/gpu.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

// The LeakSanitizer runtime looks this hook up by its unmangled name, so it needs C linkage and
// has to stay outside the namespaces; a mangled copy would still compile but never be called.
extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir_window::gpu {
namespace compositor_test {

using tavmir_test_support::pump_until;

using namespace std::chrono_literals;
using Rgba = std::array<std::uint8_t, 4>;

// Empty while the display is usable. The environment's SetUp writes the reason here before the
// first case runs, and REQUIRE_DISPLAY turns it into a skip of each case.
std::string g_skip;

class XvfbEnvironment : public ::testing::Environment {
 public:
  // The order matters: the server must be up and selected, and both GDK variables set, before
  // gtk_init_check opens the display, because GDK reads them at that point. A failure is recorded
  // in g_skip instead of failing the run.
  void SetUp() override {
    xvfb_ = std::make_unique<tavmir_test_support::Xvfb>("1280x1024x24");
    if (!xvfb_->display()) {
      g_skip = xvfb_->reason();
      return;
    }
    xvfb_->use();
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GDK_SCALE", "2", 1);  // every case draws at scale factor 2
    if (!gtk_init_check(nullptr, nullptr)) g_skip = "GTK cannot open the display";
  }
  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<tavmir_test_support::Xvfb> xvfb_;
};
// The initialiser runs before main, so the environment is registered in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of it and deletes it; this pointer must not be deleted.
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Created at the first call, which comes from a TestWindow and therefore after GTK is initialised.
// Every case shares this one context, so channels left in use by one case would still be there for
// the next; that is why the cases clear their views at the end.
std::shared_ptr<GpuContext> context() {
  static std::shared_ptr<GpuContext> made = [] { return GpuContext::create(); }();
  return made;
}

// A macro rather than a function, because GTEST_SKIP returns from the function it is written in
// and that has to be the case itself. It belongs before the first TestWindow, which needs a
// working display.
#define REQUIRE_DISPLAY()                      \
  do {                                         \
    if (!g_skip.empty()) GTEST_SKIP() << g_skip; \
  } while (0)

// A frameless window of 400 x 300 logical pixels whose whole client area is the surface.
struct TestWindow {
  GtkWidget* window = nullptr;
  std::unique_ptr<WindowSurface> surface;

  // Sizes are logical while the surface counts physical pixels, so the default 400 must become a
  // surface width of 800. Waiting for both a frame and that width keeps a case from reading pixels
  // of an earlier size.
  explicit TestWindow(int width = 400, int height = 300) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    surface = configure_surface(context(), GTK_OVERLAY(overlay));
    gtk_widget_show_all(window);
    pump_until([&] { return surface->frames_drawn() > 0 && surface->width() == 2u * width; });
  }
  // The surface was set up on the overlay inside this window, so it goes first, while the widgets
  // still exist.
  ~TestWindow() {
    surface.reset();
    gtk_widget_destroy(window);
  }
  // Returns the pixels of a frame drawn after the call. The counter is read before the request, so
  // a frame from earlier changes is not mistaken for the requested one. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  WindowSurface::Pixels draw() {
    const auto before = surface->frames_drawn();
    surface->request_redraw();
    pump_until([&] { return surface->frames_drawn() > before; });
    EXPECT_GT(surface->frames_drawn(), before) << "no frame was drawn";
    return surface->read_pixels();
  }
};

ipc::FramebufferView view(std::string channel, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return ipc::FramebufferView{std::move(channel), x, y, w, h};
}

// The vector is filled completely before a span of it is taken, since an insert may move its
// storage. The shared pointer goes along with the span as the last argument. Rows are tightly
// packed, w * 4 bytes each.
std::shared_ptr<const VideoSample> solid_rgba(std::uint32_t w, std::uint32_t h, Rgba colour) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (std::uint32_t i = 0; i < w * h; ++i) bytes->insert(bytes->end(), colour.begin(), colour.end());
  return tavmir_sample::make_memory_video_sample(VideoSampleFormat::RGBA, w, h, {}, {{*bytes, w * 4}}, bytes);
}

// Needs even sizes: the luma plane of w * h bytes is followed by (w / 2) * (h / 2) pairs of u and
// v. At 4 x 4 that is 16 + 8 bytes, and the chroma stride is again w, because two pairs take 4
// bytes.
std::shared_ptr<const VideoSample> solid_nv12(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u,
                                              std::uint8_t v) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h, y);
  for (std::uint32_t i = 0; i < (w / 2) * (h / 2); ++i) bytes->insert(bytes->end(), {u, v});
  std::span<const std::uint8_t> all(*bytes);
  return tavmir_sample::make_memory_video_sample(VideoSampleFormat::NV12, w, h, {},
                                   {{all.first(std::size_t{w} * h), w}, {all.subspan(std::size_t{w} * h), w}}, bytes);
}

::testing::AssertionResult near(Rgba actual, Rgba expected, int tolerance = 1) {
  // Alpha is not compared; a case that cares about it has to check index 3 itself.
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(actual[i]) - int(expected[i])) > tolerance)
      return ::testing::AssertionFailure() << "got (" << int(actual[0]) << ", " << int(actual[1]) << ", "
                                           << int(actual[2]) << "), wanted (" << int(expected[0]) << ", "
                                           << int(expected[1]) << ", " << int(expected[2]) << ")";
  }
  return ::testing::AssertionSuccess();
}

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kDarkClear{10, 10, 10, 255};
constexpr Rgba kLightLetterbox{246, 248, 246, 255};
constexpr Rgba kDarkLetterbox{23, 23, 23, 255};

// Views are given in logical pixels and read back in physical ones. View "a" covers x 200 to 600
// and y 100 to 300; at height 200 its 192 x 108 frame is 200 * 192 / 108 = 355.56 wide, which
// leaves 22.22 on each side.
TEST(Compositor, WorkedExampleWithItsLetterboxAndClearColours) {
  REQUIRE_DISPLAY();
  TestWindow w;
  ASSERT_EQ(w.surface->width(), 800u);
  ASSERT_EQ(w.surface->height(), 600u);
  EXPECT_EQ(w.surface->scale_factor(), 2.0);
  // No views: the clear colour only.
  auto pixels = w.draw();
  EXPECT_TRUE(near(pixels.at(400, 300), kWhite));

  // The worked example: the 16:9 frame lies at x 222.22 to 577.78 and y 100 to 300.
  w.surface->set_views({view("a", 100, 50, 200, 100), view("b", 0, 200, 100, 50)});
  push_texture(*context(), "a", solid_rgba(192, 108, {200, 40, 60, 255}));
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Neither the views nor the texture are sent again: a change of mode must recolour the
    // surroundings and leave the frame as it was.
    w.surface->set_dark_mode(dark);
    pixels = w.draw();
    const Rgba frame{200, 40, 60, 255};
    EXPECT_TRUE(near(pixels.at(400, 200), frame));
    // This point and the next lie just inside opposite corners of the frame, clear of its
    // fractional edges at 222.22 and 577.78.
    EXPECT_TRUE(near(pixels.at(224, 101), frame));
    EXPECT_TRUE(near(pixels.at(575, 298), frame));
    // x 220 and 580 are inside the view but outside the frame, so they show the letterbox; 199, 99
    // and 301 below are outside the view and show the clear colour.
    EXPECT_TRUE(near(pixels.at(220, 200), dark ? kDarkLetterbox : kLightLetterbox));
    EXPECT_TRUE(near(pixels.at(580, 200), dark ? kDarkLetterbox : kLightLetterbox));
    EXPECT_TRUE(near(pixels.at(199, 200), dark ? kDarkClear : kWhite));
    EXPECT_TRUE(near(pixels.at(400, 99), dark ? kDarkClear : kWhite));
    EXPECT_TRUE(near(pixels.at(400, 301), dark ? kDarkClear : kWhite));
    // "b" has no frame yet: the placeholder's all-zero square of 100 x 100 physical
    // pixels, centred in its 200 x 100 view, letterboxed on both sides.
    EXPECT_TRUE(near(pixels.at(100, 450), {0, 0, 0, 255}));
    EXPECT_TRUE(near(pixels.at(20, 450), dark ? kDarkLetterbox : kLightLetterbox));
    EXPECT_TRUE(near(pixels.at(180, 450), dark ? kDarkLetterbox : kLightLetterbox));
  }
  w.surface->set_views({});
}

TEST(Compositor, SlotsFollowChannelNamesAndNv12LimitsAreBlackAndWhite) {
  REQUIRE_DISPLAY();
  TestWindow w;
  // Reported b first; "a" takes slot 0. Each view must show its own channel.
  w.surface->set_views({view("b", 200, 0, 100, 100), view("a", 0, 0, 100, 100), view("black", 0, 150, 100, 100),
                        view("white", 200, 150, 100, 100)});
  push_texture(*context(), "a", solid_rgba(4, 4, {255, 0, 0, 255}));
  push_texture(*context(), "b", solid_rgba(4, 4, {0, 255, 0, 255}));
  // Luma 16 becomes 0 once the conversion's offset is taken off. Chroma 128 / 255 exceeds 0.5 by
  // about 0.002, which lifts blue by about 1 of 255, just within the default tolerance.
  push_texture(*context(), "black", solid_nv12(4, 4, 16, 128, 128));
  push_texture(*context(), "white", solid_nv12(4, 4, 235, 128, 128));
  auto pixels = w.draw();
  EXPECT_TRUE(near(pixels.at(100, 100), {255, 0, 0, 255}));
  EXPECT_TRUE(near(pixels.at(500, 100), {0, 255, 0, 255}));
  EXPECT_TRUE(near(pixels.at(100, 400), {0, 0, 0, 255}));
  // 0.9997 of full scale, and 128/255 is a little above the chroma's centre.
  EXPECT_TRUE(near(pixels.at(500, 400), {255, 255, 255, 255}, 2));

  // Two views of one channel: the later one is drawn, once.
  w.surface->set_views({view("a", 0, 0, 100, 100), view("a", 200, 0, 100, 100)});
  pixels = w.draw();
  // The clear colour here shows that the earlier view of the channel was dropped, not drawn as
  // well.
  EXPECT_TRUE(near(pixels.at(100, 100), kWhite));
  EXPECT_TRUE(near(pixels.at(500, 100), {255, 0, 0, 255}));
  w.surface->set_views({});
}

// The bytes of one frame of an FFmpeg source at 5 x 3 in `pix_fmt` (testsrc keeps odd sizes).
std::vector<std::uint8_t> ffmpeg_frame(const std::string& pix_fmt, const std::string& graph = "testsrc=size=5x3:rate=1") {
  // The final "-" sends the raw frame to standard output, where it is collected as the result.
  auto result = tavmir_test_support::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph,
                                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"});
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  return {result.out.begin(), result.out.end()};
}

// Bilinear sampling with wrap-around, as the GL sampler does, of channel `c` of a plane of
// `w` x `h` texels of `n` bytes each, `stride` bytes apart.
float sample_plane(const std::uint8_t* plane, int w, int h, int n, int stride, int c, float u, float v) {
  // Texel centres lie at (i + 0.5) / w, hence the half. With w = 5, u = 0.5 gives tx = 2, exactly
  // texel 2; u = 0.02 gives tx = -0.4, a blend of texel -1 (weight 0.4) and texel 0 (weight 0.6).
  const float tx = u * w - 0.5f;
  const float ty = v * h - 0.5f;
  // Floor, not a plain cast: truncating -0.4 would give 0 and a negative blend weight.
  const int x0 = static_cast<int>(std::floor(tx));
  const int y0 = static_cast<int>(std::floor(ty));
  const float fx = tx - x0;
  const float fy = ty - y0;
  auto at = [&](int x, int y) {
    // The remainder of a negative number is negative in C++, so w is added before the second one:
    // -1 with w = 5 gives 4, the last texel.
    x = ((x % w) + w) % w;
    y = ((y % h) + h) % h;
    return plane[y * stride + x * n + c] / 255.0f;
  };
  const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
  const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// Draws an NV12 and an RGBA frame of odd size and compares them with the same conversion done on
// the CPU; a third, flat frame is compared with FFmpeg's own RGB result, so that an error common
// to the shader and the reference would still show.
TEST(Compositor, OddFramesFromFfmpegMatchAReferenceConversion) {
  REQUIRE_DISPLAY();
  std::vector<std::uint8_t> nv12, rgba, flat_nv12, flat_rgb;
  try {
    nv12 = ffmpeg_frame("nv12");
    rgba = ffmpeg_frame("rgba");
    // The colour source is 4:2:0 and rounds odd sizes: cut from a larger RGB frame.
    const std::string flat_graph = "color=c=0x3C82C8:size=6x4:rate=1,format=rgb24,crop=5:3:0:0";
    flat_nv12 = ffmpeg_frame("nv12", flat_graph);
    flat_rgb = ffmpeg_frame("rgba", flat_graph);
  } catch (const std::system_error& e) {
    // std::system_error derives from std::runtime_error, so the plain runtime_error that
    // ffmpeg_frame throws for a non-zero exit code passes this handler and fails the case.
    GTEST_SKIP() << "ffmpeg cannot be started (is the ffmpeg package installed?): " << e.what();
  }
  // FFmpeg rounds the chroma of odd sizes up: 3 x 2 pairs below the 5 x 3 luma.
  ASSERT_EQ(nv12.size(), 15u + 12u);
  ASSERT_EQ(rgba.size(), 60u);
  ASSERT_EQ(flat_nv12.size(), 27u);
  ASSERT_EQ(flat_rgb.size(), 60u);
  // The RGBA rows padded to 24 bytes, as a producer's buffer may be.
  auto padded = std::make_shared<std::vector<std::uint8_t>>(72, 0xEE);
  // Source rows are 20 bytes (5 x 4) and go to offsets 0, 24 and 48. The last 4 bytes of each row
  // keep the filler 0xEE, so an upload that ignored the stride would skew the picture visibly.
  for (int y = 0; y < 3; ++y) std::copy_n(rgba.data() + y * 20, 20, padded->data() + y * 24);
  auto nv12_bytes = std::make_shared<std::vector<std::uint8_t>>(nv12);
  std::span<const std::uint8_t> planes(*nv12_bytes);
  auto flat = std::make_shared<std::vector<std::uint8_t>>(flat_nv12);
  std::span<const std::uint8_t> flat_planes(*flat);

  TestWindow w;
  // The names are in alphabetical order on purpose: slots follow the names, and the slot list and
  // the metadata indices below rely on "nv12" being 0 and "rgba" 1.
  const std::vector views{view("nv12", 0, 0, 200, 140), view("rgba", 200, 0, 200, 140),
                          view("solid", 0, 150, 100, 100)};
  w.surface->set_views(views);
  push_texture(*context(), "nv12",
               tavmir_sample::make_memory_video_sample(VideoSampleFormat::NV12, 5, 3, {}, {{planes.first(15), 5}, {planes.subspan(15), 6}},
                                         nv12_bytes));
  push_texture(*context(), "rgba", tavmir_sample::make_memory_video_sample(VideoSampleFormat::RGBA, 5, 3, {}, {{*padded, 24}}, padded));
  push_texture(*context(), "solid",
               tavmir_sample::make_memory_video_sample(VideoSampleFormat::NV12, 5, 3, {},
                                         {{flat_planes.first(15), 5}, {flat_planes.subspan(15), 6}}, flat));
  auto pixels = w.draw();

  const std::vector<SlotTexture> slots{{5, 3, true}, {5, 3, false}, {5, 3, true}};
  // The rectangles come from the layout function itself, so this comparison tests sampling and
  // colour, not placement. Its size, scale and light mode must match the window's.
  const auto frame = calculate_frame(views, slots, 800, 600, 2.0, false);
  int compared = 0;
  for (int slot = 0; slot < 2; ++slot) {
    const auto& m = frame.metadata[slot];
    // Visits every third pixel in each direction and leaves out the outermost ones, where the
    // frame's edge falls.
    for (int py = static_cast<int>(m.position[1]) + 1; py < m.position[1] + m.size[1] - 1; py += 3) {
      for (int px = static_cast<int>(m.position[0]) + 1; px < m.position[0] + m.size[0] - 1; px += 3) {
        // The half moves from the pixel's corner to its centre, where the fragment is shaded.
        const float u = (px + 0.5f - m.position[0]) / m.size[0];
        const float v = (py + 0.5f - m.position[1]) / m.size[1];
        std::array<float, 3> want{};
        if (slot == 0) {
          // The shader's conversion over the planes as uploaded: luma 5 x 3, chroma 2 x 1.
          const float y = sample_plane(nv12.data(), 5, 3, 1, 5, 0, u, v) - 0.06274509804f;
          const float cu = sample_plane(nv12.data() + 15, 2, 1, 2, 6, 0, u, v) - 0.5f;
          const float cv = sample_plane(nv12.data() + 15, 2, 1, 2, 6, 1, u, v) - 0.5f;
          want = {1.164f * y + 1.596f * cv, 1.164f * y - 0.392f * cu - 0.813f * cv, 1.164f * y + 2.017f * cu};
        } else {
          // Reads the unpadded original with its stride of 20, although the texture was uploaded
          // from the padded copy.
          for (int c = 0; c < 3; ++c) want[c] = sample_plane(rgba.data(), 5, 3, 4, 20, c, u, v);
        }
        Rgba expected{};
        // The NV12 formula can leave the range 0 to 1, so the value is clamped before it is
        // narrowed to a byte; otherwise it would wrap around.
        for (int c = 0; c < 3; ++c)
          expected[c] = static_cast<std::uint8_t>(std::lround(std::clamp(want[c], 0.0f, 1.0f) * 255));
        SCOPED_TRACE(::testing::Message() << "slot " << slot << " at " << px << ", " << py);
        ASSERT_TRUE(near(pixels.at(px, py), expected, 4));
        ++compared;
      }
    }
  }
  // Guards against loops that compare nothing, for example because a rectangle came out empty.
  // Each 400 x 240 frame gives about 133 x 80 samples.
  EXPECT_GT(compared, 1000);
  // A flat colour against FFmpeg's own conversion of it to RGB.
  EXPECT_TRUE(near(pixels.at(100, 400), {flat_rgb[0], flat_rgb[1], flat_rgb[2], 255}, 4));
  w.surface->set_views({});
}

// The first window is held by a pointer so that it can be closed in mid-case while the second
// stays open.
TEST(Compositor, AChannelSharedByTwoWindowsTakesOnePushAndOutlivesOneOfThem) {
  REQUIRE_DISPLAY();
  auto first = std::make_unique<TestWindow>();
  TestWindow second;
  first->surface->set_views({view("shared", 0, 0, 100, 100)});
  second.surface->set_views({view("shared", 100, 100, 100, 100)});
  EXPECT_EQ(context()->channel_users().at("shared").size(), 2u);
  push_texture(*context(), "shared", solid_rgba(2, 2, {30, 60, 90, 255}));
  EXPECT_TRUE(near(first->draw().at(100, 100), {30, 60, 90, 255}));
  EXPECT_TRUE(near(second.draw().at(300, 300), {30, 60, 90, 255}));
  const auto id = context()->channel_texture("shared")->id;
  first.reset();
  ASSERT_NE(context()->channel_texture("shared"), nullptr);
  // An equal id means the texture itself survived the closing of the first window and was not made
  // anew.
  EXPECT_EQ(context()->channel_texture("shared")->id, id);
  // A new frame reaches the window that is left.
  push_texture(*context(), "shared", solid_rgba(2, 2, {90, 60, 30, 255}));
  EXPECT_TRUE(near(second.draw().at(300, 300), {90, 60, 30, 255}));
  second.surface->set_views({});
  // With its last view gone, the channel's texture is released.
  EXPECT_EQ(context()->channel_texture("shared"), nullptr);
}

TEST(Compositor, NineChannelsFailEveryFrameUntilEightAreLeft) {
  REQUIRE_DISPLAY();
  tavmir_test_log::Capture capture;
  TestWindow w;
  std::vector<ipc::FramebufferView> views;
  // Nine channels, "a" to "i", side by side in 40-pixel columns: 360 logical pixels, which fit the
  // window's 400.
  for (char c = 'a'; c < 'a' + 9; ++c) views.push_back(view(std::string(1, c), (c - 'a') * 40, 0, 40, 40));
  w.surface->set_views(views);
  const auto drawn = w.surface->frames_drawn();
  const std::string failure = "Unable to redraw window: Unable to calculate vertices and metadata, too many views";
  auto failures = [&] {
    const auto messages = capture.messages();
    return std::count(messages.begin(), messages.end(), failure);
  };
  // The wait ends at the expected number or more, and the check then demands exactly that number,
  // so a failure logged twice for one request is noticed. TestWindow::draw cannot be used here: it
  // would wait for a frame that never counts as drawn.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    w.surface->request_redraw();
    pump_until([&] { return failures() >= attempt; });
    EXPECT_EQ(failures(), attempt);
  }
  EXPECT_EQ(w.surface->frames_drawn(), drawn);
  views.pop_back();
  w.surface->set_views(views);
  w.draw();
  // Still two: the frame with eight views added no failure.
  EXPECT_EQ(failures(), 2);
  w.surface->set_views({});
}

// What the X server shows of the window at a physical pixel.
Rgba on_screen(GtkWidget* window, int x, int y) {
  GdkWindow* native = gtk_widget_get_window(window);
  GdkDisplay* display = gdk_window_get_display(native);
  // XGetImage raises an X error when the pixel cannot be read, for instance while the window is
  // not viewable. Without the trap GDK's error handler would end the process.
  gdk_x11_display_error_trap_push(display);
  XImage* image = XGetImage(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), x, y, 1, 1, AllPlanes, ZPixmap);
  gdk_x11_display_error_trap_pop_ignored(display);
  // The empty colour is black, so a comparison with a brighter colour fails and a polling caller
  // tries again.
  if (image == nullptr) return {};
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Red, green and blue are taken from the high to the low byte of a 24-bit pixel: 0x28A050 gives
  // 40, 160, 80.
  return {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8), static_cast<std::uint8_t>(pixel),
          255};
}

// The area is composed with its alpha: a frame's own alpha (none in a screen capture's
// BGRX) must not make the video see-through.
TEST(Compositor, FramesWithoutAlphaAreShownOpaque) {
  REQUIRE_DISPLAY();
  TestWindow w;
  w.surface->set_views({view("clear", 0, 0, 100, 100)});
  push_texture(*context(), "clear", solid_rgba(4, 4, {40, 160, 80, 0}));
  const auto pixels = w.draw();
  EXPECT_TRUE(near(pixels.at(100, 100), {40, 160, 80, 255}));
  // Checked separately because near() ignores alpha.
  EXPECT_EQ(pixels.at(100, 100)[3], 255);
  // The screen may follow the drawn frame with a delay, so it is polled for up to five seconds.
  // The same check is repeated afterwards so that a failure prints the colours found.
  EXPECT_TRUE(pump_until([&] { return near(on_screen(w.window, 100, 100), {40, 160, 80, 255}); }, 5s));
  EXPECT_TRUE(near(on_screen(w.window, 100, 100), {40, 160, 80, 255}));
  w.surface->set_views({});
}

long anonymous_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 8 characters long; stol skips the blanks after it and stops at the unit.
    // Without such a line the result is -1.
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Each window's frames are drawn into a buffer of its size (1200 x 900 physical pixels
// here, 4.3 MB), made again at each resize: a closed window gives every one of them back.
TEST(Compositor, ClosedWindowsGiveBackTheirBuffers) {
  REQUIRE_DISPLAY();
#ifdef TAVMIR_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  // ASSERT_TRUE leaves just this lambda when it fails, not the whole case. Both draws matter: they
  // make sure a buffer of each size, 1200 and then 1280 pixels wide, has really been used.
  auto open_resize_and_close = [] {
    TestWindow w(600, 450);
    w.draw();
    gtk_window_resize(GTK_WINDOW(w.window), 640, 450);
    ASSERT_TRUE(pump_until([&] { return w.surface->width() == 1280u; }));
    w.draw();
  };
  // A first round before the baseline, so that memory allocated once and kept for the process is
  // not counted as a leak.
  open_resize_and_close();
  // Hands freed heap pages back to the kernel; otherwise they would still count as resident. It is
  // done before both readings so that they are comparable.
  malloc_trim(0);
  const long before = anonymous_kib();
  for (int i = 0; i < 3; ++i) open_resize_and_close();
  malloc_trim(0);
  // The limit is below a single buffer: 1200 * 900 * 4 bytes are about 4219 KiB. One buffer kept
  // from the three rounds is therefore enough to fail.
  EXPECT_LT(anonymous_kib() - before, 4096) << before << " KiB before";
}

}  // namespace compositor_test
}  // namespace tavmir_window::gpu

// 1080p NV12 video through a window surface: each frame is pushed to its channel and the
// window drawn (the copy into the channel, the surface's upload, the shader and GTK's
// presentation of the GL area), in frames per second. Against it, in the same run and the
// same GL context: bare glTexSubImage2D of the same two planes, finished each frame.
// Starts its own Xvfb unless DISPLAY is set.

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_window_host/gpu.hpp"

namespace {

using namespace tavmir_window;
using Clock = std::chrono::steady_clock;

// Spins the default GLib context without blocking (FALSE), so the condition is tested again right
// after each dispatch, at the price of a busy core. The condition is tested before the clock, so
// one that is already true succeeds even past the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  std::optional<tavmir_test_support::Xvfb> xvfb;
  if (std::getenv("DISPLAY") == nullptr) {
    // Has to happen before gtk_init_check, which opens the display. Without a display GTK fails to
    // start and the run ends as skipped, with status 0.
    xvfb.emplace();
    if (xvfb->display()) xvfb->use();
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "skipped: no display\n");
    return 0;
  }
  constexpr std::uint32_t w = 1920, h = 1080;
  {
    // The inner block destroys the context and the samples before xvfb, which is declared outside
    // it.
    auto context = gpu::GpuContext::create();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 540);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    auto surface = gpu::configure_surface(context, GTK_OVERLAY(overlay));
    gtk_widget_show_all(window);
    // Lets the window draw once first, so that its set-up is not timed.
    pump_until([&] { return surface->frames_drawn() > 0; });
    surface->set_views({ipc::FramebufferView{"video", 0, 0, 960, 540}});

    // Two frames that alternate, so every upload carries new bytes.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers;
    std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> samples;
    for (std::uint8_t shade : {std::uint8_t{60}, std::uint8_t{180}}) {
      // 1920 * 1080 * 3 / 2 = 3,110,400 bytes: 2,073,600 of luma, then 1,036,800 of interleaved
      // chroma.
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 3 / 2, shade);
      std::span<const std::uint8_t> all(*bytes);
      // Both planes have a stride of w: a chroma row is 960 pairs of two bytes, again 1920.
      samples.push_back(tavmir_sample::make_memory_video_sample(
          tavmir_sample::VideoSampleFormat::NV12, w, h, {},
          {{all.first(std::size_t{w} * h), w}, {all.subspan(std::size_t{w} * h), w}}, bytes));
      buffers.push_back(bytes);
    }

    auto t0 = Clock::now();
    Clock::duration pushing{};
    for (int i = 0; i < frames; ++i) {
      const auto p0 = Clock::now();
      gpu::push_texture(*context, "video", samples[i % 2]);
      pushing += Clock::now() - p0;
      // Read before the redraw is requested, so that the wait ends only when the count rises past
      // it.
      const auto before = surface->frames_drawn();
      surface->request_redraw();
      if (!pump_until([&] { return surface->frames_drawn() > before; })) {
        std::fprintf(stderr, "a frame was not drawn\n");
        return 1;
      }
    }
    const double ours = frames / std::chrono::duration<double>(Clock::now() - t0).count();

    // The raw GL calls below act on whichever context is current, so the area's own is chosen
    // first.
    gtk_gl_area_make_current(GTK_GL_AREA(surface->widget()));
    GLuint textures[2];
    glGenTextures(2, textures);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    // A null pointer only allocates storage, which keeps allocation out of the timed loop.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, w / 2, h / 2, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
    t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      const auto& bytes = *buffers[i % 2];
      glBindTexture(GL_TEXTURE_2D, textures[0]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, bytes.data());
      glBindTexture(GL_TEXTURE_2D, textures[1]);
      // The chroma starts right after w * h luma bytes; 960 x 540 texels of two bytes use up the
      // rest of the buffer.
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w / 2, h / 2, GL_RG, GL_UNSIGNED_BYTE, bytes.data() + std::size_t{w} * h);
      // Waits until the GL has completed the uploads; otherwise the loop could time little more
      // than the queuing of commands.
      glFinish();
    }
    const double bare = frames / std::chrono::duration<double>(Clock::now() - t0).count();
    // Needs the area's context still current, so it comes before the surface is released.
    glDeleteTextures(2, textures);
    std::printf("1080p NV12 push + draw (960 x 540 window)      %8.1f frames/s\n", ours);
    // The same frame count over the time spent inside push_texture alone, without the wait for the
    // draw.
    std::printf("  of which the pushes alone                    %8.1f frames/s\n",
                frames / std::chrono::duration<double>(pushing).count());
    std::printf("1080p NV12 bare glTexSubImage2D of the planes %8.1f frames/s\n", bare);
    surface.reset();
    gtk_widget_destroy(window);
  }
  return 0;
}

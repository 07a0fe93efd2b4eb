#pragma once

// One application window: a GTK window with a GL area (where video is drawn) under a
// transparent WebKitGTK view. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_window/resource_manager.hpp"
#include "tavmir_window_host/gpu.hpp"
#include "tavmir_window_host/ipc.hpp"
#include "tavmir_window_host/requests.hpp"

namespace tavmir_window::window {

// What every window shares with the manager.
struct WindowShared {
  WebKitWebContext* web_context = nullptr;
  std::string version;
  bool dev_ui = false;
  ipc::EventLoopProxy proxy;
  ipc::IpcSender ipc_events;  // replaced by the manager's
  resource::ResourceManagerHandle resources;
  tavmir_async_glib::MainContextHandle main_context;
  // Window events for the manager: the window's id and what happened.
  std::function<void(manager::WindowId, GdkEventConfigure*)> on_configure;
  std::function<void(manager::WindowId)> on_close_requested;
  std::function<void(manager::WindowId)> on_page_reloaded;
  // The PNG that becomes each window's icon.
  std::span<const std::uint8_t> icon;
  // Where every window's video comes from.
  std::shared_ptr<gpu::GpuContext> gpu;
};

// "scheme://host[:port]" of a URI; empty when it has none.
std::string origin_of(const char* uri);
// Whether documents of `origin` may talk to the back end.
bool is_app_origin(std::string_view origin, bool dev_ui);
// Registers the `tavmir` scheme on the context: secure, CORS-enabled, answered by the
// resource manager; the window of each request gives its bundle folder.
void register_scheme(WebKitWebContext* context, const resource::ResourceManagerHandle& resources,
                     tavmir_async_glib::MainContextHandle main_context);
// Whether the theme of these settings (the default ones when null) is dark.
bool prefers_dark_theme(GtkSettings* settings = nullptr);

// The widget name of the edge bands of a frameless window.
inline constexpr const char* kResizeBandName = "tavmir-resize-band";

class ManagedWindow {
 public:
  // Throws when the view cannot be made.
  ManagedWindow(const WindowOptions& options, manager::WindowId id, const WindowShared& shared);
  ManagedWindow(const ManagedWindow&) = delete;
  ManagedWindow& operator=(const ManagedWindow&) = delete;
  ~ManagedWindow();

  manager::WindowId id() const { return id_; }
  GtkWindow* native() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::shared_ptr<const std::filesystem::path>& bundle_path() const { return bundle_; }
  bool dev_ui() const { return shared_.dev_ui; }
  const ipc::PageContext& page_context() const { return page_; }
  const tavmir_async_glib::MainContextHandle& main_context() const { return shared_.main_context; }
  // The key that the page's own bridge puts before each message: a frame in the page has
  // the message handler too, but not the key.
  const std::string& bridge_key() const { return bridge_key_; }
  // The bytes of this page's messages that the back end holds unacknowledged.
  const std::shared_ptr<std::atomic<std::size_t>>& in_flight() const { return in_flight_; }
  // The length of a page's text in UTF-16 units, read without copying it; none when the
  // value is no text.
  std::optional<double> text_length(JSCValue* value);

  void set_size(std::uint32_t width, std::uint32_t height);
  void set_min_size(std::uint32_t width, std::uint32_t height);
  void toggle_maximize();
  void minimize();
  void start_dragging();
  void show();
  void hide();
  void focus();
  // 0 opaque, 1 invisible; outside that range clamped.
  void set_transparency(double value);
  // Moves the window to its place on a display; throws when there is no display to use.
  void reposition_if_offscreen(const WindowPosition& position);
  // The edge bands of a frameless window (hidden while maximised).
  const std::vector<GtkWidget*>& resize_bands() const { return bands_; }
  // Hands the page's video places to the surface and redraws.
  void update_framebuffer_views(std::vector<ipc::FramebufferView> views);
  // The surface draws again at the window's next frame.
  void request_redraw();
  gpu::WindowSurface& surface() const { return *surface_; }
  // Switches the page's "dark" class to the window's theme, then the surface's. The page
  // answers later: a refused statement goes to `on_failure`, which is never called once the
  // window is gone.
  void refresh_theme(std::function<void(const tavmir::Error&)> on_failure);
  // `snapshot`: the script delivers a StoreSnapshot.
  void forward(const std::shared_ptr<const std::string>& script, bool snapshot = false);
  std::pair<std::int32_t, std::int32_t> outer_position() const;
  std::pair<std::uint32_t, std::uint32_t> outer_size() const;

 private:
  void attach_resize_borders(GtkOverlay* overlay);
  void release();

  manager::WindowId id_;
  WindowShared shared_;
  WindowOptions options_;
  ipc::PageContext page_;
  std::string bridge_key_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
  // A function of the context that page messages arrive in, giving a text's length.
  JSCContext* length_context_ = nullptr;
  JSCValue* length_of_ = nullptr;
  std::shared_ptr<const std::filesystem::path> bundle_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<gpu::WindowSurface> surface_;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<GtkWidget*> bands_;  // owned by the window's widget tree
  // Cancelled with the window: answers from the page that come later find no window.
  GCancellable* cancellable_ = nullptr;
  // Until a document has loaded, forwarded events wait here: evaluated earlier they would
  // run in the document that it replaces, and be lost.
  bool page_loaded_ = false;
  std::vector<std::shared_ptr<const std::string>> early_events_;
  std::size_t early_bytes_ = 0;
  // A document after the first starts with a snapshot of its own, asked for when its load
  // begins: the events before that snapshot are dropped.
  bool loaded_once_ = false;
  bool awaiting_snapshot_ = false;
  void flush_early_events();
  void begin_document();
};

}  // namespace tavmir_window::window

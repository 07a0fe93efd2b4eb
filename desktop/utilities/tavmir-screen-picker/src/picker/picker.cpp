// The picker windows: one undecorated, keep-above toplevel per RandR monitor with a
// transparent WebKitGTK view of the picker page, and the loop that runs until the user has
// chosen. Without a compositing manager a window cannot be see-through: it paints a
// snapshot of its monitor, taken before it is mapped, under the page instead.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <deque>
#include <memory>

#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_screen_picker/picker.hpp"

// Last: X11's macros (None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace tavmir_screen_picker::picker {

namespace {

constexpr std::string_view kTarget = "tavmir_screen_picker::picker";
constexpr const char* kTitle = "Tavmir Screen Picker";
// A page-to-host message function in every document before the bootstrap script runs.
constexpr std::string_view kIpcShim =
    "window.ipc = Object.freeze({ postMessage: (text) => "
    "window.webkit.messageHandlers.ipc.postMessage(String(text)) });\n";

enum class LoopEventKind { Cancel, Confirm, Error };

// `text` is read only for Error; Cancel and Confirm leave it empty.
struct PickerLoopEvent {
  LoopEventKind kind;
  std::string text;
};

std::string_view mode_name(ScreenPickerMode mode) {
  switch (mode) {
    case ScreenPickerMode::Screen: return "Screen";
    case ScreenPickerMode::Window: return "Window";
    case ScreenPickerMode::Region: return "Region";
  }
  // Reached only by a value outside the enumerators.
  return "Region";
}

}  // namespace

// One display's window and what belongs to it. It holds its own references to the window, the
// content manager, the cancellable and the snapshot, while the view is borrowed from the widget
// tree. Signal handlers keep raw pointers to it, so it must not move in memory while they are
// connected.
struct PickerWindow {
  ~PickerWindow();

  std::string display_id;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  WebKitUserContentManager* content = nullptr;
  GCancellable* cancellable = nullptr;
  cairo_surface_t* snapshot = nullptr;
  // Equals the index in PickerShared::windows and in state.windows; handle_loop_event relies on
  // that.
  std::int32_t id = 0;
  // Position and size are the monitor's own, not divided by the scale as GDK's are.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Until the page's document exists, scripts would run in the blank one it replaces.
  bool committed = false;
  // Kept in the order they were sent and run by on_load_changed once the document is there.
  std::vector<std::string> early_scripts;
};

// The state behind all windows. Handlers and posted closures hold raw pointers to it, so it has to
// outlive the windows and the open executor.
struct PickerShared {
  explicit PickerShared(ScreenPickerMode mode) { state.mode = mode; }
  ~PickerShared();

  // The loop's proxy: events queue here and wake the loop through the executor; the loop
  // handles them only while it runs.
  tavmir_async_glib::MainContextExecutor executor;
  std::deque<PickerLoopEvent> pending;
  // True only while run is at work. dispatch handles nothing without it, so events that come
  // earlier stay in `pending`.
  bool running = false;
  bool ended = false;  // a window went before the loop ran
  // Null until run creates it.
  GMainLoop* loop = nullptr;

  std::vector<std::unique_ptr<PickerWindow>> windows;  // in display order
  ScreenPickerState state;
  // The two result cells.
  std::optional<ScreenPickerSelection> selection;
  // When set, run throws it. If both this and `selection` are empty, the pick ended as a cancel.
  std::optional<std::string> error;

  bool post(PickerLoopEvent event);
  void dispatch();
  void end_loop();
  void push_state();
  void evaluate(PickerWindow& window, std::string script);
  void handle_ui_event(const ScreenPickerUIEvent& event);
  void on_ipc_message(std::string_view text);
  void handle_loop_event(const PickerLoopEvent& event);
};

namespace {

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shared = static_cast<PickerShared*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // A null text becomes an empty string, since a std::string cannot be built from null.
  std::string body = text != nullptr ? text : "";
  g_free(text);
  shared->on_ipc_message(body);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit's default handling. Requests for a new window are neither
  // a response nor a navigation action, so they fall through to the block below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view text = uri != nullptr ? uri : "";
    // The page itself, loaded from its text; nothing else.
    if (text == "about:blank" || text == "about:srcdoc") return FALSE;
  }
  tavmir_log::warn(kTarget, "Blocked a navigation away from the picker page");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A signal handler gets a single data pointer, and on_load_changed needs both of these.
struct WindowContext {
  PickerShared* shared;
  PickerWindow* window;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* context = static_cast<WindowContext*>(data);
  // Only the first commit counts; later load events find nothing left to do.
  if (event != WEBKIT_LOAD_COMMITTED || context->window->committed) return;
  // Must be set before the scripts are run, or evaluate would put each of them back into
  // early_scripts.
  context->window->committed = true;
  auto scripts = std::move(context->window->early_scripts);
  context->window->early_scripts.clear();
  for (auto& script : scripts) context->shared->evaluate(*context->window, std::move(script));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* shared = static_cast<PickerShared*>(data);
  // Goes through the queue, so it also works before run: the event waits there and run then throws
  // "UI Error: the picker page ended unexpectedly".
  shared->post(PickerLoopEvent{LoopEventKind::Error, "the picker page ended unexpectedly"});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<PickerShared*>(data)->end_loop();
  return TRUE;  // the windows close together once the loop has ended
}

// Covers a window that is destroyed without a delete-event. ~PickerWindow disconnects this handler
// before its own destroy, so an orderly close does not come through here.
void on_destroy(GtkWidget*, gpointer data) { static_cast<PickerShared*>(data)->end_loop(); }

gboolean draw_snapshot(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* window = static_cast<PickerWindow*>(data);
  // SOURCE replaces what is there instead of blending over it; with the default operator, painting
  // a fully transparent colour would change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  if (window->snapshot != nullptr) {
    cairo_set_source_surface(cr, window->snapshot, 0, 0);
    cairo_paint(cr);
  }
  return FALSE;
}

// The monitor's pixels as they are now, for a window that cannot be see-through.
cairo_surface_t* take_snapshot(GdkDisplay* display, const tavmir_displays::Monitor& monitor, int scale) {
  // With a null result draw_snapshot only clears the window.
  if (!GDK_IS_X11_DISPLAY(display) || monitor.width == 0 || monitor.height == 0) return nullptr;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // Reads from the root window at the monitor's place in it, in unscaled pixels.
  XImage* image = XGetImage(x, DefaultRootWindow(x), monitor.x, monitor.y, monitor.width, monitor.height, AllPlanes,
                            ZPixmap);
  if (image == nullptr) return nullptr;
  cairo_surface_t* surface = nullptr;
  // Only this layout is copied as it is, 4 bytes per pixel. Any other gives no snapshot rather
  // than one with wrong colours.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image->width, image->height);
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, so
    // that it does not work from stale contents.
    cairo_surface_flush(surface);
    unsigned char* out = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Row by row, because the two images may pad their rows differently.
    for (int row = 0; row < image->height; ++row)
      std::memcpy(out + static_cast<std::ptrdiff_t>(row) * stride,
                  image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line,
                  static_cast<std::size_t>(image->width) * 4);
    cairo_surface_mark_dirty(surface);
    // Cairo draws in GDK's units: at scale 2, an image 3840 pixels wide covers 1920 units, the
    // width of the window.
    cairo_surface_set_device_scale(surface, scale, scale);
  }
  XDestroyImage(image);
  return surface;
}

// The GDK monitor that shows exactly this rectangle (in GDK's coordinates), if any.
int gdk_monitor_index(GdkDisplay* display, const GdkRectangle& rect) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    if (g.x == rect.x && g.y == rect.y && g.width == rect.width && g.height == rect.height) return i;
  }
  // The caller then leaves the window at the place and size it already has.
  return -1;
}

}  // namespace

// The order matters. Cancelling comes first, so that script calls still under way know the window
// is gone. The handlers go next, so that destroying the window calls none of those that point to
// this object or to PickerShared. The content manager and the snapshot are released after the
// window that uses them.
PickerWindow::~PickerWindow() {
  if (cancellable != nullptr) {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
  }
  if (content != nullptr) {
    // Matches on the function alone, so the data pointer the handler was connected with need not
    // be known here.
    g_signal_handlers_disconnect_matched(content, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_script_message), nullptr);
    webkit_user_content_manager_unregister_script_message_handler(content, "ipc");
  }
  if (view != nullptr) {
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_load_changed), nullptr);
    g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_web_process_terminated), nullptr);
  }
  if (window != nullptr) {
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(on_delete),
                                         nullptr);
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_destroy), nullptr);
    // Destroying takes the window out of GTK; the reference taken in create keeps the object valid
    // until the unref below.
    gtk_widget_destroy(GTK_WIDGET(window));
    g_object_unref(window);
  }
  if (content != nullptr) g_object_unref(content);
  // Comes after the window's destruction because draw_snapshot reads the surface through a raw
  // pointer.
  if (snapshot != nullptr) cairo_surface_destroy(snapshot);
}

PickerShared::~PickerShared() {
  // Cleared by hand before the other members go, while the state that the windows' handlers point
  // to is still whole.
  windows.clear();
  executor.close();
  if (loop != nullptr) g_main_loop_unref(loop);
}

// Returns false once the executor is closed, which run does at its end. Each event schedules one
// dispatch, but a dispatch drains the whole queue, so a later one may find nothing to do.
bool PickerShared::post(PickerLoopEvent event) {
  if (executor.handle().is_closed()) return false;
  pending.push_back(std::move(event));
  return executor.handle().post([this] { dispatch(); });
}

void PickerShared::dispatch() {
  // `running` is tested again for each event because handling one may end the loop. With Cancel
  // and Confirm queued, Cancel ends it and Confirm is never handled.
  while (running && !pending.empty()) {
    PickerLoopEvent event = std::move(pending.front());
    pending.pop_front();
    handle_loop_event(event);
  }
}

// May be called at any time and more than once. Before run it only leaves `ended` set, which makes
// run skip the loop.
void PickerShared::end_loop() {
  ended = true;
  if (!running) return;
  running = false;
  if (loop != nullptr) g_main_loop_quit(loop);
}

// Runs the script in the window's page, or queues it until the page's document is committed. The
// call does not wait: a failure is only logged, in the callback.
void PickerShared::evaluate(PickerWindow& window, std::string script) {
  if (!window.committed) {
    window.early_scripts.push_back(std::move(script));
    return;
  }
  // What the callback needs, held apart from PickerWindow because the callback may run after the
  // window has been deleted.
  struct Pending {
    GCancellable* cancellable;
    std::int32_t id;
  };
  // Takes its own reference to the cancellable, which the callback releases; the window's
  // reference may be gone by then.
  auto* pending_call = new Pending{G_CANCELLABLE(g_object_ref(window.cancellable)), window.id};
  webkit_web_view_evaluate_javascript(
      window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, window.cancellable,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes ownership, so the record is freed when the callback returns.
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        const bool gone = g_cancellable_is_cancelled(p->cancellable);
        g_object_unref(p->cancellable);
        if (error != nullptr) {
          // An error after a cancel is expected when the window closes, so it is not logged.
          if (!gone) tavmir_log::error(kTarget, "Failed to send the state to window {}: {}", p->id, error->message);
          g_error_free(error);
        }
      },
      pending_call);
}

void PickerShared::push_state() {
  // Every page gets the complete state, not a change to it; a page that is not yet loaded has it
  // queued by evaluate.
  for (auto& window : windows) evaluate(*window, state_script(state));
}

void PickerShared::handle_ui_event(const ScreenPickerUIEvent& event) {
  auto send = [&](PickerLoopEvent loop_event, const char* what) {
    // The exception skips push_state and is caught and logged by on_ipc_message.
    if (!post(std::move(loop_event))) throw tavmir::Error(std::string(what) + "Tried to wake up a closed `EventLoop`");
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ScreenPickerUIEvent::Cancel>) {
          send({LoopEventKind::Cancel, {}}, "Error sending cancel event: ");
        } else if constexpr (std::is_same_v<E, ScreenPickerUIEvent::Confirm>) {
          send({LoopEventKind::Confirm, {}}, "Error sending confirm region event: ");
        } else if constexpr (std::is_same_v<E, ScreenPickerUIEvent::UpdateRegion>) {
          // Changes the state at once, while a confirm waits in the queue. The region that gets
          // confirmed is therefore the one current when the confirm is handled.
          state.current_region = e.region;
        } else if constexpr (std::is_same_v<E, ScreenPickerUIEvent::UpdateRegionAspectRatioLock>) {
          state.region_aspect_ratio_lock = e.aspect_ratio_lock;
        } else {
          // The one alternative left here is the page's error report, whose text run later throws.
          send({LoopEventKind::Error, e.error}, "Error sending error event: ");
        }
      },
      event.value);
  // Sent back to every page, the one the message came from included, so all displays show the same
  // region and lock.
  push_state();
}

// Called from a GLib signal, so no standard exception may leave it and unwind through C code. A
// message that cannot be read is logged and dropped, and the picker stays open.
void PickerShared::on_ipc_message(std::string_view text) {
  std::optional<ScreenPickerUIEvent> event;
  try {
    event = read_ui_event(text);
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Error parsing IPC message: {}", e.what());
    return;
  }
  try {
    handle_ui_event(*event);
  } catch (const std::exception& e) {
    tavmir_log::error(kTarget, "Error processing IPC message: {}", e.what());
  }
}

// Cancel, Error and most confirms end the loop; only a confirmed region sets `selection`.
void PickerShared::handle_loop_event(const PickerLoopEvent& event) {
  switch (event.kind) {
    case LoopEventKind::Cancel:
      end_loop();
      return;
    case LoopEventKind::Error:
      error = event.text;
      end_loop();
      return;
    case LoopEventKind::Confirm:
      break;
  }
  if (state.mode != ScreenPickerMode::Region) {
    // These modes have nothing to pick: a confirm ends as a cancel.
    tavmir_log::warn(kTarget, "Nothing can be picked in {} mode; ended without a selection", mode_name(state.mode));
    end_loop();
    return;
  }
  // Confirming before a region was drawn ends like a cancel, without a selection.
  if (!state.current_region) {
    end_loop();
    return;
  }
  const auto& region = *state.current_region;
  for (const auto& window : windows) {
    if (window->id != region.window_id) continue;
    // The id serves as an index, which works because create numbers the windows from 0 and adds
    // them to the state in the same order. `at` throws if that order is ever broken.
    const auto& entry = state.windows.at(static_cast<std::size_t>(window->id));
    // Asked of the window now, not taken from the scale that create worked out.
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window->window));
    selection = select_region(region, entry, scale);
    end_loop();
    return;
  }
  // The loop is not ended here, so the picker stays open and the user can draw and confirm again.
  tavmir_log::error(kTarget, "Unable to find matching window for {}", region.window_id);
}

// ---- ScreenPicker ---------------------------------------------------------------------------

ScreenPicker::ScreenPicker(std::shared_ptr<PickerShared> shared) : shared_(std::move(shared)) {}
ScreenPicker::~ScreenPicker() = default;

// If something throws halfway, `picker` and `shared` unwind and close the windows opened so far.
std::unique_ptr<ScreenPicker> ScreenPicker::create(ScreenPickerMode mode, Options options) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) throw tavmir::Error("There is no display to pick from");
  std::vector<tavmir_displays::Monitor> monitors;
  // Monitors handed in by the caller replace the RandR query and its need for an X11 display.
  if (options.monitors) {
    monitors = options.monitors();
  } else {
    if (!GDK_IS_X11_DISPLAY(display)) throw tavmir::Error("The screen picker needs an X11 display");
    monitors = tavmir_displays::list_monitors(GDK_DISPLAY_XDISPLAY(display));
  }
  if (monitors.empty()) throw tavmir::Error("There is no display to pick from");

  auto shared = std::make_shared<PickerShared>(mode);
  std::unique_ptr<ScreenPicker> picker(new ScreenPicker(shared));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // Both are needed to be see-through: a compositing manager and a visual with an alpha channel.
  const bool composited = gdk_screen_is_composited(screen) && rgba != nullptr;
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)));
  const bool can_fullscreen =
      GDK_IS_X11_SCREEN(screen) &&
      gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));

  for (std::size_t k = 0; k < monitors.size(); ++k) {
    const auto& monitor = monitors[k];
    auto window = std::make_unique<PickerWindow>();
    window->id = static_cast<std::int32_t>(k);
    window->display_id = monitor.name;
    window->x = monitor.x;
    window->y = monitor.y;
    window->width = monitor.width;
    window->height = monitor.height;
    window->cancellable = g_cancellable_new();
    // Must come before gtk_widget_show_all below, or the picture would contain the picker's own
    // window.
    if (!composited) window->snapshot = take_snapshot(display, monitor, scale);

    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Adds a reference of our own to the one GTK keeps for toplevels; ~PickerWindow gives it back.
    window->window = GTK_WINDOW(g_object_ref_sink(toplevel));
    gtk_window_set_title(window->window, kTitle);
    gtk_window_set_resizable(window->window, FALSE);
    gtk_window_set_decorated(window->window, FALSE);
    gtk_window_set_keep_above(window->window, TRUE);
    gtk_window_stick(window->window);
    // The visual has to be set before the window is realised; afterwards it has no effect on it.
    if (rgba != nullptr) gtk_widget_set_visual(toplevel, rgba);
    gtk_widget_set_app_paintable(toplevel, TRUE);
    // GDK's coordinates are RandR's divided by the scale.
    const GdkRectangle rect{monitor.x / scale, monitor.y / scale, static_cast<int>(monitor.width) / scale,
                            static_cast<int>(monitor.height) / scale};
    // For example, at scale 2 a monitor at x 3840 with a width of 3840 gives a window at x 1920
    // with a width of 1920.
    gtk_window_move(window->window, rect.x, rect.y);
    gtk_window_set_default_size(window->window, rect.width, rect.height);
    // A window that is not resizable takes the size its content requests, so the default size
    // alone would not hold.
    gtk_widget_set_size_request(toplevel, rect.width, rect.height);

    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* backdrop = gtk_drawing_area_new();
    g_signal_connect(backdrop, "draw", G_CALLBACK(draw_snapshot), window.get());
    // The overlay's main child is drawn first, with the view on top of it, so the snapshot shows
    // through wherever the page is transparent.
    gtk_container_add(GTK_CONTAINER(overlay), backdrop);

    window->content = webkit_user_content_manager_new();
    // The shim comes first so that window.ipc exists when the bootstrap script runs; both run
    // before the page's own scripts.
    std::string script(kIpcShim);
    script += bootstrap_script(window->id);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window->content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, as WebKit advises, so that no early message is
    // lost.
    g_signal_connect(window->content, "script-message-received::ipc", G_CALLBACK(on_script_message), shared.get());
    webkit_user_content_manager_register_script_message_handler(window->content, "ipc");
    window->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(window->content));
    const GdkRGBA clear{0, 0, 0, 0};
    // The view paints an opaque background by default, which would hide the desktop or the
    // snapshot.
    webkit_web_view_set_background_color(window->view, &clear);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // Freed by the closure's notify below when the handler is disconnected, so nothing else may
    // delete it.
    auto* context = new WindowContext{shared.get(), window.get()};
    g_signal_connect_data(window->view, "load-changed", G_CALLBACK(on_load_changed), context,
                          [](gpointer data, GClosure*) { delete static_cast<WindowContext*>(data); }, GConnectFlags(0));
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), shared.get());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(window->view));
    gtk_container_add(GTK_CONTAINER(toplevel), overlay);
    // Keys go to the page once the window has the focus.
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), shared.get());
    g_signal_connect(toplevel, "destroy", G_CALLBACK(on_destroy), shared.get());
    // Without a base address the page loads as about:blank, one of the two addresses
    // on_decide_policy lets through.
    webkit_web_view_load_html(window->view, page_html().data(), nullptr);

    gtk_widget_show_all(toplevel);
    // Under a window manager the window takes its monitor whole.
    if (can_fullscreen) {
      // Looked up by rectangle and not by `k`, because GDK may number its monitors in another
      // order than `monitors`.
      const int index = gdk_monitor_index(display, rect);
      if (index >= 0) gtk_window_fullscreen_on_monitor(window->window, screen, index);
    }
    // Moves only the pointer; the PickerWindow stays where it is, so the pointers given to the
    // handlers remain valid.
    shared->windows.push_back(std::move(window));
  }

  tavmir_log::info(kTarget, "Screen picker opened in {} mode on {} display(s)", mode_name(mode), monitors.size());
  // Each window joins the state in turn, and every page is sent each state: the first page
  // gets one state per display, the last one the full list at once.
  for (const auto& window : shared->windows) {
    // Keeps the order of `windows`, so that an entry's index equals its window's id.
    shared->state.windows.push_back(
        ScreenPickerStateWindow{window->id, window->display_id, window->x, window->y, window->width, window->height});
    shared->push_state();
  }
  return picker;
}

// Blocks the caller in a nested main loop. Once a loop has ended, `ended` stays set and a further
// call does not start another.
std::optional<ScreenPickerSelection> ScreenPicker::run() {
  auto& shared = *shared_;
  if (!shared.ended) {
    shared.loop = g_main_loop_new(nullptr, FALSE);
    shared.running = true;
    shared.dispatch();  // what came before the loop ran
    // Tested again because dispatch may just have ended the pick. A quit that comes before
    // g_main_loop_run has no effect on it, so entering the loop now would block with nothing left
    // to end it.
    if (shared.running) g_main_loop_run(shared.loop);
    shared.running = false;
  }
  // The windows and views close now; nothing reaches the loop any more.
  shared.windows.clear();
  // From here on post returns false, so a late event is refused instead of queued.
  shared.executor.close();
  if (shared.error) throw tavmir::Error("UI Error: " + *shared.error);
  return std::move(shared.selection);
}

const ScreenPickerState& ScreenPicker::state() const { return shared_->state; }

// The pointers are borrowed and valid only while the windows are open; after run the list is
// empty.
std::vector<GtkWidget*> ScreenPicker::windows() const {
  std::vector<GtkWidget*> out;
  for (const auto& window : shared_->windows) out.push_back(GTK_WIDGET(window->window));
  return out;
}

// Throws std::out_of_range for an index without a window, which after run is every index.
GtkWidget* ScreenPicker::view(std::size_t index) const { return GTK_WIDGET(shared_->windows.at(index)->view); }

std::optional<ScreenPickerSelection> pick(ScreenPickerMode mode) {
  // Has to come before GTK is initialised, since that is when the backend is chosen.
  gdk_set_allowed_backends("x11");
  // gtk_init would end the process when no display can be opened; this variant reports it, so it
  // can be thrown as an error.
  if (!gtk_init_check(nullptr, nullptr)) throw tavmir::Error("Failed to open a display for the screen picker");
  auto picker = ScreenPicker::create(mode);
  return picker->run();
}

}  // namespace tavmir_screen_picker::picker

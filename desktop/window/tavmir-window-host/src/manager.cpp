/*
 * Runs the GTK main loop that owns the application's windows and turns queued requests into calls
 * on them. A request posted through a WindowHandle goes through the event loop proxy to a sink,
 * passes the stale filter and is dispatched by one visitor in handle_packet(). Answers go back as
 * broadcast events, or through a oneshot channel when a window is created. All state sits in one
 * Loop object, which callbacks reach by raw pointer. create() builds it in dependency order, and
 * run() destroys it once the main loop has ended.
 */
#include "tavmir_window_host/manager.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unordered_map>

#include "tavmir_base/overloaded.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_menu/menu.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_window/menu_events.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/menu.hpp"
#include "window_linux.hpp"

namespace tavmir_window::manager {

namespace {

constexpr std::string_view kTarget = "tavmir_window::manager";

using tavmir::Overloaded;

}  // namespace

// Lives on the heap behind a unique_ptr, so its address stays the same when the WindowManager is
// moved. The sink, the window callbacks, the idle source and the theme signal handlers all keep a
// raw pointer to it.
struct WindowManager::Loop {
  bool dev_ui = false;
  std::string version;
  Options options;
  EventSender events{kBroadcastCapacity};
  ipc::IpcSender ipc_events;
  std::optional<resource::ResourceManager> resources;
  std::optional<tavmir_async_glib::MainContextExecutor> executor;
  std::shared_ptr<ipc::EventLoopProxy::Sink> sink;
  ipc::EventLoopProxy proxy;
  WebKitWebContext* web_context = nullptr;
  window::WindowShared shared;
  std::optional<menu::MenuManager> menus;
  std::shared_ptr<gpu::GpuContext> gpu;
  // Sole owner of the windows: erasing an entry destroys its window.
  std::unordered_map<WindowId, std::unique_ptr<window::ManagedWindow>> windows;
  // Last position and size taken from a configure event, in that order, used to tell real changes
  // from repeats.
  std::unordered_map<WindowId, std::pair<std::pair<int, int>, std::pair<int, int>>> geometry;
  std::optional<StaleFilter> stale;
  // Incremented before use, so the first window gets id 1. A failed creation uses up its id too.
  WindowId last_window_id = 0;
  // Null until run() creates it, which is why the Exit request tests it before quitting.
  GMainLoop* main_loop = nullptr;
  // Zero means not connected, as GLib hands out handler ids above zero.
  gulong theme_handler = 0;
  gulong prefer_dark_handler = 0;
  // Set by Exit: what was queued behind it is dropped, so a waiting creation fails.
  bool exiting = false;
  // The idle source that shows the frames the stale rule holds, once the queue is worked through.
  guint held_source = 0;

  // The order matters. The idle source goes first because its callback would use this object, then
  // the held frames and the windows, while the GPU context, executor and web context still exist.
  ~Loop() {
    if (held_source != 0) g_source_remove(held_source);
    // The returned frames are discarded at once, which lets go of their samples before the GPU
    // reference is dropped.
    if (stale) stale->take_held();
    windows.clear();
    gpu.reset();
    // The settings object outlives this one, so a handler left connected would run on freed memory
    // at the next theme change.
    if (theme_handler != 0) g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler);
    if (prefer_dark_handler != 0) g_signal_handler_disconnect(gtk_settings_get_default(), prefer_dark_handler);
    // Closed on this thread: the dropped work may hold what only it may touch.
    if (executor) executor->close();
    if (web_context != nullptr) g_object_unref(web_context);
    if (main_loop != nullptr) g_main_loop_unref(main_loop);
  }

  // A failed send is logged and goes no further, so a lost event does not cut short the request or
  // GTK callback that raised it.
  void send_manager_event(WindowManagerEvent event) {
    try {
      events.send(std::move(event));
    } catch (const std::exception& e) {
      tavmir_log::error(kTarget, "Unable to send manager event: {}", e.what());
    }
  }

  // The text in `unknown` is the start of the warning, to which the id is appended; an empty one
  // keeps a miss silent. The pointer returned is borrowed and lasts until the window's entry is
  // erased.
  window::ManagedWindow* find(WindowId id, std::string_view unknown) {
    auto it = windows.find(id);
    if (it == windows.end()) {
      if (!unknown.empty()) tavmir_log::warn(kTarget, "{}{}", unknown, id);
      return nullptr;
    }
    return it->second.get();
  }

  // Compares the raw event with the last one seen, but reports the outer position and size asked
  // from the window, so the numbers sent can differ from those in the event.
  void on_configure(WindowId id, GdkEventConfigure* e) {
    auto* window = find(id, "Requested resize for unknown internal window id: ");
    if (window == nullptr) return;
    // A first lookup creates an entry of zeros. A first event at 0,0 with size 800x600 therefore
    // sends WindowResized but no WindowMoved.
    auto& [position, size] = geometry[id];
    if (position != std::pair{e->x, e->y}) {
      position = {e->x, e->y};
      auto [x, y] = window->outer_position();
      send_manager_event(WindowMoved{id, x, y});
    }
    if (size != std::pair{e->width, e->height}) {
      size = {e->width, e->height};
      auto [w, h] = window->outer_size();
      send_manager_event(WindowResized{id, w, h});
    }
  }

  // Uploads a batch of frames and empties the caller's vector. An error costs the one frame it
  // concerns, and the rest of the batch still goes through.
  void push_frames(std::vector<std::pair<std::string, std::shared_ptr<const VideoSample>>>& frames) {
    for (auto& [channel, sample] : frames) {
      try {
        gpu::push_texture(*gpu, std::move(channel), sample);
      } catch (const tavmir_shared_pool::BufferShrank& e) {
        // The service's doing: that frame is lost, and nothing else.
        tavmir_log::warn(kTarget, "Dropped a frame: {}", e.what());
      } catch (const std::exception&) {
        tavmir_log::error(kTarget, "Unable to push channel data: {:#}", tavmir::Error::from_current());
      }
    }
    // The samples go back to their producers now.
    frames.clear();
    // A frame names a channel and not a window, so all windows are asked to redraw, once per batch
    // rather than once per frame.
    for (auto& [id, w] : windows) w->request_redraw();
  }

  // Below the queue's and GTK's drawing priorities: runs once the backlog is done.
  void show_held_frames_when_idle() {
    // One pending source is enough, since its callback takes all the held frames together.
    if (held_source != 0 || !stale->holds_frames()) return;
    held_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Loop*>(data);
          // Cleared first, because the source ends with this call: the destructor must not remove
          // an id that is gone, and later frames must be able to schedule a new source.
          self->held_source = 0;
          auto frames = self->stale->take_held();
          // The frames are taken out even when exiting, so their samples are released either way.
          if (!self->exiting) self->push_frames(frames);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Entry point for each packet the sink receives. Dropping a packet after Exit also destroys the
  // reply sender inside a creation request, and that wakes the waiting caller with ChannelClosed.
  void handle_packet(WindowManagerPacket packet) {
    if (exiting) return;
    // A packet the filter turns down is not dispatched, but the filter may have kept its frames,
    // so the idle source is scheduled to show them later.
    if (!stale->admit(packet, options.now())) {
      show_held_frames_when_idle();
      return;
    }
    // The handlers get references into the packet, which this call owns, so they may move the
    // payload out. A request can arrive after its window was closed, hence the lookup by id in
    // front of the window calls.
    std::visit(Overloaded{
                   [&](WindowRequest::CreateWindow& r) { create_window(r); },
                   [&](WindowRequest::UpdateFramebufferViews& r) {
                     if (auto* w = find(r.window, "Requested framebuffer update for unknown window id: "))
                       w->update_framebuffer_views(std::move(r.views));
                   },
                   [&](WindowRequest::PushChannelData& r) { push_frames(r.frames); },
                   [&](WindowRequest::ToggleMaximize& r) {
                     if (auto* w = find(r.window, "Requested maximize for unknown window id: ")) w->toggle_maximize();
                   },
                   [&](WindowRequest::StartDragging& r) {
                     if (auto* w = find(r.window, "Requested dragging for unknown window id: ")) {
                       try {
                         w->start_dragging();
                       } catch (const std::exception&) {
                         tavmir_log::error(kTarget, "Unable to start dragging: {:#}", tavmir::Error::from_current());
                       }
                     }
                   },
                   [&](WindowRequest::Noop&) {},
                   [&](WindowRequest::Show& r) {
                     if (auto* w = find(r.window, "Requested show for unknown window id: ")) {
                       w->show();
                       // Sent after the call and just for a window that was found, so listeners
                       // hear of no change for an unknown id.
                       send_manager_event(WindowVisibilityChanged{r.window, true});
                     }
                   },
                   [&](WindowRequest::Hide& r) {
                     if (auto* w = find(r.window, "Requested hide for unknown window id: ")) {
                       w->hide();
                       send_manager_event(WindowVisibilityChanged{r.window, false});
                     }
                   },
                   [&](WindowRequest::Close& r) {
                     // Destroys the window. Erasing an unknown id does nothing, yet WindowClosed
                     // is still sent for it.
                     windows.erase(r.window);
                     geometry.erase(r.window);
                     send_manager_event(WindowClosed{r.window});
                   },
                   [&](WindowRequest::Minimize& r) {
                     if (auto* w = find(r.window, "Requested minimize for unknown window id: ")) w->minimize();
                   },
                   [&](WindowRequest::SetMinSize& r) {
                     if (auto* w = find(r.window, "Requested set min size for unknown window id: "))
                       w->set_min_size(r.width, r.height);
                   },
                   [&](WindowRequest::SetSize& r) {
                     if (auto* w = find(r.window, "Requested set size for unknown window id: "))
                       w->set_size(r.width, r.height);
                   },
                   [&](WindowRequest::SetTransparency& r) {
                     // A request without a value counts as 0.0.
                     if (auto* w = find(r.window, "Requested set transparency for unknown window id: "))
                       w->set_transparency(r.transparency.value_or(0.0));
                   },
                   [&](WindowRequest::Shortcut& r) {
                     try {
                       menus->handle_shortcut(r.ctrl, r.shift, r.meta, r.alt, r.code);
                     } catch (const std::exception&) {
                       tavmir_log::error(kTarget, "Unable to handle shortcut: {:#}", tavmir::Error::from_current());
                     }
                   },
                   [&](WindowRequest::UpdateAppMenu& r) {
                     try {
                       // A request without items clears the app menu: update() gets an empty list
                       // and removes what is shown.
                       menus->update(r.items ? *r.items : menu::MenuItems{});
                     } catch (const std::exception&) {
                       tavmir_log::error(kTarget, "Unable to update app menu: {:#}", tavmir::Error::from_current());
                     }
                   },
                   [&](WindowRequest::ShowMenu& r) {
                     if (auto* w = find(r.window, "Requested show menu for unknown window id: "))
                       menus->show_menu(w->native());
                   },
                   [&](WindowRequest::ShowContextMenu& r) {
                     if (auto* w = find(r.window, "Requested context menu for unknown window id: ")) {
                       try {
                         menus->show_context_menu(w->native(), r.items ? *r.items : menu::MenuItems{});
                       } catch (const std::exception&) {
                         tavmir_log::error(kTarget, "Unable to show context menu: {:#}",
                                           tavmir::Error::from_current());
                       }
                     }
                   },
                   [&](WindowRequest::Exit&) {
                     // Set before quitting, so packets still handled while the main loop winds
                     // down are dropped at the top of this method.
                     exiting = true;
                     if (main_loop != nullptr) g_main_loop_quit(main_loop);
                   },
                   [&](WindowRequest::Activate& r) {
                     if (auto* w = find(r.window, "Requested activate for unknown window id: ")) w->focus();
                   },
                   [&](WindowRequest::StaleSnapshot& r) { send_manager_event(StaleSnapshot{r.window}); },
                   [&](WindowRequest::SendEvent& r) {
                     // With a target, the script goes to that window, and a missing one is passed
                     // over without a warning. Without a target it goes to all windows.
                     if (r.target) {
                       if (auto* w = find(*r.target, "")) w->forward(r.script, r.snapshot);
                     } else {
                       for (auto& [id, w] : windows) w->forward(r.script, r.snapshot);
                     }
                   },
               },
               packet.request.value);
  }

  // Failures do not leave this method: the caller gets either an id or an error through the reply,
  // which may be null when nobody waits.
  void create_window(WindowRequest::CreateWindow& request) {
    WindowId id = ++last_window_id;
    CreateWindowResult result;
    try {
      auto window = std::make_unique<window::ManagedWindow>(request.options, id, shared);
      menus->init_for_window(window->native());
      // Added as the last step that can fail, so the map holds fully built windows. If something
      // throws earlier, the unique_ptr destroys the window.
      windows.emplace(id, std::move(window));
      result.id = id;
    } catch (const std::exception&) {
      auto error = tavmir::Error::from_current();
      tavmir_log::error(kTarget, "Unable to create window: {:#}", error);
      result.error = error;
    }
    if (request.reply && !request.reply->send(std::move(result)))
      tavmir_log::error(kTarget, "Unable to send window creation result: {}", id);
  }
};

std::pair<WindowManager, WindowHandle> WindowManager::create(bool dev_ui, std::string version) {
  return create(dev_ui, std::move(version), Options{});
}

// Each step uses what earlier ones made: the executor comes before the proxy, and the proxy,
// resources and web context before the shared data that windows are built from. A throw on the way
// destroys the partly filled Loop, whose destructor copes with missing members.
std::pair<WindowManager, WindowHandle> WindowManager::create(bool dev_ui, std::string version, Options options) {
  // Unlike gtk_init, this call returns false when no display can be opened instead of ending the
  // process, so the caller can handle the error.
  if (!gtk_init_check(nullptr, nullptr)) throw tavmir::Error("unable to open a display for the windows");
  auto loop = std::make_unique<Loop>();
  loop->dev_ui = dev_ui;
  loop->version = std::move(version);
  loop->options = std::move(options);
  try {
    loop->resources.emplace(resource::ResourceManager::spawn(dev_ui, loop->events));
  } catch (const std::exception&) {
    throw tavmir::Error::from_current().context("failed to create resource manager");
  }
  tavmir_log::info(kTarget, "initializing GPU context...");
  loop->gpu = gpu::GpuContext::create();
  loop->executor.emplace();
  // Without native menus in the options, the in-memory placeholders stand in, so the menu manager
  // has a backend in both cases.
  std::shared_ptr<menu::NativeMenus> native_menus = loop->options.native_menus;
  if (!native_menus) native_menus = menu::placeholder_menus();
  loop->menus.emplace(std::move(native_menus), loop->events);
  // Stays valid after the unique_ptr is moved into the WindowManager below, as the move does not
  // relocate the Loop.
  Loop* raw = loop.get();
  loop->sink = std::make_shared<ipc::EventLoopProxy::Sink>([raw](WindowManagerPacket p) { raw->handle_packet(std::move(p)); });
  loop->proxy = ipc::EventLoopProxy(loop->executor->handle(), loop->sink);
  loop->stale.emplace(loop->options.now());

  loop->web_context = webkit_web_context_new();
  window::register_scheme(loop->web_context, loop->resources->handle(), loop->executor->handle());
  // From here `shared` collects what a ManagedWindow needs besides its options and id. It must be
  // complete before the first creation request is handled.
  loop->shared.web_context = loop->web_context;
  loop->shared.version = loop->version;
  loop->shared.dev_ui = dev_ui;
  loop->shared.proxy = loop->proxy;
  loop->shared.ipc_events = loop->ipc_events;
  loop->shared.resources = loop->resources->handle();
  loop->shared.main_context = loop->executor->handle();
  loop->shared.on_configure = [raw](WindowId id, GdkEventConfigure* e) { raw->on_configure(id, e); };
  loop->shared.on_close_requested = [raw](WindowId id) { raw->send_manager_event(CloseWindowRequested{id}); };
  loop->shared.on_page_reloaded = [raw](WindowId id) { raw->send_manager_event(PageReloaded{id}); };
  loop->shared.icon = loop->options.icon;
  loop->shared.gpu = loop->gpu;

  // The unary plus turns the lambda into a plain function pointer that G_CALLBACK can cast. It can
  // capture nothing, so the Loop comes in as user data.
  auto refresh = +[](GObject*, GParamSpec*, gpointer data) {
    for (auto& [id, w] : static_cast<Loop*>(data)->windows) {
      w->refresh_theme(
          [](const tavmir::Error& e) { tavmir_log::error(kTarget, "Unable to refresh theme: {:#}", e); });
    }
  };
  loop->theme_handler = g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(refresh), raw);
  loop->prefer_dark_handler =
      g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme", G_CALLBACK(refresh), raw);

  // A call that does not get the claim starts no menu thread and carries on without one.
  if (menu::claim_menu_manager()) {
    try {
      // The native menus' click channel never closes: the thread lives as long as the process.
      auto clicks = tavmir_menu::MenuClickEvent::receiver();
      // Blocks until a click arrives and always returns a value, so the thread gets no end signal
      // from here.
      auto next = [clicks]() -> std::optional<menu::MenuEvent> { return menu::MenuEvent{clicks.recv().id}; };
      menu::start_menu_manager(std::move(next), loop->events).detach();
    } catch (const std::exception&) {
      throw tavmir::Error::from_current().context("failed to start the menu manager");
    }
  }

  // Built before the return statement moves `loop` away, since it reads the proxy, the channels
  // and the resources from it.
  WindowHandle handle(loop->proxy, loop->events, loop->ipc_events, loop->resources->handle());
  return {WindowManager(std::move(loop)), std::move(handle)};
}

bool display_opened() { return gdk_display_get_default() != nullptr; }

WindowManager::WindowManager(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
// Defaulted here rather than in the class, because moving or destroying the unique_ptr needs the
// full definition of Loop.
WindowManager::WindowManager(WindowManager&&) noexcept = default;
WindowManager& WindowManager::operator=(WindowManager&&) noexcept = default;
WindowManager::~WindowManager() = default;

// Blocks until an Exit request quits the main loop. It can be called once: the Loop is gone
// afterwards, and a further call would dereference null.
void WindowManager::run() {
  // Exit may have been handled before the main loop existed and so had nothing to quit. Starting
  // the loop now would leave it running, as later packets are dropped.
  if (loop_->exiting) {
    loop_.reset();
    return;
  }
  // Starts the filter afresh from the current time, so the delay between create() and run() does
  // not count.
  loop_->stale.emplace(loop_->options.now());
  // The null context stands for GLib's default main context.
  loop_->main_loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_->main_loop);
  // Windows, views and the queued work go with the loop; posts fail from now on.
  loop_.reset();
}

// ---------------------------------------------------------------------------------------

tavmir_async::Task<WindowId> WindowHandle::create_window(window::WindowOptions options) const {
  auto [tx, rx] = tavmir_async::oneshot::channel<CreateWindowResult>();
  // The request becomes the sole owner of the sender, so wherever the packet is dropped, the
  // channel closes and the wait below ends.
  auto reply = std::make_shared<tavmir_async::oneshot::Sender<CreateWindowResult>>(std::move(tx));
  WindowRequest request{WindowRequest::CreateWindow{std::move(options), std::move(reply)}};
  post(std::move(request));
  CreateWindowResult result;
  try {
    result = co_await rx.recv();
  } catch (const tavmir_async::ChannelClosed&) {
    throw tavmir::Error("the window event loop ended before creating the window");
  }
  // Rethrows in the caller's coroutine the error caught on the loop's side. Without an error, the
  // id is set.
  if (result.error) throw *result.error;
  co_return *result.id;
}

std::shared_ptr<EventScripts> WindowHandle::make_event_scripts() { return std::make_shared<EventScripts>(); }

// Does not report failure to the caller. The rejected packet is destroyed, which is how
// create_window() learns of a closed loop.
void WindowHandle::post(WindowRequest request) const {
  // The loop is closed only once it has ended, which is how the application quits.
  if (!proxy_.send_event(WindowManagerPacket::make(std::move(request))))
    tavmir_log::info("tavmir_window::handle", "failed to send packet to window manager event loop: event loop closed");
}

void WindowHandle::send_event(std::optional<WindowId> target, const MainEventPayload& payload) const {
  // The script is made here, on the caller's side, so the window loop just forwards finished text.
  auto script = scripts_->script_of(payload);
  // Noted now because the payload itself does not travel with the request, only its script does.
  const bool snapshot = std::holds_alternative<MainEventPayload::StoreSnapshot>(payload.value);
  post(WindowRequest{WindowRequest::SendEvent{target, std::move(script), snapshot}});
}

}  // namespace tavmir_window::manager

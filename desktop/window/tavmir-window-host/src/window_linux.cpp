/*
 * Builds a GTK window around a transparent WebKit view with a GPU surface beneath it, and carries
 * traffic between page and back end. The constructor installs the script, the signals and the
 * surface before it starts the load, because loading calls back into them. Page messages enter
 * through on_script_message and are checked before they are passed on; scripts leave through
 * forward, which queues them until the page has loaded. Resource requests are answered by tasks
 * posted back to the main thread. release takes the window apart, for the destructor and for a
 * construction that fails at the surface.
 */
#include "window_linux.hpp"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>

#include "tavmir_base/utf8.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_menu/dark.hpp"
#include "tavmir_window_host/bootstrap.hpp"
#include "tavmir_window_host/icon.hpp"

namespace tavmir_window::window {

namespace {

constexpr std::string_view kTarget = "tavmir_window::window";
// How far into a frameless window its edges can be grabbed, in logical pixels.
constexpr int kResizeBand = 6;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
// The name under which a view carries a pointer to its ManagedWindow. The constructor sets it,
// window_of reads it and release clears it.
constexpr const char* kWindowKey = "tavmir-window";

// The page's end of the message channel, in the top document before the bootstrap script
// runs: `window.ipc.postMessage(text)` queues the text in the page and sends it as long as
// less than the window of bytes is on its way; each acknowledgement lets the next ones go.
// So a page that sends faster than the back end applies waits in the page, in order, and
// loses nothing. Every message starts with the window's key, which frames never see.
constexpr std::string_view kIpcShimTemplate = R"((() => {
  const handler = window.webkit.messageHandlers.ipc;
  const key = "###KEY###";
  const windowBytes = ###WINDOW###;
  let waiting = [];
  let head = 0;
  let onTheirWay = 0;
  const pump = () => {
    while (head < waiting.length) {
      const text = waiting[head];
      const cost = text.length * 3;
      if (onTheirWay > 0 && onTheirWay + cost > windowBytes) return;
      waiting[head++] = undefined;
      onTheirWay += cost;
      const done = () => { onTheirWay -= cost; pump(); };
      handler.postMessage(key + text).then(done, done);
    }
    waiting = [];
    head = 0;
  };
  window.ipc = Object.freeze({ postMessage: (text) => { waiting.push(String(text)); pump(); } });
})();
)";

// 32 hex digits from the system's random source.
std::string random_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from where it stopped. Any other error throws, and no key is made from a half-filled
  // buffer.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tavmir::Error("unable to make the page's key: no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xaf gives 'a' and then 'f', so 16 bytes make 32
    // characters.
    key.push_back(hex[b >> 4]);
    key.push_back(hex[b & 15]);
  }
  return key;
}

// Fills in the two placeholders of the template. The key consists of hex digits, so it needs no
// escaping inside the script's quotes.
std::string ipc_shim(const std::string& key) {
  std::string script(kIpcShimTemplate);
  // 9 is the length of the placeholder, as 12 is below; renaming a placeholder means changing its
  // number too. A placeholder that is not found makes replace throw.
  script.replace(script.find("###KEY###"), 9, key);
  const std::string window = std::to_string(ipc::kPageWindowBytes);
  script.replace(script.find("###WINDOW###"), 12, window);
  return script;
}

// Settles the page's promise of one message, on the main thread.
void settle(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The value carries no meaning: the page's bridge waits for the promise to settle and gives its
  // bytes back either way.
  JSCValue* nothing = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
}

// Held while a page's message is on its way; letting go of the last copy takes its bytes
// off the page's count and settles its promise on the main thread.
class Acknowledgement {
 public:
  // Takes its own references to the reply and the context, because both are used after the signal
  // handler has returned. The bytes are counted here, so the next message already sees them.
  Acknowledgement(WebKitScriptMessageReply* reply, JSCContext* context,
                  tavmir_async_glib::MainContextHandle main_context, std::shared_ptr<std::atomic<std::size_t>> in_flight,
                  std::size_t bytes)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))),
        main_context_(std::move(main_context)), in_flight_(std::move(in_flight)), bytes_(bytes) {
    *in_flight_ += bytes_;
  }
  // A copy would take the same bytes off the count twice and settle the promise twice. Sharing
  // goes through a shared_ptr instead.
  Acknowledgement(const Acknowledgement&) = delete;
  Acknowledgement& operator=(const Acknowledgement&) = delete;
  ~Acknowledgement() {
    *in_flight_ -= bytes_;
    // The posted task runs when this object is already gone, so it captures the two pointers and
    // not the object. The byte count has been lowered by then, so the host's count falls before
    // the page's does and a page that keeps to its window is not refused.
    auto* reply = reply_;
    auto* context = context_;
    // After the loop is gone nothing may touch WebKit any more: both are left as they are.
    main_context_.post([reply, context] {
      settle(reply, context);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  tavmir_async_glib::MainContextHandle main_context_;
  // Shared with the window, so an acknowledgement that outlives the window still has a counter to
  // lower. Atomic, because the last copy may be dropped on another thread.
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  std::size_t bytes_;
};

// Returns null for a missing view and for one whose window has been released, so callers have to
// check the result.
ManagedWindow* window_of(WebKitWebView* view) {
  return view == nullptr ? nullptr : static_cast<ManagedWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

// The answer goes to WebKit on the main thread; the request is held until then.
void finish_request(WebKitURISchemeRequest* request, resource::ProtocolResponse response) {
  // Copies the body, so WebKit can go on reading the stream after the response is destroyed.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // WebKit takes the content type through a call of its own, so this header is set twice: here
    // and in the header list. The name is compared exactly, including its case.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// What on_scheme_request needs for each request. It belongs to the web context's scheme
// registration and not to a window, since windows can share a context.
struct SchemeData {
  resource::ResourceManagerHandle resources;
  tavmir_async_glib::MainContextHandle main_context;
};

// A request held for its answer. Whatever thread lets go of it last, WebKit sees it only on
// the main thread: one that was never answered is failed there, so no page waits forever.
struct PendingRequest {
  WebKitURISchemeRequest* request;
  // After construction this is read and written in tasks on the main thread, which is why it needs
  // no lock.
  bool answered = false;
};

std::shared_ptr<PendingRequest> hold(WebKitURISchemeRequest* request, tavmir_async_glib::MainContextHandle main_context) {
  auto* pending = new PendingRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))};
  // The deleter does not act at once but posts its work, since the last copy may be dropped on
  // another thread. An unanswered request is finished with an error there; an answered one just
  // loses its reference.
  return std::shared_ptr<PendingRequest>(pending, [main_context](PendingRequest* p) {
    auto release = [p] {
      if (!p->answered) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
        webkit_uri_scheme_request_finish_error(p->request, error);
        g_error_free(error);
      }
      g_object_unref(p->request);
      delete p;
    };
    // After the loop is gone nothing may touch WebKit any more: the request is left as it is.
    if (!main_context.post(release)) delete p;
  });
}

// Starts a request and returns without an answer. The resource manager gets a callback that owns
// the held request: calling it posts the answer to the main thread, and dropping it uncalled makes
// the deleter in hold fail the request.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeData*>(data);
  // Stays null when the view has no window any more or the window was not made from an app bundle.
  std::shared_ptr<const std::filesystem::path> bundle;
  if (auto* window = window_of(webkit_uri_scheme_request_get_web_view(request))) bundle = window->bundle_path();
  auto main_context = scheme->main_context;
  auto held = hold(request, main_context);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  resource::ProtocolRequest protocol{webkit_uri_scheme_request_get_uri(request), method ? method : "GET"};
  scheme->resources.handle_protocol_request(
      std::move(bundle), std::move(protocol), [held, main_context](resource::ProtocolResponse response) {
        main_context.post([held, response = std::move(response)]() mutable {
          finish_request(held->request, std::move(response));
          // Set after the answer has been given, while this task still holds its copy. The deleter
          // therefore cannot run in between and finish the request a second time.
          held->answered = true;
        });
      });
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// default. New windows are refused, navigations must stay within the app's origin, and other kinds
// of decision take the default.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  auto* window = window_of(view);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    tavmir_log::warn(kTarget, "Refused a new window");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view text = uri ? uri : "";
  // Frames made empty or from a literal take their parent's origin.
  if (text == "about:blank" || text == "about:srcdoc") return FALSE;
  // A view without a window fails this test, so its navigation is blocked.
  if (window != nullptr && is_app_origin(origin_of(uri), window->dev_ui())) return FALSE;
  tavmir_log::warn(kTarget, "Blocked navigation to {}", tavmir::utf8::cut(text));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Takes a page message through its checks in order: origin, type, length, key and bytes on their
// way. The origin and length tests come before the text is copied out of the script engine. TRUE
// is returned on every path, since the reply is either settled here or held by the
// acknowledgement.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  constexpr std::string_view target = "tavmir_window::ipc";
  auto* window = static_cast<ManagedWindow*>(data);
  // Rejects the page's promise. The bridge treats a rejection like an answer and takes the
  // message's bytes off its count, so a refused message does not block the ones behind it.
  auto refuse = [reply](const char* why) {
    webkit_script_message_reply_return_error_message(reply, why);
    return TRUE;
  };
  const char* uri = webkit_web_view_get_uri(window->view());
  // The address is that of the top document even when a frame sent the message, so this test
  // cannot replace the key check further down.
  if (!is_app_origin(origin_of(uri), window->dev_ui())) {
    tavmir_log::warn(target, "Dropped a page message from {}", tavmir::utf8::cut(uri ? uri : "(no address)"));
    return refuse("refused");
  }
  // Bounded before its bytes are copied: three bytes per UTF-16 unit at most, one at least.
  const auto length = window->text_length(value);
  if (!length) {
    tavmir_log::error(target, "Failed to parse IPC request: the message is not a text");
    return refuse("not a text");
  }
  const std::size_t key_size = window->bridge_key().size();
  // The script sends key and text as one string, so the key's length is added to the limit and
  // taken off again in the log line.
  if (*length > static_cast<double>(ipc::kMaxMessageBytes + key_size)) {
    tavmir_log::error(target, "Failed to parse IPC request: the message of {} characters is over the limit of {} bytes",
                      static_cast<std::uint64_t>(*length) - key_size, ipc::kMaxMessageBytes);
    return refuse("too large");
  }
  char* text = jsc_value_to_string(value);
  std::string_view body = text != nullptr ? text : "";
  // Frames have the message handler as well (a sandboxed or literal one as much as any):
  // only the top document's bridge knows the key.
  if (!body.starts_with(window->bridge_key())) {
    g_free(text);
    tavmir_log::warn(target, "Dropped a page message that did not come from the top document of window {}",
                     window->id());
    return refuse("refused");
  }
  // From here on body is what the page passed to postMessage. It still points into text, so text
  // must not be freed before the last use of body.
  body.remove_prefix(key_size);
  const std::size_t held = *window->in_flight();
  // A message that is alone may exceed the window, as in the page's bridge; otherwise it could
  // never be sent. With a limit of 100, 60 bytes held and 50 arriving are refused, while 150
  // arriving with nothing held pass this test.
  if (held > 0 && held + body.size() > ipc::kPageWindowBytes) {
    // The page's bridge never sends so much ahead: this page does not wait for its answers.
    tavmir_log::error(target, "Failed to parse IPC request: the page has {} bytes on their way, over the limit of {}",
                      held + body.size(), ipc::kPageWindowBytes);
    g_free(text);
    return refuse("too much on its way");
  }
  // Made before the message is handed over, so its bytes count from now on. Whoever keeps a copy
  // delays the page's promise; when the last copy goes, the promise is settled.
  auto acknowledgement = std::make_shared<const Acknowledgement>(
      reply, jsc_value_get_context(value), window->main_context(), window->in_flight(), body.size());
  ipc::handle_page_message(window->page_context(), body, std::move(acknowledgement));
  g_free(text);
  return TRUE;
}

// The largest size a display offers; sizes from a page are kept within it.
std::pair<int, int> largest_display() {
  int width = 1, height = 1;
  GdkDisplay* display = gdk_display_get_default();
  int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    // Width and height are taken separately, so the result need not match one display: 1920x1080
    // beside 1080x1920 gives 1920x1920.
    width = std::max(width, r.width);
    height = std::max(height, r.height);
  }
  // With no display or no monitor to measure, a fixed bound stands in for the 1x1 start value,
  // which would shrink every window to one pixel.
  if (n == 0) return {16384, 16384};
  return {width, height};
}

// Brings both sides into 1 to the largest display: with a maximum width of 1920, a width of 0
// becomes 1 and 5000 becomes 1920. The upper bound also makes the conversion to int fit.
std::pair<int, int> clamp_size(std::uint32_t width, std::uint32_t height) {
  auto [max_w, max_h] = largest_display();
  auto clamp = [](std::uint32_t v, int max) {
    // Compared in 64 bits so that the unsigned value and the signed maximum fit one type without
    // changing.
    return static_cast<int>(std::clamp<std::uint64_t>(v, 1, static_cast<std::uint64_t>(max)));
  };
  return {clamp(width, max_w), clamp(height, max_h)};
}

}  // namespace

std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = std::string(scheme) + "://" + host;
    int port = g_uri_get_port(parsed);
    // An address without a port reports -1 and gets no suffix. A port that is written out is kept,
    // even when it is the scheme's default.
    if (port > 0) origin += ":" + std::to_string(port);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  g_uri_unref(parsed);
  return origin;
}

// Compares the whole origin, not a prefix, so a longer host name that starts the same way does not
// match. The development server counts only for a window with dev_ui.
bool is_app_origin(std::string_view origin, bool dev_ui) {
  if (origin == resource::kAppOrigin) return true;
  return dev_ui && origin == resource::kDevServerOrigin;
}

void register_scheme(WebKitWebContext* context, const resource::ResourceManagerHandle& resources,
                     tavmir_async_glib::MainContextHandle main_context) {
  // Owned by the registration: the destroy callback passed along with it deletes the data.
  auto* data = new SchemeData{resources, std::move(main_context)};
  webkit_web_context_register_uri_scheme(
      context, "tavmir", on_scheme_request, data, [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Without this mark WebKit would treat the app's pages as insecure content; the next one lets
  // scripts make cross-origin requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavmir");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavmir");
}

bool prefers_dark_theme(GtkSettings* settings) { return tavmir_menu::platform_impl::gtk_prefers_dark(settings); }

// The order of the steps matters: visual before the window is realised, script and signals before
// the load, and opacity and position after the window is shown. The handlers receive this as a
// bare pointer, so the object must keep its address until release has disconnected them.
ManagedWindow::ManagedWindow(const WindowOptions& options, manager::WindowId id, const WindowShared& shared)
    : id_(id), shared_(shared), options_(options), page_{shared.proxy, shared.ipc_events, id} {
  if (const auto* app = std::get_if<WindowContent::App>(&options.content.value))
    bundle_ = std::make_shared<const std::filesystem::path>(app->bundle);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Takes a reference beside the one GTK holds on a toplevel, so window_ stays valid until release
  // has both destroyed and unreferenced it.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, options.title ? options.title->c_str() : "Tavmir");
  // A window without a title is frameless; it gets resize bands below in place of the system's
  // border.
  gtk_window_set_decorated(window_, options.title.has_value());
  if (options.size) {
    auto [w, h] = clamp_size(options.size->first, options.size->second);
    gtk_window_set_default_size(window_, w, h);
  }
  if (options.min_size) set_min_size(options.min_size->first, options.min_size->second);
  gtk_window_set_resizable(window_, options.resizable);
  gtk_window_set_keep_above(window_, options.always_on_top);
  // A window without its icon is still a window: a failure is only logged.
  set_icon(window_, shared.icon);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  // The visual has to be chosen before the window is realised. Without an alpha visual the window
  // keeps the default one.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);

  // Back to front: the surface where video goes (the main child, made below), then the
  // transparent browser view.
  GtkWidget* overlay = gtk_overlay_new();

  content_ = webkit_user_content_manager_new();
  // Made anew for each window and kept, because on_script_message compares the start of each
  // message with it.
  bridge_key_ = random_key();
  std::string script = ipc_shim(bridge_key_);
  script += render_init_script(prefers_dark_theme(), options.root, shared.version);
  // The top frame only: a frame of another origin never gets window.tavmir.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(content_, "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message), this);
  // A constructor that throws does not run the destructor, so what has been made so far is given
  // back by hand. There is no view yet.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ipc", nullptr)) {
    g_object_unref(content_);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    throw tavmir::Error("unable to register the page message handler");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared.web_context,
                                       "user-content-manager", content_, nullptr));
  // Lets the scheme and policy callbacks find the window, as they are not given it as their data.
  g_object_set_data(G_OBJECT(view_), kWindowKey, this);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_user_agent(settings, kUserAgent);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The first load starts with loaded_once_ unset and just keeps queueing until it finishes. A
  // later start means a new document in the same view, which has lost its state and begins afresh.
  // The test of page_loaded_ keeps a finished page from being flushed twice.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer d) {
                     auto* w = static_cast<ManagedWindow*>(d);
                     if (event == WEBKIT_LOAD_STARTED && w->loaded_once_) w->begin_document();
                     if (event == WEBKIT_LOAD_FINISHED && !w->page_loaded_) w->flush_early_events();
                   }),
                   this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view_));
  // Without the system frame there is no border to resize by: bands along the edges,
  // above the view, stand in for it.
  if (!options.title) attach_resize_borders(GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  try {
    if (!shared.gpu) throw tavmir::Error("no GPU context");
    surface_ = gpu::configure_surface(shared.gpu, GTK_OVERLAY(overlay));
  } catch (const std::exception&) {
    // The destructor does not run after a throw from here, and the handlers connected above still
    // point to this object.
    release();
    throw;
  }
  surface_->set_dark_mode(prefers_dark_theme(gtk_widget_get_settings(GTK_WIDGET(window_))));

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* w = static_cast<ManagedWindow*>(d);
                     if (w->shared_.on_close_requested) w->shared_.on_close_requested(w->id_);
                     // TRUE keeps GTK from destroying the window on its own.
                     return TRUE;  // the back end decides, and sends Close
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer d) -> gboolean {
                     auto* w = static_cast<ManagedWindow*>(d);
                     if (w->shared_.on_configure) w->shared_.on_configure(w->id_, e);
                     return FALSE;
                   }),
                   this);

  std::visit(
      [&](const auto& content) {
        using C = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<C, WindowContent::Html>) {
          // The base address places the text under the app's scheme, so relative addresses in it
          // are requested through on_scheme_request.
          webkit_web_view_load_html(view_, content.html.c_str(), "tavmir://app/");
        } else if constexpr (std::is_same_v<C, WindowContent::App>) {
          webkit_web_view_load_uri(view_, "tavmir://app/index.html");
        } else {
          webkit_web_view_load_uri(view_, content.url.c_str());
        }
      },
      options.content.value);

  gtk_widget_show_all(GTK_WIDGET(window_));
  // Needs the native window that showing creates; called earlier, it would do nothing.
  if (options.transparency) set_transparency(*options.transparency);
  if (options.position) {
    try {
      // Also after showing, so that the size used includes the frame. A position that cannot be
      // worked out leaves the window where it is.
      reposition_if_offscreen(*options.position);
    } catch (const std::exception& e) {
      tavmir_log::error(kTarget, "Failed to set initial position: {}", e.what());
    }
  }
  // Must exist before refresh_theme, which takes a reference to it.
  cancellable_ = g_cancellable_new();
  refresh_theme([](const tavmir::Error& e) { tavmir_log::error(kTarget, "Failed to refresh theme: {:#}", e); });
}

ManagedWindow::~ManagedWindow() { release(); }

// Runs from the destructor and after a failed construction, so each member may still be null.
// Handlers are disconnected before the widgets are destroyed, since destruction can emit signals.
// The pointers are cleared at the end, which makes a second call harmless.
void ManagedWindow::release() {
  // The surface lets go of its channels and GL objects while its window still exists.
  surface_.reset();
  if (cancellable_ != nullptr) {
    // Marks a theme script still under way as cancelled; its callback checks this before it
    // touches the window.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, "ipc");
  }
  if (view_ != nullptr) {
    // WebKit may keep the view a while longer: none of its handlers may reach this window.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    // Destroys the view with the window, as the view sits in its widget tree; view_ holds no
    // reference of its own.
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (content_ != nullptr) g_object_unref(content_);
  if (length_of_ != nullptr) g_object_unref(length_of_);
  if (length_context_ != nullptr) g_object_unref(length_context_);
  length_of_ = nullptr;
  length_context_ = nullptr;
  cancellable_ = nullptr;
  content_ = nullptr;
  view_ = nullptr;
  window_ = nullptr;
}

// Measures a text inside the script engine, in UTF-16 units, without copying it out. Anything but
// a string gives nullopt, and so does a call that does not return a number.
std::optional<double> ManagedWindow::text_length(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  JSCContext* context = jsc_value_get_context(value);
  // The function is kept for as long as messages come from the same context. The reference held on
  // the context keeps its address from being reused, so comparing pointers is enough to notice a
  // new one.
  if (context != length_context_) {
    if (length_of_ != nullptr) g_object_unref(length_of_);
    if (length_context_ != nullptr) g_object_unref(length_context_);
    length_context_ = JSC_CONTEXT(g_object_ref(context));
    length_of_ = jsc_context_evaluate(context, "(function (text) { return text.length; })", -1);
  }
  // Without the function the length is not known before the copy: the size is checked after it.
  if (length_of_ == nullptr || !jsc_value_is_function(length_of_)) return 0.0;
  // The arguments are pairs of type and value, closed by G_TYPE_NONE.
  JSCValue* length = jsc_value_function_call(length_of_, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  std::optional<double> out;
  if (length != nullptr && jsc_value_is_number(length)) out = jsc_value_to_double(length);
  if (length != nullptr) g_object_unref(length);
  return out;
}

void ManagedWindow::set_size(std::uint32_t width, std::uint32_t height) {
  auto [w, h] = clamp_size(width, height);
  gtk_window_resize(window_, w, h);
}

// Sets the limit for later resizing and grows a window that is below it, without shrinking one
// that is above: 300x200 with a new minimum of 400x100 becomes 400x200. The minimum itself is
// capped at the largest display.
void ManagedWindow::set_min_size(std::uint32_t width, std::uint32_t height) {
  auto [w, h] = clamp_size(width, height);
  GdkGeometry hints{};
  hints.min_width = w;
  hints.min_height = h;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The new minimum takes effect at once.
  int cw = 0, ch = 0;
  gtk_window_get_size(window_, &cw, &ch);
  gtk_window_resize(window_, std::max(cw, w), std::max(ch, h));
}

void ManagedWindow::toggle_maximize() {
  // A window made as not maximizable ignores the call, even if it is maximised at that moment.
  if (!options_.maximizable) return;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void ManagedWindow::minimize() { gtk_window_iconify(window_); }

// Hands the move over to the window manager, starting at the pointer's present place on the
// screen. No button event is at hand, so the primary button and the current time are passed.
// Throws when the display has no seat or pointer.
void ManagedWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) throw tavmir::Error("no pointer to drag with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void ManagedWindow::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }
void ManagedWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void ManagedWindow::focus() {
  // Presenting a hidden window would show it, so a hidden one is left alone.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  if (gtk_window_is_active(window_)) return;
  gtk_window_present(window_);
}

// 0 is opaque and 1 fully transparent; values beyond are clamped, so 2 acts like 1. Before the
// window is realised the call has no effect.
void ManagedWindow::set_transparency(double value) {
  // Whole alpha steps, as the window manager keeps them (0.25 gives 191 of 255).
  const double alpha = std::clamp((1.0 - value) * 255.0, 0.0, 255.0);
  // Clamping lets NaN through, so it is caught here and gives an opaque window.
  const double steps = std::isnan(alpha) ? 255.0 : std::trunc(alpha);
  // On a window with an alpha visual GTK would blend by itself and leave the window
  // manager's opacity unset; the property is what a compositor honours.
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_set_opacity(native, steps / 255.0);
}

namespace {

// Data of one resize band. Each band lies along a single edge, so one flag is set; corners follow
// from the pointer's place along the band.
struct Band {
  GtkWindow* window;
  bool top, bottom, left, right;  // the edges the band lies along
};

// The edge under a point of a band: its own edge, or a corner near the band's ends.
std::optional<GdkWindowEdge> band_edge(const Band& band, GtkWidget* widget, double x, double y) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  // A corner reaches twice the band's width, 12 pixels. On the top band of a window 800 wide, x =
  // 5 is the north-west corner, x = 790 the north-east one (from 788 on), and x = 400 the plain
  // top edge.
  const int reach = 2 * kResizeBand;
  bool top = band.top || ((band.left || band.right) && y < reach);
  bool bottom = band.bottom || ((band.left || band.right) && y >= h - reach);
  bool left = band.left || ((band.top || band.bottom) && x < reach);
  bool right = band.right || ((band.top || band.bottom) && x >= w - reach);
  // A side band 20 high counts y = 10 as near both ends. Dropping both leaves the band's own edge
  // instead of an arbitrary corner.
  if (top && bottom) top = bottom = false;  // a window lower than two bands
  if (left && right) left = right = false;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// Gives the CSS cursor name that matches the drag, so the pointer shows the same edge that a press
// would resize.
const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

}  // namespace

// Makes four input strips, one per edge, and lets band_edge decide what each point means. Top and
// bottom strips have a fixed height and fill the width; side strips are the other way round.
void ManagedWindow::attach_resize_borders(GtkOverlay* overlay) {
  const std::array<Band, 4> bands{Band{window_, true, false, false, false}, Band{window_, false, true, false, false},
                                  Band{window_, false, false, true, false}, Band{window_, false, false, false, true}};
  for (const auto& edge : bands) {
    // An event box without a visible window: input only, nothing drawn over the page.
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_name(box, kResizeBandName);
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    // Places the box's input window above its child's, so events reach the handlers below.
    gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_add_events(box, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    if (edge.top || edge.bottom) {
      gtk_widget_set_size_request(box, -1, kResizeBand);
      gtk_widget_set_valign(box, edge.top ? GTK_ALIGN_START : GTK_ALIGN_END);
      gtk_widget_set_halign(box, GTK_ALIGN_FILL);
    } else {
      gtk_widget_set_size_request(box, kResizeBand, -1);
      gtk_widget_set_halign(box, edge.left ? GTK_ALIGN_START : GTK_ALIGN_END);
      gtk_widget_set_valign(box, GTK_ALIGN_FILL);
    }
    auto* band = new Band(edge);
    // Ties the Band to its box: the handlers use it through a bare pointer, and it is deleted when
    // the box is.
    g_object_set_data_full(G_OBJECT(box), "tavmir-band", band, +[](gpointer p) { delete static_cast<Band*>(p); });
    g_signal_connect(box, "motion-notify-event", G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer d) -> gboolean {
                       auto* b = static_cast<Band*>(d);
                       GdkWindow* target = e->window;
                       if (target == nullptr) return FALSE;
                       auto edge = band_edge(*b, w, e->x, e->y);
                       // With no edge or a window that cannot be resized, the null cursor brings
                       // back the one inherited from the parent.
                       GdkCursor* cursor = edge && gtk_window_get_resizable(b->window)
                                               ? gdk_cursor_new_from_name(gdk_window_get_display(target),
                                                                          cursor_name(*edge))
                                               : nullptr;
                       gdk_window_set_cursor(target, cursor);
                       // The GDK window keeps its own reference to the cursor.
                       if (cursor != nullptr) g_object_unref(cursor);
                       return TRUE;
                     }),
                     band);
    g_signal_connect(box, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer d) -> gboolean {
                       auto* b = static_cast<Band*>(d);
                       // Not resizable: the press goes nowhere, neither to a resize nor to the page.
                       if (e->button != 1 || !gtk_window_get_resizable(b->window)) return TRUE;
                       // The window manager takes over from here; it needs root coordinates, while
                       // band_edge works with those inside the band.
                       if (auto edge = band_edge(*b, w, e->x, e->y))
                         gtk_window_begin_resize_drag(b->window, *edge, static_cast<gint>(e->button),
                                                      static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                                      e->time);
                       return TRUE;
                     }),
                     band);
    gtk_overlay_add_overlay(overlay, box);
    // Borrowed pointers for the state handler below. release disconnects that handler before the
    // boxes are destroyed.
    bands_.push_back(box);
  }
  // No bands while maximised.
  g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer d) -> gboolean {
                     auto* self = static_cast<ManagedWindow*>(d);
                     const bool maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     for (GtkWidget* box : self->bands_) gtk_widget_set_visible(box, !maximized);
                     return FALSE;
                   }),
                   this);
}

// Moves the window to whatever place_window returns, so a point that lies on a display is applied
// as given. Throws when the position needs a primary display and no display is known.
void ManagedWindow::reposition_if_offscreen(const WindowPosition& position) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  std::vector<DisplayRect> displays;
  const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    displays.push_back({r.x, r.y, r.width, r.height});
  }
  std::optional<DisplayRect> primary;
  GdkMonitor* main = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (main != nullptr) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(main, &r);
    primary = DisplayRect{r.x, r.y, r.width, r.height};
  } else if (!displays.empty()) {
    // X servers often name no primary output; the first display stands in.
    primary = displays.front();
  }
  int width = 0;
  int height = 0;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native != nullptr) {
    GdkRectangle frame{};
    // Includes the system frame, so a window placed at the right or bottom edge fits with its
    // border. Without a native window the plain size has to do.
    gdk_window_get_frame_extents(native, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  const auto target = place_window(position, primary, displays, width, height);
  if (target.outside) tavmir_log::warn(kTarget, "Window position is outside of any display, repositioning it...");
  gtk_window_move(window_, target.x, target.y);
}

void ManagedWindow::update_framebuffer_views(std::vector<ipc::FramebufferView> views) {
  // The views are moved into the surface; the redraw request is what makes the change visible.
  surface_->set_views(std::move(views));
  request_redraw();
}

void ManagedWindow::request_redraw() { surface_->request_redraw(); }

// Sets the page's theme first and the surface's once that script has succeeded, so a failure does
// not leave the two with different themes. The result comes later on the main loop; on_failure is
// called for a script error but not when the window has gone.
void ManagedWindow::refresh_theme(std::function<void(const tavmir::Error&)> on_failure) {
  struct Pending {
    ManagedWindow* window;
    GCancellable* cancellable;
    bool dark;
    std::function<void(const tavmir::Error&)> on_failure;
  };
  bool dark = prefers_dark_theme(gtk_widget_get_settings(GTK_WIDGET(window_)));
  const char* statement = dark ? "document.body.classList.add('dark');" : "document.body.classList.remove('dark');";
  // The callback may run after the window is gone, so it needs its own reference to the
  // cancellable, which tells whether the window pointer may still be used. The record is freed by
  // the callback.
  auto* pending = new Pending{this, G_CANCELLABLE(g_object_ref(cancellable_)), dark, std::move(on_failure)};
  webkit_web_view_evaluate_javascript(
      view_, statement, -1, nullptr, nullptr, cancellable_,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        // Asked of the cancellable and not of the error, since a script that had already finished
        // may report success for a released window.
        bool gone = g_cancellable_is_cancelled(p->cancellable);
        g_object_unref(p->cancellable);
        if (gone) {
          if (error != nullptr) g_error_free(error);
          return;
        }
        if (error != nullptr) {
          tavmir::Error failure(std::string(error->message));
          g_error_free(error);
          if (p->on_failure) p->on_failure(failure);
          return;  // the surface keeps its theme
        }
        p->window->surface_->set_dark_mode(p->dark);
        p->window->request_redraw();
      },
      pending);
}

// Sends a script to the page or keeps it for later. After a reload, scripts are dropped until a
// snapshot comes; the snapshot ends that wait and is then queued like any other if the page is
// still loading.
void ManagedWindow::forward(const std::shared_ptr<const std::string>& script, bool snapshot) {
  if (!script) return;
  if (awaiting_snapshot_) {
    // Older than the snapshot on its way, which holds them.
    if (!snapshot) return;
    awaiting_snapshot_ = false;
  }
  if (!page_loaded_) {
    // A page that never loads must not hold memory without end; it asks for a snapshot
    // once it runs.
    constexpr std::size_t kMaxEarlyEvents = 4096;
    constexpr std::size_t kMaxEarlyBytes = 64u << 20;  // snapshots are large
    // At either limit the whole queue is dropped and the new script starts a fresh one: with 4096
    // waiting, the next leaves a queue of one. A single script above 64 MiB is therefore still
    // queued, alone.
    if (early_events_.size() >= kMaxEarlyEvents || early_bytes_ + script->size() > kMaxEarlyBytes) {
      tavmir_log::warn(kTarget, "Dropped {} events for window {} whose page has not loaded", early_events_.size(), id_);
      early_events_.clear();
      early_bytes_ = 0;
    }
    early_bytes_ += script->size();
    early_events_.push_back(script);
    return;
  }
  // No callback is given, so an error in the script goes unnoticed here.
  webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Queued scripts were meant for the previous document and are dropped. The callback comes last,
// when the state is complete, so a snapshot forwarded from within it is queued for the new page.
void ManagedWindow::begin_document() {
  page_loaded_ = false;
  early_events_.clear();
  early_bytes_ = 0;
  awaiting_snapshot_ = true;
  if (shared_.on_page_reloaded) shared_.on_page_reloaded(id_);
}

void ManagedWindow::flush_early_events() {
  // Set before the queue is run, so later scripts go straight to the page; those queued are handed
  // over first, oldest first, which keeps the order.
  page_loaded_ = true;
  loaded_once_ = true;
  auto events = std::move(early_events_);
  early_events_.clear();
  early_bytes_ = 0;
  for (const auto& script : events) {
    webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Position of the outer frame in device pixels: x = 100 at scale 2 gives 200.
// reposition_if_offscreen works in unscaled units, so the two must not be mixed. Gives (0, 0)
// before the window is realised.
std::pair<std::int32_t, std::int32_t> ManagedWindow::outer_position() const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native == nullptr) return {0, 0};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  int scale = gdk_window_get_scale_factor(native);
  return {frame.x * scale, frame.y * scale};
}

std::pair<std::uint32_t, std::uint32_t> ManagedWindow::outer_size() const {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native == nullptr) return {0, 0};
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  int scale = gdk_window_get_scale_factor(native);
  // Negative values are cut to 0 before the conversion, which would turn -1 into 4294967295.
  return {static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
          static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
}

}  // namespace tavmir_window::window

// A real WebKitGTK view under Xvfb, started by this test binary. One window manager and one
// window serve every case: a view's web process takes seconds to start.

#include <epoxy/gl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tavmir_async/runtime.hpp"
#include "tavmir_sample/memory.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_test_paths/paths.hpp"
#include "tavmir_test_support/display_leaks.hpp"
#include "tavmir_test_support/process.hpp"
#include "tavmir_test_support/web_view.hpp"
#include "tavmir_test_support/xvfb_environment.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/icon.hpp"
#include "tavmir_window_host/manager.hpp"
#include "tavmir_window_host/menu.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return tavmir_test_support::kDisplayLeakSuppressions;
}

namespace tavmir_window {
namespace view_test {

using tavmir_test_support::find_view;
using tavmir_test_support::pump_until;

using namespace std::chrono_literals;
using manager::WindowManagerEvent;

// Lets go of the shared window manager while its display still exists.
void release_shared();

using tavmir_test_support::XvfbEnvironment;
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment(&release_shared));

// The service of the resource tests: answers its parameters as they arrived.
class EchoService final : public resource::ResourceService {
 public:
  bool accepts(const resource::ResourceRequest& r) const override { return r.tag == "echo"; }
  tavmir_async::Task<resource::ResourceResponse> handle(resource::ResourceRequest r) const override {
    nlohmann::json params = r.params;
    co_return resource::ResourceResponse{"application/json", resource::TextBody{params.dump()}};
  }
};

struct Shared {
  std::optional<manager::WindowManager> manager;
  std::optional<manager::WindowHandle> handle;
  std::optional<tavmir_async::broadcast::Receiver<WindowManagerEvent>> events;
  std::optional<ipc::IpcReceiver> commands;
  manager::WindowId window = 0;
  manager::WindowId last_created = 0;  // by a later case
  WebKitWebView* view = nullptr;
  std::string failure;
};

bool shared_made = false;

Shared& shared() {
  static Shared s = [] {
    shared_made = true;
    Shared s;
    if (!XvfbEnvironment::reason_.empty()) {
      s.failure = XvfbEnvironment::reason_;
      return s;
    }
    try {
      auto [manager, handle] = manager::WindowManager::create(false, "0.9.2");
      s.manager.emplace(std::move(manager));
      s.handle.emplace(std::move(handle));
    } catch (const std::exception& e) {
      s.failure = std::string("no display for the view: ") + e.what();
      return s;
    }
    s.events.emplace(s.handle->subscribe_events());
    s.commands.emplace(s.handle->take_ipc_events());
    s.handle->resource_manager().blocking_register_service(std::make_shared<EchoService>());
    window::WindowOptions options;
    options.title = "Fixture";
    options.size = std::pair{640u, 480u};
    options.content.value = window::WindowContent::App{TAVMIR_TEST_PAGES};
    // The request is executed by this thread's pumping; the task waits on a worker.
    auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
    std::optional<tavmir_async::JoinHandle<manager::WindowId>> created;
    created.emplace(runtime.spawn(s.handle->create_window(options)));
    pump_until([&] { return created->is_finished(); });
    s.window = created->blocking_join();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Fixture") == 0) s.view = find_view(GTK_WIDGET(l->data));
    }
    g_list_free(toplevels);
    pump_until([&] {
      return s.view != nullptr && !webkit_web_view_is_loading(s.view) &&
             g_strcmp0(webkit_web_view_get_uri(s.view), "tavmir://app/index.html") == 0;
    }, 60s);
    return s;
  }();
  return s;
}

void release_shared() {
  if (!shared_made) return;
  auto& s = shared();
  s.view = nullptr;
  s.commands.reset();
  s.events.reset();
  s.handle.reset();
  s.manager.reset();
}

// Runs `body` as an async function in the page (of the shared view unless another is
// given) and gives its value as text.
std::string run_js(const std::string& body, WebKitWebView* view = nullptr) {
  return tavmir_test_support::run_js(view != nullptr ? view : shared().view, body);
}

std::vector<WindowManagerEvent> take_events() {
  std::vector<WindowManagerEvent> out;
  while (auto e = shared().events->try_recv()) out.push_back(std::move(*e));
  return out;
}

#define REQUIRE_VIEW()                                                   \
  do {                                                                   \
    if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;     \
    ASSERT_NE(shared().view, nullptr) << "the fixture window has no view"; \
  } while (0)

const std::string kNotification =
    R"({"kind":"notification.create","notification":{"id":"ID","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}})";

std::string command_with(std::string id) {
  auto text = kNotification;
  text.replace(text.find("ID"), 2, id);
  return text;
}

TEST(BrowserView, BootstrapGlobals) {
  REQUIRE_VIEW();
  auto globals = nlohmann::json::parse(run_js(
      "return JSON.stringify([tavmir.platform, tavmir.root, tavmir.version, tavmir.executionScope, "
      "tavmir.initialTheme, typeof window.ipc.postMessage, navigator.userAgent]);"));
  EXPECT_EQ(globals[0], "windows");
  EXPECT_EQ(globals[1], "###ROOT###");
  EXPECT_EQ(globals[2], "0.9.2");
  EXPECT_EQ(globals[3], "prod");
  EXPECT_TRUE(globals[4] == "light" || globals[4] == "dark");
  EXPECT_EQ(globals[5], "function");
  EXPECT_TRUE(globals[6].get<std::string>().starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  EXPECT_EQ(run_js("try { tavmir.resource.getUrl(''); return 'no'; } catch (e) { return e.message; }"),
            "Tag is required");
  EXPECT_EQ(run_js("return tavmir.resource.getUrl('thumbnail', ['a b', 'c']);"), "tavmir://resource/thumbnail/a%20b/c?");
}

TEST(BrowserView, CommandsReachTheBroadcastStampedWithTheWindow) {
  REQUIRE_VIEW();
  tavmir_test_log::Capture capture;
  run_js("tavmir.ipc.send({kind: " + command_with("sent") + ", source_window: 99}); return 1;");
  // A duplicate key keeps the last value.
  std::string duplicate = R"({"type":"ipc","message":{"kind":)" + command_with("first") + R"(,"kind":)" +
                          command_with("last") + "}}";
  run_js("window.ipc.postMessage(" + nlohmann::json(duplicate).dump() + "); return 1;");
  std::vector<ipc::IpcEvent> commands;
  pump_until([&] {
    while (auto c = shared().commands->try_recv()) commands.push_back(*c);
    return commands.size() >= 2;
  });
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command->source_window, shared().window);
  EXPECT_NE(tavmir_serde::to_text(*commands[0].command).find("\"sent\""), std::string::npos);
  EXPECT_NE(tavmir_serde::to_text(*commands[1].command).find("\"last\""), std::string::npos);
  EXPECT_EQ(tavmir_serde::to_text(*commands[1].command).find("\"first\""), std::string::npos);

  // Malformed messages: their log line, no command.
  const char* malformed[] = {R"({"type":"IPC","message":{}})", R"({"type":0,"message":{}})",
                             R"({"type":"control","message":{"type":"fullscreen"}})",
                             R"({"type":"ipc","message":{}} x)"};
  for (const char* text : malformed) run_js("window.ipc.postMessage(" + nlohmann::json(text).dump() + "); return 1;");
  run_js(R"(window.ipc.postMessage('{"type":"ipc","message":{"kind":{"kind":"nope"}}}'); return 1;)");
  std::size_t failures = 0;
  pump_until([&] {
    failures = 0;
    for (const auto& m : capture.messages())
      failures += m.starts_with("Failed to parse IPC request: ") || m.starts_with("Failed to parse IPC message: ");
    return failures >= 5;
  });
  EXPECT_EQ(failures, 5u);
  EXPECT_FALSE(shared().commands->try_recv().has_value());
}

TEST(BrowserView, ForwardQueuesAndSurvivesAThrowingListener) {
  REQUIRE_VIEW();
  auto& handle = *shared().handle;
  manager::MainEventPayload q1{manager::MainEventPayload::HistoryUpdate{"q1", 1, 0}};
  manager::MainEventPayload q2{manager::MainEventPayload::HistoryUpdate{"q2", 2, 0}};
  handle.send_event(shared().window, q1);
  handle.send_event(std::nullopt, q2);
  handle.send_event(shared().window + 100, q1);  // no such window: dropped
  pump_until([&] { return run_js("return String(tavmir.ipc.queuedIncomingMessages.length);") == "2"; });
  EXPECT_EQ(run_js(R"(
    window.got = [];
    tavmir.ipc.addMessageListener((m) => { got.push('a:' + m.project_id); throw new Error('listener failed'); });
    tavmir.ipc.addMessageListener((m) => got.push('b:' + m.project_id + ':' + m.undo));
    return JSON.stringify(got);)"),
            R"(["a:q1","a:q2"])");
  manager::MainEventPayload q3{manager::MainEventPayload::HistoryUpdate{"q3", 3, 0}};
  handle.send_event(shared().window, q3);
  pump_until([&] { return run_js("return String(got.length);") == "4"; });
  EXPECT_EQ(run_js("return JSON.stringify(got);"), R"(["a:q1","a:q2","a:q3","b:q3:3"])");
}

TEST(BrowserView, FetchOfAppFilesAndResources) {
  REQUIRE_VIEW();
  auto fetch = [](const std::string& url) {
    return nlohmann::json::parse(run_js(
        "try { const r = await fetch(" + nlohmann::json(url).dump() +
        "); return JSON.stringify({status: r.status, type: r.headers.get('content-type'), body: await r.text()}); }"
        " catch (e) { return JSON.stringify({status: 0, type: null, body: String(e)}); }"));
  };
  auto index = fetch("tavmir://app/index.html");
  EXPECT_EQ(index["status"], 200);
  EXPECT_EQ(index["type"], "text/html");
  auto data = fetch("data.json");
  EXPECT_EQ(data["status"], 200);
  EXPECT_EQ(data["type"], "application/json");
  EXPECT_EQ(fetch("tavmir://app/missing.txt")["status"], 404);
  auto traversal = fetch("tavmir://app/..\\..\\" + std::filesystem::path(TAVMIR_TEST_PAGES).filename().string() +
                         "\\index.html");
  EXPECT_EQ(traversal["status"], 404) << traversal.dump();
  // Another origin: served only because its answer names the app's origin.
  auto echo = fetch("tavmir://resource/echo/a%2Fb%3Ac/plain?ignored=1");
  EXPECT_EQ(echo["status"], 200) << echo.dump();
  EXPECT_EQ(echo["type"], "application/json");
  EXPECT_EQ(echo["body"], R"(["a/b:c","plain"])");
  // An error answer names no origin, so another origin's page cannot read it.
  auto none = fetch("tavmir://resource/nothing");
  EXPECT_EQ(none["status"], 0) << none.dump();
}

// A front end's own addresses: files asked for with a query that busts its cache, named with
// spaces or other letters (as a page writes them and escaped), and a reload of a page whose
// route is in the fragment, which finds its page again.
TEST(BrowserView, RoutedCacheBustedAndEscapedAddressesLoad) {
  REQUIRE_VIEW();
  auto fetched = [](const std::string& url) {
    return nlohmann::json::parse(run_js(
        "const r = await fetch(" + nlohmann::json(url).dump() +
        "); return JSON.stringify({status: r.status, type: r.headers.get('content-type'), body: await r.text()});"));
  };
  for (const char* url : {"sub/f.txt?v=1", "tavmir://app/sub/f.txt?v=1#top", "sub/f.txt#top"}) {
    auto got = fetched(url);
    EXPECT_EQ(got["status"], 200) << url << " " << got.dump();
    EXPECT_EQ(got["body"], "sub file\n") << url;
  }
  for (const char* url : {"café.css", "caf%C3%A9.css"}) {
    auto got = fetched(url);
    EXPECT_EQ(got["status"], 200) << url << " " << got.dump();
    EXPECT_EQ(got["type"], "text/css") << url;
  }
  EXPECT_EQ(run_js(R"(
    const s = document.createElement('script');
    const done = new Promise((resolve) => { s.onload = () => resolve(window.spacedScript); s.onerror = () => resolve('failed'); });
    s.src = 'a b.js?v=2';
    document.head.appendChild(s);
    return await done;)"),
            "loaded");

  // The document before the reload is marked: the one after it is not.
  run_js("window.beforeReload = true; location.hash = 'route'; location.reload(); return 1;");
  ASSERT_TRUE(pump_until([] {
    return !webkit_web_view_is_loading(shared().view) &&
           g_strcmp0(webkit_web_view_get_uri(shared().view), "tavmir://app/index.html#route") == 0 &&
           run_js("return String(window.beforeReload);") == "undefined";
  })) << webkit_web_view_get_uri(shared().view);
  EXPECT_EQ(run_js("return document.getElementById('line').textContent;"), "fixture page");
  webkit_web_view_load_uri(shared().view, "tavmir://app/index.html");
  ASSERT_TRUE(pump_until([] { return g_strcmp0(webkit_web_view_get_uri(shared().view), "tavmir://app/index.html") == 0 &&
                                     !webkit_web_view_is_loading(shared().view); }));
}

bool has_line(tavmir_test_log::Capture& capture, std::string_view prefix);

TEST(BrowserView, OtherOriginsNeverReachTheBackEnd) {
  REQUIRE_VIEW();
  tavmir_test_log::Capture capture;
  // An iframe of another origin, one of the development server (not an app origin without
  // the "dev" UI), and one made from a literal address.
  run_js(R"(
    for (const src of ['http://127.0.0.1:45678/', 'http://localhost:34256/',
                       'data:text/html,<script>window.webkit.messageHandlers.ipc.postMessage("{}")</script>']) {
      const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f);
    }
    return 1;)");
  run_js("location.href = 'http://127.0.0.1:45678/elsewhere'; return 1;");
  std::size_t blocked = 0;
  pump_until([&] {
    blocked = 0;
    for (const auto& m : capture.messages()) blocked += m.starts_with("Blocked navigation to ");
    return blocked >= 4;
  });
  EXPECT_EQ(blocked, 4u) << ::testing::PrintToString(capture.messages());
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shared().view)), "tavmir://app/index.html");
  EXPECT_FALSE(shared().commands->try_recv().has_value());
  for (const auto& m : capture.messages()) EXPECT_FALSE(m.starts_with("Failed to parse IPC")) << m;

  // An empty document is let in, but it is no app page: what it posts is dropped.
  run_js("location.href = 'about:blank'; return 1;");
  pump_until([] { return g_strcmp0(webkit_web_view_get_uri(shared().view), "about:blank") == 0 &&
                         !webkit_web_view_is_loading(shared().view); });
  run_js("window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({type: 'ipc', message: {kind: " +
         command_with("blank") + "}})); return 1;");
  pump_until([&] { return has_line(capture, "Dropped a page message from about:blank"); }, 5s);
  EXPECT_TRUE(has_line(capture, "Dropped a page message from about:blank"))
      << ::testing::PrintToString(capture.messages());
  EXPECT_FALSE(shared().commands->try_recv().has_value());
  webkit_web_view_load_uri(shared().view, "tavmir://app/index.html");
  pump_until([] { return g_strcmp0(webkit_web_view_get_uri(shared().view), "tavmir://app/index.html") == 0 &&
                         !webkit_web_view_is_loading(shared().view); });
  EXPECT_EQ(run_js("return document.getElementById('line').textContent;"), "fixture page");
}

// Only the top document of the page talks to the back end: a frame inside it, sandboxed
// (of no origin) or made from a literal, reaches the message handler too, but what it posts
// is dropped with one warning each.
TEST(BrowserView, FramesInsideThePageNeverReachTheBackEnd) {
  REQUIRE_VIEW();
  tavmir_test_log::Capture capture;
  const std::string post = "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({type: 'ipc', message: "
                           "{kind: " + command_with("framed") + "}}))";
  run_js("for (const sandbox of [true, false]) {"
         "  const f = document.createElement('iframe');"
         "  if (sandbox) f.setAttribute('sandbox', 'allow-scripts');"
         "  f.srcdoc = " + nlohmann::json("<script>" + post + "; window.ipc && window.ipc.postMessage('{}');</script>").dump() + ";"
         "  document.body.appendChild(f);"
         "} return 1;");
  const std::string dropped = "Dropped a page message that did not come from the top document of window " +
                              std::to_string(shared().window);
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& m : capture.messages()) n += m == dropped;
    return n;
  };
  pump_until([&] { return count() >= 2; }, 10s);
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(count(), 2u) << ::testing::PrintToString(capture.messages());
  EXPECT_FALSE(shared().commands->try_recv().has_value());
  // The page itself goes on talking.
  run_js("tavmir.ipc.send({kind: " + command_with("top") + "}); return 1;");
  std::optional<ipc::IpcEvent> command;
  pump_until([&] { return (command = shared().commands->try_recv()).has_value(); });
  ASSERT_TRUE(command.has_value());
  EXPECT_NE(tavmir_serde::to_text(*command->command).find("\"top\""), std::string::npos);
  run_js("document.querySelectorAll('iframe').forEach((f) => f.remove()); return 1;");
}

// A message over the bound is refused with one line before anything reads it; a long text
// quoted in a log line is cut. The page is not closed for it: what it sends next arrives.
TEST(BrowserView, OversizedMessagesAreRefusedAndQuotedTextsCut) {
  REQUIRE_VIEW();
  tavmir_test_log::Capture capture;
  run_js("window.ipc.postMessage('x'.repeat(" + std::to_string(ipc::kMaxMessageBytes + 1) + ")); return 1;");
  run_js("window.ipc.postMessage(JSON.stringify({type: 'k'.repeat(2 << 20), message: {}})); return 1;");
  run_js("tavmir.ipc.send({kind: " + command_with("after") + "}); return 1;");
  std::optional<ipc::IpcEvent> command;
  pump_until([&] { return (command = shared().commands->try_recv()).has_value(); });
  ASSERT_TRUE(command.has_value());
  EXPECT_NE(tavmir_serde::to_text(*command->command).find("\"after\""), std::string::npos);
  std::vector<std::string> lines;
  for (const auto& m : capture.messages()) {
    if (m.starts_with("Failed to parse IPC request: ")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(capture.messages());
  EXPECT_EQ(lines[0], "Failed to parse IPC request: the message of " + std::to_string(ipc::kMaxMessageBytes + 1) +
                          " characters is over the limit of 16777216 bytes");
  EXPECT_LT(lines[1].size(), 1500u);
  EXPECT_NE(lines[1].find("unknown variant `kkk"), std::string::npos) << lines[1].substr(0, 200);
  EXPECT_NE(lines[1].find("... (2097152 bytes)"), std::string::npos) << lines[1].substr(0, 200);
}

// With the "dev" UI the pages come from the development server: a page of its origin (no
// server needed, the document is given with that address) talks to the back end and reads
// resources, while the app's own origin is not let read them.
TEST(BrowserView, DevUiPagesReadResourcesFromTheDevServerOrigin) {
  REQUIRE_VIEW();  // the shared manager first: it owns the menu activations
  auto [manager, handle] = manager::WindowManager::create(true, "0.9.2");
  handle.resource_manager().blocking_register_service(std::make_shared<EchoService>());
  auto commands = handle.take_ipc_events();
  window::WindowOptions options;
  options.title = "Dev UI";
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto created = runtime.spawn(handle.create_window(options));
  pump_until([&] { return created.is_finished(); });
  const auto id = created.blocking_join();
  WebKitWebView* view = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Dev UI") == 0) view = find_view(GTK_WIDGET(l->data));
  g_list_free(toplevels);
  ASSERT_NE(view, nullptr);
  auto load = [&](const std::string& base) {
    webkit_web_view_load_html(view, "<!doctype html><p>dev</p>", base.c_str());
    pump_until([&] {
      return g_strcmp0(webkit_web_view_get_uri(view), base.c_str()) == 0 && !webkit_web_view_is_loading(view);
    });
  };
  auto fetch_echo = [&] {
    return run_js("try { const r = await fetch('tavmir://resource/echo/a%2Fb'); "
                  "return r.status + ' ' + await r.text(); } catch (e) { return 'refused'; }",
                  view);
  };

  load(std::string(resource::kDevServerOrigin) + "/");
  EXPECT_EQ(fetch_echo(), R"(200 ["a/b"])");
  run_js("tavmir.ipc.send({kind: " + command_with("dev") + "}); return 1;", view);
  std::optional<ipc::IpcEvent> command;
  pump_until([&] { return (command = commands.try_recv()).has_value(); });
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->command->source_window, id);

  load("tavmir://app/");
  EXPECT_EQ(fetch_echo(), "refused");
  handle.post(manager::WindowRequest{manager::WindowRequest::Close{id}});
  pump_until([] { return false; }, 100ms);
}

// A PNG of `width` x `height` written by GdkPixbuf, with or without alpha.
std::vector<std::uint8_t> png_of(int width, int height, bool alpha) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(image, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(image);
  return out;
}

bool has_line(tavmir_test_log::Capture& capture, std::string_view prefix) {
  for (const auto& m : capture.messages())
    if (m.starts_with(prefix)) return true;
  return false;
}

TEST(WindowIcon, DecodesToRgbaAndRefusesWhatIsNoIcon) {
  auto stored = window::decode_icon(window::stored_icon());
  EXPECT_EQ(stored.width, 256u);
  EXPECT_EQ(stored.height, 256u);
  ASSERT_EQ(stored.rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(stored.rgba[3], 0);                            // a transparent corner
  EXPECT_EQ(stored.rgba[(128 * 256 + 128) * 4 + 3], 255);  // an opaque middle

  // An image without alpha comes out RGBA, opaque, with no row padding.
  auto rgb = window::decode_icon(png_of(3, 2, false));
  EXPECT_EQ(rgb.width, 3u);
  EXPECT_EQ(rgb.height, 2u);
  EXPECT_EQ(rgb.rgba, (std::vector<std::uint8_t>{0x33, 0x66, 0x99, 0xff, 0x33, 0x66, 0x99, 0xff, 0x33, 0x66, 0x99,
                                                 0xff, 0x33, 0x66, 0x99, 0xff, 0x33, 0x66, 0x99, 0xff, 0x33, 0x66,
                                                 0x99, 0xff}));

  auto stored_bytes = window::stored_icon();
  std::vector<std::uint8_t> truncated(stored_bytes.begin(), stored_bytes.begin() + stored_bytes.size() / 2);
  std::vector<std::uint8_t> corrupt(stored_bytes.begin(), stored_bytes.end());
  corrupt[40] ^= 0xff;  // inside the compressed pixels
  const std::string text = "not an image at all";
  std::vector<std::uint8_t> jpeg_header = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0};
  const std::pair<const char*, std::vector<std::uint8_t>> bad[] = {
      {"empty", {}},
      {"text", {text.begin(), text.end()}},
      {"another format", jpeg_header},
      {"truncated", truncated},
      {"corrupt", corrupt},
      {"too large", png_of(1025, 1, true)},
  };
  for (const auto& [name, bytes] : bad) EXPECT_THROW(window::decode_icon(bytes), tavmir::Error) << name;
}

TEST(BrowserView, TheWindowHasTheStoredIcon) {
  REQUIRE_VIEW();
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shared().view))));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
}

TEST(BrowserView, ABadIconIsLoggedAndTheWindowStillOpens) {
  REQUIRE_VIEW();  // the shared manager first: it owns the menu activations
  tavmir_test_log::Capture capture;
  static const std::uint8_t kBad[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  manager::WindowManager::Options options;
  options.icon = kBad;
  auto [manager, handle] = manager::WindowManager::create(false, "0.9.2", options);
  window::WindowOptions window_options;
  window_options.title = "Bad icon";
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto created = runtime.spawn(handle.create_window(window_options));
  pump_until([&] { return created.is_finished(); });
  EXPECT_GT(created.blocking_join(), 0u);
  GtkWindow* opened = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Bad icon") == 0) opened = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(opened)));
  EXPECT_EQ(gtk_window_get_icon(opened), nullptr);
  EXPECT_TRUE(has_line(capture, "Failed to load icon: ")) << ::testing::PrintToString(capture.messages());
  // The theme refresh of the creation is answered by the page without an error.
  WebKitWebView* view = find_view(GTK_WIDGET(opened));
  ASSERT_NE(view, nullptr);
  pump_until([&] { return !webkit_web_view_is_loading(view); });
  pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(has_line(capture, "Failed to refresh theme: ")) << ::testing::PrintToString(capture.messages());
}

TEST(BrowserView, BodyIsDarkExactlyWhenTheWindowThemeIs) {
  REQUIRE_VIEW();
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(shared().view));
  gboolean before = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &before, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool dark_theme = name.find("dark") != std::string::npos;
  auto body_dark = [] { return run_js("return String(document.body.classList.contains('dark'));"); };
  for (bool prefer : {!before, static_cast<bool>(before), true, false}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", prefer, nullptr);
    const std::string expected = prefer || dark_theme ? "true" : "false";
    pump_until([&] { return body_dark() == expected; }, 5s);
    EXPECT_EQ(body_dark(), expected) << "prefer dark: " << prefer;
  }

  // A page without a body refuses the statement: logged, and the next change works again.
  tavmir_test_log::Capture capture;
  run_js("window.savedBody = document.body; document.body.remove(); return 1;");
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  pump_until([&] { return has_line(capture, "Unable to refresh theme: "); }, 5s);
  EXPECT_TRUE(has_line(capture, "Unable to refresh theme: ")) << ::testing::PrintToString(capture.messages());
  run_js("document.documentElement.appendChild(savedBody); return 1;");
  g_object_set(settings, "gtk-application-prefer-dark-theme", before, nullptr);
  const std::string expected = before || dark_theme ? "true" : "false";
  pump_until([&] { return body_dark() == expected; }, 5s);
  EXPECT_EQ(body_dark(), expected);
}

TEST(BrowserView, PageShortcutsReachTheMenuItems) {
  REQUIRE_VIEW();
  tavmir_store::MenuItemAccellerator save{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, "KeyS"};
  auto items = std::make_shared<std::vector<menu::WindowMenuItem>>();
  items->push_back({menu::WindowMenuItem::Item{"save", "Save", true, true, true, save}});
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::UpdateAppMenu{items}});
  take_events();
  // "S" alone is no shortcut; Ctrl+S released is.
  run_js("tavmir.shortcut.register(); for (const ctrlKey of [false, true]) window.dispatchEvent(new KeyboardEvent('keyup', "
         "{code: 'KeyS', ctrlKey})); return 1;");
  std::vector<std::string> clicked;
  pump_until([&] {
    for (auto& e : take_events())
      if (auto* c = std::get_if<manager::MenuClicked>(&e)) clicked.push_back(c->id);
    return !clicked.empty();
  });
  EXPECT_EQ(clicked, std::vector<std::string>{"save"});
  // The placeholder menus cannot pop up: logged, nothing shown.
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::ShowContextMenu{shared().window, items}});
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::UpdateAppMenu{
      std::make_shared<std::vector<menu::WindowMenuItem>>()}});
  pump_until([] { return false; }, 200ms);
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::Shortcut{true, false, false, false, "KeyS"}});
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(take_events().empty());
}

// Whether a popup menu is on screen.
bool popup_shown() {
  bool shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next)
    shown = shown || (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
                      gtk_widget_get_mapped(GTK_WIDGET(l->data)));
  g_list_free(toplevels);
  return shown;
}

void keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"xdotool", "key"};
  args.insert(args.end(), names.begin(), names.end());
  auto r = tavmir_test_support::run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(BrowserView, NativeMenusPopUpOverTheWindowAndEditItsPage) {
  REQUIRE_VIEW();
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shared().view)));
  tavmir_async::broadcast::Sender<WindowManagerEvent> unused(4);
  menu::MenuManager menus(menu::gtk_menus(), unused);
  menus.init_for_window(window);
  take_events();
  auto clicked = [] {
    std::vector<std::string> ids;
    for (auto& e : take_events())
      if (auto* c = std::get_if<manager::MenuClicked>(&e)) ids.push_back(c->id);
    return ids;
  };

  // A one-off context menu: the chosen item's id reaches the manager's events through
  // "menu-manager"; the menu is gone once its popup has closed.
  const menu::MenuItems context = {{menu::WindowMenuItem::Item{"ctx", "Context item", true, true, true, std::nullopt}}};
  menus.show_context_menu(window, context);
  ASSERT_TRUE(pump_until(popup_shown, 10s));
  keys({"Down", "Return"});
  std::vector<std::string> ids;
  ASSERT_TRUE(pump_until([&] { return !(ids = clicked()).empty(); }, 10s));
  EXPECT_EQ(ids, std::vector<std::string>{"ctx"});
  EXPECT_TRUE(pump_until([] { return !popup_shown(); }, 10s));

  // Escape chooses nothing.
  menus.show_context_menu(window, context);
  ASSERT_TRUE(pump_until(popup_shown, 10s));
  keys({"Escape"});
  ASSERT_TRUE(pump_until([] { return !popup_shown(); }, 10s));
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(clicked().empty());

  // Copy runs in the page: its selected text reaches the clipboard.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  run_js("const p = document.createElement('p'); p.id = 'copy-me'; p.textContent = 'copied text'; "
         "document.body.appendChild(p); const r = document.createRange(); r.selectNodeContents(p); "
         "const s = window.getSelection(); s.removeAllRanges(); s.addRange(r); return 1;");
  menus.show_context_menu(window, {{menu::WindowMenuItem::Builtin{tavmir_store::BuiltinMenuItem::Copy, "Copy", true,
                                                                  true, true}}});
  ASSERT_TRUE(pump_until(popup_shown, 10s));
  keys({"Down", "Return"});
  std::string text;
  EXPECT_TRUE(pump_until([&] {
    gchar* got = gtk_clipboard_wait_for_text(clipboard);
    text = got != nullptr ? got : "";
    g_free(got);
    return text == "copied text";
  }, 10s)) << text;
  EXPECT_TRUE(clicked().empty());  // a predefined item reports nothing
  run_js("document.getElementById('copy-me').remove(); return 1;");
}

// The window manager's opacity property: its top byte is the alpha (absent: opaque).
int opacity_alpha() {
  GdkWindow* native = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Fixture") == 0)
      native = gtk_widget_get_window(GTK_WIDGET(l->data));
  g_list_free(toplevels);
  if (native == nullptr) return -1;
  guchar* data = nullptr;
  gint length = 0;
  GdkAtom type{};
  gint format = 0;
  int alpha = 255;
  if (gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_WINDOW_OPACITY"), GDK_NONE, 0, 1, FALSE,
                       &type, &format, &length, &data) &&
      data != nullptr && format == 32 && length >= 4) {
    alpha = static_cast<int>((static_cast<unsigned long>(*reinterpret_cast<long*>(data)) >> 24) & 0xff);
  }
  g_free(data);
  return alpha;
}

TEST(BrowserView, TransparencyIsTheWindowOpacity) {
  REQUIRE_VIEW();
  const std::pair<double, int> cases[] = {{0.25, 191}, {-0.5, 255}, {1.5, 0}, {0.0, 255}};
  for (auto [value, alpha] : cases) {
    shared().handle->post(manager::WindowRequest{manager::WindowRequest::SetTransparency{shared().window, value}});
    pump_until([&] { return opacity_alpha() == alpha; }, 2s);
    EXPECT_EQ(opacity_alpha(), alpha) << value;
  }
}

// The page's video places and a batch of pushed frames reach the GL area under the view.
TEST(BrowserView, PushedFramesAreDrawnUnderThePage) {
  REQUIRE_VIEW();
  tavmir_test_log::Capture capture;
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(shared().view));
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  GtkWidget* below = gtk_bin_get_child(GTK_BIN(overlay));
  ASSERT_TRUE(GTK_IS_GL_AREA(below)) << "the view has no GL area under it";
  // The pixel at (32, 32) of the area's last frame.
  auto pixel = [&] {
    gtk_gl_area_make_current(GTK_GL_AREA(below));
    gtk_gl_area_attach_buffers(GTK_GL_AREA(below));
    const int height = gtk_widget_get_allocated_height(below) * gtk_widget_get_scale_factor(below);
    std::array<std::uint8_t, 4> rgba{};
    glReadPixels(32, height - 1 - 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return rgba;
  };
  const std::array<std::uint8_t, 4> red_pixel{255, 0, 0, 255};
  run_js("window.ipc.postMessage(JSON.stringify({type: 'control', message: {type: 'update-framebuffer-views', "
         "updates: [{channel: 'cam', x: 0, y: 0, width: 64, height: 64}]}})); return 1;");

  auto red = std::make_shared<std::vector<std::uint8_t>>();
  for (int i = 0; i < 16; ++i) red->insert(red->end(), {255, 0, 0, 255});
  auto frame = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::RGBA, 4, 4, {}, {{*red, 16}}, red);
  auto broken = tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::NV12, 4, 4, {}, {{*red, 4}}, red);
  shared().handle->post(
      manager::WindowRequest{manager::WindowRequest::PushChannelData{{{"cam", broken}, {"cam", frame}}}});
  const std::string failure = "Unable to push channel data: Sample has too few planes. Planes: 1, needed: 2";
  auto failures = [&] {
    const auto messages = capture.messages();
    return std::count(messages.begin(), messages.end(), failure);
  };
  // The broken frame is logged and the batch goes on to the good one.
  pump_until([&] { return failures() > 0 && pixel() == red_pixel; });
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(pixel(), red_pixel);
  run_js("window.ipc.postMessage(JSON.stringify({type: 'control', message: {type: 'update-framebuffer-views', "
         "updates: []}})); return 1;");
}

// Pixels of a window as the X server shows them: of one colour, and dark ones.
struct PixelCount {
  int colour = 0;
  int dark = 0;
};
PixelCount count_pixels(GtkWidget* window, std::array<guchar, 3> colour) {
  PixelCount c;
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr || !gdk_window_is_viewable(native)) return c;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(native, 0, 0, gdk_window_get_width(native), gdk_window_get_height(native));
  if (shot == nullptr) return c;
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      c.colour += p[0] == colour[0] && p[1] == colour[1] && p[2] == colour[2];
      c.dark += p[0] < 64 && p[1] < 64 && p[2] < 64;
    }
  }
  g_object_unref(shot);
  return c;
}

// A widget's whole area painted as one image, as the browser view paints its page: a
// light blue ground with a black band across its top.
gboolean paint_as_an_image(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* painter = cairo_create(image);
  cairo_set_source_rgb(painter, 224 / 255.0, 240 / 255.0, 1.0);
  cairo_paint(painter);
  cairo_set_source_rgb(painter, 0, 0, 0);
  cairo_rectangle(painter, 0, 0, width, 40);
  cairo_fill(painter);
  cairo_destroy(painter);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(image);
  return TRUE;
}

// The page as the X server shows the window: its own background and its text over the
// video surface, not the surface's clear colour. So is an image painted over the whole
// window in the view's place, as WebKitGTK 2.54 paints its page: that shows here also
// where the installed view paints otherwise.
TEST(BrowserView, ThePageIsPaintedOverTheVideoSurface) {
  if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  window::WindowOptions options;
  options.title = "Painted";
  options.size = std::pair{320u, 200u};
  options.content.value = window::WindowContent::Html{
      "<!doctype html><body style='margin:0;background:#fafafa'>"
      "<p style='margin:0;font:bold 64px sans-serif;color:#000'>Tavmir</p></body>"};
  auto created = runtime.spawn(shared().handle->create_window(options));
  pump_until([&] { return created.is_finished(); });
  const auto id = created.blocking_join();
  shared().last_created = id;
  GtkWidget* painted = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Painted") == 0) painted = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  ASSERT_NE(painted, nullptr);
  // Most of the window is ground; the word or the band takes thousands of pixels.
  auto shown = [&](std::array<guchar, 3> ground) {
    pump_until([&] {
      const auto c = count_pixels(painted, ground);
      return c.colour > 320 * 200 / 2 && c.dark > 1000;
    }, 20s);
    const auto c = count_pixels(painted, ground);
    EXPECT_GT(c.colour, 320 * 200 / 2) << "ground " << int(ground[0]) << ", " << int(ground[1]) << ", " << int(ground[2]);
    EXPECT_GT(c.dark, 1000);
  };
  shown({250, 250, 250});

  WebKitWebView* view = find_view(painted);
  ASSERT_NE(view, nullptr);
  // In the view's place: the image alone over the surface.
  gtk_widget_hide(GTK_WIDGET(view));
  GtkWidget* cover = gtk_drawing_area_new();
  g_signal_connect(cover, "draw", G_CALLBACK(paint_as_an_image), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(gtk_widget_get_parent(GTK_WIDGET(view))), cover);
  gtk_widget_show(cover);
  shown({224, 240, 255});
  gtk_widget_destroy(cover);
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::Close{id}});
}

TEST(BrowserView, ControlRequestsResizeAndCloseTheWindow) {
  REQUIRE_VIEW();
  take_events();
  // Sizes from the page are kept within the largest display (Xvfb's is 1920 x 1080).
  run_js("tavmir.control.send({type: 'set-size', width: 4294967295, height: 4294967295}); return 1;");
  bool clamped = false;
  pump_until([&] {
    for (auto& e : take_events()) {
      if (auto* r = std::get_if<manager::WindowResized>(&e))
        clamped |= r->window == shared().window && r->width == 1920 && r->height == 1080;
    }
    return clamped;
  });
  EXPECT_TRUE(clamped);
  // So is a minimum size, which takes effect at once; a minimum of 0 lets any size in again.
  run_js("tavmir.window.setSize(700, 500); return 1;");
  auto resized_to = [&](std::uint32_t width, std::uint32_t height) {
    bool seen = false;
    pump_until([&] {
      for (auto& e : take_events()) {
        if (auto* r = std::get_if<manager::WindowResized>(&e))
          seen |= r->window == shared().window && r->width == width && r->height == height;
      }
      return seen;
    });
    return seen;
  };
  EXPECT_TRUE(resized_to(700, 500));
  run_js("tavmir.control.send({type: 'set-min-size', width: 4294967295, height: 4294967295}); return 1;");
  EXPECT_TRUE(resized_to(1920, 1080));
  run_js("tavmir.window.setMinSize(0, 0); return 1;");
  run_js("tavmir.window.setSize(800, 600); return 1;");
  EXPECT_TRUE(resized_to(800, 600));
  // A close from the window system only asks; hiding and showing are reported.
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shared().view))));
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::Hide{shared().window}});
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::Show{shared().window}});
  std::vector<std::string> seen;
  pump_until([&] {
    for (auto& e : take_events()) {
      if (auto* c = std::get_if<manager::CloseWindowRequested>(&e); c && c->window == shared().window)
        seen.push_back("close requested");
      if (auto* v = std::get_if<manager::WindowVisibilityChanged>(&e); v && v->window == shared().window)
        seen.push_back(v->visible ? "shown" : "hidden");
    }
    return seen.size() >= 3;
  });
  std::sort(seen.begin(), seen.end());  // the close request comes back from the X server
  EXPECT_EQ(seen, (std::vector<std::string>{"close requested", "hidden", "shown"}));
  EXPECT_EQ(run_js("return 'still open';"), "still open");

  run_js("tavmir.control.send({type: 'close'}); return 1;");
  bool closed = false;
  pump_until([&] {
    for (auto& e : take_events()) {
      if (auto* c = std::get_if<manager::WindowClosed>(&e)) closed |= c->window == shared().window;
    }
    return closed;
  });
  EXPECT_TRUE(closed);
  shared().view = nullptr;
}

// The widgets named `name` under `widget`, depth first.
void find_named(GtkWidget* widget, const char* name, std::vector<GtkWidget*>& out) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr; l = l->next) find_named(GTK_WIDGET(l->data), name, out);
  g_list_free(children);
}

TEST(BrowserView, FramelessWindowsArePlacedAndHaveEdgeBands) {
  if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  window::WindowOptions options;
  options.title.reset();  // frameless
  options.size = std::pair{300u, 200u};
  options.position = window::WindowPosition{window::WindowPosition::Corner{window::WindowCorner::BottomRight}};
  auto created = runtime.spawn(shared().handle->create_window(options));
  pump_until([&] { return created.is_finished(); });
  shared().last_created = created.blocking_join();
  GtkWindow* frameless = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Tavmir") == 0) frameless = GTK_WINDOW(l->data);
  g_list_free(toplevels);
  ASSERT_NE(frameless, nullptr);
  // 1920 x 1080 display, 40 pixels from its edges.
  int x = 0, y = 0;
  pump_until([&] {
    gtk_window_get_position(frameless, &x, &y);
    return x == 1580 && y == 840;
  }, 2s);
  EXPECT_EQ(std::pair(x, y), std::pair(1580, 840));

  std::vector<GtkWidget*> bands;
  find_named(GTK_WIDGET(frameless), "tavmir-resize-band", bands);
  ASSERT_EQ(bands.size(), 4u);
  pump_until([&] { return gtk_widget_get_allocated_width(bands[0]) == 300; }, 2s);
  for (GtkWidget* band : bands) {
    EXPECT_TRUE(gtk_widget_get_visible(band));
    GtkAllocation a{};
    gtk_widget_get_allocation(band, &a);
    // Each lies along one edge of the 300 x 200 window.
    EXPECT_TRUE((a.width == 300 && (a.y == 0 || a.y + a.height == 200)) ||
                (a.height == 200 && (a.x == 0 || a.x + a.width == 300)))
        << a.x << "," << a.y << " " << a.width << "x" << a.height;
  }
  std::vector<GtkWidget*> framed;
  find_named(GTK_WIDGET(gtk_widget_get_toplevel(GTK_WIDGET(shared().view))), "tavmir-resize-band", framed);
  EXPECT_TRUE(framed.empty());
  shared().handle->post(manager::WindowRequest{manager::WindowRequest::Close{shared().last_created}});
}

// The System V segments this process has attached (the software GL's display buffers of
// each window among them).
std::size_t attached_segments() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find("SYSV") != std::string::npos;
  return count;
}

void note_gone(gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }

// A frameless window with its page, as the recorder is, opened and closed: its toplevel
// GdkWindow goes with it, and with that its GL drawables and their display buffers.
TEST(BrowserView, AClosedWindowLeavesNoDisplayBuffersBehind) {
  if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  // What earlier cases left to the loop (a close among it) is done first.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const std::size_t segments = attached_segments();
  GList* before = gtk_window_list_toplevels();
  window::WindowOptions options;
  options.title.reset();
  options.size = std::pair{250u, 300u};
  options.always_on_top = true;
  options.content.value = window::WindowContent::App{TAVMIR_TEST_PAGES};
  auto created = runtime.spawn(shared().handle->create_window(options));
  pump_until([&] { return created.is_finished(); });
  const manager::WindowId id = created.blocking_join();
  shared().last_created = id;
  GtkWidget* toplevel = nullptr;
  GList* after = gtk_window_list_toplevels();
  for (GList* l = after; l != nullptr; l = l->next)
    if (g_list_find(before, l->data) == nullptr && find_view(GTK_WIDGET(l->data)) != nullptr) toplevel = GTK_WIDGET(l->data);
  g_list_free(after);
  g_list_free(before);
  ASSERT_NE(toplevel, nullptr);
  WebKitWebView* view = find_view(toplevel);
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(view) && g_strcmp0(webkit_web_view_get_uri(view), "tavmir://app/index.html") == 0;
  }, 60s));
  GdkWindow* native = gtk_widget_get_window(toplevel);
  ASSERT_NE(native, nullptr);
  bool gone = false;
  g_object_weak_ref(G_OBJECT(native), note_gone, &gone);

  shared().handle->post(manager::WindowRequest{manager::WindowRequest::Close{id}});
  EXPECT_TRUE(pump_until([&] { return gone; }, 10s)) << "the window's GdkWindow outlives it";
  // The buffer of a GL drawable that was current last may stay until the next one is made
  // current: one of an earlier window may go now, one of this window later.
  EXPECT_TRUE(pump_until([&] { return attached_segments() <= segments; }, 10s));
  EXPECT_LE(attached_segments(), segments);
  if (!gone) g_object_weak_unref(G_OBJECT(native), note_gone, &gone);
}

TEST(BrowserView, IdsCountOnAndExitEndsTheLoop) {
  if (!shared().failure.empty()) GTEST_SKIP() << shared().failure;
  ASSERT_TRUE(shared().manager.has_value());
  auto& handle = *shared().handle;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  window::WindowOptions options;  // a framed window showing the text "content"
  auto second = runtime.spawn(handle.create_window(options));
  pump_until([&] { return second.is_finished(); });
  EXPECT_EQ(second.blocking_join(), std::max(shared().window, shared().last_created) + 1);  // ids are never reused
  handle.post(manager::WindowRequest{manager::WindowRequest::Exit{}});
  auto late = runtime.spawn(handle.create_window(options));
  std::this_thread::sleep_for(50ms);  // queued behind the Exit
  shared().manager->run();
  shared().manager.reset();
  EXPECT_THROW(late.blocking_join(), tavmir::Error);
  tavmir_test_log::Capture capture;
  handle.post(manager::WindowRequest{manager::WindowRequest::Noop{}});
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"failed to send packet to window manager event loop: event loop closed"});
  // The loop has ended as the application quits: nothing failed.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records().front().level, tavmir_log::Level::Info);
}

}  // namespace view_test
}  // namespace tavmir_window

// Page → back end → page round trip through a real WebKitGTK view under Xvfb: the back end
// forwards a StorePatch of 1 or 1 000 records, the page's listener answers with a command,
// and the time runs until that command is on the IPC broadcast. Against it, in the same
// run: a bare evaluation of a script holding the same JSON text whose result comes back.
// Prints the median and the 99th percentile of each.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavmir_async/runtime.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_test_support/main_loop.hpp"
#include "tavmir_test_support/web_view.hpp"
#include "tavmir_test_support/xvfb.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/ipc.hpp"
#include "tavmir_window_host/manager.hpp"

namespace {

using namespace tavmir_window;
using Clock = std::chrono::steady_clock;

// GTK callbacks run only while this thread iterates the main context. FALSE makes an iteration
// return at once when nothing is ready, so the loop spins instead of sleeping. A false result
// means the limit passed.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

using tavmir_test_support::find_view;

// Taken by value because sorting reorders it; needs at least one sample. With 200 samples the
// median is index 100, the upper of the two middle values, and p99 is index 198.
void report(const char* name, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  double median = micros[micros.size() / 2];
  double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  std::printf("%-44s n=%4zu  median %9.1f us  p99 %9.1f us\n", name, micros.size(), median, p99);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // Declared outside the inner block so the display outlives the window made there.
  std::optional<tavmir_test_support::Xvfb> xvfb;
  if (std::getenv("DISPLAY") == nullptr) {
    xvfb.emplace();
    if (!xvfb->display()) {
      std::fprintf(stderr, "skipped: Xvfb cannot be started: %s\n", xvfb->reason().c_str());
      return 0;
    }
    xvfb->use();
  }
  auto pages = std::filesystem::temp_directory_path() / ("tavmir-bench-pages-" + std::to_string(::getpid()));
  std::filesystem::create_directories(pages);
  // The temporary stream closes at the end of this statement, so the page is on disk before a
  // window loads it. Its answer carries the record count: n1 or n1000.
  std::ofstream(pages / "index.html")
      << "<!doctype html><script>tavmir.ipc.addMessageListener((m) => tavmir.ipc.send({kind: {kind: "
         "'notification.close'}, scope: {kind: 'Notification', notification_id: 'n' + m.records.length}}));"
         "</script>";
  {
    auto [manager, handle] = manager::WindowManager::create(false, "0.9.2");
    // Taken before the window exists, so the page has had no chance to send a command unseen.
    auto commands = handle.take_ipc_events();
    window::WindowOptions options;
    options.title = "Bench";
    options.content.value = window::WindowContent::App{pages.string()};
    auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
    // Creation runs on the runtime's worker while this thread keeps the GTK loop turning; joining
    // only a finished task keeps blocking_join from stalling that loop.
    auto created = runtime.spawn(handle.create_window(options));
    pump_until([&] { return created.is_finished(); });
    auto id = created.blocking_join();
    WebKitWebView* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) view = view ? view : find_view(GTK_WIDGET(l->data));
    g_list_free(toplevels);
    // A finished load means the inline script has run and its listener is in place for the first
    // event.
    pump_until([&] { return view && !webkit_web_view_is_loading(view); });

    for (std::size_t count : {std::size_t{1}, std::size_t{1000}}) {
      manager::MainEventPayload::StorePatch patch;
      for (std::size_t i = 0; i < count; ++i) {
        patch.records.push_back(tavmir_serde::json_reader::from_str<tavmir_store::store::GenericPatchRecord>(
            R"({"sequence":)" + std::to_string(i + 1) +
            R"(,"patch":{"kind":{"__patch_kind":"Teleprompter","font_size":18.0},"scope":{"kind":"Teleprompter"}}})"));
      }
      manager::MainEventPayload payload{std::move(patch)};
      // Made once here, so the echo's time leaves out the serialising.
      std::string text = ipc::forward_script(payload.serialize());
      std::vector<double> round_trip, echo;
      // The first five rounds go unrecorded: 200 asked for means 205 run.
      for (int r = 0; r < rounds + 5; ++r) {
        auto t0 = Clock::now();
        handle.send_event(id, payload);
        bool got = false;
        // Drains the receiver, so a second waiting command is not taken for the next round's
        // answer.
        pump_until([&] {
          while (auto c = commands.try_recv()) got = true;
          return got;
        });
        auto t1 = Clock::now();
        // The same text evaluated and its result handed back.
        bool done = false;
        // Cuts the 26-character prefix and the final parenthesis, so window.tavmir.ipc.forward(X)
        // becomes (X).records.length. Both cuts depend on the exact form forward_script writes.
        // Building the string falls after t1 and counts towards the echo.
        std::string script = "(" + text.substr(std::string("window.tavmir.ipc.forward(").size(),
                                               text.size() - std::string("window.tavmir.ipc.forward(").size() - 1) +
                             ").records.length";
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* o, GAsyncResult* res, gpointer d) {
              // The finish call returns null when the script failed, otherwise a value this
              // callback must release. The flag is set in both cases, so a failure also ends the
              // wait.
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
              if (v) g_object_unref(v);
              *static_cast<bool*>(d) = true;
            },
            &done);
        pump_until([&] { return done; });
        auto t2 = Clock::now();
        if (r < 5) continue;  // warm-up
        round_trip.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        echo.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      }
      std::string label = "round trip, StorePatch of " + std::to_string(count);
      report(label.c_str(), round_trip);
      label = "bare evaluate echo, same text (" + std::to_string(count) + ")";
      report(label.c_str(), echo);
    }
  }
  // The view's web process ends before the display it opened.
  tavmir_test_support::end_web_processes();
  std::filesystem::remove_all(pages);
  return 0;
}

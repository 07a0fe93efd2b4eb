// The page protocol without a display: the page-message handler, the forwarded script, the
// event writer, the bootstrap template and the stale-frame rule.

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavmir_serde/json.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_window_host/bootstrap.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/ipc.hpp"

namespace tavmir_window {
namespace protocol_test {

using manager::WindowManagerPacket;
using manager::WindowRequest;

// A window's page context whose loop is a private GLib context, iterated by the test.
struct PageFixture {
  PageFixture()
      : context(g_main_context_new()),
        executor(context),
        sink(std::make_shared<ipc::EventLoopProxy::Sink>([this](WindowManagerPacket p) { posted.push_back(std::move(p)); })),
        page{ipc::EventLoopProxy(executor.handle(), sink), ipc_events, 3} {}
  ~PageFixture() {
    executor.close();
    g_main_context_unref(context);
  }
  std::vector<WindowManagerPacket> drain() {
    while (g_main_context_iteration(context, FALSE)) {
    }
    return std::exchange(posted, {});
  }

  GMainContext* context;
  tavmir_async_glib::MainContextExecutor executor;
  ipc::IpcSender ipc_events{128};
  std::shared_ptr<ipc::EventLoopProxy::Sink> sink;
  ipc::PageContext page;
  std::vector<WindowManagerPacket> posted;
};

TEST(PageProtocol, CommandsAreStampedWithTheirWindowAndKeepTheLastDuplicate) {
  PageFixture f;
  auto commands = f.ipc_events.subscribe();
  ipc::handle_page_message(
      f.page, R"({"type":"ipc","message":{"kind":{"kind":"notification.create","notification":{"id":"a","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}},)"
              R"("kind":{"kind":"notification.create","notification":{"id":"b","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}},)"
              R"("scope":null,"transaction":null,"interaction":null,"source_window":99}})");
  auto command = commands.try_recv();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ((*command)->source_window, 3u);
  auto written = tavmir_serde::to_text(**command);
  EXPECT_NE(written.find("\"b\""), std::string::npos) << written;
  EXPECT_EQ(written.find("\"a\""), std::string::npos) << written;
  EXPECT_TRUE(f.drain().empty());
}

TEST(PageProtocol, ControlRequestsBecomeWindowRequests) {
  PageFixture f;
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"set-size","width":640,"height":480}})");
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"close"}})");
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"shortcut","ctrl":false,"shift":false,"meta":false,"alt":false,"code":"KeyA"}})");
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[{"channel":"c","x":1,"y":2,"width":3,"height":4}]}})");
  auto posted = f.drain();
  ASSERT_EQ(posted.size(), 4u);
  auto& size = std::get<WindowRequest::SetSize>(posted[0].request.value);
  EXPECT_EQ(size.window, 3u);
  EXPECT_EQ(size.width, 640u);
  EXPECT_EQ(size.height, 480u);
  EXPECT_EQ(std::get<WindowRequest::Close>(posted[1].request.value).window, 3u);
  EXPECT_EQ(std::get<WindowRequest::Shortcut>(posted[2].request.value).code, "KeyA");
  auto& views = std::get<WindowRequest::UpdateFramebufferViews>(posted[3].request.value);
  ASSERT_EQ(views.views.size(), 1u);
  EXPECT_EQ(views.views[0].channel, "c");
}

TEST(PageProtocol, MalformedMessagesAreLoggedAndDropped) {
  PageFixture f;
  auto commands = f.ipc_events.subscribe();
  tavmir_test_log::Capture capture;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"IPC","message":{}})", "Failed to parse IPC request: "},
      {R"({"type":0,"message":{}})", "Failed to parse IPC request: "},
      {R"({"type":"control","message":{"type":"fullscreen"}})", "Failed to parse IPC request: "},
      {R"({"type":"ipc","message":{}} trailing)", "Failed to parse IPC request: "},
      {R"({"type":"ipc","message":)" + std::string(300, '[') + std::string(300, ']') + "}",
       "Failed to parse IPC request: "},
      {R"({"type":"control","message":{"type":"set-size","width":640.5,"height":1}})", "Failed to parse IPC request: "},
      {R"({"type":"ipc","message":{"kind":{"kind":"no.such.command"}}})", "Failed to parse IPC message: "},
      {R"({"type":"ipc","message":"text"})", "Failed to parse IPC message: "},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    capture.records();
    auto before = capture.messages().size();
    ipc::handle_page_message(f.page, text);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_TRUE(messages.back().starts_with(prefix)) << messages.back();
    EXPECT_GT(messages.back().size(), prefix.size());
  }
  EXPECT_TRUE(f.drain().empty());
  EXPECT_FALSE(commands.try_recv().has_value());

  // No subscriber, and a loop that is gone.
  PageFixture lonely;
  tavmir_test_log::Capture more;
  ipc::handle_page_message(lonely.page, R"({"type":"ipc","message":{"kind":{"kind":"notification.create","notification":{"id":"b","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}}}})");
  lonely.executor.close();
  ipc::handle_page_message(lonely.page, R"({"type":"control","message":{"type":"minimize"}})");
  auto messages = more.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to send IPC message: channel closed");
  EXPECT_EQ(messages[1], "Failed to forward IPC request: event loop closed");
}

TEST(PageProtocol, ForwardedScriptAndEventPayloads) {
  manager::MainEventPayload history{manager::MainEventPayload::HistoryUpdate{"p1", 0, 0}};
  EXPECT_EQ(ipc::forward_script(history.serialize()),
            R"(window.tavmir.ipc.forward({"kind":"HistoryUpdate","project_id":"p1","redo":0,"undo":0}))");
  auto text = [](const manager::MainEventPayload& p) { return tavmir_serde::value_to_text(p.serialize().get()); };
  EXPECT_EQ(text({manager::MainEventPayload::AudioStatsUpdate{"s", 0.1f}}),
            R"({"kind":"AudioStatsUpdate","peak":0.10000000149011612,"source_id":"s"})");
  EXPECT_EQ(text({manager::MainEventPayload::AudioStatsUpdate{"s", std::numeric_limits<float>::quiet_NaN()}}),
            R"({"kind":"AudioStatsUpdate","peak":null,"source_id":"s"})");
  EXPECT_EQ(text({manager::MainEventPayload::StorePatch{}}), R"({"kind":"StorePatch","records":[]})");
  auto store = std::make_shared<tavmir_store::store::Store>();
  store->patch_sequence = 4294967295u;
  auto snapshot = text({manager::MainEventPayload::StoreSnapshot{store}});
  EXPECT_TRUE(snapshot.starts_with(R"({"kind":"StoreSnapshot","snapshot":{"patch_sequence":4294967295,"root":{)"))
      << snapshot;
}

TEST(BootstrapScript, PlaceholdersAreFilled) {
  auto with_root = window::render_init_script(true, std::string("recorder"), "0.9.2");
  for (const char* placeholder :
       {"###PLATFORM###", "###EXECUTION_SCOPE###", "###ROOT###", "###VERSION###", "###INITIAL_THEME###"})
    EXPECT_EQ(with_root.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(with_root.find(R"(const TAVMIR_PLATFORM = "windows";)"), std::string::npos);
  EXPECT_NE(with_root.find(R"(const TAVMIR_ROOT = "recorder";)"), std::string::npos);
  EXPECT_NE(with_root.find(R"(const TAVMIR_INITIAL_THEME = "dark";)"), std::string::npos);
  EXPECT_NE(with_root.find(R"(const TAVMIR_EXECUTION_SCOPE = "prod";)"), std::string::npos);
  auto without = window::render_init_script(false, std::nullopt, "0.9.2");
  EXPECT_NE(without.find(R"(const TAVMIR_ROOT = "###ROOT###";)"), std::string::npos);
  EXPECT_NE(without.find(R"(const TAVMIR_INITIAL_THEME = "light";)"), std::string::npos);
  // A value never ends its literal.
  auto hostile = window::render_init_script(false, std::string("x\";alert(1);\""), "1");
  EXPECT_NE(hostile.find(R"(const TAVMIR_ROOT = "x\";alert(1);\"";)"), std::string::npos);
}

TEST(StaleFrames, OnlyOldFramesAreDroppedAndReportedEveryTenSeconds) {
  using namespace std::chrono_literals;
  tavmir_test_log::Capture capture;
  auto t0 = manager::Clock::time_point{} + 1h;
  manager::StaleFilter filter(t0);
  auto frames = [](manager::Clock::time_point created) {
    return WindowManagerPacket{WindowRequest{WindowRequest::PushChannelData{}}, created};
  };
  EXPECT_TRUE(filter.admit(frames(t0), t0 + 100ms));
  EXPECT_FALSE(filter.admit(frames(t0), t0 + 101ms));
  EXPECT_TRUE(filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0}, t0 + 1s));
  EXPECT_FALSE(filter.admit(frames(t0), t0 + 2s));
  EXPECT_FALSE(filter.admit(frames(t0), t0 + 3s));
  EXPECT_EQ(filter.skipped(), 3);
  EXPECT_TRUE(capture.messages().empty());
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0 + 10s}, t0 + 10s);  // exactly 10 s
  EXPECT_TRUE(capture.messages().empty());
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0 + 10s}, t0 + 10s + 1ms);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Skipped 3 window requests"});
  EXPECT_EQ(filter.skipped(), 0);
  // The next drop is reported only once 10 s have passed since that report.
  EXPECT_FALSE(filter.admit(frames(t0 + 11s), t0 + 12s));
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0}, t0 + 19s);
  EXPECT_EQ(capture.messages().size(), 1u);
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0}, t0 + 21s);
  EXPECT_EQ(capture.messages().back(), "Skipped 1 window requests");
}

}  // namespace protocol_test
}  // namespace tavmir_window

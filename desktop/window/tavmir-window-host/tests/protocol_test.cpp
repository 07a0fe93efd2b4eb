// The page protocol without a display: the page-message handler, the forwarded script, the
// event writer, the bootstrap template and the stale-frame rule.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "tavmir_sample/memory.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_window/page_message.hpp"
#include "tavmir_window_host/bootstrap.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/ipc.hpp"
#include "tavmir_window_host_events/events.hpp"

namespace tavmir_window {
namespace protocol_test {

using manager::WindowManagerPacket;
using manager::WindowRequest;

// A window's page context whose loop is a private GLib context, iterated by the test.
struct PageFixture {
  // Members are initialised in the order of their declarations, so the executor, the command
  // sender and the sink all exist when the page context is built from them. `posted` comes last,
  // which is harmless: the sink's lambda only touches it when the loop is iterated, and that
  // happens in drain(). The 3 is the window number the tests look for in every command and
  // request.
  PageFixture()
      : context(g_main_context_new()),
        executor(context),
        sink(std::make_shared<ipc::EventLoopProxy::Sink>([this](WindowManagerPacket p) { posted.push_back(std::move(p)); })),
        page{ipc::EventLoopProxy(executor.handle(), sink), ipc_events, 3} {}
  // The executor works on the context, so it is closed while the fixture still holds its
  // reference. The executor member itself is destroyed only after this body has run.
  ~PageFixture() {
    executor.close();
    g_main_context_unref(context);
  }
  // Runs whatever the page has posted to the loop and hands over the resulting packets. With FALSE
  // an iteration does not block and returns false once nothing was dispatched, so the loop ends
  // when the context is idle. The exchange leaves `posted` empty, so each call returns only what
  // came since the previous one.
  std::vector<WindowManagerPacket> drain() {
    while (g_main_context_iteration(context, FALSE)) {
    }
    return std::exchange(posted, {});
  }

  // One reference owned by the fixture, from g_main_context_new, and given back in the destructor.
  GMainContext* context;
  tavmir_async_glib::MainContextExecutor executor;
  // The sending end of the command channel. A test that wants to see commands takes the receiver
  // from it before any message is handled; without one, a readable command ends in the log as
  // "channel closed".
  ipc::IpcSender ipc_events;
  std::shared_ptr<ipc::EventLoopProxy::Sink> sink;
  ipc::PageContext page;
  // Window requests in the order the loop delivered them, filled by the sink and emptied by
  // drain().
  std::vector<WindowManagerPacket> posted;
};

// The message names "kind" twice and claims window 99. The later of the two notifications has to
// win, and the window number has to come from the page context, not from what the page wrote.
TEST(PageProtocol, CommandsAreStampedWithTheirWindowAndKeepTheLastDuplicate) {
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
  ipc::handle_page_message(
      f.page, R"({"type":"ipc","message":{"kind":{"kind":"notification.create","notification":{"id":"a","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}},)"
              R"("kind":{"kind":"notification.create","notification":{"id":"b","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}},)"
              R"("scope":null,"transaction":null,"interaction":null,"source_window":99}})");
  auto command = commands.try_recv();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->command->source_window, 3u);
  // The command is written out again and searched as text, so a trace of the first notification
  // would show wherever it had been kept. The quotes are part of the search, which keeps the
  // letters from matching inside other words.
  auto written = tavmir_serde::to_text(*command->command);
  EXPECT_NE(written.find("\"b\""), std::string::npos) << written;
  EXPECT_EQ(written.find("\"a\""), std::string::npos) << written;
  // A command goes to the channel only; nothing may reach the window loop for it.
  EXPECT_TRUE(f.drain().empty());
}

// Four control requests go in before the loop is run once, so the test also shows that they arrive
// in the order they were sent. None of these messages names a window; the 3 in the results comes
// from the page context.
TEST(PageProtocol, ControlRequestsBecomeWindowRequests) {
  PageFixture f;
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"set-size","width":640,"height":480}})");
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"close"}})");
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"shortcut","ctrl":false,"shift":false,"meta":false,"alt":false,"code":"KeyA"}})");
  ipc::handle_page_message(f.page, R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[{"channel":"c","x":1,"y":2,"width":3,"height":4}]}})");
  auto posted = f.drain();
  // Asserted and not just expected, since the lines below index all four packets.
  ASSERT_EQ(posted.size(), 4u);
  // std::get throws when the packet holds another kind of request, so the type is tested along
  // with the fields.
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

// Each text must leave exactly one log entry and nothing else. The prefix tells which stage
// refused it: "IPC request" for the envelope and control requests, "IPC message" for the command
// inside a readable envelope. The 300 nested brackets are balanced JSON, so it is their depth that
// is refused, and that already at the envelope.
TEST(PageProtocol, MalformedMessagesAreLoggedAndDropped) {
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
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
      // The program's own reports are not a page's to send.
      {R"({"type":"ipc","message":{"kind":{"kind":"media.status.update","status":{"kind":"Ready"}},"scope":{"kind":"Media","project_id":"p","media_id":"m"}}})",
       "Failed to parse IPC message: media.status.update is the program's own command"},
      {R"({"type":"ipc","message":{"kind":{"kind":"recorder.status.update","status":{"kind":"Ready"}}}})",
       "Failed to parse IPC message: recorder.status.update is the program's own command"},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    capture.records();
    // Captured messages add up over the cases, so each one is judged by the growth of the list and
    // by its last entry.
    auto before = capture.messages().size();
    ipc::handle_page_message(f.page, text);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_TRUE(messages.back().starts_with(prefix)) << messages.back();
    // The entry must be longer than the prefix, so a reason has to follow it.
    EXPECT_GT(messages.back().size(), prefix.size());
  }
  // Checked once after all the cases: a request or command let through by any one of them would
  // still be waiting here.
  EXPECT_TRUE(f.drain().empty());
  EXPECT_FALSE(commands.try_recv().has_value());

  // No subscriber, and a loop that is gone.
  PageFixture lonely;
  // A second capture for the two failures below, so that its messages can be counted from zero.
  tavmir_test_log::Capture more;
  // This message is readable, and the failure lies in delivery: nobody has taken the receiver of
  // `lonely`.
  ipc::handle_page_message(lonely.page, R"({"type":"ipc","message":{"kind":{"kind":"notification.create","notification":{"id":"b","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}}}})");
  // Closing the executor by hand makes the page's proxy fail while the page context itself still
  // lives, as when a page speaks after its loop has ended.
  lonely.executor.close();
  ipc::handle_page_message(lonely.page, R"({"type":"control","message":{"type":"minimize"}})");
  auto messages = more.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to send IPC message: channel closed");
  EXPECT_EQ(messages[1], "Failed to forward IPC request: event loop closed");
}

// What a page leaves to be run later, a context menu's item or a notification's action, is a
// command of that page all the same: one of the program's own, at any depth, refuses the
// whole message with the text of a posted one; a page's own commands go on as they came.
TEST(PageProtocol, CommandsCarriedForLaterAreHeldToWhatAPostedOneIs) {
  using tavmir_store::CommandKind;
  using tavmir_store::GenericCommand;
  using tavmir_store::MenuItem;
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
  tavmir_test_log::Capture capture;
  // The builders below nest freely: each menu or notification takes finished commands and is
  // itself wrapped into a command, so a menu can be carried by an item of another menu or by a
  // notification's action.
  auto command = [](CommandKind kind) {
    GenericCommand c;
    c.kind = std::move(kind);
    return c;
  };
  auto item = [](GenericCommand c) { return MenuItem{MenuItem::Item{"i", "Tidy up", true, true, true, std::move(c), std::nullopt}}; };
  auto checkbox = [](GenericCommand c) {
    return MenuItem{MenuItem::Checkbox{"c", "Keep", true, false, true, true, std::move(c), std::nullopt}};
  };
  auto submenu = [](std::vector<MenuItem> items) { return MenuItem{MenuItem::Submenu{"More", true, true, true, std::move(items)}}; };
  // Takes its helper by reference, as do the two notification builders; they are called only
  // within this test, while `command` is alive.
  auto context_menu = [&](std::vector<MenuItem> items) {
    return command(CommandKind::RequestContextMenuShow{tavmir_store::Menu{std::move(items)}});
  };
  auto action = [](GenericCommand c) { return tavmir_store::NotificationAction{"Go", std::move(c), std::nullopt, std::nullopt}; };
  auto created = [&](std::vector<tavmir_store::NotificationAction> actions) {
    tavmir_store::Notification n;
    n.id = "n";
    n.title = "t";
    n.actions = std::move(actions);
    return command(CommandKind::NotificationCreate{std::move(n)});
  };
  auto updated = [&](std::vector<tavmir_store::NotificationAction> actions) {
    tavmir_store::NotificationUpdate u;
    u.actions = std::move(actions);
    return command(CommandKind::NotificationUpdate{std::move(u)});
  };
  // The first four are the program's own commands, which a page may not send or carry. `undo` and
  // `ask_contents` are ones it may, and they serve both as harmless neighbours in refused messages
  // and as the content of the allowed ones.
  const GenericCommand contents = command(CommandKind::ProjectContentsDelete{true, true});
  const GenericCommand project_delete = command(CommandKind::ProjectDelete{});
  const GenericCommand status = command(CommandKind::MediaStatusUpdate{tavmir_store::MediaStatus{tavmir_store::MediaStatus::Ready{}}});
  const GenericCommand settings = command(CommandKind::SettingsUpdate{tavmir_store::Settings{}});
  const GenericCommand undo = command(CommandKind::RequestUndo{});
  const GenericCommand ask_contents = command(CommandKind::RequestProjectContentsDelete{true, true});

  // Each entry pairs a command with the wire name the refusal must report. Together they place a
  // forbidden command beside an allowed one, in a checkbox, two submenus down, in a menu carried
  // by a menu's item, in an action of a new or updated notification, and in a menu carried by such
  // an action.
  const std::pair<GenericCommand, std::string> refused[] = {
      {context_menu({item(undo), item(contents)}), "project.contents.delete"},
      {context_menu({checkbox(settings)}), "settings.update"},
      {context_menu({item(undo), submenu({submenu({item(project_delete)})})}), "project.delete"},
      {context_menu({item(context_menu({item(status)}))}), "media.status.update"},
      {created({action(undo), action(project_delete)}), "project.delete"},
      {updated({action(status)}), "media.status.update"},
      {created({action(context_menu({checkbox(contents)}))}), "project.contents.delete"},
  };
  for (const auto& [posted, wire] : refused) {
    // The text is written from the typed command by the serializer, so these cases follow the wire
    // format by themselves when a field is added to it.
    const std::string text = R"({"type":"ipc","message":)" + tavmir_serde::to_text(posted) + "}";
    SCOPED_TRACE(text);
    const auto before = capture.messages().size();
    ipc::handle_page_message(f.page, text);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back(), "Failed to parse IPC message: " + wire + " is the program's own command, not a page's");
    // Nothing is sent on, not even the part that would have been allowed: the `undo` beside a
    // forbidden item is dropped with it.
    EXPECT_FALSE(commands.try_recv().has_value());
  }

  const GenericCommand allowed[] = {
      context_menu({item(undo), submenu({checkbox(ask_contents)}), item(context_menu({item(undo)}))}),
      created({action(ask_contents)}),
      updated({action(undo)}),
  };
  for (const auto& posted : allowed) {
    const std::string text = R"({"type":"ipc","message":)" + tavmir_serde::to_text(posted) + "}";
    SCOPED_TRACE(text);
    ipc::handle_page_message(f.page, text);
    auto got = commands.try_recv();
    ASSERT_TRUE(got.has_value());
    // Only the outer command gets the window's number. The commands it carries are compared as
    // they were written, so stamping them too would make the comparison fail.
    GenericCommand expected = posted;
    expected.source_window = 3;
    EXPECT_EQ(*got->command, expected);
  }
  // The three are the `undo` item, the `ask_contents` checkbox inside the submenu, and the item
  // whose command is itself a menu. The `undo` within that last menu is not counted, though the
  // refused cases above show that the handler does look that deep.
  EXPECT_EQ(ipc::carried_commands(allowed[0]).size(), 3u) << "through the submenu, not into the carried menu";
  EXPECT_TRUE(f.drain().empty());
}

// A page names its tags: a number in a tag's place, which would pick a variant by its
// position ({"type": 3} closed the window), is refused like any unreadable message, at
// every depth of the message.
TEST(PageProtocol, TagsAreNamesNotPositions) {
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
  tavmir_test_log::Capture capture;
  // The number stands in turn for the tag of a control request, the first element of a request in
  // array form, the kind of a command, the kind of a screen within it, and the kind of a scope in
  // a command carried by a notification's action. The first two fail as a request, the others as a
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"control","message":{"type":3}})",
       "Failed to parse IPC request: invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"control","message":[0,[]]})",
       "Failed to parse IPC request: invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"ipc","message":{"kind":{"kind":0,"screen":{"kind":"NewProject"}}}})",
       "Failed to parse IPC message: invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"ipc","message":{"kind":{"kind":"app.active_screen.update","screen":{"kind":3}}}})",
       "Failed to parse IPC message: invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"ipc","message":{"kind":{"kind":"notification.create","notification":{"id":"n","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,)"
       R"("actions":[{"label":"go","command":{"kind":{"kind":"request.undo"},"scope":{"kind":13,"project_id":"p"}}}]}}}})",
       "Failed to parse IPC message: invalid type: integer `13`, expected variant identifier"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    capture.records();
    const auto before = capture.messages().size();
    ipc::handle_page_message(f.page, text);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), before + 1);
    // Only the start of the entry is compared, which leaves the reader free to add more after the
    // reason.
    EXPECT_TRUE(messages.back().starts_with(message)) << messages.back();
  }
  EXPECT_TRUE(f.drain().empty()) << "no window request";
  EXPECT_FALSE(commands.try_recv().has_value()) << "no command";
}

// What the page message readers of the schema make of a text, read as literally as they are
// declared: the envelope with its body buffered, the command turned into a JSON value and
// read from that. The handler must come to the same, command or failure, text for text.
std::string declared_reading(const std::string& text) {
  // The two stages are kept apart as in the handler, because the stage that throws decides the
  // prefix: "request" while the envelope is read, "message" once its body is turned into a
  // command.
  ipc::IPCMessage message;
  try {
    // The same reading options go to both stages, since the handler's results are compared with
    // these text for text; other options would allow other input or other error texts.
    message = tavmir_serde::json_reader::from_str<ipc::IPCMessage>(text, ipc::kPageMessageReading);
  } catch (const std::exception& e) {
    return std::string("Failed to parse IPC request: ") + e.what();
  }
  if (auto* ipc = std::get_if<ipc::IPCMessage::IPC>(&message.value)) {
    try {
      // The buffered body is moved out of the envelope, which is not used again on this path.
      auto command = tavmir_serde::from_value<tavmir_store::GenericCommand>(std::move(ipc->message.get()),
                                                                     ipc::kPageMessageReading);
      // The window number of PageFixture, written over whatever the text claimed, so that a
      // command's text can equal the one the handler stamped.
      command.source_window = 3;
      return "command " + tavmir_serde::to_text(command);
    } catch (const std::exception& e) {
      return std::string("Failed to parse IPC message: ") + e.what();
    }
  }
  // A readable control request is reported by this word alone. The comparison therefore shows that
  // both sides accept it, not that they read the same fields; those are checked in
  // ControlRequestsBecomeWindowRequests.
  return "control";
}

// Runs each text through the handler and through declared_reading and compares the two outcomes as
// strings. No expected result is written down here, so a text can be added to the list without
// working out its error message.
TEST(PageProtocol, MessagesReadAsTheirDeclaredReadersReadThem) {
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
  tavmir_test_log::Capture capture;
  // Two complete values for a command's "kind", spliced into the texts below wherever the rest of
  // the command is what is being tried.
  const std::string notification =
      R"({"kind":"notification.create","notification":{"id":"n","created_at":1.0,"title":"t","kind":{"kind":"Info"},"closed":false,"actions":[]}})";
  const std::string size = R"({"kind":"teleprompter.font_size.update","font_size":12})";
  const std::vector<std::string> texts = {
      // Control requests, as the reader of their Part has them.
      R"({"type":"control","message":{"type":"close"}})",
      R"({"type":"control","message":{"type":"close","extra":1}})",
      R"({"message":{"height":600,"type":"set-size","width":800},"type":"control"})",
      R"({"type":"control","message":{"type":"set-size","width":800.5,"height":1}})",
      R"({"type":"control","message":{"type":"set-size","width":"800","height":1}})",
      R"({"type":"control","message":{"type":"set-size","width":-1,"height":1}})",
      R"({"type":"control","message":{"type":"set-size","width":4294967296,"height":1}})",
      R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,"alt":false}})",
      R"({"type":"control","message":{"type":"shortcut","ctrl":1,"shift":false,"meta":false,"alt":false,"code":"K"}})",
      R"({"type":"control","message":{"type":3}})",
      R"({"type":"control","message":{"type":9}})",
      R"({"type":"control","message":{"type":-1}})",
      R"({"type":"control","message":["set-size",800,600]})",
      R"({"type":"control","message":["set-size",800]})",
      R"({"type":"control","message":["set-size",800,600,1]})",
      R"({"type":"control","message":["close",1]})",
      R"({"type":"control","message":{"type":"close","type":"close"}})",
      R"({"type":"control","message":{}})",
      R"({"type":"control","message":[]})",
      R"({"type":"control","message":{"type":"update-framebuffer-views","updates":null}})",
      R"({"type":"control","message":{"type":"bogus"},"message":{"type":"close"}})",
      R"({"type":"control","message":{"type":"close"},"message":{"type":"close"}})",
      // The envelope.
      R"({"type":"ipc","message":null})",
      R"({"type":"ipc"})",
      R"({"type":"ipc","message":1,"message":2})",
      R"({"type":"IPC","message":{}})",
      R"({"type":0,"message":{}})",
      R"({"type":"ipc","type":"ipc","message":{}})",
      R"({"message":{}})",
      R"(["ipc"])",
      R"(["control",["close"],1])",
      R"(["control",["close"]])",
      R"([])",
      R"("ipc")",
      R"({"type":"ipc","message":{}} x)",
      R"({"type":"ipc","message":[1,}})",
      R"({"type":"ipc","message":)" + std::string(200, '[') + std::string(200, ']') + "}",
      // Commands: their own fields only, the kind's tag and its variant's fields only.
      R"({"type":"ipc","message":{"kind":)" + notification + R"(,"junk":[1,{"a":2}],"source_window":99}})",
      R"(["ipc",{"kind":)" + notification + "}]",
      R"({"type":"ipc","message":[)" + size + "]}",
      R"({"type":"ipc","message":[)" + size + ",null,null,null,null]}",
      R"({"type":"ipc","message":[)" + size + ",null,null,null,null,1,2]}",
      R"({"type":"ipc","message":[)" + size + ",1]}",
      R"({"type":"ipc","message":[0,0,0,0,0,0,0]})",
      R"({"type":"ipc","message":{"kind":{"font_size":12,"junk":[0,0],"kind":"teleprompter.font_size.update"}}})",
      R"({"type":"ipc","message":{"kind":{"kind":"teleprompter.font_size.update","font_size":"big"}}})",
      R"({"type":"ipc","message":{"kind":{"kind":"nope","font_size":1}}})",
      R"({"type":"ipc","message":{"kind":{"kind":3}}})",
      R"({"type":"ipc","message":{"kind":{"kind":"nope","kind":"teleprompter.font_size.update","font_size":2}}})",
      R"({"type":"ipc","message":{"kind":{"kind":"teleprompter.font_size.update","kind":"nope"}}})",
      R"({"type":"ipc","message":{"kind":{"font_size":1}}})",
      R"({"type":"ipc","message":{"kind":["teleprompter.font_size.update",3]}})",
      R"({"type":"ipc","message":{"kind":{"kind":"request.undo","pad":[0,0]}}})",
      R"({"type":"ipc","message":{"kind":)" + size + R"(,"kind":)" + notification + "}}",
      R"({"type":"ipc","message":{"kind":)" + size + R"(,"scope":{"kind":"Project","project_id":"p","x":[1]}}})",
      R"({"type":"ipc","message":{"kind":)" + size + R"(,"transaction":[1]}})",
      R"({"type":"ipc","message":{"scope":null}})",
      R"({"type":"ipc","message":"text"})",
      R"({"type":"ipc","message":[]})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    capture.records();
    const auto before = capture.messages().size();
    ipc::handle_page_message(f.page, text);
    // Stays empty when the handler neither sends a command, nor posts a request, nor logs exactly
    // one message. declared_reading never returns an empty string, so such a silent outcome fails
    // the comparison.
    std::string handled;
    if (auto command = commands.try_recv()) {
      // The outcomes are tried in turn and each attempt also clears what it finds: try_recv takes
      // the command and drain() empties the loop, so nothing is left to be mistaken for the result
      // of the next text.
      handled = "command " + tavmir_serde::to_text(*command->command);
    } else if (!f.drain().empty()) {
      handled = "control";
    } else if (capture.messages().size() == before + 1) {
      handled = capture.messages().back();
    }
    EXPECT_EQ(handled, declared_reading(text));
  }
}

// A command carries its page's acknowledgement until it is let go of; anything else lets go
// of it at once. A message over the bound is refused before it is read.
TEST(PageProtocol, AcknowledgementsAndTheBoundOfAMessage) {
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
  tavmir_test_log::Capture capture;
  const std::string command =
      R"({"type":"ipc","message":{"kind":{"kind":"teleprompter.font_size.update","font_size":12}}})";
  // Any shared pointer can serve as an acknowledgement. The test moves its only strong reference
  // into the handler and watches through the weak one, which expires at the moment the last holder
  // lets go.
  auto acknowledgement = std::make_shared<const int>(0);
  std::weak_ptr<const void> held = acknowledgement;
  ipc::handle_page_message(f.page, command, std::move(acknowledgement));
  // The command is still waiting in the channel, and it must keep the acknowledgement alive there.
  EXPECT_FALSE(held.expired());
  auto event = commands.try_recv();
  ASSERT_TRUE(event.has_value());
  // Dropping the received event releases the last reference. A copy kept anywhere else would keep
  // `held` from expiring.
  event.reset();
  EXPECT_TRUE(held.expired());
  // One accepted control request and one refused command. The loop is not run in between, so the
  // control request is still queued when its acknowledgement has to be gone already.
  for (const std::string& other : {std::string(R"({"type":"control","message":{"type":"minimize"}})"),
                                   std::string(R"({"type":"ipc","message":{"kind":{"kind":"nope"}}})")}) {
    auto other_acknowledgement = std::make_shared<const int>(0);
    held = other_acknowledgement;
    ipc::handle_page_message(f.page, other, std::move(other_acknowledgement));
    EXPECT_TRUE(held.expired());
  }
  // The string alone is as long as the bound, and the envelope adds 25 characters before it and 2
  // after, so the whole is 16777216 + 27 = 16777243 bytes. It is well-formed JSON, so the entry
  // below can only come from the check of the size.
  std::string huge = R"({"type":"ipc","message":")" + std::string(ipc::kMaxMessageBytes, 'x') + R"("})";
  capture.records();
  const auto before = capture.messages().size();
  ipc::handle_page_message(f.page, huge);
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), before + 1);
  // The limit is spelled out as a number, so a change of kMaxMessageBytes has to be made in this
  // text as well.
  EXPECT_EQ(messages.back(), "Failed to parse IPC request: the message of " + std::to_string(huge.size()) +
                                 " bytes is over the limit of 16777216 bytes");
  EXPECT_FALSE(commands.try_recv().has_value());
}

// The peak resident size since the last reset, in bytes; none where the system does not
// let it be reset.
std::optional<std::size_t> peak_after_reset() {
  // Writing 5 to this file asks Linux to set the process's peak resident size back to its present
  // size. Where the file cannot be opened or written, the function returns nothing and the caller
  // skips its test.
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return std::nullopt;
  const bool reset = std::fputs("5", refs) >= 0;
  // The write is buffered and may reach the kernel only when the file is closed, so the result of
  // fclose counts as much as that of fputs. It stands first in the condition so that the file is
  // closed even when fputs has failed.
  if (std::fclose(refs) != 0 || !reset) return std::nullopt;
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return std::nullopt;
  char line[256];
  // Remains empty when the status has no VmHWM line, which the caller treats like a failed reset.
  std::optional<std::size_t> peak;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long kb = 0;
    // sscanf returns 1 only for the line that starts with this name. The value is in units of 1024
    // bytes: 2048 kB gives 2097152.
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) peak = static_cast<std::size_t>(kb) * 1024;
  }
  std::fclose(status);
  return peak;
}

// Reads the same figure as above without resetting it, for use after the message. It gives 0 when
// the status cannot be opened or has no such line.
std::size_t peak_now() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  std::size_t peak = 0;
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long kb = 0;
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) peak = static_cast<std::size_t>(kb) * 1024;
  }
  if (status != nullptr) std::fclose(status);
  return peak;
}

// Reading a page message takes a small multiple of its size, wherever a large value lies in
// it: where the command's reader does not look (beside its kind's tag, before it, beside the
// kind, beside the command), as the command itself, or as a text that the command carries.
// The measure is the rise of the process's peak resident size while one message is read.
TEST(PageProtocol, ReadingAMessageTakesASmallMultipleOfItsSize) {
  PageFixture f;
  auto commands = f.ipc_events.take_receiver();
  tavmir_test_log::Capture capture;
  // Builds an array of 6291456 zeros in 12582913 bytes, which is below the bound of a message. At
  // two bytes of text per element, a tree with even 8 bytes for each would take four times the
  // text, so a reader that buffers the array as values goes over the limit tested below.
  std::string zeros = "[0";
  for (int i = 1; i < (6 << 20); ++i) zeros += ",0";
  zeros += "]";
  // Without braces of its own, unlike the constant of the same name in the test above, so that the
  // padding can be put before or after these fields within one object.
  const std::string size = R"("kind":"teleprompter.font_size.update","font_size":1)";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"beside the kind's tag", R"({"type":"ipc","message":{"kind":{)" + size + R"(,"pad":)" + zeros + "}}}"},
      {"before the kind's tag", R"({"type":"ipc","message":{"kind":{"pad":)" + zeros + "," + size + "}}}"},
      {"beside the kind", R"({"type":"ipc","message":{"kind":{)" + size + R"(},"pad":)" + zeros + "}}"},
      {"beside the command", R"({"message":{"kind":{)" + size + R"(}},"pad":)" + zeros + R"(,"type":"ipc"})"},
      {"as the command", R"({"type":"ipc","message":)" + zeros + "}"},
      {"as the name of a project",
       R"({"type":"ipc","message":{"kind":{"kind":"project.name.update","name":")" + std::string(12 << 20, 'n') +
           R"("},"scope":{"kind":"Project","project_id":"p"}}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Reset for every case, since the peak never falls by itself and one costly case would
    // otherwise hide the rise of those after it.
    const auto before = peak_after_reset();
    if (!before) GTEST_SKIP() << "the peak resident size cannot be reset here";
    ipc::handle_page_message(f.page, text);
    // The kernel's resident count is batched per thread, so the peak read after the reset can
    // lie a little above a later one: no rise, not a huge one.
    const std::size_t after = peak_now();
    // Both sizes are unsigned, so a later reading below the earlier one would wrap round to an
    // enormous rise without this comparison.
    const std::size_t rise = after > *before ? after - *before : 0;
    // For the array cases this allows a rise of nearly 38 million bytes over a text of about 12.6
    // million.
    EXPECT_LT(rise, 3 * text.size()) << rise << " bytes for a message of " << text.size();
    // Empties the channel, so a command that was read does not stay in memory while the next case
    // is measured.
    while (commands.try_recv()) {
    }
  }
}

TEST(PageProtocol, ForwardedScriptAndEventPayloads) {
  manager::MainEventPayload history{manager::MainEventPayload::HistoryUpdate{"p1", 0, 0}};
  // The payload is put into the call as a JSON literal. Its keys come in alphabetical order,
  // "redo" before "undo", whatever the order of the fields in the struct.
  EXPECT_EQ(ipc::forward_script(history.serialize()),
            R"(window.tavmir.ipc.forward({"kind":"HistoryUpdate","project_id":"p1","redo":0,"undo":0}))");
  auto text = [](const manager::MainEventPayload& p) { return tavmir_serde::value_to_text(p.serialize().get()); };
  // The float is widened to a double before it is written, so 0.1f appears with the digits of its
  // exact neighbour, 0.10000000149011612, and not as 0.1.
  EXPECT_EQ(text({manager::MainEventPayload::AudioStatsUpdate{"s", 0.1f}}),
            R"({"kind":"AudioStatsUpdate","peak":0.10000000149011612,"source_id":"s"})");
  // JSON has no NaN, so null stands in its place.
  EXPECT_EQ(text({manager::MainEventPayload::AudioStatsUpdate{"s", std::numeric_limits<float>::quiet_NaN()}}),
            R"({"kind":"AudioStatsUpdate","peak":null,"source_id":"s"})");
  EXPECT_EQ(text({manager::MainEventPayload::StorePatch{}}), R"({"kind":"StorePatch","records":[]})");
  auto store = std::make_shared<tavmir_store::store::Store>();
  // The largest unsigned 32-bit value; passed through a signed 32-bit type it would come out as
  // -1.
  store->patch_sequence = 4294967295u;
  auto snapshot = text({manager::MainEventPayload::StoreSnapshot{store}});
  EXPECT_TRUE(snapshot.starts_with(R"({"kind":"StoreSnapshot","snapshot":{"patch_sequence":4294967295,"root":{)"))
      << snapshot;
}

// A store with something in every part a page shows: projects with scenes, takes and media.
std::shared_ptr<tavmir_store::store::Store> filled_store() {
  auto store = std::make_shared<tavmir_store::store::Store>();
  store->patch_sequence = 77;
  for (int p = 0; p < 3; ++p) {
    tavmir_store::Project project{};
    project.id = "project-" + std::to_string(p);
    // A quote and a newline, so that the writers have something to escape; the scene names add a
    // character outside ASCII.
    project.name = "Project \"" + std::to_string(p) + "\"\n";
    for (int s = 0; s < 20; ++s) {
      tavmir_store::Scene scene{};
      scene.id = "scene-" + std::to_string(s);
      scene.seq.value = "a" + std::to_string(s);
      scene.name = "é " + std::to_string(s);
      tavmir_store::Take take{};
      take.id = "take-" + std::to_string(s);
      // Products such as 3 * 0.1 have no short decimal form and need all their digits to be read
      // back as the same double. The end times try the other extreme, up to 19 * 1e300, which is
      // still finite.
      take.started_at = s * 0.1;
      take.ended_at = s * 1e300;
      scene.takes.emplace(take.id, take);
      project.scenes.emplace(scene.id, std::move(scene));
    }
    tavmir_store::Media media{};
    media.id = "media";
    media.status = tavmir_store::MediaStatus::Recovering{0.25};
    media.duration = 1.0 / 3;
    project.medias.emplace(media.id, media);
    store->root.projects.emplace(project.id, std::move(project));
  }
  return store;
}

// Events can be written in two ways: straight to text with to_text(), or as a value tree with
// serialize() that is then written. The two must agree byte for byte, whichever a caller uses.
TEST(PageProtocol, EventTextsAreTheValueFormsText) {
  const auto store = filled_store();
  std::vector<tavmir_store::store::GenericPatchRecord> records;
  for (const auto& [id, project] : store->root.projects) {
    tavmir_store::GenericPatch patch{};
    patch.kind = tavmir_store::PatchKind::Project{};
    patch.scope = tavmir_store::Scope::Project{tavmir_store::ProjectScope{id}};
    // The number is taken before the record is added, so the records are numbered 1, 2, 3.
    records.push_back({static_cast<std::uint32_t>(records.size() + 1),
                       std::make_shared<const tavmir_store::GenericPatch>(std::move(patch))});
  }
  // Includes the empty forms, a fresh store and a patch without records, and numbers at the edge:
  // the largest 32-bit count, a widened float and an infinity, which JSON cannot hold.
  const std::vector<manager::MainEventPayload> events = {
      {manager::MainEventPayload::StoreSnapshot{store}},
      {manager::MainEventPayload::StoreSnapshot{std::make_shared<tavmir_store::store::Store>()}},
      {manager::MainEventPayload::StorePatch{records}},
      {manager::MainEventPayload::StorePatch{}},
      {manager::MainEventPayload::HistoryUpdate{"p\"1", 4294967295u, 3}},
      {manager::MainEventPayload::AudioStatsUpdate{"s", 0.1f}},
      {manager::MainEventPayload::AudioStatsUpdate{"s", -std::numeric_limits<float>::infinity()}},
  };
  for (const auto& event : events) {
    const std::string text = event.to_text();
    EXPECT_EQ(text, tavmir_serde::value_to_text(event.serialize().get()));
    // Read by another library: the same tree, every number the same double.
    EXPECT_EQ(nlohmann::json::parse(text), event.serialize().get());
    // Read by the declared readers of the reference (schema/events.tvs) and written again:
    // every key is declared there, with its type, and none is missing.
    EXPECT_EQ(tavmir_serde::to_value_text(tavmir_serde::json_reader::from_str<page::PageEvent>(text)), text);
  }
  // A snapshot event without a store must throw and not write a null or empty snapshot;
  // ADD_FAILURE is reached only when it does not.
  try {
    (void)manager::MainEventPayload{manager::MainEventPayload::StoreSnapshot{}}.to_text();
    ADD_FAILURE() << "written";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(e.text(), "no store snapshot to write");
  }
}

// One script per event, whichever window asks; what differs is written again.
TEST(PageProtocol, EventScriptsAreWrittenOncePerEvent) {
  manager::EventScripts scripts;
  auto store = std::make_shared<const tavmir_store::store::Store>(*filled_store());
  // Stands for the identity of the store a snapshot was taken from. Its value plays no part: the
  // event keeps a weak pointer to it, and two snapshots belong together when that pointer and the
  // sequence are the same.
  auto origin = std::make_shared<int>(0);
  auto patch = std::make_shared<const tavmir_store::GenericPatch>(tavmir_store::GenericPatch{});
  using E = manager::MainEventPayload;
  auto snapshot = [&](std::shared_ptr<const tavmir_store::store::Store> s, std::weak_ptr<const void> from) {
    return E{E::StoreSnapshot{std::move(s), std::move(from)}};
  };
  const auto first = scripts.script_of(snapshot(store, origin));
  EXPECT_EQ(*first, ipc::forward_script(snapshot(store, origin).serialize()));
  // Another copy of the same store at the same sequence.
  auto copy = std::make_shared<const tavmir_store::store::Store>(*store);
  // This compares the pointers and not the texts: the second caller must get the very script that
  // was written for the first, although its store is a separate copy.
  EXPECT_EQ(scripts.script_of(snapshot(copy, origin)), first);
  EXPECT_EQ(scripts.written(), 1u);

  struct Case {
    const char* name;
    E event;
    bool shared;  // a second window gets the first one's script
  };
  // Kept alive to the end of the test, since an origin that has expired would never match.
  const auto other_store = std::make_shared<int>(1);
  auto later = std::make_shared<tavmir_store::store::Store>(*store);
  later->patch_sequence += 1;
  // "Another store" has the same content and sequence as the first snapshot and differs only in
  // its origin. A snapshot without an origin and the audio levels are written anew each time they
  // are asked for.
  const std::vector<Case> cases = {
      {"a later sequence", snapshot(later, origin), true},
      {"another store", snapshot(store, other_store), true},
      {"no store", snapshot(store, {}), false},
      {"patch records", E{E::StorePatch{{{5, patch}, {6, patch}}}}, true},
      {"history", E{E::HistoryUpdate{"p", 1, 2}}, true},
      {"audio", E{E::AudioStatsUpdate{"s", 0.5f}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `written` counts the scripts made so far. Two requests for one event add 1 when the script
    // is shared and 2 when it is not.
    const auto before = scripts.written();
    const auto one = scripts.script_of(c.event);
    const auto two = scripts.script_of(c.event);
    EXPECT_EQ(*one, ipc::forward_script(c.event.serialize()));
    EXPECT_EQ(one == two, c.shared);
    EXPECT_EQ(scripts.written(), before + (c.shared ? 1 : 2));
  }
  // Records with the same numbers but other patches are another event.
  auto other = std::make_shared<const tavmir_store::GenericPatch>(tavmir_store::GenericPatch{});
  const auto before = scripts.written();
  scripts.script_of(E{E::StorePatch{{{5, patch}, {6, other}}}});
  scripts.script_of(E{E::StorePatch{{{6, patch}}}});
  EXPECT_EQ(scripts.written(), before + 2);
  // A store that is gone matches nothing, even at its old address.
  std::weak_ptr<const void> gone;
  {
    auto dead = std::make_shared<int>(2);
    // The script is requested while the origin is alive, so there is something to match. After the
    // block the weak pointer has expired, and the same request must be written again.
    gone = dead;
    scripts.script_of(snapshot(store, gone));
  }
  const auto after = scripts.written();
  scripts.script_of(snapshot(store, gone));
  EXPECT_EQ(scripts.written(), after + 1);
}

TEST(BootstrapScript, PlaceholdersAreFilled) {
  auto with_root = window::render_init_script(true, std::string("recorder"), "0.9.2");
  // Holds only when a root is given; without one its placeholder stays in the script, as the
  // second rendering below shows.
  for (const char* placeholder :
       {"###PLATFORM###", "###EXECUTION_SCOPE###", "###ROOT###", "###VERSION###", "###INITIAL_THEME###"})
    EXPECT_EQ(with_root.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(with_root.find(R"(const TAVMIR_PLATFORM = "windows";)"), std::string::npos);
  EXPECT_NE(with_root.find(R"(const TAVMIR_ROOT = "recorder";)"), std::string::npos);
  EXPECT_NE(with_root.find(R"(const TAVMIR_INITIAL_THEME = "dark";)"), std::string::npos);
  EXPECT_NE(with_root.find(R"(const TAVMIR_EXECUTION_SCOPE = "prod";)"), std::string::npos);
  // The first argument chooses the theme, true for "dark" and false for "light". With no root the
  // literal keeps the text ###ROOT###.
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
  // The times are made up and handed to the filter, so ten seconds pass without waiting and the
  // limits can be tested to the millisecond.
  auto t0 = manager::Clock::time_point{} + 1h;
  // The start time also counts as the time of the last report, so the first one is due only after
  // t0 + 10 s.
  manager::StaleFilter filter(t0);
  // A frame request with no channels in it: it can be dropped for its age but leaves no frame to
  // hold.
  auto frames = [](manager::Clock::time_point created) {
    return WindowManagerPacket{WindowRequest{WindowRequest::PushChannelData{}}, created};
  };
  // The limit is inclusive: at an age of 100 ms a frame still passes, at 101 ms it is dropped.
  EXPECT_TRUE(filter.admit(frames(t0), t0 + 100ms));
  EXPECT_FALSE(filter.admit(frames(t0), t0 + 101ms));
  // A full second old and still admitted, because age counts only against frame requests; dropping
  // others would lose what the user asked for.
  EXPECT_TRUE(filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0}, t0 + 1s));
  EXPECT_FALSE(filter.admit(frames(t0), t0 + 2s));
  EXPECT_FALSE(filter.admit(frames(t0), t0 + 3s));
  // The drops at 101 ms, 2 s and 3 s. The admitted requests are not counted.
  EXPECT_EQ(filter.skipped(), 3);
  EXPECT_TRUE(capture.messages().empty());
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0 + 10s}, t0 + 10s);  // exactly 10 s
  EXPECT_TRUE(capture.messages().empty());
  // A report is made while any request is being admitted, not only on a drop. It needs more than
  // 10 s since the last one, and it sets the count back to 0.
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0 + 10s}, t0 + 10s + 1ms);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Skipped 3 window requests"});
  EXPECT_EQ(filter.skipped(), 0);
  // The next drop is reported only once 10 s have passed since that report.
  EXPECT_FALSE(filter.admit(frames(t0 + 11s), t0 + 12s));
  // The last report was at 10.001 s, so 8.999 s have passed here and nothing is logged. At 21 s it
  // is 10.999 s, and the single drop is reported.
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0}, t0 + 19s);
  EXPECT_EQ(capture.messages().size(), 1u);
  filter.admit(WindowManagerPacket{WindowRequest{WindowRequest::Noop{}}, t0}, t0 + 21s);
  EXPECT_EQ(capture.messages().back(), "Skipped 1 window requests");
}

// A backlog of old frames is skipped, but the newest of each channel is held for the loop to
// show once it is idle, unless a newer frame of that channel went through first.
TEST(StaleFrames, TheNewestDroppedFrameOfEachChannelIsHeld) {
  using namespace std::chrono_literals;
  auto t0 = manager::Clock::time_point{} + 1h;
  manager::StaleFilter filter(t0);
  std::vector<std::shared_ptr<const tavmir_sample::VideoSample>> samples;
  for (int i = 0; i < 4; ++i) {
    // Two rows of two RGBA pixels at 4 bytes each: 8 bytes to a row, 16 in all. Every sample is
    // filled with its own index.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(16, static_cast<std::uint8_t>(i));
    samples.push_back(tavmir_sample::make_memory_video_sample(tavmir_sample::VideoSampleFormat::RGBA, 2, 2, {},
                                                              {{*bytes, 8}}, bytes));
  }
  // Builds one frame request from pairs of a channel and an index into `samples`, so each call
  // below reads as which sample goes to which channel.
  auto push = [&](std::vector<std::pair<std::string, int>> frames, manager::Clock::time_point created) {
    WindowRequest::PushChannelData data;
    for (auto& [channel, i] : frames) data.frames.emplace_back(channel, samples[static_cast<std::size_t>(i)]);
    return WindowManagerPacket{WindowRequest{std::move(data)}, created};
  };
  // Both requests are a second old and refused. The first leaves sample 0 held for "a" and 1 for
  // "b"; the second replaces the one for "a" with sample 2 and does not touch "b".
  EXPECT_FALSE(filter.admit(push({{"a", 0}, {"b", 1}}, t0), t0 + 1s));
  EXPECT_FALSE(filter.admit(push({{"a", 2}}, t0), t0 + 1s));
  EXPECT_TRUE(filter.holds_frames());
  // A fresh frame of "b" supersedes the held one; "a" keeps its newest.
  EXPECT_TRUE(filter.admit(push({{"b", 3}}, t0 + 1s), t0 + 1s));
  const auto held = filter.take_held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, "a");
  // The same sample object, compared by pointer: the filter holds the frame it was given.
  EXPECT_EQ(held[0].second, samples[2]);
  // Taking the held frames empties the filter, so an idle loop shows each of them once.
  EXPECT_FALSE(filter.holds_frames());
  EXPECT_TRUE(filter.take_held().empty());
}

}  // namespace protocol_test
}  // namespace tavmir_window

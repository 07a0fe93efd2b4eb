// The window actor against a window layer of the test's own: a GLib loop on a thread of its
// own takes the packets that the real one would execute, and the test plays the window
// manager's events and the pages' commands. No display is needed.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process/main/runtime/actors/window/follower.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "tavmir_async/runtime.hpp"
#include "tavmir_async_glib/main_context.hpp"
#include "tavmir_serde/json.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_store/manager.hpp"
#include "tavmir_test_log/capture.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/manager.hpp"

namespace tavmir::process::main::runtime::actors::window {
namespace window_actor_unit_test {

using namespace std::chrono_literals;
namespace wm = tavmir_window::manager;
using tavmir_store::GenericCommand;
using Request = WindowActorRequest;

// Polls on the calling thread. The time is looked at only after a false answer, so the condition
// is tried at least once even with a limit of zero. Helpers that use it as a plain wait drop the
// result and leave it to the caller's next comparison to fail.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The packets as short texts; page deliveries show the kind of their payload.
std::string describe(const wm::WindowRequest& request) {
  using R = wm::WindowRequest;
  // A missing root is written as "?", and a place is added only when it is absolute:
  // "Create(main)" against "Create(recorder at 10,20)".
  if (const auto* c = std::get_if<R::CreateWindow>(&request.value)) {
    std::string out = "Create(" + c->options.root.value_or("?");
    if (c->options.position) {
      if (const auto* at = std::get_if<tavmir_window::window::WindowPosition::Absolute>(&c->options.position->value)) {
        out += " at " + std::to_string(at->x) + "," + std::to_string(at->y);
      }
    }
    return out + ")";
  }
  if (const auto* r = std::get_if<R::Hide>(&request.value)) return "Hide(" + std::to_string(r->window) + ")";
  if (const auto* r = std::get_if<R::Show>(&request.value)) return "Show(" + std::to_string(r->window) + ")";
  if (const auto* r = std::get_if<R::Activate>(&request.value)) return "Activate(" + std::to_string(r->window) + ")";
  if (const auto* r = std::get_if<R::Close>(&request.value)) return "Close(" + std::to_string(r->window) + ")";
  // Just the number of frames is kept, so a push for two channels reads "Push(2)" whatever their
  // sizes.
  if (const auto* r = std::get_if<R::PushChannelData>(&request.value)) {
    return "Push(" + std::to_string(r->frames.size()) + ")";
  }
  if (std::holds_alternative<R::Exit>(request.value)) return "Exit";
  return "other";
}

// The sink fills the two lists while the test's thread reads them, so both sides take the mutex.
// The loop is declared ahead of the executor that uses its context and is therefore destroyed
// after it.
struct FakeLayer {
  struct Loop {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // Returns only once the loop is running. g_main_loop_run marks the loop as running when it
    // starts, so a quit that came before it would be forgotten and the join in the destructor
    // would wait forever.
    Loop() {
      thread = std::thread([this] { g_main_loop_run(loop); });
      while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(1ms);
    }
    // The thread is inside g_main_loop_run until the quit takes effect, so the join has to stand
    // between the quit and the release of the loop and its context.
    ~Loop() {
      g_main_loop_quit(loop);
      thread.join();
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    }
  };

  Loop loop;
  tavmir_async_glib::MainContextExecutor executor{loop.context};
  std::mutex mutex;
  std::vector<std::string> packets;  // page deliveries left out
  std::vector<std::string> deliveries;
  // Raised before it is used, so the first window gets id 1. That keeps 0 free for deliveries
  // without a target.
  std::atomic<wm::WindowId> last_id{0};
  wm::EventSender manager_events{wm::kBroadcastCapacity};
  tavmir_window::ipc::IpcSender ipc_events;
  std::optional<wm::WindowHandle> handle;

  FakeLayer() {
    auto sink = std::make_shared<tavmir_window::ipc::EventLoopProxy::Sink>([this](wm::WindowManagerPacket packet) {
      auto& value = packet.request.value;
      // The creation is answered before its packet is recorded. A test can therefore hold the new
      // id a moment before "Create(...)" is in the list, which is why the tests read it through
      // wait_packets.
      if (auto* create = std::get_if<wm::WindowRequest::CreateWindow>(&value); create && create->reply) {
        create->reply->send(wm::CreateWindowResult{++last_id, std::nullopt});
      }
      std::lock_guard lock(mutex);
      // Page deliveries come at the followers' own pace. Kept in a list of their own, they cannot
      // upset the packet counts that the tests wait for.
      if (auto* send = std::get_if<wm::WindowRequest::SendEvent>(&value)) {
        // The page script around the event's text.
        std::string_view script = *send->script;
        // Leaves just the argument of the call: forward({"kind":"StoreSnapshot"}) becomes
        // {"kind":"StoreSnapshot"}. The extra 1 taken off the length is the closing parenthesis.
        const std::string_view open = "window.tavmir.ipc.forward(";
        EXPECT_TRUE(script.starts_with(open) && script.ends_with(")"));
        script = script.substr(open.size(), script.size() - open.size() - 1);
        // The target window goes in front, as in 1:{"kind":...}, so that a test can look for one
        // window's deliveries by prefix. A missing target is written as 0.
        deliveries.push_back(std::to_string(send->target.value_or(0)) + ":" + std::string(script));
      } else {
        packets.push_back(describe(packet.request));
      }
    });
    handle.emplace(tavmir_window::ipc::EventLoopProxy(executor.handle(), sink), manager_events, ipc_events,
                   tavmir_window::resource::ResourceManagerHandle());
  }
  // Members are destroyed in reverse order, so the lists and the mutex go before the executor and
  // the loop, while the sink still reaches them through this. Closing the executor here comes
  // ahead of that.
  ~FakeLayer() {
    handle.reset();
    executor.close();
  }

  // Hands out the list and empties it under one lock, so the next check starts from what arrived
  // after this one.
  std::vector<std::string> take_packets() {
    std::lock_guard lock(mutex);
    return std::exchange(packets, {});
  }
  std::vector<std::string> take_deliveries() {
    std::lock_guard lock(mutex);
    return std::exchange(deliveries, {});
  }
  // Waits for `count` packets and gives them.
  std::vector<std::string> wait_packets(std::size_t count) {
    // The result is not looked at: after the limit the caller gets the shorter list and its
    // comparison fails. The list can also be longer than the count, so a surplus packet that is
    // already there is caught as well.
    eventually([&] {
      std::lock_guard lock(mutex);
      return packets.size() >= count;
    });
    return take_packets();
  }
};

// The actor on a runtime, with the command queue in the test's hands.
struct Fixture {
  // The actor is started inside a task on the runtime. The join keeps the constructor, and with it
  // the lambda and its captured this, alive until that task is done.
  explicit Fixture(std::size_t command_capacity = 64) {
    auto [tx, rx] = command::command_channel(command_capacity);
    commands.emplace(std::move(rx));
    auto start = [this](command::CommandActorHandle sender) -> tavmir_async::Task<void> {
      auto pages = [] { return tavmir_window::window::WindowContent{}; };
      actor.emplace(WindowActorHandle::start(*layer.handle, std::move(sender), store, pages, recorder_open));
      // Two receivers on the same events: request and event checks read "markers" and throw away
      // what they pass, while "events" keeps the full sequence for a test to read. Both subscribe
      // before the constructor returns, so nothing a test causes is missed.
      events.emplace(actor->subscribe());
      markers.emplace(actor->subscribe());
      co_return;
    };
    runtime.spawn(start(std::move(tx))).blocking_join();
  }
  // The actor is told to stop and waited for before the runtime goes down, so it ends by its own
  // shutdown path and not by the runtime's limit of five seconds.
  ~Fixture() {
    if (actor) {
      actor->shutdown_token().cancel();
      actor->stopped_token().blocking_wait();
    }
    runtime.shutdown(5s);
  }

  template <typename T>
  T run(tavmir_async::Task<T> task) {
    // Blocks the caller until a worker has finished the task, so it belongs on the test's own
    // thread and not inside a task.
    return runtime.spawn(std::move(task)).blocking_join();
  }
  // The request and every one before it have been handled when this returns: the queue is
  // served in order, and the marker behind it shows when it has been.
  void request(Request r) {
    run(actor->send(std::move(r)));
    const std::string marker = "marker-" + std::to_string(++marker_count);
    // The marker is the text of an audio statistics request, which comes out as a page delivery
    // that contains it. Window 999 is not one the tests open.
    run(actor->send(Request{Request::SendAudioStats{999, marker, 0}}));
    eventually([&] {
      std::lock_guard lock(layer.mutex);
      auto& d = layer.deliveries;
      auto found = std::find_if(d.begin(), d.end(), [&](const auto& t) { return t.find(marker) != std::string::npos; });
      if (found == d.end()) return false;
      // Taken out again so that the tests' own checks of the deliveries do not meet it.
      d.erase(found);
      return true;
    });
  }
  WindowId open(bool floating) {
    auto [tx, rx] = tavmir_async::oneshot::channel<WindowId>();
    // Gives the id from the actor's reply, which is that of the window already open when there is
    // one of the same sort.
    request(Request{Request::OpenRecorderWindow{floating, std::move(tx)}});
    return rx.blocking_recv();
  }
  // The next command the actor sent, as its wire form.
  std::optional<std::string> next_command() {
    std::optional<GenericCommand> got;
    // Takes the command off the queue. With a queue of one place this is also what makes room for
    // a command that is waiting. After the limit there is none, and the caller gets nullopt.
    eventually([&] {
      got = commands->try_recv();
      return got.has_value();
    });
    if (!got) return std::nullopt;
    return tavmir_serde::to_text(*got);
  }
  // The same for the window layer's events, whose broadcast is served in order too.
  void event(wm::WindowManagerEvent e) {
    layer.manager_events.send(std::move(e));
    const std::string marker = "marker-" + std::to_string(++marker_count);
    // A menu click is used as the marker because the actor passes it on to its subscribers with
    // its id unchanged.
    layer.manager_events.send(wm::MenuClicked{marker});
    for (;;) {
      // Events ahead of the marker are read and dropped here. Once the marker is back, the actor
      // has dealt with the event sent before it.
      auto got = run(markers->recv());
      const auto* clicked = std::get_if<WindowActorEvent::MenuItemClicked>(&got.value);
      if (clicked != nullptr && clicked->id == marker) return;
    }
  }

  // The order matters on the way out: the receivers and the actor go first, then the runtime, then
  // the store, and the layer last, since the actor was started with the layer's handle and the
  // store.
  FakeLayer layer;
  tavmir_store::manager::StoreManager store;
  tavmir_async::Runtime runtime = tavmir_async::Runtime::multi_thread({.workers = 2});
  std::optional<command::CommandReceiver> commands;
  std::optional<WindowActorHandle> actor;
  std::optional<tavmir_async::broadcast::Receiver<WindowActorEvent>> events;
  std::optional<tavmir_async::broadcast::Receiver<WindowActorEvent>> markers;
  int marker_count = 0;
  // Shared with the actor, which sets it; the tests just read it.
  RecorderOpenPtr recorder_open = std::make_shared<std::atomic<bool>>(false);
};

// The font size doubles as the command's mark: sending 11, 12 and 13 lets a test read the order
// back.
GenericCommand page_command(double font_size, WindowId window) {
  GenericCommand c;
  c.kind = tavmir_store::CommandKind::TeleprompterFontSizeUpdate{font_size};
  c.source_window = window;
  return c;
}

// Waits, because the line is written on another thread. The whole message must be equal, and a
// line captured earlier in the test counts too.
bool logged(tavmir_test_log::Capture& log, const std::string& line) {
  return eventually([&] {
    for (const auto& m : log.messages()) {
      if (m == line) return true;
    }
    return false;
  });
}

TEST(WindowActor, PageCommandsWaitForAFullQueueInOrderAndAreLostOnceItCloses) {
  tavmir_test_log::Capture log;
  // A command queue with a single place, so that the second command already finds it full.
  Fixture f(1);
  // Each carries its page's acknowledgement, let go once the command is handed on.
  std::vector<std::weak_ptr<const void>> acknowledged;
  for (double size : {11.0, 12.0, 13.0}) {
    // After each turn the test holds no more than the weak pointer, so expired() turns true when
    // the actor's side lets its copy go.
    auto acknowledgement = std::make_shared<const int>(0);
    acknowledged.push_back(acknowledgement);
    f.layer.ipc_events.send(
        tavmir_window::ipc::IpcEvent{std::make_shared<const GenericCommand>(page_command(size, 7)), acknowledgement});
  }
  // The first fills the queue; the second is logged busy and waits, holding up the third.
  ASSERT_TRUE(logged(log, "Failed to send command to the main actor, command channel is busy: " +
                              tavmir_serde::debug_string(page_command(12, 7))));
  // Command 11 is in the queue and released, 12 is waiting for the place, and 13 has not had its
  // turn. The busy line for 12 comes after 11 was handed on, so no further wait is needed.
  EXPECT_TRUE(acknowledged[0].expired());
  EXPECT_FALSE(acknowledged[1].expired());
  EXPECT_FALSE(acknowledged[2].expired());
  for (double size : {11.0, 12.0, 13.0}) {
    auto got = f.next_command();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, tavmir_serde::to_text(page_command(size, 7)));
  }
  // Command 13 can be read from the queue a moment before the actor lets its acknowledgement go,
  // hence the wait.
  EXPECT_TRUE(eventually([&] { return acknowledged[2].expired(); }));
  // Dropping the receiver closes the queue. The next command is then reported twice, once with its
  // content and once as a failed IPC event.
  f.commands.reset();
  f.layer.ipc_events.send(
      tavmir_window::ipc::IpcEvent{std::make_shared<const GenericCommand>(page_command(14, 7)), nullptr});
  EXPECT_TRUE(logged(log, "Failed to send command to the main actor, command channel is closed: " +
                              tavmir_serde::debug_string(page_command(14, 7))));
  EXPECT_TRUE(logged(log, "Failed to handle IPC event: command channel closed"));
}

TEST(WindowActor, WindowManagerEventsBecomeCommandsAndActorEvents) {
  Fixture f;
  const WindowId main = f.run(f.actor->create_main_window());
  auto [tx, rx] = tavmir_async::oneshot::channel<WindowId>();
  f.request(Request{Request::OpenTeleprompterWindow{std::move(tx)}});
  const WindowId teleprompter = rx.blocking_recv();
  EXPECT_EQ(f.layer.wait_packets(2), (std::vector<std::string>{"Create(main)", "Create(teleprompter)"}));

  f.event(wm::OpenFileRequested{"/tmp/a b.tvproj"});
  EXPECT_EQ(f.next_command(),
            R"({"kind":{"kind":"request.project.open","project_path":"/tmp/a b.tvproj","template":null,"create_if_not_exist":false},"scope":null,"transaction":null,"interaction":null,"source_window":null})");
  // Closing the main window becomes a request to exit and sends no Close packet: the next packet
  // list holds the teleprompter's alone.
  f.event(wm::CloseWindowRequested{main});
  EXPECT_EQ(f.next_command(),
            R"({"kind":{"kind":"request.exit"},"scope":null,"transaction":null,"interaction":null,"source_window":null})");
  // Moving the teleprompter reports its id and visibility, not its place.
  f.event(wm::WindowMoved{teleprompter, 5, 6});
  EXPECT_NE(f.next_command()->find(R"("window":{"id":)" + std::to_string(teleprompter) + R"(,"visible":true})"),
            std::string::npos);
  f.event(wm::CloseWindowRequested{teleprompter});
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Close(" + std::to_string(teleprompter) + ")"});
  f.event(wm::WindowClosed{teleprompter});
  EXPECT_NE(f.next_command()->find(R"("window":null)"), std::string::npos);
  // An id nobody tracks still reaches the followers.
  f.layer.take_deliveries();
  f.event(wm::WindowClosed{99});
  f.event(wm::StaleSnapshot{main});
  f.event(wm::MenuClicked{"file.open"});
  // This receiver sees the markers of event() as well, so they are skipped. "file.open" does not
  // have their prefix and comes through.
  auto next = [&] {
    for (;;) {
      auto got = f.run(f.events->recv());
      const auto* clicked = std::get_if<WindowActorEvent::MenuItemClicked>(&got.value);
      if (clicked == nullptr || !clicked->id.starts_with("marker-")) return got;
    }
  };
  // The first event apart from the markers is this close, so the file request, the two close
  // requests and the move before it gave the subscribers nothing.
  EXPECT_EQ(std::get<WindowActorEvent::WindowClosed>(next().value).window_id, teleprompter);
  EXPECT_EQ(std::get<WindowActorEvent::WindowClosed>(next().value).window_id, 99u);
  EXPECT_EQ(std::get<WindowActorEvent::StaleSnapshot>(next().value).window_id, main);
  EXPECT_EQ(std::get<WindowActorEvent::MenuItemClicked>(next().value).id, "file.open");
  // The stale report brings one more snapshot to the main window's page.
  const std::string snapshot = std::to_string(main) + R"(:{"kind":"StoreSnapshot")";
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(f.layer.mutex);
    return std::any_of(f.layer.deliveries.begin(), f.layer.deliveries.end(),
                       [&](const auto& d) { return d.starts_with(snapshot); });
  }));
}

// The shared flag says whether a recorder window is open all along.
TEST(WindowActor, RecorderWindowsHideTheMainWindowAndReopenWhereTheyWere) {
  tavmir_test_log::Capture log;
  Fixture f;
  const auto open = [&] { return f.recorder_open->load(); };
  const WindowId main = f.run(f.actor->create_main_window());
  EXPECT_FALSE(open());
  const WindowId recorder = f.open(false);
  EXPECT_TRUE(open());
  // Asked again, it answers with the window already open and opens nothing.
  EXPECT_EQ(f.open(false), recorder);
  EXPECT_EQ(f.layer.wait_packets(2), (std::vector<std::string>{"Create(main)", "Create(recorder)"}));
  const auto m = std::to_string(main);
  const auto r = std::to_string(recorder);

  // The place given here is the one the recorder is created at near the end of the test, although
  // a floating recorder is opened and closed in between.
  f.event(wm::WindowMoved{recorder, 10, 20});
  // The Hide comes with the recorder's first event from the layer and not with its creation: the
  // two packets above were already complete without it.
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Hide(" + m + ")"});
  // The system's close button on a recorder goes through the recorder's own closing.
  f.event(wm::CloseWindowRequested{recorder});
  EXPECT_NE(f.next_command()->find(R"({"kind":"request.recorder.close","focus_window":true})"), std::string::npos);
  // The fake layer records a Hide without carrying it out, so the test itself has to report that
  // the main window is now hidden.
  f.event(wm::WindowVisibilityChanged{main, false});
  // The floating recorder replaces the recorder, which closes first.
  const WindowId floating = f.open(true);
  EXPECT_EQ(f.layer.wait_packets(2), (std::vector<std::string>{"Close(" + r + ")", "Create(floating-recorder)"}));
  // The old recorder's close is reported after its replacement has opened, and it must not clear
  // the flag that now stands for the floating one.
  f.event(wm::WindowClosed{recorder});
  EXPECT_TRUE(open());
  // A recorder that is open but not visible does not keep the main window away: hiding it brings
  // the main window back, shown first and then activated.
  f.event(wm::WindowVisibilityChanged{floating, false});
  EXPECT_EQ(f.layer.wait_packets(2), (std::vector<std::string>{"Show(" + m + ")", "Activate(" + m + ")"}));
  f.event(wm::WindowVisibilityChanged{main, true});
  f.request(Request{Request::CloseRecorderWindows{}});
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Close(" + std::to_string(floating) + ")"});
  // The flag falls with the request itself: the layer has not reported the floating window as
  // closed.
  EXPECT_FALSE(open());
  const WindowId again = f.open(false);
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Create(recorder at 10,20)"});
  EXPECT_TRUE(open());
  // Gone without being asked to close (its page's process died, say).
  f.event(wm::WindowClosed{again});
  EXPECT_FALSE(open());
}

TEST(WindowActor, InvisibilityLocksKeepTheMainWindowHiddenUntilTheLastIsDropped) {
  Fixture f;
  tavmir_test_log::Capture log;
  const auto m = std::to_string(f.run(f.actor->create_main_window()));
  f.layer.wait_packets(1);
  // A requester gone before the acknowledgement leaves no lock behind.
  {
    // The receiver is moved into a block that ends at once, so nobody is left to take the
    // acknowledgement even before the request is sent.
    auto [tx, rx] = tavmir_async::oneshot::channel<std::monostate>();
    { auto gone = std::move(rx); }
    f.request(Request{Request::AcquireMainWindowInvisibilityLock{std::move(tx)}});
  }
  // The window is hidden even though the acknowledgement then fails. Show and Activate are
  // expected after the layer reports it hidden, which proves that no lock stayed behind.
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Hide(" + m + ")"});
  EXPECT_TRUE(logged(log, "Failed to handle window actor request: Failed to acknowledge the main window "
                          "invisibility lock: the requester has gone"));
  f.event(wm::WindowVisibilityChanged{static_cast<WindowId>(std::stoul(m)), false});
  EXPECT_EQ(f.layer.wait_packets(2), (std::vector<std::string>{"Show(" + m + ")", "Activate(" + m + ")"}));
  f.event(wm::WindowVisibilityChanged{static_cast<WindowId>(std::stoul(m)), true});
  // Held in an optional so that the test can drop the lock at a moment of its choosing.
  std::optional<MainWindowInvisibilityLock> first(f.run(f.actor->acquire_main_window_invisibility_lock()));
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Hide(" + m + ")"});
  f.event(wm::WindowVisibilityChanged{static_cast<WindowId>(std::stoul(m)), false});
  std::optional<MainWindowInvisibilityLock> second(f.run(f.actor->acquire_main_window_invisibility_lock()));
  // The lock is dropped inside a task on the runtime. The guard comes in as a reference, which
  // stays valid because run() waits for the task to end.
  f.run([](std::optional<MainWindowInvisibilityLock>& guard) -> tavmir_async::Task<void> {
    guard.reset();
    co_return;
  }(first));
  // With the second lock gone none is held, and the main window may come back.
  f.run([](std::optional<MainWindowInvisibilityLock>& guard) -> tavmir_async::Task<void> {
    guard.reset();
    co_return;
  }(second));
  EXPECT_EQ(f.layer.wait_packets(2), (std::vector<std::string>{"Show(" + m + ")", "Activate(" + m + ")"}));
  // Had the first release shown it, the second would have shown it again: the next packet
  // after a new lock would then be that Show, not the Hide.
  f.event(wm::WindowVisibilityChanged{static_cast<WindowId>(std::stoul(m)), true});
  std::optional<MainWindowInvisibilityLock> third(f.run(f.actor->acquire_main_window_invisibility_lock()));
  EXPECT_EQ(f.layer.wait_packets(1), std::vector<std::string>{"Hide(" + m + ")"});
  f.run([](std::optional<MainWindowInvisibilityLock>& guard) -> tavmir_async::Task<void> {
    guard.reset();
    co_return;
  }(third));
}

TEST(WindowActor, FramebufferSizesReachTheStoreOnlyWhenTheyChange) {
  Fixture f;
  // The last field is left null: this test is about the sizes.
  auto frame = [](std::string channel, std::uint32_t w, std::uint32_t h) {
    return ChannelFrame{std::move(channel), w, h, nullptr};
  };
  f.actor->push_channel_data({frame("c1", 10, 10)});
  EXPECT_NE(f.next_command()->find(R"("metadatas":[{"id":"c1","width":10.0,"height":10.0}])"), std::string::npos);
  // The size of "c1" is the one already reported, so the command names "c2" alone.
  f.actor->push_channel_data({frame("c1", 10, 10), frame("c2", 5, 5)});
  EXPECT_NE(f.next_command()->find(R"("metadatas":[{"id":"c2","width":5.0,"height":5.0}])"), std::string::npos);
  // The same size again sends no command, so the next one to be read is that of the change to 20
  // by 10.
  f.actor->push_channel_data({frame("c1", 10, 10)});
  f.actor->push_channel_data({frame("c1", 20, 10)});
  EXPECT_NE(f.next_command()->find(R"("metadatas":[{"id":"c1","width":20.0,"height":10.0}])"), std::string::npos);
  // The frames themselves go to the layer in all four pushes, whether or not a size was reported.
  EXPECT_EQ(f.layer.wait_packets(4), (std::vector<std::string>{"Push(1)", "Push(2)", "Push(1)", "Push(1)"}));
}

// A page's deliveries in short: "Snapshot@3", "Patch[2,3]", "History(p,1,0)".
std::vector<std::string> summary(const std::vector<std::string>& delivered) {
  static const std::regex kSnapshot(R"re("patch_sequence":(\d+))re");
  // The opening quote keeps "patch_sequence" from matching, and the closing brace asks for a
  // sequence that is the last key of its object.
  static const std::regex kRecord(R"re("sequence":(\d+)\})re");
  // Relies on the keys coming in alphabetical order, with redo ahead of undo.
  static const std::regex kHistory(R"re("project_id":"([^"]*)","redo":(\d+),"undo":(\d+))re");
  std::vector<std::string> out;
  for (const auto& d : delivered) {
    std::smatch m;
    if (d.find(R"("kind":"StoreSnapshot")") != std::string::npos && std::regex_search(d, m, kSnapshot)) {
      out.push_back("Snapshot@" + m[1].str());
    } else if (d.find(R"("kind":"StorePatch")") != std::string::npos) {
      std::string numbers;
      // Lists the sequence numbers of one batch in the order they stand: records 2 and 3 give
      // "Patch[2,3]".
      for (std::sregex_iterator it(d.begin(), d.end(), kRecord), end; it != end; ++it) {
        numbers += (numbers.empty() ? "" : ",") + (*it)[1].str();
      }
      out.push_back("Patch[" + numbers + "]");
    } else if (std::regex_search(d, m, kHistory)) {
      // Groups 3 and 2 are swapped on purpose to put undo first: "redo":0,"undo":1 for project "p"
      // reads "History(p,1,0)".
      out.push_back("History(" + m[1].str() + "," + m[3].str() + "," + m[2].str() + ")");
    } else {
      // Something unforeseen is kept whole, with its window id, so that a failed comparison shows
      // it.
      out.push_back(d);
    }
  }
  return out;
}

// Three real changes of the store (records 1 to 3), and their updates.
std::vector<tavmir_store::manager::StoreUpdate> three_changes(tavmir_store::manager::StoreManager& store,
                                                              tavmir_async::Runtime& runtime) {
  // Subscribed before the first command, so that no update is missed. The numbers 1 to 3 hold for
  // a fresh store, as the callers pass it.
  auto changes = store.subscribe();
  std::vector<tavmir_store::manager::StoreUpdate> updates;
  for (double size : {11.0, 12.0, 13.0}) {
    // Joined before the update is taken, so try_recv is expected to find it without waiting.
    runtime.spawn(store.apply_command(page_command(size, 1))).blocking_join();
    updates.push_back(*changes.try_recv());
  }
  return updates;
}

// The undo count tells these updates apart; the redo count stays 0.
tavmir_store::manager::StoreUpdate history(std::uint32_t undo) {
  return tavmir_store::manager::StoreUpdate{tavmir_store::manager::StoreUpdate::History{{"p", undo, 0}}};
}

// The list is emptied on the way out, so the next call counts from zero. As with the packets, a
// wait that runs out gives a shorter list.
std::vector<std::string> wait_deliveries(FakeLayer& layer, std::size_t count) {
  eventually([&] {
    std::lock_guard lock(layer.mutex);
    return layer.deliveries.size() >= count;
  });
  return summary(layer.take_deliveries());
}

TEST(WindowFollower, AfterALagItSendsASnapshotAndGoesOnWithTheUpdatesStillQueued) {
  tavmir_test_log::Capture log;
  FakeLayer layer;
  tavmir_store::manager::StoreManager store;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto updates = three_changes(store, runtime);

  // A broadcast of four places, five updates in it before the follower reads: it lost the
  // first. The two records still queued are in the snapshot, and still go to the page.
  tavmir_async::broadcast::Sender<tavmir_store::manager::StoreUpdate> broadcast(4);
  auto follower_updates = broadcast.subscribe();
  WindowActorHandle::EventSender events(kEventCapacity);
  // Three records and two history updates go into four places: record 1 is pushed out, and records
  // 2 and 3 and both history updates are left. The follower starts after that, so its first read
  // is sure to find the lag.
  for (const auto& update : updates) broadcast.send(update);
  for (std::uint32_t undo : {1u, 2u}) broadcast.send(history(undo));
  auto follower = runtime.spawn(follow_store_for_window(4, nullptr, *layer.handle, store.state(),
                                                        std::move(follower_updates), events.subscribe()));
  events.send(WindowActorEvent{WindowActorEvent::WindowClosed{5}});  // another window's
  EXPECT_EQ(wait_deliveries(layer, 5), (std::vector<std::string>{"Snapshot@3", "Patch[2]", "Patch[3]",
                                                                 "History(p,1,0)", "History(p,2,0)"}));
  EXPECT_TRUE(logged(log, "Window actor lagged store updates: 1, resending snapshot..."));

  // Its own window's close ends it.
  events.send(WindowActorEvent{WindowActorEvent::WindowClosed{4}});
  // The join is itself the check that the follower ends: it would not return otherwise.
  follower.blocking_join();
  EXPECT_TRUE(logged(log, "Window closed: 4, exiting..."));
}

// A page that reacts to changes (a countdown's beep) needs every batch, also those that its
// new snapshot already holds.
TEST(WindowFollower, AfterAStaleReportEveryBatchStillComesInTheStoresOrder) {
  tavmir_test_log::Capture log;
  FakeLayer layer;
  tavmir_store::manager::StoreManager store;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto updates = three_changes(store, runtime);

  // Eight places for four updates, so nothing is lost here and a snapshot can have no other cause
  // than the stale report.
  tavmir_async::broadcast::Sender<tavmir_store::manager::StoreUpdate> broadcast(8);
  WindowActorHandle::EventSender events(kEventCapacity);
  auto follower = runtime.spawn(
      follow_store_for_window(4, nullptr, *layer.handle, store.state(), broadcast.subscribe(), events.subscribe()));
  events.send(WindowActorEvent{WindowActorEvent::StaleSnapshot{5}});  // another window's
  events.send(WindowActorEvent{WindowActorEvent::StaleSnapshot{4}});
  // A single snapshot for two reports: the one for window 5 is not this follower's.
  EXPECT_EQ(wait_deliveries(layer, 1), std::vector<std::string>{"Snapshot@3"});
  EXPECT_TRUE(logged(log, "Received stale snapshot request for window 4, sending snapshot..."));
  // The store's updates of records 1 to 3 reach the follower only now: their batches go on
  // to the page, and the history update behind them shows that nothing else is on its way.
  for (const auto& update : updates) broadcast.send(update);
  broadcast.send(history(1));
  EXPECT_EQ(wait_deliveries(layer, 4),
            (std::vector<std::string>{"Patch[1]", "Patch[2]", "Patch[3]", "History(p,1,0)"}));

  events.send(WindowActorEvent{WindowActorEvent::WindowClosed{4}});
  follower.blocking_join();
}

TEST(WindowFollower, EndsWhenItsWindowIsGoneAfterLosingWindowEvents) {
  tavmir_test_log::Capture log;
  FakeLayer layer;
  tavmir_store::manager::StoreManager store;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  auto open = std::make_shared<std::atomic<bool>>(true);
  // Two places for three closes, so the close of window 4 is pushed out and those of 5 and 6
  // remain. Neither of them would end this follower.
  WindowActorHandle::EventSender events(2);
  // Subscribed before the closes are sent, since a later receiver would have nothing to lose.
  auto receiver = events.subscribe();
  // Its own close is among the events it loses.
  open->store(false);
  for (WindowId id : {4u, 5u, 6u}) events.send(WindowActorEvent{WindowActorEvent::WindowClosed{id}});
  // The shared flag is already false when the follower starts. With its own close lost, that flag
  // is what can still tell it that the window has gone.
  auto follower = runtime.spawn(
      follow_store_for_window(4, open, *layer.handle, store.state(), store.subscribe(), std::move(receiver)));
  follower.blocking_join();
  EXPECT_TRUE(logged(log, "Window closed: 4, exiting..."));
}

TEST(WindowFollower, EndsWhenTheStoreOrTheWindowEventsClose) {
  tavmir_test_log::Capture log;
  FakeLayer layer;
  tavmir_store::manager::StoreManager store;
  auto runtime = tavmir_async::Runtime::multi_thread({.workers = 1});
  // Held in an optional so that the test can destroy the one sender, which closes the channel for
  // its receiver.
  std::optional<tavmir_async::broadcast::Sender<tavmir_store::manager::StoreUpdate>> broadcast(std::in_place, 4);
  WindowActorHandle::EventSender events(kEventCapacity);
  auto follower = runtime.spawn(
      follow_store_for_window(4, nullptr, *layer.handle, store.state(), broadcast->subscribe(), events.subscribe()));
  // The window events stay open here, so the end can come from the store's side alone.
  broadcast.reset();
  follower.blocking_join();
  EXPECT_TRUE(logged(log, "Failed to receive store update in window actor: channel closed"));

  // So does the end of the window events: nobody is left to report its window's close.
  std::optional<WindowActorHandle::EventSender> gone(std::in_place, kEventCapacity);
  // This time the store's own updates stay open and the window events are the side that closes.
  auto second = runtime.spawn(
      follow_store_for_window(5, nullptr, *layer.handle, store.state(), store.subscribe(), gone->subscribe()));
  gone.reset();
  second.blocking_join();
  EXPECT_TRUE(logged(log, "Window events closed for window 5, exiting..."));
}

}  // namespace window_actor_unit_test
}  // namespace tavmir::process::main::runtime::actors::window

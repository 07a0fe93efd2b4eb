#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/main/runtime/actors/window/follower.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "process/main/runtime/actors/window/received.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/utf8.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_serde/debug.hpp"
#include "tavmir_store/command_variants.hpp"
#include "tavmir_window_host/event.hpp"
#include "tavmir_window_host/ipc.hpp"
#include "tavmir_window_host/manager.hpp"

namespace tavmir::process::main::runtime::actors::window {

namespace {

namespace wm = tavmir_window::manager;
using tavmir_store::CommandKind;
using tavmir_store::GenericCommand;
using IdReply = tavmir_async::oneshot::Sender<WindowId>;

enum class Kind { Main, FloatingRecorder, Recorder, Teleprompter };

struct TrackedWindow {
  WindowId id = 0;
  bool visible = true;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

GenericCommand bare(CommandKind kind) {
  GenericCommand command;
  command.kind = std::move(kind);
  return command;
}

// A crash report of the failure, right after its log line.
void report_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception&) {
    tavmir_error_reporting::capture_error(tavmir::Error::from_current());
  } catch (...) {
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception&) {
    return fmt::format("{:#}", tavmir::Error::from_current());
  } catch (...) {
    return "unknown error";
  }
}

class WindowActor {
 public:
  WindowActor(wm::WindowHandle windows, command::CommandActorHandle commands, tavmir_store::manager::StoreManager store,
              WindowActorHandle::EventSender events, PageResolver resolve_page,
              tavmir_async::mpsc::Receiver<WindowActorRequest> requests,
              tavmir_async::broadcast::Receiver<wm::WindowManagerEvent> manager_events,
              tavmir_window::ipc::IpcReceiver ipc_events, StopPair stop, RecorderOpenPtr recorder_open)
      : windows_(std::move(windows)), commands_(std::move(commands)), store_(std::move(store)),
        events_(std::move(events)), resolve_page_(std::move(resolve_page)), requests_(std::move(requests)),
        manager_events_(std::move(manager_events)), ipc_events_(std::move(ipc_events)), stop_(std::move(stop)),
        recorder_open_(std::move(recorder_open)) {}

  tavmir_async::Task<void> run();

  // The requests, one member each (dispatch() calls them).
  tavmir_async::Task<void> create_main_window(IdReply reply);
  void activate_main_window();
  tavmir_async::Task<void> open_recorder_window(bool floating, IdReply reply);
  void close_recorder_windows();
  tavmir_async::Task<void> open_teleprompter_window(IdReply reply);
  void close_teleprompter_window();
  void set_teleprompter_transparency(std::optional<double> transparency);
  void exit() { post(wm::WindowRequest{wm::WindowRequest::Exit{}}); }
  void open_devtools() {
    // The window layer of this build has no developer tools to open.
    tavmir_log::debug(kLogTarget, "Developer tools are not available in this build");
  }
  tavmir_async::Task<void> push_channel_data(std::vector<ChannelFrame> frames);
  void send_audio_stats(WindowId window_id, std::string source_id, float peak) {
    windows_.send_event(window_id, wm::MainEventPayload{wm::MainEventPayload::AudioStatsUpdate{std::move(source_id), peak}});
  }
  void update_app_menu(wm::MenuItemsPtr items) {
    post(wm::WindowRequest{wm::WindowRequest::UpdateAppMenu{std::move(items)}});
  }
  void show_context_menu(WindowId window_id, wm::MenuItemsPtr items) {
    post(wm::WindowRequest{wm::WindowRequest::ShowContextMenu{window_id, std::move(items)}});
  }
  void show_menu(WindowId window_id) { post(wm::WindowRequest{wm::WindowRequest::ShowMenu{window_id}}); }
  void take_invisibility_lock(tavmir_async::oneshot::Sender<std::monostate> reply);
  void release_main_window_invisibility_lock();
  void open_windows(tavmir_async::oneshot::Sender<std::vector<WindowId>> reply);

 private:
  tavmir_async::Task<void> handle_manager_event(wm::WindowManagerEvent event);
  tavmir_async::Task<void> handle_ipc_event(tavmir_window::ipc::IpcEvent event);

  tavmir_async::Task<WindowId> open_window(Kind kind, std::optional<double> transparency);
  // Opens and answers the id; a failure drops the reply unanswered.
  tavmir_async::Task<void> open_and_reply(Kind kind, std::optional<double> transparency, IdReply reply);
  static void reply_id(IdReply& reply, WindowId id);
  void update_main_window_visibility();
  tavmir_async::Task<void> send_command(GenericCommand command);
  tavmir_async::Task<void> send_teleprompter_update();
  void post(wm::WindowRequest request) const { windows_.post(std::move(request)); }
  std::optional<TrackedWindow>& record(Kind kind) { return tracked_[static_cast<int>(kind)]; }
  // After every change of the recorder windows' records.
  void publish_recorder_open() {
    if (!recorder_open_) return;
    recorder_open_->store(record(Kind::FloatingRecorder).has_value() || record(Kind::Recorder).has_value());
  }
  bool is(Kind kind, WindowId id) { return record(kind) && record(kind)->id == id; }
  template <typename F>
  void each_with(WindowId id, F&& f) {
    for (auto& r : tracked_) {
      if (r && r->id == id) f(*r);
    }
  }

  wm::WindowHandle windows_;
  command::CommandActorHandle commands_;
  tavmir_store::manager::StoreManager store_;
  WindowActorHandle::EventSender events_;
  PageResolver resolve_page_;
  tavmir_async::mpsc::Receiver<WindowActorRequest> requests_;
  tavmir_async::broadcast::Receiver<wm::WindowManagerEvent> manager_events_;
  // Every page command in the order the pages posted it: a queue, never a lagging broadcast.
  tavmir_window::ipc::IpcReceiver ipc_events_;
  StopPair stop_;
  RecorderOpenPtr recorder_open_;

  // main, floating recorder, recorder, teleprompter: the order in which records are examined
  std::optional<TrackedWindow> tracked_[4];
  std::optional<Position> saved_[4];
  std::map<std::string, tavmir_store::FramebufferMetadata> framebuffers_;
  std::uint32_t invisibility_locks_ = 0;
  // Whether each fed window is still open, as its follower sees it.
  std::map<WindowId, WindowOpen> feeds_;
};

tavmir_async::Task<void> WindowActor::run() {
  for (;;) {
    auto next = co_await tavmir_async::select(
        tavmir_async::branch<"request">(requests_.recv_op()),
        tavmir_async::branch<"manager event">(detail::received(manager_events_)),
        tavmir_async::branch<"page command">(ipc_events_.recv_op()),
        tavmir_async::branch<"stop">(stop_.shutdown_token.cancelled_op()));
    if (next.is<"stop">()) {
      tavmir_log::info(kLogTarget, "Window actor shutdown requested, exiting actor loop.");
      break;
    }
    if (auto* request = next.get_if<"request">()) {
      if (!*request) {
        tavmir_log::error(kLogTarget, "Window actor channel closed");
        break;
      }
      std::exception_ptr failed;
      try {
        co_await dispatch(*this, std::move(**request));
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        tavmir_log::error(kLogTarget, "Failed to handle window actor request: {}", error_text(failed));
        report_failure(failed);
      }
      continue;
    }
    if (auto* event = next.get_if<"manager event">()) {
      if (!event->value) {
        if (event->closed()) {
          tavmir_log::error(kLogTarget, "Window manager event channel closed");
          break;
        }
        tavmir_log::warn(kLogTarget, "Window manager event channel lagged");
        continue;
      }
      std::exception_ptr failed;
      try {
        co_await handle_manager_event(std::move(*event->value));
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        tavmir_log::error(kLogTarget, "Failed to handle window manager event: {}", error_text(failed));
        report_failure(failed);
      }
      continue;
    }
    auto& event = next.get<"page command">();
    if (!event) {
      tavmir_log::error(kLogTarget, "IPC event channel closed");
      break;
    }
    std::exception_ptr failed;
    try {
      co_await handle_ipc_event(std::move(*event));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      tavmir_log::error(kLogTarget, "Failed to handle IPC event: {}", error_text(failed));
      report_failure(failed);
    }
  }
  // The queue is closed before the stop is signalled, so a sender that saw the stop never
  // finds it open.
  { auto dropped = std::move(requests_); }
  stop_.stopped_token.cancel();
}

// ---- page commands ---------------------------------------------------------------------

// The event's acknowledgement goes when the event does: once the command is in the command
// actor's queue, its page may send more.
tavmir_async::Task<void> WindowActor::handle_ipc_event(tavmir_window::ipc::IpcEvent event) {
  if (!event.command) co_return;
  // The window layer has stamped the sending window as `source_window` already.
  GenericCommand command = *event.command;
  auto offered = commands_.sender().try_send(std::move(command));
  if (offered.ok()) co_return;
  GenericCommand refused = std::move(*offered.value());
  if (offered.is_full()) {
    tavmir_log::error(kLogTarget, "Failed to send command to the main actor, command channel is busy: {}",
                      tavmir_serde::debug_string(refused));
    co_await commands_.send(std::move(refused));
    co_return;
  }
  tavmir_log::error(kLogTarget, "Failed to send command to the main actor, command channel is closed: {}",
                    tavmir_serde::debug_string(refused));
  throw tavmir::Error("command channel closed");
}

// ---- window-manager events -------------------------------------------------------------

tavmir_async::Task<void> WindowActor::send_command(GenericCommand command) {
  co_await commands_.send(std::move(command));
}

tavmir_async::Task<void> WindowActor::send_teleprompter_update() {
  std::optional<tavmir_store::WindowState> state;
  if (const auto& t = record(Kind::Teleprompter)) {
    state = tavmir_store::WindowState{static_cast<std::int32_t>(t->id), t->visible};
  }
  auto command = bare(CommandKind::WindowsTeleprompterWindowUpdate{std::move(state)});
  co_await send_command(std::move(command));
}

tavmir_async::Task<void> WindowActor::handle_manager_event(wm::WindowManagerEvent event) {
  if (auto* open = std::get_if<wm::OpenFileRequested>(&event)) {
    CommandKind::RequestProjectOpen payload;
    // Bytes that are not UTF-8 are replaced.
    payload.project_path = tavmir::utf8::to_lossy(open->path.string());
    payload.create_if_not_exist = false;
    auto command = bare(std::move(payload));
    co_await send_command(std::move(command));
  } else if (auto* link = std::get_if<wm::DeepLinkRequested>(&event)) {
    auto command = bare(CommandKind::RequestDeepLinkOpen{link->url});
    co_await send_command(std::move(command));
  } else if (auto* close = std::get_if<wm::CloseWindowRequested>(&event)) {
    if (is(Kind::Main, close->window)) {
      auto command = bare(CommandKind::RequestExit{});
      co_await send_command(std::move(command));
    } else if (is(Kind::Recorder, close->window) || is(Kind::FloatingRecorder, close->window)) {
      auto command = bare(CommandKind::RequestRecorderClose{true});
      co_await send_command(std::move(command));
    } else {
      post(wm::WindowRequest{wm::WindowRequest::Close{close->window}});
    }
  } else if (auto* critical = std::get_if<wm::CriticalError>(&event)) {
    tavmir_log::error(kLogTarget, "Critical error: {}",
                      critical->error ? fmt::format("{:#}", *critical->error) : std::string("unknown"));
  } else if (auto* menu = std::get_if<wm::MenuClicked>(&event)) {
    try {
      events_.send(WindowActorEvent{WindowActorEvent::MenuItemClicked{menu->id}});
    } catch (const tavmir_async::ChannelClosed& e) {
      throw tavmir::Error(std::string("Failed to send menu item clicked event to the main actor: ") + e.what());
    }
  } else if (auto* moved = std::get_if<wm::WindowMoved>(&event)) {
    if (is(Kind::Teleprompter, moved->window)) co_await send_teleprompter_update();
    update_main_window_visibility();
    for (Kind kind : {Kind::FloatingRecorder, Kind::Recorder, Kind::Teleprompter}) {
      if (is(kind, moved->window)) saved_[static_cast<int>(kind)] = Position{moved->x, moved->y};
    }
  } else if (auto* resized = std::get_if<wm::WindowResized>(&event)) {
    if (is(Kind::Teleprompter, resized->window)) co_await send_teleprompter_update();
    update_main_window_visibility();
  } else if (auto* visibility = std::get_if<wm::WindowVisibilityChanged>(&event)) {
    each_with(visibility->window, [&](TrackedWindow& r) { r.visible = visibility->visible; });
    if (is(Kind::Teleprompter, visibility->window)) co_await send_teleprompter_update();
    update_main_window_visibility();
  } else if (auto* closed = std::get_if<wm::WindowClosed>(&event)) {
    const bool teleprompter = is(Kind::Teleprompter, closed->window);
    for (auto& r : tracked_) {
      if (r && r->id == closed->window) r.reset();
    }
    publish_recorder_open();
    if (auto feed = feeds_.find(closed->window); feed != feeds_.end()) {
      feed->second->store(false);
      feeds_.erase(feed);
    }
    if (teleprompter) co_await send_teleprompter_update();
    update_main_window_visibility();
    try {
      events_.send(WindowActorEvent{WindowActorEvent::WindowClosed{closed->window}});
    } catch (const tavmir_async::ChannelClosed& e) {
      throw tavmir::Error(std::string("Failed to send window closed event to the main actor: ") + e.what());
    }
  } else if (auto* stale = std::get_if<wm::StaleSnapshot>(&event)) {
    try {
      events_.send(WindowActorEvent{WindowActorEvent::StaleSnapshot{stale->window}});
    } catch (const tavmir_async::ChannelClosed& e) {
      throw tavmir::Error(std::string("Failed to send stale snapshot event to the window actor: ") + e.what());
    }
  } else if (auto* reloaded = std::get_if<wm::PageReloaded>(&event)) {
    try {
      events_.send(WindowActorEvent{WindowActorEvent::PageReloaded{reloaded->window}});
    } catch (const tavmir_async::ChannelClosed& e) {
      throw tavmir::Error(std::string("Failed to send page reloaded event to the window actor: ") + e.what());
    }
  }
}

void WindowActor::update_main_window_visibility() {
  auto& main = record(Kind::Main);
  if (!main) return;
  bool recorder_visible = false;
  if (const auto& floating = record(Kind::FloatingRecorder)) {
    recorder_visible = floating->visible;
  } else if (const auto& recorder = record(Kind::Recorder)) {
    recorder_visible = recorder->visible;
  }
  const bool hide = invisibility_locks_ != 0 || recorder_visible;
  if (hide && main->visible) {
    post(wm::WindowRequest{wm::WindowRequest::Hide{main->id}});
  } else if (!hide && !main->visible) {
    post(wm::WindowRequest{wm::WindowRequest::Show{main->id}});
    post(wm::WindowRequest{wm::WindowRequest::Activate{main->id}});
  }
}

// ---- requests --------------------------------------------------------------------------

tavmir_async::Task<WindowId> WindowActor::open_window(Kind kind, std::optional<double> transparency) {
  namespace w = tavmir_window::window;
  w::WindowOptions options;
  options.content = resolve_page_();
  // No title: frameless, and the window layer names it after the application.
  options.title = std::nullopt;
  options.exclude_from_capture = true;
  const auto& saved = saved_[static_cast<int>(kind)];
  auto at = [&](w::WindowPosition fallback) -> w::WindowPosition {
    if (saved) return w::WindowPosition{w::WindowPosition::Absolute{saved->x, saved->y}};
    return fallback;
  };
  switch (kind) {
    case Kind::Main:
      options.root = "main";
      options.min_size = std::pair{600u, 600u};
      options.size = std::pair{1200u, 800u};
      break;
    case Kind::FloatingRecorder:
      options.root = "floating-recorder";
      options.min_size = std::pair{250u, 50u};
      options.size = std::pair{250u, 300u};
      options.position = at(w::WindowPosition{w::WindowPosition::Corner{w::WindowCorner::TopRight}});
      options.always_on_top = true;
      options.maximizable = false;
      options.resizable = false;
      break;
    case Kind::Recorder:
      options.root = "recorder";
      options.min_size = std::pair{300u, 300u};
      options.size = std::pair{1000u, 700u};
      options.position = at(w::WindowPosition{w::WindowPosition::TopCenter{}});
      break;
    case Kind::Teleprompter:
      options.root = "teleprompter";
      options.min_size = std::pair{200u, 200u};
      options.size = std::pair{400u, 400u};
      options.position = at(w::WindowPosition{w::WindowPosition::TopCenter{}});
      options.always_on_top = true;
      options.transparency = transparency;
      break;
  }
  const WindowId id = co_await windows_.create_window(std::move(options));
  auto open = std::make_shared<std::atomic<bool>>(true);
  std::exception_ptr failed;
  try {
    co_await attach_window(id, open, windows_, store_, events_);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // A window without its page feed would show a page that never follows the store.
    post(wm::WindowRequest{wm::WindowRequest::Close{id}});
    std::rethrow_exception(failed);
  }
  record(kind) = TrackedWindow{id};
  publish_recorder_open();
  feeds_[id] = std::move(open);
  co_return id;
}

void WindowActor::reply_id(IdReply& reply, WindowId id) {
  if (!reply.send(id)) throw tavmir::Error("Failed to send window ID to the main actor: " + std::to_string(id));
}

tavmir_async::Task<void> WindowActor::open_and_reply(Kind kind, std::optional<double> transparency,
                                                     IdReply reply) {
  const WindowId id = co_await open_window(kind, transparency);
  reply_id(reply, id);
}

tavmir_async::Task<void> WindowActor::create_main_window(IdReply reply) {
  if (record(Kind::Main)) {
    tavmir_log::debug(kLogTarget, "Requested to create main window, but it is already created");
    co_return;
  }
  co_await open_and_reply(Kind::Main, std::nullopt, std::move(reply));
}

void WindowActor::activate_main_window() {
  if (!record(Kind::Main)) {
    tavmir_log::warn(kLogTarget, "Requested to activate main window, but it is not created yet");
    return;
  }
  post(wm::WindowRequest{wm::WindowRequest::Activate{record(Kind::Main)->id}});
}

tavmir_async::Task<void> WindowActor::open_recorder_window(bool floating, IdReply reply) {
  const Kind wanted = floating ? Kind::FloatingRecorder : Kind::Recorder;
  const Kind other = floating ? Kind::Recorder : Kind::FloatingRecorder;
  if (const auto& r = record(wanted)) {
    tavmir_log::debug(kLogTarget, "Requested to create {} recorder window, but it is already created",
                      floating ? "floating" : "full");
    // Answered with the open window's id, so the requester goes on with it.
    reply_id(reply, r->id);
    co_return;
  }
  // The other kind's record stays until its close event arrives.
  if (const auto& r = record(other)) post(wm::WindowRequest{wm::WindowRequest::Close{r->id}});
  co_await open_and_reply(wanted, std::nullopt, std::move(reply));
}

void WindowActor::close_recorder_windows() {
  for (Kind kind : {Kind::FloatingRecorder, Kind::Recorder}) {
    if (auto& r = record(kind)) {
      const WindowId id = r->id;
      r.reset();
      post(wm::WindowRequest{wm::WindowRequest::Close{id}});
    }
  }
  publish_recorder_open();
}

tavmir_async::Task<void> WindowActor::open_teleprompter_window(IdReply reply) {
  if (const auto& r = record(Kind::Teleprompter)) {
    tavmir_log::debug(kLogTarget, "Requested to create teleprompter window, but it is already created");
    reply_id(reply, r->id);
    co_return;
  }
  std::optional<double> transparency;
  {
    auto guard = co_await store_.state().read();
    transparency = guard->root.settings.teleprompter_transparency;
  }
  co_await open_and_reply(Kind::Teleprompter, transparency, std::move(reply));
}

void WindowActor::close_teleprompter_window() {
  if (!record(Kind::Teleprompter)) {
    tavmir_log::warn(kLogTarget, "Requested to close teleprompter window, but it is not created yet");
    return;
  }
  post(wm::WindowRequest{wm::WindowRequest::Close{record(Kind::Teleprompter)->id}});
}

void WindowActor::set_teleprompter_transparency(std::optional<double> transparency) {
  if (!record(Kind::Teleprompter)) {
    tavmir_log::warn(kLogTarget, "Requested to set teleprompter transparency, but it is not created yet");
    return;
  }
  post(wm::WindowRequest{wm::WindowRequest::SetTransparency{record(Kind::Teleprompter)->id, transparency}});
}

tavmir_async::Task<void> WindowActor::push_channel_data(std::vector<ChannelFrame> frames_in) {
  std::vector<tavmir_store::FramebufferMetadata> changes;
  wm::WindowRequest::PushChannelData frames;
  for (auto& frame : frames_in) {
    tavmir_store::FramebufferMetadata metadata{frame.channel, static_cast<double>(frame.width),
                                               static_cast<double>(frame.height)};
    auto [it, inserted] = framebuffers_.try_emplace(frame.channel, metadata);
    if (inserted || it->second.width != metadata.width || it->second.height != metadata.height) {
      it->second = metadata;
      changes.push_back(std::move(metadata));
    }
    frames.frames.emplace_back(std::move(frame.channel), std::move(frame.sample));
  }
  post(wm::WindowRequest{std::move(frames)});
  if (!changes.empty()) {
    auto command = bare(CommandKind::AppFramebufferMetadataUpdate{std::move(changes)});
    co_await send_command(std::move(command));
  }
}

void WindowActor::take_invisibility_lock(tavmir_async::oneshot::Sender<std::monostate> reply) {
  ++invisibility_locks_;
  update_main_window_visibility();
  if (!reply.send(std::monostate{})) {
    // No guard exists to lower it later.
    --invisibility_locks_;
    update_main_window_visibility();
    throw tavmir::Error("Failed to acknowledge the main window invisibility lock: the requester has gone");
  }
}

void WindowActor::open_windows(tavmir_async::oneshot::Sender<std::vector<WindowId>> reply) {
  std::vector<WindowId> ids;
  for (const auto& tracked : tracked_) {
    if (tracked) ids.push_back(tracked->id);
  }
  // A requester that has gone wants no answer.
  (void)reply.send(std::move(ids));
}

void WindowActor::release_main_window_invisibility_lock() {
  if (invisibility_locks_ == 0) {
    tavmir_log::warn(kLogTarget, "Requested to release main window invisibility lock, but none is held");
    return;
  }
  --invisibility_locks_;
  update_main_window_visibility();
}

}  // namespace

WindowActorHandle WindowActorHandle::start(const wm::WindowHandle& windows, command::CommandActorHandle commands,
                                           tavmir_store::manager::StoreManager store, PageResolver resolve_page,
                                           RecorderOpenPtr recorder_open) {
  auto [requests_tx, requests_rx] = tavmir_async::mpsc::channel<WindowActorRequest>(kRequestCapacity);
  EventSender events(kEventCapacity);
  StopPair stop;
  auto actor = std::make_shared<WindowActor>(windows, std::move(commands), std::move(store), events,
                                             std::move(resolve_page), std::move(requests_rx), windows.subscribe_events(),
                                             windows.take_ipc_events(), stop, std::move(recorder_open));
  tavmir_async::spawn([](std::shared_ptr<WindowActor> self) -> tavmir_async::Task<void> {
    co_await self->run();
  }(std::move(actor))).detach();
  return WindowActorHandle(std::move(requests_tx), std::move(events), std::move(stop));
}

}  // namespace tavmir::process::main::runtime::actors::window

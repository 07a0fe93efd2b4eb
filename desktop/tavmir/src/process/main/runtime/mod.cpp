/*
 * Runs the application's actors on a thread of their own, from bring-up to shutdown. `start` makes
 * the command queue and the cancellation tokens, hands them to the thread and returns once that
 * thread has an async runtime; `run` then goes through `bring_up`, waits for the shutdown token
 * and stops four actors. Bring-up steps keep what later ones need in one `Handles`, so they stand
 * in dependency order. A failing step throws out of `run`, and the runtime thread then ends the
 * window loop. The two threads share `ThreadState`, both tokens and the command queue.
 */
#include "process/main/runtime/mod.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/urls.hpp"
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/account/actor.hpp"
#include "process/main/runtime/actors/activity/actor.hpp"
#include "process/main/runtime/actors/deep_link/actor.hpp"
#include "process/main/runtime/actors/external_command/actor.hpp"
#include "process/main/runtime/actors/menu/actor.hpp"
#include "process/main/runtime/actors/settings/actor.hpp"
#include "process/main/runtime/actors/shared_pool/actor.hpp"
#include "process/main/runtime/actors/tour/actor.hpp"
#include "process/main/runtime/actors/update/actor.hpp"
#include "process/main/runtime/actors/wizard/actor.hpp"
#include "process/main/runtime/actors/command/actor.hpp"
#include "process/main/runtime/actors/command/native_dialogs.hpp"
#include "process/main/runtime/actors/command/launcher.hpp"
#include "process/main/runtime/actors/cache/actor.hpp"
#include "process/main/runtime/actors/media/actor.hpp"
#include "process/main/runtime/actors/recovery/actor.hpp"
#include "process/main/runtime/actors/source_thumbnail/actor.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "process/main/runtime/actors/log/actor.hpp"
#include "process/main/runtime/actors/module/actor.hpp"
#include "process/main/runtime/actors/permission/actor.hpp"
#include "process/main/runtime/actors/transcription/actor.hpp"
#include "process/main/runtime/actors/playback/handle.hpp"
#include "process/main/runtime/actors/playback/actor.hpp"
#include "process/main/runtime/actors/player/actor.hpp"
#include "process/main/runtime/actors/source_detect/actor.hpp"
#include "process/main/runtime/actors/source_preview/actor.hpp"
#include "process/main/runtime/actors/project/actor.hpp"
#include "process/main/runtime/actors/window/handle.hpp"
#include "process/main/runtime/actors/follow_up.hpp"
#include "process/main/runtime/follow_ups.hpp"
#include "process/main/runtime/shutdown.hpp"
#include "tavmir_analytics/analytics.hpp"
#include "tavmir_async/async.hpp"
#include "tavmir_base/error.hpp"
#include "tavmir_base/fatal.hpp"
#include "tavmir_base/thread.hpp"
#include "tavmir_error_reporting/error_reporting.hpp"
#include "tavmir_log/log.hpp"
#include "tavmir_shared_pool/consumer.hpp"
#include "process/main/runtime/actors/local_capture/actor.hpp"
#include "process/main/runtime/actors/recording/actor.hpp"
#include "process/main/runtime/actors/sound_effect/actor.hpp"
#include "tavmir_async/mpsc.hpp"
#include "tavmir_shared_pool/sweep.hpp"
#include "tavmir_store/command_variants.hpp"
#include "util/directory.hpp"

namespace tavmir::process::main::runtime {

namespace {

namespace actors = runtime::actors;
namespace window = actors::window;
using actors::command::CommandActorHandle;

constexpr const char* kTarget = "tavmir::process::main::runtime";

// A start that fails ends the bring-up under the step's context.
template <typename Start>
auto start_step(const char* context, Start&& start) {
  return tavmir::with_context(context, std::forward<Start>(start));
}

// The recovery actor, once it is up: the project actor, up before it, tells it of each good
// save, so that a repair that found the drive full runs again once the drive has room.
struct LaterRecovery {
  // Guards `handle`: the bring-up writes it while a save may already be reading it on another
  // thread.
  std::mutex mutex;
  std::optional<actors::recovery::RecoveryActorHandle> handle;
};

tavmir_async::Task<void> tell_room_again(std::shared_ptr<LaterRecovery> later, std::string project_id) {
  std::optional<actors::recovery::RecoveryActorHandle> handle;
  {
    // The handle is copied out and the lock released before the await: a mutex held across a
    // suspension would keep `bring_up` waiting, and the coroutine could resume on another thread,
    // which must not unlock it.
    std::lock_guard lock(later->mutex);
    handle = later->handle;
  }
  // Still empty while the recovery actor is not up: the save is then not passed on, and nothing
  // here repeats it later.
  if (handle) co_await handle->room_again(std::move(project_id));
}

// Where new windows load their pages from, resolved at every opening.
window::PageResolver page_resolver(UiTarget target) {
  // `target` is captured by value, since the resolver is used after this function has returned.
  return [target] {
    tavmir_window::window::WindowContent content;
    UiSource source = ui_target::resolve(target);
    if (const auto* dev = std::get_if<UiSource::Dev>(&source.value)) {
      content.value = tavmir_window::window::WindowContent::Url{dev->url};
    } else {
      content.value =
          tavmir_window::window::WindowContent::App{std::get<UiSource::Bundled>(source.value).folder.string()};
    }
    return content;
  };
}

// Everything the bring-up obtained, in bring-up order: members go in the reverse order of
// their declaration, so the handles are dropped in the reverse order of the bring-up.
struct Handles {
  std::optional<tavmir::ipc::manager::IpcManagerHandle> ipc;
  std::optional<tavmir_shared_pool::ConsumerPool> consumer_pool;
  std::optional<actors::project::ProjectActorHandle> project;
  std::optional<actors::sound_effect::SoundEffectActorHandle> sound_effect;
  std::optional<window::WindowActorHandle> window;
  std::optional<actors::cache::CacheActorHandle> cache;
  // A further copy of the command handle, given to the export actor beside `commands` and to the
  // update actor in place of it.
  std::optional<CommandActorHandle> set_aside;
  std::optional<actors::source_detect::SourceDetectActorHandle> source_detect;
  std::optional<actors::local_capture::LocalCaptureActorHandle> local_capture;
  std::optional<actors::source_preview::SourcePreviewActorHandle> source_preview;
  std::optional<actors::task::TaskActorHandle> task;
  std::optional<actors::recovery::RecoveryActorHandle> recovery;
  std::shared_ptr<const actors::dialog::Dialogs> dialogs;
  std::optional<actors::recording::RecordingActorHandle> recording;
  std::optional<actors::playback::PlaybackActorHandle> playback;
  std::optional<actors::player::PlayerActorHandle> player;
  std::optional<actors::permission_actor::PermissionActorHandle> permission;
  std::optional<actors::export_::ExportActorHandle> export_;
  std::optional<actors::media::MediaActorHandle> media;
  std::optional<actors::menu::MenuActorHandle> menu;
  std::optional<actors::module::ModuleActorHandle> module;
  std::optional<actors::transcription_actor::TranscriptionActorHandle> transcription;
  std::shared_ptr<actors::deep_link::PendingSignIn> sign_in;
  std::optional<actors::deep_link::DeepLinkActorHandle> deep_link;
  std::optional<actors::account::AccountActorHandle> account;
  std::optional<actors::update::UpdateActorHandle> update;
  std::optional<actors::command::StopPair> command;
};

// Usage events of the actors, to the analytics client.
void capture_usage(const actors::command::UsageEvent& event) {
  std::vector<tavmir_analytics::Property> properties(event.properties.begin(), event.properties.end());
  tavmir_analytics::capture(event.name, properties);
}

// Both references point into the frame of `run`, which awaits this task and so outlives it. When a
// step throws, `h` keeps what was obtained so far, and `run` drops it while the exception passes
// through.
tavmir_async::Task<void> bring_up(RuntimeArgs& args, Handles& h) {
  const auto& store = args.store;
  const auto& commands = args.commands;

  // 1, 2: the IPC folder (its own error) and the listener on the main socket.
  auto ipc_dir = util::directory::ipc_dir();
  try {
    auto address = tavmir::ipc::main_socket_name(ipc_dir);
    h.ipc.emplace(co_await tavmir::ipc::manager::IpcManagerHandle::create(std::move(address)));
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to create IPC manager");
  }
  // 3: the consumer side of the shared-memory pool, one for the process. Once per start, the
  // buffers of service processes that died without ending their pools go, and those of
  // sessions whose runtime folder went with their lock files (a logout).
  h.consumer_pool.emplace();
  tavmir_shared_pool::sweep_dead_pools();
  tavmir_shared_pool::sweep_orphaned_pools();

  // The project actor starts first, yet its save callback needs the recovery actor, which in turn
  // needs the task actor. This slot joins them: the callback holds it from the start, and the
  // handle is put in once it exists.
  const auto later_recovery = std::make_shared<LaterRecovery>();
  h.project = start_step("unable to initialize project actor", [&] {
    actors::project::ProjectActorOptions options;
    options.saved = [later_recovery](std::string project_id) {
      return tell_room_again(later_recovery, std::move(project_id));
    };
    return actors::project::spawn(commands, store, std::move(options));
  });
  h.sound_effect = start_step("unable to initialize sound effect actor", [&] { return actors::sound_effect::spawn(); });
  if (h.consumer_pool) {
    start_step("unable to initialize shared pool actor", [&] { actors::shared_pool::spawn(*h.consumer_pool); });
  } else {
    tavmir_log::warn(kTarget, "No shared memory pool: idle shared buffers are not given back");
  }
  // Written by the window actor, read by the local capture and recording actors.
  const auto recorder_open = std::make_shared<std::atomic<bool>>(false);
  h.window = start_step("unable to initialize window actor", [&] {
    return window::WindowActorHandle::start(args.window_manager, commands, store, page_resolver(args.ui_target),
                                            recorder_open);
  });
  h.cache = start_step("unable to initialize cache actor", [&] {
    actors::cache::CacheActorOptions options;
    options.version = TAVMIR_VERSION;
    return actors::cache::spawn(std::move(options));
  });
  h.set_aside = commands;
  // The optionals are dereferenced unchecked from here on: an earlier step has either filled its
  // optional or thrown out of `bring_up`. A step moved above one it reads from would dereference
  // an empty optional, which is undefined behaviour.
  h.source_detect = start_step("unable to initialize source detect actor",
                               [&] { return actors::source_detect::spawn(*h.ipc, commands); });
  h.local_capture = start_step("unable to initialize local capture actor", [&] {
    actors::local_capture::LocalCaptureOptions options;
    // A callback rather than a value: each call loads the flag anew, so a change made after this
    // step is seen.
    options.recorder_open = [recorder_open] { return recorder_open->load(); };
    return actors::local_capture::spawn(*h.ipc, *h.consumer_pool, commands, store, std::move(options));
  });
  h.source_preview = start_step("unable to initialize source preview actor", [&] {
    return actors::source_preview::spawn(*h.local_capture, *h.window);
  });
  h.task = start_step("unable to initialize task actor", [&] {
    actors::task::TaskActorOptions options;
    // The token that `run` waits on too: one cancel reaches the task actor directly, although
    // `run` does not stop it by name.
    options.quit = args.shutdown_token;
    return actors::task::spawn(*h.ipc, std::make_shared<actors::cache::CacheActorHandle>(*h.cache), std::move(options));
  });
  h.recovery = start_step("unable to initialize recovery actor",
                          [&] { return actors::recovery::spawn(store, *h.task, commands, true); });
  {
    // From here a save reaches the recovery actor. The lock pairs with the one in
    // `tell_room_again`, which may be running at this moment on another thread.
    std::lock_guard lock(later_recovery->mutex);
    later_recovery->handle = h.recovery;
  }
  // Without a context `h.dialogs` stays null, and the steps below go on all the same.
  // `args.unanswered` is the token that `end_session` cancels, which is how the end of the session
  // reaches these dialogs.
  if (args.dialogs_context) {
    h.dialogs = actors::dialog::native_dialogs(*args.dialogs_context, commands, args.unanswered);
  }
  h.recording = start_step("unable to initialize recording actor", [&] {
    actors::recording::RecordingActorParts parts{commands, *h.local_capture, store, *h.recovery, *h.sound_effect};
    parts.dialogs = h.dialogs;
    parts.capture_usage = capture_usage;
    parts.recorder_open = [recorder_open] { return recorder_open->load(); };
    return actors::recording::spawn(std::move(parts));
  });
  start_step("unable to initialize settings actor", [&] { actors::settings::spawn(store, commands); });
  h.playback = start_step("unable to initialize playback actor", [&] {
    return actors::playback::spawn(*h.ipc, *h.consumer_pool, store, commands, *h.window);
  });
  h.player = start_step("unable to initialize player actor", [&] {
    return actors::player::spawn(*h.ipc, commands, *h.consumer_pool, *h.window, store);
  });
  h.permission = start_step("unable to initialize permission actor",
                            [&] { return actors::permission_actor::spawn(*h.task, commands); });
  start_step("unable to initialize activity actor", [&] { actors::activity::spawn(store, commands); });
  start_step("unable to initialize wizard actor", [&] { actors::wizard::spawn(store, commands); });
  h.export_ = start_step("unable to initialize export actor",
                         [&] { return actors::export_::new_handle(commands, store, *h.task, *h.set_aside); });
  h.media = start_step("unable to initialize media actor",
                       [&] { return actors::media::spawn(store, *h.task, *h.recovery, commands); });
  // 24 to 27: the media service right after its actor; the source thumbnails run their
  // task; the log service holds no state.
  std::exception_ptr unregistered;
  try {
    co_await args.resource_manager.register_service(std::make_shared<actors::media::MediaActorHandle>(*h.media));
  } catch (const std::exception&) {
    unregistered = std::current_exception();
  }
  if (unregistered) throw tavmir::Error::context_over(unregistered, "unable to initialize media actor");
  // `unregistered` is still null at this point and needs no reset: a failed first registration has
  // already thrown at the check above.
  try {
    co_await args.resource_manager.register_service(
        std::make_shared<actors::source_thumbnail::SourceThumbnailActor>(*h.task));
  } catch (const std::exception&) {
    unregistered = std::current_exception();
  }
  if (unregistered) throw tavmir::Error::context_over(unregistered, "unable to initialize source thumbnail actor");
  co_await args.resource_manager.register_service(std::make_shared<actors::log::LogResourceService>());
  h.menu = start_step("unable to initialize menu actor", [&] { return actors::menu::spawn(store, *h.window, commands); });
  start_step("unable to initialize tour actor", [&] { actors::tour::spawn(actors::tour::TourActor{store, commands}); });
  h.module = start_step("unable to initialize module actor", [&] { return actors::module::spawn(); });
  h.transcription = start_step("unable to initialize transcription actor", [&] {
    return actors::transcription_actor::spawn(store, *h.module, *h.task, commands);
  });
  // Made here rather than by an actor, because the deep link and command actors must be given the
  // same object.
  h.sign_in = std::make_shared<actors::deep_link::PendingSignIn>();
  h.deep_link = start_step("unable to initialize deep link actor",
                           [&] { return actors::deep_link::spawn(commands, h.sign_in); });
  // `start_step` is for plain calls; a step that must be awaited has its own try and adds its
  // context by hand, as the IPC listener does.
  try {
    co_await actors::external_command::spawn(*h.ipc, commands, *h.window);
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to initialize external command actor");
  }
  h.account = start_step("unable to initialize account actor", [&] { return actors::account::spawn(commands); });
  h.update = start_step("unable to initialize update actor", [&] {
    actors::update::UpdateConfig config;
    config.app_version = TAVMIR_VERSION;
    config.website = [] { return tavmir::api::website_base_url(); };
    config.open_url = [](const std::string& url) { actors::launcher::open_url(url); };
    return actors::update::spawn(*h.set_aside, std::move(config));
  });
  // Comes after the other actors because its context gathers their handles. A handle copied before
  // its step has run would be an empty optional, with no error to show for it.
  h.command = start_step("unable to initialize command actor", [&] {
    actors::command::CommandActorContext context{commands, store, h.playback, {}, {}, h.project, h.window};
    context.source_preview = h.source_preview;
    context.recording = h.recording;
    context.export_ = h.export_;
    context.permission = std::make_shared<const actors::permission_actor::PermissionActorHandle>(*h.permission);
    context.task = std::make_shared<const actors::task::TaskActorHandle>(*h.task);
    context.player = h.player;
    context.menu = h.menu;
    context.recovery = h.recovery;
    context.local_capture = h.local_capture;
    context.media = h.media;
    context.transcription = std::make_shared<const actors::transcription_actor::TranscriptionActorHandle>(*h.transcription);
    context.deep_link = h.deep_link;
    context.account = h.account;
    context.update = h.update;
    if (args.dialogs_context) {
      context.dialogs = h.dialogs;
      context.file_dialogs = actors::dialog::native_file_dialogs(*args.dialogs_context, commands);
    }
    context.capture_usage = capture_usage;
    context.capture_error = [](std::string_view message, const tavmir::Error& error) {
      tavmir_error_reporting::capture_error_with_message(error, message);
    };
    context.sign_in = h.sign_in;
    // The receiver moves in here, so until this line the commands sent by the actors above only
    // gather in the queue, and the same `args` cannot serve a second bring-up.
    return actors::command::spawn(std::move(context), std::move(args.command_receiver));
  });

  try {
    // Opened after the command actor has the receiver, so what is done in the window finds a
    // reader for its commands.
    co_await h.window->create_main_window();
  } catch (const std::exception&) {
    throw tavmir::Error::context_over(std::current_exception(), "unable to create main window");
  }

  co_await send_start_options(args.options, commands);
  if (args.options.recorder) tavmir_log::warn(kTarget, "Not handled yet: opening the recorder at start");
  if (args.options.preview_first_take) tavmir_async::spawn(preview_first_take(store, commands)).detach();
  tavmir_async::spawn(preload_whisper_model(*h.module)).detach();
}

// Asks one stopping actor to stop and waits until it has.
template <typename StopPair>
tavmir_async::Task<void> stop_actor(StopPair stop) {
  // `stop` is taken by value so that the spawned coroutine owns it. The cancel has to come before
  // the wait, which otherwise would have no reason to end.
  stop.shutdown_token.cancel();
  co_await shutdown::wait_for_stopped(stop);
}

}  // namespace

tavmir_async::Task<void> run(RuntimeArgs args) {
  // Lives until `run` ends, so the handles are dropped only after the four actors have been waited
  // for, or after a failed bring-up.
  Handles handles;
  co_await bring_up(args, handles);

  co_await shutdown::wait_for_shutdown_signal(args.shutdown_token);
  // The four stop at the same time; each is waited for, in this order, without a limit:
  // the main thread's 5-s wait bounds the whole shutdown.
  window::StopPair window_stop = handles.window->stop_pair();
  actors::command::StopPair command_stop = *handles.command;
  tavmir_async::StopPair capture_stop = handles.local_capture->stop_pair();
  tavmir_async::StopPair player_stop = handles.player->stop_pair();
  // All four are spawned before the first is joined, so the waits overlap: actors that need 2 s, 1
  // s, 1 s and 0.5 s to stop take about 2 s together and not 4.5 s.
  auto window = tavmir_async::spawn(stop_actor(std::move(window_stop)));
  auto command = tavmir_async::spawn(stop_actor(std::move(command_stop)));
  auto capture = tavmir_async::spawn(stop_actor(std::move(capture_stop)));
  auto player = tavmir_async::spawn(stop_actor(std::move(player_stop)));
  std::pair<tavmir_async::JoinHandle<void>*, const char*> waits[] = {
      {&window, "unable to wait for window actor to shutdown after runtime termination"},
      {&command, "unable to wait for command actor to shutdown after runtime termination"},
      {&capture, "unable to wait for local capture actor to shutdown after runtime termination"},
      {&player, "unable to wait for player actor to shutdown after runtime termination"},
  };
  for (auto& [handle, failure] : waits) {
    try {
      co_await handle->join();
    } catch (const tavmir_async::JoinError&) {
      throw tavmir::Error::context_over(std::current_exception(), failure);
    }
  }
}

namespace {

// `initialized` is settled exactly once, with the exception or with the value, since `start`
// blocks on it. `state` may be a reference because the thread's lambda keeps the shared pointer
// while this runs.
void runtime_thread_main(std::promise<void> initialized, RuntimeArgs args, detail::ThreadState& state) {
  std::optional<tavmir_async::Runtime> runtime;
  try {
    runtime.emplace(tavmir_async::Runtime::multi_thread());
  } catch (...) {
    // The exception crosses to the caller of `start` and is thrown there; no actor has started
    // yet, and `args` goes unused.
    initialized.set_exception(std::current_exception());
    return;
  }
  // Set before the bring-up, so `start` returns while the actors are still starting. From now on a
  // failure cannot reach its caller as an exception and goes through `state` and the window loop.
  initialized.set_value();

  // Kept for a failed bring-up, which must end the window event loop too.
  auto window_manager = args.window_manager;
  try {
    runtime->block_on(run(std::move(args)));
  } catch (const std::exception&) {
    auto error = tavmir::Error::from_current();
    try {
      tavmir::fatal("unable to initialize runtime: " + error.alternate_form());
    } catch (tavmir::FatalStop&) {
      // After the fatal line: the main thread learns it from the ended loop.
      state.bring_up_failed = true;
      window_manager.post(tavmir_window::manager::WindowRequest{tavmir_window::manager::WindowRequest::Exit{}});
      throw;
    }
  }
  runtime->shutdown();
  // A service that the quit had to kill (past its limit) left its pool's objects: they go
  // now rather than at the next start.
  tavmir_shared_pool::sweep_dead_pools();
}

}  // namespace

RuntimeHandle start(tavmir_window::manager::WindowHandle window_manager,
                    tavmir_window::resource::ResourceManagerHandle resource_manager,
                    tavmir_store::manager::StoreManager store, UiTarget ui_target, StartOptions options,
                    std::optional<tavmir_async_glib::MainContextHandle> dialogs_context) {
  std::promise<void> initialized;
  auto signal = initialized.get_future();
  tavmir_async::CancellationToken shutdown_token;
  auto [commands, receiver] = actors::command::command_channel();
  tavmir_async::CancellationToken unanswered;
  // The values follow the field order of `RuntimeArgs`, where the store comes before the resource
  // manager, unlike in the parameters. `commands` and both tokens are copied, not moved, because
  // the returned handle keeps them too.
  RuntimeArgs args{std::move(window_manager), std::move(store), std::move(resource_manager), ui_target,
                   std::move(options), commands, std::move(receiver), shutdown_token, std::move(dialogs_context),
                   unanswered};
  // Shared, because either side may go first: the thread is not joined and may run on after the
  // handle is gone.
  auto state = std::make_shared<detail::ThreadState>();
  // Never joined: it serves only to know whether the thread has ended.
  tavmir::thread::spawn("main-runtime", [state, initialized = std::move(initialized), args = std::move(args)]() mutable {
    // Sets the flag in a destructor, so a return and an exception both count as the end. Declared
    // before the call, it acts only after `runtime_thread_main` has been left, its last sweep
    // included.
    struct Finished {
      detail::ThreadState& state;
      ~Finished() { state.finished = true; }
    } finished{*state};
    runtime_thread_main(std::move(initialized), std::move(args), *state);
  });
  try {
    // Blocks until the promise is settled. What building the runtime threw is rethrown here and
    // passes on unchanged; a `std::future_error` means that the promise was destroyed without
    // having been settled.
    signal.get();
  } catch (const std::future_error&) {
    throw tavmir::Error("unable to receive initialization signal");
  }
  return RuntimeHandle(std::move(state), std::move(shutdown_token), std::move(commands), std::move(unanswered));
}

bool RuntimeHandle::request_exit() const {
  auto command = actors::follow_up(tavmir_store::CommandKind::RequestExit{});
  // True means that the command is in the queue, not that it was carried out; each outcome but
  // `Sent` counts as false.
  return commands_.try_send(std::move(command)) == tavmir_async::mpsc::Offer::Sent;
}

bool RuntimeHandle::end_session() const {
  // Comes before the exit is queued, since a box left standing could hold the exit up. The cancel
  // stands even when the queueing then fails.
  unanswered_.cancel();
  return request_exit();
}

void RuntimeHandle::wait_for_shutdown() {
  using namespace std::chrono_literals;
  // Wakes `run` from its wait, and reaches the task actor, which was given the same token.
  shutdown_token_.cancel();
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    // Time is checked before the thread, and both before logging. A thread that has already ended
    // costs no wait and no line; one that ends after 250 ms is noticed at about 300 ms, after
    // three lines. Past 5 s the loop gives up after about 50 lines, and `finished()` tells the two
    // outcomes apart.
    if (std::chrono::steady_clock::now() - began >= 5000ms) break;
    if (thread_->finished.load()) break;
    tavmir_log::info(kTarget, "Waiting for runtime to shutdown...");
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace tavmir::process::main::runtime
